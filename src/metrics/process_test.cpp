#include "metrics/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "metrics/testing/exposition.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halcyra-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  fs::path dir_;
};

TEST_F(ProcessTest, ReadsResidentPagesAndCpuTicks) {
  Write("statm", "12345 2048 300 10 0 900 0\n");
  // A command name with spaces and parentheses must not shift the fields; utime 250 and
  // stime 125 ticks.
  Write("stat",
        "4242 (odd ) name (x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 125 0 0 20 0 7 0 "
        "100 50565120 2048 18446744073709551615\n");
  auto r = ReadProcess(dir_.string(), 4096, 100);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ResidentBytes, 2048 * 4096);
  EXPECT_DOUBLE_EQ(r->CPUSeconds, 3.75);
}

TEST_F(ProcessTest, MissingOrMangledFilesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},                             // neither file
      {"12345 2048\n", ""},                 // no stat
      {"12345\n", "1 (a) S 1 2 3"},         // no resident field
      {"12345 2048\n", "1 a S 1 2 3 4 5"},  // no command name
      {"12345 2048\n", "1 (a) S 1 2 3"},    // too few fields
  };
  for (const auto& [statm, stat] : cases) {
    SCOPED_TRACE(statm + "|" + stat);
    fs::remove(dir_ / "statm");
    fs::remove(dir_ / "stat");
    if (!statm.empty()) Write("statm", statm);
    if (!stat.empty()) Write("stat", stat);
    EXPECT_FALSE(ReadProcess(dir_.string(), 4096, 100));
  }
}

TEST(ProcessSelfTest, ThisProcessHasResidentMemory) {
  auto r = ReadProcess();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GT(r->ResidentBytes, 0);
  EXPECT_GE(r->CPUSeconds, 0);
}

// The checker the scrape tests rely on must itself refuse what is not exposition.
TEST(ExpositionCheckTest, RefusesMalformedLines) {
  const std::string head = "# HELP m_total A counter.\n# TYPE m_total counter\n";
  EXPECT_TRUE(testing::ParseExposition(head + "m_total{a=\"x\\\"y\",b=\"\"} 1\n"));
  EXPECT_TRUE(testing::ParseExposition(head + "m_total 1e3 1700000000\n"));
  const std::vector<std::string> bad = {
      head + "m_total 1",               // no final newline
      head + "m_total{a=\"x} 1\n",      // unterminated value
      head + "m_total{a=x} 1\n",        // unquoted value
      head + "m_total{1a=\"x\"} 1\n",   // bad label name
      head + "m_total{a=\"\\q\"} 1\n",  // bad escape
      head + "m_total one\n",           // not a number
      head + "m_total\n",               // no value
      head + "m_total 1\nm_total 2\n",  // series repeated
      "other 1\n",                      // no TYPE line
      "# TYPE w widget\n",              // unknown type
      "# NOTE something\n",             // unknown comment
      head + "9m 1\n",                  // bad metric name
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(testing::ParseExposition(text));
  }
}

}  // namespace
}  // namespace metrics
