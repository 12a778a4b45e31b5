#include "core/timeline.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/time_text.h"

namespace core {
namespace {

using Ticks = Duration::rep;

constexpr Ticks kMinTicks = std::numeric_limits<Ticks>::min();
constexpr Ticks kMaxTicks = std::numeric_limits<Ticks>::max();

// Rounds `ticks` with `round` and holds it within what a TimePoint can show. The
// arithmetic runs in long double so that a year of nanoseconds times the rate keeps
// its last digits.
template <class Round>
TimePoint Clamped(long double ticks, Round round) {
  long double r = round(ticks);
  if (!(r > static_cast<long double>(kMinTicks))) return TimePoint(Duration(kMinTicks));
  if (!(r < static_cast<long double>(kMaxTicks))) return TimePoint(Duration(kMaxTicks));
  return TimePoint(Duration(static_cast<Ticks>(r)));
}

long double TicksOf(TimePoint t) { return static_cast<long double>(t.time_since_epoch().count()); }

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

}  // namespace

Timeline::Timeline(TimePoint virtual_start, TimePoint real_start, double rate)
    : virtual_start_(virtual_start), real_start_(real_start), rate_(rate) {}

TimePoint Timeline::ToVirtual(TimePoint real) const {
  long double elapsed = TicksOf(real) - TicksOf(real_start_);
  return Clamped(TicksOf(virtual_start_) + elapsed * static_cast<long double>(rate_),
                 [](long double x) { return std::floor(x); });
}

TimePoint Timeline::ToReal(TimePoint virt) const {
  long double ahead = TicksOf(virt) - TicksOf(virtual_start_);
  TimePoint guess = Clamped(TicksOf(real_start_) + ahead / static_cast<long double>(rate_),
                            [](long double x) { return std::ceil(x); });
  // The guess is off by a few nanoseconds at most (rounding); settle it exactly to the
  // earliest real instant whose virtual time reaches `virt`. `lo` stays short of it,
  // `hi` reaches it; each side widens by doubling steps, then a bisection meets them.
  auto reaches = [&](Ticks t) { return ToVirtual(TimePoint(Duration(t))) >= virt; };
  // Saturating steps, and distances taken unsigned, so that nothing overflows at the
  // ends of the range.
  auto down = [](Ticks t, Ticks step) { return t < kMinTicks + step ? kMinTicks : t - step; };
  auto up = [](Ticks t, Ticks step) { return t > kMaxTicks - step ? kMaxTicks : t + step; };
  auto gap = [](Ticks from, Ticks to) {
    return static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  };
  auto wider = [](Ticks step) { return step > kMaxTicks / 2 ? kMaxTicks : step * 2; };
  Ticks lo = guess.time_since_epoch().count();
  Ticks hi = lo;
  if (reaches(hi)) {
    for (Ticks step = 1;; step = wider(step)) {
      if (hi == kMinTicks) return TimePoint(Duration(kMinTicks));
      lo = down(hi, step);
      if (!reaches(lo)) break;
      hi = lo;
    }
  } else {
    for (Ticks step = 1;; step = wider(step)) {
      if (lo == kMaxTicks) return TimePoint(Duration(kMaxTicks));
      hi = up(lo, step);
      if (reaches(hi)) break;
      lo = hi;
    }
  }
  while (gap(lo, hi) > 1) {
    Ticks mid = lo + static_cast<Ticks>(gap(lo, hi) / 2);
    (reaches(mid) ? hi : lo) = mid;
  }
  return TimePoint(Duration(hi));
}

std::string Timeline::Format() const {
  // "{}" writes the shortest text that reads back to the same double.
  return fmt::format("virtual={},real={},rate={}", FormatRFC3339(virtual_start_),
                     FormatRFC3339(real_start_), rate_);
}

Result<Timeline> ParseTimeline(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("timeline \"{}\": {}", text, why));
  };
  if (Trim(text).empty()) return bad("empty description");

  std::optional<TimePoint> virtual_start;
  std::optional<TimePoint> real_start;
  std::optional<double> rate;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = Trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item.empty()) return bad("empty item (two commas in a row, or one at an end)");
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return bad(fmt::format("item \"{}\" is not key=value", item));
    }
    std::string_view key = Trim(item.substr(0, eq));
    std::string_view value = Trim(item.substr(eq + 1));
    if (value.empty()) return bad(fmt::format("{} has no value", key));

    if (key == "virtual" || key == "real") {
      std::optional<TimePoint>& slot = key == "virtual" ? virtual_start : real_start;
      if (slot) return bad(fmt::format("{} given twice", key));
      Result<TimePoint> t = ParseRFC3339(value);
      if (!t) return bad(fmt::format("{}: {}", key, t.error().Message()));
      slot = *t;
    } else if (key == "rate") {
      if (rate) return bad("rate given twice");
      double r = 0;
      const char* end = value.data() + value.size();
      auto [p, ec] = std::from_chars(value.data(), end, r);
      if (ec != std::errc() || p != end || !std::isfinite(r)) {
        return bad(fmt::format("rate \"{}\" is not a finite decimal number", value));
      }
      if (r <= 0) return bad(fmt::format("rate {} is not above zero", value));
      rate = r;
    } else {
      return bad(fmt::format("unknown key \"{}\" (the keys are virtual, real and rate)", key));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!virtual_start) return bad("virtual is missing");
  if (!real_start) return bad("real is missing");
  if (!rate) return bad("rate is missing");
  return Timeline(*virtual_start, *real_start, *rate);
}

TimelineClock::TimelineClock(Timeline timeline, Clock& real)
    : timeline_(std::move(timeline)), real_(real) {}

TimePoint TimelineClock::Now() const { return timeline_.ToVirtual(real_.Now()); }

bool TimelineClock::SleepUntil(std::stop_token stop, TimePoint deadline) {
  for (;;) {
    if (stop.stop_requested()) return false;
    if (Now() >= deadline) return true;
    // ToReal is exact, so one wait normally suffices; the loop covers a real clock
    // that was set back while we slept.
    if (!real_.SleepUntil(stop, timeline_.ToReal(deadline))) return false;
  }
}

}  // namespace core
