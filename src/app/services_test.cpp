// Builds the services against kosmara-sim on loopback, as the process does at start-up,
// and takes them down again, without ending the test process.
#include "app/services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/stop.h"
#include "core/testing/subprocess.h"
#include "core/time_text.h"
#include "db/migrate.h"
#include "obs/testing/memory_output.h"
#include "reset/reset.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("halcyra-services-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto sim = core::StartLocalSim(KOSMARA_SIM_BIN);
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(sim->Process);
    config_.AccountToken = "sim-account-token";
    config_.APIBaseURL = sim->BaseURL;
    config_.DBPath = (dir_ / "h.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Services over `config` with a root stop signal of their own (kept in root_), whose
  // agent-token prompt reads `typed` and writes to prompt_.
  std::unique_ptr<Services> Make(const config::Config& config, const std::string& typed = "") {
    typed_.push_back(std::make_unique<std::istringstream>(typed));
    root_ = std::stop_source();
    // Retries follow one another at once on the manual clock.
    return std::make_unique<Services>(
        config, clock_, obs::MemoryLogger(log_), bus_, root_,
        auth::AuthOptions{typed_.back().get(), &prompt_, nullptr},
        core::RetryPolicy{.Attempts = 2, .FirstDelay = 0s, .MaxDelay = 0s});
  }

  // The first logged record with message `msg`, or null.
  nlohmann::json Logged(const std::string& msg) const {
    for (const auto& line : log_->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["msg"] == msg) return j;
    }
    return nullptr;
  }

  static core::Result<std::string> StoredToken(db::Database& db) {
    return db::Queries(db).GetLatestAgentToken({});
  }

  // GET my/agent through the dispatcher; the agent's symbol, or the call's error.
  static core::Result<std::string> AgentThroughDispatcher(Services& s) {
    auto agent = std::make_shared<std::optional<api::GetMyAgentResponse>>();
    auto fn = [agent,
               client = s.Client()](std::stop_token stop) -> core::Result<api::HTTPResponsePtr> {
      auto got = client->GetMyAgentWithResponse(stop);
      if (!got) return core::Fail(got.error());
      *agent = std::move(*got);
      return (*agent)->HTTPResponse;
    };
    auto done = s.Dispatcher().Submit({}, dispatcher::PriorityNormal, fn);
    if (!done) return core::Fail(done.error());
    if (!*agent || !(*agent)->JSON200) return core::Fail((*agent) ? (*agent)->Body : "no answer");
    return (*agent)->JSON200->Data.Symbol;
  }

  fs::path dir_;
  std::unique_ptr<core::Subprocess> sim_;
  config::Config config_;
  // Game time, far from the real time: the database's datetime('now') reads it too.
  core::ManualClock clock_{*core::ParseRFC3339("2030-05-01T08:00:00Z")};
  std::shared_ptr<obs::MemoryOutput> log_ = std::make_shared<obs::MemoryOutput>();
  events::EventBus bus_{clock_};
  std::stop_source root_;
  std::vector<std::unique_ptr<std::istringstream>> typed_;
  std::ostringstream prompt_;
};

TEST_F(ServicesTest, StartsEveryStageAgainstTheSimAndStopEndsEveryLoop) {
  auto s = Make(config_);
  auto started = s->Start();
  ASSERT_TRUE(started) << started.error().Message();

  // A fresh database, migrated to the newest version compiled in.
  auto migrations = db::LoadMigrations(db::Migrations());
  ASSERT_TRUE(migrations && !migrations->empty());
  auto version = db::CurrentVersion(s->Database());
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, migrations->back().Version);
  EXPECT_EQ(Logged("database ready")["path"], config_.DBPath);
  EXPECT_EQ(Logged("reset check complete")["was_reset"], false);
  EXPECT_FALSE(s->WasReset());
  // The check's one status read hands the game's reset date on to the rest of
  // start-up, and is counted beside the game calls.
  EXPECT_FALSE(s->ResetDate().empty());
  EXPECT_EQ(s->Calls().Count(reset::kStatusReadOperation, 200), 1u);

  // The agent was registered without a prompt and its token stored.
  auto token = StoredToken(s->Database());
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_FALSE(token->empty());
  EXPECT_EQ(prompt_.str(), "");
  EXPECT_EQ(Logged("authenticated")["agent"], "HALCYRA");
  EXPECT_EQ(log_->Text().find(*token), std::string::npos);  // the token is never logged

  // The write queue performs writes on the same database.
  ASSERT_TRUE(s->Writer().Exec({}, [](std::stop_token stop, db::Database& db) {
    return db::Queries(db).InsertSyncLog(stop, 7);
  }));
  int64_t synced = 0;
  ASSERT_TRUE(s->Database().QueryRow({}, "SELECT ship_count FROM sync_log", {},
                                     [&](const db::Row& row) -> core::Result<void> {
                                       synced = row.Int(0);
                                       return core::Ok();
                                     }));
  EXPECT_EQ(synced, 7);
  // SQLite's 'now' on that database is the game clock's.
  std::string stamped;
  ASSERT_TRUE(s->Database().QueryRow({}, "SELECT synced_at FROM sync_log", {},
                                     [&](const db::Row& row) -> core::Result<void> {
                                       stamped = row.Text(0);
                                       return core::Ok();
                                     }));
  EXPECT_EQ(stamped, "2030-05-01 08:00:00");

  // The client reaches the sim through the dispatcher, which paces the calls on the
  // given clock: the second call waits for game time to move on.
  auto first = AgentThroughDispatcher(*s);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "HALCYRA");
  auto second = std::async(std::launch::async, [&] { return AgentThroughDispatcher(*s); });
  clock_.WaitForSleepers(1);
  clock_.Advance(1s);
  auto paced = second.get();
  ASSERT_TRUE(paced) << paced.error().Message();
  EXPECT_EQ(*paced, "HALCYRA");

  s->Stop();
  EXPECT_TRUE(root_.stop_requested());
  s->Close();
  EXPECT_TRUE(Logged("write queue did not stop in time; closing the database").is_null());
  EXPECT_TRUE(Logged("failed to close database").is_null());
  EXPECT_TRUE(core::Is(
      s->Writer().Exec({}, [](std::stop_token, db::Database&) { return core::Ok(); }).error(),
      db::kErrWriterStopped));
  EXPECT_TRUE(core::Is(
      s->Dispatcher()
          .Submit({}, dispatcher::PriorityNormal,
                  [](std::stop_token) { return core::Result<api::HTTPResponsePtr>(nullptr); })
          .error(),
      dispatcher::kErrDispatcherStopped));
  EXPECT_TRUE(core::Is(StoredToken(s->Database()).error(), db::kErrClosed));
  s.reset();  // joins the write queue's and the dispatcher's threads
}

TEST_F(ServicesTest, AStoredTokenIsReusedAndATakenSymbolAsksForTheToken) {
  std::string registered;
  {
    auto first = Make(config_);
    ASSERT_TRUE(first->Start());
    registered = *StoredToken(first->Database());
    first->Stop();
    first->Close();
  }
  // The same database again: the stored token, no registration (which would now be
  // refused) and no prompt.
  {
    auto again = Make(config_);
    auto started = again->Start();
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(*StoredToken(again->Database()), registered);
    EXPECT_EQ(prompt_.str(), "");
  }
  // A fresh database: the symbol is taken, so the operator pastes the token.
  config::Config fresh = config_;
  fresh.DBPath = (dir_ / "fresh.db").string();
  auto pasted = Make(fresh, "  " + registered + "  \n");
  auto started = pasted->Start();
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_NE(prompt_.str().find("Agent token: "), std::string::npos);
  EXPECT_EQ(*StoredToken(pasted->Database()), registered);
  auto agent = AgentThroughDispatcher(*pasted);
  ASSERT_TRUE(agent) << agent.error().Message();
  EXPECT_EQ(*agent, "HALCYRA");
}

// A failed stage is handed back with its log message and cause; nothing ends the process,
// and loops already started end when the services go.
TEST_F(ServicesTest, AFailedStageReturnsItsMessageAndCause) {
  // Register the agent first, so a fresh database meets a taken symbol.
  ASSERT_TRUE(Make(config_)->Start());

  struct Case {
    const char* Name;
    std::string DBPath;
    std::string APIBaseURL;
    std::string Typed;
    std::string Message;
    std::string Cause;  // the cause's text starts with this
  };
  const std::string sim_url = config_.APIBaseURL;
  const Case cases[] = {
      {"unusable database path", (dir_ / "no/such/dir/h.db").string(), sim_url, "",
       "failed to open database", "open db: " + (dir_ / "no/such/dir/h.db").string() + ": "},
      // Port 1 on loopback: nothing listens there.
      {"status document unreachable", (dir_ / "a.db").string(), "http://127.0.0.1:1/v2", "",
       "reset cleanup failed", "fetch server reset date: "},
      {"symbol taken and no token typed", (dir_ / "b.db").string(), sim_url, "\n",
       "failed to authenticate", "no agent token provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    config::Config config = config_;
    config.DBPath = c.DBPath;
    config.APIBaseURL = c.APIBaseURL;
    auto s = Make(config, c.Typed);
    auto started = s->Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.Message);
    ASSERT_NE(started.error().Cause(), nullptr);
    EXPECT_EQ(started.error().Cause()->Message().rfind(c.Cause, 0), 0u)
        << started.error().Message();
    s->Stop();
    s->Close();
    s.reset();  // the write queue's loop, when it started, ends here
  }
}

}  // namespace
}  // namespace app
