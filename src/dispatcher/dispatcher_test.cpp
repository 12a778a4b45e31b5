#include "dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "api/transport.h"
#include "core/stop.h"
#include "core/time_text.h"
#include "dispatcher/call.h"
#include "obs/testing/memory_output.h"

namespace dispatcher {
namespace {

using namespace std::chrono_literals;
using core::Duration;
using core::TimePoint;

api::HTTPResponsePtr Answer(int status,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::string body = "{}") {
  auto r = std::make_shared<api::HTTPResponse>();
  r->StatusCode = status;
  r->Method = "POST";
  r->URL = "http://127.0.0.1/v2/my/ships/S-1/orbit";
  r->Headers = std::move(headers);
  r->Body = std::move(body);
  return r;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Starts at a whole second so reset times written in RFC 3339 compare exactly.
  core::ManualClock clock_{TimePoint(1772366400s)};
  std::shared_ptr<obs::MemoryOutput> out_ = std::make_shared<obs::MemoryOutput>();
  Dispatcher d_{clock_, Dispatcher::kDefaultRate, obs::MemoryLogger(out_)};
  std::jthread loop_;

  void StartLoop() {
    loop_ = std::jthread([this](std::stop_token st) { d_.Run(st); });
  }

  // A request function answering from a script and recording when each call was made.
  // Set up before the loop starts; afterwards the loop thread records calls while the
  // test reads them, so the record is locked.
  struct Script {
    std::deque<core::Result<api::HTTPResponsePtr>> Answers;
    std::string Name;
    core::Mutex Mu;
    std::vector<TimePoint> CallTimes GUARDED_BY(Mu);
    std::vector<TimePoint> Calls() {
      core::MutexLock lock(Mu);
      return CallTimes;
    }
  };
  RequestFn Fn(std::shared_ptr<Script> script, std::vector<std::string>* order = nullptr) {
    return [this, script, order](std::stop_token) -> core::Result<api::HTTPResponsePtr> {
      core::MutexLock lock(script->Mu);
      script->CallTimes.push_back(clock_.Now());
      if (order) order->push_back(script->Name);
      auto next = script->Answers.front();
      if (script->Answers.size() > 1) script->Answers.pop_front();
      return next;
    };
  }

  // Submits on a thread of its own; the outcome lands in *result.
  std::jthread SubmitAsync(RequestFn fn, core::Result<api::HTTPResponsePtr>* result,
                           Priority p = PriorityNormal, std::stop_token stop = {}) {
    return std::jthread([=, this] { *result = d_.Submit(stop, p, fn); });
  }

  void WaitDepth(size_t n) {
    while (d_.QueueDepth() != n) std::this_thread::yield();
  }
};

TEST_F(DispatcherTest, ServesByPriorityThenSubmissionOrderAtOneCallPerSecond) {
  std::vector<std::string> order;
  auto ok = [&](const char* name) {
    auto s = std::make_shared<Script>();
    s->Answers.push_back(Answer(200));
    s->Name = name;
    return s;
  };
  auto a = ok("a"), b = ok("b"), urgent = ok("urgent");
  core::Result<api::HTTPResponsePtr> ra = nullptr, rb = nullptr, ru = nullptr;
  auto ta = SubmitAsync(Fn(a, &order), &ra);
  WaitDepth(1);
  auto tb = SubmitAsync(Fn(b, &order), &rb);
  WaitDepth(2);
  auto tu = SubmitAsync(Fn(urgent, &order), &ru, PriorityHigh);
  WaitDepth(3);
  StartLoop();
  for (int i = 0; i < 2; ++i) {
    clock_.WaitForSleepers(1);  // the loop waits for its next token
    clock_.Advance(1s);
  }
  ta.join();
  tb.join();
  tu.join();
  EXPECT_EQ(order, (std::vector<std::string>{"urgent", "a", "b"}));
  EXPECT_EQ(a->Calls()[0] - urgent->Calls()[0], 1s);
  EXPECT_EQ(b->Calls()[0] - a->Calls()[0], 1s);
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ((*rb)->StatusCode, 200);
  // The first call found a token waiting; each of the others waited a second for one.
  DispatcherStats stats = d_.Stats();
  EXPECT_EQ(stats.LimiterWait, 2s);
  EXPECT_EQ(stats.QueueDepth, 0u);
  EXPECT_EQ(stats.Retries, 0u);
}

TEST_F(DispatcherTest, AccountMeasuresBacklogAndHowLateCallsLeftAgainstTheirSlot) {
  auto a = std::make_shared<Script>(), b = std::make_shared<Script>();
  a->Answers.push_back(Answer(200));
  b->Answers.push_back(Answer(200));
  core::Result<api::HTTPResponsePtr> ra = nullptr, rb = nullptr;
  auto ta = SubmitAsync(Fn(a), &ra);
  WaitDepth(1);
  auto tb = SubmitAsync(Fn(b), &rb);
  WaitDepth(2);
  StartLoop();
  clock_.WaitForSleepers(1);  // b waits for the token due a second after a went out
  clock_.Advance(1300ms);     // the loop wakes 300 ms after the token was there
  ta.join();
  tb.join();
  ASSERT_EQ(b->Calls()[0] - a->Calls()[0], 1300ms);
  CallSummary s = d_.Account();
  EXPECT_EQ(s.Calls, 2u);
  EXPECT_EQ(s.BacklogCalls, 1u);
  EXPECT_EQ(s.Backlog, 1300ms);
  EXPECT_EQ(s.LagMax, 300ms);

  d_.LogAccount();
  EXPECT_NE(out_->Text().find(R"("msg":"dispatcher call account","calls":2,"backlog_seconds":1.3)"),
            std::string::npos)
      << out_->Text();
}

TEST_F(DispatcherTest, RateLimitPausesEverythingUntilTheAnnouncedResetThenRetries) {
  auto s = std::make_shared<Script>();
  TimePoint reset_at = clock_.Now() + 10s;
  s->Answers.push_back(Answer(429, {{"x-ratelimit-reset", core::FormatRFC3339(reset_at)},
                                    {"Retry-After", "1"},
                                    {"x-ratelimit-type", "IP_ADDRESS"},
                                    {"x-ratelimit-limit-per-second", "2"}}));
  s->Answers.push_back(Answer(200));
  core::Result<api::HTTPResponsePtr> r = nullptr;
  StartLoop();
  auto t = SubmitAsync(Fn(s), &r);
  clock_.WaitForSleepers(1);  // the pause timer
  clock_.Advance(10s);
  EXPECT_EQ(s->Calls().size(), 1u);
  clock_.Advance(500ms);
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->StatusCode, 200);  // the 429 itself never reaches the caller
  ASSERT_EQ(s->Calls().size(), 2u);
  EXPECT_EQ(s->Calls()[1] - s->Calls()[0], 10500ms);
  std::string log = out_->Text();
  EXPECT_NE(log.find(R"("msg":"429 rate limited — pausing all requests","retry_after":10500000000,)"
                     R"("queue_depth":0,"retry_after_header":"1","ratelimit_reset":")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("ratelimit_type":"IP_ADDRESS","ratelimit_limit":"2"})"), std::string::npos);
  EXPECT_NE(log.find(R"("msg":"dispatcher resumed")"), std::string::npos);
  // The call after a pause is the same request again, not a retry.
  EXPECT_EQ(d_.Stats().RateLimitPauses, 1u);
  EXPECT_EQ(d_.Stats().Retries, 0u);
}

TEST_F(DispatcherTest, RetryAfterComputation) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Headers;
    Duration Lo, Hi;  // the pause lies in [lo, hi]
  };
  TimePoint now = clock_.Now();
  std::string unix_ahead = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>((now + 10s).time_since_epoch()).count());
  const Case cases[] = {
      {"reset ahead", {{"x-ratelimit-reset", core::FormatRFC3339(now + 10s)}}, 10500ms, 10500ms},
      {"reset with nanoseconds",
       {{"x-ratelimit-reset", core::FormatRFC3339(now + 5s + 1ns)}},
       5500ms + 1ns,
       5500ms + 1ns},
      {"reset in unix seconds", {{"x-ratelimit-reset", unix_ahead}}, 10500ms, 10500ms},
      {"reset in the past", {{"x-ratelimit-reset", core::FormatRFC3339(now - 10s)}}, 2s, 2500ms},
      {"retry after 3", {{"Retry-After", "3"}}, 3500ms, 3500ms},
      {"retry after 0", {{"Retry-After", "0"}}, 2s, 2500ms},
      {"retry after abc", {{"retry-after", "abc"}}, 2s, 2500ms},
      {"past reset falls back to retry after",
       {{"x-ratelimit-reset", core::FormatRFC3339(now - 1s)}, {"Retry-After", "4"}},
       4500ms,
       4500ms},
      {"nothing", {}, 2s, 2500ms},
      // Far or garbled values are held to the longest pause, and never overflow.
      {"reset hours ahead",
       {{"x-ratelimit-reset", core::FormatRFC3339(now + 5h)}},
       kMaxRetryAfter,
       kMaxRetryAfter},
      {"reset at the end of time",
       {{"x-ratelimit-reset", "2262-04-11T23:47:16.854775807Z"}},
       kMaxRetryAfter,
       kMaxRetryAfter},
      {"reset in huge unix seconds",
       {{"x-ratelimit-reset", "9223372036854775807"}},
       kMaxRetryAfter,
       kMaxRetryAfter},
      {"reset in the most negative unix seconds",
       {{"x-ratelimit-reset", "-9223372036854775808"}},
       2s,
       2500ms},
      {"huge retry after",
       {{"Retry-After", "9223372036854775807"}},
       kMaxRetryAfter,
       kMaxRetryAfter},
      {"retry after just below the longest pause", {{"Retry-After", "3599"}}, 3599500ms, 3599500ms},
  };
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) {
      Duration got = ParseRetryAfter(*Answer(429, c.Headers), clock_.Now(), rng);
      EXPECT_GE(got, c.Lo) << c.Name;
      EXPECT_LE(got, c.Hi) << c.Name;
    }
  }
}

TEST_F(DispatcherTest, BackoffStaysBelowItsCeiling) {
  const Duration ceilings[] = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  std::mt19937_64 rng(7);
  for (int attempt = 0; attempt < 8; ++attempt) {
    EXPECT_EQ(BackoffCeiling(attempt), ceilings[attempt]);
    for (int i = 0; i < 200; ++i) {
      Duration d = JitteredBackoff(attempt, rng);
      EXPECT_GE(d, 0ns);
      EXPECT_LT(d, ceilings[attempt]);
    }
  }
  EXPECT_EQ(BackoffCeiling(64), 30s);
  EXPECT_EQ(BackoffCeiling(1000), 30s);
}

TEST_F(DispatcherTest, ServerErrorsAreRetriedWithBackoffAndTheLastAnswerReturned) {
  // 503 then 200: one short sleep.
  auto once = std::make_shared<Script>();
  once->Answers = {Answer(503), Answer(200)};
  core::Result<api::HTTPResponsePtr> r = nullptr;
  StartLoop();
  auto t = SubmitAsync(Fn(once), &r);
  clock_.WaitForSleepers(1);
  clock_.Advance(500ms);
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->StatusCode, 200);
  EXPECT_LT(once->Calls()[1] - once->Calls()[0], 500ms + 1ns);

  // Six 502s: the sixth is returned.
  auto always = std::make_shared<Script>();
  always->Answers = {Answer(502)};
  clock_.Advance(1s);  // a fresh token
  auto t2 = SubmitAsync(Fn(always), &r);
  for (int attempt = 0; attempt < 5; ++attempt) {
    clock_.WaitForSleepers(1);
    clock_.Advance(BackoffCeiling(attempt));
  }
  t2.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->StatusCode, 502);
  EXPECT_EQ(always->Calls().size(), 6u);
  EXPECT_EQ(d_.Stats().Retries, 1u + 5u);
  EXPECT_EQ(d_.Stats().RateLimitPauses, 0u);
}

TEST_F(DispatcherTest, OtherAnswersAreReturnedAtOnce) {
  StartLoop();
  for (int status : {501, 404, 400, 200}) {
    auto s = std::make_shared<Script>();
    s->Answers = {Answer(status), Answer(200)};
    auto r = d_.Submit({}, PriorityNormal, Fn(s));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->StatusCode, status);
    EXPECT_EQ(s->Calls().size(), 1u) << status;
    clock_.Advance(1s);  // a fresh token for the next call
  }
}

TEST_F(DispatcherTest, TransportFailuresGiveUpAfterFiveRetries) {
  auto s = std::make_shared<Script>();
  s->Answers = {core::Fail("connection refused")};
  core::Result<api::HTTPResponsePtr> r = nullptr;
  StartLoop();
  auto t = SubmitAsync(Fn(s), &r);
  for (int attempt = 0; attempt < 5; ++attempt) {
    clock_.WaitForSleepers(1);
    clock_.Advance(BackoffCeiling(attempt));
  }
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "max retries (5) exceeded: connection refused");
  EXPECT_EQ(s->Calls().size(), 6u);
  EXPECT_EQ(d_.Stats().Retries, 5u);
}

// Through the call helper: a transport failure of a call that must not be made twice
// (a purchase here) comes back at once unless nothing of the request was sent; a read
// is retried whatever the failure, and a 5xx answer is retried for any call.
TEST_F(DispatcherTest, CallsThatMustNotBeMadeTwiceAreRetriedOnlyWhenNothingWasSent) {
  using Purchase = api::PurchaseCargoResponse;
  auto answered = [](int status) -> core::Result<Purchase> {
    Purchase p;
    p.HTTPResponse = Answer(status);
    return p;
  };
  const core::Result<Purchase> lost = core::Fail("connection reset by peer");
  const core::Result<Purchase> not_sent =
      core::Fail(core::Wrap(api::kErrNotSent, "connection refused"));
  struct Case {
    const char* Name;
    dispatcher::Repeat Repeat;
    core::Result<Purchase> First;
    int Calls;          // performed, the retry included
    std::string Error;  // empty: the 201 of the second attempt comes back
  };
  const std::vector<Case> cases = {
      {"purchase, answer lost", Repeat::kNotRepeatable, lost, 1,
       "connection reset by peer: request may have been performed"},
      {"purchase, never sent", Repeat::kNotRepeatable, not_sent, 2, ""},
      {"purchase, 503", Repeat::kNotRepeatable, answered(503), 2, ""},
      {"read, answer lost", Repeat::kRepeatable, lost, 2, ""},
  };
  StartLoop();
  const api::ClientWithResponses client(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto script = std::make_shared<std::deque<core::Result<Purchase>>>();
    *script = {c.First, answered(201)};
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto op = [script, calls](api::ClientWithResponses&, std::stop_token) {
      calls->fetch_add(1);
      core::Result<Purchase> next = script->front();
      script->pop_front();
      return next;
    };
    auto outcome = std::async(std::launch::async, [&] {
      return Call<Purchase>(d_, {}, PriorityNormal, c.Repeat, client, op);
    });
    if (c.Calls > 1) {
      clock_.WaitForSleepers(1);  // the back-off before the retry
      clock_.Advance(BackoffCeiling(0));
    }
    core::Result<Purchase> got = outcome.get();
    EXPECT_EQ(calls->load(), c.Calls);
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->StatusCode(), 201);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
      EXPECT_TRUE(core::Is(got.error(), kErrMaybePerformed));
    }
    clock_.Advance(1s);  // a fresh token for the next case
  }
}

TEST_F(DispatcherTest, TokenInvalidationStartsTheResetTriggerOnlyFor401WithItsCodes) {
  std::atomic<int> triggered{0};
  d_.SetOnResetSignal([&] { triggered++; });
  StartLoop();
  struct Case {
    int Status;
    const char* Body;
    int Want;
  };
  const Case cases[] = {
      {401, R"({"error":{"code":4107,"message":"token reset"}})", 1},
      {401, R"({"error":{"code":4102}})", 1},
      {401, R"({"error":{"code":4100}})", 0},
      {403, R"({"error":{"code":4107}})", 0},
      // The code decides, not digits elsewhere in a body that has one...
      {401, R"({"error":{"code":4100,"message":"request 41070 refused"}})", 0},
      // ...and only a body without a code is searched.
      {401, "token 4107 invalidated", 1},
  };
  for (const auto& c : cases) {
    triggered = 0;
    auto s = std::make_shared<Script>();
    s->Answers = {Answer(c.Status, {}, c.Body)};
    auto r = d_.Submit({}, PriorityNormal, Fn(s));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)->StatusCode, c.Status);  // returned to the caller as usual
    EXPECT_EQ((*r)->Body, c.Body);          // and still readable
    for (int i = 0; i < 1000 && triggered.load() < c.Want; ++i) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(triggered.load(), c.Want) << c.Body;
    clock_.Advance(1s);  // a fresh token for the next call
  }
}

TEST_F(DispatcherTest, TheResetTriggerRunsOffTheLoopWhichKeepsServingMeanwhile) {
  std::latch release(1);
  std::atomic<int> started{0}, finished{0};
  d_.SetOnResetSignal([&] {
    started++;
    release.wait();  // a shutdown in progress
    finished++;
  });
  StartLoop();
  auto invalid = std::make_shared<Script>();
  invalid->Answers = {Answer(401, {}, R"({"error":{"code":4107}})")};
  ASSERT_TRUE(d_.Submit({}, PriorityNormal, Fn(invalid)).has_value());
  while (started.load() < 1) std::this_thread::yield();
  // The first callback is still running: the loop answers the next call, and a second
  // signal starts the callback again.
  clock_.Advance(1s);
  ASSERT_TRUE(d_.Submit({}, PriorityNormal, Fn(invalid)).has_value());
  while (started.load() < 2) std::this_thread::yield();
  release.count_down();
  while (finished.load() < 2) std::this_thread::yield();  // before `release` goes away
}

// A caller that stops before its call started drops it: the game never sees it.
TEST_F(DispatcherTest, ACallWhoseCallerStoppedBeforeItStartedIsNeverMade) {
  auto dropped = std::make_shared<Script>();
  dropped->Answers = {Answer(200)};
  std::stop_source caller;
  core::Result<api::HTTPResponsePtr> r = nullptr;
  auto t = SubmitAsync(Fn(dropped), &r, PriorityNormal, caller.get_token());
  WaitDepth(1);
  caller.request_stop();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::kErrStopped));
  // A stopped caller does not even queue.
  auto late = d_.Submit(caller.get_token(), PriorityNormal, Fn(dropped));
  EXPECT_TRUE(core::Is(late.error(), core::kErrStopped));
  StartLoop();
  // A later call is served once time gives the limiter a token: the dropped one was
  // passed over before it.
  auto next = std::make_shared<Script>();
  next->Answers = {Answer(200)};
  std::atomic<bool> served{false};
  core::Result<api::HTTPResponsePtr> rn = nullptr;
  std::jthread t2([&] {
    rn = d_.Submit({}, PriorityNormal, Fn(next));
    served = true;
  });
  while (!served.load()) {
    clock_.Advance(100ms);
    std::this_thread::yield();
  }
  t2.join();
  ASSERT_TRUE(rn.has_value());
  EXPECT_TRUE(dropped->Calls().empty());
}

// A caller that stops while its call is with the game waits for the answer, so it can
// record what the game did, and the call is not tried again.
TEST_F(DispatcherTest, ACallerThatStopsDuringItsCallGetsTheAnswer) {
  std::latch entered(1), release(1);
  std::atomic<int> calls{0};
  RequestFn fn = [&](std::stop_token) -> core::Result<api::HTTPResponsePtr> {
    ++calls;
    entered.count_down();
    release.wait();
    return Answer(503);  // would be tried again for a caller still waiting
  };
  StartLoop();
  std::stop_source caller;
  core::Result<api::HTTPResponsePtr> r = nullptr;
  auto t = SubmitAsync(fn, &r, PriorityNormal, caller.get_token());
  entered.wait();
  caller.request_stop();
  release.count_down();
  t.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->StatusCode, 503);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DispatcherTest, AfterTheLoopEndsSubmissionsFailAtOnce) {
  auto s = std::make_shared<Script>();
  s->Answers = {Answer(200)};
  StartLoop();
  ASSERT_TRUE(d_.Submit({}, PriorityNormal, Fn(s)).has_value());
  // The next one waits for a token; stopping the loop answers it.
  core::Result<api::HTTPResponsePtr> queued = nullptr;
  auto t = SubmitAsync(Fn(s), &queued);
  clock_.WaitForSleepers(1);
  loop_.request_stop();
  loop_.join();
  t.join();
  ASSERT_FALSE(queued.has_value());
  auto late = d_.Submit({}, PriorityNormal, Fn(s));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(core::Is(late.error(), kErrDispatcherStopped));
}

TEST(TokenBucketTest, WaitsForTokensAndForABurstOfZero) {
  core::ManualClock clock(TimePoint(0s));
  TokenBucket bucket(clock, 1.0, 1);
  ASSERT_TRUE(bucket.Wait({}).has_value());  // full at creation
  std::atomic<int> taken{0};
  std::jthread waiter([&] {
    if (bucket.Wait({})) taken++;
  });
  clock.WaitForSleepers(1);
  clock.Advance(999ms);
  EXPECT_EQ(taken.load(), 0);
  clock.Advance(1ms);
  waiter.join();
  EXPECT_EQ(taken.load(), 1);

  // Burst 0: a waiter waits (never fails) until the burst returns; the time spent
  // paused refills the bucket.
  bucket.SetBurst(0);
  std::jthread paused([&] {
    if (bucket.Wait({})) taken++;
  });
  clock.Advance(5s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(taken.load(), 1);
  bucket.SetBurst(1);
  paused.join();
  EXPECT_EQ(taken.load(), 2);

  std::stop_source stop;
  bucket.SetBurst(0);
  std::jthread stopped([&] { EXPECT_FALSE(bucket.Wait(stop.get_token()).has_value()); });
  std::this_thread::sleep_for(5ms);
  stop.request_stop();
}

TEST(TokenBucketTest, LastSlotIsWhenTheTokenWasReadyNotWhenItWasTaken) {
  core::ManualClock clock(TimePoint(100s));
  TokenBucket bucket(clock, 1.0, 1);
  clock.Advance(5s);
  ASSERT_TRUE(bucket.Wait({}).has_value());
  EXPECT_EQ(bucket.LastSlot(), TimePoint(100s));  // full since creation

  // A sleeper woken late still had its token due one second after the last one.
  std::jthread late([&] { ASSERT_TRUE(bucket.Wait({}).has_value()); });
  clock.WaitForSleepers(1);
  clock.Advance(3s);
  late.join();
  EXPECT_EQ(bucket.LastSlot(), TimePoint(106s));

  // After a pause the slot is no earlier than the burst's return.
  bucket.SetBurst(0);
  clock.Advance(10s);
  bucket.SetBurst(1);
  clock.Advance(250ms);
  ASSERT_TRUE(bucket.Wait({}).has_value());
  EXPECT_EQ(bucket.LastSlot(), TimePoint(118s));
}

}  // namespace
}  // namespace dispatcher
