// Dispatcher: the single gate for the fleet's game calls. Callers hand it a request
// function and a priority and block until the call is done; one loop thread takes
// the most urgent queued request, waits for the rate limiter (one call per second),
// performs it with retries on transport failures (except those marked
// kErrMaybePerformed) and 5xx answers, and hands the outcome back. A 429 pauses every request; a
// 401 carrying a token-invalidation code starts the reset trigger.
//
// Thread-safe: Submit may be called from any thread; Run runs on one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <queue>
#include <random>
#include <stop_token>
#include <vector>

#include "api/http_response.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/one_shot.h"
#include "core/timer.h"
#include "dispatcher/call_account.h"
#include "dispatcher/token_bucket.h"
#include "obs/log.h"

namespace dispatcher {

using Priority = int;
inline constexpr Priority PriorityNormal = 0;
inline constexpr Priority PriorityHigh = 1;

// Performs exactly one game call and returns its raw answer (or a transport error).
// It stores the parsed record where its caller can find it.
using RequestFn = std::function<core::Result<api::HTTPResponsePtr>(std::stop_token)>;

// Returned to submitters once the loop has ended.
extern const core::Error kErrDispatcherStopped;

// A request function's transport failure for a call that must not be made twice and
// may already have been performed (sent, then cut or timed out). The loop hands it back
// at once, unretried; the caller finds out from the game what happened.
extern const core::Error kErrMaybePerformed;

// What a caller needs of a dispatcher: queue one game call and wait for its outcome.
// Callers declare this rather than the concrete class, so tests can perform calls at
// once on the caller's thread.
class RequestDispatcher {
 public:
  virtual ~RequestDispatcher() = default;
  virtual core::Result<api::HTTPResponsePtr> Submit(std::stop_token stop, Priority priority,
                                                    RequestFn fn) = 0;
};

// The longest pause a 429 can bring. The game's reset times lie seconds ahead; a header
// that names a time hours away or more is held to this, so a garbled one cannot stall
// the fleet for good (its next call then meets a fresh 429 if the limit still holds).
inline constexpr core::Duration kMaxRetryAfter = std::chrono::hours(1);

// What the loop has done since it was built. Counts only grow.
struct DispatcherStats {
  size_t QueueDepth = 0;         // requests waiting right now
  core::Duration LimiterWait{};  // spent waiting for the rate limiter, on the clock
  uint64_t RateLimitPauses = 0;  // 429 answers, each pausing every request
  uint64_t Retries = 0;          // repeats after a transport failure or a 5xx answer
};

// The retry ceiling for attempt n: 0.5 s x 2^n, at most 30 s.
core::Duration BackoffCeiling(int attempt);

// A random duration in [0, BackoffCeiling(attempt)), drawn from `rng`.
core::Duration JitteredBackoff(int attempt, std::mt19937_64& rng);

// How long a 429 answered at `now` pauses everything: at least 2 s plus up to 0.5 s (drawn
// from `rng`), longer when the answer's x-ratelimit-reset or Retry-After says so, and
// never above kMaxRetryAfter.
core::Duration ParseRetryAfter(const api::HTTPResponse& response, core::TimePoint now,
                               std::mt19937_64& rng);

class Dispatcher final : public RequestDispatcher {
 public:
  static constexpr int kMaxRetries = 5;
  static constexpr double kDefaultRate = 1.0;  // calls per second: the fleet's whole budget

  explicit Dispatcher(core::Clock& clock, double rate = kDefaultRate,
                      obs::Logger log = obs::Default());
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The loop; returns when `stop` fires. Requests still queued then are answered
  // with kErrDispatcherStopped.
  void Run(std::stop_token stop) EXCLUDES(mu_);

  // Queues the call and waits for its outcome. When the caller's `stop` fires first, a
  // call the loop has not started is dropped, never performed, and core::kErrStopped
  // returned; a call already started (the game may be acting on it) is waited for and
  // its outcome returned, without further tries, so the caller can record what it did.
  // Its transport's time limit bounds that wait. A stop that fired before the call
  // gives core::kErrStopped at once.
  core::Result<api::HTTPResponsePtr> Submit(std::stop_token stop, Priority priority,
                                            RequestFn fn) override EXCLUDES(mu_);

  // Requests waiting in the queue.
  size_t QueueDepth() const EXCLUDES(mu_);

  // A reading of the loop's counters; cheap, and never waits for the loop.
  DispatcherStats Stats() const EXCLUDES(mu_);
  // The calls made so far, the time spent with a backlog and the pacing lag.
  CallSummary Account() const { return account_.Summary(); }
  // Logs Account() as one line ("dispatcher call account"), for the orderly shutdown.
  void LogAccount() const;

  // `fn` is started on a thread of its own when a 401 carries refusal code 4102 or
  // 4107, so the shutdown it starts never holds up the loop; the dispatcher owns that
  // thread and joins it when destroyed. May be set while the loop runs.
  //
  // The one connection made after construction: the reset detector that `fn` reaches
  // stops the fleet, and the fleet is built on this dispatcher, so the detector can only
  // exist once the dispatcher does (and its loop already runs during start-up).
  void SetOnResetSignal(std::function<void()> fn) EXCLUDES(reset_mu_);

 private:
  using Reply = core::OneShot<core::Result<api::HTTPResponsePtr>>;
  // Where a call stands between its caller and the loop. The caller may drop a queued
  // call; once the loop has started it, the caller waits for it.
  struct CallProgress {
    static constexpr int kQueued = 0, kStarted = 1, kDropped = 2;
    std::atomic<int> Stage{kQueued};
    std::atomic<bool> CallerStopped{false};  // started, and its caller is stopping
  };
  struct Request {
    dispatcher::Priority Priority;
    core::TimePoint EnqueuedAt;
    uint64_t Seq;  // keeps submission order among equal priorities and times
    RequestFn Fn;
    std::shared_ptr<Dispatcher::Reply> Reply;
    std::shared_ptr<CallProgress> Progress = std::make_shared<CallProgress>();
  };
  using RequestPtr = std::shared_ptr<Request>;
  struct Later {
    bool operator()(const RequestPtr& a, const RequestPtr& b) const;
  };
  // The outcome of ExecuteWithRetry: a reply, or nothing when the request went back
  // into the queue after a 429.
  using Outcome = std::optional<core::Result<api::HTTPResponsePtr>>;

  Outcome ExecuteWithRetry(std::stop_token stop, const RequestPtr& request) EXCLUDES(mu_);
  void PauseFor(std::stop_token stop, core::Duration duration) EXCLUDES(mu_);
  void CheckResetSignal(const api::HTTPResponse& response);
  void PushLocked(RequestPtr request) REQUIRES(mu_);

  // Constant after construction.
  core::Clock& clock_;
  obs::Logger log_;
  TokenBucket limiter_;
  std::mt19937_64 rng_;  // used by the loop thread only
  CallAccount account_;

  mutable core::Mutex mu_;
  std::condition_variable_any not_empty_;
  std::priority_queue<RequestPtr, std::vector<RequestPtr>, Later> heap_ GUARDED_BY(mu_);
  bool paused_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;

  // Written by the loop only; read by Stats from any thread.
  std::atomic<int64_t> limiter_wait_ticks_{0};  // core::Duration ticks
  std::atomic<uint64_t> rate_limit_pauses_{0};
  std::atomic<uint64_t> retries_{0};

  // Declared last, so they are cancelled and joined before anything their callbacks
  // touch is destroyed.
  core::Timer pause_timer_;  // ends a 429 pause
  core::Mutex reset_mu_;
  std::function<void()> on_reset_signal_ GUARDED_BY(reset_mu_);
  std::list<core::Timer> reset_triggers_;  // run OnResetSignal; touched by the loop only
};

}  // namespace dispatcher
