/*
 * Refills a key's bucket only when that key asks, from the time since its last refill, so no timer
 * is needed.
 */
#include "src/rate_limiter.h"

#include <algorithm>

namespace sim {

RateLimiter::RateLimiter(double rate, double burst, core::Clock& clock)
    : rate_(rate), burst_(std::max(1.0, burst)), clock_(clock) {}

RateLimiter::Verdict RateLimiter::Take(std::string_view key) {
  core::TimePoint now = clock_.Now();
  core::MutexLock lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(std::string(key), Bucket{burst_, now});
  Bucket& b = it->second;
  // The clock is read before the lock, so a thread that waited may hold a time older than Updated;
  // it then gets no refill.
  if (!fresh && now > b.Updated) {
    double elapsed = std::chrono::duration<double>(now - b.Updated).count();
    b.Tokens = std::min(burst_, b.Tokens + elapsed * rate_);
    b.Updated = now;
  }
  if (b.Tokens >= 1.0) {
    b.Tokens -= 1.0;
    return Verdict{true, {}};
  }
  // At rate 2 with 0.5 tokens left, the wait is 0.5 / 2 = 0.25 s.
  double seconds = (1.0 - b.Tokens) / rate_;
  return Verdict{
      false, std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds))};
}

void RateLimiter::Forget(std::string_view key) {
  core::MutexLock lock(mu_);
  buckets_.erase(std::string(key));
}

}  // namespace sim
