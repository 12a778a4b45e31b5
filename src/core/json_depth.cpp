/*
 * Scans the text once, tracking open brackets and whether it is inside a string, and fails at the
 * first bracket beyond the limit.
 */
#include "core/json_depth.h"

namespace core {

Result<void> CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 3, a fourth unclosed bracket raises depth to 4 and fails.
      if (++depth > max_depth) return Fail(Errorf("JSON nested deeper than {} levels", max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
}

}  // namespace core
