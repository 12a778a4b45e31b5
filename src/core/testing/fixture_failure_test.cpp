// A fixture that test support cannot build fails the running test in a GoogleTest
// executable, and stops any other program with the message.
#include "core/testing/fixture_failure.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

TEST(FixtureFailure, FailsTheRunningTest) {
  EXPECT_NONFATAL_FAILURE(core::testing::FixtureFailure("seed refused: disk full"),
                          "seed refused: disk full");
}

TEST(FixtureFailureDeathTest, WithoutATestFrameworkTheProgramStops) {
  EXPECT_DEATH(
      {
        core::testing::SetFixtureFailureHandler(nullptr);
        core::testing::FixtureFailure("mkdtemp /tmp/x: no space");
      },
      "test fixture failed: mkdtemp /tmp/x: no space");
}

}  // namespace
