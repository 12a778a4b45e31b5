#include "api/call_counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.h"

namespace api {
namespace {

using ::testing::ElementsAre;

// A transport that answers every request with the status it is given for the request's
// method, or fails without an answer for the path that contains `unreachable`.
HttpRequestDoer ScriptedDoer(std::string unreachable) {
  return [unreachable](std::stop_token, const HTTPRequest& req) -> Answer {
    if (req.URL.find(unreachable) != std::string::npos) {
      return core::Fail(core::Error("connection refused"));
    }
    auto resp = std::make_shared<HTTPResponse>();
    resp->StatusCode = req.Method == "GET" ? 200 : 201;
    resp->Method = req.Method;
    resp->URL = req.URL;
    resp->Body = "{}";
    return HTTPResponsePtr(std::move(resp));
  };
}

TEST(CallCounterTest, ClientCountsEachCallUnderItsOperationAndOutcome) {
  auto counter = std::make_shared<CallCounter>();
  auto made = Client::New("http://127.0.0.1:1/v2",
                          {WithHTTPClient(ScriptedDoer("UNREACHABLE")), WithCallCounter(counter)});
  ASSERT_TRUE(made) << made.error().Message();
  Client& client = **made;
  const std::stop_token stop;

  (void)client.NavigateShip(stop, "SHIP-1", "X1-A1", {});
  (void)client.NavigateShip(stop, "SHIP-2", "X1-B2", {});
  (void)client.GetMarket(stop, "X1", "X1-A1", {});
  (void)client.OrbitShip(stop, "UNREACHABLE", {});
  // A request its editor refuses never leaves, so it is not a call.
  (void)client.DockShip(stop, "SHIP-1", {[](std::stop_token, HTTPRequest&) -> core::Result<void> {
                          return core::Fail(core::Error("no token"));
                        }});

  // Ship and waypoint symbols never become part of the operation.
  EXPECT_THAT(counter->Counts(),
              ElementsAre(CallCount{"get_market", 200, 1}, CallCount{"navigate_ship", 201, 2},
                          CallCount{"orbit_ship", kNoAnswer, 1}));
  EXPECT_EQ(counter->Count("navigate_ship", 201), 2u);
  EXPECT_EQ(counter->Count("dock_ship", 201), 0u);
}

}  // namespace
}  // namespace api
