// The fleet's start-up: what the game says the agent owns, turned into running ships.
#include <algorithm>
#include <utility>

#include "dispatcher/call.h"
#include "fleet/fleet.h"

namespace fleet {

namespace {

// Compares by content, since each trait is a std::string, and the match is exact and
// case-sensitive. A waypoint without traits gives false.
bool HasTrait(const nav::WaypointData& w, const char* trait) {
  return std::find(w.Traits.begin(), w.Traits.end(), trait) != w.Traits.end();
}

}  // namespace

// Works in stages that must keep their order: ships, system, waypoints, cache, market data, roles,
// then runners. A failure to list ships, find the system, list waypoints or seed the cache returns
// before a role is assigned or a runner started. Trouble with market data or probe placement is
// only logged, and start-up goes on.
core::Result<void> FleetManager::Bootstrap(std::stop_token stop) {
  log_.Info("starting fleet bootstrap");

  auto fetched = FetchAllShips(stop);
  if (!fetched) return core::Fail(core::Wrap(fetched.error(), "bootstrap: fetch ships"));
  const std::vector<api::Ship>& ships = *fetched;
  // An agent without ships counts as success. The return comes before front() below, which needs
  // at least one summary.
  if (ships.empty()) {
    log_.Info("no ships found — skipping bootstrap (new agent?)");
    return core::Ok();
  }
  // Filled in step with ships, so index i means the same ship in both. The start loop at the end
  // relies on that when it pairs ships[i] with summaries[i].
  std::vector<ShipSummary> summaries;
  std::vector<std::string> symbols;
  for (const auto& s : ships) {
    summaries.push_back(SummaryFrom(s));
    symbols.push_back(s.Symbol);
  }

  // The first ship's waypoint alone decides the system. The waypoint listing, warm-up scouting and
  // probe targets all use it, wherever the other ships are.
  const std::string system = nav::SystemSymbolOf(summaries.front().WaypointSymbol);
  if (system.empty()) {
    return core::Fail(core::Errorf("bootstrap: could not determine system symbol from waypoint {}",
                                   summaries.front().WaypointSymbol));
  }
  log_.Info("bootstrap: system identified", {{"system", system}, {"ships", summaries.size()}});
  {
    // Held for the assignment only, so no network call runs under mu_.
    core::MutexLock lock(mu_);
    system_symbol_ = system;
  }

  for (const auto& s : summaries) {
    if (s.NavStatus != "DOCKED") continue;
    log_.Info("bootstrap: ship docked at waypoint, will fetch market data if marketplace",
              {{"ship", s.Symbol}, {"waypoint", s.WaypointSymbol}});
  }
  // A failed listing keeps the text the start-up log has always given it.
  auto waypoints = FetchAllWaypoints(stop, system);
  if (!waypoints) {
    return core::Fail(
        core::Wrap(core::Wrap(waypoints.error(), "fetch waypoints"), "bootstrap: parallel fetch"));
  }

  // Has to come before the market loop and DistributeProbes, because both ask cache_ for
  // waypoints.
  if (auto seeded = cache_.Seed(stop, *waypoints, "bootstrap"); !seeded) {
    return core::Fail(core::Wrap(seeded.error(), "bootstrap: seed waypoint cache"));
  }

  for (const auto& s : summaries) {
    if (s.NavStatus != "DOCKED") continue;
    // A failed lookup is passed over just like a waypoint without a marketplace; neither stops
    // start-up.
    auto wp = cache_.GetWaypoint(stop, s.WaypointSymbol);
    if (wp && wp->HasMarketplace) SeedAndPersistMarketData(stop, s.WaypointSymbol);
  }

  // Every role is settled before any ship joins, so each strategy hears of its ships
  // once, with their roles, before their runners ask it for anything.
  for (const auto& s : summaries) roles_.AssignRoleForShip(s);
  // Both overrides adjust the roles assigned just above, so they cannot run earlier.
  // DistributeProbes follows them because it picks its ships by their current role.
  roles_.ApplyEarlyGameOverride(summaries);
  roles_.ApplyWarmupScouting(stop, system, summaries);
  DistributeProbes(stop, system, summaries);
  if (listener_ != nullptr) listener_->SystemIdentified(system);
  // Roles come from capabilities again on every start, so a hauler that was moved to
  // trading before a restart would be a hauler without extractors, idle for good.
  // While scouts warm up the market data the warm-up transition rebalances instead.
  if (roles_.Counts(symbols)[strategy::kRoleScout] == 0) {
    roles_.ReassignHaulersToTrader(symbols);
  }

  // Roles are read back here, not kept from the earlier steps, because the reassignment above may
  // have changed them. This loop finishes before the first runner starts.
  for (const auto& s : summaries) Welcome(s, roles_.RoleOf(s.Symbol));
  for (size_t i = 0; i < ships.size(); ++i) {
    runners_.Start(stop, runners_.Build(stop, ships[i], summaries[i], system));
  }

  {
    core::MutexLock lock(mu_);
    last_bootstrap_ships_ = summaries;
  }
  log_.Info("bootstrap complete", {{"ships", summaries.size()}, {"waypoints", waypoints->size()}});
  return core::Ok();
}

// Gathers the pages into one list. A failure on any page discards those already read, so the
// caller gets the whole fleet or an error, and unlike the waypoint listing there is no retry loop
// here.
core::Result<std::vector<api::Ship>> FleetManager::FetchAllShips(std::stop_token stop) {
  std::vector<api::Ship> ships;
  for (int page = 1;; ++page) {
    auto got = dispatcher::Call<api::GetMyShipsResponse>(
        disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
        [page](api::ClientWithResponses& c, std::stop_token s) {
          return c.GetMyShipsWithResponse(s, {.Page = page, .Limit = kPageSize});
        });
    if (!got) return core::Fail(core::Wrap(got.error(), fmt::format("fetch ships page {}", page)));
    // A call can succeed without carrying a 200 body, so this is checked apart from the call's own
    // error.
    if (!got->JSON200) {
      return core::Fail(core::Errorf("fetch ships page {}: unexpected nil response", page));
    }
    const auto& listed = got->JSON200->Data;
    ships.insert(ships.end(), listed.begin(), listed.end());
    // Either test ends the loop. If kPageSize were 20 and Total 45, pages of 20, 20 and 5 would
    // stop on the third, where 45 >= 45. The short-page test also ends it when Total promises more
    // than is listed; an empty page would otherwise be asked for again and again.
    if (int(ships.size()) >= got->JSON200->Meta.Total || int(listed.size()) < kPageSize) break;
  }
  return ships;
}

// Retries page by page: a passing failure repeats only the page that failed, and the waypoints
// already collected are kept.
core::Result<std::vector<nav::WaypointData>> FleetManager::FetchAllWaypoints(
    std::stop_token stop, const std::string& system) {
  std::vector<nav::WaypointData> waypoints;
  for (int page = 1;; ++page) {
    // One page, its passing failures marked so that start-up rides them out.
    auto fetch = [&]() -> core::Result<api::GetSystemWaypointsResponse> {
      auto got = dispatcher::Call<api::GetSystemWaypointsResponse>(
          disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
          [page, system](api::ClientWithResponses& c, std::stop_token s) {
            return c.GetSystemWaypointsWithResponse(s, system, {.Page = page, .Limit = kPageSize});
          });
      if (!got) {
        core::Error err = core::Wrap(got.error(), fmt::format("fetch waypoints page {}", page));
        // A stop goes back unmarked, so it is not mistaken for a passing failure and retried
        // during shutdown. Every other call error is marked transient.
        if (core::Is(err, core::kErrStopped)) return core::Fail(err);
        return core::Fail(core::MarkTransient(err));
      }
      if (!got->JSON200) {
        core::Error err = core::Errorf("fetch waypoints page {}: unexpected nil response", page);
        const int status = got->StatusCode();
        // Sorts answers without a 200 body by status: a 503 or a 429 may pass and is marked, while
        // a 404 goes back unmarked.
        if (status >= 500 || status == 429) return core::Fail(core::MarkTransient(err));
        return core::Fail(err);
      }
      return got;
    };
    auto got = core::RetryTransient<api::GetSystemWaypointsResponse>(
        stop, clock_, timings_.BootstrapRetry, fetch,
        [&](int attempt, core::Duration wait, const core::Error& err) {
          log_.Warn("bootstrap: waypoint fetch failed, retrying",
                    {{"system", system}, {"attempt", attempt}, {"retry_in", wait}, {"error", err}});
        });
    if (!got) return core::Fail(got.error());
    // No check of JSON200 is needed here, because fetch turns an answer without it into an error.
    const auto& listed = got->JSON200->Data;
    for (const auto& w : listed) waypoints.push_back(nav::WaypointDataFrom(w));
    if (int(waypoints.size()) >= got->JSON200->Meta.Total || int(listed.size()) < kPageSize) break;
  }
  return waypoints;
}

// Best effort: each failure is logged and ends this waypoint's work, and nothing is returned, so
// Bootstrap carries on without these prices.
void FleetManager::SeedAndPersistMarketData(std::stop_token stop, const std::string& waypoint) {
  // Derived from the waypoint itself, so a ship docked outside the system Bootstrap settled on
  // still asks for the right market.
  const std::string system = nav::SystemSymbolOf(waypoint);
  auto got = dispatcher::Call<api::GetMarketResponse>(
      disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
      [system, waypoint](api::ClientWithResponses& c, std::stop_token s) {
        return c.GetMarketWithResponse(s, system, waypoint);
      });
  if (!got) {
    log_.Warn("bootstrap: market data fetch failed (non-fatal)",
              {{"waypoint", waypoint}, {"error", got.error()}});
    return;
  }
  if (!got->JSON200) {
    log_.Warn("bootstrap: market response empty", {{"waypoint", waypoint}});
    return;
  }
  std::vector<market::MarketPrice> prices = market::MarketPricesFrom(waypoint, got->JSON200->Data);
  if (prices.empty()) return;
  if (auto stored = markets_.UpsertMarketPrices(stop, prices); !stored) {
    log_.Warn("bootstrap: failed to persist market prices",
              {{"waypoint", waypoint}, {"error", stored.error()}});
    return;
  }
  log_.Info("bootstrap: market data persisted", {{"waypoint", waypoint}, {"goods", prices.size()}});
}

// Gives each target waypoint at most one probe, in two passes. Probes already standing on a free
// target keep it, then the rest are dealt out to the targets still open.
void FleetManager::DistributeProbes(std::stop_token stop, const std::string& system,
                                    const std::vector<ShipSummary>& ships) {
  if (probes_ == nullptr) return;
  std::vector<const ShipSummary*> probes;
  for (const auto& s : ships) {
    if (roles_.RoleOf(s.Symbol) == strategy::kRoleProbe) probes.push_back(&s);
  }
  if (probes.empty()) return;

  auto listed = cache_.ListBySystem(stop, system);
  if (!listed) {
    log_.Warn("distributeProbes: failed to list waypoints", {{"error", listed.error()}});
    return;
  }
  // The order is the priority: shipyards first, then marketplaces not yet listed. With A a market,
  // B a shipyard with a market and C a shipyard, the targets are B, C, A.
  std::vector<std::string> targets;
  for (const auto& w : *listed) {
    if (HasTrait(w, "SHIPYARD")) targets.push_back(w.Symbol);
  }
  for (const auto& w : *listed) {
    if (w.HasMarketplace && std::find(targets.begin(), targets.end(), w.Symbol) == targets.end()) {
      targets.push_back(w.Symbol);
    }
  }

  std::vector<std::string> covered;
  std::vector<const ShipSummary*> unassigned;
  for (const ShipSummary* p : probes) {
    const bool is_target =
        std::find(targets.begin(), targets.end(), p->WaypointSymbol) != targets.end();
    const bool taken =
        std::find(covered.begin(), covered.end(), p->WaypointSymbol) != covered.end();
    // Only the first probe found at a target holds it; a second one there joins the unassigned.
    // The holder's post is recorded, but no SetTargetWaypoint call is made for it.
    if (is_target && !taken) {
      covered.push_back(p->WaypointSymbol);
      {
        core::MutexLock lock(mu_);
        probe_posts_[p->Symbol] = p->WaypointSymbol;
      }
      log_.Info("distributeProbes: probe already at target",
                {{"probe", p->Symbol}, {"waypoint", p->WaypointSymbol}});
    } else {
      unassigned.push_back(p);
    }
  }
  // Continuing with targets B, C, A: if p1 and p2 stand at C and p3 elsewhere, p1 keeps C, p2 gets
  // B and p3 gets A. A fourth probe would get no post. With too few probes, the targets at the end
  // of the list stay open.
  size_t next = 0;
  for (const auto& target : targets) {
    if (next == unassigned.size()) break;
    if (std::find(covered.begin(), covered.end(), target) != covered.end()) continue;
    const ShipSummary* p = unassigned[next++];
    {
      // Released before the strategy is called below, so mu_ is never held while SetTargetWaypoint
      // runs.
      core::MutexLock lock(mu_);
      probe_posts_[p->Symbol] = target;
    }
    probes_->SetTargetWaypoint(p->Symbol, target);
    log_.Info("distributeProbes: assigning probe to waypoint",
              {{"probe", p->Symbol}, {"target", target}});
  }
}

}  // namespace fleet
