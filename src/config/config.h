// Config: the six settings read once at start-up from a small YAML file, with the
// account token from the environment or, failing both, from the operator at the
// terminal. Read-only after start-up.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace config {

// The game's public API root and the account page the token prompts point to.
inline constexpr const char* kDefaultAPIBaseURL = "https://api.kosmara.example/v2";
inline constexpr const char* kAccountPageURL = "https://kosmara.example/account";

inline constexpr const char* kAccountTokenEnv = "KOSMARA_ACCOUNT_TOKEN";

struct Config {
  std::string AccountToken;                     // "account_token"; held in memory only
  std::string AgentSymbol = "HALCYRA";          // "agent_symbol"
  std::string APIBaseURL = kDefaultAPIBaseURL;  // "api_base_url"
  std::string DBPath = "halcyra.db";            // "db_path"
  std::string LogLevel = "info";                // "log_level"; LOG_LEVEL decides the level
  std::string DashboardAddr = ":3000";          // "dashboard_addr"
};

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// Reads the YAML file at `path` over the defaults (a missing file keeps them all;
// keys present replace defaults, even when empty; unknown keys are ignored), then
// lets a non-empty KOSMARA_ACCOUNT_TOKEN replace the account token. An "api_base_url"
// that is not one well-formed http or https URL (white space or line breaks in it, no
// host, a bad port, user information) is refused with the key named. Errors:
// "read config: ..." and "parse config: ...".
core::Result<Config> Load(const std::string& path, const EnvLookup& env = ProcessEnv);

// Reads configuration text over the defaults, as Load reads a file's contents (the
// environment is not consulted). Errors read as Load's "parse config: ..." cause. A
// text above 64 KiB, or with more than 256 of the marks that can nest a value (":",
// "[", "{", "- ", "? "), is refused unread: the YAML reader's recursion must not
// exhaust the stack on a hostile file.
core::Result<Config> Parse(std::string_view text);

// When the account token is empty, shows the options on `out`, prompts "Enter token: "
// and reads one line: from `reader` when given, otherwise from standard input (without
// echo on a terminal). Errors: "read token: ...", "account token cannot be empty".
core::Result<void> EnsureAccountToken(Config& config, std::istream* reader = nullptr,
                                      std::ostream* out = nullptr);

// Trims leading and trailing white space (spaces, tabs, CR, LF, FF, VT).
std::string TrimSpace(std::string_view s);

}  // namespace config
