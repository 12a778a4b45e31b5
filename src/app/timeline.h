// Running the whole process on an accelerated timeline, for tests and benchmarks: the
// HALCYRA_TIMELINE variable holds a timeline description (core/timeline.h) shared with
// kosmara-sim, and every component then receives a clock that shows its virtual time.
// The real game must never see k calls a second, so the timeline is only accepted
// with an API root on loopback.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/timeline.h"

namespace app {

inline constexpr const char* kTimelineEnv = "HALCYRA_TIMELINE";

// The timeline the variable's value describes; nothing when it is unset or empty.
core::Result<std::optional<core::Timeline>> TimelineFromEnv(const std::string& value);

// Succeeds when `url`'s host is a loopback address: "localhost", 127.0.0.0/8 or ::1.
core::Result<void> CheckLoopback(const std::string& url);

}  // namespace app
