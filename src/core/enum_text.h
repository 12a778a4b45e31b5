// Reading back the text of an enumeration. Every enumeration the system stores, logs
// or publishes as text has a ToText(value) in its own namespace (found by
// argument-dependent lookup) and values that run from 0 to its last one without gaps;
// FromText finds the value a text names.
#pragma once

#include <optional>
#include <string_view>

namespace core {

// The value of E from 0 to `last` whose ToText is `text`; nothing when none is.
template <class E>
constexpr std::optional<E> FromText(std::string_view text, E last) {
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    const auto value = static_cast<E>(i);
    if (ToText(value) == text) return value;
  }
  return std::nullopt;
}

}  // namespace core
