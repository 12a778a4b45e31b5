/*
 * Walks mining ships round a loop of flying to an asteroid, extracting, flying to a market and
 * selling, handing out one action per NextAction call. The setters and Notify record the latest
 * hold, place and role of a ship, and the next NextAction call reads them to see how the last
 * action turned out. Between calls a ship's MineState keeps its phase, the chosen market and the
 * sale still to be confirmed. FoundGroup supplies a group to a ship without one, and SellStep runs
 * the selling phases, weighing markets with BestSellStop. mu_ guards the shared maps; SellStep,
 * FoundGroup and the small lookup helpers take no lock and rely on NextAction holding it.
 */
#include "strategy/mining.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/enum_text.h"
#include "nav/fuel.h"

namespace strategy {

std::string_view ToText(MinePhase phase) {
  switch (phase) {
    case MinePhase::kGoToAsteroid:
      return "GO_TO_ASTEROID";
    case MinePhase::kExtract:
      return "EXTRACT";
    case MinePhase::kGoToSell:
      return "GO_TO_SELL";
    case MinePhase::kSell:
      return "SELL";
  }
  return "";  // not reached: every phase is handled above
}

std::optional<MinePhase> MinePhaseFromText(std::string_view text) {
  return core::FromText(text, MinePhase::kSell);
}
namespace {

double Distance(int x1, int y1, int x2, int y2) {
  // Widened to double before subtracting, so coordinates far apart cannot overflow an int.
  const double dx = double(x2) - double(x1);
  const double dy = double(y2) - double(y1);
  return std::sqrt(dx * dx + dy * dy);
}

ship::Action NavigateTo(const std::string& waypoint) {
  return ship::Action{.Type = ship::ActionType::kNavigate, .Destination = waypoint};
}

int Fuel(const Spot& a, const Spot& b) { return nav::EstimateFuelCostXY(a.X, a.Y, b.X, b.Y); }

}  // namespace

// Adds up, per market, what the goods it buys would bring, then keeps the stop with the highest
// Net(). A market missing from spots is dropped, so an empty spots map yields no stop at all.
// Goods without units and prices of zero or less add nothing.
std::optional<SellStop> BestSellStop(
    const std::vector<notice::CargoItem>& hold,
    const std::map<std::string, std::map<std::string, int>>& buyers,
    const std::map<std::string, Spot>& spots, const std::string& here, const std::string& asteroid,
    double fuel_price) {
  auto from = spots.find(here);
  auto back = spots.find(asteroid);
  std::map<std::string, SellStop> stops;
  for (const auto& item : hold) {
    auto takers = buyers.find(item.Symbol);
    if (item.Units <= 0 || takers == buyers.end()) continue;
    for (const auto& [market, price] : takers->second) {
      if (!spots.count(market) || price <= 0) continue;
      SellStop& stop = stops[market];
      stop.Market = market;
      stop.Goods.push_back(item);
      stop.Revenue += double(item.Units) * price;
    }
  }
  std::optional<SellStop> best;
  for (auto& [market, stop] : stops) {
    // Fuel is charged only when both ends of the trip have known positions; otherwise FuelCost
    // keeps its initial value and the markets are compared without it.
    if (from != spots.end() && back != spots.end()) {
      const Spot& m = spots.at(market);
      // Only the fuel beyond the trip home counts. With 30 to the market, 50 from there to the
      // asteroid and 40 straight home, the detour is 30 + 50 - 40 = 40, which costs 80 at a fuel
      // price of 2. A ship already at the asteroid has no trip home to subtract, so it bears both
      // legs in full.
      const int detour = Fuel(from->second, m) + Fuel(m, back->second) -
                         (here == asteroid ? 0 : Fuel(from->second, back->second));
      stop.FuelCost = std::max(0, detour) * fuel_price;
    }
    // The strict comparison keeps the earlier stop on a tie, and since the map is sorted that is
    // the market whose symbol sorts first.
    if (!best || stop.Net() > best->Net()) best = stop;
  }
  return best;
}

bool IsAsteroidType(const std::string& type) {
  std::string upper = type;
  // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "ASTEROID" || upper == "ASTEROID_FIELD" || upper == "ENGINEERED_ASTEROID";
}

MiningStrategy::MiningStrategy(taskgroup::TaskGroupRegistry& registry,
                               std::shared_ptr<WaypointLister> waypoints, MiningMarkets* markets,
                               obs::Logger log, std::stop_token stop)
    : registry_(registry),
      waypoints_(std::move(waypoints)),
      markets_(markets),
      log_(std::move(log)),
      stop_(std::move(stop)) {}

void MiningStrategy::SetSystemSymbol(const std::string& system_symbol) {
  core::MutexLock lock(mu_);
  system_symbol_ = system_symbol;
}

void MiningStrategy::SetShipRole(const std::string& ship, const ShipRole& role) {
  core::MutexLock lock(mu_);
  roles_[ship] = role;
  // Dropping the state makes a ship that later mines again start from a new one, so NextAction
  // repeats its check for a hold that is already mostly full.
  if (role != kRoleMiner) states_.erase(ship);
}

void MiningStrategy::SetShipCargo(const std::string& ship,
                                  const std::vector<notice::CargoItem>& items, int units,
                                  int capacity) {
  core::MutexLock lock(mu_);
  holds_[ship] = Hold{items, units, capacity};
}

void MiningStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  core::MutexLock lock(mu_);
  locations_[ship] = waypoint;
}

void MiningStrategy::Notify(const notice::Notice& n) {
  // SetShipLocation takes mu_ itself, so this branch has to run before Notify locks it.
  if (const auto* moved = std::get_if<notice::ShipMoved>(&n)) {
    SetShipLocation(moved->Ship, moved->Waypoint);
    return;
  }
  if (const auto* listed = std::get_if<notice::CargoListed>(&n)) {
    core::MutexLock lock(mu_);
    holds_[listed->Ship] = Hold{listed->Items, listed->Units, listed->Capacity};
    return;
  }
  const auto* cargo = std::get_if<notice::CargoChanged>(&n);
  if (cargo == nullptr) return;
  core::MutexLock lock(mu_);
  auto it = states_.find(cargo->Ship);
  // Only a full hold during extraction moves the phase on; the same notice in another phase, or
  // for a ship with no mining state, changes nothing. The notice leaves holds_ alone, whose
  // contents come from CargoListed and SetShipCargo.
  if (it == states_.end() || !cargo->Full || it->second.Phase != MinePhase::kExtract) return;
  if (registry_.GetGroupForShip(cargo->Ship)) it->second.Phase = MinePhase::kGoToSell;
}

std::optional<ship::Action> MiningStrategy::NextAction(const std::string& ship) {
  core::MutexLock lock(mu_);
  // Looked up on every call, so a changed asteroid, survey or sell market takes effect at the next
  // action. Only a ship without a group is tested for the hauler role or has a group founded for
  // it.
  std::optional<taskgroup::ExtractionGroup> group = registry_.GetGroupForShip(ship);
  if (!group) {
    auto role = roles_.find(ship);
    if (role != roles_.end() && role->second == kRoleHauler) return std::nullopt;
    group = FoundGroup(ship);
    if (!group) return std::nullopt;
  }
  auto [it, started] = states_.try_emplace(ship, MineState{MinePhase::kGoToAsteroid, group->ID});
  MineState& state = it->second;
  if (started) {
    // A miner that starts with its hold mostly full (a restart, a role given back)
    // sells first; extracting against a full hold only draws refusals.
    auto hold = holds_.find(ship);
    // Without the capacity test an empty hold of capacity 0 would pass the comparison, as 0 >= 0,
    // and the ship would set off to sell nothing.
    if (hold != holds_.end() && hold->second.Capacity > 0 &&
        hold->second.Units >= kSellFirstShare * hold->second.Capacity) {
      state.Phase = MinePhase::kGoToSell;
      log_.Info("mining: hold already full, selling first",
                {{"ship", ship}, {"units", hold->second.Units}});
    }
  }
  const std::string here = LocationOf(ship);

  // A phase that is done at once falls through to the next one, so a ship standing
  // where it is sent acts there without being sent first.
  if (state.Phase == MinePhase::kGoToAsteroid) {
    if (here != group->LocationSymbol) return NavigateTo(group->LocationSymbol);
    state.Phase = MinePhase::kExtract;
  }
  if (state.Phase == MinePhase::kExtract) {
    // What no known market buys only takes the room of what one does.
    if (auto hold = holds_.find(ship); hold != holds_.end() && markets_ != nullptr) {
      const auto buyers = BuyersOf(hold->second);
      // Until some market is known, an empty buyer list says nothing about a good; without this
      // test the whole hold would be thrown away. One good is dropped per call, and extraction
      // resumes once the hold lists none without a buyer.
      if (markets_->AnyKnown()) {
        for (const auto& item : hold->second.Items) {
          if (item.Units > 0 && !buyers.count(item.Symbol)) {
            log_.Info("mining: jettisoning a good no known market buys",
                      {{"ship", ship}, {"good", item.Symbol}, {"units", item.Units}});
            return ship::Action{
                .Type = ship::ActionType::kJettison, .Good = item.Symbol, .Units = item.Units};
          }
        }
      }
    }
    return ship::Action{.Type = ship::ActionType::kExtract, .SurveyKey = group->ActiveSurvey};
  }
  return SellStep(ship, state, *group, here);
}

// Picks a market, flies there, fetches its data once, then sells one good per call until nothing
// more can go. state refers to the entry in states_, so changes to it last into the next call.
std::optional<ship::Action> MiningStrategy::SellStep(const std::string& ship, MineState& state,
                                                     const taskgroup::ExtractionGroup& group,
                                                     const std::string& here) {
  // A hold never heard of (no cargo notice yet) is sold whole, as a full one.
  const bool hold_known = holds_.count(ship) > 0;
  const Hold hold = hold_known ? holds_.at(ship) : Hold{};
  const auto buyers = markets_ != nullptr ? BuyersOf(hold) : decltype(BuyersOf(hold)){};
  // A priced hold implies that markets_ is not null, which the FuelPrice calls below depend on.
  const bool priced = !buyers.empty();
  auto back_to_asteroid = [&]() -> std::optional<ship::Action> {
    // Starting from a new MineState clears the market, the visited set, the refusals and any
    // pending sale, so the next trip chooses afresh. Only the group ID is carried over.
    state = MineState{MinePhase::kGoToAsteroid, state.GroupID};
    if (here != group.LocationSymbol) return NavigateTo(group.LocationSymbol);
    state.Phase = MinePhase::kExtract;
    return ship::Action{.Type = ship::ActionType::kExtract, .SurveyKey = group.ActiveSurvey};
  };

  if (state.Phase == MinePhase::kGoToSell) {
    // Unpriced, the target is set again on each call, so a new group market redirects a ship under
    // way. Priced, it is chosen once and kept until the ship arrives, even if prices shift
    // meanwhile.
    if (!priced) {
      // Without a known price, the group's market (as it stands now) takes what it
      // takes.
      if (group.SellWaypoint.empty()) return std::nullopt;
      state.SellAt = group.SellWaypoint;
    } else if (state.SellAt.empty()) {
      auto stop = BestSellStop(hold.Items, buyers, Spots(), here, group.LocationSymbol,
                               markets_->FuelPrice());
      if (!stop) return back_to_asteroid();
      state.SellAt = stop->Market;
      log_.Info("mining: selling at the market that pays most",
                {{"ship", ship},
                 {"market", stop->Market},
                 {"revenue", static_cast<int64_t>(stop->Revenue)},
                 {"fuel_cost", static_cast<int64_t>(stop->FuelCost)}});
    }
    if (here != state.SellAt) return NavigateTo(state.SellAt);
    state.Phase = MinePhase::kSell;
  }
  // Runs once per stop, before the first sale. Buyers are worked out anew on each call, so
  // whatever this fetch changes in markets_ counts from the next call on.
  if (markets_ != nullptr && !state.Scanned) {
    state.Scanned = true;
    state.Visited.insert(state.SellAt);
    return ship::Action{.Type = ship::ActionType::kGetMarket};
  }

  // A sale counts once the hold shows it; one that did not sell is not asked again on
  // this trip.
  if (state.Pending) {
    // Copied out before the reset, which destroys the pair.
    const auto [good, before] = *state.Pending;
    state.Pending.reset();
    const int now = good.empty() ? hold.Units : UnitsOf(ship, good);
    // If 40 units were offered and the hold still shows 40, the good is refused for this stop. If
    // it shows 15, the sale counts and the loop below offers those 15 again.
    if (now >= before) {
      log_.Warn("mining: sale did not go through",
                {{"ship", ship}, {"market", state.SellAt}, {"good", good}});
      if (good.empty()) return back_to_asteroid();
      state.Refused.insert(good);
    }
  }
  // A sold-out hold ends its trip here too: with no items left there are no buyers, and 0 units
  // skip the sell-all.
  if (!priced) {
    if ((!hold_known || hold.Units > 0) && !state.Refused.count("")) {
      state.Pending =
          std::make_pair(std::string(), hold_known ? hold.Units : std::numeric_limits<int>::max());
      // The empty name stands for the sell-all, marked at once so that it is asked only once per
      // trip.
      state.Refused.insert("");
      return ship::Action{.Type = ship::ActionType::kSellAll};
    }
    return back_to_asteroid();
  }
  for (const auto& item : hold.Items) {
    if (item.Units <= 0 || state.Refused.count(item.Symbol)) continue;
    auto takers = buyers.find(item.Symbol);
    if (takers == buyers.end() || !takers->second.count(state.SellAt)) continue;
    state.Pending = std::make_pair(item.Symbol, item.Units);
    return ship::Action{.Type = ship::ActionType::kSell, .Good = item.Symbol, .Units = item.Units};
  }

  // What this market did not take goes on to the next one that pays for its detour,
  // never back to one this trip has sold at.
  auto elsewhere = buyers;
  for (auto& [good, takers] : elsewhere) {
    takers.erase(state.SellAt);
    for (const auto& market : state.Visited) takers.erase(market);
  }
  auto next = BestSellStop(hold.Items, elsewhere, Spots(), here, group.LocationSymbol,
                           markets_->FuelPrice());
  // The first stop of a trip has no such test and is taken whatever its net; a further one must
  // gain something.
  if (next && next->Net() > 0) {
    log_.Info("mining: selling the rest at a second market",
              {{"ship", ship},
               {"market", next->Market},
               {"revenue", static_cast<int64_t>(next->Revenue)},
               {"fuel_cost", static_cast<int64_t>(next->FuelCost)}});
    state.SellAt = next->Market;
    state.Phase = MinePhase::kGoToSell;
    state.Scanned = false;
    // Refusals belong to the market just left, so they are cleared, while Visited is kept. As each
    // stop joins Visited, the onward trips run out.
    state.Refused.clear();
    return NavigateTo(state.SellAt);
  }
  return back_to_asteroid();
}

// Goods without buyers are left out, so an absent key means unsellable and an empty map means
// nothing is priced. Callers must check markets_ for null first.
std::map<std::string, std::map<std::string, int>> MiningStrategy::BuyersOf(const Hold& hold) {
  std::map<std::string, std::map<std::string, int>> buyers;
  for (const auto& item : hold.Items) {
    if (buyers.count(item.Symbol)) continue;
    auto takers = markets_->Buyers(item.Symbol);
    if (!takers.empty()) buyers[item.Symbol] = std::move(takers);
  }
  return buyers;
}

// A failed listing gives an empty map, with which BestSellStop finds no stop and the ship turns
// back to the asteroid.
std::map<std::string, Spot> MiningStrategy::Spots() {
  std::map<std::string, Spot> spots;
  if (!waypoints_ || system_symbol_.empty()) return spots;
  auto listed = waypoints_->ListBySystem(stop_, system_symbol_);
  if (!listed) {
    log_.Warn("mining: failed to list waypoints for selling", {{"error", listed.error()}});
    return spots;
  }
  for (const auto& w : *listed) spots[w.Symbol] = Spot{w.X, w.Y};
  return spots;
}

int MiningStrategy::UnitsOf(const std::string& ship, const std::string& good) const {
  auto hold = holds_.find(ship);
  if (hold == holds_.end()) return 0;
  int units = 0;
  for (const auto& item : hold->second.Items) {
    if (item.Symbol == good) units += item.Units;
  }
  return units;
}

// Founds a one-ship group on a free asteroid, paired with a marketplace to sell at. Each failure
// returns nothing and stores nothing here, so the ship's next NextAction call tries again.
std::optional<taskgroup::ExtractionGroup> MiningStrategy::FoundGroup(const std::string& ship) {
  // Before the home system is known there is nothing to choose from, and nothing
  // worth a log line every time the miner asks.
  if (!waypoints_ || system_symbol_.empty()) return std::nullopt;

  auto listed = waypoints_->ListBySystem(stop_, system_symbol_);
  if (!listed) {
    log_.Warn("mining: failed to list waypoints for auto-group", {{"error", listed.error()}});
    return std::nullopt;
  }
  std::vector<const nav::WaypointData*> markets;
  std::vector<const nav::WaypointData*> asteroids;
  for (const auto& w : *listed) {
    // An asteroid that also has a marketplace counts only as an asteroid, so it is not considered
    // as a sell target.
    if (IsAsteroidType(w.Type)) {
      if (!registry_.IsLocationOccupied(w.Symbol)) asteroids.push_back(&w);
    } else if (w.HasMarketplace) {
      markets.push_back(&w);
    }
  }
  if (asteroids.empty()) {
    log_.Warn("mining: no available asteroid for auto-group", {{"ship", ship}});
    return std::nullopt;
  }
  if (markets.empty()) {
    log_.Warn("mining: no marketplace found for sell target", {{"ship", ship}});
    return std::nullopt;
  }

  // Where the ship stands, read afresh: a ship whose waypoint is not listed counts as
  // being at the system's centre.
  const std::string here = LocationOf(ship);
  // Needs its own variable: asteroids and markets hold pointers into listed, which must stay
  // unchanged until the end.
  auto again = waypoints_->ListBySystem(stop_, system_symbol_);
  if (!again) {
    log_.Warn("mining: failed to list waypoints for auto-group", {{"error", again.error()}});
    return std::nullopt;
  }
  int x = 0;
  int y = 0;
  for (const auto& w : *again) {
    if (w.Symbol == here) {
      x = w.X;
      y = w.Y;
      break;
    }
  }

  // The shortest trip out and on to market, each leg within one flight's reach; on a
  // tie the pair met first stays.
  const nav::WaypointData* best_asteroid = nullptr;
  const nav::WaypointData* best_market = nullptr;
  double best_total = 0;
  for (const nav::WaypointData* a : asteroids) {
    const double d1 = Distance(x, y, a->X, a->Y);
    // The limit applies to each leg, not to the sum. From (0, 0) to an asteroid at (3, 4) is 5, on
    // to a market at (3, 10) is 6, and the pair is ranked by 11.
    if (d1 > kMaxOneWayDistance) continue;
    for (const nav::WaypointData* m : markets) {
      const double d2 = Distance(a->X, a->Y, m->X, m->Y);
      if (d2 > kMaxOneWayDistance) continue;
      if (best_asteroid == nullptr || d1 + d2 < best_total) {
        best_asteroid = a;
        best_market = m;
        best_total = d1 + d2;
      }
    }
  }
  if (best_asteroid == nullptr) {
    log_.Warn("mining: no reachable asteroid-market pair found",
              {{"ship", ship}, {"location", here}});
    return std::nullopt;
  }

  auto created = registry_.CreateGroup(taskgroup::kGroupMining, best_asteroid->Symbol, ship, "");
  if (!created) {
    log_.Warn("mining: failed to auto-create group", {{"ship", ship}, {"error", created.error()}});
    return std::nullopt;
  }
  registry_.SetSellWaypoint(created->ID, best_market->Symbol);
  // created was filled before the market was set in the registry, so the copy is brought into line
  // for the NextAction call that uses it straight away.
  created->SellWaypoint = best_market->Symbol;
  log_.Info("mining: auto-created solo group",
            {{"ship", ship},
             {"asteroid", best_asteroid->Symbol},
             {"sell", best_market->Symbol},
             {"total_distance", static_cast<int64_t>(best_total)}});
  return std::move(*created);
}

std::string MiningStrategy::LocationOf(const std::string& ship) const {
  // A ship not heard of yet gets an empty name, which matches no named waypoint, so NextAction
  // sends it off rather than letting it act on the spot.
  auto it = locations_.find(ship);
  return it == locations_.end() ? std::string() : it->second;
}

}  // namespace strategy
