// Runs halcyra against kosmara-sim on an accelerated timeline and reads its metrics
// page back the way Prometheus would: every line must be valid exposition, the figures
// must describe the session that is running, and no token may appear anywhere.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "app/testing/local_game.h"
#include "metrics/testing/exposition.h"

namespace {

namespace fs = std::filesystem;
using metrics::testing::Exposition;

// Recognisable, so a leak cannot hide in the page.
constexpr const char* kAccountToken = "acct-tok-METRICS-must-never-show-9Z";

double Sum(const Exposition& e, const std::string& prefix) {
  double total = 0;
  for (const auto& [series, value] : e.Samples) {
    if (series.rfind(prefix, 0) == 0) total += value;
  }
  return total;
}

TEST(MetricsE2ETest, ScrapeOfARunningSessionIsValidPlausibleAndHoldsNoToken) {
  auto game = app::testing::LocalGame::Start(
      {.HalcyraBin = HALCYRA_BIN,
       .SimBin = KOSMARA_SIM_BIN,
       .Dir = fs::temp_directory_path() / ("halcyra-metrics-" + std::to_string(::getpid())),
       .Rate = 20,
       .AccountToken = kAccountToken});
  ASSERT_TRUE(game) << game.error().Message();
  auto& g = **game;
  auto started = g.StartHalcyra(std::chrono::seconds(60));
  ASSERT_TRUE(started) << started.error().Message();
  auto& halcyra = *g.Halcyra();
  const std::string agent_token = app::testing::StoredAgentToken(g.DBPath()).value_or("");
  ASSERT_FALSE(agent_token.empty());
  const int port = g.DashboardPort();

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
  } while (!first.Samples.count("halcyra_credits") && std::chrono::steady_clock::now() < deadline);

  EXPECT_GT(first.Samples["halcyra_credits"], 0);
  EXPECT_GT(Sum(first, "halcyra_game_calls_total{"), 0);
  EXPECT_GT(first.Samples[R"(halcyra_game_calls_total{operation="get_my_ships",status="200"})"], 0)
      << "the bootstrap fetched the fleet";
  EXPECT_EQ(Sum(first, "halcyra_ships_by_role{"), 2);
  EXPECT_EQ(Sum(first, "halcyra_ships_by_state{"), 2);
  // Each state a ship is in has its longest time beside it.
  for (const auto& [series, ships] : first.Samples) {
    if (series.rfind("halcyra_ships_by_state{", 0) != 0 || ships == 0) continue;
    const std::string labels = series.substr(series.find('{'));
    EXPECT_EQ(first.Samples.count("halcyra_ship_state_longest_seconds" + labels), 1u) << labels;
  }
  EXPECT_GT(first.Samples["halcyra_process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(first.Samples["halcyra_process_cpu_seconds_total"], 0);
  EXPECT_GT(first.Samples["halcyra_learner_epsilon"], 0);
  EXPECT_LE(first.Samples["halcyra_learner_epsilon"], 1);
  for (const char* series :
       {"halcyra_dispatcher_queue_depth", "halcyra_dispatcher_limiter_wait_seconds_total",
        "halcyra_dispatcher_rate_limit_pauses_total", "halcyra_dispatcher_retries_total",
        "halcyra_game_connections_opened_total", "halcyra_contracts_accepted_total",
        "halcyra_contracts_fulfilled_total", "halcyra_learner_episodes_total",
        "halcyra_write_queue_depth", "halcyra_write_queue_dropped_total",
        "halcyra_event_bus_subscribers", "halcyra_event_bus_dropped_total",
        R"(halcyra_trades_total{type="purchase"})",
        R"(halcyra_trade_credits_total{type="sell"})"}) {
    EXPECT_EQ(first.Samples.count(series), 1u) << series;
  }

  // A little later: the session went on calling, and no counter went back. A busy
  // machine may hold the fleet between calls for a while, so wait for the next call.
  Exposition second;
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_NO_FATAL_FAILURE(scrape(&second));
  } while (Sum(second, "halcyra_game_calls_total{") <= Sum(first, "halcyra_game_calls_total{") &&
           std::chrono::steady_clock::now() < later);
  EXPECT_GT(Sum(second, "halcyra_game_calls_total{"), Sum(first, "halcyra_game_calls_total{"));
  for (const auto& [series, value] : first.Samples) {
    const std::string family = series.substr(0, series.find('{'));
    if (first.Types[family] != "counter") continue;
    ASSERT_EQ(second.Samples.count(series), 1u) << series;
    EXPECT_GE(second.Samples[series], value) << series;
  }

  EXPECT_EQ(g.StopHalcyra(SIGTERM), 0) << halcyra.Stderr();
  g.StopSim();
  fs::remove_all(g.Dir());
}

}  // namespace
