// The fleet's growth: the scale loop, the probes' posts, probe dispatch to a shipyard
// whose offers cannot be read, and the retried registration of ships bought earlier.
#include <algorithm>
#include <set>
#include <utility>

#include "fleet/fleet.h"

namespace fleet {

namespace {

double Hours(core::Duration d) {
  return std::chrono::duration<double, std::ratio<3600>>(d).count();
}

}  // namespace

void OrderForWatching(std::vector<WatchedMarket>& markets) {
  std::stable_sort(markets.begin(), markets.end(), [](const auto& a, const auto& b) {
    if (a.NeverScanned() != b.NeverScanned()) return a.NeverScanned();
    if (a.InUse != b.InUse) return a.InUse;
    return a.Age > b.Age;
  });
}

// Ticks run one after another on the calling thread, so a slow purchase holds up the next tick and
// two ticks of this loop never overlap.
void FleetManager::RunScaleLoop(std::stop_token stop) {
  core::Ticker ticker(clock_, timings_.ScaleInterval);
  while (ticker.Wait(stop)) ScaleTick(stop);
}

void FleetManager::ScaleTick(std::stop_token stop) {
  if (buyer_ == nullptr) return;
  int64_t tick = 0;
  std::vector<std::string> pending;
  {
    core::MutexLock lock(mu_);
    tick = ++scale_tick_count_;
    pending = pending_registrations_;
  }

  // A ship bought earlier whose registration failed is owned but driven by nobody:
  // it comes before any further purchase.
  for (const auto& symbol : pending) {
    log_.Info("fleet scale: retrying registration of purchased ship", {{"ship", symbol}});
    core::MutexLock joining(join_mu_);
    if (auto r = RegisterNewShip(stop, symbol); !r) {
      log_.Warn("fleet scale: registration retry failed", {{"ship", symbol}, {"error", r.error()}});
      continue;
    }
    core::MutexLock lock(mu_);
    std::erase(pending_registrations_, symbol);
  }
  bool still_pending = false;
  {
    core::MutexLock lock(mu_);
    still_pending = !pending_registrations_.empty();
  }

  std::vector<WatchedMarket> markets;
  if (work_ != nullptr) {
    markets = work_->MarketsToWatch(stop);
    AddUnscannedMarketplaces(stop, markets);
  }
  const Unwatched unwatched = PlaceProbes(markets);

  // The fleet's trading is sampled every tick, so that what another trader adds is
  // known when a purchase is weighed. Before that is read (the first hours, or after
  // a restart) a trader is held to what the traders earned each over the last hour: in
  // markets the fleet shares, one more adds at most that.
  const std::map<std::string, strategy::ShipRole> roles = RolesByShip();
  const ActivityStats stats = buyer_->GetActivityStats(stop, roles);
  std::optional<double> trader_gain;
  std::optional<double> trader_cap;
  {
    int traders = 0;
    int miners = 0;
    for (const auto& [ship, role] : roles) {
      traders += role == strategy::kRoleTrader || role == strategy::kRoleContractRunner;
      miners += role == strategy::kRoleMiner;
    }
    const double traded = stats.TradingProfitPerHour - stats.MiningProfitPerHour * miners;
    core::MutexLock lock(mu_);
    gains_.Observe(clock_.Now(), traders, traded);
    trader_gain = gains_.PerAddedTrader();
    trader_cap = trader_gain;
    if (!trader_cap && traders > 0 && traded > 0) trader_cap = traded / traders;
  }

  const int fleet_size = ShipCount();
  if (fleet_size >= buyer_->MaxFleetSize()) return;
  const int64_t credits = credits_.Recent(stop, kCreditsMaxAge);
  const auto now = clock_.Now();
  {
    core::MutexLock lock(mu_);
    // The wait is for a ship whose price and work were known then; after a while both
    // are worth reading again.
    if (waiting_for_credits_ > 0 && now - waiting_since_ >= kOfferMaxAge) waiting_for_credits_ = 0;
    if (credits < waiting_for_credits_) {
      if (tick % 5 == 0) {
        log_.Info(
            "fleet scale: waiting for credits to buy",
            {{"credits", credits}, {"needed", waiting_for_credits_}, {"fleet_size", fleet_size}});
      }
      return;
    }
    waiting_for_credits_ = 0;
  }

  const double working_capital = work_ != nullptr ? work_->WorkingCapital() : 0;
  const int64_t keep = CreditReserve(fleet_size) + static_cast<int64_t>(working_capital);
  if (credits <= keep) {
    if (tick % 5 == 0) {
      log_.Info("fleet scale: credits below reserve, skipping purchase",
                {{"credits", credits},
                 {"reserve", CreditReserve(fleet_size)},
                 {"working_capital", static_cast<int64_t>(working_capital)},
                 {"fleet_size", fleet_size}});
    }
    return;
  }
  if (still_pending) {
    log_.Info("fleet scale: purchase deferred until purchased ships are registered",
              {{"fleet_size", fleet_size}});
    return;
  }

  auto yards = buyer_->FindShipyards(stop, SystemSymbol());
  if (!yards) {
    log_.Warn("fleet scale: failed to find shipyards", {{"error", yards.error()}});
    return;
  }
  // Only a shipyard where a ship of ours is now, not one a ship is flying to, shows its
  // offers and sells. A probe stays where it is posted, while a trader resting at a yard
  // may leave between the reading of the offers and the purchase, which the game then
  // refuses: the yards where a probe rests come first.
  std::vector<std::string> readable;
  for (const bool probes_only : {true, false}) {
    const std::set<std::string> at_rest = WaypointsAtRest(probes_only);
    for (const auto& y : *yards) {
      if (at_rest.count(y.Symbol)) readable.push_back(y.Symbol);
    }
    if (!readable.empty()) break;
  }
  if (readable.empty()) {
    log_.Info("fleet scale: no ship available at shipyard, waiting for probe",
              {{"fleet_size", fleet_size}});
    DispatchProbeToShipyard(stop, ShipLocations());
    return;
  }

  const int probes = CountRoles()[strategy::kRoleProbe];
  // A marketplace never scanned offers no lane until a ship has been there: it wants a
  // probe whatever the fleet's size.
  const bool room_for_probe =
      (probes + 1) * kShipsPerProbe <= fleet_size + 1 || unwatched.NeverScanned > 0;
  const std::vector<Candidate> candidates =
      Candidates(stop, readable, room_for_probe ? unwatched.Stale : 0, stats, trader_cap);
  const PurchaseDecision decision =
      ChoosePurchase(credits, keep, candidates, Hours(kPaybackHorizon));
  using Verdict = PurchaseDecision::Verdict;
  if (decision.Outcome == Verdict::kNoWork) {
    if (tick % 5 == 0) {
      const auto offers = static_cast<int64_t>(candidates.size());
      if (trader_gain) {
        log_.Info("fleet scale: no role has work that repays a ship",
                  {{"fleet_size", fleet_size},
                   {"offers", offers},
                   {"trader_gain_per_hour", *trader_gain}});
      } else {
        log_.Info("fleet scale: no role has work that repays a ship",
                  {{"fleet_size", fleet_size}, {"offers", offers}});
      }
    }
    return;
  }
  const Candidate& pick = decision.Pick;
  if (decision.Outcome == Verdict::kWaitForCredits) {
    {
      core::MutexLock lock(mu_);
      waiting_for_credits_ = decision.CreditsNeeded;
      waiting_since_ = now;
    }
    log_.Info("fleet scale: waiting for credits to buy", {{"type", pick.Offer.Type},
                                                          {"role", pick.Role},
                                                          {"price", pick.Offer.PurchasePrice},
                                                          {"credits", credits},
                                                          {"needed", decision.CreditsNeeded}});
    return;
  }

  if (!BuyAndRegister(stop, pick, decision.PaybackHours)) {
    // The purchase may have gone through with its answer lost: the game's list of ships
    // tells, and a ship found there is taken in now rather than at the next start.
    if (auto synced = SyncWithGame(stop); !synced) {
      log_.Warn("fleet scale: ship sync after a failed purchase failed",
                {{"error", synced.error()}});
    }
  }
}

bool FleetManager::BuyAndRegister(std::stop_token stop, const Candidate& pick,
                                  double payback_hours) {
  // The sync must not find the ship in the game's list between its purchase and its
  // runner: it would take it in a second time.
  core::MutexLock joining(join_mu_);
  auto bought = buyer_->PurchaseShip(stop, pick.Offer.Type, pick.Shipyard);
  {
    // Whatever the answer, the yard's prices are no longer those read.
    core::MutexLock lock(mu_);
    offers_.erase(pick.Shipyard);
  }
  if (!bought || bought->Symbol.empty()) {
    log_.Warn("fleet scale: purchase failed",
              {{"error", bought ? core::Error("no ship symbol in the answer") : bought.error()}});
    return false;
  }
  // The answer tells what the purchase left; the next tick decides on that.
  credits_.Notify(notice::CreditsSeen{"", bought->Credits});
  log_.Info("fleet scale: purchased new ship", {{"ship", bought->Symbol},
                                                {"type", pick.Offer.Type},
                                                {"shipyard", pick.Shipyard},
                                                {"role", pick.Role},
                                                {"price", pick.Offer.PurchasePrice},
                                                {"expected_per_hour", pick.PerHour},
                                                {"payback_hours", payback_hours}});
  if (auto r = RegisterNewShip(stop, bought->Symbol); !r) {
    log_.Warn("fleet scale: failed to register new ship",
              {{"ship", bought->Symbol}, {"error", r.error()}});
    core::MutexLock lock(mu_);
    pending_registrations_.push_back(bought->Symbol);
  }
  return true;
}

std::map<std::string, strategy::ShipRole> FleetManager::RolesByShip() const {
  std::map<std::string, strategy::ShipRole> roles;
  for (const auto& symbol : runners_.Symbols()) roles[symbol] = roles_.RoleOf(symbol);
  return roles;
}

std::vector<Candidate> FleetManager::Candidates(std::stop_token stop,
                                                const std::vector<std::string>& at_rest_yards,
                                                int wanted_probes, const ActivityStats& stats,
                                                std::optional<double> trader_cap) {
  const auto now = clock_.Now();
  std::vector<Candidate> candidates;
  for (const auto& yard : at_rest_yards) {
    std::vector<ShipyardOffer> offers;
    bool fresh = false;
    {
      core::MutexLock lock(mu_);
      auto it = offers_.find(yard);
      if (it != offers_.end() && now - it->second.ReadAt < kOfferMaxAge) {
        offers = it->second.Offers;
        fresh = true;
      }
    }
    if (!fresh) {
      auto read = buyer_->QueryShipyard(stop, SystemSymbol(), yard);
      if (!read) {
        log_.Warn("fleet scaler: failed to query shipyard",
                  {{"waypoint", yard}, {"error", read.error()}});
        continue;
      }
      offers = std::move(*read);
      core::MutexLock lock(mu_);
      offers_[yard] = YardOffers{now, offers};
    }
    for (const auto& offer : offers) {
      Candidate c{.Offer = offer, .Shipyard = yard, .Role = RoleForOffer(offer)};
      if (c.Role == strategy::kRoleTrader && work_ != nullptr) {
        c.PerHour = work_->TradingPerHour(offer.CargoCapacity, offer.FuelCapacity);
        if (trader_cap) c.PerHour = std::min(c.PerHour, *trader_cap);
      } else if (c.Role == strategy::kRoleMiner) {
        c.PerHour = stats.MiningProfitPerHour;
      } else if (c.Role == strategy::kRoleProbe) {
        c.WantedProbe = wanted_probes > 0;
      }
      if (c.PerHour > 0 || c.WantedProbe) candidates.push_back(std::move(c));
    }
  }
  return candidates;
}

void FleetManager::AddUnscannedMarketplaces(std::stop_token stop,
                                            std::vector<WatchedMarket>& markets) {
  auto listed = cache_.ListBySystem(stop, SystemSymbol());
  if (!listed) {
    log_.Warn("fleet scale: failed to list waypoints for markets", {{"error", listed.error()}});
    return;
  }
  bool added = false;
  for (const auto& w : *listed) {
    if (!w.HasMarketplace) continue;
    if (std::any_of(markets.begin(), markets.end(),
                    [&](const WatchedMarket& m) { return m.Waypoint == w.Symbol; })) {
      continue;
    }
    markets.push_back({w.Symbol, WatchedMarket::kNeverScanned, false});
    added = true;
  }
  if (added) OrderForWatching(markets);
}

FleetManager::Unwatched FleetManager::PlaceProbes(const std::vector<WatchedMarket>& markets) {
  if (!roles_.KeepsRoles()) return {};
  std::vector<std::string> probes;
  for (const auto& symbol : runners_.Symbols()) {
    if (roles_.RoleOf(symbol) == strategy::kRoleProbe) probes.push_back(symbol);
  }
  std::vector<std::pair<std::string, std::string>> posted;
  Unwatched unwatched;
  {
    core::MutexLock lock(mu_);
    // Posts stay put, so a probe is not sent back and forth as ages change; only a
    // probe that is gone (or no longer a probe) gives its market up.
    std::erase_if(probe_posts_, [&](const auto& post) {
      return std::find(probes.begin(), probes.end(), post.first) == probes.end();
    });
    std::set<std::string> watched;
    for (const auto& [probe, market] : probe_posts_) watched.insert(market);
    size_t next = 0;
    for (const auto& probe : probes) {
      if (probe_posts_.count(probe)) continue;
      while (next < markets.size() && watched.count(markets[next].Waypoint)) ++next;
      if (next == markets.size()) break;
      const std::string& market = markets[next++].Waypoint;
      probe_posts_[probe] = market;
      watched.insert(market);
      posted.emplace_back(probe, market);
    }
    for (const auto& m : markets) {
      if (watched.count(m.Waypoint)) continue;
      if (m.Age > kStaleMarketAge) ++unwatched.Stale;
      if (m.NeverScanned()) ++unwatched.NeverScanned;
    }
  }
  for (const auto& [probe, market] : posted) {
    if (probes_ != nullptr) probes_->SetTargetWaypoint(probe, market);
    log_.Info("fleet scale: probe posted at market", {{"probe", probe}, {"market", market}});
  }
  return unwatched;
}

std::set<std::string> FleetManager::WaypointsAtRest(bool probes_only) const {
  std::set<std::string> at_rest;
  for (const auto& [symbol, runner] : runners_.Runners()) {
    if (probes_only && roles_.RoleOf(symbol) != strategy::kRoleProbe) continue;
    const ship::ShipStatus s = runner->Snapshot();
    if (!s.Waypoint.empty() && s.NavStatus != "IN_TRANSIT") at_rest.insert(s.Waypoint);
  }
  return at_rest;
}

void FleetManager::DispatchProbeToShipyard(std::stop_token stop,
                                           const std::map<std::string, std::string>& locations) {
  if (!roles_.KeepsRoles() || buyer_ == nullptr) return;
  auto yards = buyer_->FindShipyards(stop, SystemSymbol());
  if (!yards || yards->empty()) return;
  std::set<std::string> occupied;
  for (const auto& [ship, waypoint] : locations) occupied.insert(waypoint);
  std::string target;
  for (const auto& y : *yards) {
    if (!occupied.count(y.Symbol)) {
      target = y.Symbol;
      break;
    }
  }
  if (target.empty()) return;

  std::string probe;
  std::shared_ptr<ship::ShipRunner> probe_runner;
  for (const auto& [symbol, runner] : runners_.Runners()) {
    if (roles_.RoleOf(symbol) != strategy::kRoleProbe) continue;
    if (runner->State() != ship::ShipState::kIdle) continue;
    probe = symbol;
    probe_runner = runner;
    break;
  }
  if (probe.empty()) {
    log_.Info("fleet scale: no idle probe available for shipyard dispatch, skipping");
    return;
  }
  // The probe flies there before it asks its strategy again, and watches the shipyard
  // from now on, as its post.
  probe_runner->SetOverrideAction({.Type = ship::ActionType::kNavigate, .Destination = target});
  {
    core::MutexLock lock(mu_);
    probe_posts_[probe] = target;
  }
  if (probes_ != nullptr) probes_->SetTargetWaypoint(probe, target);
  log_.Info("fleet scale: dispatching probe to shipyard", {{"probe", probe}, {"shipyard", target}});
}

}  // namespace fleet
