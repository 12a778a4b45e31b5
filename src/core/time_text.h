// RFC 3339 time texts, as used on the wire, in log lines and in events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace core {

// "2026-03-01T12:00:05.25Z": fraction of up to nine digits with trailing zeros
// dropped (none when whole), "Z" for UTC.
std::string FormatRFC3339(TimePoint t);

// The instant `unix_seconds` seconds and `nanos` (0 to 999999999) nanoseconds after
// the Unix epoch, or nothing when a TimePoint cannot hold it.
std::optional<TimePoint> TimeFromUnix(int64_t unix_seconds, int64_t nanos);

// "2026-03-01<sep>12:00:05.25" in UTC, without a zone: the date, `sep`, the time and
// the fraction with trailing zeros dropped.
std::string FormatUTCDateTime(TimePoint t, char sep);

// The RFC 3339 form with the process's local zone offset ("Z" when the zone is UTC).
std::string FormatRFC3339Local(TimePoint t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]Z|±HH:MM" with up to nine fraction digits
// ("t" and "z" accepted too). Errors read `parse time "<text>": <reason>`; a time
// outside what a TimePoint holds (about the years 1678 to 2261) is out of range.
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace core
