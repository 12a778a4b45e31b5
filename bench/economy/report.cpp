#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/time_text.h"

namespace economy {
namespace {

using nlohmann::json;

int64_t KindAmount(const json& ledger, const char* kind) {
  const json* totals = ledger.contains("totals") ? &ledger["totals"] : nullptr;
  if (totals == nullptr || !totals->contains("byKind") || !(*totals)["byKind"].contains(kind)) {
    return 0;
  }
  return (*totals)["byKind"][kind].value("amount", int64_t{0});
}

// The sim's control routes are the benchmark's own traffic, not Halcyra's.
bool IsGameRoute(const std::string& route) { return route.find("/_sim") == std::string::npos; }

double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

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

  // Calls as the game saw them, and refusals by kind.
  const json calls = run.Stats.contains("calls") ? run.Stats["calls"] : json::object();
  int64_t total = 0, too_many = 0, server = 0;
  if (calls.contains("byRoute")) {
    for (const auto& [route, statuses] : calls["byRoute"].items()) {
      if (!IsGameRoute(route)) continue;
      for (const auto& [status, n] : statuses.items()) {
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
    const double per_thousand = 1000.0 / static_cast<double>(total);
    f.RefusedPerThousand["429"] = static_cast<double>(too_many) * per_thousand;
    f.RefusedPerThousand["5xx"] = static_cast<double>(server) * per_thousand;
    if (calls.contains("refusalsByCode")) {
      for (const auto& [code, n] : calls["refusalsByCode"].items()) {
        const int c = std::stoi(code);
        if (c >= 4000 && c < 5000 && c != 4290) {
          f.RefusedPerThousand["4xx " + code] = n.get<double>() * per_thousand;
        }
      }
    }
    f.CreditsPerCall = static_cast<double>(f.CreditsEnd - f.CreditsStart) / total;
    f.CPUMsPerCall = run.CPUSeconds * 1000.0 / static_cast<double>(total);
  }
  f.PeakRssMb = static_cast<double>(run.PeakRssKb) / 1024.0;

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
  const double rate_without_lag = without_lag > 0 ? backlog_calls / without_lag : 0;
  if (rate_without_lag >= budget_floor) {
    f.Invalid = true;
    f.Verdict = fmt::format(
        "INVALID: the machine lagged (calls left {:.3f} s late on average, p99 {:.3f} s, at k = "
        "{:g}); only {:.3f} calls per second under backlog. Run again with a lower k",
        f.LagMean, f.LagP99, run.Rate, *f.BacklogRate);
  } else {
    f.Verdict = fmt::format(
        "budget below {:.2f} for halcyra's own reasons (pauses, retries): {:.3f} calls per second "
        "even without the lag",
        budget_floor, rate_without_lag);
  }
  return f;
}

std::string FormatTable(const std::vector<RunRecord>& runs, const std::vector<Figures>& figures) {
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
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
  row("oracle sustainable / h",
      [&](const RunRecord&, const Figures& f) { return money(f.OracleSustainable); });
  row("oracle upper bound / h",
      [&](const RunRecord&, const Figures& f) { return money(f.OracleUpper); });
  row("trade profit / sustainable",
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
      out += name == "verdict" ? " | " + cells[i] : fmt::format(" | {:>{}}", cells[i], widths[i]);
    }
    out += "\n";
  }
  return out;
}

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
  std::sort(routes.rbegin(), routes.rend());
  std::string out;
  for (size_t i = 0; i < routes.size() && i < limit; ++i) {
    out += fmt::format("  {:>7}  {}\n", routes[i].first, routes[i].second);
  }
  return out;
}

std::vector<ShipAccount> AccountShips(const json& ledger, const std::vector<json>& log_lines,
                                      const core::Timeline& timeline, core::TimePoint start,
                                      core::TimePoint end) {
  std::map<std::string, ShipAccount> ships;
  auto ship = [&](const std::string& symbol) -> ShipAccount& {
    ShipAccount& s = ships[symbol];
    s.Ship = symbol;
    return s;
  };
  if (ledger.contains("entries")) {
    for (const json& e : ledger["entries"]) {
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
    const core::TimePoint at = std::clamp(timeline.ToVirtual(*wall), start, end);
    ShipAccount& s = ship(line["ship_id"].get<std::string>());
    if (msg == "ship FSM started") {
      enter(s, line.value("initial_state", "UNKNOWN"), at);
      continue;
    }
    enter(s, line.value("to", "UNKNOWN"), at);
    s.Calls = std::max(s.Calls, line.value("calls", int64_t{0}));
    const std::string role = line.value("role", "");
    if (!role.empty() && (s.Roles.empty() || s.Roles.back().second != role)) {
      s.Roles.emplace_back(Seconds(at - start) / 3600.0, role);
    }
  }
  std::vector<ShipAccount> out;
  for (auto& [symbol, s] : ships) {
    if (auto it = current.find(symbol); it != current.end()) {
      s.SecondsInState[it->second.first] += Seconds(end - it->second.second);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string ShipsCSV(const std::vector<ShipAccount>& ships) {
  std::set<std::string> states;
  for (const ShipAccount& s : ships) {
    for (const auto& [state, seconds] : s.SecondsInState) states.insert(state);
  }
  std::string out = "ship,roles,calls";
  for (const std::string& state : states) out += ",s_" + state;
  out += ",sales,purchases,fuel,profit,bought_for\n";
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
    out += fmt::format(",{},{},{},{},{}\n", s.Sales, s.Purchases, s.Fuel, s.Profit(), -s.BoughtFor);
  }
  return out;
}

}  // namespace economy
