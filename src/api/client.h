// The game API client, in two layers. Client builds one HTTP request per operation
// (escaped path parameters, sorted form query, JSON body), lets the request editors
// decorate it (the bearer token goes in there) and returns the raw answer.
// ClientWithResponses calls Client and returns a response record: the raw Body, the
// HTTPResponse, and the decoded answer when the status is the operation's success
// status and the content type is JSON. A refusal of the game is not an error here:
// the record comes back without its decoded member.
//
// The operations are listed once, in operations.h: each row there gives an operation's
// method, path, query, body, parameters and answer, and the methods of both layers,
// their response records and their definitions are generated from it.
//
// Both layers hold no mutable state after construction and are shared by every thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/call_counter.h"
#include "api/http_response.h"
#include "api/models.h"
#include "api/operations.h"
#include "api/transport.h"
#include "core/clock.h"
#include "core/error.h"

namespace api {

// Time limits of the default transport: connecting, and the whole request.
inline constexpr core::Duration kDefaultConnectTimeout = std::chrono::seconds(10);
inline constexpr core::Duration kDefaultRequestTimeout = std::chrono::seconds(60);

// Sends one request and returns its whole answer; any status is an answer.
using HttpRequestDoer =
    std::function<core::Result<HTTPResponsePtr>(std::stop_token, const HTTPRequest&)>;

// A libcurl transport with the given time limits. A time-out is a transport failure.
HttpRequestDoer NewHTTPClient(core::Duration request_timeout = kDefaultRequestTimeout,
                              core::Duration connect_timeout = kDefaultConnectTimeout);
// Sends through `transport`, which stays shared with whoever reads its figures.
HttpRequestDoer DoerOf(std::shared_ptr<Transport> transport);

// Adjusts a request before it is sent; a failure ends the call with that error.
using RequestEditorFn = std::function<core::Result<void>(std::stop_token, HTTPRequest&)>;
using RequestEditors = std::vector<RequestEditorFn>;

// Sets "Authorization: Bearer <token>", replacing any authorization already set.
RequestEditorFn BearerAuth(std::string token);

// "<code> <reason phrase>", such as "400 Bad Request"; just the code when the code has
// no standard phrase. HTTP/2 answers carry no phrase, so it comes from this table.
std::string StatusText(int code);

// Query parameters; a field left empty is not sent.
struct GetMyShipsParams {
  std::optional<int> Page;
  std::optional<int> Limit;
};
struct GetContractsParams {
  std::optional<int> Page;
  std::optional<int> Limit;
};
struct GetSystemWaypointsParams {
  std::optional<int> Page;
  std::optional<int> Limit;
  std::optional<std::string> Type;
  std::optional<std::string> Traits;
};

using Answer = core::Result<HTTPResponsePtr>;

// The plain layer's operations, so that a test double can stand in for Client.
// Arguments: stop signal, the operation's parameters (path parameters, query record,
// body members; see operations.h), extra editors.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;

#define HALCYRA_API_DECLARE_PLAIN(Name, Method, Success, Answer_, params, ...) \
  virtual Answer Name(std::stop_token stop HALCYRA_API_PARAMS(params),         \
                      const RequestEditors& editors) = 0;
  HALCYRA_API_OPERATIONS(HALCYRA_API_DECLARE_PLAIN)
#undef HALCYRA_API_DECLARE_PLAIN
};

class Client;
// Adjusts a Client under construction; a failure ends the construction.
using ClientOption = std::function<core::Result<void>(Client&)>;

// Uses `doer` to send requests instead of a default transport.
ClientOption WithHTTPClient(HttpRequestDoer doer);
// Adds an editor applied to every request, after those added before it.
ClientOption WithRequestEditorFn(RequestEditorFn editor);
// Records every request sent, by operation and by the answer's status, in `counter`.
ClientOption WithCallCounter(std::shared_ptr<CallCounter> counter);

class Client final : public ClientInterface {
 public:
  // `server` is the API's base URL ("https://host/v2"); a "/" is appended when missing,
  // and the operations' paths go below it.
  static core::Result<std::shared_ptr<Client>> New(std::string server,
                                                   std::vector<ClientOption> options = {});

  const std::string& Server() const { return server_; }

  // Each builds its operation's request from the table in operations.h and sends it.
#define HALCYRA_API_DECLARE_OVERRIDE(Name, Method, Success, Answer_, params, ...)             \
  Answer Name(std::stop_token stop HALCYRA_API_PARAMS(params), const RequestEditors& editors) \
      override;
  HALCYRA_API_OPERATIONS(HALCYRA_API_DECLARE_OVERRIDE)
#undef HALCYRA_API_DECLARE_OVERRIDE

 private:
  friend ClientOption WithHTTPClient(HttpRequestDoer doer);
  friend ClientOption WithRequestEditorFn(RequestEditorFn editor);
  friend ClientOption WithCallCounter(std::shared_ptr<CallCounter> counter);
  Client() = default;

  // The Resend column of operations.h.
  enum class Resend { kRepeatable, kOnce };

  // Builds the request for `path` (relative, already escaped) with the query text and
  // the JSON body (none when absent), applies the editors and sends it. `operation` is
  // the name the call is counted under.
  Answer Send(std::stop_token stop, std::string_view operation, const char* method,
              const std::string& path, const std::string& query,
              const std::optional<std::string>& body, Resend resend,
              const RequestEditors& editors) const;

  // Constant after construction.
  std::string server_;
  HttpRequestDoer doer_;
  RequestEditors request_editors_;
  std::shared_ptr<CallCounter> counter_;  // optional
};

// Response records: the body as received, the raw answer, and the decoded answer only
// when the status is the operation's success status and the content type is JSON.
// The decoded member is named after that status (JSON200 or JSON201), so code that
// reads an answer says which success it expects. Records are plain aggregates, built
// with designated initializers by test doubles of the parsing layer.
template <int SuccessStatus, class T>
struct Response;

// One record body for every success status; only the decoded member's name differs.
#define HALCYRA_API_RESPONSE_RECORD(status)                                        \
  template <class T>                                                               \
  struct Response<status, T> {                                                     \
    using Payload = T;                                                             \
    static constexpr int kSuccessStatus = status;                                  \
                                                                                   \
    std::string Body;                                                              \
    HTTPResponsePtr HTTPResponse;                                                  \
    std::optional<T> JSON##status;                                                 \
                                                                                   \
    int StatusCode() const { return HTTPResponse ? HTTPResponse->StatusCode : 0; } \
    /* The decoded member, whatever its name. */                                   \
    std::optional<T>& Decoded() { return JSON##status; }                           \
    const std::optional<T>& Decoded() const { return JSON##status; }               \
  };
HALCYRA_API_RESPONSE_RECORD(200)
HALCYRA_API_RESPONSE_RECORD(201)
#undef HALCYRA_API_RESPONSE_RECORD

// GetMyAgentResponse, NavigateShipResponse, ...: each operation's record.
#define HALCYRA_API_RESPONSE_ALIAS(Name, Method, Success, Answer_, ...) \
  using Name##Response = Response<Success, Answer_>;
HALCYRA_API_OPERATIONS(HALCYRA_API_RESPONSE_ALIAS)
#undef HALCYRA_API_RESPONSE_ALIAS

// A success answer that did not decode. It travels in the decode error's chain so a
// caller that gates calls (and would retry a failed one) can tell a call that reached
// the game from one that never did: a purchase must not be made twice because its
// answer was unreadable.
struct UndecodableAnswer {
  HTTPResponsePtr Response;
};

// The parsing layer. Errors: the plain layer's (transport, editor), or
// "decode <Operation> answer: <member>: <reason>" for a success answer that does not
// decode, carrying UndecodableAnswer; then no record is returned.
class ClientWithResponses {
 public:
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client)
      : client_(std::move(client)) {}

  // NameWithResponse(stop, parameters..., editors) for each operation of
  // operations.h, with the table's defaults.
#define HALCYRA_API_DECLARE_WITH_RESPONSE(Name, Method, Success, Answer_, params, ...) \
  core::Result<Name##Response> Name##WithResponse(                                     \
      std::stop_token stop HALCYRA_API_PARAMS_WITH_DEFAULTS(params),                   \
      const RequestEditors& editors = {});
  HALCYRA_API_OPERATIONS(HALCYRA_API_DECLARE_WITH_RESPONSE)
#undef HALCYRA_API_DECLARE_WITH_RESPONSE

 private:
  // Constant after construction.
  const std::shared_ptr<ClientInterface> client_;
};

// A parsing client over a new Client for `server`.
core::Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(
    std::string server, std::vector<ClientOption> options = {});

// The agent's client: every request carries "Authorization: Bearer <agent_token>" and
// goes below `base_url` (the configured api_base_url). Requests go through `doer` when
// given, otherwise through a transport with the default time limits; they are counted
// in `counter` when given. Errors: an unusable base URL ("parse url ...").
core::Result<std::shared_ptr<ClientWithResponses>> NewAPIClient(
    std::string base_url, std::string agent_token, HttpRequestDoer doer = nullptr,
    std::shared_ptr<CallCounter> counter = nullptr);

}  // namespace api
