/*
 * Drives the simulator's request path in-process: each test fills an ApiRequest, hands it to
 * Api::Handle and checks the status, the JSON body and the state that later calls report. The
 * first test shares one Api on the real clock between many threads, and a table test checks
 * PathMatches alone. The SimControl tests run on a manual clock that moves only when a test sets
 * it. There Register comes before any call made as an agent, because it stores the token that Call
 * sends from then on. The ledger and fault tests set the answers under /_sim against what the game
 * calls themselves replied.
 */
#include "src/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/time_text.h"
#include "src/codes.h"

namespace sim {
namespace {

// Many threads through the whole request path at once (routing, tokens, rate limit,
// game, statistics) without a socket in between, so that the sanitizer builds see
// every lock of our own code under contention.
TEST(SimApi, ConcurrentAgentsKeepConsistentBooks) {
  const Universe universe = GenerateUniverse(2);
  core::Clock& clock = core::RealClock();
  GameConfig config;
  config.TimeScale = 0.001;
  config.ResetDate = "2031-01-01";
  Game game(universe, config, clock);
  // A throttled call would come back with a status of 300 or more and count as a failure, so the
  // limits are set far above what twelve threads send.
  RateLimiter limiter(1e6, 1e6, clock);
  Stats stats;
  Api api(game, limiter, stats, clock);

  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<int> requests{0};
  // Shared by all threads, so it touches only the Api and the two atomics. Failures are counted
  // here and asserted once after the join. Json::parse throws on a body that is not JSON, and an
  // exception leaving a thread's function ends the whole process.
  auto call = [&](std::string method, std::string path, std::string token, std::string body = "") {
    ApiRequest r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    if (!token.empty()) r.Authorization = "Bearer " + token;
    r.Body = std::move(body);
    ++requests;
    ApiResponse out = api.Handle(r);
    if (out.Status >= 300) ++failures;
    return Json::parse(out.Body);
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
          "/v2/systems/" + universe.System + "/waypoints/" + universe.Headquarters + "/market";
      const std::string good = call("GET", market, token)["data"]["tradeGoods"][0]["symbol"];
      const std::string trade = Json{{"symbol", good}, {"units", 1}}.dump();
      // Orbit then dock leaves the ship docked before it trades, and each round sells the one unit
      // it bought, so every round starts from the same position and cargo.
      for (int i = 0; i < kRounds; ++i) {
        call("GET", "/v2/my/ships", token);
        call("POST", ship + "/orbit", token);
        call("POST", ship + "/dock", token);
        call("POST", ship + "/purchase", token, trade);
        call("GET", market, token);
        call("POST", ship + "/sell", token, trade);
      }
      Json agent = call("GET", "/v2/my/agent", token)["data"];
      // 175000 is the opening balance, so an agent that only bought and sold back must end below
      // it.
      if (agent["credits"].get<int64_t>() >= 175000)
        ++failures;  // every round trip costs the spread
      if (call("GET", ship, token)["data"]["cargo"]["units"] != 0) ++failures;
    });
  }
  // The threads hold references to locals of this test, and the counters are final only once every
  // thread has ended.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Json snapshot = stats.Snapshot();
  // Each thread sends 1 registration, 1 market read, 40 rounds of 6 calls and 2 closing reads,
  // which is 244; twelve threads make 2928.
  EXPECT_EQ(snapshot["total"], requests.load());
  // Statistics are keyed by the route's template and not by the concrete path, so the purchases of
  // twelve different ships add up under one key: 12 * 40 = 480.
  EXPECT_EQ(snapshot["byRoute"]["POST /v2/my/ships/{ship}/purchase"]["201"], kThreads * kRounds);
  EXPECT_EQ(game.AgentStats().size(), static_cast<size_t>(kThreads));
}

TEST(SimFaultPath, MatchesWholeSegmentsStarsAndATrailingDoubleStar) {
  struct Case {
    const char* Pattern;
    const char* Path;
    bool Match;
  };
  const Case cases[] = {
      {"/v2/my/ships/*/purchase", "/v2/my/ships/AB-1/purchase", true},
      {"/v2/my/ships/*/purchase", "/v2/my/ships/AB-1/sell", false},
      {"/v2/my/ships/*/purchase", "/v2/my/ships/purchase", false},
      {"/v2/my/ships/*/purchase", "/v2/my/ships/AB-1/purchase/more", false},
      {"/v2/my/ships/*", "/v2/my/ships/AB-1", true},
      {"/v2/my/ships/*", "/v2/my/ships", false},
      {"/v2/my/ships", "/v2/my/ships/", true},  // empty segments do not count
      {"/v2/my/ship", "/v2/my/ships", false},   // segments, not prefixes of text
      {"/v2/my/**", "/v2/my", true},
      {"/v2/my/**", "/v2/my/ships/AB-1/orbit", true},
      {"/v2/my/**", "/v2/systems/X1-A", false},
      {"/**", "/v2", true},
      {"/v2/*/ships/**", "/v2/my/ships/AB-1/dock", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathMatches(c.Pattern, c.Path), c.Match) << c.Pattern << " vs " << c.Path;
  }
}

// One agent's game driven through the whole request path on a manual clock.
class SimControl : public ::testing::Test {
 protected:
  SimControl()
      : universe_(GenerateUniverse(8)),
        clock_(*core::ParseRFC3339("2031-05-04T10:00:00Z")),
        game_(universe_, Config(), clock_),
        limiter_(1e6, 1e6, clock_),
        api_(game_, limiter_, stats_, clock_) {}

  // Static because the constructor calls it while the members are still being built. The reset
  // date is the day on which the manual clock starts.
  static GameConfig Config() {
    GameConfig c;
    c.TimeScale = 0.01;
    c.ResetDate = "2031-05-04";
    return c;
  }

  struct Reply {
    int Status = 0;
    Json JSON;
    ApiResponse Raw;
    // On a const value nlohmann's operator[] does not insert, so the key must exist. Check Status,
    // or contains on JSON, before reading a reply that may be an error.
    const Json& data() const { return JSON["data"]; }
    int Code() const { return JSON.contains("error") ? JSON["error"]["code"].get<int>() : 0; }
  };

  // Sends whatever token_ holds at that moment, and no Authorization header while it is empty. The
  // parse does not throw: a body that is not JSON leaves JSON as a discarded value, for which
  // Code() gives 0, and Raw still holds the answer as it came.
  Reply Call(const std::string& method, const std::string& path,
             const std::optional<Json>& body = {},
             std::multimap<std::string, std::string> query = {}) {
    ApiRequest r;
    r.Method = method;
    r.Path = path;
    r.Query = std::move(query);
    if (!token_.empty()) r.Authorization = "Bearer " + token_;
    if (body) r.Body = body->dump();
    Reply out;
    out.Raw = api_.Handle(r);
    out.Status = out.Raw.Status;
    out.JSON = Json::parse(out.Raw.Body, nullptr, false);
    return out;
  }

  // Registration is authorised by the account token, later calls by the agent token from its
  // reply, so token_ changes twice here. A failed ASSERT leaves only this helper: the calling test
  // goes on, still holding the account token.
  void Register(const std::string& symbol) {
    token_ = "sim-account-token";
    Reply r = Call("POST", "/v2/register", Json{{"faction", "COSMIC"}, {"symbol", symbol}});
    ASSERT_EQ(r.Status, 201) << r.Raw.Body;
    token_ = r.data()["token"];
  }

  // Flies the ship to `to`, waits for the arrival on the manual clock and docks.
  void FlyAndDock(const std::string& ship, const std::string& to) {
    Call("POST", "/v2/my/ships/" + ship + "/orbit");
    Reply nav = Call("POST", "/v2/my/ships/" + ship + "/navigate", Json{{"waypointSymbol", to}});
    ASSERT_EQ(nav.Status, 200) << nav.Raw.Body;
    // Nothing sleeps: the clock jumps to the arrival instant named in the navigate reply, so the
    // dock call finds the ship at its destination.
    clock_.Set(*core::ParseRFC3339(nav.data()["nav"]["route"]["arrival"].get<std::string>()));
    ASSERT_EQ(Call("POST", "/v2/my/ships/" + ship + "/dock").Status, 200);
  }

  // Returns a copy, since data() refers into a temporary Reply that is gone once the statement
  // ends.
  Json TradeGoods(const std::string& waypoint) {
    return Call("GET", "/v2/systems/" + universe_.System + "/waypoints/" + waypoint + "/market")
        .data()["tradeGoods"];
  }

  // Gives the whole answer and not just its data, so that a test can see whether there is any data
  // before reading it.
  Json Ledger(const std::string& agent) {
    return Call("GET", "/_sim/ledger", std::nullopt, {{"agent", agent}}).JSON;
  }

  // Members are built in the order of declaration. The game needs the universe and the clock, and
  // the Api needs the game, the limiter, the statistics and the clock, so these lines cannot be
  // reordered freely.
  const Universe universe_;
  core::ManualClock clock_;
  Game game_;
  RateLimiter limiter_;
  Stats stats_;
  Api api_;
  std::string token_;
};

// Makes each kind of money movement in a fixed order and keeps the replies, then compares the
// ledger with them entry by entry. The checks go by index, so a further paid call in between
// shifts all that follow.
TEST_F(SimControl, LedgerListsEveryMoneyMovementWithTotals) {
  Register("BOOKS");
  const Waypoint& hq = *universe_.FindWaypoint(universe_.Headquarters);
  std::string station;
  // The station must have a shipyard because the probe is bought there later. If several orbitals
  // have one, the last is taken.
  for (const std::string& o : hq.Orbitals) {
    if (universe_.FindWaypoint(o)->HasTrait("SHIPYARD")) station = o;
  }
  ASSERT_FALSE(station.empty());

  // An orbital hop costs one unit of fuel, which the station sells back.
  FlyAndDock("BOOKS-1", station);
  Reply refuel = Call("POST", "/v2/my/ships/BOOKS-1/refuel");
  ASSERT_EQ(refuel.Status, 200) << refuel.Raw.Body;
  const int64_t fuel_price = refuel.data()["transaction"]["pricePerUnit"];

  Json good;
  // Keeps the last good that matches. The price limit holds three units to about 6000 credits,
  // which leaves most of the opening balance for the probe and the contract goods.
  for (const Json& g : TradeGoods(station)) {
    if (g["symbol"] != "FUEL" && g["purchasePrice"].get<int>() < 2000) good = g;
  }
  ASSERT_FALSE(good.is_null());
  Reply bought =
      Call("POST", "/v2/my/ships/BOOKS-1/purchase", Json{{"symbol", good["symbol"]}, {"units", 3}});
  ASSERT_EQ(bought.Status, 201) << bought.Raw.Body;
  Reply sold =
      Call("POST", "/v2/my/ships/BOOKS-1/sell", Json{{"symbol", good["symbol"]}, {"units", 3}});
  ASSERT_EQ(sold.Status, 201) << sold.Raw.Body;

  Reply ship =
      Call("POST", "/v2/my/ships", Json{{"shipType", "SHIP_PROBE"}, {"waypointSymbol", station}});
  ASSERT_EQ(ship.Status, 201) << ship.Raw.Body;
  const std::string probe = ship.data()["ship"]["symbol"];

  // A contract: accepted, its goods bought at the destination, delivered, fulfilled.
  Json contract = Call("GET", "/v2/my/contracts").data()[0];
  const std::string id = contract["id"];
  const Json deliver = contract["terms"]["deliver"][0];
  const int units = deliver["unitsRequired"];
  ASSERT_EQ(Call("POST", "/v2/my/contracts/" + id + "/accept").Status, 200);
  // Drifting burns very little fuel, so the trip needs no second refuel, which would add an entry
  // to the number expected below.
  Call("PATCH", "/v2/my/ships/BOOKS-1/nav", Json{{"flightMode", "DRIFT"}});
  const std::string dest = deliver["destinationSymbol"];
  if (dest != station) FlyAndDock("BOOKS-1", dest);
  int volume = 10;
  for (const Json& g : TradeGoods(dest)) {
    if (g["symbol"] == deliver["tradeSymbol"]) volume = g["tradeVolume"];
  }
  int purchases = 0;
  // One purchase may not exceed the trade volume, so the goods are bought in lots. With 25 units
  // and a volume of 10 the lots are 10, 10 and 5, left ends at -5 and purchases at 3.
  for (int left = units; left > 0; left -= volume, ++purchases) {
    Reply r = Call("POST", "/v2/my/ships/BOOKS-1/purchase",
                   Json{{"symbol", deliver["tradeSymbol"]}, {"units", std::min(left, volume)}});
    ASSERT_EQ(r.Status, 201) << r.Raw.Body;
  }
  // Everything is handed over in one call, so the hold has to carry all the required units at
  // once.
  Reply delivered = Call(
      "POST", "/v2/my/contracts/" + id + "/deliver",
      Json{{"shipSymbol", "BOOKS-1"}, {"tradeSymbol", deliver["tradeSymbol"]}, {"units", units}});
  ASSERT_EQ(delivered.Status, 200) << delivered.Raw.Body;
  Reply fulfilled = Call("POST", "/v2/my/contracts/" + id + "/fulfill");
  ASSERT_EQ(fulfilled.Status, 200) << fulfilled.Raw.Body;
  const int64_t final_credits = fulfilled.data()["agent"]["credits"];

  Json ledger = Ledger("books");  // symbols are matched in capitals
  ASSERT_TRUE(ledger.contains("data")) << ledger;
  const Json& l = ledger["data"];
  EXPECT_EQ(l["agent"], "BOOKS");
  EXPECT_EQ(l["startingCredits"], 175000);
  EXPECT_EQ(l["credits"], final_credits);
  EXPECT_EQ(l["dropped"], 0);
  const Json& e = l["entries"];
  // The six are the refuel, the first purchase, the sale, the ship, the acceptance and the
  // fulfilment. With three contract lots there are nine entries: the lots at 5 to 7 and the
  // fulfilment at 8.
  ASSERT_EQ(e.size(), 6u + static_cast<size_t>(purchases)) << l.dump(1);

  const std::vector<std::string> kinds = {"refuel", "purchase", "sale", "ship_purchase",
                                          "contract_acceptance"};
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(e[i]["kind"], kinds[i]) << i;
  for (size_t i = 0; i < static_cast<size_t>(purchases); ++i)
    EXPECT_EQ(e[5 + i]["kind"], "purchase");
  EXPECT_EQ(e.back()["kind"], "contract_fulfilment");

  // Each entry carries what moved and the credits that resulted, in order.
  int64_t credits = 175000;
  // Amounts are signed, spending being negative, so the running sum must meet the balance recorded
  // in each entry. A refuel for 100 as the first entry would have to show 174900.
  for (const Json& x : e) {
    credits += x["amount"].get<int64_t>();
    EXPECT_EQ(x["credits"], credits) << x;
    EXPECT_TRUE(core::ParseRFC3339(x["time"].get<std::string>()).has_value()) << x;
  }
  EXPECT_EQ(credits, final_credits);

  EXPECT_EQ(e[0]["ship"], "BOOKS-1");
  EXPECT_EQ(e[0]["good"], "FUEL");
  EXPECT_EQ(e[0]["units"], 1);
  EXPECT_EQ(e[0]["pricePerUnit"], fuel_price);
  EXPECT_EQ(e[0]["amount"], -fuel_price);
  EXPECT_EQ(e[0]["time"], refuel.data()["transaction"]["timestamp"]);

  EXPECT_EQ(e[1]["good"], good["symbol"]);
  EXPECT_EQ(e[1]["units"], 3);
  EXPECT_EQ(e[1]["pricePerUnit"], bought.data()["transaction"]["pricePerUnit"]);
  EXPECT_EQ(e[1]["amount"], -bought.data()["transaction"]["totalPrice"].get<int64_t>());
  EXPECT_EQ(e[2]["amount"], sold.data()["transaction"]["totalPrice"]);
  EXPECT_EQ(e[2]["credits"], sold.data()["agent"]["credits"]);

  // A ship purchase is booked under the ship that was bought, not under the one that was at the
  // yard.
  EXPECT_EQ(e[3]["ship"], probe);
  EXPECT_EQ(e[3]["shipType"], "SHIP_PROBE");
  // Fields that do not apply to a kind of entry are present and null, not left out.
  EXPECT_TRUE(e[3]["good"].is_null());
  EXPECT_EQ(e[3]["amount"], -ship.data()["transaction"]["price"].get<int64_t>());

  EXPECT_TRUE(e[4]["ship"].is_null());
  EXPECT_EQ(e[4]["contract"], id);
  EXPECT_EQ(e[4]["good"], deliver["tradeSymbol"]);
  EXPECT_EQ(e[4]["amount"], contract["terms"]["payment"]["onAccepted"]);
  EXPECT_TRUE(e[4]["pricePerUnit"].is_null());
  EXPECT_EQ(e.back()["amount"], contract["terms"]["payment"]["onFulfilled"]);
  EXPECT_EQ(e.back()["contract"], id);

  const Json& totals = l["totals"];
  EXPECT_EQ(totals["net"], final_credits - 175000);
  EXPECT_EQ(totals["byKind"]["purchase"]["count"], 1 + purchases);
  EXPECT_EQ(totals["byKind"]["sale"]["count"], 1);
  EXPECT_EQ(totals["byKind"]["refuel"]["amount"], -fuel_price);
  EXPECT_EQ(totals["byKind"]["contract_acceptance"]["count"], 1);
  EXPECT_EQ(totals["byKind"]["contract_fulfilment"]["count"], 1);
  EXPECT_EQ(totals["byKind"]["ship_purchase"]["amount"], e[3]["amount"]);
  // Under the frigate stand its refuel, purchase and sale plus the contract lots, hence the count
  // of 3 + purchases. The contract's payments do not belong to it.
  int64_t frigate = 0;
  for (const Json& x : e) {
    if (x["ship"] == "BOOKS-1") frigate += x["amount"].get<int64_t>();
  }
  EXPECT_EQ(totals["byShip"]["BOOKS-1"]["amount"], frigate);
  EXPECT_EQ(totals["byShip"]["BOOKS-1"]["count"], 3 + purchases);
  EXPECT_EQ(totals["byShip"][probe]["count"], 1);
  EXPECT_FALSE(totals["byShip"].contains("BOOKS-2"));  // the probe that never paid for anything

  EXPECT_EQ(Call("GET", "/_sim/ledger").Status, 400);
  EXPECT_EQ(Call("POST", "/_sim/ledger", std::nullopt, {{"agent", "BOOKS"}}).Status, 405);
}

TEST_F(SimControl, LedgerOfAnUnknownAgentIsA404) {
  // Nobody has registered in this test, so the call carries no Authorization header, and the
  // ledger route still answers about the agent asked for.
  Reply r = Call("GET", "/_sim/ledger", std::nullopt, {{"agent", "GHOST"}});
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Code(), 4040);
  EXPECT_NE(r.JSON["error"]["message"].get<std::string>().find("GHOST"), std::string::npos);
}

// A body nested far deeper than any request is refused before the parser recurses
// through it; one of ordinary depth is read.
TEST_F(SimControl, DeeplyNestedRequestBodiesAreRefused) {
  // Brackets are balanced at any depth, 3 levels giving "x":[[[]]], so the deep body is
  // well-formed JSON and can be refused only for its nesting.
  auto nested = [](int levels) {
    return R"({"faction":"COSMIC","symbol":"DEEP","x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  struct Case {
    int Levels;
    int Status;
  };
  const Case cases[] = {{200000, 400}, {3, 201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Levels);
    // Built by hand because Call takes a Json value, while this text has to reach the Api
    // unparsed.
    ApiRequest r;
    r.Method = "POST";
    r.Path = "/v2/register";
    r.Authorization = "Bearer sim-account-token";
    r.Body = nested(c.Levels);
    ApiResponse answer = api_.Handle(r);
    EXPECT_EQ(answer.Status, c.Status) << answer.Body.substr(0, 200);
    if (c.Status == 400) {
      EXPECT_EQ(Json::parse(answer.Body)["error"]["code"], code::kBadRequest);
    }
  }
}

// An aimed rule strikes exactly the next N calls it matches, whatever comes between.
TEST_F(SimControl, AimedFaultHitsExactlyTheNextMatchingCalls) {
  Register("AIMED");
  // The star covers both ships of the agent, so they draw on one count of 2: AIMED-1 uses the
  // first fault and AIMED-2 the second. The method is given in small letters and is reported back
  // in capitals.
  Json rule = {{"method", "post"},
               {"path", "/v2/my/ships/*/orbit"},
               {"count", 2},
               {"mode", "status"},
               {"status", 503}};
  ASSERT_EQ(Call("POST", "/_sim/faults", Json{{"rules", {rule}}}).Status, 200);

  EXPECT_EQ(Call("GET", "/v2/my/ships/AIMED-1").Status, 200);        // other method
  EXPECT_EQ(Call("POST", "/v2/my/ships/AIMED-1/dock").Status, 200);  // other path
  Reply first = Call("POST", "/v2/my/ships/AIMED-1/orbit");
  EXPECT_EQ(first.Status, 503);
  EXPECT_EQ(first.Code(), 5000);
  EXPECT_EQ(Call("GET", "/v2/my/agent").Status, 200);
  EXPECT_EQ(Call("POST", "/v2/my/ships/AIMED-2/orbit").Status, 503);
  // The faulted calls never reached the game; the third one does.
  EXPECT_EQ(Call("GET", "/v2/my/ships/AIMED-1").data()["nav"]["status"], "DOCKED");
  EXPECT_EQ(Call("POST", "/v2/my/ships/AIMED-1/orbit").Status, 200);
  EXPECT_EQ(Call("POST", "/v2/my/ships/AIMED-2/orbit").Status, 200);

  // A rule that has used up its count stays listed, with 0 remaining.
  Json shown = Call("GET", "/_sim/faults").data()["rules"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["method"], "POST");
  EXPECT_EQ(shown[0]["remaining"], 0);
  EXPECT_EQ(shown[0]["mode"], "status");

  // A rule performing the call and dropping its answer: the game has done it.
  Json drop = {{"method", "*"},
               {"path", "/v2/my/ships/AIMED-1/dock"},
               {"count", 1},
               {"mode", "perform_then_drop"}};
  ASSERT_EQ(Call("POST", "/_sim/faults", Json{{"rules", {drop}}}).Status, 200);
  // AIMED-1 is in orbit after its last successful call, so finding it docked below shows that the
  // game carried out this call although its answer was dropped.
  Reply dropped = Call("POST", "/v2/my/ships/AIMED-1/dock");
  EXPECT_EQ(dropped.Raw.HangMs, 0);
  EXPECT_EQ(Call("GET", "/v2/my/ships/AIMED-1").data()["nav"]["status"], "DOCKED");
  // The rule is spent by now, so this is an ordinary answer, for which HangMs is -1.
  EXPECT_EQ(Call("POST", "/v2/my/ships/AIMED-1/dock").Raw.HangMs, -1);

  // Malformed rules are refused whole, leaving the setting as it was.
  const Json bad[] = {
      Json{{"rules", "all"}},
      Json{{"rules", {{{"path", "/v2/**"}, {"count", 1}, {"mode", "hang"}}}}},
      Json{{"rules", {{{"method", "GET"}, {"path", "v2"}, {"count", 1}, {"mode", "hang"}}}}},
      Json{{"rules", {{{"method", "GET"}, {"path", "/v2/**/x"}, {"count", 1}, {"mode", "hang"}}}}},
      Json{{"rules", {{{"method", "GET"}, {"path", "/v2"}, {"count", 0}, {"mode", "hang"}}}}},
      Json{{"rules", {{{"method", "GET"}, {"path", "/v2"}, {"count", 1}, {"mode", "explode"}}}}},
      Json{{"rules", {{{"method", "GET"}, {"path", "/v2"}, {"count", 1}, {"mode", "status"}}}}},
      Json{{"rules",
            {{{"method", "GET"},
              {"path", "/v2"},
              {"count", 1},
              {"mode", "hang"},
              {"hang_ms", -1}}}}},
  };
  // Each of these breaks one requirement: rules as a list, a method, a path starting with a slash,
  // the double star only at the end, a count above zero, a known mode, a status for the status
  // mode, and a hang time that is not negative.
  for (const Json& b : bad) EXPECT_EQ(Call("POST", "/_sim/faults", b).Status, 400) << b;
  EXPECT_EQ(Call("GET", "/_sim/faults").data()["rules"][0]["mode"], "perform_then_drop");
}

}  // namespace
}  // namespace sim
