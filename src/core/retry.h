// Retrying a start-up step that failed for a passing reason: the server was briefly
// unreachable, overloaded or rate limiting. Start-up runs each outside call once, and a
// single such failure would otherwise end the process and make the process manager
// repeat the whole start-up; a few waits with growing back-off ride it out. The caller
// marks which failures are worth repeating (MarkTransient) and says how to log a retry.
//
// Pure functions over the given clock; safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/function_ref.h"
#include "core/stop.h"

namespace core {

// How often and for how long a start-up step is tried: at most `Attempts` tries, the
// waits between them starting at `FirstDelay` and doubling up to `MaxDelay`, and no
// new try once `GiveUpAfter` has passed since the first began.
struct RetryPolicy {
  int Attempts = 5;
  Duration FirstDelay = std::chrono::seconds(1);
  Duration MaxDelay = std::chrono::seconds(8);
  Duration GiveUpAfter = std::chrono::seconds(60);
};

// The payload that marks a failure as passing; found anywhere in the chain.
struct TransientFailure {};

// `err` marked as worth repeating; it reads as before and keeps its chain.
inline Error MarkTransient(Error err) {
  return Error::Typed(TransientFailure{}, "", std::move(err));
}

inline bool IsTransient(const Error& err) { return As<TransientFailure>(err) != nullptr; }

// Runs `attempt` until it succeeds, fails without the transient mark, or the policy is
// spent; the last failure is returned as it came. Before each wait `on_retry` is told
// the try that failed (1-based), the wait and the failure. A stop during a wait ends
// the run with kErrStopped.
template <class T>
Result<T> RetryTransient(std::stop_token stop, Clock& clock, const RetryPolicy& policy,
                         FunctionRef<Result<T>()> attempt,
                         FunctionRef<void(int, Duration, const Error&)> on_retry) {
  const TimePoint start = clock.Now();
  Duration delay = policy.FirstDelay;
  for (int tried = 1;; ++tried) {
    Result<T> got = attempt();
    if (got || !IsTransient(got.error()) || tried >= policy.Attempts ||
        clock.Now() + delay - start > policy.GiveUpAfter) {
      return got;
    }
    on_retry(tried, delay, got.error());
    if (!clock.SleepFor(stop, delay)) return Fail(kErrStopped);
    delay = std::min(delay * 2, policy.MaxDelay);
  }
}

}  // namespace core
