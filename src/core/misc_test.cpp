/*
 * Tests four independent utilities: UUID text, line reading from a stream, the JSON form of a
 * Value and lookup of embedded files by name.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "core/embed.h"
#include "core/line_input.h"
#include "core/uuid.h"
#include "core/value.h"

namespace core {
namespace {

TEST(UuidTest, VersionFourTextsAreWellFormedAndDistinct) {
  // The literal 4 is the version digit, and [89ab] is a digit whose top two bits are the variant
  // 10.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(LineInputTest, ReadsOneLineAndReportsEndOfInput) {
  std::istringstream in("  tok \r\nnext\nrest");
  // Only the line feed is removed; spaces and the carriage return stay in the result.
  EXPECT_EQ(*ReadLine(in), "  tok \r");
  EXPECT_EQ(*ReadLine(in), "next");
  std::string partial;
  // The last text has no line break, so it arrives through partial while the call itself fails.
  auto r = ReadLine(in, &partial);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrEOF));
  EXPECT_EQ(partial, "rest");
}

TEST(ValueTest, JsonFormsOfEachKind) {
  using namespace std::chrono_literals;
  struct Case {
    Value V;
    std::string Want;
  };
  // Durations come out in nanoseconds, so 1500ms gives 1500 * 1000000; the invalid byte ff becomes
  // U+FFFD, encoded as ef bf bd.
  const Case cases[] = {
      {Value("a\"b\\c\n\x01—"), R"("a\"b\\c\n\u0001—")"},
      {Value(std::string("bad\xff")), "\"bad\xef\xbf\xbd\""},
      {Value(42), "42"},
      {Value(int64_t{1} << 40), "1099511627776"},
      {Value(2.5), "2.5"},
      {Value(true), "true"},
      {Value(1500ms), "1500000000"},
      {Value(Error("boom")), R"("boom")"},
      {Value(Json::array({1, "x"})), R"([1,"x"])"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendJSONValue(out, c.V));
    EXPECT_EQ(out, c.Want);
  }
  std::string out;
  // NaN has no JSON form, so the call returns false and appends nothing.
  EXPECT_FALSE(AppendJSONValue(out, Value(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(out.empty());
}

TEST(EmbedTest, ReadsByName) {
  static const EmbeddedFile files[] = {{"a.sql", "one"}, {"dir/b.js", "two"}};
  EmbeddedFS fs(files, 2);
  EXPECT_EQ(fs.Read("dir/b.js"), "two");
  EXPECT_EQ(fs.Read("missing"), std::nullopt);
  EXPECT_EQ(fs.Files().size(), 2u);
}

}  // namespace
}  // namespace core
