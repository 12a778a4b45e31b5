/*
 * Drives loggers through the real chain, the publishing handler around the JSON line handler, and
 * checks both ends: the text kept by an in-memory output and the events received by a
 * subscription. The cases cover member order and value types, level filtering, a failing output,
 * derivation, groups and the process-wide logger. A separate test covers level parsing.
 */
#include "obs/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/mutex.h"
#include "core/time_text.h"
#include "obs/handler.h"
#include "obs/json_handler.h"
#include "obs/testing/memory_output.h"

namespace obs {
namespace {

using namespace std::chrono_literals;

class LogTest : public ::testing::Test {
 protected:
  // Lines carry local time, so the zone is pinned to UTC to make the offset predictable; tzset
  // makes the C library read the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  Logger Make(Level level) {
    return Logger(NewHandler(std::make_shared<JSONLineHandler>(level, out_), bus_));
  }
  // Takes what is waiting without blocking and removes it, so a second call returns only events
  // published since the first.
  std::vector<events::EventPtr> Events() {
    std::vector<events::EventPtr> got;
    while (auto e = sub_.Events->TryReceive()) got.push_back(*e);
    return got;
  }
  std::shared_ptr<MemoryOutput> out_ = std::make_shared<MemoryOutput>();
  core::ManualClock clock_;
  events::EventBus bus_{clock_};
  // Subscribed before the test body runs, because the handler skips publishing while the bus has
  // no subscriber. It must stay declared after bus_, which it is made from.
  events::Subscription sub_ = bus_.Subscribe();
};

TEST_F(LogTest, LineHasTimeLevelMsgThenBoundThenCallAttributes) {
  Logger log = Make(Level::kInfo).With("ship_id", "S-1");
  log.Info("ship docked — ok", {{"waypoint", "X1-A-B2"},
                                {"fuel", 120},
                                {"ratio", 0.5},
                                {"full", false},
                                {"wait", 1500ms},
                                {"error", core::Wrap(core::Error("boom"), "dock")},
                                {"list", core::Json::array({1, 2})}});
  ASSERT_EQ(out_->Lines().size(), 1u);
  const std::string line = out_->Lines()[0];
  // A search limited to position 0, that is, a prefix check. The prefix has nine characters, which
  // is why the time text is cut out from index 9 below.
  ASSERT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
  // Compares from the level member to the end of the line, leaving out the time, which differs on
  // each run. The 1500ms wait appears as 1500000000 nanoseconds, and the wrapped error as its
  // joined message.
  EXPECT_EQ(line.substr(line.find("\",\"level\"")),
            R"(","level":"INFO","msg":"ship docked — ok","ship_id":"S-1","waypoint":"X1-A-B2",)"
            R"("fuel":120,"ratio":0.5,"full":false,"wait":1500000000,"error":"dock: boom",)"
            R"("list":[1,2]})"
            "\n");
  // The time member is RFC 3339 in UTC here and parses back.
  auto time_text = line.substr(9, line.find('"', 9) - 9);
  EXPECT_TRUE(core::ParseRFC3339(time_text).has_value()) << time_text;
  EXPECT_EQ(time_text.back(), 'Z');
}

TEST_F(LogTest, EventCarriesShipIdAndTypedPayload) {
  Logger log = Make(Level::kInfo).With("ship_id", "S-1");
  log.Info("arrived", {{"fuel", 7}});
  log.Warn("override", {{"ship_id", "S-2"}});
  // Made afresh without a bound ship_id, so the third event must have an empty ShipID.
  Make(Level::kInfo).Info("no ship");
  auto got = Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Type, events::kLog);
  EXPECT_EQ(got[0]->ShipID, "S-1");
  const auto& p = *got[0]->Payload;
  // The four members are level, msg, the bound ship_id and the call's fuel; the record's time
  // travels in the event, not in the payload.
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(*p.at("level").If<std::string>(), "INFO");
  EXPECT_EQ(*p.at("msg").If<std::string>(), "arrived");
  EXPECT_EQ(*p.at("ship_id").If<std::string>(), "S-1");
  EXPECT_EQ(*p.at("fuel").If<int64_t>(), 7);  // still an integer, not text
  // The call's ship_id wins for both the event and the payload.
  EXPECT_EQ(got[1]->ShipID, "S-2");
  EXPECT_EQ(*got[1]->Payload->at("ship_id").If<std::string>(), "S-2");
  EXPECT_EQ(*got[1]->Payload->at("level").If<std::string>(), "WARN");
  EXPECT_EQ(got[2]->ShipID, "");
}

// The publishing handler takes its level from the JSON handler, and Logger checks it before
// building a record. A dropped record therefore reaches neither the output nor the bus.
TEST_F(LogTest, RecordsBelowTheLevelMakeNoLineAndNoEvent) {
  Logger log = Make(Level::kWarn);
  log.Info("halcyra starting");
  log.Debug("call");
  EXPECT_TRUE(out_->Lines().empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  log.Error("bad");
  EXPECT_EQ(out_->Lines().size(), 1u);
}

TEST_F(LogTest, FailingOutputStillPublishes) {
  out_->SetFailing(true);
  // Capture must start before the log call, since the handler reports the failed write on standard
  // error during it.
  testing::internal::CaptureStderr();
  Make(Level::kInfo).Info("lost line");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "obs.Handler: inner handler error: disk full\n");
  EXPECT_EQ(Events().size(), 1u);
}

// Two loggers derived from one parent must not see each other's ship_id, and the parent must stay
// as it was.
TEST_F(LogTest, DerivedLoggersDoNotShareBoundAttributes) {
  Logger base = Make(Level::kInfo).With("component", "x");
  Logger a = base.With("ship_id", "A");
  Logger b = base.With("ship_id", "B");
  a.Info("m");
  b.Info("m");
  // Logged last, after both derivations, to show that they left base unchanged. The closing brace
  // in the expected texts proves that no attribute follows.
  base.Info("m");
  ASSERT_EQ(out_->Lines().size(), 3u);
  EXPECT_NE(out_->Lines()[0].find(R"("component":"x","ship_id":"A"})"), std::string::npos);
  EXPECT_NE(out_->Lines()[1].find(R"("component":"x","ship_id":"B"})"), std::string::npos);
  EXPECT_NE(out_->Lines()[2].find(R"("msg":"m","component":"x"})"), std::string::npos);
}

TEST_F(LogTest, GroupsNestTheAttributesThatFollow) {
  // Logger has no group method of its own, so the group is opened on its handler and the result
  // wrapped in a new Logger.
  Logger log(Make(Level::kInfo).Handler()->WithGroup("req"));
  log.Info("m", {{"a", 1}, {"b", 2}});
  ASSERT_EQ(out_->Lines().size(), 1u);
  // The first closing brace ends the group, the second the record.
  EXPECT_NE(out_->Lines()[0].find(R"("msg":"m","req":{"a":1,"b":2}})"), std::string::npos);
}

TEST_F(LogTest, PlainTextLinesBecomeInfoRecords) {
  SetDefault(Make(Level::kInfo));
  // Two lines, each ended by '\n': the last line break must not produce a third, empty record.
  PrintLine("OK   00001_init.sql\nOK   00002_more.sql\n");
  ASSERT_EQ(out_->Lines().size(), 2u);
  EXPECT_NE(out_->Lines()[0].find(R"("level":"INFO","msg":"OK   00001_init.sql"})"),
            std::string::npos);
  auto got = Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Payload->size(), 2u);  // only level and msg
  // PrintLine looks up the default on each call, so it now meets a WARN logger and its INFO record
  // is dropped; the count stays at 2.
  SetDefault(Make(Level::kWarn));
  PrintLine("hidden");
  EXPECT_EQ(out_->Lines().size(), 2u);
}

TEST(LevelTest, ParsesLogLevelValues) {
  struct Case {
    const char* Text;
    Level Want;
  };
  // Covers upper and lower case and both spellings of warn. "info" has no branch of its own in
  // ParseLevel: it takes the same fallback as "trace" and the empty text.
  const Case cases[] = {{"debug", Level::kDebug},  {"DEBUG", Level::kDebug}, {"warn", Level::kWarn},
                        {"WARNING", Level::kWarn}, {"error", Level::kError}, {"info", Level::kInfo},
                        {"trace", Level::kInfo},   {"", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.Text), c.Want) << c.Text;
}

}  // namespace
}  // namespace obs
