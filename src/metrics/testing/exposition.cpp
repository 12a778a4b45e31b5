/*
 * Reads metrics text line by line into three maps and stops at the first line that breaks the
 * format. Comment lines fill the type and help maps. Sample lines are scanned by one cursor,
 * `pos`, which moves over the name and then the label set; the text it has passed becomes the
 * series key and the rest is the value. The type map is also consulted during the parse, so the
 * order of lines matters.
 */
#include "metrics/testing/exposition.h"

#include <cstdlib>
#include <set>
#include <sstream>
#include <string_view>

namespace metrics::testing {
namespace {

bool NameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool NameChar(char c, bool colon) { return NameStart(c, colon) || (c >= '0' && c <= '9'); }

// Reads a name at `pos`; empty when there is none.
std::string_view TakeName(std::string_view line, size_t& pos, bool colon) {
  size_t start = pos;
  // On failure `pos` stays where it was; a digit may follow but not start a name.
  if (pos >= line.size() || !NameStart(line[pos], colon)) return {};
  while (pos < line.size() && NameChar(line[pos], colon)) ++pos;
  return line.substr(start, pos - start);
}

bool ValidValue(std::string_view text) {
  if (text == "+Inf" || text == "-Inf" || text == "NaN") return true;
  // strtod would stop at the start of an empty text, which is also its end, so the test below
  // would pass it.
  if (text.empty()) return false;
  std::string s(text);
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  // The number must use up the whole text: "12x" stops at the x and is refused.
  return end == s.c_str() + s.size();
}

// The family a sample belongs to: histogram and summary samples carry suffixes.
std::string FamilyOf(std::string_view name, const std::map<std::string, std::string>& types) {
  // With "latency" declared, "latency_sum" belongs to it; "jobs_count" with no "jobs" declared
  // keeps its full name.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      std::string base(name.substr(0, name.size() - suffix.size()));
      if (types.count(base)) return base;
    }
  }
  return std::string(name);
}

}  // namespace

core::Result<Exposition> ParseExposition(const std::string& text) {
  Exposition out;
  // getline returns the same lines with or without a last newline, so this is checked on the text
  // itself. An empty text passes and gives empty maps.
  if (!text.empty() && text.back() != '\n') return core::Fail("exposition: no final newline");
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    std::string_view line(raw);
    auto bad = [&](std::string_view why) {
      return core::Fail(core::Errorf("exposition line {}: {}: {}", number, why, line));
    };
    if (line.rfind("# ", 0) == 0) {
      size_t pos = 2;
      // substr cuts short at the line's end, so a bare "# " gives an empty keyword and is refused
      // below.
      std::string_view keyword = line.substr(pos, 5);
      if (keyword != "HELP " && keyword != "TYPE ") return bad("comment is neither HELP nor TYPE");
      pos += 5;
      std::string name(TakeName(line, pos, true));
      if (name.empty() || pos >= line.size() || line[pos] != ' ') return bad("bad metric name");
      std::string rest(line.substr(pos + 1));
      if (keyword == "TYPE ") {
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
        if (!kTypes.count(rest)) return bad("unknown type");
        if (!out.Types.emplace(name, rest).second) return bad("second TYPE line");
      } else {
        out.Help[name] = rest;
      }
      continue;
    }
    size_t pos = 0;
    std::string_view name = TakeName(line, pos, true);
    if (name.empty()) return bad("bad metric name");
    if (!out.Types.count(FamilyOf(name, out.Types))) return bad("sample before its TYPE line");
    if (pos < line.size() && line[pos] == '{') {
      ++pos;
      while (pos < line.size() && line[pos] != '}') {
        if (TakeName(line, pos, false).empty()) return bad("bad label name");
        if (line.substr(pos, 2) != "=\"") return bad("label without quoted value");
        pos += 2;
        // Ends with `pos` on the closing quote. An escape moves `pos` onto the escaped character
        // and the loop's own step then passes it, so \" does not end the value.
        for (;; ++pos) {
          if (pos >= line.size()) return bad("unterminated label value");
          if (line[pos] == '"') break;
          if (line[pos] == '\\') {
            ++pos;
            if (pos >= line.size() || (line[pos] != '\\' && line[pos] != '"' && line[pos] != 'n')) {
              return bad("bad escape in label value");
            }
          }
        }
        ++pos;  // the closing quote
        if (pos < line.size() && line[pos] == ',') ++pos;
      }
      if (pos >= line.size()) return bad("unterminated label set");
      ++pos;  // '}'
    }
    // Taken before the value is read: `up{job="a"} 1` is stored under `up{job="a"}`. The same
    // labels in another order make another key.
    std::string series(line.substr(0, pos));
    if (pos >= line.size() || line[pos] != ' ') return bad("no value");
    std::string_view value = line.substr(pos + 1);
    // An optional timestamp follows the value.
    if (size_t space = value.find(' '); space != std::string_view::npos) {
      std::string_view stamp = value.substr(space + 1);
      if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos) {
        return bad("bad timestamp");
      }
      value = value.substr(0, space);
    }
    if (!ValidValue(value)) return bad("bad value");
    // strtod reads the infinities and NaN as well, so they need no case of their own.
    if (!out.Samples.emplace(series, std::strtod(std::string(value).c_str(), nullptr)).second) {
      return bad("series repeated");
    }
  }
  return out;
}

}  // namespace metrics::testing
