/*
 * Checks the client from both sides: what reaches the wire for each operation, and what the caller
 * gets back for each kind of answer. Most tests run a GameStub on a local port, set its answer,
 * call through the parsing layer and then compare the requests the stub recorded. Where a stub
 * cannot show the point, a test passes its own doer, either wrapped around the real transport to
 * read a request's flags or in place of it to fake an answer. The stub's handler and the test body
 * share state under the stub's mutex.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "api/testing/stub_server.h"
#include "core/time_text.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What the stub server saw of one request.
struct Seen {
  // Compared exactly with the table's method, in capitals.
  std::string Method;
  std::string Target;  // raw path and query, as sent
  std::string Body;
  // Absent and empty are kept apart: nullopt means the header was not sent at all.
  std::optional<std::string> ContentType;
  // A list, so that a header sent twice shows up as two entries.
  std::vector<std::string> Authorization;
  bool OtherAuthorization = false;
};

// A game stand-in that records every request and answers each with the configured
// status, content type and body.
class GameStub {
 public:
  // Routes are registered before the server starts, so no request can arrive without a handler.
  GameStub() {
    // Handles every route and takes the lock for its whole body, so recording a request and
    // choosing its answer happen as one step.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Seen s{req.method, req.target, req.body, std::nullopt, {}, false};
      // Asks for presence first, since httplib returns an empty string for a missing header.
      if (req.has_header("Content-Type")) s.ContentType = req.get_header_value("Content-Type");
      // httplib keeps headers in a multimap, so this range yields each Authorization line
      // received.
      for (auto [it, end] = req.headers.equal_range("Authorization"); it != end; ++it) {
        s.Authorization.push_back(it->second);
      }
      s.OtherAuthorization = req.has_header("Proxy-Authorization");
      seen_.push_back(std::move(s));
      res.status = status_;
      res.set_content(body_, content_type_);
    };
    // GET, POST and PATCH are the methods the operations use; a request with another method would
    // not be recorded.
    server_.Routes().Get("/.*", record);
    server_.Routes().Post("/.*", record);
    server_.Routes().Patch("/.*", record);
    server_.Start();
  }

  // Holds for all later requests until it is called again. Before the first call the stub answers
  // 200 with "{}" as JSON.
  void Answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }

 private:
  testing::StubServer server_;
  std::mutex mu_;
  std::vector<struct Seen> seen_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
};

std::shared_ptr<ClientWithResponses> AgentClient(const std::string& base_url,
                                                 const std::string& token = "agent-tok",
                                                 std::shared_ptr<CallCounter> counter = nullptr) {
  // Shorter limits than the defaults, so a stuck server fails a test within seconds.
  auto c = NewAPIClient(base_url, token, NewHTTPClient(5s, 2s), std::move(counter));
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return.
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// The half second in the expiration lets the tests see that the fraction survives: it must go out
// as "12:30:00.5Z".
Survey SampleSurvey() {
  return Survey{"SIG-1",
                "X1-AB12-C3",
                {{"IRON_ORE"}, {"ICE_WATER"}},
                *core::ParseRFC3339("2026-03-01T12:30:00.5Z"),
                "SMALL"};
}

// The names the metrics count each operation's calls under.
const std::map<std::string, std::string> kCountedAs = {
    {"GetMyAgent", "get_my_agent"},
    {"GetContracts", "get_contracts"},
    {"AcceptContract", "accept_contract"},
    {"DeliverContract", "deliver_contract"},
    {"FulfillContract", "fulfill_contract"},
    {"GetMyShips", "get_my_ships"},
    {"PurchaseShip", "purchase_ship"},
    {"GetMyShip", "get_my_ship"},
    {"DockShip", "dock_ship"},
    {"ExtractResources", "extract_resources"},
    {"ExtractResourcesWithSurvey", "extract_resources_with_survey"},
    {"Jettison", "jettison"},
    {"PatchShipNav", "patch_ship_nav"},
    {"NavigateShip", "navigate_ship"},
    {"OrbitShip", "orbit_ship"},
    {"PurchaseCargo", "purchase_cargo"},
    {"RefuelShip", "refuel_ship"},
    {"SellCargo", "sell_cargo"},
    {"SiphonResources", "siphon_resources"},
    {"CreateSurvey", "create_survey"},
    {"Register", "register"},
    {"GetSystemWaypoints", "get_system_waypoints"},
    {"GetMarket", "get_market"},
    {"GetShipyard", "get_shipyard"},
};

// The operations the game may perform twice without harm, whose requests may ride a
// kept connection; every other one must go out on a connection of its own.
const std::set<std::string> kRepeatable = {
    "GetMyAgent", "GetContracts", "GetMyShips",         "GetMyShip", "DockShip",
    "OrbitShip",  "PatchShipNav", "GetSystemWaypoints", "GetMarket", "GetShipyard",
};

// Makes each call once, in table order, and then compares the i-th case with the i-th request,
// both as it left the client and as the stub received it.
TEST(ClientTest, EveryOperationsRequestOnTheWire) {
  GameStub stub;
  auto counter = std::make_shared<CallCounter>();
  std::vector<bool> repeatable;  // as each request left the client
  auto created = NewAPIClient(
      stub.URL("/v2"), "agent-tok",
      [&repeatable, inner = NewHTTPClient(5s, 2s)](std::stop_token stop, const HTTPRequest& r) {
        repeatable.push_back(r.Repeatable);
        return inner(std::move(stop), r);
      },
      counter);
  ASSERT_TRUE(created) << created.error().Message();
  auto api = *created;
  std::stop_token st;
  const std::string ship = "HAL 1/ä?";  // escaped as one path segment
  // By bytes: the space is %20, "/" is %2F, "ä" is %C3%A4 and "?" is %3F. An unescaped "/" or "?"
  // would change the path or start a query. In JSON bodies the same symbol appears unescaped.
  const std::string esc = "HAL%201%2F%C3%A4%3F";
  struct Case {
    // The text up to the first space is the operation's name and the key into kCountedAs and
    // kRepeatable; what follows only tells the variants apart.
    std::string Name;
    std::function<bool()> Call;  // whether the call returned a record
    std::string Method;
    std::string Target;
    std::optional<std::string> Body;  // nullopt: no body and no content type
  };
  // Expected bodies and queries list their keys in sorted order, not in argument order: RefuelShip
  // called with 100 and true expects "fromCargo" before "units". Optional arguments left out must
  // not appear, so a plain refuel sends "{}".
  const std::vector<Case> cases = {
      {"GetMyAgent", [&] { return bool(api->GetMyAgentWithResponse(st)); }, "GET", "/v2/my/agent",
       std::nullopt},
      {"GetContracts", [&] { return bool(api->GetContractsWithResponse(st, {.Limit = 20})); },
       "GET", "/v2/my/contracts?limit=20", std::nullopt},
      {"AcceptContract", [&] { return bool(api->AcceptContractWithResponse(st, "c-1")); }, "POST",
       "/v2/my/contracts/c-1/accept", std::nullopt},
      {"DeliverContract",
       [&] { return bool(api->DeliverContractWithResponse(st, "c-1", ship, "IRON_ORE", 30)); },
       "POST", "/v2/my/contracts/c-1/deliver",
       R"({"shipSymbol":"HAL 1/ä?","tradeSymbol":"IRON_ORE","units":30})"},
      {"FulfillContract", [&] { return bool(api->FulfillContractWithResponse(st, "c-1")); }, "POST",
       "/v2/my/contracts/c-1/fulfill", std::nullopt},
      {"GetMyShips unset", [&] { return bool(api->GetMyShipsWithResponse(st, {})); }, "GET",
       "/v2/my/ships", std::nullopt},
      {"GetMyShips paged",
       [&] { return bool(api->GetMyShipsWithResponse(st, {.Page = 2, .Limit = 20})); }, "GET",
       "/v2/my/ships?limit=20&page=2", std::nullopt},
      {"PurchaseShip",
       [&] { return bool(api->PurchaseShipWithResponse(st, "SHIP_PROBE", "X1-AB12-C3")); }, "POST",
       "/v2/my/ships", R"({"shipType":"SHIP_PROBE","waypointSymbol":"X1-AB12-C3"})"},
      {"GetMyShip", [&] { return bool(api->GetMyShipWithResponse(st, ship)); }, "GET",
       "/v2/my/ships/" + esc, std::nullopt},
      {"DockShip", [&] { return bool(api->DockShipWithResponse(st, ship)); }, "POST",
       "/v2/my/ships/" + esc + "/dock", std::nullopt},
      {"ExtractResources", [&] { return bool(api->ExtractResourcesWithResponse(st, ship)); },
       "POST", "/v2/my/ships/" + esc + "/extract", "{}"},
      {"ExtractResources with survey",
       [&] { return bool(api->ExtractResourcesWithResponse(st, ship, SampleSurvey())); }, "POST",
       "/v2/my/ships/" + esc + "/extract",
       R"({"survey":{"deposits":[{"symbol":"IRON_ORE"},{"symbol":"ICE_WATER"}],)"
       R"("expiration":"2026-03-01T12:30:00.5Z","signature":"SIG-1","size":"SMALL",)"
       R"("symbol":"X1-AB12-C3"}})"},
      {"ExtractResourcesWithSurvey",
       [&] { return bool(api->ExtractResourcesWithSurveyWithResponse(st, ship, SampleSurvey())); },
       "POST", "/v2/my/ships/" + esc + "/extract/survey",
       R"({"deposits":[{"symbol":"IRON_ORE"},{"symbol":"ICE_WATER"}],)"
       R"("expiration":"2026-03-01T12:30:00.5Z","signature":"SIG-1","size":"SMALL",)"
       R"("symbol":"X1-AB12-C3"})"},
      {"Jettison", [&] { return bool(api->JettisonWithResponse(st, ship, "ICE_WATER", 3)); },
       "POST", "/v2/my/ships/" + esc + "/jettison", R"({"symbol":"ICE_WATER","units":3})"},
      {"PatchShipNav", [&] { return bool(api->PatchShipNavWithResponse(st, ship, "CRUISE")); },
       "PATCH", "/v2/my/ships/" + esc + "/nav", R"({"flightMode":"CRUISE"})"},
      {"NavigateShip", [&] { return bool(api->NavigateShipWithResponse(st, ship, "X1-AB12-C3")); },
       "POST", "/v2/my/ships/" + esc + "/navigate", R"({"waypointSymbol":"X1-AB12-C3"})"},
      {"OrbitShip", [&] { return bool(api->OrbitShipWithResponse(st, ship)); }, "POST",
       "/v2/my/ships/" + esc + "/orbit", std::nullopt},
      {"PurchaseCargo",
       [&] { return bool(api->PurchaseCargoWithResponse(st, ship, "IRON_ORE", 10)); }, "POST",
       "/v2/my/ships/" + esc + "/purchase", R"({"symbol":"IRON_ORE","units":10})"},
      {"RefuelShip", [&] { return bool(api->RefuelShipWithResponse(st, ship)); }, "POST",
       "/v2/my/ships/" + esc + "/refuel", "{}"},
      {"RefuelShip from cargo",
       [&] { return bool(api->RefuelShipWithResponse(st, ship, 100, true)); }, "POST",
       "/v2/my/ships/" + esc + "/refuel", R"({"fromCargo":true,"units":100})"},
      {"SellCargo", [&] { return bool(api->SellCargoWithResponse(st, ship, "IRON_ORE", 10)); },
       "POST", "/v2/my/ships/" + esc + "/sell", R"({"symbol":"IRON_ORE","units":10})"},
      {"SiphonResources", [&] { return bool(api->SiphonResourcesWithResponse(st, ship)); }, "POST",
       "/v2/my/ships/" + esc + "/siphon", std::nullopt},
      {"CreateSurvey", [&] { return bool(api->CreateSurveyWithResponse(st, ship)); }, "POST",
       "/v2/my/ships/" + esc + "/survey", std::nullopt},
      {"Register", [&] { return bool(api->RegisterWithResponse(st, "COSMIC", "HALCYRA")); }, "POST",
       "/v2/register", R"({"faction":"COSMIC","symbol":"HALCYRA"})"},
      {"GetSystemWaypoints",
       [&] {
         return bool(api->GetSystemWaypointsWithResponse(st, "X1-AB12", {.Page = 1, .Limit = 20}));
       },
       "GET", "/v2/systems/X1-AB12/waypoints?limit=20&page=1", std::nullopt},
      {"GetMarket", [&] { return bool(api->GetMarketWithResponse(st, "X1-AB12", "X1-AB12-C3")); },
       "GET", "/v2/systems/X1-AB12/waypoints/X1-AB12-C3/market", std::nullopt},
      {"GetShipyard",
       [&] { return bool(api->GetShipyardWithResponse(st, "X1-AB12", "X1-AB12-C3")); }, "GET",
       "/v2/systems/X1-AB12/waypoints/X1-AB12-C3/shipyard", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each call is counted once, under its operation's name.
    const std::string& counted = kCountedAs.at(c.Name.substr(0, c.Name.find(' ')));
    // Read before each call because variants share a counter: the paged GetMyShips case takes it
    // from 1 to 2.
    const uint64_t before = counter->Count(counted, 200);
    // The stub answers 200 even to operations that succeed with 201; those still return a record,
    // just not a decoded one, so every case counts under 200.
    EXPECT_TRUE(c.Call()) << c.Name;
    EXPECT_EQ(counter->Count(counted, 200), before + 1) << c.Name;
  }
  // Counts has one entry for each pair of operation and outcome, so this also fails if a call was
  // counted under a second status.
  EXPECT_EQ(counter->Counts().size(), kCountedAs.size());  // every operation was called

  auto seen = stub.Requests();
  // These two must stop the test on a mismatch, since the loop below indexes all three lists with
  // the same i.
  ASSERT_EQ(seen.size(), cases.size());
  ASSERT_EQ(repeatable.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const struct Seen& s = seen[i];
    EXPECT_EQ(repeatable[i], kRepeatable.contains(c.Name.substr(0, c.Name.find(' ')))) << c.Name;
    EXPECT_EQ(s.Method, c.Method) << c.Name;
    EXPECT_EQ(s.Target, c.Target) << c.Name;
    EXPECT_EQ(s.Body, c.Body.value_or("")) << c.Name;
    // For a bodiless POST, Send sets an empty Content-Type; what is checked here is that no such
    // header reaches the server.
    EXPECT_EQ(s.ContentType, c.Body ? std::optional<std::string>("application/json") : std::nullopt)
        << c.Name;
    // Comparing the whole list proves there is exactly one Authorization header, not merely a
    // correct one among several.
    EXPECT_EQ(s.Authorization, std::vector<std::string>{"Bearer agent-tok"}) << c.Name;
    EXPECT_FALSE(s.OtherAuthorization) << c.Name;
  }
}

// The operation's path must land below the base path with exactly one slash between them, whether
// or not the base ends in one, and a query on the base must disappear.
TEST(ClientTest, BaseURLsResolveBelowTheirPath) {
  GameStub stub;
  for (const auto& [base, target] : std::vector<std::pair<std::string, std::string>>{
           {stub.URL("/v2"), "/v2/my/agent"},
           {stub.URL("/v2/"), "/v2/my/agent"},
           {stub.URL("/api/v2?x=1"), "/api/v2/my/agent"},
           {stub.URL(""), "/my/agent"}}) {
    ASSERT_TRUE(AgentClient(base)->GetMyAgentWithResponse({})) << base;
    EXPECT_EQ(stub.Requests().back().Target, target) << base;
  }
  // Both are refused while the client is being built, by the trial request in Client::New, before
  // any call is made.
  EXPECT_FALSE(NewAPIClient("ftp://127.0.0.1/v2", "tok"));
  EXPECT_FALSE(NewAPIClient("not a url", "tok"));
}

// Its line breaks and spacing matter: the tests compare Body with this text byte for byte. It also
// carries members no test reads, such as "events".
constexpr const char* kNavAnswer = R"({"data": {"nav": {"waypointSymbol": "X1-AB12-C3",
    "status": "IN_TRANSIT", "flightMode": "CRUISE",
    "route": {"destination": {"symbol": "X1-AB12-C3"}, "arrival": "2026-03-01T12:01:05Z"}},
    "fuel": {"current": 310, "capacity": 400}, "events": []}})";

// Changes one thing at a time (status, content type, body) and checks which answers yield a
// decoded member, a bare record or an error.
TEST(ClientTest, OnlyTheSuccessStatusWithJSONIsDecoded) {
  GameStub stub;
  auto api = AgentClient(stub.URL("/v2"));

  stub.Answer(200, kNavAnswer);
  auto ok = api->NavigateShipWithResponse({}, "HAL-1", "X1-AB12-C3");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->JSON200);
  EXPECT_EQ(ok->JSON200->Data.Nav.Route.Destination.Symbol, "X1-AB12-C3");
  EXPECT_EQ(ok->JSON200->Data.Nav.Route.Arrival, *core::ParseRFC3339("2026-03-01T12:01:05Z"));
  EXPECT_EQ(ok->JSON200->Data.Fuel.Current, 310);
  EXPECT_EQ(ok->Body, kNavAnswer);
  // Parse copies the text into the record, so both places must hold it.
  EXPECT_EQ(ok->HTTPResponse->Body, kNavAnswer);  // still readable for the dispatcher
  EXPECT_EQ(ok->HTTPResponse->Status, "200 OK");

  stub.Answer(201, kNavAnswer);  // navigation succeeds with 200 only
  auto created = api->NavigateShipWithResponse({}, "HAL-1", "X1-AB12-C3");
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->JSON200);
  EXPECT_EQ(created->StatusCode(), 201);
  EXPECT_EQ(created->Body, kNavAnswer);

  // Sent twice with the same content, so the status alone decides whether it is decoded.
  const std::string trade = R"({"data": {"agent": {"credits": 174000},
      "transaction": {"units": 10, "pricePerUnit": 100, "totalPrice": 1000,
                      "timestamp": "2026-03-01T12:00:00Z"}}})";
  stub.Answer(200, trade);  // a purchase succeeds with 201 only
  auto bought = api->PurchaseCargoWithResponse({}, "HAL-1", "IRON_ORE", 10);
  ASSERT_TRUE(bought);
  EXPECT_FALSE(bought->JSON201);
  stub.Answer(201, trade);
  bought = api->PurchaseCargoWithResponse({}, "HAL-1", "IRON_ORE", 10);
  ASSERT_TRUE(bought && bought->JSON201);
  EXPECT_EQ(bought->JSON201->Data.Agent.Credits, 174000);
  EXPECT_EQ(bought->JSON201->Data.Transaction.TotalPrice, 1000);

  // The right status with the wrong content type: the body would decode, but it must come back
  // only as text.
  stub.Answer(200, kNavAnswer, "text/plain");
  auto plain = api->NavigateShipWithResponse({}, "HAL-1", "X1-AB12-C3");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->JSON200);
  EXPECT_EQ(plain->Body, kNavAnswer);

  const std::string refusal = R"({"error": {"code": 4236, "message": "ship is docked"}})";
  stub.Answer(400, refusal);
  auto refused = api->NavigateShipWithResponse({}, "HAL-1", "X1-AB12-C3");
  ASSERT_TRUE(refused);  // a refusal is an answer, not an error
  EXPECT_FALSE(refused->JSON200);
  EXPECT_EQ(refused->HTTPResponse->StatusCode, 400);
  EXPECT_EQ(refused->HTTPResponse->Status, "400 Bad Request");
  EXPECT_EQ(refused->Body, refusal);

  // Right status and type, but a time that does not parse: the one case here that gives an error
  // instead of a record.
  stub.Answer(200, R"({"data": {"nav": {"route": {"arrival": "tomorrow"}}}})");
  auto bad = api->NavigateShipWithResponse({}, "HAL-1", "X1-AB12-C3");
  ASSERT_FALSE(bad);
  // The message names the operation and the full path to the member that failed.
  EXPECT_THAT(bad.error().Message(),
              HasSubstr("decode NavigateShip answer: data.nav.route.arrival: parse time"));
  // The answer that reached the game travels with the error.
  const auto* undecodable = core::As<UndecodableAnswer>(bad.error());
  // Stops the test on null, because the next line reads through the pointer.
  ASSERT_NE(undecodable, nullptr);
  EXPECT_EQ(undecodable->Response->StatusCode, 200);
}

TEST(ClientTest, EditorsRunInOrderAndTheirFailureEndsTheCall) {
  GameStub stub;
  std::vector<std::string> order;
  // The order list is captured by reference and shared, the name by value, so each editor keeps
  // its own after note returns.
  auto note = [&order](std::string name) -> RequestEditorFn {
    return [&order, name](std::stop_token, HTTPRequest& r) -> core::Result<void> {
      order.push_back(name);
      r.Headers.emplace_back("X-" + name, "1");
      return core::Ok();
    };
  };
  auto client = NewClientWithResponses(
      stub.URL("/v2"), {WithRequestEditorFn(note("a")), WithRequestEditorFn(note("b"))});
  ASSERT_TRUE(client);
  // "c" is given for this call only and must run after the two the client was built with.
  ASSERT_TRUE((*client)->GetMyAgentWithResponse({}, {note("c")}));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  RequestEditorFn refuse = [](std::stop_token, HTTPRequest&) -> core::Result<void> {
    return core::Fail("no token");
  };
  // "a" and "b" run again before the refusal and add to the order list, which is why that list is
  // compared before this call.
  auto failed = (*client)->GetMyAgentWithResponse({}, {refuse});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no token");
  // The one request is the successful call's.
  EXPECT_EQ(stub.Requests().size(), 1u);  // nothing was sent
}

TEST(ClientTest, TransportFailuresAreErrors) {
  // Nothing listens on the port of a stopped server.
  std::string dead_url;
  {
    // Leaving the block destroys the server and frees its port; only the URL text lives on.
    testing::StubServer dead;
    dead.Start();
    dead_url = dead.URL("/v2");
  }
  auto unreachable = AgentClient(dead_url)->GetMyAgentWithResponse({});
  ASSERT_FALSE(unreachable);
  // A transport error names the method and the full URL that was tried.
  EXPECT_THAT(unreachable.error().Message(), HasSubstr("GET " + dead_url + "/my/agent"));

  // A server that does not answer within the request time limit.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Declared after the mutex, condition variable and flag that its handler uses by reference, so
  // it is destroyed before them.
  testing::StubServer slow;
  slow.Routes().Get("/v2/my/agent", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Holds the answer back until the test sets the flag. The predicate covers both a spurious
    // wake-up and a flag set before the wait began.
    cv.wait(lock, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  slow.Start();
  // With the default limits this call would hang for a full minute before it failed.
  auto client = NewAPIClient(slow.URL("/v2"), "tok", NewHTTPClient(200ms, 200ms));
  ASSERT_TRUE(client);
  auto timed_out = (*client)->GetMyAgentWithResponse({});
  {
    // The handler is released before the result is asserted: a failing ASSERT leaves the test at
    // once, and the handler would still be waiting.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(timed_out);
  // Matches the error itself and not its text, which is how a caller tells a time-out from other
  // transport failures.
  EXPECT_TRUE(core::Is(timed_out.error(), kErrRequestTimeout)) << timed_out.error().Message();
}

TEST(ClientTest, StatusTextComesFromTheTableWhenTheAnswerHasNoPhrase) {
  // An HTTP/2 answer: the status line carries the code alone.
  HttpRequestDoer h2 = [](std::stop_token, const HTTPRequest& r) -> Answer {
    auto resp = std::make_shared<HTTPResponse>();
    resp->StatusCode = 409;
    // Equal to the bare code, which Send treats like an empty phrase and replaces.
    resp->Status = "409";
    resp->Method = r.Method;
    resp->URL = r.URL;
    resp->Body = R"({"error":{"code":4111}})";
    resp->Headers = {{"content-type", "application/json"}};
    return HTTPResponsePtr(resp);
  };
  // The doer answers by itself, so nothing goes out on the network and the host need not exist.
  auto client = NewAPIClient("https://api.kosmara.example/v2", "tok", h2);
  ASSERT_TRUE(client);
  auto r = (*client)->RegisterWithResponse({}, "COSMIC", "HALCYRA");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HTTPResponse->Status, "409 Conflict");
  // The doer copied the request's URL into its answer, so this checks how the base and the path
  // were joined.
  EXPECT_EQ(r->HTTPResponse->URL, "https://api.kosmara.example/v2/register");
  EXPECT_EQ(r->Body, R"({"error":{"code":4111}})");

  EXPECT_EQ(StatusText(400), "400 Bad Request");
  EXPECT_EQ(StatusText(429), "429 Too Many Requests");
  // A code missing from the table gives the number alone, with no trailing space.
  EXPECT_EQ(StatusText(599), "599");
}

}  // namespace
}  // namespace api
