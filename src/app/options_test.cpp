#include "app/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace app {
namespace {

ParsedOptions Parse(std::vector<const char*> args, std::string* err_text = nullptr) {
  args.insert(args.begin(), "halcyra");
  std::ostringstream err;
  ParsedOptions p = ParseOptions(static_cast<int>(args.size()), args.data(), err);
  if (err_text) *err_text = err.str();
  return p;
}

TEST(OptionsTest, ConfigPathForms) {
  struct Case {
    std::vector<const char*> args;
    const char* want;
  };
  const Case cases[] = {
      {{}, "config.yaml"},
      {{"-config", "a.yaml"}, "a.yaml"},
      {{"-config=b.yaml"}, "b.yaml"},
      {{"--config", "c.yaml"}, "c.yaml"},
      {{"-config", "d.yaml", "extra", "-nope"}, "d.yaml"},  // after the options: ignored
      {{"--", "-nope"}, "config.yaml"},
  };
  for (const auto& c : cases) {
    ParsedOptions p = Parse(c.args);
    ASSERT_TRUE(p.options.has_value());
    EXPECT_EQ(p.options->config_path, c.want);
  }
}

TEST(OptionsTest, HelpAndErrorsPrintUsage) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* complaint;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    ParsedOptions p = Parse(c.args, &err);
    EXPECT_FALSE(p.options.has_value());
    EXPECT_EQ(p.exit_status, c.status);
    EXPECT_EQ(err.rfind(c.complaint, 0), 0u) << err;
    EXPECT_NE(err.find("-config string\n"), std::string::npos) << err;
    EXPECT_NE(err.find("path to config file"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace app
