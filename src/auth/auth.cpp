#include "auth/auth.h"

#include <fmt/format.h>

#include <iostream>

#include "core/line_input.h"
#include "core/retry.h"

namespace auth {

const core::Error kErrAgentAlreadyExists = core::Error::Fixed("agent already exists");

namespace {

// The registration client: the configured base URL, the account token as bearer.
core::Result<std::shared_ptr<api::ClientWithResponses>> NewBareClient(
    const std::string& account_token, const std::string& base_url, api::HttpRequestDoer http) {
  return api::NewAPIClient(base_url, account_token, std::move(http));
}

// Asks the operator for the agent token. Input that ends early still counts: whatever
// arrived before the failure is used.
std::string PromptAgentToken(const AuthOptions& options) {
  std::ostream& out = options.Out ? *options.Out : std::cout;
  out << "\n"
      << "Agent already registered but no local token found.\n"
      << "Retrieve your agent token from " << config::kAccountPageURL << " and paste it below.\n"
      << "Agent token: " << std::flush;
  std::string partial;
  auto line = options.Reader ? core::ReadLine(*options.Reader, &partial)
                             : core::ReadStdinLine(/*secret=*/true, &partial);
  return config::TrimSpace(line ? *line : partial);
}

}  // namespace

core::Result<std::string> RegisterAgent(std::stop_token stop, api::ClientWithResponses& client,
                                        const std::string& symbol, const std::string& faction) {
  auto resp = client.RegisterWithResponse(std::move(stop), faction, symbol);
  if (!resp) {
    const core::Error& err = resp.error();
    core::Error wrapped = core::Wrap(err, "registration request");
    // Nothing left: the game cannot have registered anyone.
    if (core::Is(err, api::kErrNotSent)) return core::Fail(core::MarkTransient(wrapped));
    if (core::Is(err, core::kErrStopped)) return core::Fail(wrapped);
    if (core::As<api::UndecodableAnswer>(err) != nullptr) {
      return core::Fail(core::Wrap(
          wrapped, fmt::format("registration of {} was answered but the answer did not decode; "
                               "the agent may exist now, and its token is then on the account "
                               "page",
                               symbol)));
    }
    // Sent, and the answer lost: the agent may exist now, and registering again would
    // only meet a taken symbol while its token is gone.
    return core::Fail(core::Wrap(
        wrapped, fmt::format("registration of {} was sent but its answer was lost; the agent "
                             "may exist now, and its token is then on the account page",
                             symbol)));
  }
  if (resp->JSON201) return resp->JSON201->Data.Token;
  const int status = resp->StatusCode();
  if (status == 409) return core::Fail(kErrAgentAlreadyExists);
  core::Error unexpected =
      core::Errorf("unexpected registration response: status {}", api::StatusText(status));
  // The game was busy or rate limiting, and refused before registering anyone.
  if (status >= 500 || status == 429) return core::Fail(core::MarkTransient(unexpected));
  return core::Fail(unexpected);
}

core::Result<std::string> InitAuth(std::stop_token stop, core::Clock& clock, const obs::Logger& log,
                                   const config::Config& config, db::Queries& queries,
                                   const AuthOptions& options) {
  if (auto stored = queries.GetLatestAgentToken(stop); stored && !stored->empty()) {
    return *stored;
  }
  auto client = NewBareClient(config.AccountToken, config.APIBaseURL, options.HTTP);
  if (!client) return core::Fail(core::Wrap(client.error(), "create bare client"));

  std::string token;
  auto registered = core::RetryTransient<std::string>(
      stop, clock, options.Retry,
      [&] { return RegisterAgent(stop, **client, config.AgentSymbol, kFaction); },
      [&](int attempt, core::Duration wait, const core::Error& err) {
        log.Warn("auth: registration failed, retrying", {{"agent", config.AgentSymbol},
                                                         {"attempt", attempt},
                                                         {"retry_in", wait},
                                                         {"error", err}});
      });
  if (registered) {
    token = std::move(*registered);
  } else if (core::Is(registered.error(), kErrAgentAlreadyExists)) {
    // The pasted token is stored as given; the first game call will tell if it is wrong.
    token = PromptAgentToken(options);
    if (token.empty()) return core::Fail("no agent token provided");
  } else {
    return core::Fail(core::Wrap(registered.error(), "register agent"));
  }

  if (auto r = queries.UpsertAgentToken(stop, token); !r) {
    return core::Fail(core::Wrap(r.error(), "persist agent token"));
  }
  return token;
}

}  // namespace auth
