// The words the strategies, the contract runner and the fleet manager share with the
// ship runners: what a ship can be asked to do (Action) and where it asks for it. The
// states a runner goes through and the notices it sends after each step are in
// notice/notice.h.
//
// Header only, with no dependency on the database, the game client or validation, so
// a strategy links only what it uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/enum_text.h"
#include "nav/flight.h"
#include "notice/notice.h"

namespace ship {

// A ship's state in its runner (its texts: notice::ToText).
using notice::ShipState;

// What a ship is asked to do next. The complete set the runner recognises.
enum class ActionType {
  kNavigate,
  kRefuel,
  kBuy,
  kSell,
  kSellAll,
  kGetMarket,
  kExtract,
  kSurvey,
  kSiphon,
  kDeliverContract,
  kFulfillContract,
  kBuyShip,
  kJettison,
};

// The action's name in logs ("NAVIGATE", "SELL_ALL", ...).
constexpr std::string_view ToText(ActionType type) {
  switch (type) {
    case ActionType::kNavigate:
      return "NAVIGATE";
    case ActionType::kRefuel:
      return "REFUEL";
    case ActionType::kBuy:
      return "BUY";
    case ActionType::kSell:
      return "SELL";
    case ActionType::kSellAll:
      return "SELL_ALL";
    case ActionType::kGetMarket:
      return "GET_MARKET";
    case ActionType::kExtract:
      return "EXTRACT";
    case ActionType::kSurvey:
      return "SURVEY";
    case ActionType::kSiphon:
      return "SIPHON";
    case ActionType::kDeliverContract:
      return "DELIVER_CONTRACT";
    case ActionType::kFulfillContract:
      return "FULFILL_CONTRACT";
    case ActionType::kBuyShip:
      return "BUY_SHIP";
    case ActionType::kJettison:
      return "JETTISON";
  }
  return "";  // not reached: every value is handled above
}

// The action type a text names; nothing for a text that names none.
constexpr std::optional<ActionType> ActionTypeFromText(std::string_view text) {
  return core::FromText(text, ActionType::kJettison);
}

using notice::ToText;

// One step for one ship, produced by a strategy and carried out once by the runner.
// Only the fields its type uses are read.
struct Action {
  ActionType Type = ActionType::kNavigate;
  std::string Destination;  // NAVIGATE: waypoint symbol
  std::string Good;         // BUY, SELL, DELIVER_CONTRACT, JETTISON: trade symbol
  int Units = 0;            // BUY, SELL, DELIVER_CONTRACT, JETTISON
  std::string SurveyKey;    // EXTRACT: survey signature, empty for none
  std::string ShipType;     // BUY_SHIP
  std::string ShipyardWP;   // BUY_SHIP
  std::string ContractID;   // DELIVER_CONTRACT, FULFILL_CONTRACT
  // NAVIGATE: the mode to fly in. The runner flies a slower one when the fuel for it is
  // not there (see ShipRunner's pre-flight check).
  nav::FlightMode Mode = nav::FlightMode::kCruise;

  friend bool operator==(const Action&, const Action&) = default;
};

// A line of a ship's hold.
using notice::CargoItem;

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

}  // namespace ship
