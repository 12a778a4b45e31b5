// The game API client, in two layers. Client builds one HTTP request per operation
// (escaped path parameters, sorted form query, JSON body), lets the request editors
// decorate it (the bearer token goes in there) and returns the raw answer.
// ClientWithResponses calls Client and returns a response record: the raw Body, the
// HTTPResponse, and the decoded answer when the status is the operation's success
// status and the content type is JSON. A refusal of the game is not an error here:
// the record comes back without its decoded member.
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
// Arguments: stop signal, path parameters, query record, body members, extra editors.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;

  virtual Answer GetMyAgent(std::stop_token stop, const RequestEditors& editors) = 0;
  virtual Answer GetContracts(std::stop_token stop, const GetContractsParams& params,
                              const RequestEditors& editors) = 0;
  virtual Answer AcceptContract(std::stop_token stop, const std::string& contractId,
                                const RequestEditors& editors) = 0;
  virtual Answer DeliverContract(std::stop_token stop, const std::string& contractId,
                                 const std::string& shipSymbol, const std::string& tradeSymbol,
                                 int units, const RequestEditors& editors) = 0;
  virtual Answer FulfillContract(std::stop_token stop, const std::string& contractId,
                                 const RequestEditors& editors) = 0;
  virtual Answer GetMyShips(std::stop_token stop, const GetMyShipsParams& params,
                            const RequestEditors& editors) = 0;
  virtual Answer PurchaseShip(std::stop_token stop, const std::string& shipType,
                              const std::string& waypointSymbol,
                              const RequestEditors& editors) = 0;
  virtual Answer GetMyShip(std::stop_token stop, const std::string& shipSymbol,
                           const RequestEditors& editors) = 0;
  virtual Answer DockShip(std::stop_token stop, const std::string& shipSymbol,
                          const RequestEditors& editors) = 0;
  // Sends {"survey": ...} with a survey, "{}" without.
  virtual Answer ExtractResources(std::stop_token stop, const std::string& shipSymbol,
                                  const std::optional<Survey>& survey,
                                  const RequestEditors& editors) = 0;
  virtual Answer ExtractResourcesWithSurvey(std::stop_token stop, const std::string& shipSymbol,
                                            const Survey& survey,
                                            const RequestEditors& editors) = 0;
  virtual Answer Jettison(std::stop_token stop, const std::string& shipSymbol,
                          const std::string& symbol, int units,
                          const RequestEditors& editors) = 0;
  virtual Answer PatchShipNav(std::stop_token stop, const std::string& shipSymbol,
                              const std::optional<std::string>& flightMode,
                              const RequestEditors& editors) = 0;
  virtual Answer NavigateShip(std::stop_token stop, const std::string& shipSymbol,
                              const std::string& waypointSymbol,
                              const RequestEditors& editors) = 0;
  virtual Answer OrbitShip(std::stop_token stop, const std::string& shipSymbol,
                           const RequestEditors& editors) = 0;
  virtual Answer PurchaseCargo(std::stop_token stop, const std::string& shipSymbol,
                               const std::string& symbol, int units,
                               const RequestEditors& editors) = 0;
  virtual Answer RefuelShip(std::stop_token stop, const std::string& shipSymbol,
                            std::optional<int> units, std::optional<bool> fromCargo,
                            const RequestEditors& editors) = 0;
  virtual Answer SellCargo(std::stop_token stop, const std::string& shipSymbol,
                           const std::string& symbol, int units,
                           const RequestEditors& editors) = 0;
  virtual Answer SiphonResources(std::stop_token stop, const std::string& shipSymbol,
                                 const RequestEditors& editors) = 0;
  virtual Answer CreateSurvey(std::stop_token stop, const std::string& shipSymbol,
                              const RequestEditors& editors) = 0;
  virtual Answer Register(std::stop_token stop, const std::string& faction,
                          const std::string& symbol, const std::optional<std::string>& email,
                          const RequestEditors& editors) = 0;
  virtual Answer GetSystemWaypoints(std::stop_token stop, const std::string& systemSymbol,
                                    const GetSystemWaypointsParams& params,
                                    const RequestEditors& editors) = 0;
  virtual Answer GetMarket(std::stop_token stop, const std::string& systemSymbol,
                           const std::string& waypointSymbol, const RequestEditors& editors) = 0;
  virtual Answer GetShipyard(std::stop_token stop, const std::string& systemSymbol,
                             const std::string& waypointSymbol,
                             const RequestEditors& editors) = 0;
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

  Answer GetMyAgent(std::stop_token stop, const RequestEditors& editors) override;
  Answer GetContracts(std::stop_token stop, const GetContractsParams& params,
                      const RequestEditors& editors) override;
  Answer AcceptContract(std::stop_token stop, const std::string& contractId,
                        const RequestEditors& editors) override;
  Answer DeliverContract(std::stop_token stop, const std::string& contractId,
                         const std::string& shipSymbol, const std::string& tradeSymbol, int units,
                         const RequestEditors& editors) override;
  Answer FulfillContract(std::stop_token stop, const std::string& contractId,
                         const RequestEditors& editors) override;
  Answer GetMyShips(std::stop_token stop, const GetMyShipsParams& params,
                    const RequestEditors& editors) override;
  Answer PurchaseShip(std::stop_token stop, const std::string& shipType,
                      const std::string& waypointSymbol, const RequestEditors& editors) override;
  Answer GetMyShip(std::stop_token stop, const std::string& shipSymbol,
                   const RequestEditors& editors) override;
  Answer DockShip(std::stop_token stop, const std::string& shipSymbol,
                  const RequestEditors& editors) override;
  Answer ExtractResources(std::stop_token stop, const std::string& shipSymbol,
                          const std::optional<Survey>& survey,
                          const RequestEditors& editors) override;
  Answer ExtractResourcesWithSurvey(std::stop_token stop, const std::string& shipSymbol,
                                    const Survey& survey, const RequestEditors& editors) override;
  Answer Jettison(std::stop_token stop, const std::string& shipSymbol, const std::string& symbol,
                  int units, const RequestEditors& editors) override;
  Answer PatchShipNav(std::stop_token stop, const std::string& shipSymbol,
                      const std::optional<std::string>& flightMode,
                      const RequestEditors& editors) override;
  Answer NavigateShip(std::stop_token stop, const std::string& shipSymbol,
                      const std::string& waypointSymbol, const RequestEditors& editors) override;
  Answer OrbitShip(std::stop_token stop, const std::string& shipSymbol,
                   const RequestEditors& editors) override;
  Answer PurchaseCargo(std::stop_token stop, const std::string& shipSymbol,
                       const std::string& symbol, int units,
                       const RequestEditors& editors) override;
  Answer RefuelShip(std::stop_token stop, const std::string& shipSymbol, std::optional<int> units,
                    std::optional<bool> fromCargo, const RequestEditors& editors) override;
  Answer SellCargo(std::stop_token stop, const std::string& shipSymbol, const std::string& symbol,
                   int units, const RequestEditors& editors) override;
  Answer SiphonResources(std::stop_token stop, const std::string& shipSymbol,
                         const RequestEditors& editors) override;
  Answer CreateSurvey(std::stop_token stop, const std::string& shipSymbol,
                      const RequestEditors& editors) override;
  Answer Register(std::stop_token stop, const std::string& faction, const std::string& symbol,
                  const std::optional<std::string>& email, const RequestEditors& editors) override;
  Answer GetSystemWaypoints(std::stop_token stop, const std::string& systemSymbol,
                            const GetSystemWaypointsParams& params,
                            const RequestEditors& editors) override;
  Answer GetMarket(std::stop_token stop, const std::string& systemSymbol,
                   const std::string& waypointSymbol, const RequestEditors& editors) override;
  Answer GetShipyard(std::stop_token stop, const std::string& systemSymbol,
                     const std::string& waypointSymbol, const RequestEditors& editors) override;

 private:
  friend ClientOption WithHTTPClient(HttpRequestDoer doer);
  friend ClientOption WithRequestEditorFn(RequestEditorFn editor);
  friend ClientOption WithCallCounter(std::shared_ptr<CallCounter> counter);
  Client() = default;

  // Builds the request for `path` (relative, already escaped) with the query text and
  // the JSON body (none when absent), applies the editors and sends it. `operation` is
  // the name the call is counted under.
  Answer Send(std::stop_token stop, std::string_view operation, const char* method,
              const std::string& path, const std::string& query,
              const std::optional<std::string>& body, const RequestEditors& editors) const;

  // Constant after construction.
  std::string server_;
  HttpRequestDoer doer_;
  RequestEditors request_editors_;
  std::shared_ptr<CallCounter> counter_;  // optional
};

// Response records: the body as received, the raw answer, and the decoded answer only
// when the status is the operation's success status and the content type is JSON.
template <class T>
struct Response200 {
  using Payload = T;
  static constexpr int kSuccessStatus = 200;
  std::string Body;
  HTTPResponsePtr HTTPResponse;
  std::optional<T> JSON200;

  int StatusCode() const { return HTTPResponse ? HTTPResponse->StatusCode : 0; }
};
template <class T>
struct Response201 {
  using Payload = T;
  static constexpr int kSuccessStatus = 201;
  std::string Body;
  HTTPResponsePtr HTTPResponse;
  std::optional<T> JSON201;

  int StatusCode() const { return HTTPResponse ? HTTPResponse->StatusCode : 0; }
};

using GetMyAgentResponse = Response200<DataOf<Agent>>;
using GetContractsResponse = Response200<PageOf<Contract>>;
using AcceptContractResponse = Response200<DataOf<AgentContractData>>;
using DeliverContractResponse = Response200<DataOf<DeliverContractData>>;
using FulfillContractResponse = Response200<DataOf<AgentContractData>>;
using GetMyShipsResponse = Response200<PageOf<Ship>>;
using PurchaseShipResponse = Response201<DataOf<PurchaseShipData>>;
using GetMyShipResponse = Response200<DataOf<Ship>>;
using DockShipResponse = Response200<DataOf<NavData>>;
using ExtractResourcesResponse = Response201<DataOf<ExtractionData>>;
using ExtractResourcesWithSurveyResponse = Response201<DataOf<ExtractionData>>;
using JettisonResponse = Response200<DataOf<CargoData>>;
using PatchShipNavResponse = Response200<DataOf<NavFuelData>>;
using NavigateShipResponse = Response200<DataOf<NavFuelData>>;
using OrbitShipResponse = Response200<DataOf<NavData>>;
using PurchaseCargoResponse = Response201<DataOf<TradeData>>;
using RefuelShipResponse = Response200<DataOf<RefuelData>>;
using SellCargoResponse = Response201<DataOf<TradeData>>;
using SiphonResourcesResponse = Response201<DataOf<SiphonData>>;
using CreateSurveyResponse = Response201<DataOf<SurveyData>>;
using RegisterResponse = Response201<DataOf<RegisterData>>;
using GetSystemWaypointsResponse = Response200<PageOf<Waypoint>>;
using GetMarketResponse = Response200<DataOf<Market>>;
using GetShipyardResponse = Response200<DataOf<Shipyard>>;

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

  core::Result<GetMyAgentResponse> GetMyAgentWithResponse(std::stop_token stop,
                                                          const RequestEditors& editors = {});
  core::Result<GetContractsResponse> GetContractsWithResponse(
      std::stop_token stop, const GetContractsParams& params, const RequestEditors& editors = {});
  core::Result<AcceptContractResponse> AcceptContractWithResponse(
      std::stop_token stop, const std::string& contractId, const RequestEditors& editors = {});
  core::Result<DeliverContractResponse> DeliverContractWithResponse(
      std::stop_token stop, const std::string& contractId, const std::string& shipSymbol,
      const std::string& tradeSymbol, int units, const RequestEditors& editors = {});
  core::Result<FulfillContractResponse> FulfillContractWithResponse(
      std::stop_token stop, const std::string& contractId, const RequestEditors& editors = {});
  core::Result<GetMyShipsResponse> GetMyShipsWithResponse(std::stop_token stop,
                                                          const GetMyShipsParams& params,
                                                          const RequestEditors& editors = {});
  core::Result<PurchaseShipResponse> PurchaseShipWithResponse(
      std::stop_token stop, const std::string& shipType, const std::string& waypointSymbol,
      const RequestEditors& editors = {});
  core::Result<GetMyShipResponse> GetMyShipWithResponse(std::stop_token stop,
                                                        const std::string& shipSymbol,
                                                        const RequestEditors& editors = {});
  core::Result<DockShipResponse> DockShipWithResponse(std::stop_token stop,
                                                      const std::string& shipSymbol,
                                                      const RequestEditors& editors = {});
  core::Result<ExtractResourcesResponse> ExtractResourcesWithResponse(
      std::stop_token stop, const std::string& shipSymbol,
      const std::optional<Survey>& survey = std::nullopt, const RequestEditors& editors = {});
  core::Result<ExtractResourcesWithSurveyResponse> ExtractResourcesWithSurveyWithResponse(
      std::stop_token stop, const std::string& shipSymbol, const Survey& survey,
      const RequestEditors& editors = {});
  core::Result<JettisonResponse> JettisonWithResponse(std::stop_token stop,
                                                      const std::string& shipSymbol,
                                                      const std::string& symbol, int units,
                                                      const RequestEditors& editors = {});
  core::Result<PatchShipNavResponse> PatchShipNavWithResponse(
      std::stop_token stop, const std::string& shipSymbol,
      const std::optional<std::string>& flightMode, const RequestEditors& editors = {});
  core::Result<NavigateShipResponse> NavigateShipWithResponse(
      std::stop_token stop, const std::string& shipSymbol, const std::string& waypointSymbol,
      const RequestEditors& editors = {});
  core::Result<OrbitShipResponse> OrbitShipWithResponse(std::stop_token stop,
                                                        const std::string& shipSymbol,
                                                        const RequestEditors& editors = {});
  core::Result<PurchaseCargoResponse> PurchaseCargoWithResponse(
      std::stop_token stop, const std::string& shipSymbol, const std::string& symbol, int units,
      const RequestEditors& editors = {});
  core::Result<RefuelShipResponse> RefuelShipWithResponse(
      std::stop_token stop, const std::string& shipSymbol, std::optional<int> units = std::nullopt,
      std::optional<bool> fromCargo = std::nullopt, const RequestEditors& editors = {});
  core::Result<SellCargoResponse> SellCargoWithResponse(std::stop_token stop,
                                                        const std::string& shipSymbol,
                                                        const std::string& symbol, int units,
                                                        const RequestEditors& editors = {});
  core::Result<SiphonResourcesResponse> SiphonResourcesWithResponse(
      std::stop_token stop, const std::string& shipSymbol, const RequestEditors& editors = {});
  core::Result<CreateSurveyResponse> CreateSurveyWithResponse(std::stop_token stop,
                                                              const std::string& shipSymbol,
                                                              const RequestEditors& editors = {});
  core::Result<RegisterResponse> RegisterWithResponse(
      std::stop_token stop, const std::string& faction, const std::string& symbol,
      const std::optional<std::string>& email = std::nullopt, const RequestEditors& editors = {});
  core::Result<GetSystemWaypointsResponse> GetSystemWaypointsWithResponse(
      std::stop_token stop, const std::string& systemSymbol,
      const GetSystemWaypointsParams& params, const RequestEditors& editors = {});
  core::Result<GetMarketResponse> GetMarketWithResponse(std::stop_token stop,
                                                        const std::string& systemSymbol,
                                                        const std::string& waypointSymbol,
                                                        const RequestEditors& editors = {});
  core::Result<GetShipyardResponse> GetShipyardWithResponse(std::stop_token stop,
                                                            const std::string& systemSymbol,
                                                            const std::string& waypointSymbol,
                                                            const RequestEditors& editors = {});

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
