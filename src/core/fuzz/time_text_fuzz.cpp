// Fuzz target: the time texts, RFC 3339 times (ParseRFC3339) and the timeline
// description (ParseTimeline, read from HALCYRA_TIMELINE). Every input is offered to
// both. Beyond not crashing: a time that parses formats to a text that parses back to
// the same instant, a timeline reads back from its own text form, and a timeline never
// wakes a sleeper early.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/testing/fuzz_check.h"
#include "core/time_text.h"
#include "core/timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto t = core::ParseRFC3339(text)) {
    auto again = core::ParseRFC3339(core::FormatRFC3339(*t));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *t);
  }

  if (auto timeline = core::ParseTimeline(text)) {
    auto again = core::ParseTimeline(timeline->Format());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *timeline);
    for (core::TimePoint v : {timeline->VirtualStart(), timeline->RealStart()}) {
      // The last instant a TimePoint holds stands for "never" when v lies beyond reach.
      core::TimePoint real = timeline->ToReal(v);
      if (real != core::TimePoint::max()) FUZZ_CHECK(timeline->ToVirtual(real) >= v);
    }
  }
  return 0;
}
