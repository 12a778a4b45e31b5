// The server over real loopback sockets, in this process and on a manual real
// clock, so that an accelerated timeline and a dropped connection are seen exactly
// as a client sees them, without a real wait; and the binary's own handling of
// --timeline.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "core/testing/subprocess.h"
#include "core/time_text.h"
#include "core/timeline.h"
#include "src/api.h"
#include "src/game.h"
#include "src/http_server.h"
#include "src/rate_limiter.h"
#include "src/stats.h"
#include "src/universe.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be a valid RFC 3339 time.
core::TimePoint At(const std::string& text) { return *core::ParseRFC3339(text); }

// A whole kosmara-sim on a timeline over a manual real clock: the server's virtual
// clock runs `kRate` times as fast as the real clock the test moves.
class SimServed : public ::testing::Test {
 protected:
  // One real millisecond is one virtual second, which is why the tests move the real clock by so
  // little.
  static constexpr double kRate = 1000;

  // Has to run before Get, Post or Register, because client_ is null until its end. The objects
  // are built in the order in which they refer to each other, and game, limiter and API all get
  // the virtual clock, never the manual real one.
  void Start(double rate_limit, int burst) {
    GameConfig config;
    config.ResetDate = "2040-01-01";
    config.Timeline = timeline_.Format();
    game_ = std::make_unique<Game>(universe_, config, clock_);
    limiter_ = std::make_unique<RateLimiter>(rate_limit, burst, clock_);
    api_ = std::make_unique<Api>(*game_, *limiter_, stats_, clock_);
    http_ = std::make_unique<HttpServer>(*api_, 8);
    // Port 0 lets the system pick a free port; the number it chose comes back and is what the
    // client connects to.
    auto port = http_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
    // Serve blocks for as long as the server runs, so it gets its own thread, and the loop below
    // holds the test back until the server reports that it is running.
    serving_ = std::thread([this] { http_->Serve(); });
    while (!http_->Running()) std::this_thread::yield();
    http_->WarmUp("127.0.0.1", port_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // This timeout runs in true seconds, since sockets know nothing of the manual clock: a server
    // that hangs fails the call after ten seconds.
    client_->set_read_timeout(10, 0);
  }

  // Stop comes first because join waits for Serve to return, and a thread that is still joinable
  // when destroyed would end the whole process. http_ is null when a test never called Start.
  void TearDown() override {
    if (http_) {
      http_->Stop();
      serving_.join();
    }
  }

  struct Reply {
    int Status = 0;  // 0: no answer at all
    Json JSON;
    httplib::Headers Headers;
    // The const operator[] needs the key to exist, so look at Status before reading data from an
    // answer that may be an error.
    const Json& data() const { return JSON["data"]; }
    std::string Header(const std::string& name) const {
      // The header map of httplib compares names without regard to case, and a missing header
      // reads as an empty string.
      auto it = Headers.find(name);
      return it == Headers.end() ? "" : it->second;
    }
  };

  Reply Done(const httplib::Result& res) {
    Reply r;
    if (!res) return r;
    r.Status = res->status;
    // With exceptions switched off, a body that is not JSON becomes a discarded value instead of
    // throwing out of the test.
    r.JSON = Json::parse(res->body, nullptr, false);
    r.Headers = res->headers;
    return r;
  }
  httplib::Headers Auth() const {
    return token_.empty() ? httplib::Headers{}
                          : httplib::Headers{{"Authorization", "Bearer " + token_}};
  }
  Reply Get(const std::string& path) { return Done(client_->Get(path.c_str(), Auth())); }
  Reply Post(const std::string& path, const Json& body = Json::object()) {
    return Done(client_->Post(path.c_str(), Auth(), body.dump(), "application/json"));
  }

  // The account token is good for the registration only; the agent token from the answer then
  // replaces it, so later calls through Auth act as the new agent.
  void Register(const std::string& symbol) {
    token_ = "sim-account-token";
    Reply r = Post("/v2/register", {{"faction", "COSMIC"}, {"symbol", symbol}});
    ASSERT_EQ(r.Status, 201) << r.JSON;
    token_ = r.data()["token"];
  }

  // Declaration order matters from here on: timeline_ is built from the two instants, and clock_
  // from timeline_ and real_. Destruction runs backwards, so client, server and game go before the
  // clock they use. As real_ starts at r0_, the virtual clock starts at exactly v0_.
  const core::TimePoint v0_ = At("2040-01-01T00:00:00Z");
  const core::TimePoint r0_ = At("2026-12-14T12:00:00Z");
  const Universe universe_ = GenerateUniverse(3);
  core::ManualClock real_{r0_};
  const core::Timeline timeline_{v0_, r0_, kRate};
  core::TimelineClock clock_{timeline_, real_};
  Stats stats_;
  std::unique_ptr<Game> game_;
  std::unique_ptr<RateLimiter> limiter_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<HttpServer> http_;
  std::thread serving_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

TEST_F(SimServed, AnswersCarryVirtualTimesAndSeconds) {
  // Limits this high keep the rate limiter out of the way.
  Start(1e6, 1000000);
  Register("VIRTUAL");
  Reply ship = Get("/v2/my/ships/VIRTUAL-1");
  ASSERT_EQ(ship.Status, 200) << ship.JSON;
  // Time stands still unless the test moves it, so the new ship's arrival equals the starting
  // instant exactly.
  EXPECT_EQ(At(ship.data()["nav"]["route"]["arrival"]), v0_);

  // A flight takes its game seconds on the virtual clock: a thousandth of them real.
  const Waypoint& hq = *universe_.FindWaypoint(universe_.Headquarters);
  const Waypoint* to = nullptr;
  for (const Waypoint& w : universe_.Waypoints) {
    // The upper bound keeps the trip within the frigate's 400 units of fuel, as a cruise burns
    // about one per unit of distance. There is no break, so the last match is taken.
    if (w.HasTrait("MARKETPLACE") && Distance(hq, w) > 30 && Distance(hq, w) < 300) to = &w;
  }
  ASSERT_NE(to, nullptr);
  const double flight = FlightSeconds(Distance(hq, *to), "CRUISE", 30);
  real_.Advance(2ms);  // two virtual seconds after registration
  Post("/v2/my/ships/VIRTUAL-1/orbit");
  Reply nav = Post("/v2/my/ships/VIRTUAL-1/navigate", {{"waypointSymbol", to->Symbol}});
  ASSERT_EQ(nav.Status, 200) << nav.JSON;
  const Json& route = nav.data()["nav"]["route"];
  EXPECT_EQ(At(route["departureTime"]), v0_ + 2s);
  EXPECT_EQ(
      At(route["arrival"]),
      v0_ + 2s + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(flight)));

  // Ten real milliseconds before arrival, ten virtual seconds remain.
  real_.Set(timeline_.ToReal(At(route["arrival"])) - 10ms);
  Reply early = Post("/v2/my/ships/VIRTUAL-1/dock");
  EXPECT_EQ(early.Status, 400);
  EXPECT_EQ(early.JSON["error"]["code"], 4214);
  EXPECT_EQ(early.JSON["error"]["data"]["secondsToArrival"], 10);
  // The arrival instant itself already counts as arrived; no extra tick is needed.
  real_.Set(timeline_.ToReal(At(route["arrival"])));
  EXPECT_EQ(Post("/v2/my/ships/VIRTUAL-1/dock").Status, 200);

  Reply stats = Get("/_sim/stats");
  EXPECT_EQ(stats.JSON["server"]["timeline"], timeline_.Format());
  EXPECT_EQ(At(stats.JSON["server"]["startedAt"]), v0_);
  // The clock can be read after the answer because it has not moved since the server worked out
  // its uptime.
  EXPECT_NEAR(stats.JSON["server"]["uptimeSeconds"].get<double>(),
              std::chrono::duration<double>(clock_.Now() - v0_).count(), 1e-6);
  Reply status = Get("/v2");
  // Seven days after the configured reset date of 2040-01-01.
  EXPECT_EQ(status.JSON["serverResets"]["next"], "2040-01-08T00:00:00Z");
}

TEST_F(SimServed, RateLimitRefillsInVirtualTime) {
  Start(2, 2);
  Register("PACED");
  EXPECT_EQ(Get("/v2/my/agent").Status, 200);
  EXPECT_EQ(Get("/v2/my/agent").Status, 200);
  // The clock has not moved, so nothing was refilled: the two calls above emptied the bucket of
  // two, which the registration had left full.
  Reply limited = Get("/v2/my/agent");
  ASSERT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.JSON["error"]["data"]["retryAfter"], 0.5);  // virtual seconds
  // At two tokens a second the next one is half a second away; the header carries whole seconds,
  // so 0.5 is rounded up to 1.
  EXPECT_EQ(limited.Header("Retry-After"), "1");
  EXPECT_EQ(At(limited.Header("x-ratelimit-reset")), v0_ + 500ms);

  // Half a virtual second is half a real millisecond: one token is back.
  real_.Advance(500us);
  EXPECT_EQ(Get("/v2/my/agent").Status, 200);
  EXPECT_EQ(Get("/v2/my/agent").Status, 429);
  real_.Advance(1ms);  // a whole virtual second: the bucket holds two again
  EXPECT_EQ(Get("/v2/my/agent").Status, 200);
  EXPECT_EQ(Get("/v2/my/agent").Status, 200);
  EXPECT_EQ(Get("/v2/my/agent").Status, 429);
}

// The game performs the purchase; the client gets no answer, only a closed
// connection; the ledger and the hold show what happened.
TEST_F(SimServed, PerformedThenDroppedPurchaseIsBookedButNotAnswered) {
  Start(1e6, 1000000);
  Register("DROPPED");
  Reply market =
      Get("/v2/systems/" + universe_.System + "/waypoints/" + universe_.Headquarters + "/market");
  ASSERT_EQ(market.Status, 200);
  std::string good;
  // Takes the last good other than fuel that costs less than 5000, so that the three units bought
  // below stay cheap.
  for (const Json& g : market.data()["tradeGoods"]) {
    if (g["symbol"] != "FUEL" && g["purchasePrice"].get<int>() < 5000) good = g["symbol"];
  }
  ASSERT_FALSE(good.empty());

  // The star stands for any ship symbol, and a count of 1 lets the rule act on one matching call.
  Json rule = {{"method", "POST"},
               {"path", "/v2/my/ships/*/purchase"},
               {"count", 1},
               {"mode", "perform_then_drop"}};
  ASSERT_EQ(Post("/_sim/faults", {{"rules", {rule}}}).Status, 200);

  Reply cut = Post("/v2/my/ships/DROPPED-1/purchase", {{"symbol", good}, {"units", 2}});
  EXPECT_EQ(cut.Status, 0) << "an answer came: " << cut.JSON;

  // The server closed the connection, so the client opens a new one for this call.
  Reply cargo = Get("/v2/my/ships/DROPPED-1/cargo");
  ASSERT_EQ(cargo.Status, 200);
  EXPECT_EQ(cargo.data()["units"], 2);
  Reply again = Post("/v2/my/ships/DROPPED-1/purchase", {{"symbol", good}, {"units", 1}});
  EXPECT_EQ(again.Status, 201) << "the rule was for one call only";

  Reply ledger = Get("/_sim/ledger?agent=DROPPED");
  ASSERT_EQ(ledger.Status, 200) << ledger.JSON;
  const Json& entries = ledger.data()["entries"];
  // One entry for the unanswered purchase and one for the answered one; the registration adds
  // none.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["kind"], "purchase");
  EXPECT_EQ(entries[0]["units"], 2);
  EXPECT_EQ(entries[0]["good"], good);
  EXPECT_EQ(entries[1]["units"], 1);
  // The second answer carries the balance after both purchases, so a cut purchase that was charged
  // twice or not at all would show here.
  EXPECT_EQ(ledger.data()["credits"], again.data()["agent"]["credits"]);
}

// Valid by itself, so the first case below can fail only through the added time scale.
const char* const kTimeline = "virtual=2040-01-01T00:00:00Z,real=2026-12-14T12:00:00Z,rate=1000";

TEST(SimTimelineProcess, RefusesATimelineWithATimeScaleOrMalformed) {
  struct Case {
    std::vector<std::string> Args;
    const char* Message;
  };
  const Case cases[] = {
      {{"--timeline", kTimeline, "--time-scale", "0.01"},
       "--timeline and --time-scale cannot be used together"},
      {{"--timeline", "virtual=2040-01-01T00:00:00Z,rate=1000"}, "real is missing"},
      {{"--timeline", "virtual=2040-01-01T00:00:00Z,real=2026-12-14T12:00:00Z,rate=-1"},
       "not above zero"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KOSMARA_SIM_PATH, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    auto child = core::Subprocess::Start({.Argv = argv, .Env = core::EnvironmentWith({})});
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    // Waiting for the exit first means that the error output is complete when it is read.
    EXPECT_EQ((*child)->Wait(), 2) << c.Message;
    EXPECT_NE((*child)->Stderr().find(c.Message), std::string::npos) << (*child)->Stderr();
    EXPECT_NE((*child)->Stderr().find("usage:"), std::string::npos);
    EXPECT_EQ((*child)->Stdout(), "");
  }
}

// The binary on a shared timeline. Its virtual clock started long ago in real time,
// so every answer lies far in the virtual future; no timing is assumed.
TEST(SimTimelineProcess, AnswersOnTheVirtualClock) {
  // The present is the anchor, so the virtual clock reads the start of 2040 now and gains 1000
  // seconds with each real one.
  const core::TimePoint now = core::RealClock().Now();
  const core::Timeline t(At("2040-01-01T00:00:00Z"), now, 1000);
  auto sim = core::StartLocalSim(KOSMARA_SIM_PATH, {"--timeline", t.Format()});
  ASSERT_TRUE(sim.has_value()) << sim.error().Message();
  // Cuts the API prefix off the address, because the statistics live outside it.
  const std::string base = sim->BaseURL.substr(0, sim->BaseURL.rfind("/v2"));
  httplib::Client client(base);
  client.set_read_timeout(10, 0);

  auto status = client.Get("/v2");
  ASSERT_TRUE(status);
  Json doc = Json::parse(status->body);
  // The day is left open: at this rate the virtual January lasts about 2678 real seconds, some 45
  // minutes.
  EXPECT_EQ(doc["resetDate"].get<std::string>().substr(0, 8), "2040-01-");
  auto stats = client.Get("/_sim/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(Json::parse(stats->body)["server"]["timeline"], t.Format());

  auto reg =
      client.Post("/v2/register", {{"Authorization", "Bearer sim-account-token"}},
                  Json{{"faction", "COSMIC"}, {"symbol", "FUTURE"}}.dump(), "application/json");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 201) << reg->body;
  Json data = Json::parse(reg->body)["data"];
  core::TimePoint departed = At(data["ships"][0]["nav"]["route"]["departureTime"]);
  // The text keeps milliseconds only, so the lower bound is cut to the same precision; otherwise a
  // departure within that millisecond would seem too early.
  EXPECT_GE(departed, std::chrono::floor<std::chrono::milliseconds>(t.ToVirtual(now)));
  // The real clock is read again after the answer, so the departure cannot lie beyond this bound.
  EXPECT_LE(departed, t.ToVirtual(core::RealClock().Now()));
  EXPECT_GT(At(data["contract"]["terms"]["deadline"]), departed + 24h * 6);

  // The signal has to lead to an orderly end with exit code 0, not to death by the signal.
  sim->Process->Signal(SIGTERM);
  EXPECT_EQ(sim->Process->Wait(), 0);
}

}  // namespace
}  // namespace sim
