/*
 * Reads shipyard offers and recent trades, weighs which ship is worth buying, and sends the
 * purchase to the game. The scale loop first asks for the activity figures, then finds the
 * shipyards and queries those where a ship rests; each offer is given a role and an expected
 * hourly gain, and the resulting candidates go through the purchase choice. That choice is a pure
 * function of its arguments, so waiting for credits and remembering offers stay with the caller.
 * Queries and purchases go through the request dispatcher, while trades come from the database and
 * waypoints from the cache.
 */
#include "fleet/scaler.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "db/queries.h"
#include "dispatcher/call.h"

namespace fleet {

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// `part` must be upper case, as only the mount's symbol is converted. A symbol counts once however
// often it contains `part`.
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
  // Cargo room is the sum over the hold modules: holds of 15 and 30 give 45, and one without a
  // capacity adds 0.
  for (const auto& m : ship.Modules) {
    if (Contains(Upper(m.Symbol), "CARGO_HOLD")) offer.CargoCapacity += m.Capacity.value_or(0);
  }
  for (const auto& m : ship.Mounts) offer.MountSymbols.push_back(m.Symbol);
  return offer;
}

// The order decides: a ship with both a mining mount and a cargo hold is a miner, and cargo makes
// a trader only when nothing earlier matched. An offer that fits nothing gets an empty role.
strategy::ShipRole RoleForOffer(const ShipyardOffer& offer) {
  if (MountsContaining(offer, "MINING") > 0) return strategy::kRoleMiner;
  if (MountsContaining(offer, "SIPHON") > 0) return strategy::kRoleSiphoner;
  if (offer.Type == "SHIP_PROBE") return strategy::kRoleProbe;
  if (offer.CargoCapacity > 0) return strategy::kRoleTrader;
  return {};
}

// Widened before multiplying, so the product is computed in 64 bits.
int64_t CreditReserve(int fleet_size) { return int64_t{fleet_size} * FleetScaler::kReservePerShip; }

// Picks the earner with the shortest payback, not the lowest price: 60000 at 5000 an hour (12 h)
// beats 30000 at 2000 (15 h).
PurchaseDecision ChoosePurchase(int64_t credits, int64_t keep,
                                const std::vector<Candidate>& candidates, double horizon_hours) {
  const Candidate* best = nullptr;
  double best_payback = 0;
  for (const Candidate& c : candidates) {
    // Also keeps the division below from a zero or negative gain.
    if (c.WantedProbe || c.PerHour <= 0) continue;
    const double payback = double(c.Offer.PurchasePrice) / c.PerHour;
    if (payback > horizon_hours) continue;
    // Strictly less, so on a tie the earlier candidate stays.
    if (best == nullptr || payback < best_payback) {
      best = &c;
      best_payback = payback;
    }
  }
  // Probes earn nothing measurable, so the cheapest wanted one is taken only when no earner repays
  // within the horizon; its payback stays 0.
  if (best == nullptr) {
    for (const Candidate& c : candidates) {
      if (!c.WantedProbe) continue;
      if (best == nullptr || c.Offer.PurchasePrice < best->Offer.PurchasePrice) best = &c;
    }
  }
  PurchaseDecision d;
  if (best == nullptr) return d;
  d.Pick = *best;
  d.PaybackHours = best_payback;
  // The purchase must leave `keep` untouched: with 50000 kept and a price of 30000, 79999 credits
  // wait and 80000 buy. A cheaper candidate is not tried instead.
  const int64_t needed = keep + best->Offer.PurchasePrice;
  if (credits < needed) {
    d.Outcome = PurchaseDecision::Verdict::kWaitForCredits;
    d.CreditsNeeded = needed;
    return d;
  }
  d.Outcome = PurchaseDecision::Verdict::kBuy;
  return d;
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

// The window is one hour, so the summed totals already are hourly rates. Without a database, rows
// or a net profit, the defaults stand.
ActivityStats FleetScaler::GetActivityStats(
    std::stop_token stop, const std::map<std::string, strategy::ShipRole>& roles) {
  ActivityStats stats;
  if (read_db_ == nullptr) return stats;
  // Trade rows carry SQLite's UTC 'now'; the bound time is UTC too, so the text
  // comparison in the statement orders them correctly.
  auto rows = db::ListTradeTotalsSince(*read_db_, stop, clock_.Now() - std::chrono::hours(1));
  if (!rows || rows->empty()) return stats;
  int64_t net = 0, mined_net = 0;
  for (const auto& r : *rows) {
    const int64_t signed_total =
        r.Type == "SELL" ? r.TotalPrice : (r.Type == "PURCHASE" ? -r.TotalPrice : 0);
    net += signed_total;
    auto role = roles.find(r.ShipSymbol);
    // Sales of a ship missing from `roles` still count in the fleet's net, but not as mining.
    if (role != roles.end() && role->second == strategy::kRoleMiner) mined_net += signed_total;
  }
  if (net > 0) stats.TradingProfitPerHour = double(net);
  int miners = 0;
  for (const auto& [ship, role] : roles) miners += role == strategy::kRoleMiner;
  // Averaged over all miners, idle ones included: 12000 from three gives 4000 each. ScaleTick
  // multiplies it back by the miner count to separate out trading.
  if (miners > 0 && mined_net > 0) stats.MiningProfitPerHour = double(mined_net) / miners;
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
  // An answer without ship details is an empty list, not an error, so the caller remembers it like
  // any other reading.
  if (!got->JSON200 || !got->JSON200->Data.Ships) return offers;
  for (const auto& s : *got->JSON200->Data.Ships) offers.push_back(OfferFrom(s));
  return offers;
}

// Marked not repeatable because a second send could buy a second ship.
core::Result<BoughtShip> FleetScaler::PurchaseShip(std::stop_token stop, const std::string& type,
                                                   const std::string& shipyard) {
  auto got = dispatcher::Call<api::PurchaseShipResponse>(
      disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kNotRepeatable, *client_,
      [type, shipyard](api::ClientWithResponses& c, std::stop_token s) {
        return c.PurchaseShipWithResponse(s, type, shipyard);
      });
  if (!got) return core::Fail(got.error());
  // Only a 201 answer with a parsed body counts as bought; anything else becomes an error carrying
  // the status and body.
  if (!got->JSON201) {
    return core::Fail(
        core::Errorf("purchase ship: API returned {}: {}", got->StatusCode(), got->Body));
  }
  return BoughtShip{got->JSON201->Data.Ship.Symbol, got->JSON201->Data.Agent.Credits};
}

}  // namespace fleet
