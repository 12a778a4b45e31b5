// A whole run, start to stop, with recognisable account and agent tokens, then a
// search for them everywhere an operator or a browser can see Halcyra's output: every
// log line, every event the dashboard streamed, every dashboard answer and every file
// Halcyra wrote besides its database. The database, which must hold the agent token,
// and its companion files must be readable by their owner only.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/local_game.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unlike anything else a run produces, so any appearance is a leak.
constexpr const char* kAccountToken = "acct-7Qz4Kx9Lm2Vb8Np3Wr6T";

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  return out;  // whole groups only: a trailing partial group depends on what follows
}

std::string Hex(std::string_view in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// What a secret looks like wherever it might be written: as is, as the bearer
// header carries it, in base64 at any alignment within a longer text, and in hex.
// Any 16 characters of it in a row count too: a log that shows a token cut short
// still gives most of it away.
std::vector<std::string> Forms(const std::string& secret) {
  constexpr size_t kPiece = 16;
  std::vector<std::string> out = {secret, "Bearer " + secret, Hex(secret)};
  for (size_t skip = 0; skip < 3; ++skip) out.push_back(Base64(secret.substr(skip)));
  for (size_t at = 0; at + kPiece <= secret.size(); ++at) {
    out.push_back(secret.substr(at, kPiece));
  }
  return out;
}

struct Leak {
  std::string Where;
  std::string Form;
};

class SecretSearch {
 public:
  explicit SecretSearch(std::vector<std::string> secrets) {
    for (const auto& s : secrets) {
      for (auto& f : Forms(s)) forms_.push_back(std::move(f));
    }
  }
  void Search(const std::string& where, const std::string& text) {
    for (const auto& f : forms_) {
      if (text.find(f) != std::string::npos) leaks_.push_back({where, f});
    }
  }
  bool Finds(const std::string& text) const {
    for (const auto& f : forms_) {
      if (text.find(f) != std::string::npos) return true;
    }
    return false;
  }
  const std::vector<Leak>& Leaks() const { return leaks_; }

 private:
  std::vector<std::string> forms_;
  std::vector<Leak> leaks_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The permission bits of the database and each companion file that exists now.
std::vector<std::pair<std::string, unsigned>> DatabaseModes(const fs::path& db) {
  std::vector<std::pair<std::string, unsigned>> out;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    struct stat st {};
    std::string p = db.string() + suffix;
    if (::stat(p.c_str(), &st) == 0) out.emplace_back(p, st.st_mode & 07777);
  }
  return out;
}

// Runs in the scratch directory, so anything Halcyra writes beside itself lands there.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(SecretsE2ETest, TokensAppearNowhereButTheOwnerOnlyDatabase) {
  const fs::path dir =
      fs::temp_directory_path() / ("halcyra-secrets-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const auto dir_mode = fs::status(dir).permissions();

  auto started = app::testing::LocalGame::Start({.HalcyraBin = HALCYRA_BIN,
                                                 .SimBin = KOSMARA_SIM_BIN,
                                                 .Dir = dir,
                                                 .Rate = 30,
                                                 .Env = {"LOG_LEVEL=debug"},
                                                 .AccountToken = kAccountToken});
  ASSERT_TRUE(started) << started.error().Message();
  auto& game = **started;
  {
    WorkingDirectory cwd(dir);
    ASSERT_TRUE(game.StartHalcyra()) << game.Halcyra()->Stderr();
  }

  // The live stream, read for the whole run; the server ends it at shutdown.
  std::string streamed;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", game.DashboardPort());
    c.set_read_timeout(60s);
    c.Get("/api/events", [&](const char* data, size_t n) {
      streamed.append(data, n);
      return true;
    });
  });

  // Let the fleet play: registration is behind us, trading and its events under way.
  std::this_thread::sleep_for(10s);

  // The database and the write-ahead files it has while running.
  auto running_modes = DatabaseModes(game.DBPath());
  ASSERT_FALSE(running_modes.empty());
  for (const auto& [path, mode] : running_modes) {
    EXPECT_EQ(mode, 0600u) << path;
  }

  // Every route a browser can GET, including the application's own files.
  std::vector<std::pair<std::string, std::string>> answers;
  {
    httplib::Client c("127.0.0.1", game.DashboardPort());
    c.set_read_timeout(20s);
    for (const char* path : {"/api/state", "/api/waypoints", "/api/history", "/api/trades",
                             "/metrics", "/", "/index.html", "/favicon.svg"}) {
      auto res = c.Get(path);
      ASSERT_TRUE(res) << path;
      std::string text = std::to_string(res->status) + "\n";
      for (const auto& [k, v] : res->headers) text += k + ": " + v + "\n";
      answers.emplace_back(path, text + res->body);
    }
  }

  ASSERT_EQ(game.StopHalcyra(SIGTERM), 0);
  reader.join();

  const std::string agent_token =
      app::testing::StoredAgentToken(game.DBPath()).value_or(std::string());
  ASSERT_GE(agent_token.size(), 16u) << "no agent token stored";
  SecretSearch search({kAccountToken, agent_token});
  // The search itself works: the database holds the agent token.
  ASSERT_TRUE(search.Finds(ReadFile(game.DBPath())));

  const std::string log = game.Halcyra()->Stderr();
  EXPECT_NE(log.find("halcyra ready"), std::string::npos);
  EXPECT_NE(streamed.find("data: "), std::string::npos) << "the stream carried no event";
  for (const auto& line : app::testing::ParseLogLines(log)) search.Search("log", line.dump());
  search.Search("standard error", log);
  search.Search("standard output", game.Halcyra()->Stdout());
  search.Search("/api/events", streamed);
  for (const auto& [path, text] : answers) search.Search(path, text);

  const std::string db = game.DBPath().string();
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string p = entry.path().string();
    if (p == db || p == db + "-wal" || p == db + "-shm" || p == db + "-journal") continue;
    search.Search(p, ReadFile(entry.path()));
  }
  // One failure per place, with the first form found there.
  std::set<std::string> reported;
  for (const auto& leak : search.Leaks()) {
    if (!reported.insert(leak.Where).second) continue;
    ADD_FAILURE() << "a token shows in " << leak.Where << " as \"" << leak.Form << "\"";
  }

  for (const auto& [path, mode] : DatabaseModes(game.DBPath())) EXPECT_EQ(mode, 0600u) << path;
  EXPECT_EQ(fs::status(dir).permissions(), dir_mode);
  fs::remove_all(dir);
}

}  // namespace
