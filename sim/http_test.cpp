// Talks to a real kosmara-sim process over loopback, as Halcyra and a person with a
// command-line HTTP client would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "core/testing/subprocess.h"
#include "core/time_text.h"

namespace sim {
namespace {

using Json = nlohmann::json;

// One answer, copied out of the library's result so it can outlive it. Status stays 0 and JSON
// stays null when no answer came at all, which sets that case apart from a refusal.
struct Reply {
  int Status = 0;
  Json JSON;
  std::string Text;
  httplib::Headers Headers;

  // Gives a reference into this Reply, so the Reply must outlive it. Reading one value from a
  // temporary within a single expression works, but a loop over data() needs a named Reply or a
  // copied Json. The lookup is const and does not add a missing key, so "data" must be present.
  const Json& data() const { return JSON["data"]; }
  // Gives 0 for an answer without "error", so a test that expects a certain refusal code fails
  // with a plain mismatch when the call succeeds.
  int Code() const { return JSON.contains("error") ? JSON["error"]["code"].get<int>() : 0; }
  // A missing header reads as an empty string. Names match without regard to case, as httplib's
  // header map compares them.
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? "" : it->second;
  }
};

// Checks what every answer must be: JSON, and for a refusal the error shape with an
// integer code.
void CheckAnswer(const Reply& r) {
  auto type = r.Headers.find("Content-Type");
  // ASSERT macros return from this function only. Done then still hands the Reply to the test,
  // which goes on with a failure recorded.
  ASSERT_NE(type, r.Headers.end());
  // rfind with position 0 can only match at the start, so this is a prefix test and a charset
  // after the type is accepted.
  EXPECT_EQ(type->second.rfind("application/json", 0), 0u);
  // Done parses with exceptions off, so a broken body shows up here as a discarded value instead
  // of a throw.
  ASSERT_FALSE(r.JSON.is_discarded()) << r.Text;
  if (r.Status < 400) return;
  ASSERT_TRUE(r.JSON["error"]["code"].is_number_integer()) << r.Text;
  EXPECT_TRUE(r.JSON["error"]["message"].is_string()) << r.Text;
}

// Each request method stamps started_, sends, and passes the result through Done, so no test can
// skip the checks in CheckAnswer. An object holds one connection and an unguarded start time, so
// each thread needs its own Client.
class Client {
 public:
  // The ten second limit keeps a stalled server from blocking a test for good; running into it
  // ends in Done's "no answer" failure.
  explicit Client(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(10, 0); }

  Reply Get(const std::string& path, const std::string& token = "") {
    started_ = std::chrono::steady_clock::now();
    return Done(http_.Get(path.c_str(), Auth(token)));
  }
  Reply Post(const std::string& path, const std::string& token,
             const std::optional<Json>& body = {}) {
    started_ = std::chrono::steady_clock::now();
    // No body is a different request from an empty object: this sends zero bytes with an empty
    // content type, while Json::object() goes out as "{}". The server has to accept both on calls
    // that need no fields.
    if (!body) return Done(http_.Post(path.c_str(), Auth(token), "", 0, ""));
    return Done(http_.Post(path.c_str(), Auth(token), body->dump(), "application/json"));
  }
  // Sends the text untouched, which lets a test send malformed JSON. Post cannot do that, as it
  // serializes a Json value.
  Reply PostText(const std::string& path, const std::string& token, const std::string& text) {
    started_ = std::chrono::steady_clock::now();
    return Done(http_.Post(path.c_str(), Auth(token), text, "application/json"));
  }
  Reply Patch(const std::string& path, const std::string& token, const Json& body) {
    started_ = std::chrono::steady_clock::now();
    return Done(http_.Patch(path.c_str(), Auth(token), body.dump(), "application/json"));
  }
  // Takes no token, so the request carries no Authorization header.
  Reply Delete(const std::string& path) {
    started_ = std::chrono::steady_clock::now();
    return Done(http_.Delete(path.c_str()));
  }

  // Registers an agent and returns its token.
  std::string Register(const std::string& symbol) {
    Reply r =
        Post("/v2/register", "sim-account-token", Json{{"faction", "COSMIC"}, {"symbol", symbol}});
    // This has to be EXPECT, as ASSERT does not compile in a function that returns a value. On
    // failure the caller gets an empty token, which Auth turns into a request without credentials.
    EXPECT_EQ(r.Status, 201) << r.Text;
    return r.Status == 201 ? r.data()["token"].get<std::string>() : "";
  }

 private:
  // An empty token leaves the header out altogether, which is not the same request as one with a
  // wrong token; the registration test sends both.
  static httplib::Headers Auth(const std::string& token) {
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
  }
  Reply Done(const httplib::Result& res) {
    Reply r;
    // A result is false when no response arrived, for example on a refused connection or a
    // timeout. The elapsed time in the message tells an instant failure from one that waited out
    // the read limit.
    if (!res) {
      ADD_FAILURE()
          << "no answer: " << httplib::to_string(res.error()) << " after "
          << std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count()
          << " s";
      return r;
    }
    r.Status = res->status;
    r.Text = res->body;
    r.Headers = res->headers;
    // The third argument turns exceptions off, so text that is not JSON becomes a discarded value
    // for CheckAnswer to report together with the body.
    r.JSON = Json::parse(r.Text, nullptr, false);
    // Must come after all four fields are filled in, since the check reads each of them.
    CheckAnswer(r);
    return r;
  }

  httplib::Client http_;
  // Set before each call and read only when it fails. The steady clock keeps the reported duration
  // right if the system time is changed meanwhile.
  std::chrono::steady_clock::time_point started_;
};

// Sends a request byte for byte and returns the status line of the answer.
std::string RawRequest(int port, const std::string& request) {
  // Uses a plain socket because an HTTP library may add headers of its own, and the caller wants
  // to control each byte. Any failure on the way leaves the result empty.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Port and address must be in network byte order, and INADDR_LOOPBACK is defined in host order,
  // hence both conversions.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds the wait for an answer to three seconds; after that read returns -1 and the result
  // stays empty.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // One read is enough for callers that look at the start of the answer. Up to 4096 bytes of it
    // are returned, whatever the first read delivers, so headers may follow the status line.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Expects a string holding a valid RFC 3339 time; get throws for a JSON value of another type.
// Some tests call it and drop the result, just to have a field read as a time.
core::TimePoint Time(const Json& text) { return *core::ParseRFC3339(text.get<std::string>()); }

// Returns at once if the time has already passed, so a slow test run does not wait for an arrival
// that is over.
void SleepUntil(core::TimePoint t) { std::this_thread::sleep_until(t); }

// GoogleTest builds a new fixture for each test, so each gets its own server process and port, and
// agents or faults set up in one test cannot reach another. Start is called by the test and not
// from SetUp because the arguments differ.
class SimHttp : public ::testing::Test {
 protected:
  // Starts the server with a rate limit far above what a test sends, unless the
  // test sets its own.
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--rate", "100000", "--burst", "100000"};
    // The test's arguments go after the defaults, and the later value of a repeated flag has to
    // win: the rate limit test passes "--rate 1 --burst 3" and depends on it.
    all.insert(all.end(), args.begin(), args.end());
    auto sim = core::StartLocalSim(KOSMARA_SIM_PATH, all);
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
    // The port is known only once the process has started, so the client is created after sim_ is
    // set.
    client_ = std::make_unique<Client>(sim_->Port);
    // The HTTP library builds some internals lazily, invisibly to ThreadSanitizer;
    // one request of each kind from this thread builds them before any test starts
    // client threads.
    Http().Get("/_sim/ping");
    Http().PostText("/_sim/ping", "", "{}");
  }
  void TearDown() override {
    // sim_ is empty if the server failed to start, and then there is nothing to stop.
    if (sim_) {
      // Makes an orderly exit on SIGTERM part of each test of this fixture: a server that crashed
      // or exits with another status fails the test that used it. client_ still exists here, so
      // the server must end cleanly with a client around.
      EXPECT_EQ(sim_->Process->Stop(SIGTERM), 0);
    }
  }
  // Valid only after Start has created the client.
  Client& Http() { return *client_; }

  struct Place {
    std::string Symbol;
    int X, Y;
    bool Market;
  };
  // Collects the whole list by asking for pages of 20 until it holds as many entries as meta.total
  // says. With 45 waypoints the sizes run 20, 40, 45 and the loop ends after page 3. The page
  // limit stops it after nine pages, or 180 entries, even if the total is never reached.
  std::vector<Place> Waypoints(const std::string& system) {
    std::vector<Place> out;
    for (int page = 1; page < 10; ++page) {
      Reply r =
          Http().Get("/v2/systems/" + system + "/waypoints?limit=20&page=" + std::to_string(page));
      EXPECT_EQ(r.Status, 200);
      // r is a named variable because the loop runs over a reference into it.
      for (const Json& w : r.data()) {
        bool market = false;
        // Ors over all traits, as the marketplace may stand anywhere in the list.
        for (const Json& t : w["traits"]) market = market || t["symbol"] == "MARKETPLACE";
        out.push_back(Place{w["symbol"], w["x"], w["y"], market});
      }
      if (out.size() >= r.JSON["meta"]["total"].get<size_t>()) break;
    }
    return out;
  }

  // Optional because there is no process until Start has run. It is declared before client_, so on
  // destruction the client goes first.
  std::optional<core::LocalSim> sim_;
  std::unique_ptr<Client> client_;
};

// Passed as --time-scale by tests that really sleep until an arrival or the end of a cooldown.
const std::string kFast = "0.01";

// Uses no fixture because it stops the process itself, once with each signal; the fixture's
// TearDown covers only SIGTERM.
TEST(SimLifecycle, PrintsItsAddressAndEndsWithStatusZeroOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto sim = core::StartLocalSim(KOSMARA_SIM_PATH, {"--seed", "3"});
    ASSERT_TRUE(sim) << sim.error().Message();
    // The printed line must carry the port the server really listens on, as whoever starts the
    // process learns the address from it.
    EXPECT_EQ(sim->Line,
              "kosmara-sim listening on http://127.0.0.1:" + std::to_string(sim->Port) + "/v2");
    Client c(sim->Port);
    EXPECT_EQ(c.Get("/v2").Status, 200);
    EXPECT_EQ(sim->Process->Stop(sig), 0) << "signal " << sig;
  }
}

TEST_F(SimHttp, StatusDocumentAtTheApiRoot) {
  Start({"--reset-date", "2031-02-03"});
  // The root must answer with and without the trailing slash. Its fields sit at the top level, so
  // they are read from JSON directly and not through data().
  for (const char* path : {"/v2", "/v2/"}) {
    Reply r = Http().Get(path);
    ASSERT_EQ(r.Status, 200) << path;
    EXPECT_EQ(r.JSON["resetDate"], "2031-02-03");
    EXPECT_GT(Time(r.JSON["serverResets"]["next"]), std::chrono::system_clock::now());
  }
}

TEST_F(SimHttp, RegistrationGivesTheStartingFleet) {
  // Sets a starting sum other than the 175000 that the statistics test sees without the flag, so
  // the agent check below shows that the flag takes effect.
  Start({"--credits", "5000"});
  Reply r = Http().Post("/v2/register", "sim-account-token",
                        Json{{"faction", "COSMIC"}, {"symbol", "Halcy"}});
  ASSERT_EQ(r.Status, 201) << r.Text;
  // d and the references taken from it below point into r, which therefore has to stay alive for
  // the whole test.
  const Json& d = r.data();
  const std::string token = d["token"];
  EXPECT_FALSE(token.empty());
  const Json& agent = d["agent"];
  // Registered as "Halcy" above: the server stores and returns the symbol in upper case.
  EXPECT_EQ(agent["symbol"], "HALCY");
  EXPECT_EQ(agent["credits"], 5000);
  EXPECT_EQ(agent["startingFaction"], "COSMIC");
  EXPECT_EQ(agent["shipCount"], 2);
  const std::string hq = agent["headquarters"];
  // The system is everything before the last dash: a waypoint X1-NOWHERE-A1 lies in system
  // X1-NOWHERE. Other tests derive it in the same way.
  const std::string system = hq.substr(0, hq.rfind('-'));
  EXPECT_EQ(d["faction"]["symbol"], "COSMIC");

  const Json& contract = d["contract"];
  for (const char* key :
       {"id", "factionSymbol", "type", "terms", "accepted", "fulfilled", "expiration"}) {
    EXPECT_TRUE(contract.contains(key)) << key;
  }
  // Only reading the field as a time matters here; the value is not used.
  Time(contract["terms"]["deadline"]);
  EXPECT_GT(contract["terms"]["payment"]["onFulfilled"].get<int>(), 0);
  EXPECT_EQ(contract["terms"]["deliver"][0]["unitsFulfilled"], 0);

  ASSERT_EQ(d["ships"].size(), 2u);
  const Json& frigate = d["ships"][0];
  const Json& probe = d["ships"][1];
  EXPECT_EQ(frigate["registration"]["role"], "COMMAND");
  // Looks for a part of the symbol, so a prefix or a size suffix on the real name does not matter.
  auto has = [](const Json& list, const std::string& part) {
    for (const Json& m : list) {
      if (m["symbol"].get<std::string>().find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(frigate["mounts"], "MINING_LASER"));
  EXPECT_TRUE(has(frigate["mounts"], "SURVEYOR"));
  EXPECT_TRUE(has(frigate["modules"], "CARGO_HOLD"));
  EXPECT_EQ(frigate["cargo"]["capacity"], 40);
  EXPECT_EQ(frigate["fuel"]["capacity"], 400);
  EXPECT_EQ(frigate["fuel"]["current"], 400);
  EXPECT_EQ(probe["frame"]["symbol"], "FRAME_PROBE");
  EXPECT_EQ(probe["fuel"]["capacity"], 0);
  EXPECT_EQ(probe["cargo"]["capacity"], 0);
  // Both ships begin docked at headquarters. A ship that has not flown yet still needs a full
  // route, with headquarters as origin and destination, so clients can read those fields without a
  // special case.
  for (const Json& ship : d["ships"]) {
    const Json& nav = ship["nav"];
    EXPECT_EQ(nav["status"], "DOCKED");
    EXPECT_EQ(nav["waypointSymbol"], hq);
    EXPECT_EQ(nav["systemSymbol"], system);
    EXPECT_EQ(nav["route"]["origin"]["symbol"], hq);
    EXPECT_EQ(nav["route"]["destination"]["symbol"], hq);
    Time(nav["route"]["departureTime"]);
    Time(nav["route"]["arrival"]);
    EXPECT_TRUE(ship["cooldown"].contains("remainingSeconds"));
    EXPECT_TRUE(ship["frame"].contains("fuelCapacity"));
  }

  // The first registration used "Halcy", so the conflict shows that symbols are compared after
  // conversion to upper case.
  Reply again = Http().Post("/v2/register", "sim-account-token",
                            Json{{"faction", "COSMIC"}, {"symbol", "HALCY"}});
  EXPECT_EQ(again.Status, 409);

  Reply me = Http().Get("/v2/my/agent", token);
  ASSERT_EQ(me.Status, 200);
  EXPECT_EQ(me.data()["symbol"], "HALCY");
  EXPECT_EQ(me.data()["headquarters"], hq);

  // The empty string sends no Authorization header at all; the other sends a token the server did
  // not issue. Both must be refused alike.
  for (const std::string& bad : {std::string(), std::string("not-a-token")}) {
    Reply refused = Http().Get("/v2/my/agent", bad);
    EXPECT_EQ(refused.Status, 401);
    EXPECT_NE(refused.Code(), 4102);
    // 4107 is the answer to a token from before a reset, as the reset test checks. A client must
    // not take a merely wrong token for that.
    EXPECT_NE(refused.Code(), 4107);
  }
  EXPECT_EQ(
      Http().Post("/v2/register", "wrong", Json{{"faction", "COSMIC"}, {"symbol", "OTHER"}}).Status,
      401);
}

TEST_F(SimHttp, EveryListPages) {
  Start({});
  const std::string token = Http().Register("PAGER");
  Reply all = Http().Get("/v2/my/ships", token);
  ASSERT_EQ(all.Status, 200);
  // The extra parentheses are needed because the preprocessor would otherwise split the braces at
  // their commas. The values also fix the defaults: page 1 and limit 10.
  EXPECT_EQ(all.JSON["meta"], (Json{{"total", 2}, {"page", 1}, {"limit", 10}}));
  // With one entry per page, page 2 starts at index (2 - 1) * 1 = 1, which is the second ship.
  Reply second = Http().Get("/v2/my/ships?page=2&limit=1", token);
  ASSERT_EQ(second.data().size(), 1u);
  EXPECT_EQ(second.data()[0]["symbol"], "PAGER-2");
  // A page past the end is an empty list and not an error.
  EXPECT_TRUE(Http().Get("/v2/my/ships?page=3&limit=1", token).data().empty());
  EXPECT_EQ(Http().Get("/v2/my/contracts", token).JSON["meta"]["total"], 1);

  const std::string hq = Http().Get("/v2/my/agent", token).data()["headquarters"];
  const std::string system = hq.substr(0, hq.rfind('-'));
  // Zero, negative and non-numeric values are refused, and so is 21, one above the largest limit
  // the tests use. A valid page does not excuse a bad limit beside it.
  for (std::string query :
       {"page=0", "limit=0", "limit=21", "page=abc", "limit=-1", "page=1&limit=x"}) {
    EXPECT_EQ(Http().Get("/v2/my/ships?" + query, token).Status, 400) << query;
    EXPECT_EQ(Http().Get("/v2/my/contracts?" + query, token).Status, 400) << query;
    EXPECT_EQ(Http().Get("/v2/systems/" + system + "/waypoints?" + query).Status, 400) << query;
  }

  Reply first = Http().Get("/v2/systems/" + system + "/waypoints");
  EXPECT_EQ(first.data().size(), 10u);
  const size_t total = first.JSON["meta"]["total"];
  std::set<std::string> seen;
  // Two pages of 20 cover at most 40 waypoints, so the comparison with total below can hold only
  // up to that size. The minimum of 25 makes sure the second page is not empty.
  for (int page = 1; page <= 2; ++page) {
    Reply r =
        Http().Get("/v2/systems/" + system + "/waypoints?limit=20&page=" + std::to_string(page));
    for (const Json& w : r.data()) {
      // insert reports false for a symbol already seen, so this fails if the pages overlap.
      EXPECT_TRUE(seen.insert(w["symbol"].get<std::string>()).second);
      EXPECT_EQ(w["systemSymbol"], system);
      EXPECT_TRUE(w["orbitals"].is_array());
      EXPECT_TRUE(w["traits"].is_array());
      EXPECT_TRUE(w["isUnderConstruction"].is_boolean());
    }
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_GE(total, 25u);
}

TEST_F(SimHttp, FlightWithEachRefusalOnTheWay) {
  Start({"--time-scale", kFast});
  const std::string token = Http().Register("PILOT");
  const std::string ship = "/v2/my/ships/PILOT-1";
  const std::string hq = Http().Get("/v2/my/agent", token).data()["headquarters"];
  const std::string system = hq.substr(0, hq.rfind('-'));

  // The farthest marketplace a full tank reaches, so the flight lasts a while.
  std::vector<Place> places = Waypoints(system);
  Place home{}, dest{};
  for (const Place& p : places) {
    if (p.Symbol == hq) home = p;
  }
  double dist = 0;
  for (const Place& p : places) {
    double d = std::hypot(p.X - home.X, p.Y - home.Y);
    // Starting from a distance of 0 rules out home itself and anything at the same coordinates.
    // The bound of 390 leaves room in a 400 unit tank for the rounding allowed in the fuel check
    // below.
    if (p.Market && d > dist && d < 390) {
      dest = p;
      dist = d;
    }
  }
  // Proves that a destination was found, and that it is far enough for the calls made in transit
  // to arrive before the ship does.
  ASSERT_GT(dist, 50);

  // The ship starts docked, so the refusal is about its state although the destination is good.
  // The same request is repeated from orbit further down and must then succeed.
  Reply docked = Http().Post(ship + "/navigate", token, Json{{"waypointSymbol", dest.Symbol}});
  EXPECT_EQ(docked.Status, 400);
  EXPECT_EQ(docked.Code(), 4236);
  ASSERT_EQ(Http().Post(ship + "/orbit", token).Status, 200);
  // Flying to the waypoint where the ship already is has its own code, so a client can tell this
  // case from other bad requests.
  Reply here = Http().Post(ship + "/navigate", token, Json{{"waypointSymbol", hq}});
  EXPECT_EQ(here.Status, 400);
  EXPECT_EQ(here.Code(), 4204);
  EXPECT_EQ(
      Http().Post(ship + "/navigate", token, Json{{"waypointSymbol", system + "-ZZ9"}}).Status,
      404);
  EXPECT_EQ(Http().Post(ship + "/navigate", token, Json::object()).Status, 400);

  Reply flight = Http().Post(ship + "/navigate", token, Json{{"waypointSymbol", dest.Symbol}});
  ASSERT_EQ(flight.Status, 200) << flight.Text;
  EXPECT_EQ(flight.data()["nav"]["status"], "IN_TRANSIT");
  EXPECT_TRUE(flight.data()["events"].is_array());
  // The tank starts full at 400, and none of the refused calls above may have used any of it. For
  // a distance of 120.4 the bound is lround(120.4) + 1 = 121.
  int fuel_used = 400 - flight.data()["fuel"]["current"].get<int>();
  EXPECT_GT(fuel_used, 0);
  EXPECT_LE(fuel_used, std::lround(dist) + 1);
  core::TimePoint arrival = Time(flight.data()["nav"]["route"]["arrival"]);

  // All four requests are sent before any is checked, which keeps them close together while the
  // ship is still flying. Elements of a braced list are evaluated in order.
  std::vector<Reply> in_transit = {
      Http().Post(ship + "/orbit", token), Http().Post(ship + "/dock", token),
      Http().Post(ship + "/navigate", token, Json{{"waypointSymbol", hq}}),
      Http().Patch(ship + "/nav", token, Json{{"flightMode", "CRUISE"}})};
  for (const Reply& r : in_transit) {
    EXPECT_EQ(r.Status, 400) << r.Text;
    EXPECT_EQ(r.Code(), 4214);
    // The remaining time must be reported as at least one second while the ship is under way, even
    // for a shortened flight, so a client that waits that long does not retry at once.
    EXPECT_GE(r.JSON["error"]["data"]["secondsToArrival"].get<int>(), 1);
  }
  // Prices show only while a ship of the agent is at the market; one on its way there does not
  // count.
  EXPECT_FALSE(Http()
                   .Get("/v2/systems/" + system + "/waypoints/" + dest.Symbol + "/market", token)
                   .data()
                   .contains("tradeGoods"));

  // Docking directly at the stated arrival time must work, with no other call in between to
  // complete the flight.
  SleepUntil(arrival);
  Reply arrived = Http().Post(ship + "/dock", token);
  ASSERT_EQ(arrived.Status, 200) << arrived.Text;
  EXPECT_EQ(arrived.data()["nav"]["waypointSymbol"], dest.Symbol);
  EXPECT_EQ(arrived.data()["nav"]["status"], "DOCKED");

  int64_t credits = Http().Get("/v2/my/agent", token).data()["credits"];
  // With no amount in the body the tank is filled to the top.
  Reply refuel = Http().Post(ship + "/refuel", token, Json::object());
  ASSERT_EQ(refuel.Status, 200) << refuel.Text;
  EXPECT_EQ(refuel.data()["fuel"]["current"], 400);
  EXPECT_LT(refuel.data()["agent"]["credits"].get<int64_t>(), credits);
  EXPECT_EQ(refuel.data()["transaction"]["tradeSymbol"], "FUEL");
  Time(refuel.data()["transaction"]["timestamp"]);

  // The same request as during the flight, now with the ship docked there, so the goods must
  // appear.
  Reply market =
      Http().Get("/v2/systems/" + system + "/waypoints/" + dest.Symbol + "/market", token);
  ASSERT_TRUE(market.data().contains("tradeGoods"));
  std::set<std::string> supplies = {"SCARCE", "LIMITED", "MODERATE", "HIGH", "ABUNDANT"};
  for (const Json& g : market.data()["tradeGoods"]) EXPECT_TRUE(supplies.count(g["supply"])) << g;
}

TEST_F(SimHttp, TradesMovePrices) {
  Start({});
  const std::string token = Http().Register("MERCHANT");
  const std::string ship = "/v2/my/ships/MERCHANT-1";
  const std::string hq = Http().Get("/v2/my/agent", token).data()["headquarters"];
  const std::string market_path =
      "/v2/systems/" + hq.substr(0, hq.rfind('-')) + "/waypoints/" + hq + "/market";
  // Fetches the market anew on each call, so it shows prices after the latest trade. The list is
  // copied because the Reply is a temporary, and a good that is not found gives a null Json.
  auto good = [&](const std::string& symbol) {
    Json goods = Http().Get(market_path, token).data()["tradeGoods"];
    for (const Json& g : goods) {
      if (g["symbol"] == symbol) return g;
    }
    return Json();
  };
  std::string symbol;
  Json goods = Http().Get(market_path, token).data()["tradeGoods"];
  for (const Json& g : goods) {
    // Without a break, the last export good in the list is the one used. The ship starts docked at
    // headquarters, so it can trade there without a flight.
    if (g["type"] == "EXPORT") symbol = g["symbol"];
  }
  ASSERT_FALSE(symbol.empty());
  Json before = good(symbol);
  // A single trade may not exceed the good's trade volume, as the last request of this test shows.
  int units = std::min(10, before["tradeVolume"].get<int>());

  Reply bought = Http().Post(ship + "/purchase", token, Json{{"symbol", symbol}, {"units", units}});
  ASSERT_EQ(bought.Status, 201) << bought.Text;
  // The whole purchase is charged at the price shown before it; the rise applies only afterwards.
  EXPECT_EQ(bought.data()["transaction"]["pricePerUnit"], before["purchasePrice"]);
  EXPECT_EQ(bought.data()["cargo"]["units"], units);
  EXPECT_TRUE(bought.data()["agent"].contains("credits"));
  Json after_buy = good(symbol);
  EXPECT_GT(after_buy["purchasePrice"], before["purchasePrice"]);

  // Leaves one unit aboard for the jettison checks: of 10 bought, 9 are sold. Dropping 2 must then
  // fail and dropping 1 must empty the hold.
  Reply sold = Http().Post(ship + "/sell", token, Json{{"symbol", symbol}, {"units", units - 1}});
  ASSERT_EQ(sold.Status, 201) << sold.Text;
  EXPECT_EQ(sold.data()["transaction"]["type"], "SELL");
  // The sale too uses the price in force before it, here the one left by the purchase, and then
  // pushes it down.
  EXPECT_EQ(sold.data()["transaction"]["pricePerUnit"], after_buy["sellPrice"]);
  EXPECT_LT(good(symbol)["sellPrice"], after_buy["sellPrice"]);

  Reply too_many = Http().Post(ship + "/jettison", token, Json{{"symbol", symbol}, {"units", 2}});
  EXPECT_EQ(too_many.Status, 400);
  Reply jettisoned = Http().Post(ship + "/jettison", token, Json{{"symbol", symbol}, {"units", 1}});
  ASSERT_EQ(jettisoned.Status, 200) << jettisoned.Text;
  EXPECT_EQ(jettisoned.data()["cargo"]["units"], 0);

  // One unit above the trade volume is the smallest amount that has to be refused.
  Reply over =
      Http().Post(ship + "/purchase", token,
                  Json{{"symbol", symbol}, {"units", before["tradeVolume"].get<int>() + 1}});
  EXPECT_EQ(over.Status, 400);
}

TEST_F(SimHttp, RateLimitAnswers429WithItsHeaders) {
  Start({"--rate", "1", "--burst", "3"});
  const std::string token = Http().Register("HASTY");
  // The pings in Start and the registration must not draw on this agent's bucket, or fewer than
  // three calls would pass.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Http().Get("/v2/my/agent", token).Status, 200);
  Reply limited = Http().Get("/v2/my/agent", token);
  ASSERT_EQ(limited.Status, 429) << limited.Text;
  // At one call per second the next call is due within a second, so a whole number of seconds is
  // 1, or 2 with rounding. stoi throws if the header is missing.
  int retry = std::stoi(limited.Header("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 2);
  EXPECT_FALSE(limited.Header("x-ratelimit-type").empty());
  EXPECT_EQ(limited.Header("x-ratelimit-limit-per-second"), "1");
  auto reset = core::ParseRFC3339(limited.Header("x-ratelimit-reset"));
  ASSERT_TRUE(reset.has_value()) << limited.Header("x-ratelimit-reset");
  auto now = std::chrono::system_clock::now();
  // The window is wider than the wait itself, which leaves room for rounding and for the time
  // between the answer and this clock reading.
  EXPECT_GT(*reset, now - std::chrono::seconds(1));
  EXPECT_LT(*reset, now + std::chrono::seconds(3));

  // Another agent has its own bucket; the limited one recovers after the wait.
  const std::string other = Http().Register("PATIENT");
  EXPECT_EQ(Http().Get("/v2/my/agent", other).Status, 200);
  // Waits exactly as long as the header said, so the check below proves that the advice is
  // sufficient.
  std::this_thread::sleep_for(std::chrono::seconds(retry));
  EXPECT_EQ(Http().Get("/v2/my/agent", token).Status, 200);
}

TEST_F(SimHttp, StatsReportCallsRefusalsAndCredits) {
  Start({"--time-scale", "0.001"});
  const std::string token = Http().Register("COUNTED");
  Http().Get("/v2/my/ships", token);
  // The ship is docked and the waypoint does not exist. The expected 4236 shows that the ship's
  // state is checked before the destination is looked up; from orbit an unknown waypoint gives
  // 404.
  Http().Post("/v2/my/ships/COUNTED-1/navigate", token, Json{{"waypointSymbol", "X1-NOWHERE-A1"}});
  // Gives the credit series time for another sample; the check below needs at least two.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Reply stats = Http().Get("/_sim/stats");
  ASSERT_EQ(stats.Status, 200) << stats.Text;
  const Json& calls = stats.JSON["calls"];
  EXPECT_EQ(calls["byRoute"]["GET /v2/my/ships"]["200"], 1);
  // Calls are counted under the route's pattern, with {ship} in place of the ship symbol, so calls
  // for different ships add up in one entry. The status codes are string keys.
  EXPECT_EQ(calls["byRoute"]["POST /v2/my/ships/{ship}/navigate"]["400"], 1);
  EXPECT_EQ(calls["byRoute"]["POST /v2/register"]["201"], 1);
  EXPECT_EQ(calls["refusalsByCode"]["4236"], 1);
  ASSERT_EQ(stats.JSON["agents"].size(), 1u);
  const Json& agent = stats.JSON["agents"][0];
  EXPECT_EQ(agent["symbol"], "COUNTED");
  // The starting credits without --credits. The refused flight must not have cost anything.
  EXPECT_EQ(agent["credits"], 175000);
  EXPECT_EQ(agent["shipCount"], 2);
  EXPECT_GE(agent["creditsSeries"]["samples"].size(), 2u);
  EXPECT_EQ(agent["creditsSeries"]["samples"][0]["credits"], 175000);
}

TEST_F(SimHttp, OddRequestsStillGetJsonAnswers) {
  Start({});
  const std::string token = Http().Register("ODDITY");
  EXPECT_EQ(Http().Get("/v2/no/such/route").Status, 404);
  EXPECT_EQ(Http().Get("/elsewhere").Status, 404);
  // The path exists, but not for this method. As the request has no token, 405 also means that the
  // method is checked before the credentials.
  EXPECT_EQ(Http().Delete("/v2/my/agent").Status, 405);
  // A new agent owns only ships 1 and 2, so number 7 is well formed but unknown.
  EXPECT_EQ(Http().Get("/v2/my/ships/ODDITY-7", token).Status, 404);

  // A POST with no body and no content type at all, as a bare command-line client
  // sends it, and one with "{}".
  std::string raw = RawRequest(sim_->Port,
                               "POST /v2/my/ships/ODDITY-1/orbit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Bearer " +
                                   token + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  EXPECT_EQ(Http().Post("/v2/my/ships/ODDITY-1/dock", token, Json::object()).Status, 200);
  // Leaves the ship in orbit, so the two refusals that follow come from their bodies and not from
  // a docked ship.
  EXPECT_EQ(Http().Post("/v2/my/ships/ODDITY-1/orbit", token).Status, 200);
  EXPECT_EQ(Http().PostText("/v2/my/ships/ODDITY-1/navigate", token, "{not json").Status, 400);
  // This parses as JSON but is not an object, so it takes a different path from the broken text
  // above.
  EXPECT_EQ(Http().PostText("/v2/my/ships/ODDITY-1/navigate", token, "[1,2]").Status, 400);
}

TEST_F(SimHttp, ManyConcurrentClients) {
  Start({"--rate", "10000", "--burst", "10000", "--time-scale", "0.001"});
  constexpr int kClients = 24;
  // Atomic because all client threads count into it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([this, i, &failures] {
      // Each thread has its own connection; sharing the fixture's client would race on its start
      // time.
      Client c(sim_->Port);
      const std::string name = "CROWD" + std::to_string(i);
      const std::string token = c.Register(name);
      // Stops this client after a failed registration, since the calls below need a token.
      if (token.empty()) {
        ++failures;
        return;
      }
      const std::string ship = "/v2/my/ships/" + name + "-1";
      const std::string hq = c.Get("/v2/my/agent", token).data()["headquarters"];
      const std::string market =
          "/v2/systems/" + hq.substr(0, hq.rfind('-')) + "/waypoints/" + hq + "/market";
      std::string good = c.Get(market, token).data()["tradeGoods"][0]["symbol"];
      for (int round = 0; round < 15; ++round) {
        // The whole list is built before the loop body runs, so the six requests go out in the
        // order written. The ship is docked again before it trades, and selling the unit just
        // bought leaves the hold empty for the next round.
        for (const Reply& r :
             {c.Get("/v2/my/ships", token), c.Post(ship + "/orbit", token),
              c.Post(ship + "/dock", token), c.Get(market, token),
              c.Post(ship + "/purchase", token, Json{{"symbol", good}, {"units", 1}}),
              c.Post(ship + "/sell", token, Json{{"symbol", good}, {"units", 1}})}) {
          if (r.Status >= 300) ++failures;
        }
      }
    });
  }
  // The threads refer to failures and to the server of this fixture, so they must end before the
  // count is read and before the test returns.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Reply stats = Http().Get("/_sim/stats");
  EXPECT_EQ(stats.JSON["agents"].size(), static_cast<size_t>(kClients));
  // Each client sends 3 calls first and then 15 * 6 = 90, so 93, or 2232 for all 24. The required
  // 24 * 92 = 2208 lies slightly below that.
  EXPECT_GE(stats.JSON["calls"]["total"].get<int>(), kClients * 92);
}

// Flies `ship` to `to` and sleeps until it has arrived.
void FlyTo(Client& c, const std::string& token, const std::string& ship, const std::string& to) {
  // A docked ship refuses to navigate, so it goes to orbit first. The reply is not looked at,
  // because a failure here shows up in the check on the flight.
  c.Post("/v2/my/ships/" + ship + "/orbit", token);
  Reply r = c.Post("/v2/my/ships/" + ship + "/navigate", token, Json{{"waypointSymbol", to}});
  // Returns from this helper only, with the failure recorded. The destination must differ from the
  // ship's present waypoint, which navigate refuses.
  ASSERT_EQ(r.Status, 200) << r.Text;
  SleepUntil(Time(r.data()["nav"]["route"]["arrival"]));
}

// Takes the filter as a ready query string, such as "type=ENGINEERED_ASTEROID", and returns the
// first match, or an empty string if there is none.
std::string FirstOfType(Client& c, const std::string& system, const std::string& filter) {
  Reply r = c.Get("/v2/systems/" + system + "/waypoints?" + filter);
  EXPECT_EQ(r.Status, 200);
  return r.data().empty() ? "" : r.data()[0]["symbol"].get<std::string>();
}

TEST_F(SimHttp, ShipyardMiningSurveyAndCooldown) {
  Start({"--time-scale", kFast, "--seed", "5"});
  const std::string token = Http().Register("DIGGER");
  const std::string hq = Http().Get("/v2/my/agent", token).data()["headquarters"];
  const std::string system = hq.substr(0, hq.rfind('-'));
  const std::string yard = FirstOfType(Http(), system, "traits=SHIPYARD");
  const std::string yard_path = "/v2/systems/" + system + "/waypoints/" + yard + "/shipyard";

  Reply away = Http().Get(yard_path, token);
  ASSERT_EQ(away.Status, 200) << away.Text;
  EXPECT_FALSE(away.data().contains("ships"));
  EXPECT_EQ(away.data()["shipTypes"].size(), 5u);
  // Buying needs a ship of the agent at the yard, just as seeing the prices does.
  EXPECT_EQ(
      Http()
          .Post("/v2/my/ships", token, Json{{"shipType", "SHIP_PROBE"}, {"waypointSymbol", yard}})
          .Code(),
      4248);

  // Navigating to the current waypoint is refused, so the flight is skipped when the ship is
  // already there.
  if (yard != hq) FlyTo(Http(), token, "DIGGER-1", yard);
  Reply there = Http().Get(yard_path, token);
  std::map<std::string, Json> offers;
  for (const Json& o : there.data()["ships"]) offers[o["type"]] = o;
  // Keyed by type, so a duplicate offer would shrink the map. Five entries match the five ship
  // types listed without a ship present.
  ASSERT_EQ(offers.size(), 5u) << there.Text;
  EXPECT_EQ(offers["SHIP_PROBE"]["frame"]["symbol"], "FRAME_PROBE");
  EXPECT_EQ(offers["SHIP_PROBE"]["frame"]["fuelCapacity"], 0);
  EXPECT_NE(offers["SHIP_MINING_DRONE"]["mounts"].dump().find("MINING_LASER"), std::string::npos);
  EXPECT_NE(offers["SHIP_SIPHON_DRONE"]["mounts"].dump().find("SIPHON"), std::string::npos);
  for (const Json& m : offers["SHIP_LIGHT_HAULER"]["modules"]) {
    // Only cargo holds are checked, so other modules are free to have no capacity field.
    if (m["symbol"].get<std::string>().find("CARGO_HOLD") != std::string::npos) {
      EXPECT_GE(m["capacity"], 40);
    }
  }
  int64_t credits = Http().Get("/v2/my/agent", token).data()["credits"];
  Reply bought = Http().Post("/v2/my/ships", token,
                             Json{{"shipType", "SHIP_PROBE"}, {"waypointSymbol", yard}});
  ASSERT_EQ(bought.Status, 201) << bought.Text;
  // Compares with the price read just before the purchase, so the charge must match the offer
  // exactly.
  EXPECT_EQ(bought.data()["agent"]["credits"],
            credits - offers["SHIP_PROBE"]["purchasePrice"].get<int64_t>());
  EXPECT_EQ(bought.data()["ship"]["nav"]["status"], "DOCKED");
  EXPECT_EQ(bought.data()["ship"]["nav"]["waypointSymbol"], yard);
  EXPECT_EQ(bought.data()["transaction"]["shipType"], "SHIP_PROBE");

  // Mining: refused docked, then an extraction, its cooldown refusal, a survey and an
  // extraction with it.
  const std::string rock = FirstOfType(Http(), system, "type=ENGINEERED_ASTEROID");
  FlyTo(Http(), token, "DIGGER-1", rock);
  const std::string ship = "/v2/my/ships/DIGGER-1";
  Http().Post(ship + "/dock", token);
  // Extraction wants the ship in orbit and refuses a docked one with the same code as navigation
  // does.
  EXPECT_EQ(Http().Post(ship + "/extract", token, Json::object()).Code(), 4236);
  Http().Post(ship + "/orbit", token);
  Reply mined = Http().Post(ship + "/extract", token, Json::object());
  ASSERT_EQ(mined.Status, 201) << mined.Text;
  EXPECT_GT(mined.data()["extraction"]["yield"]["units"], 0);
  // The hold was empty before, so its content equals the yield.
  EXPECT_EQ(mined.data()["cargo"]["units"], mined.data()["extraction"]["yield"]["units"]);
  // Extraction and survey share one cooldown per ship, so a survey straight after an extraction
  // must be refused.
  Reply cooling = Http().Post(ship + "/survey", token);
  ASSERT_EQ(cooling.Status, 409) << cooling.Text;
  EXPECT_EQ(cooling.Code(), 4000);
  const Json& cd = cooling.JSON["error"]["data"]["cooldown"];
  EXPECT_EQ(cd["shipSymbol"], "DIGGER-1");
  // The refusal reports the cooldown started by the extraction; asking too early must not extend
  // it.
  EXPECT_EQ(cd["expiration"], mined.data()["cooldown"]["expiration"]);
  EXPECT_GE(cd["totalSeconds"], cd["remainingSeconds"]);
  EXPECT_EQ(Http().Get(ship + "/cargo", token).Status, 200);  // other calls are not held back
  SleepUntil(Time(cd["expiration"]));

  Reply surveyed = Http().Post(ship + "/survey", token);
  ASSERT_EQ(surveyed.Status, 201) << surveyed.Text;
  // A copy and not a reference, because the test edits the survey before sending it back.
  Json survey = surveyed.data()["surveys"][0];
  for (const char* key : {"signature", "symbol", "deposits", "expiration", "size"}) {
    EXPECT_TRUE(survey.contains(key)) << key;
  }
  std::string exp = survey["expiration"];
  // Turns a time such as 12:00:00.250Z into 12:00:00Z. The server must still recognise the survey,
  // so it cannot insist on the exact text it sent.
  survey["expiration"] = exp.substr(0, exp.find('.')) + "Z";  // as a client may re-write it
  // The survey starts a cooldown of its own, which would hold back the extraction.
  SleepUntil(Time(surveyed.data()["cooldown"]["expiration"]));
  Reply assisted = Http().Post(ship + "/extract/survey", token, survey);
  ASSERT_EQ(assisted.Status, 201) << assisted.Text;
  // An extraction with a survey may only yield something that the survey lists among its deposits.
  EXPECT_NE(survey["deposits"].dump().find(
                assisted.data()["extraction"]["yield"]["symbol"].get<std::string>()),
            std::string::npos);
  // Waits so that the siphon below is refused for its own reason and not for the running cooldown.
  SleepUntil(Time(assisted.data()["cooldown"]["expiration"]));
  EXPECT_EQ(Http().Post(ship + "/siphon", token).Code(), 4240);
  survey["signature"] = "NOT-A-SURVEY";
  EXPECT_EQ(Http().Post(ship + "/extract/survey", token, survey).Code(), 4221);
}

TEST_F(SimHttp, ContractAcceptedDeliveredAndFulfilled) {
  Start({"--time-scale", "0.001", "--seed", "8"});
  const std::string token = Http().Register("COURIER");
  Reply list = Http().Get("/v2/my/contracts", token);
  ASSERT_EQ(list.Status, 200);
  // Copied, since its payment figures are needed after many later calls.
  Json contract = list.data()[0];
  const std::string id = contract["id"];
  const Json deliver = contract["terms"]["deliver"][0];
  const int units = deliver["unitsRequired"];
  // The ship carries the whole delivery in one trip, so it has to fit the 40 unit hold.
  EXPECT_LE(units, 40);
  const std::string base = "/v2/my/contracts/" + id;
  EXPECT_EQ(Http().Post(base + "/fulfill", token).Code(), 4501);

  int64_t credits = Http().Get("/v2/my/agent", token).data()["credits"];
  Reply accepted = Http().Post(base + "/accept", token);
  ASSERT_EQ(accepted.Status, 200) << accepted.Text;
  EXPECT_EQ(accepted.data()["contract"]["accepted"], true);
  EXPECT_EQ(accepted.data()["agent"]["credits"],
            credits + contract["terms"]["payment"]["onAccepted"].get<int64_t>());

  // The destination trades the good, so the ship buys it there and hands it over.
  const std::string dest = deliver["destinationSymbol"];
  const std::string ship = "/v2/my/ships/COURIER-1";
  // Set before departure, because a ship in transit refuses a change of flight mode.
  Http().Patch(ship + "/nav", token, Json{{"flightMode", "DRIFT"}});
  if (dest != Http().Get(ship, token).data()["nav"]["waypointSymbol"])
    FlyTo(Http(), token, "COURIER-1", dest);
  Http().Post(ship + "/dock", token);
  const std::string system = dest.substr(0, dest.rfind('-'));
  // Used if the market does not list the good; otherwise the loop replaces it with the real trade
  // volume.
  int volume = 10;
  // Keep the answer alive for the loop: it iterates over a member of it.
  Reply market = Http().Get("/v2/systems/" + system + "/waypoints/" + dest + "/market", token);
  for (const Json& g : market.data()["tradeGoods"]) {
    if (g["symbol"] == deliver["tradeSymbol"]) volume = g["tradeVolume"];
  }
  // Buys in lots no larger than the trade volume. For 25 units at a volume of 10 the lots are 10,
  // 10 and 5, after which left is -5 and the loop ends.
  for (int left = units; left > 0; left -= volume) {
    Reply r =
        Http().Post(ship + "/purchase", token,
                    Json{{"symbol", deliver["tradeSymbol"]}, {"units", std::min(left, volume)}});
    ASSERT_EQ(r.Status, 201) << r.Text;
  }
  // Holds back one unit so that the contract stays incomplete. That sets up the refusals below:
  // fulfilling too early, then delivering 2 with only 1 aboard.
  Json first = {
      {"shipSymbol", "COURIER-1"}, {"tradeSymbol", deliver["tradeSymbol"]}, {"units", units - 1}};
  Reply part = Http().Post(base + "/deliver", token, first);
  ASSERT_EQ(part.Status, 200) << part.Text;
  EXPECT_EQ(part.data()["contract"]["terms"]["deliver"][0]["unitsFulfilled"], units - 1);
  EXPECT_EQ(part.data()["cargo"]["units"], 1);
  EXPECT_EQ(Http().Post(base + "/fulfill", token).Code(), 4511);
  first["units"] = 2;
  EXPECT_EQ(Http().Post(base + "/deliver", token, first).Code(), 4219);
  first["units"] = 1;
  ASSERT_EQ(Http().Post(base + "/deliver", token, first).Status, 200);
  // Read again because the purchases have changed the balance since the contract was accepted.
  credits = Http().Get("/v2/my/agent", token).data()["credits"];
  Reply done = Http().Post(base + "/fulfill", token);
  ASSERT_EQ(done.Status, 200) << done.Text;
  EXPECT_EQ(done.data()["contract"]["fulfilled"], true);
  EXPECT_EQ(done.data()["agent"]["credits"],
            credits + contract["terms"]["payment"]["onFulfilled"].get<int64_t>());
  // The second attempt must be refused, so the final payment cannot be collected twice.
  EXPECT_EQ(Http().Post(base + "/fulfill", token).Code(), 4504);
}

TEST_F(SimHttp, ResetRetiresTokensAndTheResettingStateAnswers3100) {
  Start({"--reset-date", "2031-02-03"});
  const std::string old_token = Http().Register("PHOENIX");
  // Control calls under /_sim take no token.
  Reply reset = Http().Post("/_sim/reset", "");
  ASSERT_EQ(reset.Status, 200) << reset.Text;
  Reply status = Http().Get("/v2");
  EXPECT_NE(status.JSON["resetDate"], "2031-02-03");
  EXPECT_EQ(status.JSON["resetDate"], reset.data()["resetDate"]);
  Reply refused = Http().Get("/v2/my/agent", old_token);
  EXPECT_EQ(refused.Status, 401);
  // A token from before the reset is told apart from one that was never issued, which gets 4101
  // below. A client can thus see that it has to register again.
  EXPECT_EQ(refused.Code(), 4107);
  EXPECT_EQ(Http().Get("/v2/my/agent", "never-issued").Code(), 4101);
  // The same symbol is free again, so the reset has removed the old agent.
  const std::string token = Http().Register("PHOENIX");
  EXPECT_EQ(Http().Get("/v2/my/agent", token).Status, 200);
  // A second reset, even on the same day, moves the date again.
  Http().Post("/_sim/reset", "");
  EXPECT_NE(Http().Get("/v2").JSON["resetDate"], status.JSON["resetDate"]);

  ASSERT_EQ(Http().Post("/_sim/resetting", "", Json{{"on", true}}).Status, 200);
  Reply down = Http().Get("/v2");
  EXPECT_EQ(down.Code(), 3100);
  EXPECT_EQ(
      Http()
          .Post("/v2/register", "sim-account-token", Json{{"faction", "COSMIC"}, {"symbol", "X1X"}})
          .Status,
      503);
  // Control calls must keep working while the API is in the resetting state, or it could not be
  // switched off again.
  Http().Post("/_sim/resetting", "", Json{{"on", false}});
  EXPECT_EQ(Http().Get("/v2").Status, 200);

  ASSERT_EQ(Http().Post("/_sim/next-reset", "", Json{{"at", "2031-03-01T12:00:00Z"}}).Status, 200);
  // Compares points in time and not text, so the server may write the same moment in another form,
  // for example with a fraction.
  EXPECT_EQ(Time(Http().Get("/v2").JSON["serverResets"]["next"]),
            Time(Json("2031-03-01T12:00:00Z")));
  EXPECT_EQ(Http().Post("/_sim/next-reset", "", Json{{"at", "soon"}}).Status, 400);
}

TEST_F(SimHttp, InjectedFaultsOfEveryKind) {
  Start({});
  const std::string token = Http().Register("FAULTY");
  // Plain library clients are used for the faulted calls because Client itself fails the test on a
  // broken body or a missing answer, which is what is wanted here.
  httplib::Client raw("127.0.0.1", sim_->Port);
  raw.set_read_timeout(10, 0);
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  // Each call replaces the whole set of faults: the second one names no statuses, and the next
  // answer has to be a 200 again.
  auto faults = [&](const Json& f) { ASSERT_EQ(Http().Post("/_sim/faults", "", f).Status, 200); };

  faults({{"rate", 1.0}, {"statuses", {502}}});
  auto orbit = raw.Post("/v2/my/ships/FAULTY-1/orbit", auth, "{}", "application/json");
  ASSERT_TRUE(orbit);
  EXPECT_EQ(orbit->status, 502);
  faults({{"malformed_rate", 1.0}});
  auto cut = raw.Get("/v2/my/agent", auth);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  // The status says success, so only parsing the body reveals this fault.
  EXPECT_TRUE(Json::parse(cut->body, nullptr, false).is_discarded()) << cut->body;
  faults({{"delay_ms", 300}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Http().Get("/v2/my/agent", token).Status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  faults({{"hang_rate", 1.0}, {"hang_ms", 500}});
  t0 = std::chrono::steady_clock::now();
  std::thread other([&] {
    Client c(sim_->Port);  // control calls are never faulted, nor held up by a hung call
    EXPECT_EQ(c.Get("/_sim/stats").Status, 200);
  });
  // The hung call runs on this thread while the other one asks for statistics, so the two overlap
  // on separate connections.
  httplib::Client hung("127.0.0.1", sim_->Port);
  hung.set_read_timeout(10, 0);
  auto nothing = hung.Get("/v2/my/agent", auth);
  other.join();
  // A hung call ends without any response, and the elapsed time shows it was held for at least the
  // 500 ms asked for.
  EXPECT_FALSE(nothing);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  // An empty object clears all faults, so the checks below get regular answers.
  faults(Json::object());
  // The faulted orbit changed nothing.
  EXPECT_EQ(Http().Get("/v2/my/ships/FAULTY-1", token).data()["nav"]["status"], "DOCKED");
  // A rate needs a list of statuses to choose from, and a rate above 1 is refused even when it has
  // one.
  EXPECT_EQ(Http().Post("/_sim/faults", "", Json{{"rate", 0.5}}).Status, 400);
  EXPECT_EQ(Http().Post("/_sim/faults", "", Json{{"rate", 2}, {"statuses", {500}}}).Status, 400);
}

TEST_F(SimHttp, OracleBoundsTheBestTradeCycle) {
  Start({"--seed", "4"});
  // The token is not needed: the oracle is asked about an agent by symbol, but that agent must
  // exist.
  Http().Register("SEER");
  Reply small = Http().Get("/_sim/oracle?agent=SEER&cargo=10&speed=10");
  ASSERT_EQ(small.Status, 200) << small.Text;
  EXPECT_GT(small.data()["profitPerHour"], 0.0);
  const Json& route = small.data()["route"];
  EXPECT_GT(route["sellPrice"], route["purchasePrice"]);
  Reply big = Http().Get("/_sim/oracle?agent=SEER&cargo=40&speed=30");
  // A ship with a larger hold and more speed must have the higher bound.
  EXPECT_GT(big.data()["profitPerHour"], small.data()["profitPerHour"]);
  EXPECT_EQ(Http().Get("/_sim/oracle?agent=NOBODY&cargo=40&speed=30").Status, 404);
  EXPECT_EQ(Http().Get("/_sim/oracle?agent=SEER&cargo=0&speed=30").Status, 400);

  // The sustainable figures ride along; the fleet form only when asked for.
  const Json& sustainable = big.data()["sustainable"];
  EXPECT_GT(sustainable["profitPerHour"], 0.0);
  // The sustainable figure has to stay below the best single cycle, and the rested one may not be
  // lower than the sustainable one.
  EXPECT_LT(sustainable["profitPerHour"], big.data()["profitPerHour"]);
  EXPECT_GE(sustainable["restedProfitPerHour"], sustainable["profitPerHour"]);
  // Allows at most one call per game second within a cycle: one with 12 calls must last at least
  // 12 seconds.
  EXPECT_GE(sustainable["cycle"]["cycleGameSeconds"].get<double>(),
            sustainable["cycle"]["calls"]["total"].get<double>());
  EXPECT_FALSE(sustainable.contains("fleet"));
  Reply fleet = Http().Get("/_sim/oracle?agent=SEER&cargo=40&speed=30&ships=3&fuel=400");
  ASSERT_EQ(fleet.Status, 200) << fleet.Text;
  const Json& bound = fleet.data()["sustainable"]["fleet"];
  // Three ships can at best earn three times what one does; the 0.01 absorbs rounding in the
  // reported figures.
  EXPECT_LE(bound["profitPerHour"].get<double>(),
            3 * sustainable["profitPerHour"].get<double>() + 0.01);
  EXPECT_LE(bound["callsPerSecond"].get<double>(), 1.0);
  EXPECT_FALSE(bound["assumes"].empty());
  // The fleet form for given hulls: a fleet of one is the single-ship figure.
  Reply hulls = Http().Get("/_sim/oracle?agent=SEER&fleet=40:30:400");
  ASSERT_EQ(hulls.Status, 200) << hulls.Text;
  const Json& of_one = hulls.data()["sustainable"]["fleet"];
  // Exact equality holds only if 40:30:400 means the same ship as cargo=40&speed=30. That query
  // gave no fuel, so its default has to lead to the same result as 400.
  EXPECT_EQ(of_one["profitPerHour"], sustainable["profitPerHour"]);
  EXPECT_EQ(of_one["trading"].size(), 1u);
  EXPECT_FALSE(of_one["assumes"].empty());
  Reply mixed = Http().Get("/_sim/oracle?agent=SEER&fleet=40:30:400,40:30:400,80:10:600");
  ASSERT_EQ(mixed.Status, 200) << mixed.Text;
  EXPECT_EQ(mixed.data()["sustainable"]["fleet"]["ships"], 3);
  // Covers a fleet mixed with ships, an empty list, missing and surplus fields, a trailing comma,
  // values out of range and wrong separators. One bad hull spoils the list, even after a good one.
  for (const char* bad :
       {"fleet=40:30:400&ships=2", "fleet=", "fleet=40:30", "fleet=40:30:400,", "fleet=0:30:400",
        "fleet=40:30:-1", "fleet=40:30:400:1", "fleet=40;30;400", "fleet=40:30:400,x"}) {
    EXPECT_EQ(Http().Get(std::string("/_sim/oracle?agent=SEER&") + bad).Status, 400) << bad;
  }
  // The base query is valid, so each refusal is due to the added parameter alone.
  for (const char* bad : {"ships=0", "ships=101", "fuel=-1", "ships=x"}) {
    EXPECT_EQ(Http().Get(std::string("/_sim/oracle?agent=SEER&cargo=40&speed=30&") + bad).Status,
              400)
        << bad;
  }
}

}  // namespace
}  // namespace sim
