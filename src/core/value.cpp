/*
 * Writes a Value out in two ways, as plain text for reading and as JSON, by visiting whichever
 * kind it holds. Strings, times and error messages share one JSON string writer, which copies
 * valid UTF-8 through and replaces the rest. A JSON value is serialised by its own library
 * instead. The JSON writers append to the caller's buffer, so a value that is refused must leave
 * that buffer untouched.
 */
#include "core/value.h"

#include <fmt/format.h>

#include <cmath>

#include "core/time_text.h"

namespace core {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  // The caller guarantees i < s.size().
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte cannot start a sequence, nor can 0xf8 and above.
    return 0;
  }
  // The sequence is cut off by the end of the text; checked before the loop reads ahead.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum is indexed by length. The bytes c0 af decode to 0x2f, below the two-byte minimum
  // 0x80, so this longer spelling of "/" is refused.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // A bare count of nanoseconds, with no unit.
    std::string operator()(Duration d) const { return std::to_string(d.count()); }
    std::string operator()(TimePoint t) const { return FormatRFC3339Local(t); }
    std::string operator()(const Error& e) const { return e.Message(); }
    std::string operator()(const Json& j) const {
      // A JSON string loses its quotes; other JSON is written compactly on one line. The replace
      // handler substitutes invalid UTF-8 where the default would throw.
      return j.is_string() ? j.get<std::string>()
                           : j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  };
  return std::visit(Visitor{}, v_);
}

void AppendJSONString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Plain ASCII is copied as a whole run. The run starts with this accepted byte, so i always
    // moves forward.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    // Each continue here goes on with the outer while loop; only the default case reaches the code
    // below the switch.
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
      continue;
    }
    // Only bytes from 0x80 up get here.
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      // Skips a single byte, so a valid character right after a bad one is kept. A text ending in
      // the cut-off pair e2 80 gives two replacements.
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

bool AppendJSONValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& Out;
    bool operator()(const std::string& s) const {
      AppendJSONString(Out, s);
      return true;
    }
    bool operator()(int64_t i) const {
      fmt::format_to(std::back_inserter(Out), "{}", i);
      return true;
    }
    bool operator()(double d) const {
      // Tested before anything is appended, so a refused number leaves the buffer as it was.
      if (!std::isfinite(d)) return false;
      fmt::format_to(std::back_inserter(Out), "{}", d);
      return true;
    }
    bool operator()(bool b) const {
      Out += b ? "true" : "false";
      return true;
    }
    bool operator()(Duration d) const {
      fmt::format_to(std::back_inserter(Out), "{}", d.count());
      return true;
    }
    bool operator()(TimePoint t) const {
      AppendJSONString(Out, FormatRFC3339Local(t));
      return true;
    }
    bool operator()(const Error& e) const {
      AppendJSONString(Out, e.Message());
      return true;
    }
    bool operator()(const Json& j) const {
      try {
        // The text is complete before it is appended, so an exception adds nothing to the buffer.
        Out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
      } catch (const Json::exception&) {
        return false;  // a NaN inside a list, say
      }
      return true;
    }
  };
  return std::visit(Visitor{out}, v.Get());
}

}  // namespace core
