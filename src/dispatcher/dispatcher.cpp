#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "api/refusal.h"
#include "core/stop.h"
#include "core/time_text.h"

namespace dispatcher {

using namespace std::chrono_literals;

const core::Error kErrDispatcherStopped = core::Error::Fixed("dispatcher stopped");
const core::Error kErrMaybePerformed = core::Error::Fixed("request may have been performed");

// The early return also bounds the shift, since shifting a 64-bit value by 64 or more is
// undefined. Attempt 5 gives 500 ms x 32 = 16 s, the largest value below the cap.
core::Duration BackoffCeiling(int attempt) {
  constexpr core::Duration kBase = 500ms, kMax = 30s;
  if (attempt < 0) attempt = 0;
  if (attempt >= 6) return kMax;  // 0.5 s x 2^6 is past the cap already
  return std::min<core::Duration>(kBase * (int64_t{1} << attempt), kMax);
}

bool Dispatcher::Later::operator()(const RequestPtr& a, const RequestPtr& b) const {
  // priority_queue puts the greatest on top: "later" means "less urgent".
  if (a->Priority != b->Priority) return a->Priority < b->Priority;
  // The time is renewed when a 429 sends a request back, so this comparison places it by its
  // return, not by its first submission.
  if (a->EnqueuedAt != b->EnqueuedAt) return a->EnqueuedAt > b->EnqueuedAt;
  return a->Seq > b->Seq;
}

Dispatcher::Dispatcher(core::Clock& clock, double rate, obs::Logger log)
    : clock_(clock), log_(std::move(log)), limiter_(clock, rate, 1), rng_(std::random_device{}()) {}

// Every push draws a new number, a requeued request included, so at equal priority and time it
// sorts behind those already in the heap.
void Dispatcher::PushLocked(RequestPtr request) {
  request->Seq = next_seq_++;
  heap_.push(std::move(request));
}

core::Result<api::HTTPResponsePtr> Dispatcher::Submit(std::stop_token stop, Priority priority,
                                                      RequestFn fn) {
  if (stop.stop_requested()) return core::Fail(core::kErrStopped);
  auto request = std::make_shared<Request>(
      Request{priority, clock_.Now(), 0, std::move(fn), std::make_shared<Reply>()});
  auto reply = request->Reply;
  auto progress = request->Progress;
  {
    core::MutexLock lock(mu_);
    if (stopped_) return core::Fail(kErrDispatcherStopped);
    PushLocked(std::move(request));
  }
  not_empty_.notify_one();
  auto outcome = reply->Wait(stop);
  if (!outcome) {
    int queued = CallProgress::kQueued;
    if (progress->Stage.compare_exchange_strong(queued, CallProgress::kDropped)) {
      return core::Fail(core::kErrStopped);
    }
    // Started: the game may be acting on it. Its outcome comes within the transport's
    // time limit, since the loop tries it no more.
    progress->CallerStopped.store(true);
    outcome = reply->Wait(std::stop_token{});
  }
  return std::move(*outcome);
}

size_t Dispatcher::QueueDepth() const {
  core::MutexLock lock(mu_);
  return heap_.size();
}

// The values are read one after another, not as one snapshot, so a retry counted in between may
// show in one figure and not in another.
DispatcherStats Dispatcher::Stats() const {
  DispatcherStats stats;
  stats.QueueDepth = QueueDepth();
  stats.LimiterWait = core::Duration(limiter_wait_ticks_.load(std::memory_order_relaxed));
  stats.RateLimitPauses = rate_limit_pauses_.load(std::memory_order_relaxed);
  stats.Retries = retries_.load(std::memory_order_relaxed);
  return stats;
}

void Dispatcher::Run(std::stop_token stop) {
  for (;;) {
    RequestPtr request;
    {
      core::MutexLock lock(mu_);
      not_empty_.wait(lock, stop,
                      [this]() NO_THREAD_SAFETY_ANALYSIS { return !heap_.empty() && !paused_; });
      if (stop.stop_requested()) break;
      request = heap_.top();
      heap_.pop();
    }
    const core::TimePoint wait_from = clock_.Now();
    auto waited = limiter_.Wait(stop);
    limiter_wait_ticks_.fetch_add(std::max<int64_t>(0, (clock_.Now() - wait_from).count()),
                                  std::memory_order_relaxed);
    if (!waited) {
      request->Reply->Put(core::Fail(waited.error()));
      continue;
    }
    // A call its caller dropped while it waited is not performed.
    if (int queued = CallProgress::kQueued;
        !request->Progress->Stage.compare_exchange_strong(queued, CallProgress::kStarted)) {
      continue;
    }
    if (Outcome outcome = ExecuteWithRetry(stop, request)) {
      request->Reply->Put(std::move(*outcome));
    }
  }
  // Nobody will perform what is still queued: answer it so no caller waits in vain.
  std::vector<RequestPtr> left;
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    while (!heap_.empty()) {
      left.push_back(heap_.top());
      heap_.pop();
    }
  }
  for (auto& r : left) r->Reply->Put(core::Fail(kErrDispatcherStopped));
}

Dispatcher::Outcome Dispatcher::ExecuteWithRetry(std::stop_token stop, const RequestPtr& request) {
  for (int attempt = 0;; ++attempt) {
    // Only the first attempt was released by the limiter; retries follow their back-off.
    account_.OnCall(request->EnqueuedAt,
                    attempt == 0 ? std::optional(limiter_.LastSlot()) : std::nullopt, clock_.Now());
    core::Result<api::HTTPResponsePtr> result = request->Fn(stop);
    if (result && *result) {
      const api::HTTPResponse& resp = **result;
      if (log_.Enabled(obs::Level::kDebug)) {
        log_.Debug("API call", {{"method", resp.Method},
                                {"url", resp.URL},
                                {"status", resp.StatusCode},
                                {"priority", request->Priority},
                                {"attempt", attempt}});
      }
    } else if (!result) {
      if (log_.Enabled(obs::Level::kDebug)) {
        log_.Debug(
            "API call failed",
            {{"error", result.error()}, {"priority", request->Priority}, {"attempt", attempt}});
      }
    } else {
      result = core::Fail("request returned no answer");
    }

    if (!result) {
      // Repeating it could make a purchase or a sale twice.
      if (core::Is(result.error(), kErrMaybePerformed)) return result;
      if (request->Progress->CallerStopped.load()) return result;
      if (attempt >= kMaxRetries) {
        return core::Fail(
            core::Wrap(result.error(), fmt::format("max retries ({}) exceeded", kMaxRetries)));
      }
      if (!clock_.SleepFor(stop, JitteredBackoff(attempt, rng_)))
        return core::Fail(core::kErrStopped);
      retries_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    const api::HTTPResponse& resp = **result;
    int status = resp.StatusCode;
    if (status == 429) {
      rate_limit_pauses_.fetch_add(1, std::memory_order_relaxed);
      core::Duration pause = ParseRetryAfter(resp, clock_.Now(), rng_);
      size_t depth;
      {
        core::MutexLock lock(mu_);
        depth = heap_.size();
      }
      auto header = [&](std::string_view name) {
        return std::string(resp.Header(name).value_or(""));
      };
      log_.Warn("429 rate limited — pausing all requests",
                {{"retry_after", pause},
                 {"queue_depth", depth},
                 {"retry_after_header", header("Retry-After")},
                 {"ratelimit_reset", header("x-ratelimit-reset")},
                 {"ratelimit_type", header("x-ratelimit-type")},
                 {"ratelimit_limit", header("x-ratelimit-limit-per-second")}});
      limiter_.SetBurst(0);
      // A 429 was not performed: a caller that is stopping gets it as it is.
      if (request->Progress->CallerStopped.load()) return result;
      PauseFor(stop, pause);
      {
        core::MutexLock lock(mu_);
        request->Progress->Stage.store(CallProgress::kQueued);
        request->EnqueuedAt = clock_.Now();
        PushLocked(request);  // behind every queued request of equal priority
      }
      return std::nullopt;
    }
    if (status == 500 || status == 502 || status == 503 || status == 504) {
      if (attempt >= kMaxRetries || request->Progress->CallerStopped.load()) return result;
      if (!clock_.SleepFor(stop, JitteredBackoff(attempt, rng_)))
        return core::Fail(core::kErrStopped);
      retries_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    CheckResetSignal(resp);
    return result;
  }
}

// The distribution includes both ends, hence the minus one: attempt 0 draws from 0 up to one tick
// short of 500 ms.
core::Duration JitteredBackoff(int attempt, std::mt19937_64& rng) {
  auto ceiling = BackoffCeiling(attempt).count();
  return core::Duration(std::uniform_int_distribution<int64_t>(0, ceiling - 1)(rng));
}

namespace {

// The pause until the instant `unix_seconds` (plus `fraction`, under a second) from
// `now`: below zero when it has passed, above kMaxRetryAfter when it lies further
// ahead. Far instants are told apart in whole seconds first, so no header value
// overflows the nanosecond arithmetic.
core::Duration Until(int64_t unix_seconds, core::Duration fraction, core::TimePoint now) {
  const int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const int64_t max_seconds = std::chrono::ceil<std::chrono::seconds>(kMaxRetryAfter).count();
  // One second of slack leaves instants close to now to the exact subtraction below, which takes
  // the fractions into account.
  if (unix_seconds < now_seconds - 1) return -1s;
  if (unix_seconds > now_seconds + max_seconds) return kMaxRetryAfter + 1s;
  return core::TimePoint(std::chrono::seconds(unix_seconds)) + fraction - now;
}

}  // namespace

// The reset header is tried first, then Retry-After, then the floor. A header whose wait does not
// exceed the floor is passed over and does not end the search: a reset one second ago with
// Retry-After 4 gives 4.5 s.
core::Duration ParseRetryAfter(const api::HTTPResponse& response, core::TimePoint now,
                               std::mt19937_64& rng) {
  const core::Duration floor =
      2s + core::Duration(std::uniform_int_distribution<int64_t>(
               0, std::chrono::duration_cast<core::Duration>(500ms).count() - 1)(rng));
  // The whole text has to be a number: "3s" is refused for its leftover, and a value beyond 64
  // bits for its range error.
  auto parse_int = [](std::string_view text, int64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  // The wait plus half a second of margin, or nothing when that is within the floor.
  auto longer = [&](core::Duration wait) -> std::optional<core::Duration> {
    // The margin is added before the cap, so 3599 s becomes 3599.5 s while 3600 s stays at one
    // hour.
    core::Duration candidate = std::min(wait + 500ms, kMaxRetryAfter);
    if (candidate > floor) return candidate;
    return std::nullopt;
  };
  if (auto reset = response.Header("x-ratelimit-reset")) {
    if (auto at = core::ParseRFC3339(*reset)) {
      auto whole = std::chrono::floor<std::chrono::seconds>(*at);
      if (auto pause = longer(Until(whole.time_since_epoch().count(), *at - whole, now))) {
        return *pause;
      }
    } else if (int64_t unix_seconds; parse_int(*reset, unix_seconds)) {
      if (auto pause = longer(Until(unix_seconds, {}, now))) return *pause;
    }
  }
  if (auto retry = response.Header("Retry-After")) {
    if (int64_t n; parse_int(*retry, n) && n > 0) {
      const int64_t max_seconds = std::chrono::ceil<std::chrono::seconds>(kMaxRetryAfter).count();
      // The count is compared while still in plain seconds, because converting a huge one to the
      // clock's finer ticks would overflow.
      if (auto pause = longer(n > max_seconds ? kMaxRetryAfter : std::chrono::seconds(n))) {
        return *pause;
      }
    }
  }
  return floor;
}

// This returns at once. The loop thread goes on to requeue its request and then blocks in Run,
// whose wait condition stays false while paused_ is set.
void Dispatcher::PauseFor(std::stop_token stop, core::Duration duration) {
  {
    core::MutexLock lock(mu_);
    paused_ = true;
  }
  log_.Debug("dispatcher paused", {{"duration", duration}});
  // The previous pause has already ended, or this 429 could not have come.
  pause_timer_.Start(clock_, clock_.Now() + duration, stop, [this] {
    // Logged before the loop can move on, so it precedes the calls made after the pause.
    log_.Debug("dispatcher resumed");
    // The burst comes back before the pause ends, so the first request taken after
    // the pause never meets an empty limiter.
    limiter_.SetBurst(1);
    {
      // The flag changes under mu_, so the loop cannot test it, miss the notification and then
      // sleep on.
      core::MutexLock lock(mu_);
      paused_ = false;
    }
    not_empty_.notify_all();
  });
}

void Dispatcher::LogAccount() const {
  // One summary supplies all the figures, so the rates and means in the line agree with its
  // counts.
  const CallSummary s = account_.Summary();
  auto seconds = [](core::Duration d) { return std::chrono::duration<double>(d).count(); };
  log_.Info("dispatcher call account", {{"calls", static_cast<int64_t>(s.Calls)},
                                        {"backlog_seconds", seconds(s.Backlog)},
                                        {"backlog_calls", static_cast<int64_t>(s.BacklogCalls)},
                                        {"backlog_calls_per_second", s.BacklogRate()},
                                        {"lagged_calls", static_cast<int64_t>(s.LaggedCalls)},
                                        {"lag_mean_seconds", seconds(s.LagMean())},
                                        {"lag_p99_seconds", seconds(s.LagP99)},
                                        {"lag_max_seconds", seconds(s.LagMax)}});
}

void Dispatcher::SetOnResetSignal(std::function<void()> fn) {
  core::MutexLock lock(reset_mu_);
  on_reset_signal_ = std::move(fn);
}

void Dispatcher::CheckResetSignal(const api::HTTPResponse& response) {
  if (response.StatusCode != 401) return;
  // The callback is copied under the lock and used after it, so SetOnResetSignal can replace it
  // while an earlier copy is still running.
  std::function<void()> on_reset;
  {
    core::MutexLock lock(reset_mu_);
    on_reset = on_reset_signal_;
  }
  if (!on_reset) return;
  if (!api::HasRefusalCode(response.Body, api::kCodeTokenReset) &&
      !api::HasRefusalCode(response.Body, api::kCodeTokenInvalid)) {
    return;
  }
  log_.Warn("dispatcher: token invalidation detected, triggering reset exit",
            {{"status", response.StatusCode}});
  // The shutdown it starts must not block the loop, so it runs on a timer's thread, due
  // at once. A trigger still running an earlier signal's callback is left to finish.
  core::Timer* trigger = nullptr;
  for (core::Timer& t : reset_triggers_) {
    if (t.Finished()) {
      trigger = &t;
      break;
    }
  }
  // A new timer is added only when all the others are busy, so the list grows no longer than the
  // number of callbacks that overlapped. Adding to a std::list does not move its elements, so
  // running timers stay in place.
  if (trigger == nullptr) trigger = &reset_triggers_.emplace_back();
  // The default stop token can never be triggered, so stopping the loop does not cancel this
  // callback through it.
  trigger->Start(clock_, clock_.Now(), std::stop_token(), std::move(on_reset));
}

}  // namespace dispatcher
