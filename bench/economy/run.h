// One economy run: kosmara-sim and an agent binary on one accelerated timeline, a
// fresh database, a given stretch of virtual time, then SIGTERM to the agent and to
// the sim, and everything the table and the ship accounts are made of.
//
// Not thread-safe: one thread runs one run at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "report.h"

namespace economy {

struct RunOptions {
  std::string AgentBin;  // halcyra, or the bench agent with heuristic routes
  std::string SimBin;
  std::string Label;
  std::filesystem::path Dir;  // emptied first; keeps config, database and halcyra.log
  int Seed = 1;
  std::optional<int64_t> Credits;  // the sim's default when unset
  double Rate = 30;
  double VirtualHours = 3;
  // Called about every `ProgressEvery` of real time with a line on how far the run is.
  std::function<void(const std::string&)> Progress;
  std::chrono::seconds ProgressEvery{10};
};

struct RunOutput {
  RunRecord Record;
  std::vector<ShipAccount> Ships;
  std::filesystem::path ShipsCsv;
  int64_t ShipsPausedBefore = 0;              // ships recorded as paused when the run began
  std::vector<std::string> Paused, Stranded;  // at the end
  std::string CallsByRoute;
};

// Plays the run to its end. An error when a process cannot be started or the sim
// cannot be read; a run that merely went badly (an exit status, a mismatch) is a
// RunOutput that says so.
core::Result<RunOutput> PlayRun(const RunOptions& options);

}  // namespace economy
