#include "src/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace sim {
namespace {

// Many threads through the whole request path at once (routing, tokens, rate limit,
// game, statistics) without a socket in between, so that the sanitizer builds see
// every lock of our own code under contention.
TEST(SimApi, ConcurrentAgentsKeepConsistentBooks) {
  const Universe universe = GenerateUniverse(2);
  core::Clock& clock = core::RealClock();
  GameConfig config;
  config.time_scale = 0.001;
  config.reset_date = "2031-01-01";
  Game game(universe, config, clock);
  RateLimiter limiter(1e6, 1e6, clock);
  Stats stats;
  Api api(game, limiter, stats, clock);

  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<int> requests{0};
  auto call = [&](std::string method, std::string path, std::string token, std::string body = "") {
    ApiRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (!token.empty()) r.authorization = "Bearer " + token;
    r.body = std::move(body);
    ++requests;
    ApiResponse out = api.Handle(r);
    if (out.status >= 300) ++failures;
    return Json::parse(out.body);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "AGENT" + std::to_string(t);
      Json reg = call("POST", "/v2/register", "sim-account-token",
                      Json{{"faction", "COSMIC"}, {"symbol", name}}.dump());
      const std::string token = reg["data"]["token"];
      const std::string ship = "/v2/my/ships/" + name + "-1";
      const std::string market =
          "/v2/systems/" + universe.system + "/waypoints/" + universe.headquarters + "/market";
      const std::string good = call("GET", market, token)["data"]["tradeGoods"][0]["symbol"];
      const std::string trade = Json{{"symbol", good}, {"units", 1}}.dump();
      for (int i = 0; i < kRounds; ++i) {
        call("GET", "/v2/my/ships", token);
        call("POST", ship + "/orbit", token);
        call("POST", ship + "/dock", token);
        call("POST", ship + "/purchase", token, trade);
        call("GET", market, token);
        call("POST", ship + "/sell", token, trade);
      }
      Json agent = call("GET", "/v2/my/agent", token)["data"];
      if (agent["credits"].get<int64_t>() >= 175000) ++failures;  // every round trip costs the spread
      if (call("GET", ship, token)["data"]["cargo"]["units"] != 0) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Json snapshot = stats.Snapshot();
  EXPECT_EQ(snapshot["total"], requests.load());
  EXPECT_EQ(snapshot["byRoute"]["POST /v2/my/ships/{ship}/purchase"]["201"], kThreads * kRounds);
  EXPECT_EQ(game.AgentStats().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace sim
