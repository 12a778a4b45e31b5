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
  auto run = PlayRun({.agent_bin = HALCYRA_BIN,
                      .sim_bin = KOSMARA_SIM_BIN,
                      .label = "learner",
                      .dir = dir,
                      .seed = 1,
                      .rate = 60,
                      .virtual_hours = 1});
  ASSERT_TRUE(run) << run.error().Message();
  const RunRecord& r = run->record;
  std::cout << FormatTable({r}, {ComputeFigures(r)});

  EXPECT_EQ(r.halcyra_status, 0);
  EXPECT_EQ(r.sim_status, 0);
  EXPECT_EQ(r.trades_only_ledger, 0u);
  EXPECT_EQ(r.trades_only_db, 0u);
  EXPECT_LE(static_cast<int64_t>(run->paused.size()), run->ships_paused_before);
  EXPECT_TRUE(run->stranded.empty());
  // The orderly stop wrote the dispatcher's account, and the runners their transitions.
  EXPECT_TRUE(r.call_account.has_value());
  EXPECT_FALSE(run->ships.empty());

  std::error_code ec;
  if (!HasFailure()) std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace economy
