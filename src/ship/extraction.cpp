// Mining, surveying and siphoning. Each leaves the cooldown the game reports in the
// runner, so the loop moves to "COOLDOWN" and waits it out; a refusal because the
// reactor is still cooling down is read the same way instead of failing the action.
#include <nlohmann/json.hpp>

#include "api/refusal.h"
#include "core/json_depth.h"
#include "core/time_text.h"
#include "ship/runner.h"

namespace ship {

namespace {

// [{"symbol":"IRON_ORE"},...], as surveys are stored.
std::string DepositsText(const std::vector<api::SurveyDeposit>& deposits) {
  // Starting from an explicit array makes an empty deposit list come out as "[]". A default json
  // value would dump as "null", which BuildSurveyBody refuses as not a list.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : deposits) list.push_back({{"symbol", d.Symbol}});
  return list.dump();
}

}  // namespace

// When the answer carries no expiration, the CooldownExpiry already in the status stays as it was.
void ShipRunner::ApplyCooldown(const api::Cooldown& cooldown) {
  if (cooldown.Expiration) Update([&](ShipStatus& s) { s.CooldownExpiry = *cooldown.Expiration; });
}

// True means the refusal was a cooldown and its expiry is now in the status, so callers end the
// action with Ok. A null response or any other refusal gives false and changes nothing, leaving
// the caller free to test for another cause.
bool ShipRunner::OnCooldown(const api::HTTPResponsePtr& refusal) {
  if (!refusal) return false;
  auto cooldown = api::ReadCooldownRefusal(refusal->StatusCode, refusal->Body);
  if (!cooldown) return false;
  Update([&](ShipStatus& s) { s.CooldownExpiry = cooldown->Expiration; });
  log_.Info("action on cooldown, waiting", {{"remaining_seconds", cooldown->RemainingSeconds}});
  return true;
}

// Recognises the refusal by the code in its body, not by HTTP status. The refusal is not read for
// cargo figures, so the status is corrected from the capacity already known.
bool ShipRunner::OnHoldFull(const api::HTTPResponsePtr& refusal, const char* operation) {
  if (!refusal || !api::HasRefusalCode(refusal->Body, api::kCodeCargoFull)) return false;
  log_.Info("hold full, extraction refused", {{"operation", operation}});
  Update([](ShipStatus& s) {
    // A status of 37/40 becomes 40/40. While the capacity is still 0 the units are left alone,
    // since copying it would record an empty hold.
    if (s.CargoCapacity > 0) s.CargoUnits = s.CargoCapacity;
  });
  Tell(notice::CargoChanged{ship_id_, true});
  return true;
}

void ShipRunner::LogYield(const char* msg, const api::ExtractionYield& yield,
                          const api::ShipCargo& cargo, const api::Cooldown& cooldown) {
  log_.Info(msg, {{"symbol", yield.Symbol},
                  {"units", yield.Units},
                  {"cargo", fmt::format("{}/{}", cargo.Units, cargo.Capacity)},
                  {"cooldown_seconds", cooldown.TotalSeconds}});
}

// The status is updated before any notice goes out, so whoever reacts to a notice finds the new
// figures there. With the flag set, 40 of 40 units reports full and 39 of 40 does not.
void ShipRunner::NotifyCargo(const api::ShipCargo& cargo, bool with_full_flag) {
  Update([&](ShipStatus& s) {
    s.CargoUnits = cargo.Units;
    s.CargoCapacity = cargo.Capacity;
  });
  if (with_full_flag) Tell(notice::CargoChanged{ship_id_, cargo.Units >= cargo.Capacity});
  // With no notice sink there is no reader for the item list, so the copy of the inventory is
  // skipped.
  if (notices_ == nullptr) return;
  notice::CargoListed listed{ship_id_, {}, cargo.Units, cargo.Capacity};
  listed.Items.reserve(cargo.Inventory.size());
  for (const auto& item : cargo.Inventory) listed.Items.push_back({item.Symbol, item.Units});
  Tell(listed);
}

// A survey is used when the key can be turned into a request body; an empty key, a failed lookup
// or an unreadable row leads to the plain extract below. Once the survey call has been made, every
// outcome returns from that branch, so one action never asks for two extractions.
core::Result<void> ShipRunner::ExtractResources(std::stop_token stop,
                                                const std::string& survey_key) {
  if (Snapshot().NavStatus == "DOCKED") {
    return core::Fail("extractResources: ship must be IN_ORBIT (currently DOCKED)");
  }
  if (!survey_key.empty()) {
    std::optional<api::Survey> body;
    // A name declared in an if condition stays in scope through its else branches, which is how
    // BuildSurveyBody can use row and the last branch can move from built.
    if (auto row = LookupSurvey(stop, survey_key); !row) {
      log_.Warn("extractResources: survey lookup failed, falling back to plain extract",
                {{"survey_key", survey_key}, {"error", row.error()}});
    } else if (auto built = BuildSurveyBody(*row); !built) {
      log_.Warn("extractResources: failed to build survey body, falling back to plain extract",
                {{"error", built.error()}});
    } else {
      body = std::move(*built);
    }
    if (body) {
      auto answer = Call<api::ExtractResourcesWithSurveyResponse>(
          stop, dispatcher::Repeat::kNotRepeatable,
          [ship = ship_id_, survey = *body](api::ClientWithResponses& c, std::stop_token s) {
            return c.ExtractResourcesWithSurveyWithResponse(s, ship, survey);
          });
      if (!answer) {
        return core::Fail(core::Wrap(answer.error(), "extractResources: survey API call failed"));
      }
      // A successful Call only means that an answer arrived. Without a 201 body it is a refusal,
      // and the two expected kinds end the action with Ok although nothing was mined.
      if (!answer->JSON201) {
        if (OnCooldown(answer->HTTPResponse)) return core::Ok();
        if (OnHoldFull(answer->HTTPResponse, "extractResources")) return core::Ok();
        return core::Fail("extractResources: survey extraction unexpected API response");
      }
      const api::ExtractionData& data = answer->JSON201->Data;
      ApplyCooldown(data.Cooldown);
      LogYield("extractResources: survey-assisted extracted", data.Extraction.Yield, data.Cargo,
               data.Cooldown);
      NotifyCargo(data.Cargo, true);
      // Marking comes after the extraction has succeeded, so a refused call leaves the survey
      // unmarked. A failure here is only logged, because the cargo is already aboard and an error
      // would report the whole action as failed.
      auto marked = writer_.Exec(stop, [survey_key](std::stop_token s, db::Database& db) {
        return db::Queries(db).MarkSurveyUsed(s, survey_key);
      });
      if (!marked) {
        log_.Warn("extractResources: failed to mark survey used", {{"error", marked.error()}});
      }
      return core::Ok();
    }
  }

  auto answer = Call<api::ExtractResourcesResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.ExtractResourcesWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "extractResources: API call failed"));
  if (!answer->JSON201) {
    if (OnCooldown(answer->HTTPResponse)) return core::Ok();
    if (OnHoldFull(answer->HTTPResponse, "extractResources")) return core::Ok();
    return core::Fail("extractResources: unexpected API response");
  }
  const api::ExtractionData& data = answer->JSON201->Data;
  ApplyCooldown(data.Cooldown);
  LogYield("extractResources: extracted", data.Extraction.Yield, data.Cargo, data.Cooldown);
  NotifyCargo(data.Cargo, true);
  return core::Ok();
}

// Searches the active surveys of the ship's present waypoint, so a signature taken elsewhere ends
// in the same "not found or expired" error as an unknown one.
core::Result<db::Survey> ShipRunner::LookupSurvey(std::stop_token stop,
                                                  const std::string& signature) {
  // Read on the write queue, so the surveys queued for writing before it are seen.
  auto rows = std::make_shared<std::vector<db::Survey>>();
  // The job shares ownership of the vector, so it has somewhere valid to write for as long as it
  // exists. The waypoint is read here, when the lambda is created, not when the job runs.
  auto read =
      writer_.Exec(stop, [rows, waypoint = WaypointSymbol()](std::stop_token s, db::Database& db) {
        auto got = db::Queries(db).GetActiveSurveys(s, waypoint);
        // The lambda declares no return type, so its returns must all deduce the same one; hence
        // the explicit Result<void>.
        if (!got) return core::Result<void>(core::Fail(got.error()));
        *rows = std::move(*got);
        return core::Ok();
      });
  if (!read) return core::Fail(core::Wrap(read.error(), "lookupSurvey: DB query failed"));
  for (const auto& row : *rows) {
    if (row.Signature == signature) return row;
  }
  return core::Fail(core::Errorf("survey {} not found or expired", signature));
}

// Reverses DepositsText: [{"symbol":"IRON_ORE"}] becomes one deposit. Any malformed text yields an
// error, never a partly filled survey.
core::Result<api::Survey> ShipRunner::BuildSurveyBody(const db::Survey& row) {
  api::Survey survey;
  survey.Signature = row.Signature;
  survey.Symbol = row.WaypointSymbol;
  survey.Size = row.Size;
  survey.Expiration = row.ExpiresAt;
  // Checked before parsing, so text nested too deeply is refused without building a tree from it.
  if (auto depth = core::CheckJSONDepth(row.Deposits); !depth) {
    return core::Fail(core::Wrap(depth.error(), "unmarshal deposits"));
  }
  try {
    const auto list = nlohmann::json::parse(row.Deposits);
    // Needed because iterating a json null yields no items, which would pass as a survey without
    // deposits. Throwing the library's own type sends this case through the catch below.
    if (!list.is_array())
      throw nlohmann::json::type_error::create(302, "deposits are not a list", nullptr);
    for (const auto& item : list) {
      // An item without "symbol", or with one that is not a string, throws here and fails the
      // whole row.
      survey.Deposits.push_back({item.at("symbol").get<std::string>()});
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Wrap(core::Error(e.what()), "unmarshal deposits"));
  }
  return survey;
}

core::Result<void> ShipRunner::CreateSurvey(std::stop_token stop) {
  if (Snapshot().NavStatus == "DOCKED") {
    return core::Fail("createSurvey: ship must be IN_ORBIT (currently DOCKED)");
  }
  // Taken before the call, so the rows are filed under the waypoint where the survey was
  // requested. LookupSurvey searches by the same symbol.
  const std::string waypoint = WaypointSymbol();
  auto answer = Call<api::CreateSurveyResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.CreateSurveyWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "createSurvey: API call failed"));
  if (!answer->JSON201) {
    if (OnCooldown(answer->HTTPResponse)) return core::Ok();
    return core::Fail(
        core::Errorf("createSurvey: unexpected API response (status {})", answer->StatusCode()));
  }
  const api::SurveyData& data = answer->JSON201->Data;
  ApplyCooldown(data.Cooldown);
  if (!data.Surveys.empty()) {
    // One job stores the whole batch from its own copy; the first row that fails ends the loop and
    // later ones are not tried.
    auto stored =
        writer_.Exec(stop, [surveys = data.Surveys, waypoint](std::stop_token s, db::Database& db) {
          db::Queries queries(db);
          for (const auto& survey : surveys) {
            db::UpsertSurveyParams row;
            row.Signature = survey.Signature;
            row.WaypointSymbol = waypoint;
            // Dumping throws on a symbol that is not valid UTF-8. Catching it here turns that into
            // the job's error result.
            try {
              row.Deposits = DepositsText(survey.Deposits);
            } catch (const nlohmann::json::exception& e) {
              return core::Result<void>(
                  core::Fail(core::Wrap(core::Error(e.what()), "marshal deposits")));
            }
            row.Size = survey.Size;
            row.ExpiresAt = survey.Expiration;
            if (auto r = queries.UpsertSurvey(s, row); !r) {
              return core::Result<void>(core::Fail(
                  core::Wrap(r.error(), fmt::format("upsert survey {}", survey.Signature))));
            }
          }
          return core::Ok();
        });
    // Only a warning, since the game has already made the surveys and started the cooldown.
    if (!stored) log_.Warn("createSurvey: failed to persist surveys", {{"error", stored.error()}});
  }
  log_.Info("createSurvey: surveys created", {{"count", static_cast<int64_t>(data.Surveys.size())},
                                              {"cooldown_seconds", data.Cooldown.TotalSeconds}});
  // Runs even if storing failed; a signature with no stored row simply makes ExtractResources fall
  // back to a plain extract. The emptiness test also guards front(), which is undefined on an
  // empty vector.
  if (on_survey_complete_ && !data.Surveys.empty()) {
    // The runner does not rank surveys: the first becomes the group's current one.
    on_survey_complete_(ship_id_, data.Surveys.front().Signature, data.Surveys.front().Expiration);
  }
  return core::Ok();
}

// Follows the plain extract path: a cooldown or full-hold refusal counts as done, and a success
// updates the cooldown first and the cargo after it.
core::Result<void> ShipRunner::SiphonResources(std::stop_token stop) {
  if (Snapshot().NavStatus == "DOCKED") {
    return core::Fail("siphonResources: ship must be IN_ORBIT (currently DOCKED)");
  }
  auto answer = Call<api::SiphonResourcesResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.SiphonResourcesWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "siphonResources: API call failed"));
  if (!answer->JSON201) {
    if (OnCooldown(answer->HTTPResponse)) return core::Ok();
    if (OnHoldFull(answer->HTTPResponse, "siphonResources")) return core::Ok();
    return core::Fail("siphonResources: unexpected API response");
  }
  const api::SiphonData& data = answer->JSON201->Data;
  ApplyCooldown(data.Cooldown);
  LogYield("siphonResources: siphoned", data.Siphon.Yield, data.Cargo, data.Cooldown);
  NotifyCargo(data.Cargo, true);
  return core::Ok();
}

}  // namespace ship
