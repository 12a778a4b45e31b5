// The economy benchmark's arithmetic: from what one run left behind (the sim's
// ledger and call counts, the oracle's answer, Halcyra's log and the figures read
// from /proc) to the figures of one column of the table, the table itself, and the
// account of each ship.
//
// Pure functions over JSON and plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <functional>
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
  double Rate = 30;         // k of the timeline
  double VirtualHours = 0;  // from the ready line to the stop signal, measured
  nlohmann::json Ledger;    // "data" of /_sim/ledger
  nlohmann::json Stats;     // "data" of /_sim/stats
  nlohmann::json Oracle;    // "data" of /_sim/oracle for the command ship
  core::TimePoint Start;    // virtual instant of the ready line
  // The fleet bound over the run: (virtual hours into the run, the oracle's figure per
  // hour for the ships trading from then on), in time order.
  std::vector<std::pair<double, double>> BoundSteps;
  // The same steps, 1 where the oracle's fleet search ran out of steps and its figure
  // is every ship's own bound added up (sharing no market), 0 where it searched in full.
  std::vector<std::pair<double, double>> BoundInexactSteps;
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
  double RatioSustainable = 0;   // trade profit per hour / sustainable (one command ship)
  double FleetBoundPerHour = 0;  // the fleet bound integrated over the run, per hour
  double RatioFleet = 0;         // trade profit / the integrated fleet bound
  double BoundInexactShare = 0;  // of the run's hours, with the bound not searched in full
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

// The middle value of a figure over the valid runs of a column, and its lowest and
// highest. Median of an even count: the mean of the two middle values.
struct Spread {
  double Median = 0, Low = 0, High = 0;
  int Count = 0;
};
Spread SpreadOf(std::vector<double> values);

// One column of the summary: the runs of one variant on one seed.
struct Column {
  std::string Label;
  int Seed = 1;
  std::vector<RunRecord> Runs;
  std::vector<Figures> Results;  // one per run, in the same order
};

// The summary: per column, each figure's median over its valid runs and their spread
// ("median (low-high)"), and how many runs were valid.
std::string FormatSummary(const std::vector<Column>& columns);

// One ship's life in a run.
struct ShipAccount {
  std::string Ship;
  std::optional<int> Cargo, Speed, FuelCapacity;      // as the game described the ship at the end
  std::vector<std::pair<double, std::string>> Roles;  // (virtual hours into the run, role)
  int64_t Calls = 0;                                  // as its runner last reported them
  std::map<std::string, double> SecondsInState;       // virtual seconds
  int64_t Sales = 0, Purchases = 0, Fuel = 0, BoughtFor = 0;
  int64_t Profit() const { return Sales + Purchases + Fuel; }
};

// A ship's hull as the game describes it.
struct Hull {
  int Cargo = 0, Speed = 0, FuelCapacity = 0;
  auto operator<=>(const Hull&) const = default;
};

// The trading fleet from `Hours` into the run on.
struct FleetChange {
  double Hours = 0;
  std::vector<Hull> Trading;  // sorted
};

// When the trading fleet changed over a run of `hours`: a ship trades from each TRADER
// role it takes until its next other role. The first entry is at 0 (perhaps with no ship
// trading); consecutive entries differ.
std::vector<FleetChange> TradingFleetOverTime(const std::vector<ShipAccount>& ships, double hours);

// The fleet bound per hour of each interval, from an oracle asked once per distinct
// fleet (an empty fleet earns nothing without asking): the steps of RunRecord::BoundSteps.
std::vector<std::pair<double, double>> BoundOverTime(
    const std::vector<FleetChange>& changes,
    const std::function<double(const std::vector<Hull>&)>& bound_per_hour);

// The bound's credits from 0 to `hours`: each step's figure times its interval.
double IntegrateBound(const std::vector<std::pair<double, double>>& steps, double hours);

// One run's curve in the picture.
struct Curve {
  std::string Label;
  std::vector<std::pair<double, double>> Credits;    // (virtual hours, credits)
  std::vector<std::pair<double, double>> Purchases;  // ships bought: (hours, credits after)
  std::vector<std::pair<double, double>> Bound;      // starting credits + the bound so far
};

// A run's curve from its ledger (credits after every entry, ship purchases) and its
// bound steps, over its virtual hours.
Curve CurveOf(const RunRecord& run, const std::string& label);

// A self-contained SVG of credits over virtual time: one polyline (class "run") per
// curve, its bound dashed beside it (class "bound"), and a dot per ship purchase.
std::string CreditsSVG(const std::string& title, const std::vector<Curve>& curves);

// One line of progress: virtual time reached of the total, credits, ships, game calls.
std::string ProgressLine(const std::string& label, double hours, double total_hours,
                         const nlohmann::json& stats);

// Game calls by route, most first, as "route  n" lines (the top `limit`).
std::string FormatCallsByRoute(const nlohmann::json& stats, size_t limit);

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
