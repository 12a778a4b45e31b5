#include "strategy/testing/mining_sim_rig.h"

#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/time_text.h"
#include "ship/action.h"
#include "strategy/role.h"
#include "strategy/router.h"
#include "strategy/scout.h"

namespace strategy::testing {

using namespace std::chrono_literals;

// Stands between the runner and the router: passes every request and notice on, and
// keeps count of the round trips. A trip ends when the miner, having been handed a sale,
// is next sent back to its asteroid (or told to work there). Once the trips asked for are
// done, that request is answered with nothing and the next ones block until the rig
// closes them, so the miner stops where it sold.
class MiningSim::Provider final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  struct Trip {
    TripFigures Figures;
    core::TimePoint EndedAt{};  // on the game clock
  };

  // `asteroid` names the asteroid the ship works, empty while it has no group.
  Provider(StrategyRouter& router, core::Clock& clock,
           std::function<std::string(const std::string&)> asteroid)
      : router_(router), clock_(clock), asteroid_(std::move(asteroid)) {}

  // Lets the miner work until `trips` trips are done; false when `limit` passes first.
  bool Run(int trips, std::chrono::milliseconds limit) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    target_ = trips;
    cv_.notify_all();
    return cv_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return done_; });
  }
  void Close() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::vector<Trip> Trips() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return trips_;
  }

  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      // After the trips asked for, the miner waits here until the rig closes.
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || int(trips_.size()) < target_; });
      if (closed_) return std::nullopt;
    }
    std::optional<ship::Action> next = router_.NextAction(ship);
    if (!next) return next;
    using ship::ActionType;
    const bool sale = next->Type == ActionType::kSell || next->Type == ActionType::kSellAll;
    const bool back = next->Type == ActionType::kExtract || next->Type == ActionType::kJettison ||
                      (next->Type == ActionType::kNavigate && next->Destination == asteroid_(ship));
    core::MutexLock lock(mu_);
    if (sale) sale_handed_out_ = true;
    if (!back || !sale_handed_out_) return next;
    sale_handed_out_ = false;
    current_.EndedAt = clock_.Now();
    trips_.push_back(current_);
    current_ = {};
    if (int(trips_.size()) >= target_) {
      done_ = true;
      cv_.notify_all();
      return std::nullopt;
    }
    return next;
  }

  // Counts what was sold and mined, and passes the notices on to the router.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_) {
    if (const auto* sale = std::get_if<notice::SellDone>(&n)) {
      core::MutexLock lock(mu_);
      current_.Figures.Sold += sale->Units;
    } else if (const auto* listed = std::get_if<notice::CargoListed>(&n)) {
      core::MutexLock lock(mu_);
      if (listed->Units > cargo_units_) current_.Figures.Mined += listed->Units - cargo_units_;
      cargo_units_ = listed->Units;
    }
    router_.Notify(n);
  }

 private:
  StrategyRouter& router_;
  core::Clock& clock_;
  const std::function<std::string(const std::string&)> asteroid_;

  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  int target_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool sale_handed_out_ GUARDED_BY(mu_) = false;
  int cargo_units_ GUARDED_BY(mu_) = 0;  // as the last cargo notice told
  Trip current_ GUARDED_BY(mu_);
  std::vector<Trip> trips_ GUARDED_BY(mu_);
};

MiningSim::MiningSim(const Options& options)
    : options_(options), rig_({.Time = app::testing::SimTime::kTimeline, .Rate = options.Rate}) {}

MiningSim::~MiningSim() {
  if (provider_) provider_->Close();
  rig_.StopRunners();
}

core::Result<std::unique_ptr<MiningSim>> MiningSim::Start(const Options& options) {
  std::unique_ptr<MiningSim> rig(new MiningSim(options));
  if (auto r = rig->Start(); !r) return core::Fail(r.error());
  return rig;
}

core::Result<void> MiningSim::Start() {
  if (auto r = rig_.StartSim({"--seed", std::to_string(options_.Seed)}); !r) return r;
  if (auto r = rig_.Join(options_.Agent); !r) return core::Fail(r.error());
  ship_ = options_.Agent + "-1";

  // The wiring of a miner, as the agent does it once its home system is known.
  markets_ =
      std::make_unique<app::MarketsForMining>(rig_.Markets(), flight_times_, std::stop_token{});
  lister_ = std::make_shared<WaypointCacheLister>(rig_.Cache());
  mining_ = std::make_shared<MiningStrategy>(registry_, lister_, markets_.get(), rig_.Log(),
                                             std::stop_token{});
  mining_->SetSystemSymbol(rig_.SystemSymbol());
  mining_->SetShipRole(ship_, kRoleMiner);
  StrategyRouter& router = rig_.StrategyRouter();
  router.RegisterStrategy(kRoleMiner, mining_);
  router.RegisterStrategy(kRoleHauler, mining_);
  router.AssignRole(ship_, kRoleMiner);
  provider_ = std::make_unique<Provider>(router, rig_.GameClock(), [this](const std::string& s) {
    auto group = registry_.GetGroupForShip(s);
    return group ? group->LocationSymbol : std::string();
  });
  if (options_.WarmUp) return WarmUp();
  return core::Ok();
}

core::Result<void> MiningSim::WarmUp() {
  // The agent's probe scouts the system, as the agent's warm-up does, until every
  // market's prices are stored; then it is given a role nobody serves, and rests.
  const std::string probe = options_.Agent + "-2";
  StrategyRouter& router = rig_.StrategyRouter();
  scout_ =
      std::make_shared<ScoutStrategy>(*lister_, rig_.SystemSymbol(), rig_.GameClock(), rig_.Log());
  router.RegisterStrategy(kRoleScout, scout_);
  router.AssignRole(probe, kRoleScout);
  auto runner = rig_.StartRunner(probe, router, &router);
  if (!runner) return core::Fail(runner.error());
  std::vector<std::string> markets;
  for (const auto& w : rig_.Waypoints()) {
    for (const auto& t : w.Traits) {
      if (t.Symbol == "MARKETPLACE") markets.push_back(w.Symbol);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t stored = 0;
    for (const auto& m : markets) {
      auto prices = rig_.Markets().GetPricesAtWaypoint({}, m);
      stored += prices && !prices->empty();
    }
    if (stored == markets.size()) {
      router.AssignRole(probe, "RESTING");
      return core::Ok();
    }
    std::this_thread::sleep_for(50ms);
  }
  return core::Fail("the probe did not scan every market within 60 s");
}

std::set<std::string> MiningSim::GoodsSomeMarketBuys() {
  std::set<std::string> goods;
  for (auto list : {rig_.Markets().GetAllImportPrices({}), rig_.Markets().GetAllExportPrices({})}) {
    if (!list) continue;
    for (const auto& p : *list) goods.insert(p.TradeSymbol);
  }
  return goods;
}

std::map<std::string, int> MiningSim::UnitsJettisonedByGood() const {
  std::map<std::string, int> units;
  for (const auto& r : Records("jettison: discarded cargo")) {
    units[r.value("good", "")] += r.value("units", 0);
  }
  return units;
}

core::Result<void> MiningSim::RunTrips(int trips, std::chrono::milliseconds limit) {
  auto runner = rig_.StartRunner(ship_, *provider_, provider_.get());
  if (!runner) return core::Fail(runner.error());
  if (!provider_->Run(trips, limit)) {
    return core::Fail(core::Errorf("the miner did not finish {} trips within {} ms (done: {})",
                                   trips, limit.count(), provider_->Trips().size()));
  }
  return core::Ok();
}

core::Result<nlohmann::json> MiningSim::Ledger() {
  auto got = rig_.SimGet("/_sim/ledger?agent=" + options_.Agent);
  if (!got) return got;
  return (*got)["data"];
}

core::Result<api::Ship> MiningSim::Ship() {
  auto got = rig_.API().GetMyShipWithResponse({}, ship_);
  if (!got) return core::Fail(got.error());
  if (!got->JSON200) return core::Fail("get ship: " + got->Body);
  return got->JSON200->Data;
}

core::Result<std::vector<TripFigures>> MiningSim::Trips() {
  auto ledger = Ledger();
  if (!ledger) return core::Fail(ledger.error());
  std::vector<TripFigures> out;
  core::TimePoint from{};
  for (const auto& trip : provider_->Trips()) {
    TripFigures f = trip.Figures;
    for (const auto& e : (*ledger)["entries"]) {
      if (!e["ship"].is_string() || e["ship"] != ship_) continue;
      auto at = core::ParseRFC3339(e.value("time", ""));
      if (!at) return core::Fail(core::Wrap(at.error(), "ledger time"));
      if (*at > from && *at <= trip.EndedAt) f.Credits += e.value("amount", int64_t{0});
    }
    from = trip.EndedAt;
    out.push_back(f);
  }
  return out;
}

int MiningSim::UnitsJettisoned() const {
  int units = 0;
  for (const auto& r : Records("jettison: discarded cargo")) units += r.value("units", 0);
  return units;
}

}  // namespace strategy::testing
