#include "auth/auth.h"

#include <iostream>

#include "core/line_input.h"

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
  if (!resp) return core::Fail(core::Wrap(resp.error(), "registration request"));
  if (resp->JSON201) return resp->JSON201->Data.Token;
  if (resp->StatusCode() == 409) return core::Fail(kErrAgentAlreadyExists);
  return core::Fail(core::Errorf("unexpected registration response: status {}",
                                 api::StatusText(resp->StatusCode())));
}

core::Result<std::string> InitAuth(std::stop_token stop, const config::Config& config,
                                   db::Queries& queries, const AuthOptions& options) {
  if (auto stored = queries.GetLatestAgentToken(stop); stored && !stored->empty()) {
    return *stored;
  }
  auto client = NewBareClient(config.AccountToken, config.APIBaseURL, options.HTTP);
  if (!client) return core::Fail(core::Wrap(client.error(), "create bare client"));

  std::string token;
  auto registered = RegisterAgent(stop, **client, config.AgentSymbol, kFaction);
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
