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
#include "core/clock.h"
#include "core/error.h"
#include "core/retry.h"
#include "db/queries.h"
#include "obs/log.h"

namespace auth {

// The game refused the registration because the agent symbol is taken (status 409).
extern const core::Error kErrAgentAlreadyExists;

// The faction every agent of Halcyra joins.
inline constexpr const char* kFaction = "COSMIC";

struct AuthOptions {
  std::istream* Reader = nullptr;  // the pasted token; standard input (no echo) when null
  std::ostream* Out = nullptr;     // the prompt; standard output when null
  api::HttpRequestDoer HTTP;       // registration's transport; default time limits when empty
  // Registration is tried again after a failure that cannot have registered anyone.
  core::RetryPolicy Retry;
};

// The agent token: the stored one when there is one (no request is made), otherwise a
// new registration's, stored in row 1 before it is returned. A registration that failed
// before it was sent, or was answered 5xx or 429, is tried again as options.Retry says,
// waiting on `clock`, with a warning "auth: registration failed, retrying" each time;
// one that was sent and whose answer was lost is not, since it may have registered
// the agent. Errors: "create bare client: ...", "register agent: ...", "no agent token
// provided", "persist agent token: ...".
core::Result<std::string> InitAuth(std::stop_token stop, core::Clock& clock, const obs::Logger& log,
                                   const config::Config& config, db::Queries& queries,
                                   const AuthOptions& options = {});

// Registers `symbol` in `faction` and returns the new agent's token. Errors:
// kErrAgentAlreadyExists, "registration request: ..." (marked transient when nothing
// was sent), "unexpected registration response: status 400 Bad Request" (marked
// transient for 5xx and 429), and, naming the symbol, a registration sent whose answer
// was lost or did not decode.
core::Result<std::string> RegisterAgent(std::stop_token stop, api::ClientWithResponses& client,
                                        const std::string& symbol, const std::string& faction);

}  // namespace auth
