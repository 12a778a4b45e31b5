/*
 * Builds one in-process world around a kosmara-sim child: the constructor makes the clocks,
 * database, write queue and dispatcher, StartSim launches the child and keeps its address, Join
 * registers an agent and loads its home system, and StartRunner puts ships to work on threads. The
 * calls depend on each other in that order: Register needs the base URL, and StartRunner needs the
 * client that Adopt stores. The database, dispatcher and state stores share GameClock(), while the
 * write queue runs on the real clock.
 */
#include "app/testing/sim_rig.h"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <utility>

#include "app/testing/local_game.h"
#include "core/time_text.h"
#include "nav/fuel.h"

namespace app::testing {
namespace {

using namespace std::chrono_literals;

// Serves both as the requested page size and as the measure of a short page. It must not exceed
// what the server grants per page, or a full page would look short and end the listing early.
constexpr int kWaypointPage = 20;

bool NeverFailed() { return false; }

// Shared by every rig in the process. It is never null, because SetFailureCheck turns null into
// NeverFailed, so the destructor can call it unchecked.
std::atomic<FailureCheck> failure_check{&NeverFailed};

// Game time starts at a fixed, recognisable instant; real time is now.
core::Timeline TimelineStartingNow(double rate) {
  // The literal is a valid constant, so the parse result is dereferenced without a check. At rate
  // 100, ten real seconds after this call the game reads 00:16:40.
  return core::Timeline(*core::ParseRFC3339("2026-01-01T00:00:00Z"), core::RealClock().Now(), rate);
}

}  // namespace

FailureCheck SetFailureCheck(FailureCheck check) {
  // The exchange swaps and reads in one step, so the caller gets exactly the check it displaced
  // and can put it back.
  return failure_check.exchange(check != nullptr ? check : &NeverFailed);
}

core::Result<std::vector<api::Waypoint>> ListSystemWaypoints(api::ClientWithResponses& client,
                                                             const std::string& system) {
  std::vector<api::Waypoint> waypoints;
  for (int page = 1;; ++page) {
    auto got =
        client.GetSystemWaypointsWithResponse({}, system, {.Page = page, .Limit = kWaypointPage});
    if (!got)
      return core::Fail(core::Wrap(got.error(), fmt::format("list waypoints page {}", page)));
    if (!got->JSON200) {
      return core::Fail(
          core::Errorf("list waypoints page {}: {} {}", page, got->StatusCode(), got->Body));
    }
    const auto& listed = got->JSON200->Data;
    waypoints.insert(waypoints.end(), listed.begin(), listed.end());
    // With 45 waypoints the pages bring 20, 20 and 5, and the third one ends the loop. With
    // exactly 40 the total ends it after page 2, without a request for an empty page.
    if (int(listed.size()) < kWaypointPage || int(waypoints.size()) >= got->JSON200->Meta.Total) {
      break;
    }
  }
  return waypoints;
}

SimRig::SimRig(SimRigOptions options)
    : options_(std::move(options)), log_(obs::MemoryLogger(log_out_, obs::Level::kInfo)) {
  if (options_.Time == SimTime::kTimeline) {
    timeline_.emplace(TimelineStartingNow(options_.Rate));
    // The clock reads the object inside timeline_, so that one must be filled first.
    timeline_clock_.emplace(*timeline_, core::RealClock());
  }
  // The database stamps its rows with the game clock's time, as in the agent.
  database_ = db::testing::MigratedDB(dir_, GameClock());
  writer_ = std::make_unique<db::DBWriter>(*database_, core::RealClock());
  // The thread uses writer_ at once, so the object has to exist before its thread starts.
  writer_thread_ = std::jthread([this](std::stop_token stop) { writer_->Run(stop); });
  // On a timeline the game's one call per second of its time; on the real clock one
  // call per millisecond (the sim's own limit is lifted far above it).
  dispatcher_ = std::make_unique<dispatcher::Dispatcher>(
      GameClock(), OnTimeline() ? dispatcher::Dispatcher::kDefaultRate : 1000, log_);
  dispatcher_thread_ = std::jthread([this](std::stop_token stop) { dispatcher_->Run(stop); });
  states_ = std::make_unique<state::StateManager>(GameClock(), log_);
  markets_ = std::make_unique<market::MarketStore>(*database_, *writer_, GameClock());
  cache_ = std::make_unique<nav::WaypointCache>(*database_, *writer_);
  nav_router_ = std::make_unique<nav::DijkstraRouter>(*cache_);
}

// Producers stop before consumers: the runners use the dispatcher and the write queue, so those
// keep running until the runners are joined, and the sim goes last. The report is built after
// that, so it also holds what was logged during the shutdown.
SimRig::~SimRig() {
  StopRunners();
  if (dispatcher_thread_.joinable()) {
    dispatcher_thread_.request_stop();
    dispatcher_thread_.join();
  }
  if (writer_thread_.joinable()) {
    writer_thread_.request_stop();
    writer_thread_.join();
  }
  if (sim_) sim_->Stop(SIGTERM, 5s);
  if (failure_check.load()()) {
    const std::string report = FailureReport();
    // Written by length, so a null byte in the child's output does not cut the report short.
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  }
}

core::Clock& SimRig::GameClock() {
  if (timeline_clock_) return *timeline_clock_;
  return core::RealClock();
}

core::Result<void> SimRig::StartSim(const std::vector<std::string>& args) {
  std::vector<std::string> all;
  if (timeline_) {
    // The child gets the very timeline the components use, so both derive the same game time from
    // the real clock.
    all = {"--timeline", timeline_->Format()};
  } else {
    // A scale of 0.001 turns a 60-second flight into 60 milliseconds, and the rate of 1000 matches
    // the dispatcher's.
    all = {"--time-scale", "0.001", "--rate", "1000", "--burst", "1000"};
  }
  all.insert(all.end(), args.begin(), args.end());
  auto sim =
      core::StartLocalSim(options_.SimPath.empty() ? KOSMARA_SIM_PATH : options_.SimPath, all);
  if (!sim) return core::Fail(core::Wrap(sim.error(), "start kosmara-sim"));
  // Stored before the loopback check, so a child refused below is still owned by the rig and
  // stopped by its destructor.
  sim_ = std::move(sim->Process);
  base_url_ = sim->BaseURL;
  sim_port_ = sim->Port;
  if (base_url_.rfind("http://127.0.0.1:", 0) != 0) {
    return core::Fail("kosmara-sim is not on loopback: " + base_url_);
  }
  return core::Ok();
}

core::Result<api::RegisterData> SimRig::Register(const std::string& agent) {
  // Made on first use, which must come after StartSim has set base_url_, and then kept for further
  // agents. It stays apart from api_, which carries an agent's own token.
  if (!registrar_) {
    auto registrar = api::NewAPIClient(base_url_, "sim-account-token");
    if (!registrar) return core::Fail(registrar.error());
    registrar_ = *registrar;
  }
  auto joined = registrar_->RegisterWithResponse({}, "COSMIC", agent);
  if (!joined) return core::Fail(core::Wrap(joined.error(), "register " + agent));
  if (!joined->JSON201) {
    return core::Fail(
        core::Errorf("register {}: {} {}", agent, joined->StatusCode(), joined->Body));
  }
  return joined->JSON201->Data;
}

core::Result<void> SimRig::Adopt(const api::RegisterData& joined, CacheSeeding seeding) {
  auto client = api::NewAPIClient(base_url_, joined.Token);
  if (!client) return core::Fail(client.error());
  api_ = *client;
  agent_ = joined.Agent.Symbol;
  hq_ = joined.Agent.Headquarters;
  system_ = nav::SystemSymbolOf(hq_);
  auto listed = ListSystemWaypoints(*api_, system_);
  if (!listed) return core::Fail(listed.error());
  waypoints_ = std::move(*listed);
  // Returns only after the listing, so Waypoints() is filled even when the cache is left empty.
  if (seeding == CacheSeeding::kLeaveEmpty) return core::Ok();
  std::vector<nav::WaypointData> rows;
  for (const auto& w : waypoints_) rows.push_back(nav::WaypointDataFrom(w));
  if (auto seeded = cache_->Seed({}, rows, "sim"); !seeded) {
    return core::Fail(core::Wrap(seeded.error(), "seed the waypoint cache"));
  }
  return core::Ok();
}

core::Result<api::RegisterData> SimRig::Join(const std::string& agent, CacheSeeding seeding) {
  auto joined = Register(agent);
  if (!joined) return joined;
  if (auto adopted = Adopt(*joined, seeding); !adopted) return core::Fail(adopted.error());
  return joined;
}

ship::RunnerDeps SimRig::RunnerDepsFor(ship::ActionProvider& actions,
                                       const ship::Listeners& listeners) {
  // Designated initializers must follow the order in which RunnerDeps declares its fields. api_ is
  // dereferenced here, which is why StartRunner checks it first.
  ship::RunnerDeps deps{.Dispatcher = *dispatcher_,
                        .Client = *api_,
                        .States = *states_,
                        .Writer = *writer_,
                        .Router = *nav_router_,
                        .Markets = *markets_,
                        .Actions = actions,
                        .Listeners = listeners,
                        .Clock = GameClock(),
                        .Log = log_,  // the runner names its ship in each record
                        .SystemSymbol = system_};
  if (options_.IdleWait) deps.IdleWait = *options_.IdleWait;
  if (options_.FailureBackoff) deps.FailureBackoff = *options_.FailureBackoff;
  if (options_.UnreachableBackoff) deps.UnreachableBackoff = *options_.UnreachableBackoff;
  return deps;
}

core::Result<ship::ShipRunner*> SimRig::StartRunner(
    const std::string& ship_symbol, ship::ActionProvider& actions, const ship::Listeners& listeners,
    const std::function<void(ship::ShipStatus&)>& adjust) {
  if (!api_) return core::Fail("start runner " + ship_symbol + ": no agent joined");
  // Asks through the client directly, so this call does not wait in the dispatcher or use its
  // budget.
  auto got = api_->GetMyShipWithResponse({}, ship_symbol);
  if (!got) return core::Fail(core::Wrap(got.error(), "get ship " + ship_symbol));
  if (!got->JSON200) {
    return core::Fail(
        core::Errorf("get ship {}: {} {}", ship_symbol, got->StatusCode(), got->Body));
  }
  ship::ShipStatus initial = ship::InitialShip(got->JSON200->Data, GameClock().Now());
  if (adjust) adjust(initial);
  runners_.push_back(std::make_unique<ship::ShipRunner>(
      ship_symbol, RunnerDepsFor(actions, listeners), std::move(initial)));
  // Each runner is held by unique_ptr, so this address stays valid for the thread and the caller
  // when runners_ grows.
  ship::ShipRunner* runner = runners_.back().get();
  runner_threads_.emplace_back([runner](std::stop_token stop) { runner->Run(stop); });
  return runner;
}

void SimRig::StopRunners() {
  // Every thread is asked to stop before the first join, so they wind down side by side and their
  // waits do not add up.
  for (auto& t : runner_threads_) t.request_stop();
  for (auto& t : runner_threads_) {
    if (t.joinable()) t.join();
  }
  // Only the threads go; the runner objects stay in runners_, so pointers from StartRunner remain
  // valid. A second call, such as the destructor's, finds nothing to do.
  runner_threads_.clear();
}

core::Result<nlohmann::json> SimRig::SimGet(const std::string& target) const {
  if (sim_port_ == 0) return core::Fail("GET " + target + ": the sim is not running");
  return SimControlGet(sim_port_, target);
}

core::Result<nlohmann::json> SimRig::SimPost(const std::string& target,
                                             const nlohmann::json& body) const {
  if (sim_port_ == 0) return core::Fail("POST " + target + ": the sim is not running");
  return SimControlPost(sim_port_, target, body);
}

std::string SimRig::FailureReport() const {
  std::string report = "---- kosmara-sim output ----\n";
  if (sim_) {
    report += sim_->Stdout();
    report += sim_->Stderr();
  } else {
    report += "(not started)\n";
  }
  // One snapshot, so the count in the heading agrees with the records printed below it.
  const std::vector<std::string> lines = log_out_->Lines();
  report += "---- " + std::to_string(lines.size()) + " log records ----\n";
  for (const auto& l : lines) {
    report += l;
    if (report.back() != '\n') report += '\n';
  }
  report += "---- end of the rig's report ----\n";
  return report;
}

std::vector<nlohmann::json> SimRig::Records(const std::string& msg) const {
  std::vector<nlohmann::json> found;
  for (const auto& line : log_out_->Lines()) {
    // A line that does not parse yields a discarded value instead of an exception. It is not an
    // object, so the test below skips it before value() could throw.
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_object() && record.value("msg", "") == msg) found.push_back(record);
  }
  return found;
}

}  // namespace app::testing
