// The economy benchmark's arithmetic: from what one run left behind (the sim's
// ledger and call counts, the oracle's answer, Halcyra's log and the figures read
// from /proc) to the figures of one column of the table, the table itself, and the
// account of each ship.
//
// Pure functions over JSON and plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/timeline.h"

namespace economy {

// What one run collected, before any arithmetic.
struct RunRecord {
  std::string label;  // "learner", "heuristic"
  int seed = 1;
  double rate = 30;                            // k of the timeline
  double virtual_hours = 0;                    // from the ready line to the stop signal, measured
  nlohmann::json ledger;                       // "data" of /_sim/ledger
  nlohmann::json stats;                        // "data" of /_sim/stats
  nlohmann::json oracle;                       // "data" of /_sim/oracle for the command ship
  std::optional<nlohmann::json> call_account;  // the dispatcher's summary log line
  int64_t ships_at_end = 0;
  int64_t peak_rss_kb = 0;
  double cpu_seconds = 0;
  std::optional<int> halcyra_status;
  std::optional<int> sim_status;
  // Ledger against trade_history.
  size_t trades_matched = 0, trades_only_ledger = 0, trades_only_db = 0;
};

struct Figures {
  double hours = 0;
  int64_t sales = 0, purchases = 0, fuel = 0;  // purchases and fuel as spent (negative)
  int64_t contracts = 0, ship_purchases = 0;
  double trade_profit_per_hour = 0;
  double contracts_per_hour = 0;
  double oracle_sustainable = 0, oracle_upper = 0;
  double ratio_sustainable = 0;  // trade profit per hour / sustainable
  int64_t credits_start = 0, credits_end = 0, ships_end = 0;
  int64_t game_calls = 0;              // as the sim counted them (faults and 429s included)
  double credits_per_call = 0;         // net change of credits per game call
  std::optional<double> backlog_rate;  // calls per virtual second under backlog
  double backlog_share = 0;            // of the run's virtual time
  double lag_mean = 0, lag_p99 = 0, lag_max = 0;       // virtual seconds
  std::map<std::string, double> refused_per_thousand;  // "429", "4xx 4228", "5xx"
  double peak_rss_mb = 0, cpu_ms_per_call = 0;
  bool invalid = false;
  std::string verdict;  // why it is invalid, or what cost the budget
};

// The figures of one run. `budget_floor` is the budget under backlog below which a
// run is suspect (0.95 calls per second).
Figures ComputeFigures(const RunRecord& run, double budget_floor = 0.95);

// The table: one row per figure, one column per run.
std::string FormatTable(const std::vector<RunRecord>& runs, const std::vector<Figures>& figures);

// Game calls by route, most first, as "route  n" lines (the top `limit`).
std::string FormatCallsByRoute(const nlohmann::json& stats, size_t limit);

// One ship's life in a run.
struct ShipAccount {
  std::string ship;
  std::vector<std::pair<double, std::string>> roles;  // (virtual hours into the run, role)
  int64_t calls = 0;                                  // as its runner last reported them
  std::map<std::string, double> seconds_in_state;     // virtual seconds
  int64_t sales = 0, purchases = 0, fuel = 0, bought_for = 0;
  int64_t Profit() const { return sales + purchases + fuel; }
};

// Per-ship accounts from the ledger entries and Halcyra's log lines ("ship FSM
// started", "state transition"; times on the wall clock, turned into virtual time
// with `timeline`). States run until `end`, the virtual instant of the stop signal.
std::vector<ShipAccount> AccountShips(const nlohmann::json& ledger,
                                      const std::vector<nlohmann::json>& log_lines,
                                      const core::Timeline& timeline, core::TimePoint start,
                                      core::TimePoint end);

// One CSV row per ship: ship, roles ("TRADER@0.00h MINER@1.25h"), calls, seconds in
// each state seen in any ship (a column each), sales, purchases, fuel, profit,
// bought_for.
std::string ShipsCSV(const std::vector<ShipAccount>& ships);

}  // namespace economy
