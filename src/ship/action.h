// The words the strategies, the contract runner and the fleet manager share with the
// ship runners: what a ship can be asked to do (Action), the states a runner goes
// through, and the notices a runner sends after each step.
//
// Notifier calls are made on the runner's own thread; whoever implements them does
// its own locking.
//
// Header only, with no dependency on the database, the game client or validation, so
// a strategy links only what it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ship {

// A ship's state in its runner. Exactly the six values below.
using ShipState = std::string;
inline const ShipState kStateIdle = "IDLE";
inline const ShipState kStateNavigating = "NAVIGATING";
inline const ShipState kStateArrived = "ARRIVED";
inline const ShipState kStateActing = "ACTING";
inline const ShipState kStateCooldown = "COOLDOWN";
inline const ShipState kStateStranded = "STRANDED";

// What a ship is asked to do next. The complete set the runner recognises.
using ActionType = std::string;
inline const ActionType kActionNavigate = "NAVIGATE";
inline const ActionType kActionRefuel = "REFUEL";
inline const ActionType kActionBuy = "BUY";
inline const ActionType kActionSell = "SELL";
inline const ActionType kActionSellAll = "SELL_ALL";
inline const ActionType kActionGetMarket = "GET_MARKET";
inline const ActionType kActionExtract = "EXTRACT";
inline const ActionType kActionSurvey = "SURVEY";
inline const ActionType kActionSiphon = "SIPHON";
inline const ActionType kActionDeliverContract = "DELIVER_CONTRACT";
inline const ActionType kActionFulfillContract = "FULFILL_CONTRACT";
inline const ActionType kActionBuyShip = "BUY_SHIP";

// One step for one ship, produced by a strategy and carried out once by the runner.
// Only the fields its type uses are read.
struct Action {
  ActionType Type;
  std::string Destination;  // NAVIGATE: waypoint symbol
  std::string Good;         // BUY, SELL, DELIVER_CONTRACT: trade symbol
  int Units = 0;            // BUY, SELL, DELIVER_CONTRACT
  std::string SurveyKey;    // EXTRACT: survey signature, empty for none
  std::string ShipType;     // BUY_SHIP
  std::string ShipyardWP;   // BUY_SHIP
  std::string ContractID;   // DELIVER_CONTRACT, FULFILL_CONTRACT

  friend bool operator==(const Action&, const Action&) = default;
};

// A line of a ship's hold. Lists of them keep the order of the game's inventory.
struct CargoItem {
  std::string Symbol;
  int Units = 0;

  friend bool operator==(const CargoItem&, const CargoItem&) = default;
};

// The source of a ship's next action.
class ActionProvider {
 public:
  virtual ~ActionProvider() = default;
  // The ship's next action, or nothing when there is nothing to do now.
  virtual std::optional<Action> NextAction(const std::string& ship_symbol) = 0;
};

// Who knows the role a ship currently serves (the strategy router): the runner writes
// it into the ship's row. Empty when the ship has none yet.
class RoleReader {
 public:
  virtual ~RoleReader() = default;
  virtual std::string GetRole(const std::string& ship_symbol) const = 0;
};

class LocationNotifier {
 public:
  virtual ~LocationNotifier() = default;
  virtual void NotifyShipLocation(const std::string& ship_symbol, const std::string& waypoint,
                                  int fuel_current, int fuel_capacity) = 0;
};

class StateNotifier {
 public:
  virtual ~StateNotifier() = default;
  // Times are RFC 3339 texts to the second, or empty when unknown.
  virtual void NotifyShipAction(const std::string& ship_symbol, const ShipState& state,
                                const std::string& arrival_time, const std::string& cooldown_expiry,
                                const std::string& nav_status) = 0;
};

class TradeNotifier {
 public:
  virtual ~TradeNotifier() = default;
  virtual void NotifyBuyComplete(const std::string& ship_symbol, const std::string& good, int units,
                                 int64_t total_price) = 0;
  virtual void NotifySellComplete(const std::string& ship_symbol, const std::string& good,
                                  int units, int64_t total_price) = 0;
};

class CreditsNotifier {
 public:
  virtual ~CreditsNotifier() = default;
  virtual void NotifyCreditsUpdate(const std::string& ship_symbol, int64_t credits) = 0;
};

class CargoNotifier {
 public:
  virtual ~CargoNotifier() = default;
  virtual void NotifyCargoUpdate(const std::string& ship_symbol, bool cargo_full) = 0;
};

class CargoDetailNotifier {
 public:
  virtual ~CargoDetailNotifier() = default;
  virtual void NotifyCargoDetail(const std::string& ship_symbol,
                                 const std::vector<CargoItem>& items, int cargo_units,
                                 int cargo_capacity) = 0;
};

class MarketNotifier {
 public:
  virtual ~MarketNotifier() = default;
  virtual void NotifyMarketRefreshed(const std::string& ship_symbol,
                                     const std::string& waypoint) = 0;
};

// Whom a runner tells what happened: each listener is optional (nullptr: that notice
// is not sent). Filled in where the runner is wired.
struct Listeners {
  LocationNotifier* Location = nullptr;
  StateNotifier* State = nullptr;
  TradeNotifier* Trade = nullptr;
  CreditsNotifier* Credits = nullptr;
  CargoNotifier* Cargo = nullptr;
  CargoDetailNotifier* CargoDetail = nullptr;
  MarketNotifier* Market = nullptr;
};

// Every notifier interface that `p` implements, decided at compile time.
template <class P>
Listeners ListenersOf(P& p) {
  Listeners l;
  if constexpr (std::is_base_of_v<LocationNotifier, P>) l.Location = &p;
  if constexpr (std::is_base_of_v<StateNotifier, P>) l.State = &p;
  if constexpr (std::is_base_of_v<TradeNotifier, P>) l.Trade = &p;
  if constexpr (std::is_base_of_v<CreditsNotifier, P>) l.Credits = &p;
  if constexpr (std::is_base_of_v<CargoNotifier, P>) l.Cargo = &p;
  if constexpr (std::is_base_of_v<CargoDetailNotifier, P>) l.CargoDetail = &p;
  if constexpr (std::is_base_of_v<MarketNotifier, P>) l.Market = &p;
  return l;
}

}  // namespace ship
