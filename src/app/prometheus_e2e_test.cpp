// Debian's Prometheus server scraping the real halcyra binary while it plays on
// kosmara-sim, with a test copy of the shipped monitoring configuration: one-second
// scrapes and evaluations, the alerts' waiting times cut to seconds. The series the
// rules read must arrive, and an alert whose condition the test provokes (the sim
// answering 429 to every call for a while) must go pending or firing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "app/testing/local_game.h"
#include "core/testing/subprocess.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::seconds;
using std::chrono::steady_clock;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Replaces every `from` in `text` by `to`; fails the test when there is none, so a
// change to the shipped file that this copy no longer follows shows at once.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the shipped configuration has no " << from;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The answer of Prometheus's HTTP API at `target`, or null JSON.
Json Api(int port, const std::string& target) {
  httplib::Client prometheus("127.0.0.1", port);
  prometheus.set_read_timeout(5, 0);
  auto res = prometheus.Get(target);
  if (!res || res->status != 200) return nullptr;
  Json body = Json::parse(res->body, nullptr, false);
  if (body.is_discarded() || body.value("status", "") != "success") return nullptr;
  return body["data"];
}

// Polls `check` every half second until it holds or `limit` has passed.
template <class Check>
bool Within(seconds limit, Check check) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return check();
}

// `text` as one query parameter's value.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool HasSamples(int port, const std::string& query) {
  Json data = Api(port, "/api/v1/query?query=" + Escaped(query));
  return data.is_object() && data["result"].is_array() && !data["result"].empty();
}

TEST(PrometheusE2ETest, ScrapesTheRunningAgentAndRaisesTheAlertItsFaultsCall) {
  ASSERT_TRUE(fs::exists(PROMETHEUS_BIN))
      << PROMETHEUS_BIN << " is missing: scripts/install-deps.sh installs Debian's prometheus";
  const fs::path dir =
      fs::temp_directory_path() / ("halcyra-prometheus-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto game = app::testing::LocalGame::Start(
      {.HalcyraBin = HALCYRA_BIN, .SimBin = KOSMARA_SIM_BIN, .Dir = dir, .Rate = 20});
  ASSERT_TRUE(game) << game.error().Message();
  auto& g = **game;
  auto started = g.StartHalcyra(seconds(60));
  ASSERT_TRUE(started) << started.error().Message();

  // The test copy: the shipped job and rules, pointed at this dashboard, on a
  // one-second rhythm, every alert's `for:` cut to three seconds.
  const fs::path monitoring = HALCYRA_MONITORING_DIR;
  std::string config = ReadFile(monitoring / "prometheus.yml");
  ASSERT_NO_FATAL_FAILURE(ReplaceAll(config, "scrape_interval: 15s", "scrape_interval: 1s"));
  ASSERT_NO_FATAL_FAILURE(
      ReplaceAll(config, "evaluation_interval: 15s", "evaluation_interval: 1s"));
  ASSERT_NO_FATAL_FAILURE(
      ReplaceAll(config, "127.0.0.1:3000", "127.0.0.1:" + std::to_string(g.DashboardPort())));
  std::string rules = ReadFile(monitoring / "halcyra.rules.yml");
  ASSERT_NE(rules.find("for: "), std::string::npos);
  rules = std::regex_replace(rules, std::regex(R"(for: \d+[smh])"), "for: 3s");
  WriteFile(dir / "prometheus.yml", config);
  WriteFile(dir / "halcyra.rules.yml", rules);

  const int port = app::testing::FreeLoopbackPort();
  auto prometheus = core::Subprocess::Start(
      {.Argv = {PROMETHEUS_BIN, "--config.file=" + (dir / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (dir / "tsdb").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(port)},
       .Env = {"HOME=" + dir.string()}});
  ASSERT_TRUE(prometheus) << prometheus.error().Message();
  auto& server = **prometheus;

  // Up, with the shipped rules loaded and healthy.
  ASSERT_TRUE(Within(seconds(30), [&] {
    Json data = Api(port, "/api/v1/rules");
    if (!data.is_object()) return false;
    for (const auto& group : data["groups"]) {
      for (const auto& rule : group["rules"]) {
        if (rule.value("name", "") == "HalcyraRateLimited")
          return rule.value("health", "") != "err";
      }
    }
    return false;
  })) << server.Stderr();

  // The series the rules read come in from the scrapes.
  for (const char* series : {"halcyra_credits", "halcyra_game_calls_total",
                             "halcyra_ship_state_longest_seconds", "up{job=\"halcyra\"} == 1"}) {
    EXPECT_TRUE(Within(seconds(60), [&] { return HasSamples(port, series); })) << series << "\n"
                                                                               << server.Stderr();
  }

  // Every game call answered 429 for a while: the fleet pauses, and the alert goes
  // pending, then firing.
  auto faults = g.SimPost("/_sim/faults", {{"rules", Json::array({{{"method", "*"},
                                                                   {"path", "/v2/**"},
                                                                   {"count", 20},
                                                                   {"mode", "status"},
                                                                   {"status", 429}}})}});
  ASSERT_TRUE(faults) << faults.error().Message();
  Json alert;
  EXPECT_TRUE(Within(seconds(90),
                     [&] {
                       Json data = Api(port, "/api/v1/alerts");
                       if (!data.is_object()) return false;
                       for (const auto& a : data["alerts"]) {
                         if (a["labels"].value("alertname", "") == "HalcyraRateLimited") {
                           alert = a;
                           return true;
                         }
                       }
                       return false;
                     }))
      << "no HalcyraRateLimited alert\n"
      << server.Stderr();
  if (alert.is_object()) {
    const std::string state = alert.value("state", "");
    EXPECT_TRUE(state == "pending" || state == "firing") << alert.dump();
    EXPECT_FALSE(alert["annotations"].value("summary", "").empty());
    std::cout << "HalcyraRateLimited: " << alert.dump() << std::endl;
  }

  EXPECT_EQ(server.Stop(SIGTERM, seconds(20)), 0) << server.Stderr();
  EXPECT_EQ(g.StopHalcyra(SIGTERM), 0) << g.Halcyra()->Stderr();
  g.StopSim();
  fs::remove_all(dir);
}

}  // namespace
