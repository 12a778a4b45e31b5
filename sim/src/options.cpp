/*
 * Turns command-line arguments into an Options record, or into an error at the first argument it
 * cannot accept. ParseOptions walks the list once, and each branch fetches its value through take
 * and checks it before going on. Rules that involve two options, and the default reset date, wait
 * until the loop is over so that the order of the arguments does not matter. If an option is
 * repeated, the last one wins.
 */
#include "src/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/time_text.h"

namespace sim {
namespace {

// The whole text must be the number: 80x stops before the end and fails, and so does a leading
// space or plus sign.
template <class T>
bool ParseNumber(const std::string& text, T& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

// std::stod throws when there is no number or it is out of range, which becomes false here. It
// also accepts inf and nan, hence the finite test.
bool ParseReal(const std::string& text, double& out) {
  try {
    size_t used = 0;
    out = std::stod(text, &used);
    return used == text.size() && std::isfinite(out);
  } catch (...) {
    return false;
  }
}

bool ValidDate(const std::string& d) {
  // The shape is checked first, so that the midnight suffix is only added to ten characters with
  // dashes in the right places; the parser then judges the date itself.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  return core::ParseRFC3339(d + "T00:00:00Z").has_value();
}

}  // namespace

std::string Usage() {
  return "usage: kosmara-sim [--listen HOST:PORT] [--seed N] [--time-scale F | --timeline T]\n"
         "                   [--rate R] [--burst B] [--account-token T] [--credits N]\n"
         "                   [--reset-date D]\n"
         "  --listen HOST:PORT   address to serve on (default 127.0.0.1:8080; port 0 picks a free "
         "one)\n"
         "  --seed N             universe seed (default 1)\n"
         "  --time-scale F       multiplies every game duration (default 1.0; 0.01 is 100x "
         "faster)\n"
         "  --timeline T         run on a shared virtual clock instead of the wall clock, e.g.\n"
         "                       virtual=2026-01-01T00:00:00Z,real=2026-12-14T12:00:00Z,rate=30\n"
         "                       (excludes --time-scale)\n"
         "  --rate R             requests per second allowed per agent token (default 2)\n"
         "  --burst B            requests allowed at once per agent token (default 10)\n"
         "  --account-token T    token that authorises registration (default sim-account-token)\n"
         "  --credits N          credits of a new agent (default 175000)\n"
         "  --reset-date D       reset date of the universe, YYYY-MM-DD (default today)\n";
}

std::string TodayUTC() { return DateUTC(core::RealClock().Now()); }

// The first ten characters of an RFC 3339 time are its date, as in 2026-01-01T00:00:00Z.
std::string DateUTC(core::TimePoint t) { return core::FormatRFC3339(t).substr(0, 10); }

core::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool scaled = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    if (name == "--help" || name == "-h") {
      o.Help = true;
      // Help does not end the parsing, so a bad argument further on still gives an error.
      continue;
    }
    // Splits at the first equals sign, so --timeline=virtual=... keeps the later ones in its
    // value.
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Prefers the value after the equals sign, even an empty one, and otherwise consumes the next
    // argument by advancing the loop's own index. That argument is taken as it is, even if it
    // starts with dashes.
    auto take = [&]() -> core::Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size())
        return tl::unexpected(core::Errorf("option {} needs a value", name));
      return args[++i];
    };
    auto bad = [&](const std::string& v) {
      return tl::unexpected(core::Errorf("invalid value {:?} for {}", v, name));
    };

    if (name == "--listen") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      // The last colon separates the port, since an IPv6 host has colons of its own: [::1]:8080
      // gives host ::1, without brackets, and port 8080.
      size_t colon = v->rfind(':');
      if (colon == std::string::npos || colon == 0) return bad(*v);
      std::string host = v->substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      int port = 0;
      if (!ParseNumber(v->substr(colon + 1), port) || port < 0 || port > 65535) return bad(*v);
      o.Host = host;
      o.Port = port;
    } else if (name == "--seed") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      if (!ParseNumber(*v, o.Seed)) return bad(*v);
    } else if (name == "--time-scale") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      if (!ParseReal(*v, o.TimeScale) || o.TimeScale <= 0) return bad(*v);
      // Records that the option was given at all, so that even an explicit 1.0 conflicts with
      // --timeline.
      scaled = true;
    } else if (name == "--timeline") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      auto t = core::ParseTimeline(*v);
      if (!t) return tl::unexpected(core::Wrap(t.error(), "--timeline"));
      o.Timeline = *t;
    } else if (name == "--rate") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      if (!ParseReal(*v, o.Rate) || o.Rate <= 0) return bad(*v);
    } else if (name == "--burst") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      if (!ParseNumber(*v, o.Burst) || o.Burst < 1) return bad(*v);
    } else if (name == "--account-token") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      if (v->empty()) return bad(*v);
      o.AccountToken = *v;
    } else if (name == "--credits") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      if (!ParseNumber(*v, o.Credits) || o.Credits < 0) return bad(*v);
    } else if (name == "--reset-date") {
      auto v = take();
      if (!v) return tl::unexpected(v.error());
      if (!ValidDate(*v)) return bad(*v);
      o.ResetDate = *v;
    } else {
      return tl::unexpected(core::Errorf("unknown option {}", name));
    }
  }
  if (scaled && o.Timeline) {
    return tl::unexpected(core::Errorf(
        "--timeline and --time-scale cannot be used together: a timeline sets its own rate"));
  }
  if (o.ResetDate.empty()) {
    // With a timeline, today means the current date on the virtual clock, which can be far from
    // the real one.
    o.ResetDate = o.Timeline ? DateUTC(o.Timeline->ToVirtual(core::RealClock().Now())) : TodayUTC();
  }
  return o;
}

}  // namespace sim
