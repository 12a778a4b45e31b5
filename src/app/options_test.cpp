/*
 * Runs ParseOptions on tables of argument lists, checking the returned path or exit status and the
 * text written to a string stream.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace app {
namespace {

// Puts a program name in front, because ParseOptions starts reading at index 1; err_text, when
// given, receives all that was written.
ParsedOptions Parse(std::vector<const char*> args, std::string* err_text = nullptr) {
  args.insert(args.begin(), "halcyra");
  std::ostringstream err;
  ParsedOptions p = ParseOptions(static_cast<int>(args.size()), args.data(), err);
  if (err_text) *err_text = err.str();
  return p;
}

TEST(OptionsTest, ConfigPathForms) {
  struct Case {
    std::vector<const char*> Args;
    const char* Want;
  };
  const Case cases[] = {
      {{}, "config.yaml"},
      {{"-config", "a.yaml"}, "a.yaml"},
      {{"-config=b.yaml"}, "b.yaml"},
      {{"--config", "c.yaml"}, "c.yaml"},
      {{"-config", "d.yaml", "extra", "-nope"}, "d.yaml"},  // after the options: ignored
      {{"--", "-nope"}, "config.yaml"},
  };
  // The empty list and the one led by two dashes both keep the default path.
  for (const auto& c : cases) {
    ParsedOptions p = Parse(c.Args);
    ASSERT_TRUE(p.Options.has_value());
    EXPECT_EQ(p.Options->ConfigPath, c.Want);
  }
}

TEST(OptionsTest, HelpAndErrorsPrintUsage) {
  struct Case {
    std::vector<const char*> Args;
    int Status;
    const char* Complaint;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    ParsedOptions p = Parse(c.Args, &err);
    // Help also returns no options, so status 0 alone does not mean there is a path to use.
    EXPECT_FALSE(p.Options.has_value());
    EXPECT_EQ(p.ExitStatus, c.Status);
    // Searching backwards from position 0 matches only at the start, so the complaint must precede
    // the usage; help's empty complaint matches regardless.
    EXPECT_EQ(err.rfind(c.Complaint, 0), 0u) << err;
    EXPECT_NE(err.find("-config string\n"), std::string::npos) << err;
    EXPECT_NE(err.find("path to config file"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace app
