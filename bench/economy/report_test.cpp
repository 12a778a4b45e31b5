/*
 * Checks the arithmetic and the text of the economy report against hand-built JSON: ledgers, call
 * statistics and log lines, with no process started. Fixture() builds one two-hour run through
 * Entry() and Ledger(), and several tests change single fields of a copy, so a new number there
 * moves expectations in more than one test. The later tests follow the data further: log lines
 * become ship accounts, role changes become fleet steps, and steps become an integral or a drawn
 * line. CheckXml() lets the SVG be judged by its structure.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/time_text.h"

namespace economy {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A null ship marks an entry that belongs to no ship. Amounts are signed from the agent's side:
// money spent is negative.
json Entry(const char* kind, json ship, int64_t amount) {
  return {{"kind", kind}, {"ship", ship}, {"amount", amount}};
}

// Totals as the sim reports them, from a handful of entries.
json Ledger(const std::vector<json>& entries, int64_t start) {
  json by_kind = json::object();
  // Kinds without entries still appear, with amount 0. An entry of a kind not listed here would
  // find null in the sum below, and get<int64_t>() throws on null. Only amounts are summed; count
  // stays 0.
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

// The parts agree with one another: the 400 answers number 4 + 3 = 7, as do codes 4236 and 4248
// together, the two 429s match code 4290 and the ten 502s code 5000. Change both sides together.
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
  // Ships and contracts count here, unlike in the trade profit: -16800 / 2000 = -8.4, negative
  // because of the ship bought.
  EXPECT_DOUBLE_EQ(f.CreditsPerCall, (1500 + 3700 - 22000) / 2000.0);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("429"), 1.0);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("5xx"), 5.0);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("4xx 4248"), 1.5);
  EXPECT_DOUBLE_EQ(f.RefusedPerThousand.at("4xx 4236"), 2.0);
  // Code 4290 comes with the 429s counted above; a key of its own would report the same refusals
  // twice.
  EXPECT_EQ(f.RefusedPerThousand.count("4xx 4290"), 0u);
  EXPECT_DOUBLE_EQ(f.CPUMsPerCall, 2.0);
  EXPECT_DOUBLE_EQ(f.PeakRssMb, 50.0);
  EXPECT_DOUBLE_EQ(*f.BacklogRate, 0.99);
  EXPECT_DOUBLE_EQ(f.BacklogShare, 1000.0 / 7200.0);
  EXPECT_FALSE(f.Invalid);
}

// The cases turn on whether taking the lag, lagged_calls x lag_mean_seconds, out of the backlog
// time lifts the call rate to 0.95. With machine lag it does: 80 / (100 - 18) = 0.976, so the run
// is invalid. With own pauses it does not: 80 / (100 - 0.8) = 0.806, so the low rate stands as a
// result.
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
    // Searching at position 0 only makes this a prefix test; the rest of the verdict may vary.
    EXPECT_EQ(f.Verdict.rfind(c.VerdictStarts, 0), 0u) << c.Name << ": " << f.Verdict;
  }
}

// Log offsets are real seconds, expected values game seconds: H-1 starts at 30, leaves IDLE at 60,
// returns at 360, and the account closes at 600. The last state runs on to that end, hence 600 -
// 360 on top of the first 30.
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
  // The logged count is a running total, so the last value stands; 3 + 9 would count calls twice.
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
            "ship,roles,calls,s_IDLE,s_NAVIGATING,sales,purchases,fuel,profit,bought_for,cargo,"
            "speed,fuel_capacity");
  // Role times are hours with two decimals, so 60 s shows as 0.02h, and purchases keep their minus
  // sign. The last three columns are empty because the hull was not filled in; unset does not
  // print as 0.
  EXPECT_NE(csv.find("H-1,TRADER@0.02h CONTRACT@0.10h,9,270,300,700,-400,0,300,0,,,\n"),
            std::string::npos)
      << csv;
}

// An even count takes the mean of the two middle values, whatever the input order: 4, 1, 9, 2
// gives (2 + 4) / 2 = 3.
TEST(EconomySummaryTest, MedianAndSpreadOverTheValidRuns) {
  struct Case {
    std::vector<double> Values;
    double Median, Low, High;
  };
  const Case cases[] = {
      {{5}, 5, 5, 5},
      {{90000, 67000}, 78500, 67000, 90000},
      {{3, 1, 2}, 2, 1, 3},
      {{4, 1, 9, 2}, 3, 1, 9},
  };
  for (const Case& c : cases) {
    Spread s = SpreadOf(c.Values);
    EXPECT_EQ(s.Count, static_cast<int>(c.Values.size()));
    EXPECT_DOUBLE_EQ(s.Median, c.Median);
    EXPECT_DOUBLE_EQ(s.Low, c.Low);
    EXPECT_DOUBLE_EQ(s.High, c.High);
  }
  EXPECT_EQ(SpreadOf({}).Count, 0);

  // Two columns from a table of runs: the invalid run stays out of the median, and a
  // column without a valid run says so.
  auto run = [](double profit, double bound, bool invalid) {
    Figures f;
    f.TradeProfitPerHour = profit;
    f.FleetBoundPerHour = bound;
    f.RatioFleet = profit / bound;
    f.Invalid = invalid;
    return f;
  };
  // If the invalid learner run were counted, the median profit would fall to 67000 and the median
  // ratio rise to 0.9, so 78500 and 0.785 show that it was left out.
  std::vector<Column> columns = {
      {.Label = "learner",
       .Seed = 2,
       .Runs = {},
       .Results = {run(67000, 100000, false), run(90000, 100000, false), run(1, 1, true)}},
      {.Label = "heuristic", .Seed = 2, .Runs = {}, .Results = {run(5, 10, true)}},
  };
  const std::string table = FormatSummary(columns);
  auto line = [&](const std::string& name) {
    // Takes the first occurrence of the name up to the end of its line, so the name must not
    // appear earlier in the table.
    size_t at = table.find(name);
    EXPECT_NE(at, std::string::npos) << table;
    return at == std::string::npos ? "" : table.substr(at, table.find('\n', at) - at);
  };
  EXPECT_NE(line("median").find("seed 2 learner"), std::string::npos) << table;
  EXPECT_NE(line("valid runs").find("2 of 3"), std::string::npos) << table;
  EXPECT_NE(line("valid runs").find("0 of 1"), std::string::npos) << table;
  EXPECT_NE(line("trade profit / h").find("78500 (67000-90000)"), std::string::npos) << table;
  EXPECT_NE(line("trade profit / h").find("INVALID"), std::string::npos) << table;
  EXPECT_NE(line("trade profit / fleet bound").find("0.785 (0.670-0.900)"), std::string::npos)
      << table;
}

// Only ships with a known hull count, and only while their role is TRADER. The frigate trades
// until 1 h and again from 1.5 h, the hauler from 0.5 h on, which makes four steps. The ship
// without a hull adds no step at 0.2 h.
TEST(EconomyBoundTest, TheFleetBoundIsIntegratedOverTheFleetsThatTraded) {
  ShipAccount frigate{.Ship = "H-1", .Cargo = 40, .Speed = 30, .FuelCapacity = 400};
  frigate.Roles = {{0.0, "TRADER"}, {1.0, "CONTRACT"}, {1.5, "TRADER"}};
  ShipAccount hauler{.Ship = "H-3", .Cargo = 80, .Speed = 10, .FuelCapacity = 600};
  hauler.Roles = {{0.5, "TRADER"}};
  ShipAccount probe{.Ship = "H-2", .Cargo = 0, .Speed = 3, .FuelCapacity = 0};
  probe.Roles = {{0.0, "SCOUT"}};
  ShipAccount unknown{.Ship = "H-4"};  // no hull: the game did not list it
  unknown.Roles = {{0.2, "TRADER"}};
  const Hull f{40, 30, 400}, h{80, 10, 600};

  const std::vector<FleetChange> changes =
      TradingFleetOverTime({frigate, hauler, probe, unknown}, 2.0);
  ASSERT_EQ(changes.size(), 4u);
  const std::pair<double, std::vector<Hull>> want[] = {
      {0.0, {f}}, {0.5, {f, h}}, {1.0, {h}}, {1.5, {f, h}}};
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_DOUBLE_EQ(changes[i].Hours, want[i].first) << i;
    // Trading holds its hulls in sorted order, so the same ships give an equal list whichever
    // joined first.
    std::vector<Hull> sorted = want[i].second;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(changes[i].Trading, sorted) << i;
  }

  // An oracle that answers 1000 an hour per frigate and 3000 per hauler, counting the
  // questions: the fleet of both is asked about once.
  int asked = 0;
  auto steps = BoundOverTime(changes, [&](const std::vector<Hull>& fleet) {
    ++asked;
    double v = 0;
    for (const Hull& x : fleet) v += x.Cargo == 40 ? 1000 : 3000;
    return v;
  });
  EXPECT_EQ(asked, 3);
  // 0.5 h x 1000 + 0.5 h x 4000 + 0.5 h x 3000 + 0.5 h x 4000.
  EXPECT_DOUBLE_EQ(IntegrateBound(steps, 2.0), 6000);
  // An end inside a step counts that step in part: 0.25 h x 4000 is the second term.
  EXPECT_DOUBLE_EQ(IntegrateBound(steps, 0.75), 500 + 1000);
  EXPECT_DOUBLE_EQ(IntegrateBound({}, 2.0), 0);
  // No ship ever trades: one step of nothing, and the oracle is not asked.
  asked = 0;
  auto idle = BoundOverTime(TradingFleetOverTime({probe}, 2.0),
                            [&](const std::vector<Hull>&) { return ++asked, 1.0; });
  EXPECT_EQ(asked, 0);
  EXPECT_DOUBLE_EQ(IntegrateBound(idle, 2.0), 0);

  // The figures: trade profit against the integral, per hour.
  RunRecord r = Fixture();
  // One hour at 1000 and one at 3000 make 4000 over two hours, so 2000 an hour.
  r.BoundSteps = {{0.0, 1000}, {1.0, 3000}};
  // The larger fleet's search ran out of steps: half the run's hours.
  r.BoundInexactSteps = {{0.0, 0.0}, {1.0, 1.0}};
  Figures fig = ComputeFigures(r);
  EXPECT_DOUBLE_EQ(fig.FleetBoundPerHour, 2000);
  EXPECT_DOUBLE_EQ(fig.RatioFleet, fig.TradeProfitPerHour / 2000);
  EXPECT_DOUBLE_EQ(fig.BoundInexactShare, 0.5);
}

// A small well-formedness check of an XML document: tags nest and close, attributes
// are quoted, entities are the predefined ones. Counts elements by name and class.
struct XmlCount {
  bool WellFormed = false;
  std::map<std::string, int> Elements;  // "name" and "name.class"
};

// Keeps the open element names on a stack and returns at the first fault with WellFormed still
// false, so counts are complete only for a well-formed text. It accepts less than XML does:
// comments, CDATA, numeric entities and single-quoted values are refused.
XmlCount CheckXml(const std::string& text) {
  XmlCount out;
  std::vector<std::string> open;
  size_t i = 0;
  if (text.rfind("<?xml", 0) == 0) i = text.find("?>") + 2;
  bool root_seen = false;
  auto entities_ok = [](const std::string& s) {
    for (size_t at = s.find('&'); at != std::string::npos; at = s.find('&', at + 1)) {
      size_t semi = s.find(';', at);
      if (semi == std::string::npos) return false;
      static const std::set<std::string> known = {"amp", "lt", "gt", "quot", "apos"};
      if (known.count(s.substr(at + 1, semi - at - 1)) == 0) return false;
    }
    return true;
  };
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    std::string chars = text.substr(i, lt == std::string::npos ? std::string::npos : lt - i);
    if (!entities_ok(chars) || chars.find('>') != std::string::npos) return out;
    if (open.empty() && chars.find_first_not_of(" \n\t\r") != std::string::npos) return out;
    if (lt == std::string::npos) break;
    // The tag ends at the first closing bracket, even one inside a value; that value then lacks
    // its closing quote and is refused below.
    size_t gt = text.find('>', lt);
    if (gt == std::string::npos) return out;
    std::string tag = text.substr(lt + 1, gt - lt - 1);
    i = gt + 1;
    if (tag.empty() || tag.find('<') != std::string::npos) return out;
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) return out;
      open.pop_back();
      continue;
    }
    // The slash goes before the name is read, or it would become part of the name of a tag without
    // attributes.
    const bool empty = tag.back() == '/';
    if (empty) tag.pop_back();
    size_t name_end = tag.find_first_of(" \n\t");
    std::string name = tag.substr(0, name_end);
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return out;
    if (open.empty() && root_seen) return out;  // a second root
    root_seen = true;
    // Attributes: name="value", each name once.
    std::set<std::string> names;
    std::string cls;
    for (size_t at = name_end; at != std::string::npos && at < tag.size();) {
      at = tag.find_first_not_of(" \n\t", at);
      if (at == std::string::npos) break;
      size_t eq = tag.find('=', at);
      // The quote must follow the equals sign directly. The size check comes first to keep the
      // index inside the string.
      if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"') return out;
      size_t close = tag.find('"', eq + 2);
      if (close == std::string::npos) return out;
      std::string attr = tag.substr(at, eq - at);
      std::string value = tag.substr(eq + 2, close - eq - 2);
      if (attr.find_first_of(" \"<") != std::string::npos || !names.insert(attr).second ||
          !entities_ok(value)) {
        return out;
      }
      if (attr == "class") cls = value;
      at = close + 1;
    }
    ++out.Elements[name];
    // The attribute is used whole, so polyline.run counts elements whose class is exactly run.
    if (!cls.empty()) ++out.Elements[name + "." + cls];
    if (!empty) open.push_back(name);
  }
  // Without root_seen an empty or blank text would pass, since its stack is empty too.
  out.WellFormed = open.empty() && root_seen;
  return out;
}

TEST(EconomyPictureTest, TheSVGIsWellFormedWithOneCurvePerRun) {
  // The checker itself catches the faults a hand-written document could have.
  for (const char* bad : {"<svg><g></svg>", "<svg a=1/>", "<svg>&nbsp;</svg>", "<a/><b/>",
                          "<svg a=\"1\" a=\"2\"/>", "<svg><g></g>"}) {
    EXPECT_FALSE(CheckXml(bad).WellFormed) << bad;
  }
  EXPECT_TRUE(
      CheckXml("<?xml version=\"1.0\"?>\n<svg x=\"&lt;\"><g/>a &amp; b</svg>\n").WellFormed);

  RunRecord a = Fixture();
  a.Start = core::TimePoint(1767225600s);
  // Start is midnight of the entries' day, so they fall at 0.5, 1 and 1.5 hours. Their credits are
  // balances after the entry: 96000 - 22000 = 74000.
  a.Ledger["entries"] = json::array(
      {{{"time", "2026-01-01T00:30:00Z"}, {"kind", "purchase"}, {"credits", 96000}},
       {{"time", "2026-01-01T01:00:00Z"}, {"kind", "ship_purchase"}, {"credits", 74000}},
       {{"time", "2026-01-01T01:30:00Z"}, {"kind", "sale"}, {"credits", 81000}}});
  a.BoundSteps = {{0.0, 1000}, {1.0, 3000}};
  Curve ca = CurveOf(a, "learner #1 <fast> & \"k\"");
  ASSERT_EQ(ca.Purchases.size(), 1u);
  EXPECT_DOUBLE_EQ(ca.Purchases[0].first, 1.0);
  EXPECT_DOUBLE_EQ(ca.Purchases[0].second, 74000);
  EXPECT_DOUBLE_EQ(ca.Credits.front().second, 100000);
  // The last entry is at 1.5 h, yet the curve holds its balance to the end of the run at 2 h.
  EXPECT_DOUBLE_EQ(ca.Credits.back().first, 2.0);
  EXPECT_DOUBLE_EQ(ca.Credits.back().second, 81000);
  // The bound from the starting credits: 1000 over the first hour, 3000 over the second.
  ASSERT_EQ(ca.Bound.size(), 3u);
  EXPECT_DOUBLE_EQ(ca.Bound[1].second, 101000);
  EXPECT_DOUBLE_EQ(ca.Bound[2].second, 104000);

  RunRecord b = Fixture();
  // A run without entries or bound steps must still get both its lines, as the counts of 3 below
  // require.
  b.Ledger["entries"] = json::array();
  const std::vector<Curve> curves = {ca, CurveOf(b, "heuristic #1"), CurveOf(b, "heuristic #2")};
  const std::string svg = CreditsSVG("seed 1 & more", curves);
  XmlCount count = CheckXml(svg);
  EXPECT_TRUE(count.WellFormed) << svg;
  EXPECT_EQ(count.Elements["svg"], 1);
  EXPECT_EQ(count.Elements["polyline.run"], 3);
  EXPECT_EQ(count.Elements["polyline.bound"], 3);
  EXPECT_EQ(count.Elements["circle.purchase"], 1);
  EXPECT_EQ(CheckXml(CreditsSVG("empty", {})).Elements["polyline.run"], 0);
}

TEST(EconomyProgressTest, ALineSaysHowFarTheRunIs) {
  const json stats = {
      {"agents",
       {{{"symbol", "OTHER"}, {"credits", 5}, {"shipCount", 9}},
        {{"symbol", "HALCYRA"}, {"credits", 123456}, {"shipCount", 3}}}},
      {"calls",
       {{"byRoute",
         {{"GET /v2/my/agent", {{"200", 40}, {"429", 2}}}, {"GET /_sim/stats", {{"200", 7}}}}}}}};
  // The agent is found by symbol, not position. Refused calls count, 40 + 2, while those to /_sim
  // do not.
  EXPECT_EQ(ProgressLine("learner #1", 1.25, 3, stats),
            "learner #1: 1.25 of 3 virtual hours, 123456 credits, 3 ships, 42 calls");
}

}  // namespace
}  // namespace economy
