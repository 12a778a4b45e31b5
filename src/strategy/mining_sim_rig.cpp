/*
 * Plays one miner against a child simulator and turns its work into figures for each trip. Start
 * launches the simulator, registers an agent, loads its home system into the stores and wires
 * strategy, router and runner together; RunTrips then sets the runner going and waits. The
 * runner's requests and notices both pass through Provider, which closes a trip, and can hold the
 * miner, at the request after a sale. Units come from the notices, credits from the simulator's
 * ledger, and the two are joined by game-clock time. RunTrips needs a completed Start, and Trips
 * reads what RunTrips left behind.
 */
#include "strategy/mining_sim_rig.h"

#include <csignal>
#include <utility>

#include "core/time_text.h"
#include "strategy/role.h"

namespace strategy::testing {

using namespace std::chrono_literals;

// Stands between the runner and the router: passes every request and notice on, and
// keeps count of the round trips. A trip ends when the runner, having been handed a
// sale of the whole hold, asks for its next action. Once the trips asked for are
// done, the next request blocks until the rig closes it, so the miner stops there.
class MiningSim::Provider final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  // Credits stays 0 while the miner runs; MiningSim::Trips fills it in later from the ledger, with
  // EndedAt as the end of the trip's time window.
  struct Trip {
    TripFigures Figures;
    core::TimePoint EndedAt{};  // on the game clock
  };

  Provider(StrategyRouter& router, core::Clock& clock) : router_(router), clock_(clock) {}

  // Lets the miner work until `trips` trips are done; false when `limit` passes first.
  bool Run(int trips, std::chrono::milliseconds limit) EXCLUDES(mu_) {
    // Waiting releases mu_, so the runner's thread can enter NextAction and Notify meanwhile. The
    // notify wakes a miner that asked before the target was set. done_ is never cleared, so one
    // Provider serves one Run.
    core::MutexLock lock(mu_);
    target_ = trips;
    cv_.notify_all();
    return cv_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return done_; });
  }
  // Wakes a miner held in NextAction, which then answers nothing. The destructor needs this before
  // it joins the runner's thread.
  void Close() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::vector<Trip> Trips() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return trips_;
  }

  // With a target of 1, the first request finds 0 trips and goes through, as do the rest up to the
  // sale; the request after the sale records trip 1, reports done and waits. Before Run the target
  // is 0, so even the first request waits.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (sale_handed_out_) {
        sale_handed_out_ = false;
        current_.EndedAt = clock_.Now();
        trips_.push_back(current_);
        current_ = {};
        // The sale emptied the hold, by selling or by throwing away what did not sell;
        // a jettison sends no cargo notice.
        cargo_units_ = 0;
      }
      // Without the check for a positive target, a request made before Run would compare 0 trips
      // with 0 and report done at once.
      if (target_ > 0 && int(trips_.size()) >= target_) {
        done_ = true;
        cv_.notify_all();
      }
      // After the trips asked for, the miner waits here until the rig closes.
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || int(trips_.size()) < target_; });
      if (closed_) return std::nullopt;
    }
    // The router is asked with mu_ released, so the strategy's own lock is never taken under this
    // one, and Run, Close and Notify are not held up by a slow answer.
    std::optional<ship::Action> next = router_.NextAction(ship);
    if (next && next->Type == ship::ActionType::kSellAll) {
      core::MutexLock lock(mu_);
      sale_handed_out_ = true;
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
      // A listing gives the whole hold, not the change. Listings of 7 and then 15 count 7 + 8 = 15
      // mined; a later drop to 9 counts nothing but becomes the level the next rise is measured
      // from.
      if (listed->Units > cargo_units_) current_.Figures.Mined += listed->Units - cargo_units_;
      cargo_units_ = listed->Units;
    }
    router_.Notify(n);
  }

 private:
  StrategyRouter& router_;
  core::Clock& clock_;

  mutable core::Mutex mu_;
  // The "any" variant is needed because the waits are on a core::Mutex, not on a
  // std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  int target_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool sale_handed_out_ GUARDED_BY(mu_) = false;
  int cargo_units_ GUARDED_BY(mu_) = 0;
  Trip current_ GUARDED_BY(mu_);
  std::vector<Trip> trips_ GUARDED_BY(mu_);
};

// The timeline ties a fixed game start to the present real moment, so game time runs at Rate from
// here on. clock_ reads timeline_ and log_ writes to log_out_; both pairs rely on the members'
// order of declaration in the class.
MiningSim::MiningSim(const Options& options)
    : options_(options),
      timeline_(*core::ParseRFC3339("2026-01-01T00:00:00Z"), core::RealClock().Now(), options.Rate),
      clock_(std::make_unique<core::TimelineClock>(timeline_, core::RealClock())),
      log_(obs::MemoryLogger(log_out_, obs::Level::kInfo)) {}

// The order matters: a miner held by the provider does not watch its stop token, so Close must
// come before the join. The runner ends before the dispatcher and the writer it uses, and the
// simulator goes last. The checks let a rig whose Start failed halfway be torn down too.
MiningSim::~MiningSim() {
  if (provider_) provider_->Close();
  if (runner_thread_.joinable()) {
    runner_thread_.request_stop();
    runner_thread_.join();
  }
  if (dispatcher_thread_.joinable()) {
    dispatcher_thread_.request_stop();
    dispatcher_thread_.join();
  }
  if (writer_thread_.joinable()) {
    writer_thread_.request_stop();
    writer_thread_.join();
  }
  if (sim_) sim_->Stop(SIGTERM, 5s);
}

// The constructor is private, so make_unique cannot be used. On failure the unique_ptr destroys
// the rig, which stops whatever had already started.
core::Result<std::unique_ptr<MiningSim>> MiningSim::Start(const Options& options) {
  std::unique_ptr<MiningSim> rig(new MiningSim(options));
  if (auto r = rig->Start(); !r) return core::Fail(r.error());
  return rig;
}

core::Result<void> MiningSim::Start() {
  // The child gets the same timeline as clock_, so arrival and cooldown times mean the same on
  // both sides.
  auto sim = core::StartLocalSim(options_.SimPath, {"--seed", std::to_string(options_.Seed),
                                                    "--timeline", timeline_.Format()});
  if (!sim) return core::Fail(core::Wrap(sim.error(), "start kosmara-sim"));
  sim_ = std::move(sim->Process);
  base_url_ = sim->BaseURL;
  // Checked before the first request, so no registration goes to another host.
  if (base_url_.rfind("http://127.0.0.1:", 0) != 0) {
    return core::Fail("kosmara-sim is not on loopback: " + base_url_);
  }

  // Join the game and learn the home system.
  auto registrar = api::NewAPIClient(base_url_, "sim-account-token");
  if (!registrar) return core::Fail(registrar.error());
  auto joined = (*registrar)->RegisterWithResponse({}, "COSMIC", options_.Agent);
  if (!joined) return core::Fail(core::Wrap(joined.error(), "register"));
  if (!joined->JSON201) return core::Fail("register: " + joined->Body);
  const api::RegisterData& data = joined->JSON201->Data;
  auto client = api::NewAPIClient(base_url_, data.Token);
  if (!client) return core::Fail(client.error());
  api_ = *client;
  hq_ = data.Agent.Headquarters;
  // Cuts the last dash and what follows: "X1-A-HQ" gives "X1-A".
  system_ = hq_.substr(0, hq_.rfind('-'));
  ship_ = options_.Agent + "-1";
  // With a total of 45, pages of 20, 20 and 5 end the loop. An empty page ends it as well, so a
  // total that is never reached cannot keep it going.
  for (int page = 1;; ++page) {
    auto got = api_->GetSystemWaypointsWithResponse({}, system_, {.Page = page, .Limit = 20});
    if (!got) return core::Fail(core::Wrap(got.error(), "list waypoints"));
    if (!got->JSON200) return core::Fail("list waypoints: " + got->Body);
    const auto& listed = got->JSON200->Data;
    waypoints_.insert(waypoints_.end(), listed.begin(), listed.end());
    if (listed.empty() || int(waypoints_.size()) >= got->JSON200->Meta.Total) break;
  }

  database_ = db::testing::MigratedDB(dir_, *clock_);
  if (!database_) return core::Fail("open the database");
  writer_ = std::make_unique<db::DBWriter>(*database_, core::RealClock());
  // Running before the cache, which is built on this writer, is seeded below.
  writer_thread_ = std::jthread([this](std::stop_token stop) { writer_->Run(stop); });
  dispatcher_ =
      std::make_unique<dispatcher::Dispatcher>(*clock_, dispatcher::Dispatcher::kDefaultRate, log_);
  dispatcher_thread_ = std::jthread([this](std::stop_token stop) { dispatcher_->Run(stop); });
  states_ = std::make_unique<state::StateManager>(*clock_, log_);
  markets_ = std::make_unique<market::MarketStore>(*database_, *writer_, *clock_);
  cache_ = std::make_unique<nav::WaypointCache>(*database_, *writer_);
  nav_router_ = std::make_unique<nav::DijkstraRouter>(*cache_);
  std::vector<nav::WaypointData> rows;
  for (const auto& w : waypoints_) rows.push_back(nav::WaypointDataFrom(w));
  if (auto r = cache_->Seed({}, rows, "sim"); !r) return core::Fail(r.error());

  // The wiring of a miner, as the agent does it once its home system is known.
  mining_ = std::make_shared<MiningStrategy>(
      registry_, std::make_shared<WaypointCacheLister>(*cache_), log_, std::stop_token{});
  mining_->SetSystemSymbol(system_);
  mining_->SetShipRole(ship_, kRoleMiner);
  router_.RegisterStrategy(kRoleMiner, mining_);
  router_.RegisterStrategy(kRoleHauler, mining_);
  router_.AssignRole(ship_, kRoleMiner);
  provider_ = std::make_unique<Provider>(router_, *clock_);

  auto ship = api_->GetMyShipWithResponse({}, ship_);
  if (!ship) return core::Fail(core::Wrap(ship.error(), "get ship"));
  if (!ship->JSON200) return core::Fail("get ship: " + ship->Body);
  // Actions and Notices are the same provider, so it sees both what the runner is told to do and
  // what came of it. The parts dereferenced here are members declared before runner_, and so are
  // destroyed after it.
  ship::RunnerDeps deps{.Dispatcher = *dispatcher_,
                        .Client = *api_,
                        .States = *states_,
                        .Writer = *writer_,
                        .Router = *nav_router_,
                        .Markets = *markets_,
                        .Actions = *provider_,
                        .Notices = provider_.get(),
                        .Clock = *clock_,
                        .Log = log_.With("ship_id", ship_),
                        .SystemSymbol = system_};
  runner_ = std::make_unique<ship::ShipRunner>(
      ship_, std::move(deps), ship::InitialShip(ship->JSON200->Data, clock_->Now()));
  return core::Ok();
}

// The thread may ask for an action before the target is set; the provider holds it until then.
// After a timeout the runner keeps going until the rig is destroyed.
core::Result<void> MiningSim::RunTrips(int trips, std::chrono::milliseconds limit) {
  runner_thread_ = std::jthread([this](std::stop_token stop) { runner_->Run(stop); });
  if (!provider_->Run(trips, limit)) {
    return core::Fail(core::Errorf("the miner did not finish {} trips within {} ms (done: {})",
                                   trips, limit.count(), provider_->Trips().size()));
  }
  return core::Ok();
}

core::Result<nlohmann::json> MiningSim::SimGet(const std::string& path) {
  // The simulator's own pages lie beside the game API, not under its "/v2" prefix, so that ending
  // is cut off.
  const std::string root = base_url_.substr(0, base_url_.rfind("/v2"));
  auto request = api::NewRequest("GET", root + path);
  if (!request) return core::Fail(request.error());
  auto answer = api::NewHTTPClient(5s, 5s)({}, *request);
  if (!answer) return core::Fail(answer.error());
  if ((*answer)->StatusCode != 200) {
    return core::Fail(core::Errorf("GET {}: {}", path, (*answer)->Body));
  }
  // With exceptions off, bad text gives a discarded value, which becomes an error here.
  auto parsed = nlohmann::json::parse((*answer)->Body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return core::Fail("GET " + path + ": not JSON");
  return parsed;
}

core::Result<nlohmann::json> MiningSim::Ledger() {
  auto got = SimGet("/_sim/ledger?agent=" + options_.Agent);
  if (!got) return got;
  return (*got)["data"];
}

core::Result<api::Ship> MiningSim::Ship() {
  auto got = api_->GetMyShipWithResponse({}, ship_);
  if (!got) return core::Fail(got.error());
  if (!got->JSON200) return core::Fail("get ship: " + got->Body);
  return got->JSON200->Data;
}

// Each trip takes the ledger entries after the previous trip's end, up to and including its own.
// If trips end at 100 and 250, an entry at 100 belongs to the first and one at 180 to the second;
// one at 260 belongs to neither.
core::Result<std::vector<TripFigures>> MiningSim::Trips() {
  auto ledger = Ledger();
  if (!ledger) return core::Fail(ledger.error());
  std::vector<TripFigures> out;
  core::TimePoint from{};
  for (const auto& trip : provider_->Trips()) {
    TripFigures f = trip.Figures;
    for (const auto& e : (*ledger)["entries"]) {
      // The type is tested first, so entries that name no ship are skipped along with those of
      // other ships.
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

// Lines that are not JSON objects are passed over; testing for an object first matters because
// value() throws on other kinds.
std::vector<nlohmann::json> MiningSim::Records(const std::string& msg) const {
  std::vector<nlohmann::json> found;
  for (const auto& line : log_out_->Lines()) {
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_object() && record.value("msg", "") == msg) found.push_back(record);
  }
  return found;
}

}  // namespace strategy::testing
