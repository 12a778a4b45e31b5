/*
 * Drives a real bus on a manual clock and reads the results back through subscriptions. The tests
 * cover delivery, drops on a full queue, unsubscribing, the exact JSON of the events, and
 * publishing while subscribers come and go. Most follow one path: subscribe, notify, drain the
 * queue, then compare what came out. Everything but the last test runs on one thread, so the
 * drained events are exact.
 */
#include "events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace events {
namespace {

using namespace std::chrono_literals;

class BusTest : public ::testing::Test {
 protected:
  // This instant is 2026-03-01T12:00:05.25Z, the time in the expected JSON; no test moves the
  // clock.
  core::ManualClock clock_{core::TimePoint(1772366405s + 250ms)};
  EventBus bus_{clock_};
};

// Takes what is queued now and never waits, so an empty result means nothing was delivered.
std::vector<EventPtr> Drain(EventQueue& q) {
  std::vector<EventPtr> out;
  while (auto e = q.TryReceive()) out.push_back(*e);
  return out;
}

TEST_F(BusTest, NotificationsWithoutSubscribersDoNothing) {
  bus_.Notify(notice::CreditsSeen{"S-1", 5});
  // Subscribing after the notice shows that earlier events are not replayed to a newcomer.
  auto sub = bus_.Subscribe();
  EXPECT_TRUE(Drain(*sub.Events).empty());
}

TEST_F(BusTest, SlowSubscriberKeepsTheFirst32WhileOthersGetEverything) {
  auto slow = bus_.Subscribe();
  auto fast = bus_.Subscribe();
  int fast_seen = 0;
  for (int i = 0; i < 40; ++i) {
    bus_.Notify(notice::CreditsSeen{"S-1", i});
    // Draining on every pass keeps this queue at one event at most, so it never drops.
    fast_seen += static_cast<int>(Drain(*fast.Events).size());
  }
  EXPECT_EQ(fast_seen, 40);
  auto got = Drain(*slow.Events);
  ASSERT_EQ(got.size(), 32u);
  // A full queue refuses the new event and keeps the old ones: of credits 0 to 39, it holds 0 to
  // 31, and the last 8 count as dropped.
  EXPECT_EQ(*got.front()->Payload->at("credits").If<int64_t>(), 0);
  EXPECT_EQ(*got.back()->Payload->at("credits").If<int64_t>(), 31);
  EXPECT_EQ(bus_.DroppedEvents(), 8u);  // the slow subscriber's misses only
  EXPECT_EQ(bus_.SubscriberCount(), 2u);
  slow.Unsubscribe();
  EXPECT_EQ(bus_.SubscriberCount(), 1u);
}

TEST_F(BusTest, UnsubscribeClosesTheQueueOnceAndStopsDelivery) {
  auto a = bus_.Subscribe();
  auto b = bus_.Subscribe();
  a.Unsubscribe();
  EXPECT_TRUE(a.Events->Closed());
  bus_.Notify(notice::CargoChanged{"S-1", true});
  EXPECT_TRUE(Drain(*a.Events).empty());
  EXPECT_EQ(Drain(*b.Events).size(), 1u);
  a.Unsubscribe();  // second call: nothing happens
  EXPECT_FALSE(b.Events->Closed());
}

TEST_F(BusTest, EventsEncodeWithShipIdSortedPayloadAndFractionalTime) {
  auto sub = bus_.Subscribe();
  bus_.NotifyRLEpisode("A->B:IRON", 12.5, 0.1, true, -0.25);
  bus_.NotifyRouteUpdate({{"X1-A-1", "X1-A-2", "IRON", 40, {"S-1", "S-2"}}});
  bus_.Notify(notice::CargoListed{"S-1", {}, 0, 40});
  // 3 << 31 is 6442450944, too large for 32 bits, so a narrowed credits value would show in the
  // JSON.
  bus_.Notify(notice::CreditsSeen{"S-1", int64_t{3} << 31});
  auto got = Drain(*sub.Events);
  ASSERT_EQ(got.size(), 4u);
  // The zone must be set before the first encoding below, or the expected "Z" suffix would depend
  // on the machine.
  setenv("TZ", "UTC", 1);  // times are written with the local zone offset
  tzset();
  std::vector<std::string> json;
  for (const auto& e : got) json.push_back(*EncodeJSON(*e));
  EXPECT_EQ(json[0],
            R"({"type":"rl_episode","ship_id":"","payload":{"epsilon":0.1,"q_delta":-0.25,)"
            R"("reward":12.5,"route_key":"A->B:IRON","was_exploit":true},)"
            R"("time":"2026-03-01T12:00:05.25Z"})");
  EXPECT_EQ(json[1], R"({"type":"route_update","ship_id":"","payload":{"routes":[{"from":"X1-A-1",)"
                     R"("good":"IRON","margin":40,"ships":["S-1","S-2"],"to":"X1-A-2"}]},)"
                     R"("time":"2026-03-01T12:00:05.25Z"})");
  EXPECT_NE(json[2].find(R"("payload":{"cargo_capacity":40,"cargo_units":0,"inventory":[]})"),
            std::string::npos);
  EXPECT_NE(json[3].find(R"("credits":6442450944)"), std::string::npos);
}

// Each runner notice is published as the event the dashboard reads, with exactly
// these members; a market read is not published.
TEST_F(BusTest, RunnerNoticesPublishTheirEvents) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Closes the payload object and adds the time, so the JSON in each case stops just before the
  // payload's closing brace.
  const std::string kTail = R"(},"time":"2026-03-01T12:00:05.25Z"})";
  const struct {
    notice::Notice Notice;
    std::string JSON;  // empty: nothing published
  } kCases[] = {
      {notice::ShipMoved{"S-1", "X1-A-1", 40, 100},
       R"({"type":"ship_location","ship_id":"S-1","payload":{"fuel":40,"fuel_capacity":100,)"
       R"("waypoint":"X1-A-1")"},
      {notice::BuyDone{"S-1", "IRON", 10, 500},
       R"({"type":"trade_buy","ship_id":"S-1","payload":{"good":"IRON","total_cost":500,)"
       R"("units":10)"},
      {notice::SellDone{"S-1", "IRON", 10, 900},
       R"({"type":"trade_sell","ship_id":"S-1","payload":{"good":"IRON","total_revenue":900,)"
       R"("units":10)"},
      {notice::CargoChanged{"S-1", true},
       R"({"type":"cargo_update","ship_id":"S-1","payload":{"cargo_full":true)"},
      {notice::CargoListed{"S-1", {{"IRON", 3}, {"ICE", 2}}, 5, 40},
       R"({"type":"cargo_update","ship_id":"S-1","payload":{"cargo_capacity":40,"cargo_units":5,)"
       R"("inventory":[{"symbol":"IRON","units":3},{"symbol":"ICE","units":2}])"},
      {notice::CreditsSeen{"S-1", 1200},
       R"({"type":"credits_update","ship_id":"S-1","payload":{"credits":1200)"},
      {notice::StateChanged{"S-1", notice::ShipState::kCooldown, "", "2026-03-01T12:01:00Z",
                            "DOCKED"},
       R"({"type":"ship_action","ship_id":"S-1","payload":{"arrival_time":"",)"
       R"("cooldown_expiry":"2026-03-01T12:01:00Z","nav_status":"DOCKED","state":"COOLDOWN")"},
      {notice::MarketRead{"S-1", "X1-A-1"}, ""},
  };
  // One subscription serves all the cases. Each pass drains it, so a case sees only its own event
  // and the queue never fills.
  auto sub = bus_.Subscribe();
  for (const auto& c : kCases) {
    bus_.Notify(c.Notice);
    auto got = Drain(*sub.Events);
    if (c.JSON.empty()) {
      EXPECT_TRUE(got.empty()) << c.Notice.index();
      continue;
    }
    // Stops the test on a wrong count, since the next line reads got[0].
    ASSERT_EQ(got.size(), 1u) << c.JSON;
    EXPECT_EQ(*EncodeJSON(*got[0]), c.JSON + kTail);
  }
}

// JSON has no NaN, so the encoder must report an error that names the event type and the payload
// key. The event is built by hand because only the encoder is under test.
TEST_F(BusTest, AnUnencodableEventFailsWithoutThrowing) {
  Event e{kRLEpisode, "", std::make_shared<const PayloadMap>(PayloadMap{{"reward", NAN}}),
          clock_.Now()};
  auto r = EncodeJSON(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "encode event rl_episode: unsupported value for \"reward\"");
}

// Four threads send 2000 notices each while another keeps subscribing and unsubscribing, which
// sets reader and writer locks against each other. Nothing is counted, because what a short-lived
// subscriber receives depends on timing; the test passes by running to its end.
TEST_F(BusTest, ConcurrentPublishersAndSubscribersStayConsistent) {
  std::vector<std::jthread> threads;
  std::atomic<bool> done{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) bus_.Notify(notice::CargoChanged{"S", i % 2 == 0});
    });
  }
  std::jthread churn([&] {
    while (!done) {
      auto s = bus_.Subscribe();
      Drain(*s.Events);
      s.Unsubscribe();
    }
  });
  // Publishers are joined first, so the churn goes on until the last notice is out. The flag must
  // then be set before the scope ends: the churn thread's destructor joins it, and its loop
  // watches only this flag.
  for (auto& t : threads) t.join();
  done = true;
}

}  // namespace
}  // namespace events
