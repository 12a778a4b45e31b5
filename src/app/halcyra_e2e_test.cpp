// Runs the halcyra binary as an operator would and checks its outward behaviour:
// exit statuses, prompts on standard output, and the JSON log on standard error.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/testing/local_game.h"
#include "core/testing/subprocess.h"
#include "core/time_text.h"

namespace {

namespace fs = std::filesystem;
using core::Subprocess;

class HalcyraE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("halcyra-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The local universe on loopback, so nothing can reach the real game.
    auto sim = core::StartLocalSim(KOSMARA_SIM_BIN, {"--time-scale", "0.01"});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(sim->Process);
    api_ = sim->BaseURL;
    Config("api_base_url: " + api_ + "\ndb_path: " + DBPath() + "\n" + Dashboard());
  }

  // The dashboard on a free loopback port, so runs never meet on the default port.
  std::string Dashboard() {
    if (dashboard_port_ == 0) dashboard_port_ = app::testing::FreeLoopbackPort();
    return "dashboard_addr: 127.0.0.1:" + std::to_string(dashboard_port_) + "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Config(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }

  std::unique_ptr<Subprocess> Start(std::vector<std::string> args, std::vector<std::string> env,
                                    std::optional<std::string> stdin_data = std::nullopt) {
    args.insert(args.begin(), HALCYRA_BIN);
    auto p = Subprocess::Start(
        {args,
         core::EnvironmentWith(env, {"KOSMARA_ACCOUNT_TOKEN", "LOG_LEVEL", "HALCYRA_TIMELINE"}),
         stdin_data});
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  std::vector<std::string> ConfigArgs() { return {"-config", (dir_ / "config.yaml").string()}; }

  // Every line of standard error is a JSON object whose first members are
  // "time", "level" and "msg"; returns them parsed.
  static std::vector<nlohmann::ordered_json> LogLines(const std::string& err) {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      if (j.is_discarded()) continue;
      auto it = j.begin();
      EXPECT_EQ(it.key(), "time");
      EXPECT_EQ((++it).key(), "level");
      EXPECT_EQ((++it).key(), "msg");
      out.push_back(j);
    }
    return out;
  }

  std::string DBPath() const { return (dir_ / "h.db").string(); }

  // Waits for the ready line: from then on the process shuts down in order on a signal.
  static void WaitUntilRunning(Subprocess& p) {
    ASSERT_TRUE(p.WaitForStderr("halcyra ready", std::chrono::seconds(60))) << p.Stderr();
  }

  // The first log record with message `msg`, or null.
  static nlohmann::ordered_json Find(const std::vector<nlohmann::ordered_json>& lines,
                                     const std::string& msg) {
    for (const auto& l : lines)
      if (l["msg"] == msg) return l;
    return nullptr;
  }

  fs::path dir_;
  std::unique_ptr<Subprocess> sim_;
  std::string api_;
  int dashboard_port_ = 0;
};

TEST_F(HalcyraE2ETest, HelpAndUnknownOptions) {
  auto help = Start({"-h"}, {});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Stderr().find("-config"), std::string::npos);
  EXPECT_NE(help->Stderr().find("path to config file"), std::string::npos);
  EXPECT_EQ(help->Stdout(), "");

  auto bad = Start({"-nope"}, {});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->Stderr().find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad->Stderr().find("path to config file"), std::string::npos);
}

TEST_F(HalcyraE2ETest, NoTokenAndClosedInputFailsAfterThePrompt) {
  fs::remove(dir_ / "config.yaml");
  auto p = Start(ConfigArgs(), {});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_EQ(p->Stdout(),
            "No account token found. Options:\n"
            "  1. Register new agent at https://kosmara.example/account\n"
            "  2. Paste existing account token\n"
            "Enter token: ");
  auto lines = LogLines(p->Stderr());
  ASSERT_EQ(lines.size(), 2u) << p->Stderr();
  EXPECT_EQ(lines[0]["msg"], "halcyra starting");
  EXPECT_EQ(lines[1]["level"], "ERROR");
  EXPECT_EQ(lines[1]["msg"], "failed to get account token");
  EXPECT_EQ(lines[1]["error"].get<std::string>().rfind("read token: ", 0), 0u);
}

TEST_F(HalcyraE2ETest, UnusableConfigFailsToLoad) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"db_path: [unclosed\n", "parse config: "},
      // An empty path would open a throw-away database: refused before anything opens.
      {"db_path:\n", "parse config: \"db_path\" must not be empty"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    Config(text);
    auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
    EXPECT_EQ(p->Wait(), 1);
    auto lines = LogLines(p->Stderr());
    ASSERT_EQ(lines.size(), 2u) << p->Stderr();
    EXPECT_EQ(lines[1]["msg"], "failed to load config");
    EXPECT_EQ(lines[1]["error"].get<std::string>().rfind(error, 0), 0u) << lines[1]["error"];
  }
}

TEST_F(HalcyraE2ETest, AnAcceleratedTimelineNeedsALocalUniverse) {
  const std::string timeline =
      "HALCYRA_TIMELINE=virtual=2026-01-01T00:00:00Z,real=2026-12-14T00:00:00Z,rate=30";
  struct Case {
    std::string Config;
    std::string Env;
    std::string Error;
  };
  const std::vector<Case> cases = {
      // Refused before anything is opened or called: the address is never contacted.
      {"api_base_url: https://api.kosmara.example/v2\ndb_path: " + DBPath() + "\n", timeline,
       "HALCYRA_TIMELINE is for tests and benchmarks against a local universe"},
      {"api_base_url: " + api_ + "\ndb_path: " + DBPath() + "\n", "HALCYRA_TIMELINE=rate=30",
       "HALCYRA_TIMELINE: timeline "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Env);
    Config(c.Config);
    auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token", c.Env});
    EXPECT_EQ(p->Wait(), 1);
    auto lines = LogLines(p->Stderr());
    ASSERT_EQ(lines.size(), 2u) << p->Stderr();
    EXPECT_EQ(lines[1]["msg"], "failed to set up the timeline");
    EXPECT_EQ(lines[1]["error"].get<std::string>().rfind(c.Error, 0), 0u) << lines[1]["error"];
    EXPECT_FALSE(fs::exists(DBPath()));
  }
}

TEST_F(HalcyraE2ETest, TokenFromThePromptIsAccepted) {
  auto p = Start(ConfigArgs(), {}, std::string("  sim-account-token  \n"));
  ASSERT_TRUE(p->WaitForStdout("Enter token: "));
  WaitUntilRunning(*p);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

TEST_F(HalcyraE2ETest, StartsAndStopsInOrderOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
    // Until the process waits for signals they keep their default action; poll for
    // the handler rather than sleeping.
    WaitUntilRunning(*p);
    p->Signal(sig);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    auto lines = LogLines(p->Stderr());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front()["msg"], "halcyra starting");
    auto find = [&](const char* msg) {
      for (const auto& l : lines)
        if (l["msg"] == msg) return l;
      return nlohmann::ordered_json();
    };
    EXPECT_EQ(find("database ready")["path"], DBPath());
    EXPECT_EQ(find("reset check complete")["was_reset"], false);
    EXPECT_EQ(find("authenticated")["agent"], "HALCYRA");
    EXPECT_EQ(Find(lines, "shutdown signal received")["signal"], sig);
    std::string out = p->Stdout();
    ASSERT_GE(out.size(), 16u);
    EXPECT_EQ(out.substr(out.size() - 16), "halcyra stopped\n");
    EXPECT_EQ(p->Stderr().find("sim-account-token"),
              std::string::npos);  // the token is never logged
  }
}

TEST_F(HalcyraE2ETest, DatabaseIsOwnerOnlyAndAnUnusableOneIsRefusedUntouched) {
  auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
  WaitUntilRunning(*p);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0);
  EXPECT_EQ(fs::status(DBPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A file that is not a database, readable by others, and a regular file in the way
  // of a directory.
  const fs::path garbage = dir_ / "garbage.db";
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
  std::ofstream(garbage, std::ios::binary) << noise;
  fs::permissions(garbage, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "not a directory\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  auto contents = [](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    fs::path DBPath;
    const char* Cause;
  };
  const Case cases[] = {
      {dir_ / "no/such/dir/h.db", "unable to open database file"},
      {garbage, "file is not a database"},
      {plain / "h.db", "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.DBPath.string());
    const std::string garbage_before = contents(garbage), plain_before = contents(plain);
    Config("api_base_url: " + api_ + "\ndb_path: " + c.DBPath.string() + "\n" + Dashboard());
    auto bad = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
    EXPECT_EQ(bad->Wait(), 1);
    auto lines = LogLines(bad->Stderr());
    ASSERT_FALSE(lines.empty());
    const auto& last = lines.back();
    EXPECT_EQ(last["level"], "ERROR");
    EXPECT_EQ(last["msg"], "failed to open database");
    const std::string err = last.value("error", "");
    EXPECT_NE(err.find(c.DBPath.string()), std::string::npos) << err;
    EXPECT_NE(err.find(c.Cause), std::string::npos) << err;
    EXPECT_EQ(contents(garbage), garbage_before);
    EXPECT_EQ(contents(plain), plain_before);
    for (const fs::path& f : {garbage, plain}) {
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::others_read)
          << f;
    }
    EXPECT_FALSE(fs::exists(garbage.string() + "-wal"));
    EXPECT_FALSE(fs::exists(garbage.string() + "-shm"));
    EXPECT_FALSE(fs::exists(garbage.string() + "-journal"));
  }
}

// A quote left open runs the API root on into the keys after it; the file is refused
// at load, naming the key, before anything is opened.
TEST_F(HalcyraE2ETest, AnAPIRootThatIsNotOneURLIsRefusedAtLoad) {
  const fs::path db = dir_ / "x.db";
  Config("api_base_url: \"" + api_ + "\ndb_path: " + db.string() + "\n" + Dashboard());
  auto bad = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
  EXPECT_EQ(bad->Wait(), 1);
  auto lines = LogLines(bad->Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["msg"], "failed to load config");
  const std::string err = lines.back().value("error", "");
  EXPECT_NE(err.find("\"api_base_url\" must be one http or https URL"), std::string::npos) << err;
  EXPECT_EQ(Find(lines, "database ready"), nullptr);
  EXPECT_FALSE(fs::exists(db));
}

// Registration rides out a game that is briefly busy, but never repeats one that may
// have registered the agent; a refusal ends start-up as before.
TEST_F(HalcyraE2ETest, StartUpRidesOutABusyRegistrationButNotALostOne) {
  const int sim_port = std::stoi(api_.substr(api_.rfind(':') + 1));
  struct Case {
    std::string Rule;   // the aimed fault on the first registration
    int Status;         // the exit status; 0: ready, then stopped
    std::string Error;  // the last record's error holds this
  };
  const Case cases[] = {
      {R"({"method":"POST","path":"/v2/register","count":1,"mode":"status","status":503})", 0, ""},
      {R"({"method":"POST","path":"/v2/register","count":1,"mode":"status","status":400})", 1,
       "unexpected registration response: status 400 Bad Request"},
      {R"({"method":"POST","path":"/v2/register","count":1,"mode":"perform_then_drop"})", 1,
       "registration of HALCYRA was sent but its answer was lost"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rule);
    // A fresh database and symbol each time, so every start registers.
    const std::string symbol = "HALCYRA" + std::to_string(++n);
    const fs::path db = dir_ / ("r" + std::to_string(n) + ".db");
    Config("api_base_url: " + api_ + "\ndb_path: " + db.string() + "\nagent_symbol: " + symbol +
           "\n" + Dashboard());
    httplib::Client sim("127.0.0.1", sim_port);
    auto set = sim.Post("/_sim/faults", "{\"rules\":[" + c.Rule + "]}", "application/json");
    ASSERT_TRUE(set && set->status == 200) << (set ? set->body : "no answer");
    auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
    if (c.Status == 0) {
      WaitUntilRunning(*p);
      p->Signal(SIGTERM);
    }
    EXPECT_EQ(p->Wait(), c.Status) << p->Stderr();
    auto lines = LogLines(p->Stderr());
    ASSERT_FALSE(lines.empty());
    auto retry = Find(lines, "auth: registration failed, retrying");
    if (c.Status == 0) {
      ASSERT_NE(retry, nullptr);
      EXPECT_EQ(retry["agent"], symbol);
      EXPECT_EQ(retry["attempt"], 1);
      continue;
    }
    EXPECT_EQ(retry, nullptr);
    const auto& last = lines.back();
    EXPECT_EQ(last["level"], "ERROR");
    EXPECT_EQ(last["msg"], "failed to authenticate");
    std::string expected = c.Error;
    if (size_t at = expected.find("HALCYRA"); at != std::string::npos) {
      expected.replace(at, 7, symbol);
    }
    EXPECT_NE(last.value("error", "").find(expected), std::string::npos) << last.dump();
  }
}

TEST_F(HalcyraE2ETest, WarningLevelHidesInfoRecords) {
  auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token", "LOG_LEVEL=WARNING"});
  // The ready line is an info record, hidden here: wait for the signal handler the
  // process installs just before it would log it.
  for (int i = 0; i < 60000 && !p->Catches(SIGTERM); ++i) usleep(1000);
  ASSERT_TRUE(p->Catches(SIGTERM));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
}

}  // namespace

namespace {

// How many rows `sql` counts in the database at `path`; -1 when it cannot be read.
int64_t Count(const std::string& path, const std::string& sql) {
  return app::testing::QueryInt(path, sql).value_or(-1);
}

// Halcyra and kosmara-sim on one accelerated timeline: one start of the pair serves
// the checks of a whole life, from the ready line through trading and the dashboard
// to a universe reset and the restart after it.
TEST_F(HalcyraE2ETest, PlaysServesTheDashboardAndStartsAgainAfterAReset) {
  auto game = app::testing::LocalGame::Start(
      {.HalcyraBin = HALCYRA_BIN, .SimBin = KOSMARA_SIM_BIN, .Dir = dir_ / "life", .Rate = 20});
  ASSERT_TRUE(game) << game.error().Message();
  auto& g = **game;
  const int dashboard_port = g.DashboardPort();
  const std::string db = g.DBPath().string();

  auto started = g.StartHalcyra();
  ASSERT_TRUE(started) << started.error().Message();
  auto* p = g.Halcyra();
  auto lines = LogLines(p->Stderr());
  auto ready = Find(lines, "halcyra ready — all systems initialized");
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["ships"], 2);
  EXPECT_EQ(ready["dashboard"], "127.0.0.1:" + std::to_string(dashboard_port));
  EXPECT_EQ(ready["sync_interval"], "5m");
  EXPECT_EQ(ready["reset_poll_interval"], "30s");
  EXPECT_EQ(ready["rl_engine"], "q-learning");
  EXPECT_EQ(ready["contracts"], "enabled");
  EXPECT_EQ(Find(lines, "fleet bootstrap complete")["ships"], 2);
  EXPECT_FALSE(Find(lines, "bootstrap: system symbol set for strategies").is_null());

  // The dashboard: the fleet, the home system and the live stream.
  httplib::Client web("127.0.0.1", dashboard_port);
  auto state = web.Get("/api/state");
  ASSERT_TRUE(state) << "dashboard not answering";
  EXPECT_EQ(state->status, 200);
  auto fleet = nlohmann::json::parse(state->body);
  ASSERT_EQ(fleet["ships"].size(), 2u) << state->body;
  auto waypoints = web.Get("/api/waypoints");
  ASSERT_TRUE(waypoints);
  EXPECT_GT(nlohmann::json::parse(waypoints->body).size(), 2u);
  auto page = web.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  std::string stream;
  web.set_read_timeout(std::chrono::seconds(30));
  web.Get("/api/events", [&](const char* data, size_t n) {
    stream.append(data, n);
    // The opening snapshot, then any live event.
    return stream.find("fleet_snapshot") == std::string::npos ||
           stream.find("data: ", stream.find("fleet_snapshot")) == std::string::npos;
  });
  EXPECT_NE(stream.find("\"type\":\"fleet_snapshot\""), std::string::npos) << stream;

  // Scouting ends the warm-up, and a trader completes round trips that are recorded
  // and learned from.
  ASSERT_TRUE(p->WaitForStderr("warm-up complete", std::chrono::seconds(120))) << p->Stderr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (Count(db, "SELECT count(*) FROM rl_episodes") < 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(Count(db, "SELECT count(*) FROM trade_history WHERE type = 'PURCHASE'"), 1);
  EXPECT_GE(Count(db, "SELECT count(*) FROM trade_history WHERE type = 'SELL'"), 1);
  ASSERT_GE(Count(db, "SELECT count(*) FROM rl_episodes"), 1) << p->Stderr();
  ASSERT_GE(Count(db, "SELECT count(*) FROM q_values"), 1);

  // A reset of the universe ends the process with status 2, without the orderly
  // shutdown's farewell...
  auto reset = g.SimPost("/_sim/reset", nlohmann::json::object());
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(g.WaitHalcyra(std::chrono::seconds(60)), 2) << p->Stderr();
  EXPECT_EQ(p->Stdout().find("halcyra stopped"), std::string::npos);

  // ...and the next start registers in the new universe, keeping what was learned,
  // scaled down. A terminate signal then ends it in order.
  started = g.StartHalcyra();
  ASSERT_TRUE(started) << started.error().Message();
  auto* again = g.Halcyra();
  auto after = LogLines(again->Stderr());
  EXPECT_EQ(Find(after, "reset check complete")["was_reset"], true);
  EXPECT_EQ(Find(after, "rl: Q-table decayed for new reset")["factor"], 0.7);
  EXPECT_GE(Count(db, "SELECT count(*) FROM q_values"), 1);
  EXPECT_EQ(g.StopHalcyra(SIGTERM), 0) << again->Stderr();
  EXPECT_NE(again->Stdout().find("halcyra stopped\n"), std::string::npos);
}

// An orderly stop that comes while the game is making a purchase waits for its answer
// and records it: the game's ledger and the trade history hold the same purchases.
TEST_F(HalcyraE2ETest, AnOrderlyStopRecordsThePurchaseInFlight) {
  auto game = app::testing::LocalGame::Start(
      {.HalcyraBin = HALCYRA_BIN, .SimBin = KOSMARA_SIM_BIN, .Dir = dir_ / "stop", .Rate = 20});
  ASSERT_TRUE(game) << game.error().Message();
  auto& g = **game;
  // The next purchase is made by the game at once and answered three seconds later,
  // well within the client's time limit.
  ASSERT_TRUE(
      g.SimPost("/_sim/faults", nlohmann::json::parse(R"({"rules":[{"method":"POST","path":)"
                                                      R"("/v2/my/ships/*/purchase","count":1,)"
                                                      R"("mode":"slow","hang_ms":3000}]})")));
  auto started = g.StartHalcyra();
  ASSERT_TRUE(started) << started.error().Message();
  bool in_flight = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
       !in_flight && std::chrono::steady_clock::now() < until;) {
    auto faults = g.SimGet("/_sim/faults");
    ASSERT_TRUE(faults) << faults.error().Message();
    in_flight = (*faults)["data"]["rules"][0]["remaining"] == 0;
    if (!in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(in_flight) << "no purchase was made";
  EXPECT_EQ(g.StopHalcyra(SIGTERM), 0) << g.Halcyra()->Stderr();

  auto ledger = g.SimGet("/_sim/ledger?agent=HALCYRA");
  ASSERT_TRUE(ledger) << ledger.error().Message();
  EXPECT_GE((*ledger)["data"]["totals"]["byKind"]["purchase"].value("count", 0), 1);
  auto compared = app::testing::CompareTrades((*ledger)["data"], g.DBPath());
  ASSERT_TRUE(compared) << compared.error().Message();
  EXPECT_GE(compared->Matched, 1u);
  EXPECT_TRUE(compared->OnlyInLedger.empty()) << nlohmann::json(compared->OnlyInLedger).dump();
  EXPECT_TRUE(compared->OnlyInDB.empty()) << nlohmann::json(compared->OnlyInDB).dump();
}

}  // namespace
