/*
 * Turns each call of a game operation into one HTTP request, and the answer into a response
 * record. The helpers at the top write the path, query and body text that the operation table's
 * columns ask for, and the macro near the end expands that table into the methods of both layers.
 * A plain method hands these pieces to Client::Send, which joins the URL, runs the editors, sends,
 * counts and fills in the status phrase; a parsing method passes the result on to Parse. The
 * options fill a Client's fields while Client::New runs; Send is const and reads them without a
 * lock.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/time_text.h"

namespace api {
namespace {

using Json = nlohmann::json;

// Plain ASCII ranges, so the answer does not depend on the locale. Bytes of a multi-byte UTF-8
// character fall outside all of them and get escaped one by one.
bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// A path parameter in simple style: the text, escaped to stay one path segment. A
// segment of dots alone is escaped too, so it never walks up the base path.
std::string PathParam(std::string_view s) {
  // ".." becomes "%2E%2E", while "X1.A" keeps its dot. An empty text is not dots only and gives an
  // empty segment.
  const bool dots_only = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c) && !(dots_only && c == '.')) {
      out += c;
    } else {
      // Without the cast a byte above 0x7F could be negative and print with a minus sign. "ä" is
      // the bytes C3 A4 and becomes "%C3%A4".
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
      // A literal "+" is not unreserved, so it goes out as "%2B" and cannot be mistaken for a
      // space.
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
  // Only an absent value is left out: a present but empty text is still sent, as "key=". Adding a
  // key twice keeps the later value.
  void Add(const char* key, const std::optional<std::string>& v) {
    if (v) values_[key] = *v;
  }
  std::string Encode() const {
    std::string out;
    for (const auto& [key, value] : values_) {
      // The map decides the order, not the calls to Add: page 2 and limit 20 give
      // "limit=20&page=2" though page is added first.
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
  // Starting from an array makes a survey without deposits encode as "[]" instead of null.
  Json deposits = Json::array();
  for (const auto& d : survey.Deposits) deposits.push_back({{"symbol", d.Symbol}});
  return {{"deposits", std::move(deposits)},
          {"expiration", core::FormatRFC3339(survey.Expiration)},
          {"signature", survey.Signature},
          {"size", survey.Size},
          {"symbol", survey.Symbol}};
}

// The request helpers the operation table's Path, Query and Body columns are written
// in (see operations.h).

template <class>
using PathSegment = std::string;

// The path with each parameter escaped into the "{}" that stands for it. The format is
// checked at compile time against the number of parameters.
template <class... Param>
std::string Path(fmt::format_string<PathSegment<Param>...> format, const Param&... params) {
  // Each argument reaches the format as an escaped string, whatever type the parameter has;
  // PathSegment maps the types the same way, so the compile-time check sees what is really
  // formatted.
  return fmt::format(format, PathParam(params)...);
}

std::string NoQuery() { return {}; }

// Fits any parameter record that has optional Page and Limit members.
template <class Params>
std::string PageQuery(const Params& params) {
  Query q;
  q.Add("page", params.Page);
  q.Add("limit", params.Limit);
  return q.Encode();
}

std::string WaypointQuery(const GetSystemWaypointsParams& params) {
  Query q;
  q.Add("page", params.Page);
  q.Add("limit", params.Limit);
  q.Add("type", params.Type);
  q.Add("traits", params.Traits);
  return q.Encode();
}

// Absent is not the same as empty: Send gives a request without a body no JSON content type, while
// a body whose members are all absent is still sent, as "{}".
std::optional<std::string> NoBody() { return std::nullopt; }

template <class T>
Json ToJSON(const T& value) {
  // Parentheses matter here: with braces nlohmann may read the value as a list and wrap it in an
  // array.
  return Json(value);
}
// As a non-template this overload wins for a Survey, so a survey used as a body member has the
// same shape as one sent as the whole body.
Json ToJSON(const Survey& survey) { return SurveyJSON(survey); }

// One member of a JSON body. An optional value that is absent leaves the member out.
struct BodyMember {
  template <class T>
  BodyMember(const char* k, const T& v) : key(k), value(ToJSON(v)) {}
  // More specialized than the constructor above, so an optional argument lands here and its
  // absence is seen.
  template <class T>
  BodyMember(const char* k, const std::optional<T>& v) : key(k) {
    if (v) value = ToJSON(*v);
  }

  // Only the pointer is kept, so the key's text must outlive the member; string literals do.
  const char* key;
  std::optional<Json> value;
};

// JSON bodies: nlohmann's objects keep their keys sorted, which is the order every
// body of the game API lists its members in.
std::optional<std::string> JSONBody(std::initializer_list<BodyMember> members) {
  // An explicit object, because a default Json is null and would dump as "null" when every member
  // is absent.
  Json body = Json::object();
  for (const BodyMember& m : members) {
    if (m.value) body[m.key] = *m.value;
  }
  return body.dump();
}
// Here the survey is the body itself; passed as a BodyMember it sits under that member's key.
std::optional<std::string> JSONBody(const Survey& survey) { return SurveyJSON(survey).dump(); }

// The name a call is counted under: the operation's name in snake case, so
// "ExtractResourcesWithSurvey" is counted as "extract_resources_with_survey". Made at
// compile time, once per operation.
template <size_t N>
class CountedName {
 public:
  // N counts the literal's closing zero, which the loop leaves out.
  constexpr explicit CountedName(const char (&name)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') {
        // Each capital after the first letter starts a new word, so a run of capitals would be
        // split letter by letter.
        if (i > 0) text_[size_++] = '_';
        c = static_cast<char>(c - 'A' + 'a');
      }
      text_[size_++] = c;
    }
  }
  // The view points into this object, which must outlive it; the generated methods keep theirs in
  // a static.
  constexpr std::string_view View() const { return {text_, size_}; }

 private:
  // Each letter writes at most two characters, so 2 * N is enough: "DockShip" has N = 9, room for
  // 18, and uses 9.
  char text_[2 * N] = {};
  size_t size_ = 0;
};

void SetHeader(HTTPRequest& request, std::string name, std::string value) {
  auto same = [&](const auto& h) {
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  };
  // Erase first: the predicate reads `name` by reference, and the next line moves it away.
  std::erase_if(request.Headers, same);
  request.Headers.emplace_back(std::move(name), std::move(value));
}

// A substring match, so "application/json; charset=utf-8" passes as well. An answer without the
// header does not count as JSON.
bool ContentTypeIsJSON(const HTTPResponse& r) {
  auto type = r.Header("Content-Type");
  return type && type->find("json") != std::string_view::npos;
}

// Has three outcomes: the plain layer's error passed on, a record without its decoded member, or a
// fully decoded record. Only a success answer that fails to decode becomes an error of its own.
template <class Rec>
core::Result<Rec> Parse(Answer got, const char* operation) {
  if (!got) return core::Fail(got.error());
  Rec rec;
  rec.HTTPResponse = std::move(*got);
  // Copied, not moved, so the text stays readable through HTTPResponse too.
  rec.Body = rec.HTTPResponse->Body;
  if (rec.HTTPResponse->StatusCode != Rec::kSuccessStatus ||
      !ContentTypeIsJSON(*rec.HTTPResponse)) {
    return rec;
  }
  auto decoded = Decode<typename Rec::Payload>(rec.Body);
  if (!decoded) {
    // The typed error goes in first and the operation's name is wrapped around it, so core::As
    // still finds the answer inside the chain.
    core::Error undecodable =
        core::Error::Typed(UndecodableAnswer{rec.HTTPResponse}, decoded.error().Message());
    return core::Fail(core::Wrap(undecodable, fmt::format("decode {} answer", operation)));
  }
  rec.Decoded() = std::move(*decoded);
  return rec;
}

}  // namespace

HttpRequestDoer NewHTTPClient(core::Duration request_timeout, core::Duration connect_timeout) {
  return DoerOf(std::make_shared<Transport>(request_timeout, connect_timeout));
}

HttpRequestDoer DoerOf(std::shared_ptr<Transport> transport) {
  // The closure shares ownership, so the transport lives as long as any copy of the doer.
  return [transport = std::move(transport)](std::stop_token stop, const HTTPRequest& request) {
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
  // Built once, on the first call; the language makes that initialization thread-safe.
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
    // An empty function is refused here; otherwise Client::New would quietly fall back to the
    // default transport.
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
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Client> c(new Client());
  c->server_ = std::move(server);
  for (const auto& option : options) {
    if (auto r = option(*c); !r) return core::Fail(r.error());
  }
  if (c->server_.empty() || c->server_.back() != '/') c->server_ += '/';
  // A trial request that is never sent: an unusable base URL fails at construction instead of at
  // the first call.
  if (auto check = NewRequest("GET", c->server_); !check) return core::Fail(check.error());
  // Comes after the options, so a default transport is built only when none of them supplied a
  // doer.
  if (!c->doer_) c->doer_ = NewHTTPClient();
  return c;
}

Answer Client::Send(std::stop_token stop, std::string_view operation, const char* method,
                    const std::string& path, const std::string& query,
                    const std::optional<std::string>& body, Resend resend,
                    const RequestEditors& editors) const {
  std::string url = BaseDirectory(server_) + path;
  if (!query.empty()) url += "?" + query;
  auto request = NewRequest(method, std::move(url), body.value_or(""));
  if (!request) return core::Fail(request.error());
  request->Repeatable = resend == Resend::kRepeatable;
  if (body) {
    request->Headers.emplace_back("Content-Type", "application/json");
  } else if (request->Method != "GET") {
    // Without this, a bodiless POST would be labelled as a form.
    request->Headers.emplace_back("Content-Type", "");
  }
  // The client's own editors run before the call's, so a call's editor sees, and can replace, what
  // they set.
  for (const RequestEditors* list : {&request_editors_, &editors}) {
    for (const auto& edit : *list) {
      // Returns before the doer and the counter, so a refused request is neither sent nor counted.
      if (auto r = edit(stop, *request); !r) return core::Fail(r.error());
    }
  }
  auto answer = doer_(stop, *request);
  if (counter_) counter_->Record(operation, answer && *answer ? (*answer)->StatusCode : kNoAnswer);
  if (!answer) return answer;
  // HTTP/2 answers carry no reason phrase; give them the standard one.
  const HTTPResponse& got = **answer;
  if (got.Status.empty() || got.Status == std::to_string(got.StatusCode)) {
    // Changes a copy, so other holders of the answer keep it as it was received.
    auto fixed = std::make_shared<HTTPResponse>(got);
    fixed->Status = StatusText(got.StatusCode);
    return HTTPResponsePtr(std::move(fixed));
  }
  return answer;
}

// Every operation of operations.h, in both layers: the plain layer builds the request
// from the table's columns and sends it; the parsing layer hands the plain layer's
// answer to Parse.
#define HALCYRA_API_DEFINE(Name, Method, Success, Answer_, params, path, query, body, resend)   \
  Answer Client::Name(std::stop_token stop HALCYRA_API_PARAMS(params),                          \
                      const RequestEditors& editors) {                                          \
    static constexpr CountedName kCounted(#Name);                                               \
    return Send(stop, kCounted.View(), #Method, path, query, body, Resend::k##resend, editors); \
  }                                                                                             \
  core::Result<Name##Response> ClientWithResponses::Name##WithResponse(                         \
      std::stop_token stop HALCYRA_API_PARAMS(params), const RequestEditors& editors) {         \
    return Parse<Name##Response>(client_->Name(stop HALCYRA_API_ARGS(params), editors), #Name); \
  }
// The row's name serves twice: "NavigateShip" is counted as "navigate_ship" but appears unchanged
// in "decode NavigateShip answer".
HALCYRA_API_OPERATIONS(HALCYRA_API_DEFINE)
#undef HALCYRA_API_DEFINE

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
  // A null doer is left out, because WithHTTPClient would fail on it.
  if (doer) options.push_back(WithHTTPClient(std::move(doer)));
  if (counter) options.push_back(WithCallCounter(std::move(counter)));
  return NewClientWithResponses(std::move(base_url), std::move(options));
}

}  // namespace api
