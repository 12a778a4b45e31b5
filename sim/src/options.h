// The command line of kosmara-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timeline.h"

namespace sim {

struct Options {
  std::string Host = "127.0.0.1";
  int Port = 8080;  // 0 binds a free port
  uint64_t Seed = 1;
  double TimeScale = 1.0;
  // When set, the server's clock is this shared virtual timeline instead of the wall
  // clock (and time_scale stays 1). Excludes --time-scale.
  std::optional<core::Timeline> Timeline;
  double Rate = 2.0;
  int Burst = 10;
  std::string AccountToken = "sim-account-token";
  int64_t Credits = 175000;
  std::string ResetDate;  // YYYY-MM-DD; defaults to today (UTC) on the server's clock
  bool Help = false;
};

// Parses the arguments after the program name. Each option takes its value either
// as the next argument or after "=" ("--seed 7", "--seed=7"). Without --reset-date
// the date is today's on the server's clock: the wall clock, or the virtual time of
// --timeline.
core::Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

// Today's date in UTC as YYYY-MM-DD, by the wall clock or at time `t`.
std::string TodayUTC();
std::string DateUTC(core::TimePoint t);

}  // namespace sim
