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
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 binds a free port
  uint64_t seed = 1;
  double time_scale = 1.0;
  // When set, the server's clock is this shared virtual timeline instead of the wall
  // clock (and time_scale stays 1). Excludes --time-scale.
  std::optional<core::Timeline> timeline;
  double rate = 2.0;
  int burst = 10;
  std::string account_token = "sim-account-token";
  int64_t credits = 175000;
  std::string reset_date;  // YYYY-MM-DD; defaults to today (UTC) on the server's clock
  bool help = false;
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
