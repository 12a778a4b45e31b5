// Test and benchmark support: the halcyra binary and kosmara-sim playing on one
// accelerated timeline in a scratch directory, driven as an operator would (a config
// file, the account token in the environment, signals to stop), so end-to-end tests
// and the campaign tools under bench/ share one way of setting up a game.
//
//   auto game = app::testing::LocalGame::Start({.halcyra_bin = HALCYRA_BIN,
//                                               .sim_bin = KOSMARA_SIM_BIN,
//                                               .dir = "/tmp/run", .rate = 30});
//   game->StartHalcyra();                 // waits for the ready line
//   auto ledger = game->SimGet("/_sim/ledger?agent=HALCYRA");
//   game->StopHalcyra(SIGTERM);           // the exit status
//
// Not thread-safe: one thread drives a LocalGame. The processes it starts are killed
// when it is destroyed.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/testing/subprocess.h"
#include "core/timeline.h"

namespace app::testing {

struct LocalGameOptions {
  std::string HalcyraBin;            // path of the halcyra binary
  std::string SimBin;                // path of kosmara-sim
  std::filesystem::path Dir;         // config, database and logs; created when missing
  double Rate = 30;                  // game seconds per real second on the shared timeline
  std::vector<std::string> SimArgs;  // more kosmara-sim options ("--seed", "2", ...)
  bool Dashboard = true;             // serve the dashboard on a free loopback port
  std::string ExtraConfig;           // YAML lines appended to the generated config
  std::vector<std::string> Env;      // more "NAME=value" entries for halcyra
  std::string AccountToken = "sim-account-token";
};

class LocalGame {
 public:
  // Starts kosmara-sim on a timeline whose virtual time starts now, and writes the
  // config file. Halcyra is not started yet.
  static core::Result<std::unique_ptr<LocalGame>> Start(LocalGameOptions options);
  ~LocalGame();
  LocalGame(const LocalGame&) = delete;
  LocalGame& operator=(const LocalGame&) = delete;

  // Starts halcyra with the config (any earlier one must have ended) and waits up to
  // `limit` for its ready line. The error carries the tail of its standard error.
  core::Result<void> StartHalcyra(std::chrono::seconds limit = std::chrono::seconds(120));
  // Starts halcyra as StartHalcyra does without waiting for anything, so a caller can
  // act on it during its start-up (wait with Halcyra()->WaitForStderr).
  core::Result<void> LaunchHalcyra();
  // The running (or last) halcyra process; null before the first start.
  core::Subprocess* Halcyra() { return halcyra_.get(); }
  // Sends `sig` and waits up to `limit`; the exit status (128 + n for a signal), or
  // nothing when it had to be killed. The process's standard error is appended to
  // halcyra.log in the directory.
  std::optional<int> StopHalcyra(int sig = SIGTERM,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits up to `limit` for halcyra to end by itself (a reset ends it with 2).
  std::optional<int> WaitHalcyra(std::chrono::milliseconds limit);
  std::optional<int> StopSim();

  // JSON from kosmara-sim's control routes ("/_sim/ledger?agent=HALCYRA") or its API
  // ("/v2/..."); an error for a transport failure, a status outside 2xx or a body that
  // is not JSON.
  core::Result<nlohmann::json> SimGet(const std::string& target) const;
  core::Result<nlohmann::json> SimPost(const std::string& target, const nlohmann::json& body) const;

  const std::filesystem::path& Dir() const { return options_.Dir; }
  std::filesystem::path DBPath() const { return options_.Dir / "halcyra.db"; }
  std::filesystem::path ConfigPath() const { return options_.Dir / "config.yaml"; }
  std::filesystem::path LogPath() const { return options_.Dir / "halcyra.log"; }
  const std::string& ApiBaseURL() const { return api_base_url_; }
  int SimPort() const { return sim_port_; }
  int DashboardPort() const { return dashboard_port_; }  // 0 without a dashboard
  const core::Timeline& Timeline() const { return timeline_; }
  // Game time now, on the shared timeline.
  core::TimePoint VirtualNow() const;
  core::Subprocess& Sim() { return *sim_; }

 private:
  LocalGame(LocalGameOptions options, core::Timeline timeline);
  void SaveLog();

  LocalGameOptions options_;
  core::Timeline timeline_;
  std::unique_ptr<core::Subprocess> sim_;
  std::unique_ptr<core::Subprocess> halcyra_;
  bool log_saved_ = true;
  std::string api_base_url_;
  int sim_port_ = 0;
  int dashboard_port_ = 0;
};

// JSON from the control routes or the API of the kosmara-sim on 127.0.0.1:`port`, as
// LocalGame::SimGet and SimPost answer it.
core::Result<nlohmann::json> SimControlGet(int port, const std::string& target);
core::Result<nlohmann::json> SimControlPost(int port, const std::string& target,
                                            const nlohmann::json& body);

// Halcyra's log: every line of standard error is a JSON object ("time", "level",
// "msg", then the record's fields). Lines that are not JSON are skipped.
std::vector<nlohmann::json> ParseLogLines(std::string_view text);

// What the sim's ledger and Halcyra's trade_history say about the trades made:
// purchases and sales matched one to one on (ship, good, kind, units, price per unit).
struct TradeComparison {
  size_t Matched = 0;
  std::vector<nlohmann::json> OnlyInLedger;  // ledger entries with no row
  std::vector<nlohmann::json> OnlyInDB;      // rows (as JSON objects) with no ledger entry
};
// `ledger` is the "data" member of /_sim/ledger's answer; `db` the database file.
core::Result<TradeComparison> CompareTrades(const nlohmann::json& ledger,
                                            const std::filesystem::path& db);

// Ships the database records as paused, and ships filed for rescue and not yet
// resolved.
struct FleetHealth {
  int64_t Ships = 0;
  std::vector<std::string> Paused;
  std::vector<std::string> Stranded;
};
core::Result<FleetHealth> ReadFleetHealth(const std::filesystem::path& db);

// The single integer `sql` answers on the database file (read-only); an error when
// it cannot be read.
core::Result<int64_t> QueryInt(const std::filesystem::path& db, const std::string& sql);

// The newest agent token halcyra stored when it registered; an error when there is none.
core::Result<std::string> StoredAgentToken(const std::filesystem::path& db);

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

}  // namespace app::testing
