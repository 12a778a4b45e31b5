// How test-support helpers report a fixture they could not build (a temporary
// directory, a database that would not migrate, seed data the cache refused). The
// helpers serve both tests and benchmarks, so they do not depend on a test framework:
// tests route the report into GoogleTest as a failure of the running test (every
// halcyra_test target links that route); anywhere else the message goes to standard
// error and the process aborts, so a benchmark never measures a broken fixture.
//
// Thread-safe: a handler is installed once before the tests run; reports may come from
// any thread.
#pragma once

#include <string_view>

namespace core::testing {

using FixtureFailureHandler = void (*)(std::string_view message);

// Replaces the handler; returns the previous one (never null).
FixtureFailureHandler SetFixtureFailureHandler(FixtureFailureHandler handler);

// Reports through the current handler.
void FixtureFailure(std::string_view message);

}  // namespace core::testing
