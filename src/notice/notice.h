// What a ship runner reports after each step, as one value: a notice is one of the
// small records below, and whoever wants to hear notices implements NoticeSink and
// handles the kinds it cares about (the strategy router, the event bus, the trade
// tally, the strategies), ignoring the rest.
//
// Also the few words the notices carry: a ship's state in its runner and a line of
// its hold. The texts of ShipState are those stored in the ship's row, logged and
// published; they are produced and read only through ToText and ShipStateFromText.
//
// Header only and a leaf: it depends on nothing of the project, so every folder may
// include it. Sinks are called on the runner's own thread; a sink does its own locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace notice {

// A ship's state in its runner.
enum class ShipState { kIdle, kNavigating, kArrived, kActing, kCooldown, kStranded };

constexpr std::string_view ToText(ShipState state) {
  switch (state) {
    case ShipState::kIdle:
      return "IDLE";
    case ShipState::kNavigating:
      return "NAVIGATING";
    case ShipState::kArrived:
      return "ARRIVED";
    case ShipState::kActing:
      return "ACTING";
    case ShipState::kCooldown:
      return "COOLDOWN";
    case ShipState::kStranded:
      return "STRANDED";
  }
  return "IDLE";  // not reached: every value is handled above
}

// The state a text names; nothing for a text that names none.
constexpr std::optional<ShipState> ShipStateFromText(std::string_view text) {
  for (ShipState s : {ShipState::kIdle, ShipState::kNavigating, ShipState::kArrived,
                      ShipState::kActing, ShipState::kCooldown, ShipState::kStranded}) {
    if (ToText(s) == text) return s;
  }
  return std::nullopt;
}

// A line of a ship's hold. Lists of them keep the order of the game's inventory.
struct CargoItem {
  std::string Symbol;
  int Units = 0;

  friend bool operator==(const CargoItem&, const CargoItem&) = default;
};

// Where the ship now is, with its fuel (capacity 0: the ship uses no fuel).
struct ShipMoved {
  std::string Ship;
  std::string Waypoint;
  int Fuel = 0;
  int FuelCapacity = 0;
};

// The runner moved the ship to `State`. Times are RFC 3339 texts to the second, or
// empty when unknown.
struct StateChanged {
  std::string Ship;
  ShipState State = ShipState::kIdle;
  std::string ArrivalTime;
  std::string CooldownExpiry;
  std::string NavStatus;
};

// One purchase or sale the game confirmed: units and the total price paid or earned,
// at the market where the ship stood.
struct BuyDone {
  std::string Ship;
  std::string Good;
  int Units = 0;
  int64_t TotalPrice = 0;
  std::string Waypoint;
};
struct SellDone {
  std::string Ship;
  std::string Good;
  int Units = 0;
  int64_t TotalPrice = 0;
  std::string Waypoint;
};

// The agent's credits as an answer to one of the ship's calls reported them.
struct CreditsSeen {
  std::string Ship;
  int64_t Credits = 0;
};

// After an extraction, a siphoning or a jettison: whether the hold is now full.
struct CargoChanged {
  std::string Ship;
  bool Full = false;
};

// The whole hold, after each change the game reported.
struct CargoListed {
  std::string Ship;
  std::vector<CargoItem> Items;
  int Units = 0;
  int Capacity = 0;
};

// A market read whose prices are stored.
struct MarketRead {
  std::string Ship;
  std::string Waypoint;
};

// A flight the game accepted: from where to where, in which mode (the game's text,
// "CRUISE", "BURN", "DRIFT"), the hop's length as its cruise fuel estimate (0 when not
// estimated), the seconds from the answer to the arrival it named, and the fuel the
// tank lost.
struct FlightStarted {
  std::string Ship;
  std::string From;
  std::string To;
  std::string Mode;
  int Distance = 0;
  double Seconds = 0;
  int Fuel = 0;
};

// A refuel the game confirmed: the fuel units the tank gained and what they cost.
struct Refueled {
  std::string Ship;
  std::string Waypoint;
  int Fuel = 0;
  int64_t TotalPrice = 0;
};

using Notice = std::variant<ShipMoved, StateChanged, BuyDone, SellDone, CreditsSeen, CargoChanged,
                            CargoListed, MarketRead, FlightStarted, Refueled>;

// The ship a notice is about.
inline const std::string& ShipOf(const Notice& n) {
  return std::visit([](const auto& record) -> const std::string& { return record.Ship; }, n);
}

// Whoever hears notices.
class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  virtual void Notify(const Notice& notice) = 0;
};

// Builds a visitor from lambdas, one per kind handled:
//   std::visit(Overloaded{[](const BuyDone& b) {...}, [](const auto&) {}}, n);
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace notice
