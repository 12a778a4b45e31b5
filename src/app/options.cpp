/*
 * Walks the arguments left to right; the first error or help request prints the usage and returns
 * no options, only an exit status.
 */
#include "app/options.h"

#include <string_view>

namespace app {
namespace {

void Usage(std::ostream& err) {
  err << "Usage of halcyra:\n"
      << "  -config string\n"
      << "    \tpath to config file (default \"config.yaml\")\n";
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char* const* argv, std::ostream& err) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone dash or an empty argument ends the options too.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument ends the options
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err << "bad flag syntax: " << arg << "\n";
      Usage(err);
      return {std::nullopt, 2};
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits: -config=a=b gives a=b, and -config= counts as given, with an
    // empty path.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage(err);
      return {std::nullopt, 0};
    }
    if (name != "config") {
      err << "flag provided but not defined: -" << name << "\n";
      Usage(err);
      return {std::nullopt, 2};
    }
    if (!value) {
      if (i + 1 >= argc) {
        err << "flag needs an argument: -" << name << "\n";
        Usage(err);
        return {std::nullopt, 2};
      }
      // Takes the next argument even if it starts with a dash; the increment keeps the loop from
      // parsing it again.
      value = argv[++i];
    }
    // A repeated option overwrites the earlier path.
    options.ConfigPath = std::string(*value);
  }
  return {options, 0};
}

}  // namespace app
