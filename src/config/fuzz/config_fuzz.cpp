// Fuzz target: the configuration file (config::Parse, the YAML reader behind
// config::Load). A file that is not a configuration is an error value, never a crash,
// whatever its nesting, anchors or size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "core/testing/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto config = config::Parse(text)) {
    // An empty path would open a private temporary database that vanishes at exit.
    FUZZ_CHECK(!config->DBPath.empty());
  }
  return 0;
}
