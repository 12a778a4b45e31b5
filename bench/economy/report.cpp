/*
 * Turns the raw record of finished benchmark runs into figures and prints them as text tables, CSV
 * and SVG. ComputeFigures reduces one run's ledger, oracle, stats and dispatcher account to
 * numbers and a verdict; FormatTable sets runs side by side, and FormatSummary takes medians over
 * the valid ones. AccountShips joins ledger and log lines per ship; its roles feed
 * TradingFleetOverTime, whose fleets BoundOverTime prices into steps that IntegrateBound sums for
 * both the figures and the curves. Nothing is shared between calls: each function works from its
 * arguments, and missing JSON keys mostly count as zero.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/time_text.h"

namespace economy {
namespace {

using nlohmann::json;

// Yields 0 when the totals, the kind or its amount is missing, so a run that never traded needs no
// special case. Amounts keep the ledger's sign; callers add costs to sales and rely on costs being
// negative.
int64_t KindAmount(const json& ledger, const char* kind) {
  const json* totals = ledger.contains("totals") ? &ledger["totals"] : nullptr;
  if (totals == nullptr || !totals->contains("byKind") || !(*totals)["byKind"].contains(kind)) {
    return 0;
  }
  return (*totals)["byKind"][kind].value("amount", int64_t{0});
}

// The sim's control routes are the benchmark's own traffic, not Halcyra's.
bool IsGameRoute(const std::string& route) { return route.find("/_sim") == std::string::npos; }

// Fractional seconds, so that parts of a second are not cut off before the sums and the division
// into hours.
double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Fills the figures from top to bottom and decides the verdict last, with early returns once it is
// known. Each division is guarded, so a run with no hours, calls or bound keeps the field's
// initial value instead of infinity or NaN.
Figures ComputeFigures(const RunRecord& run, double budget_floor) {
  Figures f;
  f.Hours = run.VirtualHours;
  const json& l = run.Ledger;
  f.Sales = KindAmount(l, "sale");
  f.Purchases = KindAmount(l, "purchase");
  f.Fuel = KindAmount(l, "refuel");
  f.Contracts = KindAmount(l, "contract_acceptance") + KindAmount(l, "contract_fulfilment");
  f.ShipPurchases = KindAmount(l, "ship_purchase");
  if (f.Hours > 0) {
    // Purchases and fuel are negative amounts, so the plain sum is the profit: 9000 sales, -5000
    // purchases and -400 fuel over 2 hours give 1800 an hour. Contracts and ship purchases stay
    // out of it.
    f.TradeProfitPerHour = static_cast<double>(f.Sales + f.Purchases + f.Fuel) / f.Hours;
    f.ContractsPerHour = static_cast<double>(f.Contracts) / f.Hours;
  }
  f.CreditsStart = l.value("startingCredits", int64_t{0});
  f.CreditsEnd = l.value("credits", int64_t{0});
  f.ShipsEnd = run.ShipsAtEnd;

  const json& o = run.Oracle;
  f.OracleUpper = o.value("profitPerHour", 0.0);
  if (o.contains("sustainable")) f.OracleSustainable = o["sustainable"].value("profitPerHour", 0.0);
  if (f.OracleSustainable > 0) f.RatioSustainable = f.TradeProfitPerHour / f.OracleSustainable;
  // The average over the run, weighted by how long each fleet traded: 0 for the first half hour
  // and 1000 an hour for the next hour and a half integrate to 1500, which over 2 hours is 750.
  if (f.Hours > 0) f.FleetBoundPerHour = IntegrateBound(run.BoundSteps, f.Hours) / f.Hours;
  if (f.FleetBoundPerHour > 0) f.RatioFleet = f.TradeProfitPerHour / f.FleetBoundPerHour;
  if (f.Hours > 0) f.BoundInexactShare = IntegrateBound(run.BoundInexactSteps, f.Hours) / f.Hours;

  // Calls as the game saw them, and refusals by kind.
  const json calls = run.Stats.contains("calls") ? run.Stats["calls"] : json::object();
  int64_t total = 0, too_many = 0, server = 0;
  if (calls.contains("byRoute")) {
    for (const auto& [route, statuses] : calls["byRoute"].items()) {
      if (!IsGameRoute(route)) continue;
      for (const auto& [status, n] : statuses.items()) {
        // Status keys have to be decimal numbers, since std::stoi throws on other text.
        const int code = std::stoi(status);
        const int64_t count = n.get<int64_t>();
        total += count;
        if (code == 429) too_many += count;
        if (code >= 500) server += count;
      }
    }
  }
  f.GameCalls = total;
  if (total > 0) {
    // Scales counts so that runs of different length compare: 3 answers with status 429 among 1500
    // calls become 2 per thousand.
    const double per_thousand = 1000.0 / static_cast<double>(total);
    f.RefusedPerThousand["429"] = static_cast<double>(too_many) * per_thousand;
    f.RefusedPerThousand["5xx"] = static_cast<double>(server) * per_thousand;
    if (calls.contains("refusalsByCode")) {
      for (const auto& [code, n] : calls["refusalsByCode"].items()) {
        const int c = std::stoi(code);
        // The refusal codes are finer than the statuses counted above. Codes outside 4000 to 4999,
        // and 4290, get no entry of their own; the prefix in the key keeps these rows apart from
        // the status rows.
        if (c >= 4000 && c < 5000 && c != 4290) {
          f.RefusedPerThousand["4xx " + code] = n.get<double>() * per_thousand;
        }
      }
    }
    // Uses the change in the balance, not the trade profit, so whatever moved the credits counts
    // here.
    f.CreditsPerCall = static_cast<double>(f.CreditsEnd - f.CreditsStart) / total;
    f.CPUMsPerCall = run.CPUSeconds * 1000.0 / static_cast<double>(total);
  }
  f.PeakRssMb = static_cast<double>(run.PeakRssKb) / 1024.0;

  // Without the account neither pace nor lag can be judged, so the run is invalid. The figures
  // computed above are kept and still appear in the table.
  if (!run.CallAccount) {
    f.Invalid = true;
    f.Verdict = "INVALID: halcyra logged no dispatcher call account (no orderly stop)";
    return f;
  }
  const json& a = *run.CallAccount;
  const double backlog_seconds = a.value("backlog_seconds", 0.0);
  const double backlog_calls = a.value("backlog_calls", 0.0);
  const double lagged = a.value("lagged_calls", 0.0);
  f.LagMean = a.value("lag_mean_seconds", 0.0);
  f.LagP99 = a.value("lag_p99_seconds", 0.0);
  f.LagMax = a.value("lag_max_seconds", 0.0);
  if (f.Hours > 0) f.BacklogShare = backlog_seconds / (f.Hours * 3600.0);
  // Calls per second only say something while calls are waiting. With no backlog the rate stays
  // unset, which the table shows as a dash, and the run still counts as valid.
  if (backlog_seconds <= 0) {
    f.Verdict = "no backlog: the fleet never waited for the dispatcher";
    return f;
  }
  f.BacklogRate = backlog_calls / backlog_seconds;
  if (*f.BacklogRate >= budget_floor) {
    f.Verdict = "valid";
    return f;
  }
  // Lag is what the machine took; the rest of the shortfall is Halcyra's own
  // (pauses after 429s, back-offs before retries).
  const double without_lag = backlog_seconds - f.LagMean * lagged;
  // Asks what the rate would have been on a machine that kept up. With 2850 calls in 3000 s of
  // backlog the rate is 0.95; a mean lag of 0.04 s over 2850 lagged calls takes off 114 s, and
  // 2850 / 2886 s is about 0.988. With a floor of 0.98 the machine is to blame and the run is
  // invalid. The guard avoids dividing by zero or a negative time.
  const double rate_without_lag = without_lag > 0 ? backlog_calls / without_lag : 0;
  if (rate_without_lag >= budget_floor) {
    f.Invalid = true;
    f.Verdict = fmt::format(
        "INVALID: the machine lagged (calls left {:.3f} s late on average, p99 {:.3f} s, at k = "
        "{:g}); only {:.3f} calls per second under backlog. Run again with a lower k",
        f.LagMean, f.LagP99, run.Rate, *f.BacklogRate);
  } else {
    // Invalid stays false here: a slow pace of the program's own making is a result to report, so
    // the run keeps its place in the summary and is not replayed.
    f.Verdict = fmt::format(
        "budget below {:.2f} for halcyra's own reasons (pauses, retries): {:.3f} calls per second "
        "even without the lag",
        budget_floor, rate_without_lag);
  }
  return f;
}

// Collects all cells as text first and lays them out afterwards, because a column's width is known
// only when its last row exists. The two vectors run in parallel: runs must hold an entry for each
// entry of figures.
std::string FormatTable(const std::vector<RunRecord>& runs, const std::vector<Figures>& figures) {
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  // Calls the cell function at once, one time per run, so a cell may capture locals of the caller
  // by reference.
  auto row = [&](std::string name, auto cell) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < figures.size(); ++i) cells.push_back(cell(runs[i], figures[i]));
    rows.emplace_back(std::move(name), std::move(cells));
  };
  auto money = [](double v) { return fmt::format("{:.0f}", v); };
  row("run", [](const RunRecord& r, const Figures&) {
    return fmt::format("seed {} {}", r.Seed, r.Label);
  });
  row("k, virtual hours", [](const RunRecord& r, const Figures& f) {
    return fmt::format("{:g}, {:.2f}", r.Rate, f.Hours);
  });
  row("trade profit / h",
      [&](const RunRecord&, const Figures& f) { return money(f.TradeProfitPerHour); });
  row("  sales", [&](const RunRecord&, const Figures& f) { return money(f.Sales); });
  row("  purchases", [&](const RunRecord&, const Figures& f) { return money(f.Purchases); });
  row("  fuel", [&](const RunRecord&, const Figures& f) { return money(f.Fuel); });
  row("contract payments (/h)", [&](const RunRecord&, const Figures& f) {
    return fmt::format("{} ({:.0f})", f.Contracts, f.ContractsPerHour);
  });
  row("ship purchases", [&](const RunRecord&, const Figures& f) { return money(f.ShipPurchases); });
  row("fleet bound / h (integrated)",
      [&](const RunRecord&, const Figures& f) { return money(f.FleetBoundPerHour); });
  row("trade profit / fleet bound",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.3f}", f.RatioFleet); });
  row("  bound not searched in full", [](const RunRecord&, const Figures& f) {
    return fmt::format("{:.1f} % of hours", 100 * f.BoundInexactShare);
  });
  row("oracle sustainable / h",
      [&](const RunRecord&, const Figures& f) { return money(f.OracleSustainable); });
  row("oracle upper bound / h",
      [&](const RunRecord&, const Figures& f) { return money(f.OracleUpper); });
  row("trade profit / one ship's",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.3f}", f.RatioSustainable); });
  row("credits start -> end", [](const RunRecord&, const Figures& f) {
    return fmt::format("{} -> {}", f.CreditsStart, f.CreditsEnd);
  });
  row("ships at end",
      [](const RunRecord&, const Figures& f) { return fmt::format("{}", f.ShipsEnd); });
  row("game calls",
      [](const RunRecord&, const Figures& f) { return fmt::format("{}", f.GameCalls); });
  row("credits earned / call",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.1f}", f.CreditsPerCall); });
  row("calls / s under backlog", [](const RunRecord&, const Figures& f) {
    return f.BacklogRate ? fmt::format("{:.3f}", *f.BacklogRate) : std::string("-");
  });
  row("time with backlog", [](const RunRecord&, const Figures& f) {
    return fmt::format("{:.1f} %", f.BacklogShare * 100);
  });
  row("lag mean/p99/max (s)", [](const RunRecord&, const Figures& f) {
    return fmt::format("{:.3f}/{:.3f}/{:.3f}", f.LagMean, f.LagP99, f.LagMax);
  });
  // The union over all runs, so that a kind seen in just one run still gets a row, with 0.00 in
  // the others. The set also fixes the order of the rows.
  std::set<std::string> refusal_kinds;
  for (const Figures& f : figures) {
    for (const auto& [kind, n] : f.RefusedPerThousand) refusal_kinds.insert(kind);
  }
  for (const std::string& kind : refusal_kinds) {
    row("refused / 1000: " + kind, [&](const RunRecord&, const Figures& f) {
      auto it = f.RefusedPerThousand.find(kind);
      return fmt::format("{:.2f}", it == f.RefusedPerThousand.end() ? 0.0 : it->second);
    });
  }
  row("halcyra peak RSS (MB)",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.1f}", f.PeakRssMb); });
  row("halcyra CPU ms / call",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.2f}", f.CPUMsPerCall); });
  row("ledger = trade_history", [](const RunRecord& r, const Figures&) {
    return fmt::format("{} matched, {}/{} apart", r.TradesMatched, r.TradesOnlyLedger,
                       r.TradesOnlyDB);
  });
  row("exit status halcyra/sim", [](const RunRecord& r, const Figures&) {
    auto s = [](const std::optional<int>& v) {
      // An empty status means that the process left no exit code.
      return v ? std::to_string(*v) : std::string("killed");
    };
    return s(r.HalcyraStatus) + "/" + s(r.SimStatus);
  });
  row("verdict", [](const RunRecord&, const Figures& f) { return f.Verdict; });

  size_t name_width = 0;
  std::vector<size_t> widths(figures.size(), 0);
  for (const auto& [name, cells] : rows) {
    name_width = std::max(name_width, name.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      // The verdict may be long; it does not set the column's width.
      if (name != "verdict") widths[i] = std::max(widths[i], cells[i].size());
    }
  }
  std::string out;
  for (const auto& [name, cells] : rows) {
    out += fmt::format("{:<{}}", name, name_width);
    for (size_t i = 0; i < cells.size(); ++i) {
      // The verdict is left unpadded to match the width pass, which ignored it.
      out += name == "verdict" ? " | " + cells[i] : fmt::format(" | {:>{}}", cells[i], widths[i]);
    }
    out += "\n";
  }
  return out;
}

// Lists the busiest routes first, at most limit of them, with the calls of all statuses added up
// per route.
std::string FormatCallsByRoute(const json& stats, size_t limit) {
  std::vector<std::pair<int64_t, std::string>> routes;
  const json calls = stats.contains("calls") ? stats["calls"] : json::object();
  if (calls.contains("byRoute")) {
    for (const auto& [route, statuses] : calls["byRoute"].items()) {
      if (!IsGameRoute(route)) continue;
      int64_t n = 0;
      for (const auto& [status, count] : statuses.items()) n += count.get<int64_t>();
      routes.emplace_back(n, route);
    }
  }
  // Sorting through reverse iterators puts the largest pair first; routes with equal counts come
  // in reverse alphabetical order.
  std::sort(routes.rbegin(), routes.rend());
  std::string out;
  for (size_t i = 0; i < routes.size() && i < limit; ++i) {
    out += fmt::format("  {:>7}  {}\n", routes[i].first, routes[i].second);
  }
  return out;
}

// Money comes from the ledger and time, calls and roles from the log; a ship named in either gets
// an account. The log lines must be in time order, because each one ends the state before it.
// Cargo, speed and fuel capacity are not filled in here.
std::vector<ShipAccount> AccountShips(const json& ledger, const std::vector<json>& log_lines,
                                      const core::Timeline& timeline, core::TimePoint start,
                                      core::TimePoint end) {
  std::map<std::string, ShipAccount> ships;
  // Creates the account on first mention. References into a std::map survive later insertions, so
  // callers can hold on to the result.
  auto ship = [&](const std::string& symbol) -> ShipAccount& {
    ShipAccount& s = ships[symbol];
    s.Ship = symbol;
    return s;
  };
  if (ledger.contains("entries")) {
    for (const json& e : ledger["entries"]) {
      // Entries tied to no ship, such as those with a null ship, belong to no account.
      if (!e.contains("ship") || !e["ship"].is_string()) continue;
      ShipAccount& s = ship(e["ship"].get<std::string>());
      const int64_t amount = e.value("amount", int64_t{0});
      const std::string kind = e.value("kind", "");
      if (kind == "sale") s.Sales += amount;
      if (kind == "purchase") s.Purchases += amount;
      if (kind == "refuel") s.Fuel += amount;
      if (kind == "ship_purchase") s.BoughtFor += amount;
    }
  }
  // The state each ship is in since when, from its runner's lines.
  std::map<std::string, std::pair<std::string, core::TimePoint>> current;
  // Books the time since the last change to the state being left, then notes the new one. A ship
  // that enters one state at 100 s and the next at 160 s gets 60 s for the first; repeated visits
  // add up.
  auto enter = [&](ShipAccount& s, const std::string& state, core::TimePoint at) {
    auto it = current.find(s.Ship);
    if (it != current.end()) {
      s.SecondsInState[it->second.first] += Seconds(at - it->second.second);
    }
    current[s.Ship] = {state, at};
  };
  for (const json& line : log_lines) {
    if (!line.contains("ship_id") || !line["ship_id"].is_string()) continue;
    const std::string msg = line.value("msg", "");
    if (msg != "ship FSM started" && msg != "state transition") continue;
    auto wall = core::ParseRFC3339(line.value("time", ""));
    if (!wall) continue;
    // Log lines carry wall time, while the account is in virtual time. Clamping keeps lines from
    // before or after the measured span from adding time outside it: a change logged after the end
    // counts as happening at the end.
    const core::TimePoint at = std::clamp(timeline.ToVirtual(*wall), start, end);
    ShipAccount& s = ship(line["ship_id"].get<std::string>());
    // A start line opens the first state, or a new one after a restart, and is not read for calls
    // or role.
    if (msg == "ship FSM started") {
      enter(s, line.value("initial_state", "UNKNOWN"), at);
      continue;
    }
    enter(s, line.value("to", "UNKNOWN"), at);
    // The largest count seen is kept instead of a sum, so the figure in each line is taken as a
    // running total.
    s.Calls = std::max(s.Calls, line.value("calls", int64_t{0}));
    const std::string role = line.value("role", "");
    // Only changes of role are stored, with the virtual hour they happened: lines with TRADER,
    // TRADER and then another role leave two entries. Lines without a role change nothing.
    if (!role.empty() && (s.Roles.empty() || s.Roles.back().second != role)) {
      s.Roles.emplace_back(Seconds(at - start) / 3600.0, role);
    }
  }
  std::vector<ShipAccount> out;
  for (auto& [symbol, s] : ships) {
    if (auto it = current.find(symbol); it != current.end()) {
      // No line closes the last state, so it is extended to the end of the run. From its first
      // line on, a ship's seconds therefore add up to the whole remaining span.
      s.SecondsInState[it->second.first] += Seconds(end - it->second.second);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The header depends on the data: one seconds column for every state that any ship was in. Header
// and rows walk the same sorted set, which keeps the columns aligned.
std::string ShipsCSV(const std::vector<ShipAccount>& ships) {
  std::set<std::string> states;
  for (const ShipAccount& s : ships) {
    for (const auto& [state, seconds] : s.SecondsInState) states.insert(state);
  }
  std::string out = "ship,roles,calls";
  for (const std::string& state : states) out += ",s_" + state;
  out += ",sales,purchases,fuel,profit,bought_for,cargo,speed,fuel_capacity\n";
  for (const ShipAccount& s : ships) {
    std::string roles;
    for (const auto& [hours, role] : s.Roles) {
      roles += fmt::format("{}{}@{:.2f}h", roles.empty() ? "" : " ", role, hours);
    }
    out += fmt::format("{},{},{}", s.Ship, roles, s.Calls);
    for (const std::string& state : states) {
      auto it = s.SecondsInState.find(state);
      out += fmt::format(",{:.0f}", it == s.SecondsInState.end() ? 0.0 : it->second);
    }
    // An unknown hull value becomes an empty cell, which a reader can tell from a real 0.
    auto known = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); };
    // The ledger amount for buying the ship is negative; the sign is turned so that the column
    // shows a price.
    out += fmt::format(",{},{},{},{},{},{},{},{}\n", s.Sales, s.Purchases, s.Fuel, s.Profit(),
                       -s.BoughtFor, known(s.Cargo), known(s.Speed), known(s.FuelCapacity));
  }
  return out;
}

// Takes its own copy because it sorts. An empty input returns with Count 0, which callers must
// check before using the other fields.
Spread SpreadOf(std::vector<double> values) {
  Spread s;
  s.Count = static_cast<int>(values.size());
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.Low = values.front();
  s.High = values.back();
  // With an even count the two middle values are averaged: 1, 2, 3, 10 gives 2.5.
  s.Median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  return s;
}

// One column per variant and seed, each cell showing the median and range of that column's runs.
// Invalid runs are left out of the numbers but still counted in the "valid runs" row, such as "1
// of 2".
std::string FormatSummary(const std::vector<Column>& columns) {
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  // The format needs places for three doubles: median, lowest and highest. It is only checked at
  // run time, where a bad one makes fmt throw.
  auto figure = [&](std::string name, const char* format, auto value) {
    std::vector<std::string> cells;
    for (const Column& c : columns) {
      std::vector<double> values;
      for (const Figures& f : c.Results) {
        if (!f.Invalid) values.push_back(value(f));
      }
      Spread s = SpreadOf(values);
      cells.push_back(s.Count == 0 ? std::string("INVALID")
                                   : fmt::format(fmt::runtime(format), s.Median, s.Low, s.High));
    }
    rows.emplace_back(std::move(name), std::move(cells));
  };
  {
    std::vector<std::string> head, valid;
    for (const Column& c : columns) {
      head.push_back(fmt::format("seed {} {}", c.Seed, c.Label));
      int ok = 0;
      for (const Figures& f : c.Results) ok += f.Invalid ? 0 : 1;
      valid.push_back(fmt::format("{} of {}", ok, c.Results.size()));
    }
    rows.emplace_back("median (lowest-highest)", std::move(head));
    rows.emplace_back("valid runs", std::move(valid));
  }
  const char* money = "{:.0f} ({:.0f}-{:.0f})";
  const char* ratio = "{:.3f} ({:.3f}-{:.3f})";
  figure("trade profit / h", money, [](const Figures& f) { return f.TradeProfitPerHour; });
  figure("fleet bound / h", money, [](const Figures& f) { return f.FleetBoundPerHour; });
  figure("trade profit / fleet bound", ratio, [](const Figures& f) { return f.RatioFleet; });
  figure("bound not searched in full (share)", ratio,
         [](const Figures& f) { return f.BoundInexactShare; });
  figure("one ship's bound / h", money, [](const Figures& f) { return f.OracleSustainable; });
  figure("credits at end", money,
         [](const Figures& f) { return static_cast<double>(f.CreditsEnd); });
  figure("ships at end", money, [](const Figures& f) { return static_cast<double>(f.ShipsEnd); });
  figure("game calls", money, [](const Figures& f) { return static_cast<double>(f.GameCalls); });
  figure("credits earned / call", "{:.1f} ({:.1f}-{:.1f})",
         [](const Figures& f) { return f.CreditsPerCall; });

  size_t name_width = 0;
  std::vector<size_t> widths(columns.size(), 0);
  for (const auto& [name, cells] : rows) {
    name_width = std::max(name_width, name.size());
    for (size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  std::string out;
  for (const auto& [name, cells] : rows) {
    out += fmt::format("{:<{}}", name, name_width);
    for (size_t i = 0; i < cells.size(); ++i) out += fmt::format(" | {:>{}}", cells[i], widths[i]);
    out += "\n";
  }
  return out;
}

// Turns each ship's role history into the set of hulls trading at each moment. The result starts
// at hour 0, rises in time, and neighbouring entries differ. Ships with an incomplete hull are
// left out, since no bound can be worked out for them.
std::vector<FleetChange> TradingFleetOverTime(const std::vector<ShipAccount>& ships, double hours) {
  // Every moment a ship starts or stops trading.
  struct Event {
    double Hours;
    Hull Body;
    bool Starts;
  };
  std::vector<Event> events;
  for (const ShipAccount& s : ships) {
    if (!s.Cargo || !s.Speed || !s.FuelCapacity) continue;
    const Hull body{*s.Cargo, *s.Speed, *s.FuelCapacity};
    bool trading = false;
    for (const auto& [at, role] : s.Roles) {
      const bool now = role == "TRADER";
      // Only switches into or out of TRADER matter; a change between two other roles adds nothing.
      // A ship still trading at the end has no stop event and simply stays in the last fleet.
      if (now != trading) events.push_back({std::clamp(at, 0.0, hours), body, now});
      trading = now;
    }
  }
  // Stability matters: clamping can put a ship's start and stop at the same hour, and the start
  // must still come first. Otherwise the stop would find nothing to remove and the hull would stay
  // in the fleet.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.Hours < b.Hours; });
  std::vector<FleetChange> out = {FleetChange{0.0, {}}};
  // A multiset, because two ships may have the same hull and both count. Its sorted order also
  // makes equal fleets compare equal, whichever ship joined first.
  std::multiset<Hull> fleet;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.Starts) {
      fleet.insert(e.Body);
    } else if (auto it = fleet.find(e.Body); it != fleet.end()) {
      // Erases through the iterator to remove one hull; erasing by value would drop every ship
      // with the same hull.
      fleet.erase(it);
    }
    // Changes at one instant count once.
    if (i + 1 < events.size() && events[i + 1].Hours == e.Hours) continue;
    std::vector<Hull> now(fleet.begin(), fleet.end());
    // One ship replacing another of the same hull leaves the fleet as it was, so no entry is
    // added.
    if (now == out.back().Trading) continue;
    // Ships that trade from hour 0 fill in the empty first entry, instead of adding a second one
    // for the same hour.
    if (out.back().Hours == e.Hours) {
      out.back().Trading = std::move(now);
      if (out.size() > 1 && out[out.size() - 2].Trading == out.back().Trading) out.pop_back();
    } else {
      out.push_back(FleetChange{e.Hours, std::move(now)});
    }
  }
  return out;
}

// Gives one step per fleet change. An empty fleet is worth 0 without asking, and each distinct
// fleet is asked about once, so a fleet that returns later reuses its answer.
std::vector<std::pair<double, double>> BoundOverTime(
    const std::vector<FleetChange>& changes,
    const std::function<double(const std::vector<Hull>&)>& bound_per_hour) {
  std::map<std::vector<Hull>, double> asked;
  std::vector<std::pair<double, double>> steps;
  for (const FleetChange& c : changes) {
    double v = 0;
    if (!c.Trading.empty()) {
      auto it = asked.find(c.Trading);
      if (it == asked.end()) it = asked.emplace(c.Trading, bound_per_hour(c.Trading)).first;
      v = it->second;
    }
    steps.emplace_back(c.Hours, v);
  }
  return steps;
}

// Treats the steps as a staircase: each value holds until the next step, the last until hours.
// Steps of 0 at hour 0, 1000 at 0.5 and 1500 at 2 give 0 + 1500 + 1500 = 3000 over 3 hours. Steps
// must rise in time; those past hours add nothing, so any earlier moment can be asked for.
double IntegrateBound(const std::vector<std::pair<double, double>>& steps, double hours) {
  double total = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const double from = std::min(steps[i].first, hours);
    const double to = i + 1 < steps.size() ? std::min(steps[i + 1].first, hours) : hours;
    if (to > from) total += steps[i].second * (to - from);
  }
  return total;
}

// Builds what the chart draws for one run: the balance after the ledger's entries, the ship
// purchases, and the line the bound would allow.
Curve CurveOf(const RunRecord& run, const std::string& label) {
  Curve c;
  c.Label = label;
  const int64_t start = run.Ledger.value("startingCredits", int64_t{0});
  c.Credits.emplace_back(0.0, static_cast<double>(start));
  int64_t last = start;
  if (run.Ledger.contains("entries")) {
    for (const json& e : run.Ledger["entries"]) {
      auto at = core::ParseRFC3339(e.value("time", ""));
      if (!at) continue;
      // Ledger times are already virtual, so unlike the log lines they need no timeline, only the
      // run's start taken off.
      const double h = std::clamp(Seconds(*at - run.Start) / 3600.0, 0.0, run.VirtualHours);
      // An entry without a balance repeats the previous one, which keeps the curve from dropping
      // to zero.
      last = e.value("credits", last);
      c.Credits.emplace_back(h, static_cast<double>(last));
      if (e.value("kind", "") == "ship_purchase") {
        c.Purchases.emplace_back(h, static_cast<double>(last));
      }
    }
  }
  // Carries the last balance on to the end, so that the curve spans the run even when nothing was
  // earned late or at all.
  c.Credits.emplace_back(run.VirtualHours, static_cast<double>(last));
  // The bound from the starting credits: straight within each step.
  std::vector<double> corners = {0.0};
  for (const auto& [h, v] : run.BoundSteps) {
    if (h > 0 && h < run.VirtualHours) corners.push_back(h);
  }
  corners.push_back(run.VirtualHours);
  for (double h : corners) {
    // The integral is straight between steps, so points at the corners are enough. Starting from
    // 100000 with a bound of 0 until 0.5 h and 1000 an hour after it, the points at 0, 0.5 and 2 h
    // are 100000, 100000 and 101500.
    c.Bound.emplace_back(h, static_cast<double>(start) + IntegrateBound(run.BoundSteps, h));
  }
  return c;
}

namespace {

// Makes labels and titles fit for XML text. Working character by character means that the
// ampersands it writes are not escaped again.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace

// All curves share one scale, so the extremes over both the credits and the bounds are found
// before anything is drawn.
std::string CreditsSVG(const std::string& title, const std::vector<Curve>& curves) {
  constexpr double kWidth = 900, kHeight = 480, kLeft = 90, kRight = 180, kTop = 40, kBottom = 50;
  constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                      "#ff7f0e", "#8c564b", "#e377c2", "#17becf"};
  double max_h = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const Curve& c : curves) {
    for (const auto* points : {&c.Credits, &c.Bound}) {
      for (const auto& [h, v] : *points) {
        max_h = std::max(max_h, h);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  }
  // With no points the limits are still infinite, and with a flat curve they are equal. Both cases
  // are widened to a range of 1, as is a zero time span, because the scaling below divides by
  // these ranges.
  if (!std::isfinite(lo)) lo = hi = 0;
  if (hi <= lo) hi = lo + 1;
  if (max_h <= 0) max_h = 1;
  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  auto x = [&](double h) { return kLeft + h / max_h * plot_w; };
  // SVG's y grows downwards, so the highest value maps to the top: hi lands at 40, lo at 430 and
  // the middle at 235.
  auto y = [&](double v) { return kTop + (hi - v) / (hi - lo) * plot_h; };
  auto points = [&](const std::vector<std::pair<double, double>>& p) {
    std::string out;
    for (const auto& [h, v] : p)
      out += fmt::format("{}{:.1f},{:.1f}", out.empty() ? "" : " ", x(h), y(v));
    return out;
  };
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"24\" font-size=\"15\">{3}</text>\n",
      kWidth, kHeight, kLeft, Escaped(title));
  // Axes and a few ticks.
  out += fmt::format(
      "<g stroke=\"#444\"><line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>"
      "<line x1=\"{0}\" y1=\"{2}\" x2=\"{3}\" y2=\"{2}\"/></g>\n",
      kLeft, kTop, kTop + plot_h, kLeft + plot_w);
  // Five ticks at quarter steps, both ends included: a span of 3 hours is marked at 0, 0.75, 1.5,
  // 2.25 and 3.
  for (int i = 0; i <= 4; ++i) {
    const double h = max_h * i / 4, v = lo + (hi - lo) * i / 4;
    out += fmt::format(
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{:.2f} h</text>\n"
        "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{:.0f}</text>\n",
        x(h), kTop + plot_h + 18, h, kLeft - 6, y(v) + 4, v);
  }
  out += fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">virtual hours; credits (dashed: "
      "the fleet bound from the starting credits; dots: ships bought)</text>\n",
      kLeft + plot_w / 2, kHeight - 8);
  for (size_t i = 0; i < curves.size(); ++i) {
    const Curve& c = curves[i];
    // The colours repeat from the ninth curve on.
    const char* colour = kColours[i % std::size(kColours)];
    out += fmt::format("<g>\n<title>{}</title>\n", Escaped(c.Label));
    // The dashed bound is drawn before the credits, since later SVG elements cover earlier ones.
    out += fmt::format(
        "<polyline class=\"bound\" fill=\"none\" stroke=\"{}\" stroke-width=\"1\" "
        "stroke-dasharray=\"5,4\" points=\"{}\"/>\n",
        colour, points(c.Bound));
    out += fmt::format(
        "<polyline class=\"run\" fill=\"none\" stroke=\"{}\" stroke-width=\"2\" points=\"{}\"/>\n",
        colour, points(c.Credits));
    for (const auto& [h, v] : c.Purchases) {
      out += fmt::format(
          "<circle class=\"purchase\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"{}\"/>\n", x(h),
          y(v), colour);
    }
    // The legend stands in the right margin, 16 units lower for each curve, in the curve's colour.
    out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" fill=\"{}\">{}</text>\n</g>\n",
                       kLeft + plot_w + 10, kTop + 16.0 * static_cast<double>(i + 1), colour,
                       Escaped(c.Label));
  }
  out += "</svg>\n";
  return out;
}

// Works on stats that may still be incomplete: a missing agent or call table shows as zeros. The
// benchmark's own control calls are left out, as in the final figures.
std::string ProgressLine(const std::string& label, double hours, double total_hours,
                         const json& stats) {
  int64_t credits = 0, ships = 0;
  if (stats.contains("agents")) {
    for (const json& a : stats["agents"]) {
      if (a.value("symbol", "") != "HALCYRA") continue;
      credits = a.value("credits", int64_t{0});
      ships = a.value("shipCount", int64_t{0});
    }
  }
  int64_t calls = 0;
  if (stats.contains("calls") && stats["calls"].contains("byRoute")) {
    for (const auto& [route, statuses] : stats["calls"]["byRoute"].items()) {
      if (!IsGameRoute(route)) continue;
      for (const auto& [status, n] : statuses.items()) calls += n.get<int64_t>();
    }
  }
  return fmt::format("{}: {:.2f} of {:g} virtual hours, {} credits, {} ships, {} calls", label,
                     hours, total_hours, credits, ships, calls);
}

}  // namespace economy
