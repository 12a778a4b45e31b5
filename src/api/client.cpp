#include "api/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/time_text.h"

namespace api {
namespace {

using Json = nlohmann::json;

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A path parameter in simple style: the text, escaped to stay one path segment. A
// segment of dots alone is escaped too, so it never walks up the base path.
std::string PathParam(std::string_view s) {
  const bool dots_only = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c) && !(dots_only && c == '.')) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Query escaping of form encoding: space as "+".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Form-style query with the keys in sorted order; empty when nothing is set.
class Query {
 public:
  void Add(const char* key, const std::optional<int>& v) {
    if (v) values_[key] = std::to_string(*v);
  }
  void Add(const char* key, const std::optional<std::string>& v) {
    if (v) values_[key] = *v;
  }
  std::string Encode() const {
    std::string out;
    for (const auto& [key, value] : values_) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

// The directory the operations' paths go below: the base URL without its query or
// fragment, ending in "/".
std::string BaseDirectory(const std::string& server) {
  std::string base = server.substr(0, server.find_first_of("?#"));
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

Json SurveyJSON(const Survey& survey) {
  Json deposits = Json::array();
  for (const auto& d : survey.Deposits) deposits.push_back({{"symbol", d.Symbol}});
  return {{"deposits", std::move(deposits)},
          {"expiration", core::FormatRFC3339(survey.Expiration)},
          {"signature", survey.Signature},
          {"size", survey.Size},
          {"symbol", survey.Symbol}};
}

// JSON bodies: nlohmann's objects keep their keys sorted, which is the order every
// body of the game API lists its members in.
std::string Body(const Json& j) { return j.dump(); }

std::string ShipPath(const std::string& ship, const char* action) {
  return fmt::format("my/ships/{}/{}", PathParam(ship), action);
}

std::string WaypointPath(const std::string& system, const std::string& waypoint, const char* what) {
  return fmt::format("systems/{}/waypoints/{}/{}", PathParam(system), PathParam(waypoint), what);
}

void SetHeader(HTTPRequest& request, std::string name, std::string value) {
  auto same = [&](const auto& h) {
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  };
  std::erase_if(request.Headers, same);
  request.Headers.emplace_back(std::move(name), std::move(value));
}

bool ContentTypeIsJSON(const HTTPResponse& r) {
  auto type = r.Header("Content-Type");
  return type && type->find("json") != std::string_view::npos;
}

template <class Rec>
core::Result<Rec> Parse(Answer got, const char* operation) {
  if (!got) return core::Fail(got.error());
  Rec rec;
  rec.HTTPResponse = std::move(*got);
  rec.Body = rec.HTTPResponse->Body;
  if (rec.HTTPResponse->StatusCode != Rec::kSuccessStatus ||
      !ContentTypeIsJSON(*rec.HTTPResponse)) {
    return rec;
  }
  auto decoded = Decode<typename Rec::Payload>(rec.Body);
  if (!decoded) {
    core::Error undecodable =
        core::Error::Typed(UndecodableAnswer{rec.HTTPResponse}, decoded.error().Message());
    return core::Fail(core::Wrap(undecodable, fmt::format("decode {} answer", operation)));
  }
  if constexpr (Rec::kSuccessStatus == 200) {
    rec.JSON200 = std::move(*decoded);
  } else {
    rec.JSON201 = std::move(*decoded);
  }
  return rec;
}

}  // namespace

HttpRequestDoer NewHTTPClient(core::Duration request_timeout, core::Duration connect_timeout) {
  auto transport = std::make_shared<Transport>(request_timeout, connect_timeout);
  return [transport](std::stop_token stop, const HTTPRequest& request) {
    return transport->Do(std::move(stop), request);
  };
}

RequestEditorFn BearerAuth(std::string token) {
  return [token = std::move(token)](std::stop_token, HTTPRequest& request) -> core::Result<void> {
    SetHeader(request, "Authorization", "Bearer " + token);
    return core::Ok();
  };
}

std::string StatusText(int code) {
  static const std::map<int, const char*> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(code);
  if (it == kPhrases.end()) return std::to_string(code);
  return fmt::format("{} {}", code, it->second);
}

ClientOption WithHTTPClient(HttpRequestDoer doer) {
  return [doer = std::move(doer)](Client& c) -> core::Result<void> {
    if (!doer) return core::Fail("no HTTP client given");
    c.doer_ = doer;
    return core::Ok();
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](Client& c) -> core::Result<void> {
    c.request_editors_.push_back(editor);
    return core::Ok();
  };
}

ClientOption WithCallCounter(std::shared_ptr<CallCounter> counter) {
  return [counter = std::move(counter)](Client& c) -> core::Result<void> {
    c.counter_ = counter;
    return core::Ok();
  };
}

core::Result<std::shared_ptr<Client>> Client::New(std::string server,
                                                  std::vector<ClientOption> options) {
  std::shared_ptr<Client> c(new Client());
  c->server_ = std::move(server);
  for (const auto& option : options) {
    if (auto r = option(*c); !r) return core::Fail(r.error());
  }
  if (c->server_.empty() || c->server_.back() != '/') c->server_ += '/';
  if (auto check = NewRequest("GET", c->server_); !check) return core::Fail(check.error());
  if (!c->doer_) c->doer_ = NewHTTPClient();
  return c;
}

Answer Client::Send(std::stop_token stop, std::string_view operation, const char* method,
                    const std::string& path, const std::string& query,
                    const std::optional<std::string>& body, const RequestEditors& editors) const {
  std::string url = BaseDirectory(server_) + path;
  if (!query.empty()) url += "?" + query;
  auto request = NewRequest(method, std::move(url), body.value_or(""));
  if (!request) return core::Fail(request.error());
  if (body) {
    request->Headers.emplace_back("Content-Type", "application/json");
  } else if (request->Method != "GET") {
    // Without this, a bodiless POST would be labelled as a form.
    request->Headers.emplace_back("Content-Type", "");
  }
  for (const RequestEditors* list : {&request_editors_, &editors}) {
    for (const auto& edit : *list) {
      if (auto r = edit(stop, *request); !r) return core::Fail(r.error());
    }
  }
  auto answer = doer_(stop, *request);
  if (counter_) counter_->Record(operation, answer && *answer ? (*answer)->StatusCode : kNoAnswer);
  if (!answer) return answer;
  // HTTP/2 answers carry no reason phrase; give them the standard one.
  const HTTPResponse& got = **answer;
  if (got.Status.empty() || got.Status == std::to_string(got.StatusCode)) {
    auto fixed = std::make_shared<HTTPResponse>(got);
    fixed->Status = StatusText(got.StatusCode);
    return HTTPResponsePtr(std::move(fixed));
  }
  return answer;
}

Answer Client::GetMyAgent(std::stop_token stop, const RequestEditors& editors) {
  return Send(stop, "get_my_agent", "GET", "my/agent", "", std::nullopt, editors);
}

Answer Client::GetContracts(std::stop_token stop, const GetContractsParams& params,
                            const RequestEditors& editors) {
  Query q;
  q.Add("page", params.Page);
  q.Add("limit", params.Limit);
  return Send(stop, "get_contracts", "GET", "my/contracts", q.Encode(), std::nullopt, editors);
}

Answer Client::AcceptContract(std::stop_token stop, const std::string& contractId,
                              const RequestEditors& editors) {
  return Send(stop, "accept_contract", "POST",
              fmt::format("my/contracts/{}/accept", PathParam(contractId)), "", std::nullopt,
              editors);
}

Answer Client::DeliverContract(std::stop_token stop, const std::string& contractId,
                               const std::string& shipSymbol, const std::string& tradeSymbol,
                               int units, const RequestEditors& editors) {
  return Send(stop, "deliver_contract", "POST",
              fmt::format("my/contracts/{}/deliver", PathParam(contractId)), "",
              Body({{"shipSymbol", shipSymbol}, {"tradeSymbol", tradeSymbol}, {"units", units}}),
              editors);
}

Answer Client::FulfillContract(std::stop_token stop, const std::string& contractId,
                               const RequestEditors& editors) {
  return Send(stop, "fulfill_contract", "POST",
              fmt::format("my/contracts/{}/fulfill", PathParam(contractId)), "", std::nullopt,
              editors);
}

Answer Client::GetMyShips(std::stop_token stop, const GetMyShipsParams& params,
                          const RequestEditors& editors) {
  Query q;
  q.Add("page", params.Page);
  q.Add("limit", params.Limit);
  return Send(stop, "get_my_ships", "GET", "my/ships", q.Encode(), std::nullopt, editors);
}

Answer Client::PurchaseShip(std::stop_token stop, const std::string& shipType,
                            const std::string& waypointSymbol, const RequestEditors& editors) {
  return Send(stop, "purchase_ship", "POST", "my/ships", "",
              Body({{"shipType", shipType}, {"waypointSymbol", waypointSymbol}}), editors);
}

Answer Client::GetMyShip(std::stop_token stop, const std::string& shipSymbol,
                         const RequestEditors& editors) {
  return Send(stop, "get_my_ship", "GET", "my/ships/" + PathParam(shipSymbol), "", std::nullopt,
              editors);
}

Answer Client::DockShip(std::stop_token stop, const std::string& shipSymbol,
                        const RequestEditors& editors) {
  return Send(stop, "dock_ship", "POST", ShipPath(shipSymbol, "dock"), "", std::nullopt, editors);
}

Answer Client::ExtractResources(std::stop_token stop, const std::string& shipSymbol,
                                const std::optional<Survey>& survey,
                                const RequestEditors& editors) {
  Json body = Json::object();
  if (survey) body["survey"] = SurveyJSON(*survey);
  return Send(stop, "extract_resources", "POST", ShipPath(shipSymbol, "extract"), "", Body(body),
              editors);
}

Answer Client::ExtractResourcesWithSurvey(std::stop_token stop, const std::string& shipSymbol,
                                          const Survey& survey, const RequestEditors& editors) {
  return Send(stop, "extract_resources_with_survey", "POST", ShipPath(shipSymbol, "extract/survey"),
              "", Body(SurveyJSON(survey)), editors);
}

Answer Client::Jettison(std::stop_token stop, const std::string& shipSymbol,
                        const std::string& symbol, int units, const RequestEditors& editors) {
  return Send(stop, "jettison", "POST", ShipPath(shipSymbol, "jettison"), "",
              Body({{"symbol", symbol}, {"units", units}}), editors);
}

Answer Client::PatchShipNav(std::stop_token stop, const std::string& shipSymbol,
                            const std::optional<std::string>& flightMode,
                            const RequestEditors& editors) {
  Json body = Json::object();
  if (flightMode) body["flightMode"] = *flightMode;
  return Send(stop, "patch_ship_nav", "PATCH", ShipPath(shipSymbol, "nav"), "", Body(body),
              editors);
}

Answer Client::NavigateShip(std::stop_token stop, const std::string& shipSymbol,
                            const std::string& waypointSymbol, const RequestEditors& editors) {
  return Send(stop, "navigate_ship", "POST", ShipPath(shipSymbol, "navigate"), "",
              Body({{"waypointSymbol", waypointSymbol}}), editors);
}

Answer Client::OrbitShip(std::stop_token stop, const std::string& shipSymbol,
                         const RequestEditors& editors) {
  return Send(stop, "orbit_ship", "POST", ShipPath(shipSymbol, "orbit"), "", std::nullopt, editors);
}

Answer Client::PurchaseCargo(std::stop_token stop, const std::string& shipSymbol,
                             const std::string& symbol, int units, const RequestEditors& editors) {
  return Send(stop, "purchase_cargo", "POST", ShipPath(shipSymbol, "purchase"), "",
              Body({{"symbol", symbol}, {"units", units}}), editors);
}

Answer Client::RefuelShip(std::stop_token stop, const std::string& shipSymbol,
                          std::optional<int> units, std::optional<bool> fromCargo,
                          const RequestEditors& editors) {
  Json body = Json::object();
  if (fromCargo) body["fromCargo"] = *fromCargo;
  if (units) body["units"] = *units;
  return Send(stop, "refuel_ship", "POST", ShipPath(shipSymbol, "refuel"), "", Body(body), editors);
}

Answer Client::SellCargo(std::stop_token stop, const std::string& shipSymbol,
                         const std::string& symbol, int units, const RequestEditors& editors) {
  return Send(stop, "sell_cargo", "POST", ShipPath(shipSymbol, "sell"), "",
              Body({{"symbol", symbol}, {"units", units}}), editors);
}

Answer Client::SiphonResources(std::stop_token stop, const std::string& shipSymbol,
                               const RequestEditors& editors) {
  return Send(stop, "siphon_resources", "POST", ShipPath(shipSymbol, "siphon"), "", std::nullopt,
              editors);
}

Answer Client::CreateSurvey(std::stop_token stop, const std::string& shipSymbol,
                            const RequestEditors& editors) {
  return Send(stop, "create_survey", "POST", ShipPath(shipSymbol, "survey"), "", std::nullopt,
              editors);
}

Answer Client::Register(std::stop_token stop, const std::string& faction, const std::string& symbol,
                        const std::optional<std::string>& email, const RequestEditors& editors) {
  Json body = {{"faction", faction}, {"symbol", symbol}};
  if (email) body["email"] = *email;
  return Send(stop, "register", "POST", "register", "", Body(body), editors);
}

Answer Client::GetSystemWaypoints(std::stop_token stop, const std::string& systemSymbol,
                                  const GetSystemWaypointsParams& params,
                                  const RequestEditors& editors) {
  Query q;
  q.Add("page", params.Page);
  q.Add("limit", params.Limit);
  q.Add("type", params.Type);
  q.Add("traits", params.Traits);
  return Send(stop, "get_system_waypoints", "GET",
              fmt::format("systems/{}/waypoints", PathParam(systemSymbol)), q.Encode(),
              std::nullopt, editors);
}

Answer Client::GetMarket(std::stop_token stop, const std::string& systemSymbol,
                         const std::string& waypointSymbol, const RequestEditors& editors) {
  return Send(stop, "get_market", "GET", WaypointPath(systemSymbol, waypointSymbol, "market"), "",
              std::nullopt, editors);
}

Answer Client::GetShipyard(std::stop_token stop, const std::string& systemSymbol,
                           const std::string& waypointSymbol, const RequestEditors& editors) {
  return Send(stop, "get_shipyard", "GET", WaypointPath(systemSymbol, waypointSymbol, "shipyard"),
              "", std::nullopt, editors);
}

// The parsing layer: each operation hands the plain layer's answer to Parse.

core::Result<GetMyAgentResponse> ClientWithResponses::GetMyAgentWithResponse(
    std::stop_token stop, const RequestEditors& editors) {
  return Parse<GetMyAgentResponse>(client_->GetMyAgent(stop, editors), "GetMyAgent");
}

core::Result<GetContractsResponse> ClientWithResponses::GetContractsWithResponse(
    std::stop_token stop, const GetContractsParams& params, const RequestEditors& editors) {
  return Parse<GetContractsResponse>(client_->GetContracts(stop, params, editors), "GetContracts");
}

core::Result<AcceptContractResponse> ClientWithResponses::AcceptContractWithResponse(
    std::stop_token stop, const std::string& contractId, const RequestEditors& editors) {
  return Parse<AcceptContractResponse>(client_->AcceptContract(stop, contractId, editors),
                                       "AcceptContract");
}

core::Result<DeliverContractResponse> ClientWithResponses::DeliverContractWithResponse(
    std::stop_token stop, const std::string& contractId, const std::string& shipSymbol,
    const std::string& tradeSymbol, int units, const RequestEditors& editors) {
  return Parse<DeliverContractResponse>(
      client_->DeliverContract(stop, contractId, shipSymbol, tradeSymbol, units, editors),
      "DeliverContract");
}

core::Result<FulfillContractResponse> ClientWithResponses::FulfillContractWithResponse(
    std::stop_token stop, const std::string& contractId, const RequestEditors& editors) {
  return Parse<FulfillContractResponse>(client_->FulfillContract(stop, contractId, editors),
                                        "FulfillContract");
}

core::Result<GetMyShipsResponse> ClientWithResponses::GetMyShipsWithResponse(
    std::stop_token stop, const GetMyShipsParams& params, const RequestEditors& editors) {
  return Parse<GetMyShipsResponse>(client_->GetMyShips(stop, params, editors), "GetMyShips");
}

core::Result<PurchaseShipResponse> ClientWithResponses::PurchaseShipWithResponse(
    std::stop_token stop, const std::string& shipType, const std::string& waypointSymbol,
    const RequestEditors& editors) {
  return Parse<PurchaseShipResponse>(client_->PurchaseShip(stop, shipType, waypointSymbol, editors),
                                     "PurchaseShip");
}

core::Result<GetMyShipResponse> ClientWithResponses::GetMyShipWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const RequestEditors& editors) {
  return Parse<GetMyShipResponse>(client_->GetMyShip(stop, shipSymbol, editors), "GetMyShip");
}

core::Result<DockShipResponse> ClientWithResponses::DockShipWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const RequestEditors& editors) {
  return Parse<DockShipResponse>(client_->DockShip(stop, shipSymbol, editors), "DockShip");
}

core::Result<ExtractResourcesResponse> ClientWithResponses::ExtractResourcesWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const std::optional<Survey>& survey,
    const RequestEditors& editors) {
  return Parse<ExtractResourcesResponse>(
      client_->ExtractResources(stop, shipSymbol, survey, editors), "ExtractResources");
}

core::Result<ExtractResourcesWithSurveyResponse>
ClientWithResponses::ExtractResourcesWithSurveyWithResponse(std::stop_token stop,
                                                            const std::string& shipSymbol,
                                                            const Survey& survey,
                                                            const RequestEditors& editors) {
  return Parse<ExtractResourcesWithSurveyResponse>(
      client_->ExtractResourcesWithSurvey(stop, shipSymbol, survey, editors),
      "ExtractResourcesWithSurvey");
}

core::Result<JettisonResponse> ClientWithResponses::JettisonWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const std::string& symbol, int units,
    const RequestEditors& editors) {
  return Parse<JettisonResponse>(client_->Jettison(stop, shipSymbol, symbol, units, editors),
                                 "Jettison");
}

core::Result<PatchShipNavResponse> ClientWithResponses::PatchShipNavWithResponse(
    std::stop_token stop, const std::string& shipSymbol,
    const std::optional<std::string>& flightMode, const RequestEditors& editors) {
  return Parse<PatchShipNavResponse>(client_->PatchShipNav(stop, shipSymbol, flightMode, editors),
                                     "PatchShipNav");
}

core::Result<NavigateShipResponse> ClientWithResponses::NavigateShipWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const std::string& waypointSymbol,
    const RequestEditors& editors) {
  return Parse<NavigateShipResponse>(
      client_->NavigateShip(stop, shipSymbol, waypointSymbol, editors), "NavigateShip");
}

core::Result<OrbitShipResponse> ClientWithResponses::OrbitShipWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const RequestEditors& editors) {
  return Parse<OrbitShipResponse>(client_->OrbitShip(stop, shipSymbol, editors), "OrbitShip");
}

core::Result<PurchaseCargoResponse> ClientWithResponses::PurchaseCargoWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const std::string& symbol, int units,
    const RequestEditors& editors) {
  return Parse<PurchaseCargoResponse>(
      client_->PurchaseCargo(stop, shipSymbol, symbol, units, editors), "PurchaseCargo");
}

core::Result<RefuelShipResponse> ClientWithResponses::RefuelShipWithResponse(
    std::stop_token stop, const std::string& shipSymbol, std::optional<int> units,
    std::optional<bool> fromCargo, const RequestEditors& editors) {
  return Parse<RefuelShipResponse>(client_->RefuelShip(stop, shipSymbol, units, fromCargo, editors),
                                   "RefuelShip");
}

core::Result<SellCargoResponse> ClientWithResponses::SellCargoWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const std::string& symbol, int units,
    const RequestEditors& editors) {
  return Parse<SellCargoResponse>(client_->SellCargo(stop, shipSymbol, symbol, units, editors),
                                  "SellCargo");
}

core::Result<SiphonResourcesResponse> ClientWithResponses::SiphonResourcesWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const RequestEditors& editors) {
  return Parse<SiphonResourcesResponse>(client_->SiphonResources(stop, shipSymbol, editors),
                                        "SiphonResources");
}

core::Result<CreateSurveyResponse> ClientWithResponses::CreateSurveyWithResponse(
    std::stop_token stop, const std::string& shipSymbol, const RequestEditors& editors) {
  return Parse<CreateSurveyResponse>(client_->CreateSurvey(stop, shipSymbol, editors),
                                     "CreateSurvey");
}

core::Result<RegisterResponse> ClientWithResponses::RegisterWithResponse(
    std::stop_token stop, const std::string& faction, const std::string& symbol,
    const std::optional<std::string>& email, const RequestEditors& editors) {
  return Parse<RegisterResponse>(client_->Register(stop, faction, symbol, email, editors),
                                 "Register");
}

core::Result<GetSystemWaypointsResponse> ClientWithResponses::GetSystemWaypointsWithResponse(
    std::stop_token stop, const std::string& systemSymbol, const GetSystemWaypointsParams& params,
    const RequestEditors& editors) {
  return Parse<GetSystemWaypointsResponse>(
      client_->GetSystemWaypoints(stop, systemSymbol, params, editors), "GetSystemWaypoints");
}

core::Result<GetMarketResponse> ClientWithResponses::GetMarketWithResponse(
    std::stop_token stop, const std::string& systemSymbol, const std::string& waypointSymbol,
    const RequestEditors& editors) {
  return Parse<GetMarketResponse>(client_->GetMarket(stop, systemSymbol, waypointSymbol, editors),
                                  "GetMarket");
}

core::Result<GetShipyardResponse> ClientWithResponses::GetShipyardWithResponse(
    std::stop_token stop, const std::string& systemSymbol, const std::string& waypointSymbol,
    const RequestEditors& editors) {
  return Parse<GetShipyardResponse>(
      client_->GetShipyard(stop, systemSymbol, waypointSymbol, editors), "GetShipyard");
}

core::Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(
    std::string server, std::vector<ClientOption> options) {
  auto client = Client::New(std::move(server), std::move(options));
  if (!client) return core::Fail(client.error());
  return std::make_shared<ClientWithResponses>(std::move(*client));
}

core::Result<std::shared_ptr<ClientWithResponses>> NewAPIClient(
    std::string base_url, std::string agent_token, HttpRequestDoer doer,
    std::shared_ptr<CallCounter> counter) {
  std::vector<ClientOption> options{WithRequestEditorFn(BearerAuth(std::move(agent_token)))};
  if (doer) options.push_back(WithHTTPClient(std::move(doer)));
  if (counter) options.push_back(WithCallCounter(std::move(counter)));
  return NewClientWithResponses(std::move(base_url), std::move(options));
}

}  // namespace api
