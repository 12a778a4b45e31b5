// What the campaign tools (crash_restart, soak) share: their command lines, reading
// the database a finished run left behind, and telling from Halcyra's log and the
// sim's ledger which ships acted after a given moment.
//
// Single-threaded helpers; nothing here keeps state between calls.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/testing/local_game.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/timeline.h"

namespace campaign {

// "--name value" or "--name=value" options; anything else is refused.
class Flags {
 public:
  static core::Result<Flags> Parse(int argc, char** argv);
  std::string Text(const std::string& name, const std::string& fallback) const;
  double Number(const std::string& name, double fallback) const;
  // Names given on the command line but never asked for: a misspelt option.
  std::vector<std::string> Unused() const;

 private:
  std::map<std::string, std::string> values_;
  mutable std::set<std::string> used_;
};

// "ok", or SQLite's list of what is wrong, from PRAGMA integrity_check.
core::Result<std::string> IntegrityCheck(const std::filesystem::path& db);

// Every ship the database knows, by symbol.
core::Result<std::vector<std::string>> ShipSymbols(const std::filesystem::path& db);

// Ships the database records in flight, with their arrival (game time).
core::Result<std::map<std::string, core::TimePoint>> Arrivals(const std::filesystem::path& db);

// How each ship came back after `since` (the end of a 429 spell, say). A ship had work
// from `since` on unless it was in a wait it chose then ("nothing to do, waiting" with
// no state change or "wait over, acting" after it): then from the end of that wait. It
// acted at its first state change or ledger entry from then on. A ship still in its
// chosen wait at the log's end had no work: it is listed with no Due.
struct Recovery {
  std::optional<core::TimePoint> Due;    // game time it had work from
  std::optional<core::TimePoint> Acted;  // game time it first acted from then on
};
std::map<std::string, Recovery> Recoveries(std::string_view log, const nlohmann::json& ledger,
                                           const core::Timeline& timeline, core::TimePoint since);

// Ships whose runner changed state (a "state transition" line) at or after `since`,
// game time; log lines carry wall-clock times, which `timeline` maps to game time.
std::set<std::string> ShipsActingInLog(std::string_view log, const core::Timeline& timeline,
                                       core::TimePoint since);

// Ships with a ledger entry at or after `since`; `ledger` is /_sim/ledger's "data".
std::set<std::string> ShipsInLedger(const nlohmann::json& ledger, core::TimePoint since);

// A ship failing the same way over and over: `count` failures in a row with the same
// error text, with nothing else reported for the ship in between but state changes.
struct FailureRun {
  std::string Ship;
  std::string Error;
  int Count = 0;
  std::string FirstTime, LastTime;  // the log's times of the first and last failure
};
// The longest such run of every ship whose longest run reaches `at_least`.
std::vector<FailureRun> RepeatedFailures(std::string_view log, int at_least);

// Seconds of a duration, for printing.
double Seconds(core::Duration d);

// "min/median/max" of `values` with one decimal, or "-" when there are none.
std::string Spread(std::vector<double> values);

// Prints the verdict and where the log is, removes the run's directory when the run
// passed and `clean_up` asks for it, and returns the tool's exit status (0 or 1).
int Finish(bool pass, const app::testing::LocalGame& game, bool clean_up);

}  // namespace campaign
