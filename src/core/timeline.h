// One shared, possibly accelerated timeline. A timeline pins a virtual instant to a
// real (wall-clock, UTC) instant and runs virtual time k times as fast as real time:
//
//   virtual = virtual_start + k × (real − real_start)
//
// Two processes handed the same description keep the same virtual time without
// talking to each other: Halcyra and kosmara-sim agree on every deadline, flight and
// cooldown while a four-hour game runs in minutes.
//
// The one-line text form fits an environment variable or a command-line option:
//
//   virtual=2026-01-01T00:00:00Z,real=2026-12-14T12:00:00.000Z,rate=30
//
// Three comma-separated key=value items, each exactly once and in any order; blanks
// around items, keys and values are ignored. Both instants are RFC 3339 times (any
// zone offset); the rate is a finite decimal number above zero.
//
// Timeline is a small immutable value; TimelineClock is safe to use from any thread.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace core {

class Timeline {
 public:
  // `rate` must be finite and above zero (ParseTimeline guarantees it).
  Timeline(TimePoint virtual_start, TimePoint real_start, double rate);

  TimePoint VirtualStart() const { return virtual_start_; }
  TimePoint RealStart() const { return real_start_; }
  double Rate() const { return rate_; }

  // The virtual instant at real instant `real`, rounded down to the nanosecond and
  // held within the range a TimePoint can show.
  TimePoint ToVirtual(TimePoint real) const;

  // The earliest real instant at which virtual time has reached `virt`, so that
  // ToVirtual(ToReal(v)) >= v always holds: a sleeper woken at ToReal(v) never finds
  // itself early. A `virt` that real time cannot reach within a TimePoint's range
  // gives TimePoint::max(): never.
  TimePoint ToReal(TimePoint virt) const;

  // The text form, which ParseTimeline reads back to an equal timeline.
  std::string Format() const;

  friend bool operator==(const Timeline&, const Timeline&) = default;

 private:
  TimePoint virtual_start_;
  TimePoint real_start_;
  double rate_;
};

// Reads the text form described above. Errors read `timeline "<text>": <reason>`.
Result<Timeline> ParseTimeline(std::string_view text);

// A clock that shows virtual time. Waits are laid on the real clock it is handed:
// SleepUntil(virtual deadline) sleeps until the real clock reaches the matching real
// instant (and ends early, returning false, when `stop` fires). Production hands
// RealClock(); tests hand a ManualClock and move real time by hand.
class TimelineClock final : public Clock {
 public:
  TimelineClock(Timeline timeline, Clock& real);

  TimePoint Now() const override;
  bool SleepUntil(std::stop_token stop, TimePoint deadline) override;

  const Timeline& GetTimeline() const { return timeline_; }

 private:
  // Constant after construction.
  const Timeline timeline_;
  Clock& real_;
};

}  // namespace core
