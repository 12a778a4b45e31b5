// One token bucket per agent token: `rate` requests per second on average, at most
// `burst` at once. Measured in real seconds, whatever the game's time scale.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace sim {

class RateLimiter {
 public:
  RateLimiter(double rate, double burst, core::Clock& clock);

  struct Verdict {
    bool Allowed = true;
    core::Duration Wait{};  // until the next request would be allowed
  };

  // Takes one token from the bucket of `key`, or says how long until one is back.
  Verdict Take(std::string_view key) EXCLUDES(mu_);

  // Drops the bucket of a key that will not come back.
  void Forget(std::string_view key) EXCLUDES(mu_);

  double Rate() const { return rate_; }
  double Burst() const { return burst_; }

 private:
  struct Bucket {
    double Tokens;
    core::TimePoint Updated;
  };

  const double rate_;
  const double burst_;
  core::Clock& clock_;

  core::Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

}  // namespace sim
