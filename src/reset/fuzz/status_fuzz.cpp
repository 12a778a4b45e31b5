// Fuzz target: the game's status document (reset::DecodeServerStatus), read before
// anything else talks to the game and polled by the reset detector, which also reads
// the announced next reset as a time. A document that decodes always names a reset date.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/time_text.h"
#include "reset/reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto status = reset::DecodeServerStatus(body)) {
    FUZZ_CHECK(!status->ResetDate.empty());
    (void)core::ParseRFC3339(status->NextReset);
  }
  return 0;
}
