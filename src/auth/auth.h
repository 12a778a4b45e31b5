// Agent authentication: produces, once at start-up, the agent token every game call
// carries. A stored token is reused as it is; otherwise the agent is registered with
// the account token and the token received is stored. When the game says the agent
// already exists, the operator pastes its token at a prompt.
//
// The functions keep no state; InitAuth is meant for the main thread at start-up,
// since it may prompt at the terminal.
#pragma once

#include <iosfwd>
#include <stop_token>
#include <string>

#include "api/client.h"
#include "config/config.h"
#include "core/error.h"
#include "db/queries.h"

namespace auth {

// The game refused the registration because the agent symbol is taken (status 409).
extern const core::Error kErrAgentAlreadyExists;

// The faction every agent of Halcyra joins.
inline constexpr const char* kFaction = "COSMIC";

struct AuthOptions {
  std::istream* Reader = nullptr;  // the pasted token; standard input (no echo) when null
  std::ostream* Out = nullptr;     // the prompt; standard output when null
  api::HttpRequestDoer HTTP;       // registration's transport; default time limits when empty
};

// The agent token: the stored one when there is one (no request is made), otherwise a
// new registration's, stored in row 1 before it is returned. Errors: "create bare
// client: ...", "register agent: ...", "no agent token provided", "persist agent
// token: ...".
core::Result<std::string> InitAuth(std::stop_token stop, const config::Config& config,
                                   db::Queries& queries, const AuthOptions& options = {});

// Registers `symbol` in `faction` and returns the new agent's token. Errors:
// kErrAgentAlreadyExists, "registration request: ...", "unexpected registration
// response: status 400 Bad Request".
core::Result<std::string> RegisterAgent(std::stop_token stop, api::ClientWithResponses& client,
                                        const std::string& symbol, const std::string& faction);

}  // namespace auth
