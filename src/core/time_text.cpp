/*
 * Converts between TimePoint and RFC 3339 text without losing a nanosecond. Formatting shifts the
 * instant by the zone offset and reads the shifted value as if it were UTC; parsing checks the
 * fields from left to right, then takes the offset away again. TimeFromUnix is the last step of
 * parsing and decides whether a TimePoint can hold the result.
 */
#include "core/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace core {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::seconds;

// Date, `sep`, time and fraction of t as seen at `offset_seconds` east of UTC.
std::string FormatShifted(TimePoint t, long offset_seconds, char sep) {
  // Floor, not truncation, keeps the fraction from going negative before 1970: half a second
  // before the epoch becomes second -1 plus 500000000 ns.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t local = static_cast<std::time_t>(secs.time_since_epoch().count()) + offset_seconds;
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // 250000000 becomes "25". Since nanos is not zero, a digit other than '0' is always found.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  return out;
}

// Formats t as seen at `offset_seconds` east of UTC.
std::string Format(TimePoint t, long offset_seconds) {
  std::string out = FormatShifted(t, offset_seconds, 'T');
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is written apart, so the divisions work on a positive number: -16200 gives 16200
    // and then "-04:30".
    long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', off / 3600,
                       (off / 60) % 60);
  }
  return out;
}

// Checks its own bounds, so callers may pass a position past the end. `value` has meaning only
// when the result is true.
bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string FormatRFC3339(TimePoint t) { return Format(t, 0); }

std::string FormatUTCDateTime(TimePoint t, char sep) { return FormatShifted(t, 0, sep); }

// tm_gmtoff is the offset in force at t itself, so summer and winter times each get their own.
std::string FormatRFC3339Local(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return Format(t, tm.tm_gmtoff);
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("parse time \"{}\": {}", text, why));
  };
  int year, month, day, hour, minute, second;
  // The length test must come before the first text[...] access; the || chain stops there for a
  // shorter text.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return bad("not an RFC 3339 time");
  }
  // The month is checked before DaysIn, which uses it as an array index. A leap second written as
  // 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad("value out of range");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad("bad fractional second");
    // Scales the digits to nanoseconds: ".5" gives 5, then eight multiplications by ten make
    // 500000000.
    for (size_t i = start; i < pos; ++i) nanos = nanos * 10 + (text[i] - '0');
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    // The sign is that of the text, and the offset is subtracted below: 14:00:05+02:00 has offset
    // 7200 and becomes 12:00:05 UTC.
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone offset");
  }
  if (pos != text.size()) return bad("extra text after time");

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would bring in the process's own zone.
  auto t = TimeFromUnix(static_cast<int64_t>(timegm(&tm)) - offset, nanos);
  if (!t) return bad("value out of range");
  return *t;
}

// Nanos count forward even before the epoch, so second -1 with 5 ns is -999999995 ns. The upper
// limit splits into 9223372036 s and 854775807 ns. The lower one is second -9223372037, usable
// from 145224192 ns onwards (1000000000 - 854775808).
std::optional<TimePoint> TimeFromUnix(int64_t unix_seconds, int64_t nanos) {
  // Split TimePoint's limits the same way and compare the pairs, so nothing overflows.
  constexpr int64_t kPerSecond = 1'000'000'000;
  constexpr int64_t kMax = TimePoint::max().time_since_epoch().count();
  constexpr int64_t kMin = TimePoint::min().time_since_epoch().count();
  if (nanos < 0 || nanos >= kPerSecond) return std::nullopt;
  if (unix_seconds > kMax / kPerSecond ||
      (unix_seconds == kMax / kPerSecond && nanos > kMax % kPerSecond)) {
    return std::nullopt;
  }
  // kMin / kPerSecond rounds toward zero; the second below it is representable only
  // from the nanosecond that kMin's remainder names onwards.
  if (unix_seconds < kMin / kPerSecond - 1 ||
      (unix_seconds == kMin / kPerSecond - 1 && nanos < kPerSecond + kMin % kPerSecond)) {
    return std::nullopt;
  }
  // Below zero the whole seconds alone may pass kMin, so borrow one from them first.
  return TimePoint(Duration(unix_seconds >= 0
                                ? unix_seconds * kPerSecond + nanos
                                : (unix_seconds + 1) * kPerSecond + (nanos - kPerSecond)));
}

}  // namespace core
