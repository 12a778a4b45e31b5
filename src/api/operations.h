// The game API's operations, one row each. Everything the client knows about an
// operation is written here once; the client's two layers (client.h), their
// definitions (client.cpp) and the test game that stands in for the client
// (ship/testing/fakes.h) are all generated from this table.
//
// HALCYRA_API_OPERATIONS(OP) calls OP once per operation with these columns:
//
//   Name     the operation's name. It names the plain-layer method (Name), the parsing
//            layer's method (NameWithResponse) and the response record (NameResponse).
//            In snake case it is the name the call is counted under (NavigateShip is
//            counted as "navigate_ship"), and it appears as is in decoding errors
//            ("decode NavigateShip answer: ...").
//   Method   the HTTP method: GET, POST or PATCH.
//   Success  the status whose answer is decoded: 200 or 201. It also names the decoded
//            member of the response record, JSON200 or JSON201.
//   Answer   the shape of that answer: DataOf<T> for {"data": T}, PageOf<T> for a page
//            of a list.
//   Params   the parameters after the stop signal and before the request editors, in
//            call order: path parameters, the query record, then the body's members.
//            Each is (type, name) or (type, name, default); a default applies to the
//            parsing layer's form only, the plain layer takes every argument. Types are
//            written in full (api::Survey) so the table expands in any namespace.
//   Path     the request path below the base URL: Path(format, path parameters...),
//            each parameter escaped into one path segment in place of a "{}".
//   Query    NoQuery(), or the query text from the query record: PageQuery(params)
//            sends page and limit, WaypointQuery(params) also type and traits. Keys
//            come out sorted and a field left empty is not sent.
//   Body     NoBody() (no body and no content type), JSONBody({{"key", value}, ...})
//            for a JSON object (a member whose value is an absent optional is left
//            out, so every member absent gives "{}"), or JSONBody(survey) for a body
//            that is the survey itself.
//   Resend   Repeatable when the game may perform the call twice without harm (every
//            read, orbit, dock, the flight-mode change), Once when it may not (anything
//            that spends, sells, moves, extracts, uses a cooldown or signs something).
//            A Once call always goes out on a connection of its own, so the HTTP library
//            cannot resend it by itself (see HTTPRequest::Repeatable); a Repeatable one
//            rides the kept connection.
//
// The Path, Query and Body columns are C++ expressions over the parameters; the
// helpers they call are defined in client.cpp, where the requests are built. A row
// reads, for example:
//
//   OP(NavigateShip, POST, 200, DataOf<NavFuelData>,
//      ((const std::string&, shipSymbol), (const std::string&, waypointSymbol)),
//      Path("my/ships/{}/navigate", shipSymbol), NoQuery(),
//      JSONBody({{"waypointSymbol", waypointSymbol}}), Once)
//
// which makes
//
//   Answer Client::NavigateShip(std::stop_token stop, const std::string& shipSymbol,
//                               const std::string& waypointSymbol,
//                               const RequestEditors& editors);
//   core::Result<NavigateShipResponse> ClientWithResponses::NavigateShipWithResponse(
//       std::stop_token stop, const std::string& shipSymbol,
//       const std::string& waypointSymbol, const RequestEditors& editors = {});
//   using NavigateShipResponse = Response<200, DataOf<NavFuelData>>;
//
// and a POST of {"waypointSymbol":"..."} to "my/ships/<ship>/navigate", counted as
// "navigate_ship", on a fresh connection.
//
// Adding an operation is adding a row; the compiler then asks every stand-in for the
// plain layer (FakeGame and any other ClientInterface) to answer it.
#pragma once

// clang-format off
#define HALCYRA_API_OPERATIONS(OP)                                                                 \
  OP(GetMyAgent, GET, 200, DataOf<Agent>,                                                          \
     (),                                                                                           \
     Path("my/agent"), NoQuery(), NoBody(), Repeatable)                                            \
  OP(GetContracts, GET, 200, PageOf<Contract>,                                                     \
     ((const api::GetContractsParams&, params)),                                                   \
     Path("my/contracts"), PageQuery(params), NoBody(), Repeatable)                                \
  OP(AcceptContract, POST, 200, DataOf<AgentContractData>,                                         \
     ((const std::string&, contractId)),                                                           \
     Path("my/contracts/{}/accept", contractId), NoQuery(), NoBody(), Once)                        \
  OP(DeliverContract, POST, 200, DataOf<DeliverContractData>,                                      \
     ((const std::string&, contractId), (const std::string&, shipSymbol),                          \
      (const std::string&, tradeSymbol), (int, units)),                                            \
     Path("my/contracts/{}/deliver", contractId), NoQuery(),                                       \
     JSONBody({{"shipSymbol", shipSymbol}, {"tradeSymbol", tradeSymbol}, {"units", units}}), Once) \
  OP(FulfillContract, POST, 200, DataOf<AgentContractData>,                                        \
     ((const std::string&, contractId)),                                                           \
     Path("my/contracts/{}/fulfill", contractId), NoQuery(), NoBody(), Once)                       \
  OP(GetMyShips, GET, 200, PageOf<Ship>,                                                           \
     ((const api::GetMyShipsParams&, params)),                                                     \
     Path("my/ships"), PageQuery(params), NoBody(), Repeatable)                                    \
  OP(PurchaseShip, POST, 201, DataOf<PurchaseShipData>,                                            \
     ((const std::string&, shipType), (const std::string&, waypointSymbol)),                       \
     Path("my/ships"), NoQuery(),                                                                  \
     JSONBody({{"shipType", shipType}, {"waypointSymbol", waypointSymbol}}), Once)                 \
  OP(GetMyShip, GET, 200, DataOf<Ship>,                                                            \
     ((const std::string&, shipSymbol)),                                                           \
     Path("my/ships/{}", shipSymbol), NoQuery(), NoBody(), Repeatable)                             \
  OP(DockShip, POST, 200, DataOf<NavData>,                                                         \
     ((const std::string&, shipSymbol)),                                                           \
     Path("my/ships/{}/dock", shipSymbol), NoQuery(), NoBody(), Repeatable)                        \
  OP(ExtractResources, POST, 201, DataOf<ExtractionData>,                                          \
     ((const std::string&, shipSymbol), (const std::optional<api::Survey>&, survey, std::nullopt)), \
     Path("my/ships/{}/extract", shipSymbol), NoQuery(),                                           \
     JSONBody({{"survey", survey}}), Once)                                                         \
  OP(ExtractResourcesWithSurvey, POST, 201, DataOf<ExtractionData>,                                \
     ((const std::string&, shipSymbol), (const api::Survey&, survey)),                             \
     Path("my/ships/{}/extract/survey", shipSymbol), NoQuery(),                                    \
     JSONBody(survey), Once)                                                                       \
  OP(Jettison, POST, 200, DataOf<CargoData>,                                                       \
     ((const std::string&, shipSymbol), (const std::string&, symbol), (int, units)),               \
     Path("my/ships/{}/jettison", shipSymbol), NoQuery(),                                          \
     JSONBody({{"symbol", symbol}, {"units", units}}), Once)                                       \
  OP(PatchShipNav, PATCH, 200, DataOf<NavFuelData>,                                                \
     ((const std::string&, shipSymbol), (const std::optional<std::string>&, flightMode)),          \
     Path("my/ships/{}/nav", shipSymbol), NoQuery(),                                               \
     JSONBody({{"flightMode", flightMode}}), Repeatable)                                           \
  OP(NavigateShip, POST, 200, DataOf<NavFuelData>,                                                 \
     ((const std::string&, shipSymbol), (const std::string&, waypointSymbol)),                     \
     Path("my/ships/{}/navigate", shipSymbol), NoQuery(),                                          \
     JSONBody({{"waypointSymbol", waypointSymbol}}), Once)                                         \
  OP(OrbitShip, POST, 200, DataOf<NavData>,                                                        \
     ((const std::string&, shipSymbol)),                                                           \
     Path("my/ships/{}/orbit", shipSymbol), NoQuery(), NoBody(), Repeatable)                       \
  OP(PurchaseCargo, POST, 201, DataOf<TradeData>,                                                  \
     ((const std::string&, shipSymbol), (const std::string&, symbol), (int, units)),               \
     Path("my/ships/{}/purchase", shipSymbol), NoQuery(),                                          \
     JSONBody({{"symbol", symbol}, {"units", units}}), Once)                                       \
  OP(RefuelShip, POST, 200, DataOf<RefuelData>,                                                    \
     ((const std::string&, shipSymbol), (std::optional<int>, units, std::nullopt),                 \
      (std::optional<bool>, fromCargo, std::nullopt)),                                             \
     Path("my/ships/{}/refuel", shipSymbol), NoQuery(),                                            \
     JSONBody({{"fromCargo", fromCargo}, {"units", units}}), Once)                                 \
  OP(SellCargo, POST, 201, DataOf<TradeData>,                                                      \
     ((const std::string&, shipSymbol), (const std::string&, symbol), (int, units)),               \
     Path("my/ships/{}/sell", shipSymbol), NoQuery(),                                              \
     JSONBody({{"symbol", symbol}, {"units", units}}), Once)                                       \
  OP(SiphonResources, POST, 201, DataOf<SiphonData>,                                               \
     ((const std::string&, shipSymbol)),                                                           \
     Path("my/ships/{}/siphon", shipSymbol), NoQuery(), NoBody(), Once)                            \
  OP(CreateSurvey, POST, 201, DataOf<SurveyData>,                                                  \
     ((const std::string&, shipSymbol)),                                                           \
     Path("my/ships/{}/survey", shipSymbol), NoQuery(), NoBody(), Once)                            \
  OP(Register, POST, 201, DataOf<RegisterData>,                                                    \
     ((const std::string&, faction), (const std::string&, symbol),                                 \
      (const std::optional<std::string>&, email, std::nullopt)),                                   \
     Path("register"), NoQuery(),                                                                  \
     JSONBody({{"email", email}, {"faction", faction}, {"symbol", symbol}}), Once)                 \
  OP(GetSystemWaypoints, GET, 200, PageOf<Waypoint>,                                               \
     ((const std::string&, systemSymbol), (const api::GetSystemWaypointsParams&, params)),         \
     Path("systems/{}/waypoints", systemSymbol), WaypointQuery(params), NoBody(), Repeatable)      \
  OP(GetMarket, GET, 200, DataOf<Market>,                                                          \
     ((const std::string&, systemSymbol), (const std::string&, waypointSymbol)),                   \
     Path("systems/{}/waypoints/{}/market", systemSymbol, waypointSymbol), NoQuery(), NoBody(),    \
     Repeatable)                                                                                   \
  OP(GetShipyard, GET, 200, DataOf<Shipyard>,                                                      \
     ((const std::string&, systemSymbol), (const std::string&, waypointSymbol)),                   \
     Path("systems/{}/waypoints/{}/shipyard", systemSymbol, waypointSymbol), NoQuery(), NoBody(),  \
     Repeatable)
// clang-format on

// Turning a Params column into code. Each form starts with a comma, so it follows the
// stop signal directly and an operation without parameters adds nothing:
//
//   HALCYRA_API_PARAMS(Params)                the parameter list, without defaults
//   HALCYRA_API_PARAMS_WITH_DEFAULTS(Params)  the parameter list, with defaults
//   HALCYRA_API_ARGS(Params)                  the parameter names, to pass them on
#define HALCYRA_API_PARAMS(params) HALCYRA_PP_FOR_EACH(HALCYRA_PP_PARAM_, params)
#define HALCYRA_API_PARAMS_WITH_DEFAULTS(params) \
  HALCYRA_PP_FOR_EACH(HALCYRA_PP_PARAM_WITH_DEFAULT_, params)
#define HALCYRA_API_ARGS(params) HALCYRA_PP_FOR_EACH(HALCYRA_PP_ARG_, params)

#define HALCYRA_PP_PARAM_(type, name, ...) , type name
#define HALCYRA_PP_PARAM_WITH_DEFAULT_(type, name, ...) , type name __VA_OPT__(= __VA_ARGS__)
#define HALCYRA_PP_ARG_(type, name, ...) , name

// HALCYRA_PP_FOR_EACH(M, (a, b, ...)) is M a M b ...: each element of the list is
// itself a parenthesised argument list for M. The list is unwrapped before it reaches
// the loop, so that an empty list is seen as empty. The loop calls itself through a
// name that only becomes a call on the next rescan; the nested expansions give it
// 27 rescans, far more than any operation has parameters.
#define HALCYRA_PP_FOR_EACH(macro, list) \
  HALCYRA_PP_CALL_(HALCYRA_PP_FOR_EACH_, macro, HALCYRA_PP_UNWRAP_ list)
#define HALCYRA_PP_FOR_EACH_(macro, ...) \
  __VA_OPT__(HALCYRA_PP_EXPAND_(HALCYRA_PP_FOR_EACH_STEP_(macro, __VA_ARGS__)))
#define HALCYRA_PP_FOR_EACH_STEP_(macro, first, ...) \
  macro first __VA_OPT__(HALCYRA_PP_FOR_EACH_AGAIN_ HALCYRA_PP_PARENS_(macro, __VA_ARGS__))
#define HALCYRA_PP_FOR_EACH_AGAIN_() HALCYRA_PP_FOR_EACH_STEP_
#define HALCYRA_PP_PARENS_ ()
#define HALCYRA_PP_CALL_(macro, ...) macro(__VA_ARGS__)
#define HALCYRA_PP_UNWRAP_(...) __VA_ARGS__
#define HALCYRA_PP_EXPAND_(...) \
  HALCYRA_PP_EXPAND3_(HALCYRA_PP_EXPAND3_(HALCYRA_PP_EXPAND3_(__VA_ARGS__)))
#define HALCYRA_PP_EXPAND3_(...) \
  HALCYRA_PP_EXPAND2_(HALCYRA_PP_EXPAND2_(HALCYRA_PP_EXPAND2_(__VA_ARGS__)))
#define HALCYRA_PP_EXPAND2_(...) \
  HALCYRA_PP_EXPAND1_(HALCYRA_PP_EXPAND1_(HALCYRA_PP_EXPAND1_(__VA_ARGS__)))
#define HALCYRA_PP_EXPAND1_(...) __VA_ARGS__
