// A short economy run: whatever the strategy earns, the books must balance and the
// fleet must end whole. The figures are printed, never judged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "report.h"
#include "run.h"

namespace economy {
namespace {

TEST(EconomyRunTest, AnHourAtHighSpeedKeepsTheBooksAndTheFleetWhole) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("halcyra-economy-e2e-" + std::to_string(::getpid()));
  auto run = PlayRun({.AgentBin = HALCYRA_BIN,
                      .SimBin = KOSMARA_SIM_BIN,
                      .Label = "learner",
                      .Dir = dir,
                      .Seed = 1,
                      .Rate = 60,
                      .VirtualHours = 1});
  ASSERT_TRUE(run) << run.error().Message();
  const RunRecord& r = run->Record;
  std::cout << FormatTable({r}, {ComputeFigures(r)});

  EXPECT_EQ(r.HalcyraStatus, 0);
  EXPECT_EQ(r.SimStatus, 0);
  EXPECT_EQ(r.TradesOnlyLedger, 0u);
  EXPECT_EQ(r.TradesOnlyDB, 0u);
  EXPECT_LE(static_cast<int64_t>(run->Paused.size()), run->ShipsPausedBefore);
  EXPECT_TRUE(run->Stranded.empty());
  // The orderly stop wrote the dispatcher's account, and the runners their transitions.
  EXPECT_TRUE(r.CallAccount.has_value());
  EXPECT_FALSE(run->Ships.empty());
  // Every ship's hull came from the game, and the fleet bound covers the whole run.
  for (const ShipAccount& s : run->Ships) {
    EXPECT_TRUE(s.Cargo && s.Speed && s.FuelCapacity) << s.Ship;
  }
  ASSERT_FALSE(r.BoundSteps.empty());
  EXPECT_EQ(r.BoundSteps.front().first, 0.0);
  EXPECT_GT(ComputeFigures(r).FleetBoundPerHour, 0.0);

  std::error_code ec;
  if (!HasFailure()) std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace economy
