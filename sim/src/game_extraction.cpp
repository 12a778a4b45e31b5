// Extraction: mining asteroids (with or without a survey), surveying them, and
// siphoning gas giants. Each leaves the ship cooling down.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "src/codes.h"
#include "src/game.h"
#include "src/game_helpers.h"
#include "src/hulls.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

namespace {

// Cooldown lengths are in game seconds; StartCooldown scales them.
constexpr double kExtractCooldown = 70.0;
constexpr double kSurveyCooldown = 60.0;
constexpr double kSiphonCooldown = 70.0;

// Every name must be in the catalogue, since the result of GoodIndex is dereferenced untested.
std::vector<int> GoodsNamed(std::initializer_list<const char*> names) {
  std::vector<int> out;
  for (const char* n : names) out.push_back(*GoodIndex(n));
  return out;
}

// The names are looked up on the first call only. The list then lives as long as the program, so
// returning a reference is fine.
const std::vector<int>& GasGoods() {
  static const std::vector<int> goods =
      GoodsNamed({"LIQUID_HYDROGEN", "LIQUID_NITROGEN", "HYDROCARBON"});
  return goods;
}

// Extra units per extraction and extractions allowed, by survey size.
int SurveyBonus(const std::string& size) {
  // Any size other than LARGE or MODERATE counts as the smallest.
  return size == "LARGE" ? 4 : size == "MODERATE" ? 2 : 1;
}
int SurveyUses(const std::string& size) {
  return size == "LARGE" ? 10 : size == "MODERATE" ? 7 : 4;
}

Json YieldJson(const Ship& s, int good, int units) {
  return Json{
      {"shipSymbol", s.Symbol},
      {"yield", {{"symbol", GoodCatalog()[static_cast<size_t>(good)].Symbol}, {"units", units}}}};
}

// UsesLeft is not shown. A good that occurs several times in Deposits is listed as often, so the
// answer reveals how the draw is weighted.
Json SurveyJson(const Survey& sv) {
  Json deposits = Json::array();
  for (int g : sv.Deposits)
    deposits.push_back({{"symbol", GoodCatalog()[static_cast<size_t>(g)].Symbol}});
  return Json{{"signature", sv.Signature},
              {"symbol", sv.Waypoint},
              {"deposits", std::move(deposits)},
              {"expiration", TimeText(sv.Expiration)},
              {"size", sv.Size}};
}

}  // namespace

namespace game_helpers {

bool IsAsteroid(const Waypoint& w) {
  return w.Type == "ASTEROID" || w.Type == "ENGINEERED_ASTEROID";
}

// An asteroid without any deposit trait still gives sand and ice.
std::vector<int> DepositsAt(const Waypoint& w) {
  // Traits add up: a waypoint with mineral deposits and ice crystals yields four goods, silicon,
  // sand, ice water and ammonia ice.
  std::vector<int> out;
  auto add = [&](std::initializer_list<const char*> names) {
    for (int g : GoodsNamed(names)) out.push_back(g);
  };
  if (w.HasTrait("COMMON_METAL_DEPOSITS")) add({"IRON_ORE", "COPPER_ORE", "ALUMINUM_ORE"});
  if (w.HasTrait("MINERAL_DEPOSITS")) add({"SILICON_CRYSTALS", "QUARTZ_SAND"});
  if (w.HasTrait("PRECIOUS_METAL_DEPOSITS")) add({"PRECIOUS_STONES"});
  if (w.HasTrait("ICE_CRYSTALS")) add({"ICE_WATER", "AMMONIA_ICE"});
  // Keeps the result from ever being empty; callers draw from it without checking.
  if (out.empty()) add({"QUARTZ_SAND", "ICE_WATER"});
  return out;
}

}  // namespace game_helpers

// The common gate of Extract, CreateSurvey and Siphon; nullopt means the ship may act. Transit is
// tested first because its answer carries the arrival time. At the exact instant of CooldownUntil
// the ship is ready again.
std::optional<Answer> Game::NotReadyToAct(const Ship& s, TimePoint now) {
  if (s.Status == NavStatus::kInTransit) return InTransit(s, now);
  if (s.Status == NavStatus::kDocked) {
    return Refuse(400, code::kNotInOrbit, "ship is docked; it must be in orbit for this");
  }
  if (now < s.CooldownUntil) {
    return Refuse(409, code::kBadRequest, "ship is still cooling down",
                  {{"cooldown", CooldownJson(s, now)}});
  }
  return std::nullopt;
}

void Game::StartCooldown(Ship& s, TimePoint now, double game_seconds) {
  s.CooldownUntil = ToMillis(now + Scaled(game_seconds));
  s.CooldownLength = s.CooldownUntil - now;
}

// With survey_at_top the whole body is the survey; otherwise it is looked for in the "survey"
// member, where absent or null means mining without one. Either way the body supplies just the
// signature: deposits, size and expiry come from the stored copy in surveys_.
Answer Game::Extract(std::string_view token, std::string_view ship, const Json& body,
                     bool survey_at_top) {
  std::optional<Json> wanted;
  if (survey_at_top) {
    wanted = body;
  } else if (body.is_object() && body.contains("survey") && !body["survey"].is_null()) {
    wanted = body["survey"];
  }
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  std::optional<std::string> signature;
  // Tested after Locate, so a refusal about the ship comes before a complaint about the survey.
  if (wanted) {
    signature = StringMember(*wanted, "signature");
    if (!signature) return BadRequest("the survey needs its signature");
  }
  Ship& s = *at.Ship;
  if (auto refusal = NotReadyToAct(s, now)) return *refusal;
  // MountStrength doubles as the test for the mount: 0 is read as having none.
  int strength = MountStrength(s.Kind, "MINING_LASER");
  if (strength == 0) return Refuse(400, code::kMissingMount, "ship has no mining laser");
  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  if (here == nullptr || !IsAsteroid(*here)) {
    return Refuse(400, code::kCannotExtractHere, "only asteroids can be mined");
  }
  Survey* survey = nullptr;
  if (signature) {
    auto it = surveys_.find(*signature);
    // A survey is tied to its waypoint alone. Nothing here asks which ship or agent made it.
    if (it == surveys_.end() || it->second.Waypoint != s.Waypoint) {
      return Refuse(400, code::kSurveyInvalid, "no such survey of this waypoint");
    }
    if (now >= it->second.Expiration)
      return Refuse(400, code::kSurveyInvalid, "the survey has expired");
    if (it->second.UsesLeft <= 0)
      return Refuse(400, code::kSurveyInvalid, "the survey is exhausted");
    // Points into surveys_, so nothing may be added to or erased from that container until the
    // last use below.
    survey = &it->second;
  }
  // Settled before anything is drawn or spent, so a full hold costs neither a survey use nor a
  // cooldown.
  int room = s.CargoCapacity - s.CargoUnits();
  if (room <= 0) return Refuse(400, code::kCargoFull, "the cargo hold is full");
  // A survey repeats its main good in Deposits, so drawing from it favours that good; without a
  // survey the draw is from the plain list of the ground.
  int good = survey != nullptr ? rng_.Pick(survey->Deposits) : rng_.Pick(DepositsAt(*here));
  // Strength 10 with a LARGE survey starts from 10 + 4 = 14 and adds a draw between 0 and 10.
  int units =
      strength + rng_.Int(0, strength) + (survey != nullptr ? SurveyBonus(survey->Size) : 0);
  // What does not fit is lost: with room for 12, those 14 or more become 12. The survey use and
  // the cooldown are still charged in full.
  units = std::min(units, room);
  if (survey != nullptr) --survey->UsesLeft;
  s.AddCargo(good, units);
  StartCooldown(s, now, kExtractCooldown);
  return Ok({{"extraction", YieldJson(s, good, units)},
             {"cooldown", CooldownJson(s, now)},
             {"cargo", CargoJson(s)},
             {"modifiers", Json::array()},
             {"events", Json::array()}},
            201);
}

Answer Game::CreateSurvey(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  if (auto refusal = NotReadyToAct(s, now)) return *refusal;
  int strength = MountStrength(s.Kind, "SURVEYOR");
  if (strength == 0) return Refuse(400, code::kMissingMount, "ship has no surveyor");
  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  if (here == nullptr || !IsAsteroid(*here)) {
    return Refuse(400, code::kCannotExtractHere, "only asteroids can be surveyed");
  }
  // Expired surveys are cleared out when a new one is made, which keeps surveys_ from growing
  // without end. Extract does not depend on this, as it tests the expiry itself.
  std::erase_if(surveys_, [&](const auto& kv) { return now >= kv.second.Expiration; });
  const std::vector<int> deposits = DepositsAt(*here);
  Json out = Json::array();
  // A stronger surveyor raises the upper limit: with strength 2 the limit is 3 surveys.
  int count = rng_.Int(1, 1 + strength);
  for (int i = 0; i < count; ++i) {
    Survey sv;
    // The mask keeps 24 bits, which always fit the six hex digits of the format; a value of 0x1F3
    // is written 0001F3.
    sv.Signature = fmt::format("{}-{:06X}", s.Waypoint, rng_.Next() & 0xFFFFFFu);
    sv.Waypoint = s.Waypoint;
    // Rolls 1 to 50 give SMALL, 51 to 85 MODERATE and 86 to 100 LARGE: chances of 50, 35 and 15
    // percent.
    int roll = rng_.Int(1, 100);
    sv.Size = roll <= 50 ? "SMALL" : roll <= 85 ? "MODERATE" : "LARGE";
    sv.UsesLeft = SurveyUses(sv.Size);
    // One deposit dominates the survey; the rest are drawn from the whole ground.
    int main_good = rng_.Pick(deposits);
    int n = rng_.Int(4, 7);
    // Even positions take the main good, so it fills at least half the list: 2 of 4, 3 of 5, 4 of
    // 7. The other positions may draw it as well.
    for (int k = 0; k < n; ++k) sv.Deposits.push_back(k % 2 == 0 ? main_good : rng_.Pick(deposits));
    // Each survey draws its own life, between 15 and 45 game minutes.
    sv.Expiration = ToMillis(now + Scaled(rng_.Int(900, 2700)));
    // Written to the answer before the next line moves sv away.
    out.push_back(SurveyJson(sv));
    surveys_[sv.Signature] = std::move(sv);
  }
  StartCooldown(s, now, kSurveyCooldown);
  return Ok({{"cooldown", CooldownJson(s, now)}, {"surveys", std::move(out)}}, 201);
}

Answer Game::Siphon(std::string_view token, std::string_view ship) {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  if (auto refusal = NotReadyToAct(s, now)) return *refusal;
  int strength = MountStrength(s.Kind, "SIPHON");
  if (strength == 0) return Refuse(400, code::kMissingMount, "ship has no gas siphon");
  const Waypoint* here = universe_.FindWaypoint(s.Waypoint);
  if (here == nullptr || here->Type != "GAS_GIANT") {
    return Refuse(400, code::kCannotExtractHere, "only gas giants can be siphoned");
  }
  int room = s.CargoCapacity - s.CargoUnits();
  if (room <= 0) return Refuse(400, code::kCargoFull, "the cargo hold is full");
  // The ground plays no part here: every gas giant offers the same three goods.
  int good = rng_.Pick(GasGoods());
  // Strength 10 gives 10 plus a draw between 0 and 10, cut to the free room; the surplus is lost.
  int units = std::min(room, strength + rng_.Int(0, strength));
  s.AddCargo(good, units);
  // Reached only after gas has been stored; a refused attempt starts no cooldown.
  StartCooldown(s, now, kSiphonCooldown);
  return Ok({{"siphon", YieldJson(s, good, units)},
             {"cooldown", CooldownJson(s, now)},
             {"cargo", CargoJson(s)},
             {"events", Json::array()}},
            201);
}

}  // namespace sim
