// Fuzz target: the readers of the game's refusal bodies (api/refusal.h): the error code,
// the search for a code in a body without one, the seconds to arrival and the cooldown
// refusal. The first byte picks the answer's status for the cooldown reader (409 when
// even); the rest is the body. Beyond not crashing: a body whose error.code reads as a
// code carries that code, and a number of seconds to arrival is never negative.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/refusal.h"
#include "core/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int status = data[0] % 2 == 0 ? 409 : 400 + data[0] % 100;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto code = api::RefusalCode(body)) {
    if (*code >= INT32_MIN && *code <= INT32_MAX) {
      FUZZ_CHECK(api::HasRefusalCode(body, static_cast<int>(*code)));
    }
  }
  for (int code : {api::kCodeCooldown, api::kCodeTokenReset, api::kCodeTokenInvalid,
                   api::kCodeAlreadyThere, api::kCodeInTransit, api::kCodeNotInOrbit}) {
    (void)api::HasRefusalCode(body, code);
  }
  if (auto seconds = api::SecondsToArrival(body)) FUZZ_CHECK(*seconds >= 0);
  if (auto refusal = api::ReadCooldownRefusal(status, body)) {
    FUZZ_CHECK(status == 409);
    FUZZ_CHECK(refusal->Expiration != core::TimePoint{});
  }
  return 0;
}
