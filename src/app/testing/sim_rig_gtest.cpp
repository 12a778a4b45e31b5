// Linked into the GoogleTest executables that use the sim rig: a rig destroyed in a
// failed test prints the sim's output and the components' log records.
#include <gtest/gtest.h>

#include "app/testing/sim_rig.h"

namespace {

bool RunningTestFailed() { return ::testing::Test::HasFailure(); }

[[maybe_unused]] const bool installed = [] {
  app::testing::SetFailureCheck(&RunningTestFailed);
  return true;
}();

}  // namespace
