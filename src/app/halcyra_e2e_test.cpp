// Runs the halcyra binary as an operator would and checks its outward behaviour:
// exit statuses, prompts on standard output, and the JSON log on standard error.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/testing/subprocess.h"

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
    sim_ = std::move(sim->process);
    api_ = sim->base_url;
    Config("api_base_url: " + api_ + "\ndb_path: " + DBPath() + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Config(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }

  std::unique_ptr<Subprocess> Start(std::vector<std::string> args,
                                    std::vector<std::string> env,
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

  // Waits until the process has reached its wait for shutdown signals.
  static void WaitUntilRunning(Subprocess& p, int sig = SIGTERM) {
    for (int i = 0; i < 5000 && !p.Catches(sig); ++i) usleep(1000);
    ASSERT_TRUE(p.Catches(sig)) << p.Stderr();
  }

  fs::path dir_;
  std::unique_ptr<Subprocess> sim_;
  std::string api_;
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
    std::string config;
    std::string env;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Refused before anything is opened or called: the address is never contacted.
      {"api_base_url: https://api.kosmara.example/v2\ndb_path: " + DBPath() + "\n", timeline,
       "HALCYRA_TIMELINE is for tests and benchmarks against a local universe"},
      {"api_base_url: " + api_ + "\ndb_path: " + DBPath() + "\n", "HALCYRA_TIMELINE=rate=30",
       "HALCYRA_TIMELINE: timeline "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    Config(c.config);
    auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token", c.env});
    EXPECT_EQ(p->Wait(), 1);
    auto lines = LogLines(p->Stderr());
    ASSERT_EQ(lines.size(), 2u) << p->Stderr();
    EXPECT_EQ(lines[1]["msg"], "failed to set up the timeline");
    EXPECT_EQ(lines[1]["error"].get<std::string>().rfind(c.error, 0), 0u) << lines[1]["error"];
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
    WaitUntilRunning(*p, sig);
    p->Signal(sig);
    EXPECT_EQ(p->Wait(), 0) << p->Stderr();
    auto lines = LogLines(p->Stderr());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front()["msg"], "halcyra starting");
    auto find = [&](const char* msg) {
      for (const auto& l : lines) if (l["msg"] == msg) return l;
      return nlohmann::ordered_json();
    };
    EXPECT_EQ(find("database ready")["path"], DBPath());
    EXPECT_EQ(find("reset check complete")["was_reset"], false);
    EXPECT_EQ(find("authenticated")["agent"], "HALCYRA");
    EXPECT_EQ(lines.back()["msg"], "shutdown signal received");
    EXPECT_EQ(lines.back()["signal"], sig);
    std::string out = p->Stdout();
    ASSERT_GE(out.size(), 16u);
    EXPECT_EQ(out.substr(out.size() - 16), "halcyra stopped\n");
    EXPECT_EQ(p->Stderr().find("sim-account-token"), std::string::npos);  // the token is never logged
  }
}

TEST_F(HalcyraE2ETest, DatabaseIsOwnerOnlyAndAnUnusablePathFailsTheMigrations) {
  auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
  WaitUntilRunning(*p);
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0);
  EXPECT_EQ(fs::status(DBPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Config("api_base_url: " + api_ + "\ndb_path: " + (dir_ / "no/such/dir/h.db").string() + "\n");
  auto bad = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token"});
  EXPECT_EQ(bad->Wait(), 1);
  auto lines = LogLines(bad->Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["msg"], "failed to run migrations");
}

TEST_F(HalcyraE2ETest, WarningLevelHidesInfoRecords) {
  auto p = Start(ConfigArgs(), {"KOSMARA_ACCOUNT_TOKEN=sim-account-token", "LOG_LEVEL=WARNING"});
  WaitUntilRunning(*p);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
}

}  // namespace
