// A guard in front of nlohmann::json for text from outside. Its parser and its values
// recurse once per level of nesting, so a body of a few hundred kilobytes of "[[[[..."
// overflows the stack and kills the process. Every reader of outside JSON checks the
// nesting first, with a scan that keeps no state beyond a counter.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace core {

// Deeper than any answer of the game (they nest a handful of levels), far below what
// the parser survives.
inline constexpr int kMaxJSONDepth = 128;

// Fails with "JSON nested deeper than <max_depth> levels" when arrays and objects in
// `text` open more than `max_depth` levels at once; brackets inside strings do not
// count. Says nothing about whether the text is otherwise valid JSON.
Result<void> CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);

}  // namespace core
