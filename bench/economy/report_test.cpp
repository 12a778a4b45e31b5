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
  r.Rate = 30;
  r.VirtualHours = 2;
  r.Ledger = Ledger({Entry("purchase", "H-1", -4000), Entry("sale", "H-1", 7000),
                     Entry("refuel", "H-1", -200), Entry("contract_acceptance", nullptr, 1500),
                     Entry("ship_purchase", "H-3", -22000), Entry("sale", "H-3", 900)},
                    100000);
  r.Oracle = {{"profitPerHour", 9000.0}, {"sustainable", {{"profitPerHour", 3700.0}}}};
  r.Stats = {{"calls",
              {{"total", 2010},
               {"byRoute",
                {{"POST /v2/my/ships/{ship}/dock", {{"200", 1500}, {"400", 4}}},
                 {"POST /v2/my/ships", {{"201", 1}, {"400", 3}, {"429", 2}}},
                 {"GET /v2/my/agent", {{"200", 480}, {"502", 10}}},
                 {"GET /_sim/ledger", {{"200", 10}}}}},
               {"refusalsByCode", {{"4248", 3}, {"4236", 4}, {"4290", 2}, {"5000", 10}}}}}};
  r.CallAccount =
      json{{"backlog_seconds", 1000.0}, {"backlog_calls", 990},    {"lagged_calls", 900},
           {"lag_mean_seconds", 0.01},  {"lag_p99_seconds", 0.05}, {"lag_max_seconds", 0.4}};
  r.PeakRssKb = 51200;
  r.CPUSeconds = 4;
  return r;
}

TEST(EconomyFiguresTest, MoneyComesFromTheLedgerWithContractsAndShipsApart) {
  Figures f = ComputeFigures(Fixture());
  // Sales 7900, purchases 4000, fuel 200 over two hours; the contract payment and the
  // ship bought are not trade.
  EXPECT_DOUBLE_EQ(f.TradeProfitPerHour, 1850);
  EXPECT_EQ(f.Contracts, 1500);
  EXPECT_EQ(f.ShipPurchases, -22000);
  EXPECT_DOUBLE_EQ(f.RatioSustainable, 0.5);
  EXPECT_DOUBLE_EQ(f.OracleUpper, 9000);
  // The control routes are not the agent's calls: 2000 game calls.
  EXPECT_EQ(f.GameCalls, 2000);
  EXPECT_DOUBLE_EQ(f.CreditsPerCall, (1500 + 3700 - 22000) / 2000.0);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("429"), 1.0);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("5xx"), 5.0);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("4xx 4248"), 1.5);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("4xx 4236"), 2.0);
  EXPECT_EQ(f.RefusedPerThousand.count("4xx 4290"), 0u);
  EXPECT_DOUBLE_EQ(f.CPUMsPerCall, 2.0);
  EXPECT_DOUBLE_EQ(f.PeakRssMb, 50.0);
  EXPECT_DOUBLE_EQ(*f.BacklogRate, 0.99);
  EXPECT_DOUBLE_EQ(f.BacklogShare, 1000.0 / 7200.0);
  EXPECT_FALSE(f.Invalid);
}

TEST(EconomyFiguresTest, ARunIsInvalidOnlyWhenTheMachineTookTheBudget) {
  struct Case {
    const char* Name;
    std::optional<json> Account;
    bool Invalid;
    const char* VerdictStarts;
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
    r.CallAccount = c.Account;
    Figures f = ComputeFigures(r);
    EXPECT_EQ(f.Invalid, c.Invalid) << c.Name;
    EXPECT_EQ(f.Verdict.rfind(c.VerdictStarts, 0), 0u) << c.Name << ": " << f.Verdict;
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
  EXPECT_EQ(h1.Ship, "H-1");
  EXPECT_EQ(h1.Calls, 9);
  EXPECT_DOUBLE_EQ(h1.SecondsInState.at("IDLE"), 30 + (600 - 360));
  EXPECT_DOUBLE_EQ(h1.SecondsInState.at("NAVIGATING"), 300);
  ASSERT_EQ(h1.Roles.size(), 2u);
  EXPECT_EQ(h1.Roles[1].second, "CONTRACT");
  EXPECT_DOUBLE_EQ(h1.Roles[1].first, 0.1);
  EXPECT_EQ(h1.Profit(), 300);
  EXPECT_EQ(ships[1].BoughtFor, -22000);
  EXPECT_DOUBLE_EQ(ships[1].SecondsInState.at("IDLE"), 600 - 420);

  const std::string csv = ShipsCSV(ships);
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "ship,roles,calls,s_IDLE,s_NAVIGATING,sales,purchases,fuel,profit,bought_for");
  EXPECT_NE(csv.find("H-1,TRADER@0.02h CONTRACT@0.10h,9,270,300,700,-400,0,300,0\n"),
            std::string::npos)
      << csv;
}

}  // namespace
}  // namespace economy
