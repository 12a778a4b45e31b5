/*
 * Turns an HTTP request into a response: it may inject a fault, then finds the route, checks the
 * caller and the input, and runs a handler. Handle is the entry; unless a fault answers first, it
 * passes the request to Route, which returns the answer with the name the statistics count it
 * under. Route picks from a table built once, whose entries state what must be checked before
 * their handler runs. The fault setting and its random generator are shared by concurrent calls
 * and guarded by faults_mu_; SetFaults replaces the setting whole, while Handle counts its rules
 * down. Control routes share the table but skip faults, the reset refusal, tokens and rate
 * limiting.
 */
#include "src/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>

#include "core/error.h"
#include "core/json_depth.h"
#include "src/codes.h"
#include "src/wire.h"

namespace sim {
namespace {

// Who may call a route; Route enforces it. A kMaybeAgent call without a token goes on unlimited,
// but one with an unknown token is refused, not treated as anonymous. The kAccount token is not
// checked here, only handed to the handler.
enum class Auth {
  kNone,        // public
  kAccount,     // the account token (registration)
  kAgent,       // an agent token, required
  kMaybeAgent,  // an agent token if one is sent
  kControl      // a control route: loopback clients only, no token, answered during a reset
};

// Cuts a path at slashes and drops empty pieces, so "/v2//my/" gives "v2", "my" and "/" gives
// nothing. Leading, doubled and trailing slashes therefore make no difference to matching.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; a path ending in a slash runs one
  // extra round that adds nothing.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::vector<std::string> Segments(const std::string& pattern) { return Split(pattern); }

// Compares segment by segment and collects what stands in the placeholders, in pattern order.
// After a false result params may hold leftovers of a partial match, so use it only after true.
bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& parts,
             std::vector<std::string>& params) {
  if (pattern.size() != parts.size()) return false;
  params.clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // front() needs a non-empty segment, which Split guarantees by dropping empty ones.
    if (pattern[i].front() == '{') {
      params.push_back(parts[i]);
    } else if (pattern[i] != parts[i]) {
      return false;
    }
  }
  return true;
}

// Takes the token out of an Authorization header, the scheme in any letter case; an empty result
// means there is no usable token. "Bearer  abc " gives "abc".
std::string Bearer(const std::string& header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size()) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The cast matters: tolower on a negative char is undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return "";
  }
  size_t b = header.find_first_not_of(' ', kScheme.size());
  size_t e = header.find_last_not_of(" \t\r\n");
  // The second test catches a header with only other blanks after the scheme: for "bearer" plus a
  // space and a tab, b is 7 (the tab) and e is 5 (the last letter).
  if (b == std::string::npos || e < b) return "";
  return header.substr(b, e - b + 1);
}

// A query value that must be a whole number; absent gives `fallback`.
std::optional<int> QueryInt(const std::multimap<std::string, std::string>& q, const char* key,
                            int fallback) {
  auto it = q.find(key);
  if (it == q.end()) return fallback;
  const std::string& text = it->second;
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: "10x", an empty value, "+5" and anything beyond int all
  // give nullopt, which callers can tell apart from the fallback of an absent key.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Names of the modes in the control API, used both ways: ParseFaultRules looks up the mode by name
// and FaultModeName the name by mode. A new mode needs an entry here to be accepted and shown.
constexpr std::pair<FaultMode, std::string_view> kFaultModes[] = {
    {FaultMode::kStatus, "status"}, {FaultMode::kMalformed, "malformed"},
    {FaultMode::kHang, "hang"},     {FaultMode::kPerformThenDrop, "perform_then_drop"},
    {FaultMode::kSlow, "slow"},
};

std::string_view FaultModeName(FaultMode mode) {
  for (const auto& [m, name] : kFaultModes) {
    if (m == mode) return name;
  }
  return "status";
}

// The "rules" member of a /_sim/faults body; `hang_ms` is the default wait of a hang.
core::Result<std::vector<FaultRule>> ParseFaultRules(const Json& list, int hang_ms) {
  // Parsing stops at the first bad rule and names its index, so a caller gets the full list or an
  // error, not a part of the list.
  if (!list.is_array()) return core::Fail("rules must be a list");
  std::vector<FaultRule> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& r = list[i];
    auto bad = [&](std::string_view why) {
      return core::Fail(fmt::format("rules[{}]: {}", i, why));
    };
    if (!r.is_object()) return bad("not an object");
    FaultRule rule;
    if (!r.contains("method") || !r["method"].is_string() ||
        r["method"].get<std::string>().empty()) {
      return bad("method must be an HTTP method or \"*\"");
    }
    rule.Method = r["method"].get<std::string>();
    // Handle compares the method exactly with the request's, so "get" has to become "GET" here to
    // match. "*" is unaffected.
    for (char& c : rule.Method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // rfind with position 0 looks at the start of the text only, so this tests the first
    // character.
    if (!r.contains("path") || !r["path"].is_string() ||
        r["path"].get<std::string>().rfind('/', 0) != 0) {
      return bad("path must be a pattern starting with /");
    }
    rule.Path = r["path"].get<std::string>();
    std::vector<std::string> segments = Split(rule.Path);
    for (size_t k = 0; k < segments.size(); ++k) {
      if (segments[k] == "**" && k + 1 != segments.size())
        return bad("** may only end a path pattern");
    }
    // The range is tested on a long long, before the value is narrowed to the int in Remaining.
    if (!r.contains("count") || !r["count"].is_number_integer() ||
        r["count"].get<long long>() < 1 || r["count"].get<long long>() > 1000000) {
      return bad("count must be a whole number from 1 to 1000000");
    }
    rule.Remaining = static_cast<int>(r["count"].get<long long>());
    std::string mode =
        r.contains("mode") && r["mode"].is_string() ? r["mode"].get<std::string>() : "";
    auto known = std::find_if(std::begin(kFaultModes), std::end(kFaultModes),
                              [&](const auto& m) { return m.second == mode; });
    if (known == std::end(kFaultModes)) {
      return bad("mode must be status, malformed, hang or perform_then_drop");
    }
    rule.Mode = known->first;
    if (rule.Mode == FaultMode::kStatus) {
      if (!r.contains("status") || !r["status"].is_number_integer() ||
          r["status"].get<int>() < 100 || r["status"].get<int>() > 599) {
        return bad("a status rule needs status, an HTTP status");
      }
      rule.Status = r["status"].get<int>();
    }
    // hang_ms here is the setting's own default, from the same body. A rule's own hang_ms
    // overrides it for hang and slow only; on other modes that member is ignored without an error.
    rule.HangMs = hang_ms;
    if ((rule.Mode == FaultMode::kHang || rule.Mode == FaultMode::kSlow) && r.contains("hang_ms")) {
      if (!r["hang_ms"].is_number_integer() || r["hang_ms"].get<long long>() < 0 ||
          r["hang_ms"].get<long long>() > 600000) {
        return bad("hang_ms must be whole milliseconds up to 600000");
      }
      rule.HangMs = static_cast<int>(r["hang_ms"].get<long long>());
    }
    out.push_back(std::move(rule));
  }
  return out;
}

// Shows a rule as it stands now: "remaining" is what is left of the posted count, and falls to 0
// once the rule is used up. Status and hang_ms appear only for the modes that use them.
Json FaultRuleJson(const FaultRule& rule) {
  Json j = {{"method", rule.Method},
            {"path", rule.Path},
            {"mode", std::string(FaultModeName(rule.Mode))},
            {"remaining", rule.Remaining}};
  if (rule.Mode == FaultMode::kStatus) j["status"] = rule.Status;
  if (rule.Mode == FaultMode::kHang || rule.Mode == FaultMode::kSlow) j["hang_ms"] = rule.HangMs;
  return j;
}
// The body of POST /_sim/faults: the whole new setting.
core::Result<Faults> ParseFaults(const Json& body) {
  // An absent key keeps the default and counts as valid. The value is stored before its range is
  // tested, so f may be used only when every check passed.
  auto fraction = [&](const char* key, double& out) {
    if (!body.contains(key)) return true;
    if (!body[key].is_number()) return false;
    out = body[key].get<double>();
    return out >= 0.0 && out <= 1.0;
  };
  auto millis = [&](const char* key, int& out) {
    if (!body.contains(key)) return true;
    if (!body[key].is_number_integer()) return false;
    long long v = body[key].get<long long>();
    out = static_cast<int>(v);
    return v >= 0 && v <= 600000;
  };
  Faults f;
  // The && chain stops at the first failure. The three rates may add up to at most 1 because
  // Handle lays them end to end over a single draw: 0.5, 0.4 and 0.2 make 1.1 and are refused.
  bool ok = fraction("rate", f.Rate) && fraction("malformed_rate", f.MalformedRate) &&
            fraction("hang_rate", f.HangRate) && millis("delay_ms", f.DelayMs) &&
            millis("hang_ms", f.HangMs) && f.Rate + f.MalformedRate + f.HangRate <= 1.0;
  if (ok && body.contains("statuses")) {
    ok = body["statuses"].is_array();
    // When statuses is not a list this walks an empty array instead. After the first bad entry ok
    // stays false and nothing more is added.
    for (const Json& st : ok ? body["statuses"] : Json::array()) {
      ok = ok && st.is_number_integer() && st.get<int>() >= 100 && st.get<int>() <= 599;
      if (ok) f.Statuses.push_back(st.get<int>());
    }
  }
  // A rate above 0 needs at least one status for Handle to pick from.
  if (ok && f.Rate > 0 && f.Statuses.empty()) ok = false;
  if (!ok) {
    return core::Fail(
        "rates are fractions adding up to at most 1, statuses a list of HTTP statuses "
        "(needed when rate is above 0), delays whole milliseconds");
  }
  // Rules come last because they take f.HangMs, by now read from the body, as their default wait.
  if (body.contains("rules")) {
    auto rules = ParseFaultRules(body["rules"], f.HangMs);
    if (!rules) return core::Fail(rules.error());
    f.Rules = std::move(*rules);
  }
  return f;
}

// Reads the rules while other calls may be counting them down, so the caller must hold faults_mu_
// when f is the live setting.
Json FaultsJson(const Faults& f) {
  Json rules = Json::array();
  for (const FaultRule& rule : f.Rules) rules.push_back(FaultRuleJson(rule));
  return {
      {"rate", f.Rate},           {"statuses", f.Statuses},  {"malformed_rate", f.MalformedRate},
      {"delay_ms", f.DelayMs},    {"hang_rate", f.HangRate}, {"hang_ms", f.HangMs},
      {"rules", std::move(rules)}};
}

// POST /_sim/resetting: body {"on": true or false}.
Answer ControlResetting(Game& game, const Json& body) {
  if (!body.contains("on") || !body["on"].is_boolean()) {
    return Refuse(400, code::kBadRequest, "on must be true or false");
  }
  // This route can also switch the reset off again, since Route exempts control routes from the
  // refusal it gives during one.
  game.SetResetting(body["on"].get<bool>());
  return Ok({{"on", body["on"]}});
}

// GET /_sim/ledger?agent=SYMBOL
Answer ControlLedger(Game& game, const std::multimap<std::string, std::string>& query) {
  auto agent = query.find("agent");
  if (agent == query.end() || agent->second.empty()) {
    return Refuse(400, code::kBadRequest, "agent (an agent symbol) is required");
  }
  return game.AgentLedger(agent->second);
}

// A fleet as `cargo:speed:fuel` hulls separated by commas; nothing when malformed.
std::optional<std::vector<FleetHull>> ParseFleet(const std::string& text) {
  std::vector<FleetHull> fleet;
  size_t start = 0;
  // The <= lets a trailing comma produce one more, empty hull, which then fails to parse:
  // "40:30:400," is refused rather than read as one ship. "40:30:400,80:10:0" gives two hulls.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view hull(text.data() + start, end - start);
    int fields[3] = {0, 0, 0};
    const char* p = hull.data();
    const char* last = hull.data() + hull.size();
    for (int i = 0; i < 3; ++i) {
      auto [next, ec] = std::from_chars(p, last, fields[i]);
      if (ec != std::errc() || next == p) return std::nullopt;
      p = next;
      // A colon must follow the first and second number; after the third, the check below wants
      // the end of the hull.
      if (i < 2) {
        if (p == last || *p != ':') return std::nullopt;
        ++p;
      }
    }
    // p != last refuses leftovers such as a fourth field in "40:30:400:1". Cargo and speed start
    // at 1, while fuel may be 0.
    if (p != last || fields[0] < 1 || fields[1] < 1 || fields[2] < 0) return std::nullopt;
    fleet.push_back(FleetHull{.Cargo = fields[0], .Speed = fields[1], .FuelCapacity = fields[2]});
    if (end == text.size()) break;
    start = end + 1;
  }
  if (fleet.empty() || fleet.size() > 100) return std::nullopt;
  return fleet;
}

// The query of GET /_sim/oracle: agent, cargo and speed, optional fuel and ships; or
// agent and fleet (each ship's hull), which takes the place of cargo, speed and ships.
core::Result<OracleQuery> ParseOracleQuery(const std::multimap<std::string, std::string>& query) {
  auto agent = query.find("agent");
  if (auto fleet_text = query.find("fleet"); fleet_text != query.end()) {
    // Only ships is refused beside fleet; cargo, speed and fuel in the same query are simply not
    // read.
    if (query.count("ships") > 0) return core::Fail("fleet and ships exclude each other");
    std::optional<std::vector<FleetHull>> fleet = ParseFleet(fleet_text->second);
    if (agent == query.end() || !fleet) {
      return core::Fail(
          "agent, and fleet as 1 to 100 hulls cargo:speed:fuel separated by commas (cargo and "
          "speed from 1, fuel from 0), are required");
    }
    const FleetHull& first = fleet->front();
    // The first hull also fills the single-ship fields. first refers into *fleet, so Fleet must
    // stay the last initializer: they run in order, and the move would leave first dangling for
    // any that followed.
    return OracleQuery{.Agent = agent->second,
                       .Cargo = first.Cargo,
                       .Speed = first.Speed,
                       .FuelCapacity = first.FuelCapacity,
                       .Fleet = std::move(*fleet)};
  }
  // The fallback 0 makes an absent cargo or speed fail the < 1 test below, so missing and
  // non-positive values get the same refusal.
  std::optional<int> cargo = QueryInt(query, "cargo", 0);
  std::optional<int> speed = QueryInt(query, "speed", 0);
  std::optional<int> fuel = QueryInt(query, "fuel", 400);
  std::optional<int> ships = QueryInt(query, "ships", 0);
  if (agent == query.end() || !cargo || !speed || *cargo < 1 || *speed < 1) {
    return core::Fail("agent, and cargo and speed as positive whole numbers, are required");
  }
  // An absent ships gives 0 and passes, while an explicit ships=0 is refused; the count() test
  // tells the two apart. An absent fuel becomes 400.
  if (!fuel || *fuel < 0 || !ships || *ships < 0 || *ships > 100 ||
      (query.count("ships") > 0 && *ships < 1)) {
    return core::Fail("fuel must be a whole number from 0, ships one from 1 to 100");
  }
  return OracleQuery{.Agent = agent->second,
                     .Cargo = *cargo,
                     .Speed = *speed,
                     .FuelCapacity = *fuel,
                     .Ships = *ships};
}

Answer ControlOracle(Game& game, const std::multimap<std::string, std::string>& query) {
  core::Result<OracleQuery> q = ParseOracleQuery(query);
  if (!q) return Refuse(400, code::kBadRequest, q.error().Message());
  return game.Oracle(*q);
}

}  // namespace

bool PathMatches(std::string_view pattern, std::string_view path) {
  std::vector<std::string> want = Split(std::string(pattern));
  std::vector<std::string> got = Split(std::string(path));
  for (size_t i = 0; i < want.size(); ++i) {
    // Must come before the length test below, or a final "**" could not match zero segments.
    if (want[i] == "**" && i + 1 == want.size()) return true;
    if (i >= got.size()) return false;
    if (want[i] != "*" && want[i] != got[i]) return false;
  }
  // Without a final "**" the path may not be longer than the pattern: "/v2/my" does not match
  // "/v2/my/ships".
  return want.size() == got.size();
}

// The fault generator is seeded from the universe's seed, mixed with a constant so that it differs
// from the seed itself. started_ is cut to whole milliseconds and is the base of the uptime in
// SimStats.
Api::Api(Game& game, RateLimiter& limiter, Stats& stats, core::Clock& clock)
    : game_(game),
      limiter_(limiter),
      stats_(stats),
      clock_(clock),
      fault_rng_(game.GetUniverse().Seed ^ 0xFA017FA017ULL),
      started_(std::chrono::floor<std::chrono::milliseconds>(clock.Now())) {}

// Builds only the body text, in the same shape as a route's refusal; the caller sends the status.
// 404 maps to kNotFound, 500 and above to kInternal, all else to kBadRequest.
std::string Api::ErrorText(int status) {
  int c = status == 404 ? code::kNotFound : status >= 500 ? code::kInternal : code::kBadRequest;
  return Refuse(status, c, fmt::format("request refused by the server ({})", status)).Body.dump();
}

// Answers one request. A call that reaches Route is counted under its route's name, also when it
// is slowed or its answer dropped.
ApiResponse Api::Handle(const ApiRequest& request) {
  if (request.Path == "/_sim/ping") {
    // Liveness, for scripts and the server's own warm-up; not counted.
    return ApiResponse{200, {}, R"({"ok":true})"};
  }
  // Faults strike game calls only. All but one kind strike before the call reaches
  // the game, so such a faulted call changes nothing in the universe; the exception
  // performs the call and then withholds its answer.
  std::optional<ApiResponse> faulted;
  bool drop_after = false;
  int delay_ms = 0;
  int slow_ms = 0;
  if (request.Path.rfind("/v2", 0) == 0) {
    // Guards the setting, the countdown of its rules and the generator. The lock ends with this
    // block, so calls do not wait for each other while Route runs.
    core::MutexLock lock(faults_mu_);
    delay_ms = faults_.DelayMs;
    std::optional<FaultRule> aimed;
    // The first matching rule with uses left wins, so list order matters. The loop takes rules by
    // reference because the countdown must reach the shared setting; a spent rule stays in the
    // list and is skipped.
    for (FaultRule& rule : faults_.Rules) {
      if (rule.Remaining > 0 && (rule.Method == "*" || rule.Method == request.Method) &&
          PathMatches(rule.Path, request.Path)) {
        --rule.Remaining;
        // A copy, because only the decision is needed once the rule has been counted.
        aimed = rule;
        break;
      }
    }
    // A matching rule replaces the random faults for this call; no number is drawn then.
    if (aimed) {
      if (aimed->Mode == FaultMode::kPerformThenDrop) {
        drop_after = true;
      } else if (aimed->Mode == FaultMode::kSlow) {
        slow_ms = aimed->HangMs;
      } else {
        faulted = FaultAnswer(aimed->Mode, aimed->Status, aimed->HangMs);
      }
    } else {
      // One draw decides among all random faults, each rate being a band that starts where the
      // last one ended. With rates 0.2, 0.1 and 0.1, u = 0.25 is past 0.2 but under 0.3, so the
      // answer is malformed; 0.35 hangs and 0.5 goes through.
      double u = fault_rng_.Unit();
      double edge = faults_.Rate;
      if (u < edge && !faults_.Statuses.empty()) {
        faulted = FaultAnswer(FaultMode::kStatus, fault_rng_.Pick(faults_.Statuses), 0);
      } else if (u < (edge += faults_.MalformedRate)) {
        faulted = FaultAnswer(FaultMode::kMalformed, 0, 0);
      } else if (u < (edge += faults_.HangRate)) {
        faulted = FaultAnswer(FaultMode::kHang, 0, faults_.HangMs);
      }
    }
  }
  // Returns before Route, so the call meets no token check and uses up none of the caller's rate.
  // It is counted under "fault", not under its route.
  if (faulted) {
    stats_.Count("fault", faulted->Status, 0);
    faulted->DelayMs = delay_ms;
    return *faulted;
  }
  Routed r = Route(request);
  stats_.Count(r.Route, r.Answer.Status, r.Answer.Code);
  ApiResponse out{r.Answer.Status, std::move(r.Headers), r.Answer.Body.dump()};
  // A slow rule adds its wait to the general delay: delay_ms 100 and hang_ms 2000 give 2100.
  out.DelayMs = delay_ms + slow_ms;
  if (drop_after) out.HangMs = 0;
  return out;
}

// Builds the answer that stands in for the game's. Handle asks it for the status, malformed and
// hang kinds; slow and perform-then-drop it carries out itself around a real call.
ApiResponse Api::FaultAnswer(FaultMode mode, int status, int hang_ms) {
  switch (mode) {
    case FaultMode::kStatus: {
      int c = status == 429   ? code::kRateLimited
              : status >= 500 ? code::kInternal
                              : code::kBadRequest;
      ApiResponse out{
          status, {}, Refuse(status, c, "the server failed to handle this call").Body.dump()};
      // Gives an injected 429 part of the headers that Route sends with a real one, so a client
      // that waits by Retry-After can do so.
      if (status == 429) out.Headers = {{"Retry-After", "1"}, {"x-ratelimit-type", "AGENT"}};
      return out;
    }
    case FaultMode::kMalformed: {
      std::string whole =
          Json{{"data", {{"symbol", "CUT-OFF"}, {"note", "this answer never ends"}}}}.dump();
      // Half of the text lacks the closing braces, so it cannot parse as JSON, although the status
      // says success.
      return ApiResponse{200, {}, whole.substr(0, whole.size() / 2)};
    }
    case FaultMode::kHang:
    case FaultMode::kSlow:
    case FaultMode::kPerformThenDrop: {
      ApiResponse out{200, {}, ""};
      out.HangMs = hang_ms;
      return out;
    }
  }
  // Reached only by a mode value outside the enumerators, since each case above returns.
  return ApiResponse{500, {}, ErrorText(500)};
}

// What a handler gets to see of a call. Request is a reference, so a Call must not outlive the
// request. Route fills it in steps: Body stays an empty object and Paging its default unless the
// route asks for them, and Token is empty on public and control routes.
struct Api::Call {
  const ApiRequest& Request;
  std::vector<std::string> Params;  // the {placeholders} of the pattern, in order
  std::string Token;
  Json Body;
  sim::Paging Paging;
};

// One entry of the route table. Without Paged, page and limit in the query are ignored; without
// HasBody, a body that is sent is neither parsed nor refused. Auth is written sim::Auth because
// the member has the same name as its type.
struct Api::RouteDef {
  std::string Method;
  std::vector<std::string> Pattern;  // path segments after the root; "{x}" matches any
  sim::Auth Auth;
  bool Paged;
  bool HasBody;
  std::function<Answer(Api&, const Call&)> Run;
  std::string Name;  // "METHOD /pattern", the key of the statistics
};

// Built on the first call and constant afterwards, so threads may read it without a lock and Route
// may keep pointers to its entries. The first entry that fits path and method wins.
const std::vector<Api::RouteDef>& Api::RouteTable() {
  static const std::vector<RouteDef> routes = [] {
    std::vector<RouteDef> r;
    // A route answered with the server's own state.
    auto serve = [&](std::string method, std::string pattern, Auth auth, bool paged, bool has_body,
                     std::function<Answer(Api&, const Call&)> run) {
      // The name has to be built before method is moved into the entry below.
      std::string name = method + " /" + pattern;
      r.push_back(RouteDef{std::move(method), Segments(pattern), auth, paged, has_body,
                           std::move(run), std::move(name)});
    };
    // A route the game answers.
    auto add = [&](std::string method, std::string pattern, Auth auth, bool paged, bool has_body,
                   std::function<Answer(Game&, const Call&)> run) {
      // Wraps a game handler to fit the table's signature. The stored lambda owns run, because the
      // add and serve helpers are gone once the table is built.
      serve(std::move(method), std::move(pattern), auth, paged, has_body,
            [run = std::move(run)](Api& api, const Call& c) { return run(api.game_, c); });
    };

    // The game's routes.
    add("GET", "v2", Auth::kNone, false, false, [](Game& g, const Call&) { return g.Status(); });
    add("POST", "v2/register", Auth::kAccount, false, true,
        [](Game& g, const Call& c) { return g.Register(c.Token, c.Body); });
    add("GET", "v2/my/agent", Auth::kAgent, false, false,
        [](Game& g, const Call& c) { return g.GetAgent(c.Token); });
    add("GET", "v2/my/ships", Auth::kAgent, true, false,
        [](Game& g, const Call& c) { return g.ListShips(c.Token, c.Paging); });
    add("GET", "v2/my/ships/{ship}", Auth::kAgent, false, false,
        [](Game& g, const Call& c) { return g.GetShip(c.Token, c.Params[0]); });
    add("GET", "v2/my/ships/{ship}/nav", Auth::kAgent, false, false,
        [](Game& g, const Call& c) { return g.GetNav(c.Token, c.Params[0]); });
    add("PATCH", "v2/my/ships/{ship}/nav", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.PatchNav(c.Token, c.Params[0], c.Body); });
    add("GET", "v2/my/ships/{ship}/cargo", Auth::kAgent, false, false,
        [](Game& g, const Call& c) { return g.GetCargo(c.Token, c.Params[0]); });
    add("POST", "v2/my/ships/{ship}/orbit", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Orbit(c.Token, c.Params[0]); });
    add("POST", "v2/my/ships/{ship}/dock", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Dock(c.Token, c.Params[0]); });
    add("POST", "v2/my/ships/{ship}/navigate", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Navigate(c.Token, c.Params[0], c.Body); });
    add("POST", "v2/my/ships/{ship}/refuel", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Refuel(c.Token, c.Params[0], c.Body); });
    add("POST", "v2/my/ships/{ship}/purchase", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Purchase(c.Token, c.Params[0], c.Body); });
    add("POST", "v2/my/ships/{ship}/sell", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Sell(c.Token, c.Params[0], c.Body); });
    add("POST", "v2/my/ships/{ship}/jettison", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Jettison(c.Token, c.Params[0], c.Body); });
    add("POST", "v2/my/ships", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.PurchaseShip(c.Token, c.Body); });
    // This route and the next share one handler; the last argument is true only for the one ending
    // in survey.
    add("POST", "v2/my/ships/{ship}/extract", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Extract(c.Token, c.Params[0], c.Body, false); });
    add("POST", "v2/my/ships/{ship}/extract/survey", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Extract(c.Token, c.Params[0], c.Body, true); });
    add("POST", "v2/my/ships/{ship}/survey", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.CreateSurvey(c.Token, c.Params[0]); });
    add("POST", "v2/my/ships/{ship}/siphon", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.Siphon(c.Token, c.Params[0]); });
    add("POST", "v2/my/contracts/{id}/accept", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.AcceptContract(c.Token, c.Params[0]); });
    add("POST", "v2/my/contracts/{id}/deliver", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.DeliverContract(c.Token, c.Params[0], c.Body); });
    add("POST", "v2/my/contracts/{id}/fulfill", Auth::kAgent, false, true,
        [](Game& g, const Call& c) { return g.FulfillContract(c.Token, c.Params[0]); });
    add("GET", "v2/my/contracts", Auth::kAgent, true, false,
        [](Game& g, const Call& c) { return g.ListContracts(c.Token, c.Paging); });
    add("GET", "v2/my/contracts/{id}", Auth::kAgent, false, false,
        [](Game& g, const Call& c) { return g.GetContract(c.Token, c.Params[0]); });
    // The handler takes no token here, so a sent one matters only to Route, which checks it and
    // charges its rate.
    add("GET", "v2/systems/{system}", Auth::kMaybeAgent, false, false,
        [](Game& g, const Call& c) { return g.GetSystem(c.Params[0]); });
    add("GET", "v2/systems/{system}/waypoints", Auth::kMaybeAgent, true, false,
        [](Game& g, const Call& c) {
          auto type = c.Request.Query.find("type");
          std::vector<std::string> traits;
          auto [b, e] = c.Request.Query.equal_range("traits");
          for (auto it = b; it != e; ++it) {
            // Traits may come as one comma-separated value or as repeated keys.
            const std::string& t = it->second;
            size_t start = 0;
            while (start <= t.size()) {
              size_t comma = t.find(',', start);
              if (comma == std::string::npos) comma = t.size();
              // Empty pieces are dropped: "A,,B" gives A and B, and traits=A,B with traits=C gives
              // all three.
              if (comma > start) traits.push_back(t.substr(start, comma - start));
              start = comma + 1;
            }
          }
          return g.ListWaypoints(c.Params[0], c.Paging,
                                 type == c.Request.Query.end() ? "" : type->second, traits);
        });
    add("GET", "v2/systems/{system}/waypoints/{waypoint}", Auth::kMaybeAgent, false, false,
        [](Game& g, const Call& c) { return g.GetWaypoint(c.Params[0], c.Params[1]); });
    add("GET", "v2/systems/{system}/waypoints/{waypoint}/market", Auth::kMaybeAgent, false, false,
        [](Game& g, const Call& c) { return g.GetMarket(c.Token, c.Params[0], c.Params[1]); });
    add("GET", "v2/systems/{system}/waypoints/{waypoint}/shipyard", Auth::kMaybeAgent, false, false,
        [](Game& g, const Call& c) { return g.GetShipyard(c.Token, c.Params[0], c.Params[1]); });

    // The control routes, for tests and tools on this machine (see the README).
    serve("GET", "_sim/stats", Auth::kControl, false, false, [](Api& api, const Call&) {
      // Built directly rather than with Ok, so the figures stand at the top of the body, not under
      // "data".
      return Answer{200, api.SimStats(), 0};
    });
    add("POST", "_sim/reset", Auth::kControl, false, true,
        [](Game& g, const Call& c) { return g.ResetUniverse(c.Body); });
    add("POST", "_sim/resetting", Auth::kControl, false, true,
        [](Game& g, const Call& c) { return ControlResetting(g, c.Body); });
    add("POST", "_sim/next-reset", Auth::kControl, false, true,
        [](Game& g, const Call& c) { return g.SetNextReset(c.Body); });
    // The fault routes go through serve because the setting belongs to Api, not to the game.
    serve("GET", "_sim/faults", Auth::kControl, false, false,
          [](Api& api, const Call&) { return api.ShowFaults(); });
    serve("POST", "_sim/faults", Auth::kControl, false, true,
          [](Api& api, const Call& c) { return api.SetFaults(c.Body); });
    add("GET", "_sim/ledger", Auth::kControl, false, false,
        [](Game& g, const Call& c) { return ControlLedger(g, c.Request.Query); });
    add("GET", "_sim/oracle", Auth::kControl, false, false,
        [](Game& g, const Call& c) { return ControlOracle(g, c.Request.Query); });
    return r;
  }();
  return routes;
}

// Holds the lock while the JSON is built, as Handle may be lowering the rules' remaining counts.
Answer Api::ShowFaults() {
  core::MutexLock lock(faults_mu_);
  return Ok(FaultsJson(faults_));
}

// The body is parsed in full before the lock is taken, so a refused body leaves the current
// setting as it was. An accepted one replaces everything: members left out take their defaults,
// not their earlier values.
Answer Api::SetFaults(const Json& body) {
  core::Result<Faults> f = ParseFaults(body);
  if (!f) return Refuse(400, code::kBadRequest, f.error().Message());
  {
    core::MutexLock lock(faults_mu_);
    faults_ = std::move(*f);
  }
  // ShowFaults takes faults_mu_ itself, so the block above must have released it first.
  return ShowFaults();
}

// The checks run in a fixed order: path, loopback, method, reset, token, rate, paging, body. The
// first to fail decides the answer, so a call with bad paging has already used up some of its
// agent's rate.
Api::Routed Api::Route(const ApiRequest& request) {
  std::vector<std::string> parts = Split(request.Path);
  // One statistics key per method for all calls without a route, so unknown paths do not each add
  // a key.
  const std::string unmatched = request.Method + " (unmatched)";

  std::vector<std::string> params;
  const RouteDef* def = nullptr;
  bool control = false;
  std::string allowed;
  for (const RouteDef& d : RouteTable()) {
    if (!Matches(d.Pattern, parts, params)) continue;
    // Set on a path match even when the method differs, so the loopback test below also covers
    // wrong methods. It keeps the last match's value, so entries sharing a path must agree on
    // being control routes.
    control = d.Auth == Auth::kControl;
    if (d.Method == request.Method) {
      def = &d;
      // Stopping here also keeps params as filled for this entry; another Matches call would clear
      // them.
      break;
    }
    // Gathers the methods the path does accept, for the Allow header: DELETE on /v2/my/ships
    // yields "GET, POST".
    allowed += allowed.empty() ? d.Method : ", " + d.Method;
  }
  // A control path answers this machine alone, whatever the method.
  if (control && !request.FromLoopback) {
    return {def != nullptr ? def->Name : unmatched,
            Refuse(403, code::kNotFound, "the control routes answer loopback clients only"),
            {}};
  }
  if (def == nullptr) {
    if (!allowed.empty()) {
      return {unmatched,
              Refuse(405, code::kMethodNotAllowed, "method not allowed"),
              {{"Allow", allowed}}};
    }
    return {unmatched, Refuse(404, code::kNotFound, "no such route"), {}};
  }

  // Tested before the token, so during a reset a client gets a 503 rather than a 401 about its
  // token. Control routes stay open, as one of them ends the reset.
  if (def->Auth != Auth::kControl && game_.Resetting()) {
    return {
        def->Name,
        Refuse(503, code::kResetting, "the universe is being reset; come back in a few minutes"),
        {}};
  }
  Call call{request, params, Bearer(request.Authorization), Json::object(), Paging{}};
  // A token sent to a public or control route is dropped, so it is neither checked nor passed on.
  if (def->Auth == Auth::kNone || def->Auth == Auth::kControl) call.Token.clear();
  if (def->Auth == Auth::kAgent && call.Token.empty()) {
    return {def->Name, Refuse(401, code::kMissingToken, "an agent bearer token is required"), {}};
  }
  if ((def->Auth == Auth::kAgent || def->Auth == Auth::kMaybeAgent) && !call.Token.empty()) {
    if (!game_.KnowsToken(call.Token)) {
      // A token from before a reset gets its own code, so that a client can tell it must register
      // again from having sent a wrong token.
      if (game_.IsRetiredToken(call.Token)) {
        return {def->Name,
                Refuse(401, code::kTokenFromEarlierUniverse,
                       "this token belongs to an earlier universe; register again"),
                {}};
      }
      return {def->Name, Refuse(401, code::kUnknownToken, "agent token is not recognised"), {}};
    }
    // Limits are kept per token and only known tokens get this far. Public calls, registration and
    // anonymous reads are not limited here.
    RateLimiter::Verdict v = limiter_.Take(call.Token);
    if (!v.Allowed) {
      double wait = std::chrono::duration<double>(v.Wait).count();
      // The header carries whole seconds, rounded up and at least 1, so a client does not come
      // back too early: a wait of 2.1 s gives 3 and 0.3 s gives 1. The body's retryAfter keeps the
      // fraction.
      long long retry = std::max(1LL, static_cast<long long>(std::ceil(wait)));
      // Rounded up to the millisecond, so the stated moment is not before the wait is over.
      core::TimePoint reset = std::chrono::ceil<std::chrono::milliseconds>(clock_.Now() + v.Wait);
      std::string limit = fmt::format("{:g}", limiter_.Rate());
      Answer a = Refuse(429, code::kRateLimited, "rate limit exceeded; slow down",
                        {{"type", "AGENT"},
                         {"retryAfter", wait},
                         {"limitPerSecond", limiter_.Rate()},
                         {"limitBurst", limiter_.Burst()},
                         {"reset", TimeText(reset)}});
      return {def->Name,
              std::move(a),
              {{"Retry-After", std::to_string(retry)},
               {"x-ratelimit-type", "AGENT"},
               {"x-ratelimit-limit-per-second", limit},
               {"x-ratelimit-limit-burst", fmt::format("{:g}", limiter_.Burst())},
               {"x-ratelimit-remaining", "0"},
               {"x-ratelimit-reset", TimeText(reset)}}};
    }
  }

  if (def->Paged) {
    std::optional<int> page = QueryInt(request.Query, "page", 1);
    std::optional<int> limit = QueryInt(request.Query, "limit", 10);
    // Values out of range are refused, not clamped: limit=21 gives a 400. Absent ones become page
    // 1 and limit 10.
    if (!page || !limit || *page < 1 || *limit < 1 || *limit > 20) {
      return {def->Name,
              Refuse(400, code::kBadPaging, "page must be at least 1 and limit between 1 and 20"),
              {}};
    }
    call.Paging = Paging{*page, *limit};
  }
  if (def->HasBody) {
    // A blank body counts as an empty object, so actions without arguments, such as orbit, can be
    // posted with no body.
    bool blank = request.Body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank) {
      // The parser recurses once per level: a body of "[[[[..." must not exhaust the
      // stack of the thread serving it.
      if (!core::CheckJSONDepth(request.Body)) {
        return {def->Name,
                Refuse(400, code::kBadRequest, "the request body must be a JSON object"),
                {}};
      }
      // The last argument turns exceptions off: bad JSON comes back as a discarded value. Valid
      // JSON that is not an object, such as "[1]", is refused as well, so handlers can rely on
      // getting an object.
      call.Body = Json::parse(request.Body, nullptr, false);
      if (call.Body.is_discarded() || !call.Body.is_object()) {
        return {def->Name,
                Refuse(400, code::kBadRequest, "the request body must be a JSON object"),
                {}};
      }
    }
  }
  // Handlers index Params without a check, so the pattern must have as many placeholders as its
  // handler reads.
  return {def->Name, def->Run(*this, call), {}};
}

// Gathers the body of GET /_sim/stats from the limiter, the statistics and the game. Handle counts
// a call only after Route returns, so the request that asks is not yet in its own figures.
Json Api::SimStats() {
  core::TimePoint now = clock_.Now();
  const GameConfig& cfg = game_.Config();
  Json server = {{"startedAt", TimeText(started_)},
                 {"uptimeSeconds", std::chrono::duration<double>(now - started_).count()},
                 {"seed", game_.GetUniverse().Seed},
                 {"system", game_.GetUniverse().System},
                 {"timeScale", cfg.TimeScale},
                 {"timeline", cfg.Timeline.empty() ? Json(nullptr) : Json(cfg.Timeline)},
                 {"resetDate", game_.ResetDate()},
                 {"ratePerSecond", limiter_.Rate()},
                 {"burst", limiter_.Burst()}};
  return Json{
      {"server", std::move(server)}, {"calls", stats_.Snapshot()}, {"agents", game_.AgentStats()}};
}

}  // namespace sim
