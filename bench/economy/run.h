// One economy run: kosmara-sim and an agent binary on one accelerated timeline, a
// fresh database, a given stretch of virtual time, then SIGTERM to the agent and to
// the sim, and everything the table and the ship accounts are made of.
//
// Not thread-safe: one thread runs one run at a time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "report.h"

namespace economy {

struct RunOptions {
  std::string agent_bin;  // halcyra, or the bench agent with heuristic routes
  std::string sim_bin;
  std::string label;
  std::filesystem::path dir;  // emptied first; keeps config, database and halcyra.log
  int seed = 1;
  std::optional<int64_t> credits;  // the sim's default when unset
  double rate = 30;
  double virtual_hours = 3;
};

struct RunOutput {
  RunRecord record;
  std::vector<ShipAccount> ships;
  std::filesystem::path ships_csv;
  int64_t ships_paused_before = 0;            // ships recorded as paused when the run began
  std::vector<std::string> paused, stranded;  // at the end
  std::string calls_by_route;
};

// Plays the run to its end. An error when a process cannot be started or the sim
// cannot be read; a run that merely went badly (an exit status, a mismatch) is a
// RunOutput that says so.
core::Result<RunOutput> PlayRun(const RunOptions& options);

}  // namespace economy
