#include "report.h"

#include <gtest/gtest.h>

#include "core/time_text.h"

namespace economy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json Entry(const char* kind, json ship, int64_t amount) {
  return {{"kind", kind}, {"ship", ship}, {"amount", amount}};
}

// Totals as the sim reports them, from a handful of entries.
json Ledger(const std::vector<json>& entries, int64_t start) {
  json by_kind = json::object();
  for (const char* k : {"purchase", "sale", "refuel", "contract_acceptance", "contract_fulfilment",
                        "ship_purchase"}) {
    by_kind[k] = {{"count", 0}, {"amount", 0}};
  }
  int64_t net = 0;
  for (const json& e : entries) {
    by_kind[e["kind"].get<std::string>()]["amount"] =
        by_kind[e["kind"].get<std::string>()]["amount"].get<int64_t>() + e["amount"].get<int64_t>();
    net += e["amount"].get<int64_t>();
  }
  return {{"startingCredits", start},
          {"credits", start + net},
          {"entries", entries},
          {"totals", {{"net", net}, {"byKind", by_kind}}}};
}

RunRecord Fixture() {
  RunRecord r;
  r.rate = 30;
  r.virtual_hours = 2;
  r.ledger = Ledger({Entry("purchase", "H-1", -4000), Entry("sale", "H-1", 7000),
                     Entry("refuel", "H-1", -200), Entry("contract_acceptance", nullptr, 1500),
                     Entry("ship_purchase", "H-3", -22000), Entry("sale", "H-3", 900)},
                    100000);
  r.oracle = {{"profitPerHour", 9000.0}, {"sustainable", {{"profitPerHour", 3700.0}}}};
  r.stats = {{"calls",
              {{"total", 2010},
               {"byRoute",
                {{"POST /v2/my/ships/{ship}/dock", {{"200", 1500}, {"400", 4}}},
                 {"POST /v2/my/ships", {{"201", 1}, {"400", 3}, {"429", 2}}},
                 {"GET /v2/my/agent", {{"200", 480}, {"502", 10}}},
                 {"GET /_sim/ledger", {{"200", 10}}}}},
               {"refusalsByCode", {{"4248", 3}, {"4236", 4}, {"4290", 2}, {"5000", 10}}}}}};
  r.call_account =
      json{{"backlog_seconds", 1000.0}, {"backlog_calls", 990},    {"lagged_calls", 900},
           {"lag_mean_seconds", 0.01},  {"lag_p99_seconds", 0.05}, {"lag_max_seconds", 0.4}};
  r.peak_rss_kb = 51200;
  r.cpu_seconds = 4;
  return r;
}

TEST(EconomyFiguresTest, MoneyComesFromTheLedgerWithContractsAndShipsApart) {
  Figures f = ComputeFigures(Fixture());
  // Sales 7900, purchases 4000, fuel 200 over two hours; the contract payment and the
  // ship bought are not trade.
  EXPECT_DOUBLE_EQ(f.trade_profit_per_hour, 1850);
  EXPECT_EQ(f.contracts, 1500);
  EXPECT_EQ(f.ship_purchases, -22000);
  EXPECT_DOUBLE_EQ(f.ratio_sustainable, 0.5);
  EXPECT_DOUBLE_EQ(f.oracle_upper, 9000);
  // The control routes are not the agent's calls: 2000 game calls.
  EXPECT_EQ(f.game_calls, 2000);
  EXPECT_DOUBLE_EQ(f.credits_per_call, (1500 + 3700 - 22000) / 2000.0);
  EXPECT_DOUBLE_EQ(f.refused_per_thousand.at("429"), 1.0);
  EXPECT_DOUBLE_EQ(f.refused_per_thousand.at("5xx"), 5.0);
  EXPECT_DOUBLE_EQ(f.refused_per_thousand.at("4xx 4248"), 1.5);
  EXPECT_DOUBLE_EQ(f.refused_per_thousand.at("4xx 4236"), 2.0);
  EXPECT_EQ(f.refused_per_thousand.count("4xx 4290"), 0u);
  EXPECT_DOUBLE_EQ(f.cpu_ms_per_call, 2.0);
  EXPECT_DOUBLE_EQ(f.peak_rss_mb, 50.0);
  EXPECT_DOUBLE_EQ(*f.backlog_rate, 0.99);
  EXPECT_DOUBLE_EQ(f.backlog_share, 1000.0 / 7200.0);
  EXPECT_FALSE(f.invalid);
}

TEST(EconomyFiguresTest, ARunIsInvalidOnlyWhenTheMachineTookTheBudget) {
  struct Case {
    const char* name;
    std::optional<json> account;
    bool invalid;
    const char* verdict_starts;
  };
  const Case cases[] = {
      {"full budget",
       json{{"backlog_seconds", 100.0},
            {"backlog_calls", 96},
            {"lagged_calls", 90},
            {"lag_mean_seconds", 0.02}},
       false, "valid"},
      // 80 calls in 100 s, 18 s of it lag: 80 / 82 s is the budget without the lag.
      {"machine lag",
       json{{"backlog_seconds", 100.0},
            {"backlog_calls", 80},
            {"lagged_calls", 80},
            {"lag_mean_seconds", 0.225}},
       true, "INVALID: the machine lagged"},
      // Little lag: the seconds went to pauses or back-offs, which is Halcyra's doing.
      {"own pauses",
       json{{"backlog_seconds", 100.0},
            {"backlog_calls", 80},
            {"lagged_calls", 80},
            {"lag_mean_seconds", 0.01}},
       false, "budget below 0.95 for halcyra's own reasons"},
      {"never waited", json{{"backlog_seconds", 0.0}, {"backlog_calls", 0}}, false, "no backlog"},
      {"no orderly stop", std::nullopt, true, "INVALID: halcyra logged no dispatcher"},
  };
  for (const Case& c : cases) {
    RunRecord r = Fixture();
    r.call_account = c.account;
    Figures f = ComputeFigures(r);
    EXPECT_EQ(f.invalid, c.invalid) << c.name;
    EXPECT_EQ(f.verdict.rfind(c.verdict_starts, 0), 0u) << c.name << ": " << f.verdict;
  }
}

TEST(EconomyShipsTest, StatesRolesCallsAndProfitPerShipOnVirtualTime) {
  // Real time runs 30 times slower than the game: a real second is 30 game seconds.
  const core::TimePoint real0 = core::TimePoint(1800000000s);
  const core::TimePoint virt0 = core::TimePoint(1767225600s);
  const core::Timeline timeline(virt0, real0, 30);
  auto line = [&](core::Duration real_offset, json fields) {
    fields["time"] = core::FormatRFC3339(real0 + real_offset);
    return fields;
  };
  std::vector<json> lines = {
      line(0s, {{"msg", "halcyra ready"}}),
      line(1s, {{"msg", "ship FSM started"}, {"ship_id", "H-1"}, {"initial_state", "IDLE"}}),
      line(2s, {{"msg", "state transition"},
                {"ship_id", "H-1"},
                {"from", "IDLE"},
                {"to", "NAVIGATING"},
                {"role", "TRADER"},
                {"calls", 3}}),
      line(12s, {{"msg", "state transition"},
                 {"ship_id", "H-1"},
                 {"from", "NAVIGATING"},
                 {"to", "IDLE"},
                 {"role", "CONTRACT"},
                 {"calls", 9}}),
      line(14s, {{"msg", "ship FSM started"}, {"ship_id", "H-3"}, {"initial_state", "IDLE"}}),
  };
  json ledger = Ledger({Entry("purchase", "H-1", -400), Entry("sale", "H-1", 700),
                        Entry("ship_purchase", "H-3", -22000)},
                       100000);
  auto ships = AccountShips(ledger, lines, timeline, virt0, virt0 + 600s);
  ASSERT_EQ(ships.size(), 2u);
  const ShipAccount& h1 = ships[0];
  EXPECT_EQ(h1.ship, "H-1");
  EXPECT_EQ(h1.calls, 9);
  EXPECT_DOUBLE_EQ(h1.seconds_in_state.at("IDLE"), 30 + (600 - 360));
  EXPECT_DOUBLE_EQ(h1.seconds_in_state.at("NAVIGATING"), 300);
  ASSERT_EQ(h1.roles.size(), 2u);
  EXPECT_EQ(h1.roles[1].second, "CONTRACT");
  EXPECT_DOUBLE_EQ(h1.roles[1].first, 0.1);
  EXPECT_EQ(h1.Profit(), 300);
  EXPECT_EQ(ships[1].bought_for, -22000);
  EXPECT_DOUBLE_EQ(ships[1].seconds_in_state.at("IDLE"), 600 - 420);

  const std::string csv = ShipsCSV(ships);
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "ship,roles,calls,s_IDLE,s_NAVIGATING,sales,purchases,fuel,profit,bought_for");
  EXPECT_NE(csv.find("H-1,TRADER@0.02h CONTRACT@0.10h,9,270,300,700,-400,0,300,0\n"),
            std::string::npos)
      << csv;
}

}  // namespace
}  // namespace economy
