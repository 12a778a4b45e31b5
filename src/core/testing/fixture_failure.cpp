/*
 * Routes fixture failures through one process-wide atomic handler, which prints and aborts until
 * another is installed.
 */
#include "core/testing/fixture_failure.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace core::testing {
namespace {

void AbortWithMessage(std::string_view message) {
  std::fprintf(stderr, "test fixture failed: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

std::atomic<FixtureFailureHandler> handler{&AbortWithMessage};

}  // namespace

FixtureFailureHandler SetFixtureFailureHandler(FixtureFailureHandler h) {
  // Null selects the default, so the stored handler is never null and FixtureFailure can call it
  // unchecked.
  return handler.exchange(h != nullptr ? h : &AbortWithMessage);
}

void FixtureFailure(std::string_view message) { handler.load()(message); }

}  // namespace core::testing
