// Linked into every GoogleTest executable: a fixture that test support could not build
// fails the running test instead of aborting the whole executable.
#include <gtest/gtest.h>

#include <string>

#include "core/testing/fixture_failure.h"

namespace {

void ReportToGoogleTest(std::string_view message) { ADD_FAILURE() << std::string(message); }

[[maybe_unused]] const bool installed = [] {
  core::testing::SetFixtureFailureHandler(&ReportToGoogleTest);
  return true;
}();

}  // namespace
