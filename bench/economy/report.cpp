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
  f.hours = run.virtual_hours;
  const json& l = run.ledger;
  f.sales = KindAmount(l, "sale");
  f.purchases = KindAmount(l, "purchase");
  f.fuel = KindAmount(l, "refuel");
  f.contracts = KindAmount(l, "contract_acceptance") + KindAmount(l, "contract_fulfilment");
  f.ship_purchases = KindAmount(l, "ship_purchase");
  if (f.hours > 0) {
    f.trade_profit_per_hour = static_cast<double>(f.sales + f.purchases + f.fuel) / f.hours;
    f.contracts_per_hour = static_cast<double>(f.contracts) / f.hours;
  }
  f.credits_start = l.value("startingCredits", int64_t{0});
  f.credits_end = l.value("credits", int64_t{0});
  f.ships_end = run.ships_at_end;

  const json& o = run.oracle;
  f.oracle_upper = o.value("profitPerHour", 0.0);
  if (o.contains("sustainable"))
    f.oracle_sustainable = o["sustainable"].value("profitPerHour", 0.0);
  if (f.oracle_sustainable > 0)
    f.ratio_sustainable = f.trade_profit_per_hour / f.oracle_sustainable;

  // Calls as the game saw them, and refusals by kind.
  const json calls = run.stats.contains("calls") ? run.stats["calls"] : json::object();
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
  f.game_calls = total;
  if (total > 0) {
    const double per_thousand = 1000.0 / static_cast<double>(total);
    f.refused_per_thousand["429"] = static_cast<double>(too_many) * per_thousand;
    f.refused_per_thousand["5xx"] = static_cast<double>(server) * per_thousand;
    if (calls.contains("refusalsByCode")) {
      for (const auto& [code, n] : calls["refusalsByCode"].items()) {
        const int c = std::stoi(code);
        if (c >= 4000 && c < 5000 && c != 4290) {
          f.refused_per_thousand["4xx " + code] = n.get<double>() * per_thousand;
        }
      }
    }
    f.credits_per_call = static_cast<double>(f.credits_end - f.credits_start) / total;
    f.cpu_ms_per_call = run.cpu_seconds * 1000.0 / static_cast<double>(total);
  }
  f.peak_rss_mb = static_cast<double>(run.peak_rss_kb) / 1024.0;

  if (!run.call_account) {
    f.invalid = true;
    f.verdict = "INVALID: halcyra logged no dispatcher call account (no orderly stop)";
    return f;
  }
  const json& a = *run.call_account;
  const double backlog_seconds = a.value("backlog_seconds", 0.0);
  const double backlog_calls = a.value("backlog_calls", 0.0);
  const double lagged = a.value("lagged_calls", 0.0);
  f.lag_mean = a.value("lag_mean_seconds", 0.0);
  f.lag_p99 = a.value("lag_p99_seconds", 0.0);
  f.lag_max = a.value("lag_max_seconds", 0.0);
  if (f.hours > 0) f.backlog_share = backlog_seconds / (f.hours * 3600.0);
  if (backlog_seconds <= 0) {
    f.verdict = "no backlog: the fleet never waited for the dispatcher";
    return f;
  }
  f.backlog_rate = backlog_calls / backlog_seconds;
  if (*f.backlog_rate >= budget_floor) {
    f.verdict = "valid";
    return f;
  }
  // Lag is what the machine took; the rest of the shortfall is Halcyra's own
  // (pauses after 429s, back-offs before retries).
  const double without_lag = backlog_seconds - f.lag_mean * lagged;
  const double rate_without_lag = without_lag > 0 ? backlog_calls / without_lag : 0;
  if (rate_without_lag >= budget_floor) {
    f.invalid = true;
    f.verdict = fmt::format(
        "INVALID: the machine lagged (calls left {:.3f} s late on average, p99 {:.3f} s, at k = "
        "{:g}); only {:.3f} calls per second under backlog. Run again with a lower k",
        f.lag_mean, f.lag_p99, run.rate, *f.backlog_rate);
  } else {
    f.verdict = fmt::format(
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
    return fmt::format("seed {} {}", r.seed, r.label);
  });
  row("k, virtual hours", [](const RunRecord& r, const Figures& f) {
    return fmt::format("{:g}, {:.2f}", r.rate, f.hours);
  });
  row("trade profit / h",
      [&](const RunRecord&, const Figures& f) { return money(f.trade_profit_per_hour); });
  row("  sales", [&](const RunRecord&, const Figures& f) { return money(f.sales); });
  row("  purchases", [&](const RunRecord&, const Figures& f) { return money(f.purchases); });
  row("  fuel", [&](const RunRecord&, const Figures& f) { return money(f.fuel); });
  row("contract payments (/h)", [&](const RunRecord&, const Figures& f) {
    return fmt::format("{} ({:.0f})", f.contracts, f.contracts_per_hour);
  });
  row("ship purchases",
      [&](const RunRecord&, const Figures& f) { return money(f.ship_purchases); });
  row("oracle sustainable / h",
      [&](const RunRecord&, const Figures& f) { return money(f.oracle_sustainable); });
  row("oracle upper bound / h",
      [&](const RunRecord&, const Figures& f) { return money(f.oracle_upper); });
  row("trade profit / sustainable", [](const RunRecord&, const Figures& f) {
    return fmt::format("{:.3f}", f.ratio_sustainable);
  });
  row("credits start -> end", [](const RunRecord&, const Figures& f) {
    return fmt::format("{} -> {}", f.credits_start, f.credits_end);
  });
  row("ships at end",
      [](const RunRecord&, const Figures& f) { return fmt::format("{}", f.ships_end); });
  row("game calls",
      [](const RunRecord&, const Figures& f) { return fmt::format("{}", f.game_calls); });
  row("credits earned / call",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.1f}", f.credits_per_call); });
  row("calls / s under backlog", [](const RunRecord&, const Figures& f) {
    return f.backlog_rate ? fmt::format("{:.3f}", *f.backlog_rate) : std::string("-");
  });
  row("time with backlog", [](const RunRecord&, const Figures& f) {
    return fmt::format("{:.1f} %", f.backlog_share * 100);
  });
  row("lag mean/p99/max (s)", [](const RunRecord&, const Figures& f) {
    return fmt::format("{:.3f}/{:.3f}/{:.3f}", f.lag_mean, f.lag_p99, f.lag_max);
  });
  std::set<std::string> refusal_kinds;
  for (const Figures& f : figures) {
    for (const auto& [kind, n] : f.refused_per_thousand) refusal_kinds.insert(kind);
  }
  for (const std::string& kind : refusal_kinds) {
    row("refused / 1000: " + kind, [&](const RunRecord&, const Figures& f) {
      auto it = f.refused_per_thousand.find(kind);
      return fmt::format("{:.2f}", it == f.refused_per_thousand.end() ? 0.0 : it->second);
    });
  }
  row("halcyra peak RSS (MB)",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.1f}", f.peak_rss_mb); });
  row("halcyra CPU ms / call",
      [](const RunRecord&, const Figures& f) { return fmt::format("{:.2f}", f.cpu_ms_per_call); });
  row("ledger = trade_history", [](const RunRecord& r, const Figures&) {
    return fmt::format("{} matched, {}/{} apart", r.trades_matched, r.trades_only_ledger,
                       r.trades_only_db);
  });
  row("exit status halcyra/sim", [](const RunRecord& r, const Figures&) {
    auto s = [](const std::optional<int>& v) {
      return v ? std::to_string(*v) : std::string("killed");
    };
    return s(r.halcyra_status) + "/" + s(r.sim_status);
  });
  row("verdict", [](const RunRecord&, const Figures& f) { return f.verdict; });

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
    s.ship = symbol;
    return s;
  };
  if (ledger.contains("entries")) {
    for (const json& e : ledger["entries"]) {
      if (!e.contains("ship") || !e["ship"].is_string()) continue;
      ShipAccount& s = ship(e["ship"].get<std::string>());
      const int64_t amount = e.value("amount", int64_t{0});
      const std::string kind = e.value("kind", "");
      if (kind == "sale") s.sales += amount;
      if (kind == "purchase") s.purchases += amount;
      if (kind == "refuel") s.fuel += amount;
      if (kind == "ship_purchase") s.bought_for += amount;
    }
  }
  // The state each ship is in since when, from its runner's lines.
  std::map<std::string, std::pair<std::string, core::TimePoint>> current;
  auto enter = [&](ShipAccount& s, const std::string& state, core::TimePoint at) {
    auto it = current.find(s.ship);
    if (it != current.end()) {
      s.seconds_in_state[it->second.first] += Seconds(at - it->second.second);
    }
    current[s.ship] = {state, at};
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
    s.calls = std::max(s.calls, line.value("calls", int64_t{0}));
    const std::string role = line.value("role", "");
    if (!role.empty() && (s.roles.empty() || s.roles.back().second != role)) {
      s.roles.emplace_back(Seconds(at - start) / 3600.0, role);
    }
  }
  std::vector<ShipAccount> out;
  for (auto& [symbol, s] : ships) {
    if (auto it = current.find(symbol); it != current.end()) {
      s.seconds_in_state[it->second.first] += Seconds(end - it->second.second);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string ShipsCSV(const std::vector<ShipAccount>& ships) {
  std::set<std::string> states;
  for (const ShipAccount& s : ships) {
    for (const auto& [state, seconds] : s.seconds_in_state) states.insert(state);
  }
  std::string out = "ship,roles,calls";
  for (const std::string& state : states) out += ",s_" + state;
  out += ",sales,purchases,fuel,profit,bought_for\n";
  for (const ShipAccount& s : ships) {
    std::string roles;
    for (const auto& [hours, role] : s.roles) {
      roles += fmt::format("{}{}@{:.2f}h", roles.empty() ? "" : " ", role, hours);
    }
    out += fmt::format("{},{},{}", s.ship, roles, s.calls);
    for (const std::string& state : states) {
      auto it = s.seconds_in_state.find(state);
      out += fmt::format(",{:.0f}", it == s.seconds_in_state.end() ? 0.0 : it->second);
    }
    out +=
        fmt::format(",{},{},{},{},{}\n", s.sales, s.purchases, s.fuel, s.Profit(), -s.bought_for);
  }
  return out;
}

}  // namespace economy
