/*
 * Checks how configuration is loaded, validated and completed with a token, using the real YAML
 * reader and real files. The fixture gives a test its own directory and a map in place of the
 * process environment, so results depend on neither the machine's settings nor its files. File
 * cases go through Load and check its error prefixes, while the size and nesting cases hand text
 * straight to Parse. The token prompt runs on string streams, so no terminal is needed.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/line_input.h"

namespace config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel processes out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("halcyra-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text) {
    std::string path = (dir_ / "config.yaml").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Opening truncates, which lets the loops below reuse one file name for case
    // after case.
    std::ofstream(path) << text;
    return path;
  }
  EnvLookup Env() {
    // The lambda reads env_ when called, not when made, and holds this, so it must not outlive the
    // fixture. The count check keeps a lookup from inserting an empty entry.
    return [this](const char* name) { return env_.count(name) ? env_[name] : ""; };
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ConfigTest, MissingFileKeepsEveryDefault) {
  auto c = Load((dir_ / "absent.yaml").string(), Env());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->AccountToken, "");
  EXPECT_EQ(c->AgentSymbol, "HALCYRA");
  EXPECT_EQ(c->APIBaseURL, "https://api.kosmara.example/v2");
  EXPECT_EQ(c->DBPath, "halcyra.db");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->DashboardAddr, ":3000");
}

TEST_F(ConfigTest, PresentKeysReplaceDefaultsEvenWhenEmpty) {
  // The bare "log_level:" is a YAML null and the quoted agent_symbol an empty scalar; Decode
  // stores both as "". The number under unknown_key does no harm because only known keys are
  // looked up.
  auto c = Load(Write("db_path: /tmp/x.db\nagent_symbol: \"\"\nlog_level:\nunknown_key: 5\n"
                      "dashboard_addr: 127.0.0.1:9000\n"),
                Env());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->DBPath, "/tmp/x.db");
  EXPECT_EQ(c->AgentSymbol, "");
  EXPECT_EQ(c->LogLevel, "");
  EXPECT_EQ(c->DashboardAddr, "127.0.0.1:9000");
  EXPECT_EQ(c->APIBaseURL, "https://api.kosmara.example/v2");
}

TEST_F(ConfigTest, EnvironmentTokenWinsOnlyWhenNotEmpty) {
  std::string path = Write("account_token: from-file\n");
  env_["KOSMARA_ACCOUNT_TOKEN"] = "from-env";
  EXPECT_EQ(Load(path, Env())->AccountToken, "from-env");
  env_["KOSMARA_ACCOUNT_TOKEN"] = "";
  EXPECT_EQ(Load(path, Env())->AccountToken, "from-file");
}

TEST_F(ConfigTest, BadFilesFailWithTheirContext) {
  struct Case {
    std::string Text;
    const char* Prefix;
  };
  // In order: a YAML syntax error, a sequence at the root, a mapping where a single value belongs,
  // and then the two spellings of an empty path, null and "".
  const Case cases[] = {
      {"db_path: [unclosed\n", "parse config: "},
      {"- a\n- b\n", "parse config: "},
      {"db_path:\n  nested: 1\n", "parse config: "},
      {"db_path:\n", "parse config: \"db_path\" must not be empty"},
      {"db_path: \"\"\n", "parse config: \"db_path\" must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = Load(Write(c.Text), Env());
    ASSERT_FALSE(r.has_value()) << c.Text;
    EXPECT_EQ(r.error().Message().rfind(c.Prefix, 0), 0u) << r.error().Message();
  }
  // On Linux a directory opens for reading but the read itself fails, so this takes the path where
  // ReadFile must keep errno across close.
  auto dir = Load(dir_.string(), Env());  // a directory cannot be read as a file
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message().rfind("read config: ", 0), 0u) << dir.error().Message();
}

// The API root must be one address: a value that ran on into the keys after it, or
// that names no host, is refused with the key named instead of being called later.
TEST_F(ConfigTest, APIBaseURLMustBeOneHTTPAddress) {
  struct Case {
    std::string Value;
    const char* Why;  // nullptr: accepted
  };
  // Cases with their own quotes need them: YAML would strip a trailing blank from a plain value,
  // and "\\n" becomes a line break only inside double quotes. 99999 has five digits, so it passes
  // the length check and fails on the range. For ":80" the missing host is reported because that
  // check comes before the port's.
  const Case cases[] = {
      {"http://127.0.0.1:9/v2", nullptr},
      {"HTTPS://api.example:443/v2?x=1#f", nullptr},
      {"http://[::1]:8080/v2", nullptr},
      {"http://localhost", nullptr},
      // An unclosed quote folds the next line into the value.
      {"\"http://127.0.0.1:9/v2\ndb_path: x.db\n", "has white space"},
      {"\"http://127.0.0.1:9/v2 \"", "has white space"},
      {"\"http://127.0.0.1:9/v2\\n\"", "has white space"},
      {"127.0.0.1:9/v2", "has no http:// or https:// scheme"},
      {"ftp://127.0.0.1/v2", "has no http:// or https:// scheme"},
      {"http:///v2", "names no host"},
      {"http://:80/v2", "names no host"},
      {"http://127.0.0.1:/v2", "has a port that is not"},
      {"http://127.0.0.1:99999/v2", "has a port that is not"},
      {"http://127.0.0.1:8x/v2", "has a port that is not"},
      {"http://[::1/v2", "has a malformed IPv6 host"},
      {"http://user:pw@127.0.0.1/v2", "carries user information"},
      {"\"http://127.0.0.1/v2|x\"", "has the character '|'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    auto r = Load(Write("api_base_url: " + c.Value + "\n"), Env());
    if (c.Why == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string msg = r.error().Message();
    EXPECT_EQ(msg.rfind("parse config: \"api_base_url\" must be one http or https URL: ", 0), 0u)
        << msg;
    // The reason follows the quoted value in the message, so it is searched for anywhere rather
    // than at the start.
    EXPECT_NE(msg.find(c.Why), std::string::npos) << msg;
  }
}

// A hostile file is refused, with a clear reason, before the YAML reader recurses
// through it.
TEST(ConfigParseTest, LimitsSizeAndNesting) {
  // The colon after "extra" is itself a mark, hence levels - 1 brackets: nested(256) has 1 + 255 =
  // 256 marks, exactly the limit. The key must be an unknown one, since a known key refuses a
  // sequence.
  auto nested = [](size_t levels) {
    return "extra: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
  };
  std::string dashes;
  for (int i = 0; i < 20000; ++i) dashes += "- ";
  struct Case {
    std::string Text;
    const char* Error;  // nullptr: the text reads
  };
  // "{a: " adds a brace and a colon to the 20000 braces, giving 20002. "log_level: debug\n" is 17
  // bytes, so padding with 65536 - 17 lands exactly on the size limit, and padding with 65536
  // gives 65553.
  const Case cases[] = {
      {nested(256), nullptr},
      {nested(257), "the file has 257 of the marks that nest values"},
      {std::string(20000, '['), "the file has 20000 of the marks"},
      {dashes + "x\n", "the file has 20000 of the marks"},
      {"{a: " + std::string(20000, '{'), "the file has 20002 of the marks"},
      {"log_level: debug\n" + std::string(64 * 1024 - 17, '#'), nullptr},
      {"log_level: debug\n" + std::string(64 * 1024, '#'), "the file has 65553 bytes"},
      // Comments and URLs count too; a real file stays far below the limit.
      {"# a: b: c\napi_base_url: http://127.0.0.1:8080/v2 # - ? -\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.Text);
    if (c.Error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.Text.substr(0, 80) << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.Text.substr(0, 80);
      // Parse returns the bare cause; the "parse config: " prefix is added by Load.
      EXPECT_EQ(r.error().Message().rfind(c.Error, 0), 0u) << r.error().Message();
    }
  }
}

TEST(EnsureAccountTokenTest, PromptsAndStoresTheTrimmedToken) {
  Config c;
  std::istringstream in("  tok-123 \r\nleft over\n");
  std::ostringstream out;
  ASSERT_TRUE(EnsureAccountToken(c, &in, &out).has_value());
  EXPECT_EQ(c.AccountToken, "tok-123");
  EXPECT_EQ(out.str(),
            "No account token found. Options:\n"
            "  1. Register new agent at https://kosmara.example/account\n"
            "  2. Paste existing account token\n"
            "Enter token: ");
}

TEST(EnsureAccountTokenTest, ExistingTokenNeedsNoPrompt) {
  Config c;
  c.AccountToken = "have";
  // Reading from this empty stream would fail, so success also shows that no line was asked for.
  std::istringstream in("");
  std::ostringstream out;
  EXPECT_TRUE(EnsureAccountToken(c, &in, &out).has_value());
  EXPECT_EQ(out.str(), "");
}

TEST(EnsureAccountTokenTest, BlankOrMissingInputFails) {
  Config blank;
  std::istringstream spaces("   \n");
  std::ostringstream out;
  auto r = EnsureAccountToken(blank, &spaces, &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "account token cannot be empty");

  Config eof;
  // Text that ends without a newline counts as an error, not as a short line, and the token is
  // assigned only after a successful read, so "abc" is not kept.
  std::istringstream no_newline("abc");
  r = EnsureAccountToken(eof, &no_newline, &out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read token: EOF");
  // The cause must stay recognisable through the "read token" wrapping, not just appear in the
  // message text.
  EXPECT_TRUE(core::Is(r.error(), core::kErrEOF));
  EXPECT_EQ(eof.AccountToken, "");
}

}  // namespace
}  // namespace config
