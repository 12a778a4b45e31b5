/*
 * Decides at start-up whether the locally stored per-universe data still belongs to the game's
 * current universe. A body is fetched, decoded into a status or an error, and its reset date is
 * compared with the one row kept in reset_metadata. Errors steer the flow: those marked transient
 * are retried quickly, the reset-in-progress error switches to a long wait, and others end the
 * check. The wipe and the recording of the new date share one transaction, so the stored date
 * changes only together with the emptied tables.
 */
#include "reset/reset.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/transport.h"
#include "core/json_depth.h"
#include "core/stop.h"

namespace reset {

// Callers recognise this value with core::Is, which still matches after core::Wrap has put context
// in front of it. The decoder returns it unwrapped.
const core::Error kErrUniverseResetting =
    core::Error::Fixed("universe is being reset — retry in a few minutes");

namespace {

constexpr int kCodeUniverseResetting = 3100;
// The table is used as a single row with id 1, so recording a date replaces the earlier one
// instead of adding a second.
constexpr const char* kReadResetDate = "SELECT reset_date FROM reset_metadata WHERE id = 1";
constexpr const char* kRecordResetDate =
    "INSERT OR REPLACE INTO reset_metadata (id, reset_date, detected_at) VALUES (1, ?, "
    "datetime('now'))";

using nlohmann::json;

// An optional text member: absent or null is empty, any other type fails the decode.
core::Result<std::string> TextMember(const json& obj, const char* name) {
  // Absent, null and "" all come back as the same empty string, so a caller that needs the member
  // must test for empty itself.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return core::Fail(core::Errorf("member {:?} is {}, not a string", name, it->type_name()));
  }
  return it->get<std::string>();
}

// The error document's code and message, when the body is one.
struct APIError {
  // Zero stands for "no error": the decoder goes on to read the status when it sees it.
  int64_t Code = 0;
  std::string Message;
};
// Returns nullopt when the shape is not that of an error document, and code 0 when there is no
// error to report; the decoder treats both alike. For example, {"error":{"code":"x"}} gives
// nullopt, is then read as a status, and fails for want of a resetDate.
std::optional<APIError> DecodeErrorDocument(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto err = doc.find("error");
  if (err == doc.end() || err->is_null()) return APIError{};
  if (!err->is_object()) return std::nullopt;
  APIError out;
  if (auto code = err->find("code"); code != err->end() && !code->is_null()) {
    if (!code->is_number_integer()) return std::nullopt;
    out.Code = code->get<int64_t>();
  }
  auto message = TextMember(*err, "message");
  if (!message) return std::nullopt;
  out.Message = *message;
  return out;
}

// Used for log fields only; the give-up test works on the unrounded time.
core::Duration RoundToSecond(core::Duration d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

}  // namespace

core::Result<ServerStatus> DecodeServerStatus(std::string_view body) {
  // The depth check reads the raw text, so a body it refuses never reaches the parser.
  if (auto depth = core::CheckJSONDepth(body); !depth) {
    return core::Fail(core::Wrap(depth.error(), "parse server status"));
  }
  json doc;
  try {
    // The parser reports bad input by throwing; the exception is turned into an error here so that
    // callers deal with results only.
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return core::Fail(core::Wrap(core::Error(e.what()), "parse server status"));
  }
  // The error member is looked at before the status members, so a document with a non-zero error
  // code fails even if it also carries a resetDate.
  if (auto api_error = DecodeErrorDocument(doc); api_error && api_error->Code != 0) {
    if (api_error->Code == kCodeUniverseResetting) return core::Fail(kErrUniverseResetting);
    return core::Fail(core::Errorf("API error {}: {}", api_error->Code, api_error->Message));
  }
  ServerStatus status;
  // A body of just null is read as a document without members and ends at the missing resetDate
  // error, while an array fails here by its type.
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return core::Fail(core::Wrap(core::Errorf("document is {}, not an object", doc.type_name()),
                                   "parse server status"));
    }
    auto date = TextMember(doc, "resetDate");
    if (!date) return core::Fail(core::Wrap(date.error(), "parse server status"));
    status.ResetDate = *date;
    if (auto resets = doc.find("serverResets"); resets != doc.end() && !resets->is_null()) {
      if (!resets->is_object()) {
        return core::Fail(core::Wrap(core::Error("member \"serverResets\" is not an object"),
                                     "parse server status"));
      }
      auto next = TextMember(*resets, "next");
      if (!next) return core::Fail(core::Wrap(next.error(), "parse server status"));
      status.NextReset = *next;
    }
  }
  // An empty date let through would differ from a stored one and cause a wipe, so a successful
  // decode must have a date.
  if (status.ResetDate.empty()) return core::Fail("server status missing resetDate field");
  return status;
}

core::Result<ServerStatus> FetchServerStatus(std::stop_token stop, const std::string& base_url,
                                             core::Duration timeout, api::CallCounter* counter) {
  auto request = api::NewRequest("GET", base_url);
  if (!request) return core::Fail(core::Wrap(request.error(), "create request"));
  request->Repeatable = true;
  api::Transport transport(timeout);
  auto response = transport.Do(std::move(stop), *request);
  // Counted once per call, before the body is decoded, so each retry shows up separately and an
  // answer that fails to decode is still counted by its status.
  if (counter != nullptr) {
    counter->Record(kStatusReadOperation, response ? (*response)->StatusCode : api::kNoAnswer);
  }
  if (!response) {
    core::Error err = core::Wrap(response.error(), "fetch server status");
    // A read: repeating it is harmless, whether or not the request left.
    if (core::Is(err, core::kErrStopped)) return core::Fail(err);
    // A stop has already been returned unmarked, so that a caller which is shutting down does not
    // start another try.
    return core::Fail(core::MarkTransient(err));
  }
  auto status = DecodeServerStatus((*response)->Body);
  const int code = (*response)->StatusCode;
  // The reset in progress stays unmarked even with a 503: marked transient, it would be spent on
  // the quick retries instead of reaching the long wait in CheckAndCleanupReset.
  if (!status && !core::Is(status.error(), kErrUniverseResetting) && (code >= 500 || code == 429)) {
    return core::Fail(core::MarkTransient(status.error()));
  }
  // A body cut off on its way is an answer lost: the next fetch may well arrive whole.
  if (!status && core::CheckJSONDepth((*response)->Body) && !json::accept((*response)->Body)) {
    // Reached only by text within the depth limit that is not valid JSON. Valid JSON with the
    // wrong members, such as a numeric resetDate, stays a lasting error because asking again would
    // not be expected to change it.
    return core::Fail(core::MarkTransient(status.error()));
  }
  return status;
}

core::Result<std::string> FetchServerResetDate(std::stop_token stop, const std::string& base_url) {
  auto status = FetchServerStatus(std::move(stop), base_url);
  if (!status) return core::Fail(status.error());
  return status->ResetDate;
}

// The query's error is passed on without a wrap; CheckAndCleanupReset tells a first run from a
// real failure by db::kErrNoRows.
core::Result<std::string> ReadStoredResetDate(std::stop_token stop, db::DBTX& db) {
  std::string date;
  auto r = db.QueryRow(std::move(stop), kReadResetDate, {}, [&](const db::Row& row) {
    date = row.Text(0);
    return core::Ok();
  });
  if (!r) return core::Fail(r.error());
  return date;
}

// Below one second a single unit with a fraction is used; from one second on, hours, minutes and
// seconds are combined.
std::string DurationText(core::Duration d) {
  if (d == core::Duration::zero()) return "0s";
  std::string sign = d < core::Duration::zero() ? "-" : "";
  uint64_t ns = static_cast<uint64_t>(d < core::Duration::zero() ? -d.count() : d.count());
  // A whole number of `unit` nanoseconds with its fraction, trailing zeros dropped.
  auto with_fraction = [](uint64_t v, uint64_t unit, int digits) {
    std::string out = std::to_string(v / unit);
    if (uint64_t frac = v % unit; frac != 0) {
      // Padding keeps the leading zeros of the fraction: 1.05 s leaves 50000000 ns, written as
      // 050000000 and trimmed to 05. Since the fraction is not zero, the trim always finds a digit
      // to stop at.
      std::string f = fmt::format("{:0{}d}", frac, digits);
      f.erase(f.find_last_not_of('0') + 1);
      out += "." + f;
    }
    return out;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + with_fraction(ns, 1000, 3) + "µs";
  if (ns < 1000000000) return sign + with_fraction(ns, 1000000, 6) + "ms";
  constexpr uint64_t kSecond = 1000000000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  std::string out = sign;
  // Once a larger unit is written the smaller ones follow even when zero. 3723 s gives 1h, then
  // 123 s left gives 2m and 3s; 3600 s gives 1h0m0s.
  if (ns >= kHour) out += std::to_string(ns / kHour) + "h";
  if (ns >= kMinute) out += std::to_string(ns % kHour / kMinute) + "m";
  out += with_fraction(ns % kMinute, kSecond, 9) + "s";
  return out;
}

// The clock and the counter are held by reference and pointer, so both must outlive the checker.
ResetChecker::ResetChecker(core::Clock& clock, obs::Logger log, ResetCheckLimits limits,
                           api::CallCounter* counter)
    : clock_(clock), log_(std::move(log)), limits_(limits), counter_(counter) {}

core::Result<ResetCheck> ResetChecker::CheckAndCleanupReset(std::stop_token stop,
                                                            db::Database& database,
                                                            const std::string& base_url) {
  // Only the first status read goes through the quick retry. The reset-in-progress error is not
  // transient, so it comes straight out to the branch below.
  auto status = core::RetryTransient<ServerStatus>(
      stop, clock_, limits_.Retry,
      [&] { return FetchServerStatus(stop, base_url, limits_.FetchTimeout, counter_); },
      [&](int attempt, core::Duration wait, const core::Error& err) {
        log_.Warn("reset check: status fetch failed, retrying",
                  {{"attempt", attempt}, {"retry_in", wait}, {"error", err}});
      });
  if (!status && core::Is(status.error(), kErrUniverseResetting)) {
    log_.Info("reset detected: universe is resetting, waiting with backoff...");
    // Time is counted from the first reset-in-progress answer; earlier quick retries do not use up
    // the limit.
    const core::TimePoint start = clock_.Now();
    core::Duration backoff = limits_.FirstBackoff;
    core::Error last = status.error();
    for (;;) {
      core::Duration elapsed = clock_.Now() - start;
      // Tested before each pause, not during it, so the wait can run past the limit: with the
      // defaults a pause begun at 510 s ends at 630 s, and one more fetch is made before giving
      // up.
      if (elapsed > limits_.GiveUpAfter) {
        return core::Fail(core::Wrap(last, fmt::format("universe reset did not complete after {}",
                                                       DurationText(limits_.GiveUpAfter))));
      }
      log_.Info(
          "reset check: waiting for universe reset to complete",
          {{"backoff", DurationText(backoff)}, {"elapsed", DurationText(RoundToSecond(elapsed))}});
      if (!clock_.SleepFor(stop, backoff)) return core::Fail(core::kErrStopped);
      // One fetch per pause, without the quick retry: a failure other than the reset still being
      // in progress ends the check.
      auto again = FetchServerStatus(stop, base_url, limits_.FetchTimeout, counter_);
      if (again) {
        log_.Info("reset check: universe reset complete, wiping ephemeral state",
                  {{"elapsed", DurationText(RoundToSecond(clock_.Now() - start))}});
        // A completed reset is always followed by a wipe, whatever the stored date.
        if (auto r = Wipe(stop, database, again->ResetDate); !r) return core::Fail(r.error());
        return ResetCheck{true, again->ResetDate};
      }
      // With the defaults the pauses run 10, 20, 40, 80 and then 120 s, since 160 is cut to the
      // maximum.
      backoff = std::min(backoff * 2, limits_.MaxBackoff);
      if (!core::Is(again.error(), kErrUniverseResetting)) {
        return core::Fail(core::Wrap(again.error(), "fetch server reset date"));
      }
      last = again.error();
    }
  }
  if (!status) return core::Fail(core::Wrap(status.error(), "fetch server reset date"));

  auto stored = ReadStoredResetDate(stop, database);
  // No row must be told apart from a failed query: the first records the date and keeps the
  // tables, the second ends the check with nothing changed.
  if (!stored && core::Is(stored.error(), db::kErrNoRows)) {
    log_.Info("reset check: first run, recording reset date", {{"reset_date", status->ResetDate}});
    if (auto r = database.Exec(stop, kRecordResetDate, {status->ResetDate}); !r) {
      return core::Fail(r.error());
    }
    return ResetCheck{false, status->ResetDate};
  }
  if (!stored) return core::Fail(core::Wrap(stored.error(), "query reset metadata"));
  // Exact text is compared, so the same day written in another format counts as a change and
  // wipes.
  if (*stored == status->ResetDate) return ResetCheck{false, status->ResetDate};

  log_.Info("reset detected: resetDate changed",
            {{"stored", *stored}, {"server", status->ResetDate}});
  if (auto r = Wipe(stop, database, status->ResetDate); !r) return core::Fail(r.error());
  return ResetCheck{true, status->ResetDate};
}

core::Result<void> ResetChecker::Wipe(std::stop_token stop, db::Database& database,
                                      const std::string& new_date) {
  // On every way out before the commit the transaction rolls back, so a failed wipe
  // leaves every table as it was.
  auto tx = database.Begin(stop);
  if (!tx) return core::Fail(core::Wrap(tx.error(), "begin transaction"));
  for (const char* table : kPerUniverseTables) {
    // SQL cannot bind a table name as a parameter, so it is joined into the text; the names come
    // only from the constant list.
    if (auto r = (*tx)->ExecOnce(stop, std::string("DELETE FROM ") + table); !r) {
      return core::Fail(core::Wrap(r.error(), fmt::format("wipe table {}", table)));
    }
  }
  // Written inside the same transaction as the deletes. Recorded earlier on its own, the new date
  // would make the next start see no change and keep the old universe's rows if a delete then
  // failed.
  if (auto r = (*tx)->Exec(stop, kRecordResetDate, {new_date}); !r) {
    return core::Fail(core::Wrap(r.error(), "update reset metadata"));
  }
  if (auto r = (*tx)->Commit(); !r) return core::Fail(core::Wrap(r.error(), "commit reset wipe"));
  // Logged only after the commit has succeeded, so this line means the tables really are empty.
  log_.Info("reset cleanup: wiped ephemeral state",
            {{"new_reset_date", new_date},
             {"tables_wiped", static_cast<int64_t>(std::size(kPerUniverseTables))}});
  return core::Ok();
}

// Builds a checker for this one call, without a counter, so these status reads are not counted.
core::Result<ResetCheck> CheckAndCleanupReset(std::stop_token stop, core::Clock& clock,
                                              db::Database& database, const std::string& base_url) {
  return ResetChecker(clock).CheckAndCleanupReset(std::move(stop), database, base_url);
}

}  // namespace reset
