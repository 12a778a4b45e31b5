// The JSON shapes of kosmara-sim's answers, built from the universe and its state.
// Every member the game's answers always carry is written, even when empty.
#pragma once

#include <string>

#include "src/answer.h"
#include "src/state.h"
#include "src/universe.h"

namespace sim {

std::string TimeText(TimePoint t);

Json AgentJson(const Agent& agent);
Json FactionJson(const Universe& u);
Json NavJson(const Universe& u, const Ship& ship);
Json FuelJson(const Ship& ship);
Json CargoJson(const Ship& ship);
Json CooldownJson(const Ship& ship, TimePoint now);
Json ShipJson(const Universe& u, const Ship& ship, TimePoint now);
Json WaypointJson(const Universe& u, const Waypoint& w);
Json SystemJson(const Universe& u);
Json ContractJson(const Contract& c);
Json TransactionJson(const Transaction& t);
// The market; trade goods and recent transactions only when `present` (a ship of
// the asking agent is at the waypoint).
Json MarketJson(const MarketSpec& spec, const MarketState& state, bool present);

}  // namespace sim
