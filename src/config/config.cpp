#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "core/line_input.h"

namespace config {
namespace {

// The file's keys and the fields they set.
struct Key {
  const char* Name;
  std::string Config::*Field;
};
const Key kKeys[] = {
    {"account_token", &Config::AccountToken}, {"agent_symbol", &Config::AgentSymbol},
    {"api_base_url", &Config::APIBaseURL},    {"db_path", &Config::DBPath},
    {"log_level", &Config::LogLevel},         {"dashboard_addr", &Config::DashboardAddr},
};

// yaml-cpp reads a nested value by recursion, a few stack frames per level, so a small
// file of "[[[[..." or "- - - ..." could exhaust the stack. A configuration is a flat
// mapping: files larger than it could need, or with more marks that might open a
// nested value than it could need, are refused before yaml-cpp reads them.
constexpr size_t kMaxConfigBytes = size_t{64} << 10;
constexpr size_t kMaxNestingMarks = 256;

// How many levels the text could nest at most: every "[" and "{", every ":" (a mapping's
// value, also inside a flow sequence) and every "-" or "?" followed by a blank or the
// end (a block sequence entry or an explicit key). Nothing else in YAML nests; quotes
// and comments are not told apart, which only ever counts too many.
size_t NestingMarks(std::string_view text) {
  size_t marks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[' || c == '{' || c == ':') {
      ++marks;
    } else if (c == '-' || c == '?') {
      char next = i + 1 < text.size() ? text[i + 1] : ' ';
      if (next == ' ' || next == '\t' || next == '\n' || next == '\r') ++marks;
    }
  }
  return marks;
}

// Why `url` is not one well-formed http or https address (scheme, host, an optional
// port and path, query or fragment), or nothing when it is one. A value that ran on into
// the next lines (an unclosed quote folds them into it) shows up as white space.
std::optional<std::string> BadURL(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return "has white space or a control or non-ASCII character";
    if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      return fmt::format("has the character {:?}, which a URL cannot hold", c);
    }
  }
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "has no http:// or https:// scheme";
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "has no http:// or https:// scheme";
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "carries user information";
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return "has a malformed IPv6 host";
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && after.front() != ':') return "has text after its IPv6 host";
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return "names no host";
  if (port && (port->empty() || port->size() > 5 ||
               port->find_first_not_of("0123456789") != std::string_view::npos ||
               std::stoi(std::string(*port)) < 1 || std::stoi(std::string(*port)) > 65535)) {
    return "has a port that is not a number from 1 to 65535";
  }
  return std::nullopt;
}

core::Result<void> Decode(std::string_view text, Config& config) {
  if (text.size() > kMaxConfigBytes) {
    return core::Fail(core::Errorf("the file has {} bytes; a configuration has at most {}",
                                   text.size(), kMaxConfigBytes));
  }
  if (size_t marks = NestingMarks(text); marks > kMaxNestingMarks) {
    return core::Fail(core::Errorf(
        "the file has {} of the marks that nest values (':', '[', '{{', '- ', '? '); a "
        "configuration has at most {}",
        marks, kMaxNestingMarks));
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return core::Fail(e.what());
  }
  if (root.IsNull()) return core::Ok();  // an empty file
  if (!root.IsMap()) return core::Fail("the document is not a mapping of keys to values");
  for (const Key& key : kKeys) {
    YAML::Node value = root[key.Name];
    if (!value.IsDefined()) continue;
    if (value.IsNull()) {
      config.*key.Field = "";  // "db_path:" with nothing after it
    } else if (value.IsScalar()) {
      config.*key.Field = value.Scalar();
    } else {
      return core::Fail(
          core::Errorf("line {}: \"{}\" must be a single value", value.Mark().line + 1, key.Name));
    }
  }
  // SQLite opens an empty path as a private temporary database: the agent token and
  // everything learned would vanish at every exit.
  if (config.DBPath.empty()) {
    return core::Fail("\"db_path\" must not be empty (it names the database file)");
  }
  if (auto bad = BadURL(config.APIBaseURL)) {
    return core::Fail(core::Errorf("\"api_base_url\" must be one http or https URL: {:?} {}",
                                   config.APIBaseURL, *bad));
  }
  return core::Ok();
}

// Reads the whole file; returns 0 or the errno of the failure (left in errno too).
int ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      errno = err;
      return err;
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string TrimSpace(std::string_view s) {
  const char* kSpace = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

core::Result<Config> Parse(std::string_view text) {
  Config config;
  if (auto decoded = Decode(text, config); !decoded) return core::Fail(decoded.error());
  return config;
}

core::Result<Config> Load(const std::string& path, const EnvLookup& env) {
  Config config;
  std::string text;
  switch (ReadFile(path, text)) {
    case 0:
      if (auto decoded = Decode(text, config); !decoded) {
        return core::Fail(core::Wrap(decoded.error(), "parse config"));
      }
      break;
    case ENOENT:
      break;  // no file: every default stands
    default:
      return core::Fail(
          core::Wrap(core::Errorf("{}: {}", path, std::strerror(errno)), "read config"));
  }
  if (std::string token = env(kAccountTokenEnv); !token.empty()) config.AccountToken = token;
  return config;
}

core::Result<void> EnsureAccountToken(Config& config, std::istream* reader, std::ostream* out) {
  if (!config.AccountToken.empty()) return core::Ok();
  std::ostream& o = out ? *out : std::cout;
  o << "No account token found. Options:\n"
    << "  1. Register new agent at " << kAccountPageURL << "\n"
    << "  2. Paste existing account token\n"
    << "Enter token: " << std::flush;
  auto line = reader ? core::ReadLine(*reader) : core::ReadStdinLine(/*secret=*/true);
  if (!line) return core::Fail(core::Wrap(line.error(), "read token"));
  config.AccountToken = TrimSpace(*line);
  if (config.AccountToken.empty()) return core::Fail("account token cannot be empty");
  return core::Ok();
}

}  // namespace config
