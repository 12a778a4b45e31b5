/*
 * Runs InitAuth against a loopback HTTP stub and a migrated temporary database, and checks which
 * token comes back, what was sent, what was stored and what the operator was shown. The fixture's
 * Run feeds in the pasted input, while RegisterStub scripts the game's answers and records the
 * requests. Database, prompt stream and log live as long as one test, so a test that calls Run in
 * a loop has to reset what the previous round left. The last test calls RegisterAgent directly,
 * below the retry and the prompt.
 */
#include "auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "api/testing/stub_server.h"
#include "db/testing/temp_db.h"
#include "obs/testing/memory_output.h"

namespace auth {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

// A registration endpoint that gives its answers in turn, the last one for every
// request after, and keeps what it was sent.
class RegisterStub {
 public:
  RegisterStub(int status, std::string body) : RegisterStub({{status, std::move(body)}}) {}
  explicit RegisterStub(std::vector<std::pair<int, std::string>> answers) {
    server_.Routes().Post(
        "/v2/register", [this, answers](const httplib::Request& req, httplib::Response& res) {
          // The handler runs on a server thread while the test thread may call Requests(), so both
          // take the lock.
          std::lock_guard lock(mu_);
          // The index is taken before this request is recorded, so the first request gets answer
          // 0. With three answers the requests get 0, 1, 2, 2 and so on; with one, always 0. The
          // list must not be empty, or size() - 1 wraps around.
          const auto& [status, body] = answers[std::min(requests_.size(), answers.size() - 1)];
          requests_.push_back(req.get_header_value("Authorization") + " " + req.body);
          res.status = status;
          res.set_content(body, "application/json");
        });
    server_.Start();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string URL() const { return server_.URL("/v2"); }

 private:
  api::testing::StubServer server_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

constexpr const char* kCreated = R"({"data": {"token": "agent-tok-1",
    "agent": {"symbol": "HALCYRA", "credits": 175000},
    "faction": {"symbol": "COSMIC", "traits": []},
    "contract": {"id": "c-1", "terms": {"deadline": "2026-03-08T12:00:00Z"}},
    "ships": [{"symbol": "HALCYRA-1"}]}})";

// Compared in full with the output, so it has to change together with PromptAgentToken and the
// account page address in the config.
constexpr const char* kPrompt =
    "\nAgent already registered but no local token found.\n"
    "Retrieve your agent token from https://kosmara.example/account and paste it below.\n"
    "Agent token: ";

class InitAuthTest : public ::testing::Test {
 protected:
  config::Config Config(const std::string& base_url) {
    config::Config c;
    c.AccountToken = "account-tok";
    c.AgentSymbol = "HALCYRA";
    c.APIBaseURL = base_url;
    return c;
  }
  // The input always stands in for the terminal: an empty string is a reader already at its end,
  // not a wait for someone to type.
  core::Result<std::string> Run(const config::Config& c, const std::string& input = "") {
    std::istringstream in(input);
    // No real waits between tries: the manual clock's waits of zero end at once.
    AuthOptions options{&in, &out_, api::NewHTTPClient(5s, 2s),
                        core::RetryPolicy{.Attempts = 3, .FirstDelay = 0s, .MaxDelay = 0s}};
    // The default stop token can't be triggered, so a run ends by success, by a final error or
    // after the third attempt.
    return InitAuth({}, clock_, log_, c, queries_, options);
  }
  std::string Stored() {
    auto t = queries_.GetLatestAgentToken({});
    return t ? *t : "<none>";
  }
  int64_t Rows() { return db::testing::QueryInt(*db_, "SELECT COUNT(*) FROM agent_tokens"); }

  // Order matters: the database is created inside dir_ and queries_ works on *db_, so each is
  // destroyed before what it depends on.
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_ = db::testing::MigratedDB(dir_, core::RealClock());
  db::Queries queries_{*db_};
  std::ostringstream out_;
  core::ManualClock clock_;
  std::shared_ptr<obs::MemoryOutput> log_out_ = std::make_shared<obs::MemoryOutput>();
  obs::Logger log_ = obs::MemoryLogger(log_out_);
};

TEST_F(InitAuthTest, StoredTokenIsReusedWithoutAnyRequest) {
  RegisterStub stub(201, kCreated);
  ASSERT_TRUE(queries_.UpsertAgentToken({}, "stored-tok"));
  config::Config c = Config(stub.URL());
  // The symbol differs from any registered one to show that a stored token is returned without
  // looking at the configured agent.
  c.AgentSymbol = "RENAMED";
  auto token = Run(c);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "stored-tok");
  EXPECT_TRUE(stub.Requests().empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(InitAuthTest, NewRegistrationIsStoredInRowOne) {
  RegisterStub stub(201, kCreated);
  auto token = Run(Config(stub.URL()));
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "agent-tok-1");
  // Header and body are compared as one string, which also fixes the order of the JSON keys.
  EXPECT_EQ(
      stub.Requests(),
      (std::vector<std::string>{R"(Bearer account-tok {"faction":"COSMIC","symbol":"HALCYRA"})"}));
  EXPECT_EQ(db::testing::QueryInt(
                *db_, "SELECT COUNT(*) FROM agent_tokens WHERE id = 1 AND token = 'agent-tok-1'"),
            1);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(InitAuthTest, ExistingAgentAsksForItsToken) {
  struct Case {
    const char* Input;
    const char* Token;  // nullptr: "no agent token provided"
  } cases[] = {
      {"  pasted-tok \t\n", "pasted-tok"},
      {"no-line-break", "no-line-break"},  // input ended before the line did
      {"\n", nullptr},
      {"   \n", nullptr},
      {"", nullptr},  // input already at its end
  };
  RegisterStub stub(409, R"({"error": {"code": 4111, "message": "symbol claimed"}})");
  for (const Case& c : cases) {
    // The stream gathers the prompts of all rounds; without clearing it, the second case would see
    // two.
    out_.str("");
    auto token = Run(Config(stub.URL()), c.Input);
    EXPECT_EQ(out_.str(), kPrompt) << c.Input;
    if (c.Token == nullptr) {
      ASSERT_FALSE(token) << c.Input;
      EXPECT_EQ(token.error().Message(), "no agent token provided");
      // An empty token ends InitAuth before the upsert, so blank input leaves no row behind.
      EXPECT_EQ(Rows(), 0) << c.Input;
    } else {
      ASSERT_TRUE(token) << c.Input << ": " << token.error().Message();
      EXPECT_EQ(*token, c.Token);
      EXPECT_EQ(Stored(), c.Token);
      // Otherwise the next case would find "pasted-tok" stored and return it with no request and
      // no prompt.
      ASSERT_TRUE(db_->Exec({}, "DELETE FROM agent_tokens", {}));
    }
  }
}

TEST_F(InitAuthTest, RegistrationFailures) {
  RegisterStub bad(400, R"({"error": {"code": 4112, "message": "bad symbol"}})");
  auto refused = Run(Config(bad.URL()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "register agent: unexpected registration response: status 400 Bad Request");

  // The stub lives only inside the block, so the address outlasts the server that answered there.
  std::string dead_url;
  {
    api::testing::StubServer dead;
    dead.Start();
    dead_url = dead.URL("/v2");
  }
  auto unreachable = Run(Config(dead_url));
  ASSERT_FALSE(unreachable);
  // This prefix tells a request that was not sent from one whose answer was lost, which would read
  // "register agent: registration of HALCYRA ...".
  EXPECT_THAT(unreachable.error().Message(), StartsWith("register agent: registration request: "));

  auto bad_url = Run(Config("kosmara"));
  ASSERT_FALSE(bad_url);
  EXPECT_THAT(bad_url.error().Message(), StartsWith("create bare client: "));

  EXPECT_EQ(Rows(), 0);
  // Only a 409 leads to the prompt; these failures return before it.
  EXPECT_EQ(out_.str(), "");
}

// A registration the game turned away before registering anyone (5xx, 429, nothing
// sent) is tried again, a bounded number of times; a refusal is not.
TEST_F(InitAuthTest, PassingFailuresAreTriedAgain) {
  const std::string busy = R"({"error": {"code": 5000}})";
  struct Case {
    std::vector<std::pair<int, std::string>> Answers;
    size_t Requests;
    const char* Error;  // nullptr: registered
  };
  // Three attempts are allowed: 429, 502, 201 succeeds on the last, while a lone 503 is repeated
  // until they run out. Where a case must stop after one request, a 201 waits behind the first
  // answer, so a wrong retry would show up as a success.
  const Case cases[] = {
      {{{503, busy}, {201, kCreated}}, 2, nullptr},
      {{{429, R"({"error": {"code": 4290}})"}, {502, busy}, {201, kCreated}}, 3, nullptr},
      {{{503, busy}},
       3,
       "register agent: unexpected registration response: status 503 Service Unavailable"},
      {{{400, R"({"error": {"code": 4112}})"}, {201, kCreated}},
       1,
       "register agent: unexpected registration response: status 400 Bad Request"},
      // Registered, but the answer cannot be read: trying again would meet a taken symbol.
      {{{201, R"({"data": {"token": 5}})"}, {201, kCreated}},
       1,
       "register agent: registration of HALCYRA was answered but the answer did not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Requests);
    // The first case stores a token, and with it still there the second would send nothing.
    ASSERT_TRUE(db_->Exec({}, "DELETE FROM agent_tokens"));
    // A fresh output keeps the count of warnings to this case; the logger is rebuilt because it
    // was made for the old one.
    log_out_ = std::make_shared<obs::MemoryOutput>();
    log_ = obs::MemoryLogger(log_out_);
    RegisterStub stub(c.Answers);
    auto got = Run(Config(stub.URL()));
    EXPECT_EQ(stub.Requests().size(), c.Requests);
    size_t warned = 0;
    for (const auto& line : log_out_->Lines()) {
      warned += line.find("\"msg\":\"auth: registration failed, retrying\"") != std::string::npos &&
                line.find("\"agent\":\"HALCYRA\"") != std::string::npos;
    }
    // A warning precedes each retry and none follows the last failure: three requests give two
    // warnings, a single refusal gives none.
    EXPECT_EQ(warned, c.Requests - 1);
    if (c.Error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "agent-tok-1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), StartsWith(c.Error));
      EXPECT_EQ(Rows(), 0);
    }
  }
}

TEST(RegisterAgentTest, ConflictIsRecognisedByIdentity) {
  RegisterStub stub(409, R"({"error": {"code": 4111}})");
  auto client = api::NewAPIClient(stub.URL(), "account-tok");
  ASSERT_TRUE(client);
  auto token = RegisterAgent({}, **client, "HALCYRA", kFaction);
  ASSERT_FALSE(token);
  // InitAuth chooses the prompt by this identity and not by the text, so RegisterAgent has to
  // return an error that core::Is still matches.
  EXPECT_TRUE(core::Is(token.error(), kErrAgentAlreadyExists));
  EXPECT_EQ(token.error().Message(), "agent already exists");
}

}  // namespace
}  // namespace auth
