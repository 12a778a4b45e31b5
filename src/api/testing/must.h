// Test support for tests that play against kosmara-sim through the real client: calls
// that must succeed. A failed call or a refusal fails the running test with what was
// called and what came back, and ends the test by throwing (the tests' fixtures catch
// nothing, so the test stops there).
//
//   auto ships = DATA(client.GetMyShipsWithResponse(stop, {}));  // the decoded data
//   auto answer = ANSWER(client.GetMyAgentWithResponse(stop, {}));  // the success record
//   CALL(writer.Exec(...));                                    // any Result
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/models.h"
#include "core/error.h"

namespace api::testing {

template <class R>
R Must(core::Result<R> r, const char* what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().Message();
    throw std::runtime_error(what);
  }
  return std::move(*r);
}
inline void Must(core::Result<void> r, const char* what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().Message();
    throw std::runtime_error(what);
  }
}

// The success record of an answer (JSON200 or JSON201, as the operation answers).
template <class R>
auto Success(const R& answer, const char* what) {
  if (!answer.Decoded()) {
    ADD_FAILURE() << what << ": " << answer.StatusCode() << " " << answer.Body;
    throw std::runtime_error(what);
  }
  return *answer.Decoded();
}

inline bool HasTrait(const api::Waypoint& w, const std::string& trait) {
  return std::any_of(w.Traits.begin(), w.Traits.end(),
                     [&](const api::WaypointTrait& t) { return t.Symbol == trait; });
}

}  // namespace api::testing

#define CALL(expr) ::api::testing::Must(expr, #expr)
#define ANSWER(expr) ::api::testing::Success(CALL(expr), #expr)
#define DATA(expr) ANSWER(expr).Data
