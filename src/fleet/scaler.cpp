/*
 * Turns the fleet's role counts, its recent trades and the shipyards' offers into one purchase
 * choice, and places the order in a separate call. BestShipToBuy drives the choice: it lists the
 * shipyards, settles the role to fill, then either names a probe at once or scores the offers of
 * each yard where a ship stands. The rules for roles, scores and reserves are free functions that
 * depend only on their arguments, while the class members reach the waypoint cache, the trade
 * history and the game. Choosing reserves nothing, so PurchaseShip can still fail on a choice that
 * was just made.
 */
#include "fleet/scaler.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "db/queries.h"
#include "dispatcher/call.h"

namespace fleet {

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

int CountOf(const RoleCounts& counts, const strategy::ShipRole& role) {
  auto it = counts.find(role);
  return it == counts.end() ? 0 : it->second;
}

// A mount counts once however often `part` occurs in it. `part` must be in upper case, as only the
// symbol is converted.
int64_t MountsContaining(const ShipyardOffer& offer, const char* part) {
  int64_t n = 0;
  for (const auto& m : offer.MountSymbols) n += Contains(Upper(m), part);
  return n;
}

}  // namespace

ShipyardOffer OfferFrom(const api::ShipyardShip& ship) {
  ShipyardOffer offer{.Type = ship.Type,
                      .PurchasePrice = ship.PurchasePrice,
                      .FrameSymbol = ship.Frame.Symbol,
                      .FuelCapacity = ship.Frame.FuelCapacity};
  for (const auto& m : ship.Modules) {
    // Only cargo holds count, and one without a stated capacity adds 0: holds of 15 and 30 give
    // 45.
    if (Contains(Upper(m.Symbol), "CARGO_HOLD")) offer.CargoCapacity += m.Capacity.value_or(0);
  }
  for (const auto& m : ship.Mounts) offer.MountSymbols.push_back(m.Symbol);
  return offer;
}

// Adding 3 before the integer division rounds up: 4 extractors give 4 + 7/4 = 5, 5 give 5 + 8/4 =
// 7, and 0 give 0.
int HaulerAllowance(int extractors) { return extractors + (extractors + 3) / 4; }

// The hauler balance is settled before profits are looked at. Two miners allow 2 + 5/4 = 3
// haulers: with 0 to 2 haulers the answer is a hauler, with 3 a miner. A single extractor is not
// enough to ask for a hauler.
strategy::ShipRole BestRoleFromStats(const RoleCounts& counts, const ActivityStats& stats) {
  const int miners = CountOf(counts, strategy::kRoleMiner);
  const int haulers = CountOf(counts, strategy::kRoleHauler);
  const int siphoners = CountOf(counts, strategy::kRoleSiphoner);
  const int extractors = miners + siphoners;
  const int allowance = HaulerAllowance(extractors);
  if (haulers >= allowance && haulers > 0) return strategy::kRoleMiner;
  if (extractors > 1 && haulers < allowance) return strategy::kRoleHauler;
  const double trading = stats.TradingProfitPerHour;
  const double mining = stats.MiningProfitPerHour;
  const double siphoning = stats.SiphoningProfitPerHour;
  if (trading > 0 || mining > 0 || siphoning > 0) {
    // Profit picks only the first siphoner or the first miner, as each test needs a count of 0.
    // Mining wins a tie with siphoning, and trading wins a tie with either.
    if (trading < siphoning && mining < siphoning && siphoners == 0) {
      return strategy::kRoleSiphoner;
    }
    if (trading < mining && mining >= siphoning && miners == 0) return strategy::kRoleMiner;
  }
  return strategy::kRoleTrader;
}

// Scores compare only within one role, since each role has its own weights. A miner offer with two
// mining mounts, a hold of 40 and a price of 150000 scores 2000 + 200 - 15 = 2185. The price is
// divided in whole numbers, so 99999 costs 9 points.
int64_t ScoreShipForRole(const strategy::ShipRole& role, const ShipyardOffer& offer) {
  const int64_t p = offer.PurchasePrice / 10000;
  if (role == strategy::kRoleMiner) {
    return 1000 * MountsContaining(offer, "MINING") + 5 * int64_t{offer.CargoCapacity} - p;
  }
  if (role == strategy::kRoleHauler) return 15 * int64_t{offer.CargoCapacity} - p;
  if (role == strategy::kRoleTrader) {
    return int64_t{offer.FuelCapacity} + 10 * int64_t{offer.CargoCapacity} - p;
  }
  if (role == strategy::kRoleSiphoner) return 1000 * MountsContaining(offer, "SIPHON") - p;
  if (role == strategy::kRoleProbe) return (offer.Type == "SHIP_PROBE" ? 1 : 0) - p;
  return -p;
}

int64_t CreditReserve(int fleet_size) { return int64_t{fleet_size} * FleetScaler::kReservePerShip; }

bool PurchaseConsidered(int64_t credits, int fleet_size, int max_fleet_size) {
  // Both limits are strict: with 4 ships the reserve is 200000, so 200001 credits are needed, and
  // a fleet at its largest size buys nothing.
  return credits > CreditReserve(fleet_size) && fleet_size < max_fleet_size;
}

FleetScaler::FleetScaler(std::shared_ptr<api::ClientWithResponses> client,
                         dispatcher::RequestDispatcher& disp, db::DBTX* read_db,
                         nav::WaypointCache& cache, core::Clock& clock, obs::Logger log,
                         int max_fleet_size)
    : client_(std::move(client)),
      disp_(disp),
      read_db_(read_db),
      cache_(cache),
      clock_(clock),
      log_(std::move(log)),
      max_fleet_size_(max_fleet_size) {}

ActivityStats FleetScaler::GetActivityStats(std::stop_token stop) {
  ActivityStats stats;
  if (read_db_ == nullptr) return stats;
  // Trade rows carry SQLite's UTC 'now'; the bound time is UTC too, so the text
  // comparison in the statement orders them correctly.
  auto rows = db::ListTradeTotalsSince(*read_db_, stop, clock_.Now() - std::chrono::hours(1));
  if (!rows || rows->empty()) return stats;
  int64_t sales = 0, purchases = 0;
  for (const auto& r : *rows) {
    if (r.Type == "SELL") sales += r.TotalPrice;
    if (r.Type == "PURCHASE") purchases += r.TotalPrice;
  }
  // The window is one hour, so the difference is already an hourly rate: sales of 90000 and
  // purchases of 60000 give 30000. A loss reads as 0, like a missing database or a failed query.
  if (sales > purchases) stats.TradingProfitPerHour = double(sales - purchases);
  return stats;
}

core::Result<std::vector<nav::WaypointData>> FleetScaler::FindShipyards(std::stop_token stop,
                                                                        const std::string& system) {
  auto listed = cache_.ListBySystem(stop, system);
  if (!listed) return core::Fail(core::Wrap(listed.error(), "list waypoints for shipyards"));
  std::vector<nav::WaypointData> yards;
  for (auto& w : *listed) {
    if (std::find(w.Traits.begin(), w.Traits.end(), "SHIPYARD") != w.Traits.end()) {
      yards.push_back(std::move(w));
    }
  }
  return yards;
}

core::Result<std::vector<ShipyardOffer>> FleetScaler::QueryShipyard(std::stop_token stop,
                                                                    const std::string& system,
                                                                    const std::string& waypoint) {
  auto got = dispatcher::Call<api::GetShipyardResponse>(
      disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
      [system, waypoint](api::ClientWithResponses& c, std::stop_token s) {
        return c.GetShipyardWithResponse(s, system, waypoint);
      });
  if (!got) return core::Fail(got.error());
  std::vector<ShipyardOffer> offers;
  // An answer without a 200 body or without ships is an empty list, not an error.
  if (!got->JSON200 || !got->JSON200->Data.Ships) return offers;
  for (const auto& s : *got->JSON200->Data.Ships) offers.push_back(OfferFrom(s));
  return offers;
}

core::Result<ShipChoice> FleetScaler::BestShipToBuy(
    std::stop_token stop, const RoleCounts& counts, const std::string& system,
    const std::map<std::string, std::string>& locations) {
  auto yards = FindShipyards(stop, system);
  if (!yards) return core::Fail(core::Wrap(yards.error(), "find shipyards"));
  if (yards->empty()) return ShipChoice{};

  std::set<std::string> occupied;
  for (const auto& [ship, waypoint] : locations) occupied.insert(waypoint);

  strategy::ShipRole target = BestRoleFromStats(counts, GetActivityStats(stop));
  // Watching shipyards outranks the role just chosen: with 3 yards and 2 probes the next ship is a
  // probe.
  if (CountOf(counts, strategy::kRoleProbe) < int(yards->size())) target = strategy::kRoleProbe;

  if (target == strategy::kRoleProbe) {
    for (const auto& y : *yards) {
      // No offers are fetched here, so whether this yard sells a probe shows only when
      // PurchaseShip is called.
      if (occupied.count(y.Symbol)) return ShipChoice{.Type = "SHIP_PROBE", .Shipyard = y.Symbol};
    }
    return ShipChoice{};
  }

  std::optional<int64_t> best_score;
  ShipChoice best;
  for (const auto& y : *yards) {
    if (!occupied.count(y.Symbol)) continue;
    auto offers = QueryShipyard(stop, system, y.Symbol);
    if (!offers) {
      log_.Warn("fleet scaler: failed to query shipyard",
                {{"waypoint", y.Symbol}, {"error", offers.error()}});
      // One failing yard does not end the search. If none yields an offer, the choice stays empty
      // and the caller waits.
      continue;
    }
    for (const auto& offer : *offers) {
      const int64_t score = ScoreShipForRole(target, offer);
      // The optional tells "nothing seen yet" from a low score, so a negative score can win: a
      // hauler offer without a hold at 300000 scores -30.
      if (!best_score || score > *best_score) {
        best_score = score;
        best = ShipChoice{.Type = offer.Type, .Shipyard = y.Symbol};
      }
    }
  }
  return best;
}

core::Result<std::string> FleetScaler::PurchaseShip(std::stop_token stop, const std::string& type,
                                                    const std::string& shipyard) {
  auto got = dispatcher::Call<api::PurchaseShipResponse>(
      disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kNotRepeatable, *client_,
      [type, shipyard](api::ClientWithResponses& c, std::stop_token s) {
        return c.PurchaseShipWithResponse(s, type, shipyard);
      });
  if (!got) return core::Fail(got.error());
  if (!got->JSON201) {
    return core::Fail(
        core::Errorf("purchase ship: API returned {}: {}", got->StatusCode(), got->Body));
  }
  return got->JSON201->Data.Ship.Symbol;
}

}  // namespace fleet
