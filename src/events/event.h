// Event records: what the fleet, the strategies and the log show to the dashboard's
// live stream. An event's payload is built once by its publisher and then only read,
// by every subscriber that receives it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/value.h"

namespace events {

// Event types.
inline constexpr const char* kShipLocation = "ship_location";
inline constexpr const char* kTradeBuy = "trade_buy";
inline constexpr const char* kTradeSell = "trade_sell";
inline constexpr const char* kCargoUpdate = "cargo_update";
inline constexpr const char* kCreditsUpdate = "credits_update";
inline constexpr const char* kShipAction = "ship_action";
inline constexpr const char* kRouteUpdate = "route_update";
inline constexpr const char* kRLEpisode = "rl_episode";
inline constexpr const char* kLog = "log";
inline constexpr const char* kFleetSnapshot = "fleet_snapshot";

// Payload entries, in ascending key order (which is also their order in JSON).
using PayloadMap = std::map<std::string, core::Value, std::less<>>;

struct Event {
  std::string Type;
  std::string ShipID;  // empty for events not tied to a ship
  std::shared_ptr<const PayloadMap> Payload;
  core::TimePoint Time;
};

using EventPtr = std::shared_ptr<const Event>;

// {"type":...,"ship_id":...,"payload":{...},"time":...}: ship_id always present,
// payload keys ascending, time as RFC 3339 with its fraction. Fails, without
// throwing, for a payload value JSON cannot express (a NaN, say).
core::Result<std::string> EncodeJSON(const Event& event);

}  // namespace events
