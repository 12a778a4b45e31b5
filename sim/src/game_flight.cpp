// Flight: the travel rules, orbiting and docking, navigation, flight modes and
// refuelling (at a market or from the hold).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "src/codes.h"
#include "src/game.h"
#include "src/game_helpers.h"
#include "src/market.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

namespace {

using std::chrono::duration;

// One unit of FUEL bought at a market fills this many units of a tank.
constexpr int kFuelPerMarketUnit = 100;

}  // namespace

// The match is exact, so lower case is refused. FlightSeconds and FuelCost do not check the mode
// and treat an unknown one as CRUISE, so modes have to be checked here before they are stored.
bool IsFlightMode(std::string_view mode) {
  return mode == "CRUISE" || mode == "DRIFT" || mode == "BURN" || mode == "STEALTH";
}

// The result is in game seconds; Navigate scales it. Distance 100 at speed 30 takes 2500 / 30 +
// 15, rounded to 98, in CRUISE and 1250 / 30 + 15, rounded to 57, in BURN. Distance and speed are
// raised to at least 1, which also rules out a division by zero.
double FlightSeconds(double distance, std::string_view mode, int speed) {
  double multiplier = 25.0;
  if (mode == "BURN") multiplier = 12.5;
  if (mode == "DRIFT") multiplier = 250.0;
  if (mode == "STEALTH") multiplier = 50.0;
  return std::round(std::max(1.0, distance) * multiplier / std::max(1, speed) + 15.0);
}

// Distance 100.4 costs 100 in CRUISE or STEALTH and 200 in BURN, while DRIFT costs 1 however far
// it goes. Very short hops still cost at least 1.
int FuelCost(double distance, std::string_view mode) {
  int cruise = std::max(1, static_cast<int>(std::lround(distance)));
  if (mode == "DRIFT") return 1;
  if (mode == "BURN") return 2 * cruise;
  return cruise;
}

// Arrival is not an event: the status turns over when a ship is next settled at or after its
// arrival time. Only the status changes, because Navigate has already set Waypoint to the
// destination. The ship arrives in orbit and has to dock separately.
void Game::Settle(Ship& ship, TimePoint now) {
  if (ship.Status == NavStatus::kInTransit && now >= ship.Arrival) {
    ship.Status = NavStatus::kInOrbit;
  }
}

Answer Game::InTransit(const Ship& ship, TimePoint now) {
  double left = duration<double>(ship.Arrival - now).count();
  // Rounded up and at least 1, so a client that waits this long does not come back too early: 0.2
  // s left is reported as 1.
  long long seconds = std::max(1LL, static_cast<long long>(std::ceil(left)));
  return Refuse(400, code::kInTransit, "ship is in transit",
                {{"secondsToArrival", seconds},
                 {"arrival", TimeText(ship.Arrival)},
                 {"departureTime", TimeText(ship.Departure)}});
}

Answer Game::GetNav(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.Refusal) return *at.Refusal;
  return Ok(NavJson(universe_, *at.Ship));
}

Answer Game::Orbit(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  if (at.Ship->Status == NavStatus::kInTransit) return InTransit(*at.Ship, now);
  // A ship already in orbit gets the same answer, so repeating the request changes nothing. Dock
  // works the same way.
  at.Ship->Status = NavStatus::kInOrbit;
  return Ok({{"nav", NavJson(universe_, *at.Ship)}});
}

Answer Game::Dock(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  if (at.Ship->Status == NavStatus::kInTransit) return InTransit(*at.Ship, now);
  // No market or other facility is needed to dock; any waypoint will do.
  at.Ship->Status = NavStatus::kDocked;
  return Ok({{"nav", NavJson(universe_, *at.Ship)}});
}

Answer Game::Navigate(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<std::string> target = StringMember(body, "waypointSymbol");
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  // Tested after Locate, so an unknown token or ship is reported before a missing target.
  if (!target) return BadRequest("waypointSymbol is required");
  Ship& s = *at.Ship;
  if (s.Status == NavStatus::kInTransit) return InTransit(s, now);
  if (s.Status == NavStatus::kDocked) {
    return Refuse(400, code::kNotInOrbit, "ship is docked; it must be in orbit to navigate");
  }
  const Waypoint* to = universe_.FindWaypoint(*target);
  if (to == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", *target));
  }
  if (to->Symbol == s.Waypoint) {
    return Refuse(400, code::kAlreadyAtDestination, "ship is already at the destination");
  }
  const Waypoint* from = universe_.FindWaypoint(s.Waypoint);
  // An origin that cannot be found counts as distance 0, which the flight rules raise to their
  // minimum.
  double distance = from != nullptr ? Distance(*from, *to) : 0.0;
  // A ship without a tank flies for free, and its LastFuelUse is left alone.
  int fuel = s.FuelCapacity > 0 ? FuelCost(distance, s.FlightMode) : 0;
  if (fuel > s.Fuel) {
    return Refuse(
        400, code::kNotEnoughFuel, "not enough fuel for this flight",
        {{"fuelRequired", fuel}, {"fuelAvailable", s.Fuel}, {"flightMode", s.FlightMode}});
  }
  // All refusals are above, so a failed request leaves the ship as it was.
  s.Fuel -= fuel;
  if (s.FuelCapacity > 0) s.LastFuelUse = FuelUse{fuel, now};
  // Origin must be copied before Waypoint is overwritten. From here on Waypoint names the
  // destination although the ship is not there yet, so code that asks where a ship is must look at
  // Status too.
  s.Origin = s.Waypoint;
  s.Waypoint = to->Symbol;
  s.Departure = now;
  // Rounded down to the millisecond so that the stored arrival is the one the answer shows. The
  // mode is read once, at departure, and PatchNav refuses changes during the flight.
  s.Arrival = ToMillis(now + Scaled(FlightSeconds(distance, s.FlightMode, s.EngineSpeed)));
  s.Status = NavStatus::kInTransit;
  return Ok({{"nav", NavJson(universe_, s)}, {"fuel", FuelJson(s)}, {"events", Json::array()}});
}

Answer Game::PatchNav(std::string_view token, std::string_view ship, const Json& body) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  // Stays empty when the body names no mode; the request then just returns the current state. A
  // mode that is present but not a string is refused like an unknown one.
  std::optional<std::string> mode;
  if (body.is_object() && body.contains("flightMode")) {
    mode = StringMember(body, "flightMode");
    if (!mode || !IsFlightMode(*mode)) {
      return Refuse(400, code::kBadFlightMode,
                    "flightMode must be one of CRUISE, DRIFT, BURN or STEALTH");
    }
  }
  if (at.Ship->Status == NavStatus::kInTransit) return InTransit(*at.Ship, now);
  if (mode) at.Ship->FlightMode = *mode;
  return Ok({{"nav", NavJson(universe_, *at.Ship)},
             {"fuel", FuelJson(*at.Ship)},
             {"events", Json::array()}});
}

// Without units the tank is filled up. Fuel comes from the hold or from the market, and both paths
// share the checks and the rounding to market units.
Answer Game::Refuel(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<int> units = PositiveInt(body, "units");
  if (units && *units == 0) return BadRequest("units must be a positive integer");
  // Anything but a literal true, including a string or a number, means buying at the market.
  bool from_cargo = body.is_object() && body.contains("fromCargo") &&
                    body["fromCargo"].is_boolean() && body["fromCargo"].get<bool>();

  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  Agent& agent = *at.Agent;
  if (s.Status != NavStatus::kDocked) {
    return Refuse(400, code::kNotDocked, "ship must be docked to refuel");
  }
  const int fuel_good = *GoodIndex("FUEL");
  int room = std::max(0, s.FuelCapacity - s.Fuel);
  if (units && *units > room) {
    return Refuse(400, code::kTankOverflow, "that much fuel does not fit in the tank",
                  {{"requested", *units}, {"room", room}});
  }
  int amount = units ? *units : room;
  // Rounds up to whole market units: 250 tank units need (250 + 99) / 100 = 3, a single one needs
  // 1, and 0 needs 0. The tank gains only the amount asked for, so the rest of the last unit is
  // lost.
  int market_units = (amount + kFuelPerMarketUnit - 1) / kFuelPerMarketUnit;

  // Counts tank units, while the price filled in later is per market unit. Both prices stay 0 when
  // the fuel comes from the hold.
  Transaction t{s.Waypoint, s.Symbol, fuel_good, "PURCHASE", amount, 0, 0, now};
  if (from_cargo) {
    // Fuel carried as cargo goes into the tank, a hundred units per cargo unit.
    if (s.UnitsOf(fuel_good) < market_units) {
      return Refuse(400, code::kNotEnoughCargo, "not enough FUEL in the cargo hold",
                    {{"needed", market_units}, {"held", s.UnitsOf(fuel_good)}});
    }
    // No money changes hands, so nothing is booked or recorded, and the waypoint need not sell
    // fuel.
    s.RemoveCargo(fuel_good, market_units);
    s.Fuel += amount;
    return Ok({{"agent", AgentJson(agent)},
               {"fuel", FuelJson(s)},
               {"transaction", TransactionJson(t)},
               {"cargo", CargoJson(s)}});
  }

  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  std::optional<size_t> m = universe_.MarketAt(s.Waypoint);
  std::optional<size_t> slot;
  // The waypoint must sell fuel and have a market that lists it. The slot found indexes both Goods
  // and Deviation below.
  if (here != nullptr && here->SellsFuel() && m) {
    const auto& goods = universe_.Markets[*m].Goods;
    for (size_t i = 0; i < goods.size(); ++i) {
      if (goods[i].Good == fuel_good) slot = i;
    }
  }
  if (!slot) return Refuse(400, code::kNoFuelHere, "no fuel is sold at this waypoint");

  MarketState& state = Refresh(*m, now);
  const MarketGoodSpec& spec = universe_.Markets[*m].Goods[*slot];
  int price = PriceAt(spec, state.Deviation[*slot]).PurchasePrice;
  // Widened before the multiplication so that the product is not computed in int.
  int64_t total = static_cast<int64_t>(market_units) * price;
  if (total > agent.Credits) {
    return Refuse(400, code::kNotEnoughCredits, "not enough credits to refuel",
                  {{"required", total}, {"available", agent.Credits}});
  }
  // Taken off before Book, which stores the balance after the payment.
  agent.Credits -= total;
  s.Fuel += amount;
  t.PricePerUnit = price;
  t.TotalPrice = total;
  // Refuelling a full tank succeeds with a total of 0 and leaves no trace in the ledger or at the
  // market.
  if (total > 0) {
    Book(agent, LedgerEntry{now, MoneyKind::kRefuel, s.Symbol, fuel_good, "", "", market_units,
                            price, -total, agent.Credits});
  }
  if (market_units > 0) {
    // The price was read before this, so the purchase does not affect its own price, only later
    // ones. The market moves by market units, not by tank units.
    state.Deviation[*slot] = AfterTrade(spec, state.Deviation[*slot], market_units, true);
    Record(*m, t);
  }
  return Ok(
      {{"agent", AgentJson(agent)}, {"fuel", FuelJson(s)}, {"transaction", TransactionJson(t)}});
}

}  // namespace sim
