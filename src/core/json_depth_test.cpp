#include "core/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace core {
namespace {

std::string Nested(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JSONDepthTest, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string Text;
    int MaxDepth;
    bool Ok;
  };
  const Case cases[] = {
      {Nested(3), 3, true},
      {Nested(4), 3, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[[", "\\"])", 1, true},  // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, false},     // an escaped backslash does
      {"]]]]" + Nested(2), 2, true},     // stray closers never lower the count below zero
      {"", 0, true},
  };
  for (const auto& c : cases) {
    auto r = CheckJSONDepth(c.Text, c.MaxDepth);
    EXPECT_EQ(r.has_value(), c.Ok) << c.Text;
    if (!r) {
      EXPECT_EQ(r.error().Message(), fmt::format("JSON nested deeper than {} levels", c.MaxDepth));
    }
  }
  EXPECT_TRUE(CheckJSONDepth(Nested(kMaxJSONDepth)));
  EXPECT_FALSE(CheckJSONDepth(Nested(kMaxJSONDepth + 1)));
}

}  // namespace
}  // namespace core
