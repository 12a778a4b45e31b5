// The runner's test harness: the doubles of ship/testing/fakes.h put together with a real
// migrated database, its write queue, a market store, a state manager and the manual
// clock, plus readers for what a test checks (the ship's row, the log records).
// Reports database set-up failures through GoogleTest, so only tests include it.
//
// The harness belongs to the test's thread; the runner it makes may run on another.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "db/queries.h"
#include "db/testing/temp_db.h"
#include "db/writer.h"
#include "market/store.h"
#include "obs/testing/memory_output.h"
#include "ship/runner.h"
#include "ship/testing/fakes.h"
#include "state/state_manager.h"

namespace ship {

// Everything a runner talks to, with a real database and write queue. The database reads
// the manual clock too, so rows SQLite stamps carry the test's time.
struct RunnerHarness {
  static constexpr const char* kShip = "HAL-1";
  static constexpr const char* kHome = "X1-AB12-A1";
  static constexpr const char* kSystem = "X1-AB12";

  core::ManualClock Clock{std::chrono::floor<std::chrono::seconds>(core::RealClock().Now())};
  db::testing::TempDir Dir;
  std::unique_ptr<db::Database> Database = db::testing::MigratedDB(Dir, Clock);
  db::DBWriter Writer{*Database, core::RealClock()};
  std::jthread WriterThread{[this](std::stop_token stop) { Writer.Run(stop); }};
  std::shared_ptr<obs::MemoryOutput> LogOut = std::make_shared<obs::MemoryOutput>();
  obs::Logger Log = obs::MemoryLogger(LogOut);
  state::StateManager States{Clock, Log};
  market::MarketStore Markets{*Database, Writer, Clock};
  std::shared_ptr<FakeGame> Game = std::make_shared<FakeGame>();
  api::ClientWithResponses Client{Game};
  ImmediateDispatcher Dispatcher;
  FixedRouter Router;
  RecordingProvider Provider;
  core::Mutex RescuedMu;
  std::vector<std::string> RescueCalls GUARDED_BY(RescuedMu);  // "<ship>@<waypoint>"

  // What the next MakeRunner hands its runner. The waits are the system's own; a test
  // that does not time them calls NoWaits, so a step never blocks on the manual clock.
  core::Duration IdleWait = std::chrono::seconds(10);
  core::Duration FailureBackoff = std::chrono::seconds(30);
  core::Duration UnreachableBackoff = std::chrono::seconds(60);
  SurveyCompleteFunc OnSurveyComplete;

  void NoWaits() { IdleWait = FailureBackoff = UnreachableBackoff = core::Duration::zero(); }

  // The ship at kHome with 50 of 100 fuel, in cruise mode, idle, with the given
  // navigation status.
  static ShipStatus AtHome(const std::string& nav_status = "DOCKED") {
    return ShipStatus{.State = ShipState::kIdle,
                      .Waypoint = kHome,
                      .NavStatus = nav_status,
                      .FlightMode = "CRUISE",
                      .FuelCurrent = 50,
                      .FuelCapacity = 100};
  }

  RunnerDeps Deps() {
    return RunnerDeps{
        .Dispatcher = Dispatcher,
        .Client = Client,
        .States = States,
        .Writer = Writer,
        .Router = Router,
        .Markets = Markets,
        .Actions = Provider,
        .Notices = &Provider,
        .Clock = Clock,
        .Log = Log,
        .SystemSymbol = kSystem,
        .Rescue =
            [this](const std::string& ship, const std::string& wp) {
              core::MutexLock lock(RescuedMu);
              RescueCalls.push_back(ship + "@" + wp);
            },
        .OnSurveyComplete = OnSurveyComplete,
        .IdleWait = IdleWait,
        .FailureBackoff = FailureBackoff,
        .UnreachableBackoff = UnreachableBackoff,
    };
  }

  std::unique_ptr<ShipRunner> MakeRunner(ShipStatus initial = AtHome()) {
    return std::make_unique<ShipRunner>(kShip, Deps(), std::move(initial));
  }

  std::vector<std::string> Rescued() {
    core::MutexLock lock(RescuedMu);
    return RescueCalls;
  }

  // The ship's row as stored, or nullopt.
  std::optional<db::Ship> ShipRow() {
    auto ships = db::Queries(*Database).ListShips({});
    if (!ships) return std::nullopt;
    for (auto& s : *ships) {
      if (s.Symbol == kShip) return s;
    }
    return std::nullopt;
  }

  bool Logged(const std::string& text) const {
    return LogOut->Text().find(text) != std::string::npos;
  }
  // A record with this message whose attributes include `attrs` (JSON members, in order).
  bool LoggedMsg(const std::string& msg, const std::string& attrs = "") const {
    for (const auto& line : LogOut->Lines()) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos &&
          line.find(attrs) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // The records with this message, parsed, in the order they were written.
  std::vector<nlohmann::json> Records(const std::string& msg) const {
    std::vector<nlohmann::json> found;
    for (const auto& line : LogOut->Lines()) {
      auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (record.is_object() && record.value("msg", "") == msg) found.push_back(record);
    }
    return found;
  }
  // Whether a record with this message carries exactly this error text.
  bool LoggedError(const std::string& msg, const std::string& error) const {
    for (const auto& record : Records(msg)) {
      if (record.value("error", "") == error) return true;
    }
    return false;
  }
};

}  // namespace ship
