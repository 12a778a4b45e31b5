// The command line: one option, -config <path> (also -config=<path>, or with two
// dashes), in the usual single-dash style; -h/-help print the usage.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace app {

struct Options {
  std::string ConfigPath = "config.yaml";
};

// The parsed options, or the exit status when the process should end at once: 0 after
// printing the usage on request, 2 after an unknown option or a missing value (the
// complaint and the usage go to `err`). Arguments after the options are ignored.
struct ParsedOptions {
  std::optional<app::Options> Options;
  int ExitStatus = 0;
};
ParsedOptions ParseOptions(int argc, const char* const* argv, std::ostream& err);

}  // namespace app
