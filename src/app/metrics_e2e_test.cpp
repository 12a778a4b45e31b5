// Runs halcyra against kosmara-sim on an accelerated timeline and reads its metrics
// page back the way Prometheus would: every line must be valid exposition, the figures
// must describe the session that is running, and no token may appear anywhere.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/testing/subprocess.h"
#include "core/time_text.h"
#include "metrics/testing/exposition.h"

namespace {

namespace fs = std::filesystem;
using metrics::testing::Exposition;

// Recognisable, so a leak cannot hide in the page.
constexpr const char* kAccountToken = "acct-tok-METRICS-must-never-show-9Z";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The agent token halcyra stored when it registered.
std::string StoredAgentToken(const std::string& path) {
  std::string token;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT token FROM agent_tokens LIMIT 1", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return token;
}

double Sum(const Exposition& e, const std::string& prefix) {
  double total = 0;
  for (const auto& [series, value] : e.samples) {
    if (series.rfind(prefix, 0) == 0) total += value;
  }
  return total;
}

TEST(MetricsE2ETest, ScrapeOfARunningSessionIsValidPlausibleAndHoldsNoToken) {
  const fs::path dir =
      fs::temp_directory_path() / ("halcyra-metrics-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string timeline = "virtual=2026-01-01T00:00:00Z,real=" +
                               core::FormatRFC3339(std::chrono::time_point_cast<core::Duration>(
                                   std::chrono::system_clock::now())) +
                               ",rate=20";
  auto sim = core::StartLocalSim(KOSMARA_SIM_BIN,
                                 {"--timeline", timeline, "--account-token", kAccountToken});
  ASSERT_TRUE(sim) << sim.error().Message();
  const int port = FreePort();
  const std::string db_path = (dir / "h.db").string();
  std::ofstream(dir / "config.yaml")
      << "api_base_url: " << sim->base_url << "\ndb_path: " << db_path
      << "\ndashboard_addr: 127.0.0.1:" << port << "\n";

  auto started = core::Subprocess::Start(
      {{HALCYRA_BIN, "-config", (dir / "config.yaml").string()},
       core::EnvironmentWith(
           {std::string("KOSMARA_ACCOUNT_TOKEN=") + kAccountToken, "HALCYRA_TIMELINE=" + timeline},
           {"KOSMARA_ACCOUNT_TOKEN", "LOG_LEVEL", "HALCYRA_TIMELINE"}),
       std::nullopt});
  ASSERT_TRUE(started);
  auto& halcyra = **started;
  ASSERT_TRUE(halcyra.WaitForStderr("halcyra ready", std::chrono::seconds(60))) << halcyra.Stderr();
  const std::string agent_token = StoredAgentToken(db_path);
  ASSERT_FALSE(agent_token.empty());

  httplib::Client web("127.0.0.1", port);
  auto scrape = [&](Exposition* out) {
    auto res = web.Get("/metrics");
    ASSERT_TRUE(res) << "dashboard not answering";
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res->body.find(kAccountToken), std::string::npos);
    EXPECT_EQ(res->body.find(agent_token), std::string::npos);
    auto parsed = metrics::testing::ParseExposition(res->body);
    ASSERT_TRUE(parsed) << parsed.error().Message() << "\n" << res->body;
    *out = *parsed;
  };

  // The credits show once a trade or the fleet's own reading has seen them.
  Exposition first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_NO_FATAL_FAILURE(scrape(&first));
  } while (!first.samples.count("halcyra_credits") && std::chrono::steady_clock::now() < deadline);

  EXPECT_GT(first.samples["halcyra_credits"], 0);
  EXPECT_GT(Sum(first, "halcyra_game_calls_total{"), 0);
  EXPECT_GT(first.samples[R"(halcyra_game_calls_total{operation="get_my_ships",status="200"})"], 0)
      << "the bootstrap fetched the fleet";
  EXPECT_EQ(Sum(first, "halcyra_ships_by_role{"), 2);
  EXPECT_EQ(Sum(first, "halcyra_ships_by_state{"), 2);
  EXPECT_GT(first.samples["halcyra_process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(first.samples["halcyra_process_cpu_seconds_total"], 0);
  EXPECT_GT(first.samples["halcyra_learner_epsilon"], 0);
  EXPECT_LE(first.samples["halcyra_learner_epsilon"], 1);
  for (const char* series :
       {"halcyra_dispatcher_queue_depth", "halcyra_dispatcher_limiter_wait_seconds_total",
        "halcyra_dispatcher_rate_limit_pauses_total", "halcyra_dispatcher_retries_total",
        "halcyra_contracts_accepted_total", "halcyra_contracts_fulfilled_total",
        "halcyra_learner_episodes_total", "halcyra_write_queue_depth",
        "halcyra_write_queue_dropped_total", "halcyra_event_bus_subscribers",
        "halcyra_event_bus_dropped_total", R"(halcyra_trades_total{type="purchase"})",
        R"(halcyra_trade_credits_total{type="sell"})"}) {
    EXPECT_EQ(first.samples.count(series), 1u) << series;
  }

  // A little later: the session went on calling, and no counter went back.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Exposition second;
  ASSERT_NO_FATAL_FAILURE(scrape(&second));
  EXPECT_GT(Sum(second, "halcyra_game_calls_total{"), Sum(first, "halcyra_game_calls_total{"));
  for (const auto& [series, value] : first.samples) {
    const std::string family = series.substr(0, series.find('{'));
    if (first.types[family] != "counter") continue;
    ASSERT_EQ(second.samples.count(series), 1u) << series;
    EXPECT_GE(second.samples[series], value) << series;
  }

  halcyra.Signal(SIGTERM);
  EXPECT_EQ(halcyra.Wait(), 0) << halcyra.Stderr();
  fs::remove_all(dir);
}

}  // namespace
