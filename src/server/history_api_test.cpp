/*
 * Runs the history routes over real HTTP, from the query string through the providers and a
 * migrated temporary database to the JSON body. The fixture starts a server on its own thread, and
 * the tests insert rows directly with SQL before they ask for them. The manual clock stands at
 * 12:00:30, half a minute past the newest sample, so window edges fall between minute samples and
 * the expected values can be worked out by hand.
 */
#include "server/history_api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/time_text.h"
#include "db/testing/temp_db.h"
#include "server/server.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

// The dashboard server over a migrated database on a manual clock, with the history
// routes wired as the program wires them.
class HistoryRoutesTest : public ::testing::Test {
 protected:
  // Asks for port 0 so the system picks a free one, then polls until the serving thread has
  // published it. The wait is bounded at 10000 sleeps of 1 ms, so a server that fails to start
  // fails the test instead of hanging it.
  void SetUp() override {
    ASSERT_TRUE(db_);
    server_ = std::make_unique<Server>("127.0.0.1:0", bus_, std::nullopt,
                                       Providers{.History = CreditHistoryProvider(*db_, clock_),
                                                 .Trades = TradeLedgerProvider(*db_, clock_)},
                                       clock_);
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    for (int i = 0; i < 10000 && server_->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(server_->Port(), 0);
  }
  // Shutdown has to come before the join, since the thread stays inside ListenAndServe until then.
  // The join is needed because destroying a joinable std::thread ends the process.
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(20, 0);
    return c.Get(path.c_str());
  }

  // Uses EXPECT because ASSERT macros cannot return from a function with a result. A request
  // without a response yields a null Json, after the failure has been recorded.
  Json GetJSON(const std::string& path) {
    auto res = Get(path);
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return Json::parse(res->body);
  }

  void Sample(core::TimePoint minute, int64_t credits) {
    ASSERT_TRUE(db_->Exec({}, "INSERT INTO credit_samples (minute, credits) VALUES (?, ?)",
                          {minute, credits}));
  }

  // Waypoint and good are fixed, and the total is stored as units * price, so the sums the tests
  // expect follow from the arguments.
  void Trade(core::TimePoint when, const char* ship, const char* type, int64_t units,
             int64_t price) {
    ASSERT_TRUE(
        db_->Exec({},
                  "INSERT INTO trade_history (ship_symbol, waypoint_symbol, trade_symbol, "
                  "type, units, price_per_unit, total_price, transacted_at) VALUES "
                  "(?, 'X1-A-7', 'COPPER', ?, ?, ?, ?, ?)",
                  {ship, type, units, price, units * price, core::FormatUTCDateTime(when, ' ')}));
  }

  // Declaration order matters: members are destroyed in reverse, so the server goes before the
  // bus, database and clock it refers to, and the database goes before its directory.
  core::ManualClock clock_{At("2026-03-02T12:00:30Z")};
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_ = db::testing::MigratedDB(dir_, clock_);
  events::EventBus bus_{clock_};
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(HistoryRoutesTest, BadParametersAnswer400WithThePlainReason) {
  struct Case {
    const char* Path;
    int Status;
    const char* Reason;  // the start of the body, for 400s
  };
  // %20 and %2B reach the parser as a space and a plus sign; a bare plus in a query would be
  // decoded as a space. -3 parses as a number and fails on range, while 99999999999 does not fit
  // an int yet gets the same kind of reason.
  const Case cases[] = {
      {"/api/history?hours=abc", 400, "hours: \"abc\" is not a whole number"},
      {"/api/history?hours=", 400, "hours: \"\" is not a whole number"},
      {"/api/history?hours=24x", 400, "hours: \"24x\" is not a whole number"},
      {"/api/history?hours=2.5", 400, "hours: \"2.5\" is not a whole number"},
      {"/api/history?hours=%2024", 400, "hours: \" 24\" is not a whole number"},
      {"/api/history?hours=%2B24", 400, "hours: \"+24\" is not a whole number"},
      {"/api/history?hours=0", 400, "hours: 0 is out of range 1..720"},
      {"/api/history?hours=-3", 400, "hours: -3 is out of range 1..720"},
      {"/api/history?hours=721", 400, "hours: 721 is out of range 1..720"},
      {"/api/history?hours=99999999999", 400, "hours: 99999999999 is out of range 1..720"},
      {"/api/history?hours=1&hours=2", 400, "hours: given 2 times"},
      {"/api/trades?limit=0", 400, "limit: 0 is out of range 1..500"},
      {"/api/trades?limit=501", 400, "limit: 501 is out of range 1..500"},
      {"/api/trades?limit=1e2", 400, "limit: \"1e2\" is not a whole number"},
      {"/api/trades?limit=0x10", 400, "limit: \"0x10\" is not a whole number"},
      // The bounds themselves, and parameters the routes do not read, are fine.
      {"/api/history?hours=1", 200, ""},
      {"/api/history?hours=720", 200, ""},
      {"/api/history?other=x", 200, ""},
      {"/api/trades?limit=1", 200, ""},
      {"/api/trades?limit=500", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    auto res = Get(c.Path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.Status) << res->body;
    if (c.Status == 400) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->body, std::string(c.Reason) + "\n");
    }
  }
}

TEST_F(HistoryRoutesTest, OnlyGetIsAnswered) {
  httplib::Client c("127.0.0.1", server_->Port());
  for (const char* path : {"/api/history", "/api/trades"}) {
    SCOPED_TRACE(path);
    auto post = c.Post(path, "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
    auto del = c.Delete(path);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 405);
  }
}

TEST_F(HistoryRoutesTest, HistoryIsTheStoredSeriesDownsampledWithHourlyTotals) {
  // Forty hours of minute samples, climbing by one a minute, up to the minute before now.
  const core::TimePoint newest = At("2026-03-02T12:00:00Z");
  // Sample i lies i minutes before the newest and holds 100000 - i, so a point's value tells its
  // age. Forty hours reach well past the 24 hour default, leaving samples before the window.
  for (int i = 0; i < 40 * 60; ++i) Sample(newest - i * 1min, 100000 - i);
  Trade(At("2026-03-02T10:05:00Z"), "S-1", "PURCHASE", 10, 40);
  Trade(At("2026-03-02T10:50:00Z"), "S-1", "SELL", 10, 55);
  Trade(At("2026-03-02T11:10:00Z"), "S-2", "SELL", 2, 100);
  Trade(At("2026-03-01T09:00:00Z"), "S-2", "SELL", 1, 1);  // outside a day

  Json day = GetJSON("/api/history");
  EXPECT_EQ(day["hours"], 24);
  EXPECT_EQ(day["from"], "2026-03-01T12:00:30Z");
  EXPECT_EQ(day["to"], "2026-03-02T12:00:30Z");
  const Json& points = day["credits"];
  ASSERT_TRUE(points.is_array());
  // The window holds 1440 samples, from 12:01 yesterday to 12:00 today, and the opening point
  // makes 1441. These must be thinned to between 490 and 500.
  EXPECT_LE(points.size(), kMaxHistoryPoints);
  EXPECT_GE(points.size(), kMaxHistoryPoints - 10);
  // Opens with the value held at the window's start; ends with the newest sample.
  EXPECT_EQ(points.front(), (Json{{"time", "2026-03-01T12:00:30Z"}, {"credits", 100000 - 1440}}));
  EXPECT_EQ(points.back(), (Json{{"time", "2026-03-02T12:00:00Z"}, {"credits", 100000}}));
  // RFC 3339 times in UTC with the same layout sort as text in time order. The strict comparisons
  // also catch a point that is repeated.
  for (size_t i = 1; i < points.size(); ++i) {
    ASSERT_LT(points[i - 1]["time"].get<std::string>(), points[i]["time"].get<std::string>());
    ASSERT_LT(points[i - 1]["credits"].get<int64_t>(), points[i]["credits"].get<int64_t>());
  }
  // Hour 10 bought 10 * 40 = 400 and sold 10 * 55 = 550, a profit of 150. Hour 11 has one sale of
  // 2 * 100 and no purchase, which shows as 0.
  EXPECT_EQ(day["hourly"], Json::parse(R"([
    {"hour": "2026-03-02T10:00:00Z", "purchases": 400, "sales": 550, "profit": 150, "trades": 2},
    {"hour": "2026-03-02T11:00:00Z", "purchases": 0, "sales": 200, "profit": 200, "trades": 1}
  ])"));

  // An hour holds fewer samples than the limit: every one comes back.
  Json hour = GetJSON("/api/history?hours=1");
  // The window opens at 11:00:30, so 11:01 to 12:00 gives 60 samples and the one from 11:00
  // becomes the opening point.
  EXPECT_EQ(hour["credits"].size(), 61u);  // the one before the window, then 60
  EXPECT_EQ(hour["credits"][1]["time"], "2026-03-02T11:01:00Z");
}

TEST_F(HistoryRoutesTest, NothingStoredIsEmptyLists) {
  Json history = GetJSON("/api/history?hours=5");
  // Comparing with array() tells an empty list from null or a missing member.
  EXPECT_EQ(history["credits"], Json::array());
  EXPECT_EQ(history["hourly"], Json::array());
  Json trades = GetJSON("/api/trades");
  EXPECT_EQ(trades["trades"], Json::array());
  EXPECT_EQ(trades["shipTotals"], Json::array());
}

TEST_F(HistoryRoutesTest, TradesAreTheLatestNewestFirstWithShipTotalsOfTheDay) {
  Trade(At("2026-03-01T12:00:00Z"), "S-2", "SELL", 99, 99);  // 24 h and 30 s ago
  Trade(At("2026-03-02T08:00:00Z"), "S-1", "PURCHASE", 20, 30);
  Trade(At("2026-03-02T09:00:00Z"), "S-2", "PURCHASE", 5, 12);
  Trade(At("2026-03-02T10:00:00Z"), "S-1", "SELL", 20, 41);

  Json ledger = GetJSON("/api/trades?limit=2");
  EXPECT_EQ(ledger["trades"], Json::parse(R"([
    {"time": "2026-03-02T10:00:00Z", "ship": "S-1", "waypoint": "X1-A-7", "good": "COPPER",
     "type": "SELL", "units": 20, "pricePerUnit": 41, "total": 820},
    {"time": "2026-03-02T09:00:00Z", "ship": "S-2", "waypoint": "X1-A-7", "good": "COPPER",
     "type": "PURCHASE", "units": 5, "pricePerUnit": 12, "total": 60}
  ])"));
  EXPECT_EQ(ledger["totalsSince"], "2026-03-01T12:00:30Z");
  // S-1's purchase of 20 * 30 = 600 counts although the limit of 2 dropped it from the list. S-2's
  // old sale of 99 units lies 30 seconds outside the window, so it sold 0 and shows a loss of 60.
  EXPECT_EQ(ledger["shipTotals"], Json::parse(R"([
    {"ship": "S-1", "bought": 600, "sold": 820, "profit": 220, "trades": 2},
    {"ship": "S-2", "bought": 60, "sold": 0, "profit": -60, "trades": 1}
  ])"));
  // The trade too old for the totals is still listed, since the list has no time bound.
  EXPECT_EQ(GetJSON("/api/trades")["trades"].size(), 4u);
}

}  // namespace
}  // namespace server
