// Fuzz target: the headers a 429 answer carries (dispatcher::ParseRetryAfter reads
// x-ratelimit-reset as an RFC 3339 time or Unix seconds, and Retry-After as seconds).
// The input is header lines, "Name: value" each. Beyond not crashing: the pause is
// never shorter than the 2-second floor nor longer than kMaxRetryAfter.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

#include "api/http_response.h"
#include "core/clock.h"
#include "core/testing/fuzz_check.h"
#include "core/time_text.h"
#include "dispatcher/dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  api::HTTPResponse response;
  response.StatusCode = 429;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.Headers.emplace_back(line.substr(0, colon), value);
  }

  static const core::TimePoint now = *core::ParseRFC3339("2026-03-01T12:00:00Z");
  static std::mt19937_64 rng;
  core::Duration pause = dispatcher::ParseRetryAfter(response, now, rng);
  FUZZ_CHECK(pause >= std::chrono::seconds(2));
  FUZZ_CHECK(pause <= dispatcher::kMaxRetryAfter);
  return 0;
}
