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
  std::string Label;  // "learner", "heuristic"
  int Seed = 1;
  double Rate = 30;                           // k of the timeline
  double VirtualHours = 0;                    // from the ready line to the stop signal, measured
  nlohmann::json Ledger;                      // "data" of /_sim/ledger
  nlohmann::json Stats;                       // "data" of /_sim/stats
  nlohmann::json Oracle;                      // "data" of /_sim/oracle for the command ship
  std::optional<nlohmann::json> CallAccount;  // the dispatcher's summary log line
  int64_t ShipsAtEnd = 0;
  int64_t PeakRssKb = 0;
  double CPUSeconds = 0;
  std::optional<int> HalcyraStatus;
  std::optional<int> SimStatus;
  // Ledger against trade_history.
  size_t TradesMatched = 0, TradesOnlyLedger = 0, TradesOnlyDB = 0;
};

struct Figures {
  double Hours = 0;
  int64_t Sales = 0, Purchases = 0, Fuel = 0;  // purchases and fuel as spent (negative)
  int64_t Contracts = 0, ShipPurchases = 0;
  double TradeProfitPerHour = 0;
  double ContractsPerHour = 0;
  double OracleSustainable = 0, OracleUpper = 0;
  double RatioSustainable = 0;  // trade profit per hour / sustainable
  int64_t CreditsStart = 0, CreditsEnd = 0, ShipsEnd = 0;
  int64_t GameCalls = 0;                       // as the sim counted them (faults and 429s included)
  double CreditsPerCall = 0;                   // net change of credits per game call
  std::optional<double> BacklogRate;           // calls per virtual second under backlog
  double BacklogShare = 0;                     // of the run's virtual time
  double LagMean = 0, LagP99 = 0, LagMax = 0;  // virtual seconds
  std::map<std::string, double> RefusedPerThousand;  // "429", "4xx 4228", "5xx"
  double PeakRssMb = 0, CPUMsPerCall = 0;
  bool Invalid = false;
  std::string Verdict;  // why it is invalid, or what cost the budget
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
  std::string Ship;
  std::vector<std::pair<double, std::string>> Roles;  // (virtual hours into the run, role)
  int64_t Calls = 0;                                  // as its runner last reported them
  std::map<std::string, double> SecondsInState;       // virtual seconds
  int64_t Sales = 0, Purchases = 0, Fuel = 0, BoughtFor = 0;
  int64_t Profit() const { return Sales + Purchases + Fuel; }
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
