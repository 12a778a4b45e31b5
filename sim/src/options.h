// The command line of kosmara-sim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace sim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0 binds a free port
  uint64_t seed = 1;
  double time_scale = 1.0;
  double rate = 2.0;
  int burst = 10;
  std::string account_token = "sim-account-token";
  int64_t credits = 175000;
  std::string reset_date;  // YYYY-MM-DD; empty means today (UTC)
  bool help = false;
};

// Parses the arguments after the program name. Each option takes its value either
// as the next argument or after "=" ("--seed 7", "--seed=7").
core::Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

// Today's date in UTC as YYYY-MM-DD.
std::string TodayUTC();

}  // namespace sim
