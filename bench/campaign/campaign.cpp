/*
 * Turns what a run leaves behind into plain values that the campaign tools can judge. Command-line
 * options are read first through Flags, whose lookups also record which names the tool knows.
 * Database questions all pass through one read-only, single-column query helper, while log and
 * ledger questions walk parsed JSON entries and keep a small state per ship. Log times are
 * wall-clock and go through the timeline before any comparison; ledger times are compared as they
 * are. Finish turns the verdict into the exit status.
 */
#include "bench/campaign/campaign.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/testing/local_game.h"
#include "core/time_text.h"

namespace campaign {

core::Result<Flags> Flags::Parse(int argc, char** argv) {
  Flags out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      return core::Fail(core::Errorf("unexpected argument {:?}", arg));
    }
    arg = arg.substr(2);
    // Splits at the first '=', so --a=b=c gives a the value "b=c". A repeated option keeps its
    // last value.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      out.values_[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, so "--x -1" works, but "--x --y" makes
      // "--y" the value of x.
      out.values_[arg] = argv[++i];
    } else {
      return core::Fail(core::Errorf("--{} needs a value", arg));
    }
  }
  return out;
}

std::string Flags::Text(const std::string& name, const std::string& fallback) const {
  // Recorded even when the option is absent, and from a const method, hence the mutable set.
  // Unused() is only meaningful once every option has been looked up.
  used_.insert(name);
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

double Flags::Number(const std::string& name, double fallback) const {
  used_.insert(name);
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  // The whole value must parse: "5x" stops at 'x', and an empty value leaves end at the start.
  // Either ends the process with status 2.
  if (end == it->second.c_str() || *end != '\0') {
    std::fprintf(stderr, "--%s: not a number: %s\n", name.c_str(), it->second.c_str());
    std::exit(2);
  }
  return v;
}

std::vector<std::string> Flags::Unused() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_) {
    if (!used_.contains(name)) out.push_back(name);
  }
  return out;
}

namespace {

// Every row's first column as text.
core::Result<std::vector<std::string>> Column(const std::filesystem::path& db, const char* sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open can still hand back a handle, which holds the message and must be closed.
    std::string why = sqlite3_errmsg(h);
    sqlite3_close(h);
    return core::Fail(core::Errorf("open {}: {}", db.string(), why));
  }
  // The tools also query while Halcyra is running, so wait up to 5 s for a lock instead of failing
  // at once.
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  int rc = sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  // Copied before finalize and close, since the text belongs to the connection.
  std::string why = sqlite3_errmsg(h);
  sqlite3_finalize(st);
  sqlite3_close(h);
  // Only a statement stepped to its end leaves SQLITE_DONE. A failed prepare skips the loop and
  // keeps its own code, so both failures land here and partial rows are dropped.
  if (rc != SQLITE_DONE) return core::Fail(core::Errorf("{}: {}", sql, why));
  return out;
}

}  // namespace

// A damaged database is still a successful result; callers must compare the text with "ok".
core::Result<std::string> IntegrityCheck(const std::filesystem::path& db) {
  auto rows = Column(db, "PRAGMA integrity_check");
  if (!rows) return core::Fail(rows.error());
  std::string out;
  for (const auto& r : *rows) out += (out.empty() ? "" : "; ") + r;
  return out;
}

core::Result<std::vector<std::string>> ShipSymbols(const std::filesystem::path& db) {
  return Column(db, "SELECT symbol FROM ships ORDER BY symbol");
}

core::Result<std::map<std::string, core::TimePoint>> Arrivals(const std::filesystem::path& db) {
  auto rows = Column(db,
                     "SELECT symbol || '|' || arrival_time FROM ships "
                     "WHERE status = 'NAVIGATING' AND arrival_time IS NOT NULL");
  if (!rows) return core::Fail(rows.error());
  std::map<std::string, core::TimePoint> out;
  for (const auto& row : *rows) {
    // "SHIP|2026-01-01 00:05:21.94 +0000 UTC": the stored form is always UTC.
    const auto bar = row.find('|');
    std::string when = row.substr(bar + 1);
    // "2026-01-01 00:05:21.94 +0000 UTC" is cut to "2026-01-01 00:05:21.94"; then index 10, the
    // space, becomes 'T' and "Z" is appended. A row that still does not parse is left out.
    when = when.substr(0, when.find(" +"));
    if (when.size() > 10) when[10] = 'T';
    if (auto t = core::ParseRFC3339(when + "Z")) out[row.substr(0, bar)] = *t;
  }
  return out;
}

std::set<std::string> ShipsActingInLog(std::string_view log, const core::Timeline& timeline,
                                       core::TimePoint since) {
  std::set<std::string> out;
  for (const auto& line : app::testing::ParseLogLines(log)) {
    if (line.value("msg", "") != "state transition" || !line.contains("ship_id")) continue;
    auto t = core::ParseRFC3339(line.value("time", ""));
    if (t && timeline.ToVirtual(*t) >= since) out.insert(line["ship_id"].get<std::string>());
  }
  return out;
}

std::set<std::string> ShipsInLedger(const nlohmann::json& ledger, core::TimePoint since) {
  std::set<std::string> out;
  for (const auto& e : ledger.value("entries", nlohmann::json::array())) {
    if (!e.contains("ship") || !e["ship"].is_string()) continue;
    auto t = core::ParseRFC3339(e.value("time", ""));
    if (t && *t >= since) out.insert(e["ship"].get<std::string>());
  }
  return out;
}

std::map<std::string, Recovery> Recoveries(std::string_view log, const nlohmann::json& ledger,
                                           const core::Timeline& timeline, core::TimePoint since) {
  struct Seen {
    bool Waiting = false;  // in a chosen wait at `since`, so far as the log has told
    Recovery R;
  };
  std::map<std::string, Seen> ships;
  auto acted = [](Recovery& r, core::TimePoint t) {
    // Keeps the earliest action at or after Due, so log and ledger can be fed in one after the
    // other. Without a Due nothing counts.
    if (r.Due && t >= *r.Due && (!r.Acted || t < *r.Acted)) r.Acted = t;
  };
  for (const auto& line : app::testing::ParseLogLines(log)) {
    if (!line.contains("ship_id") || !line["ship_id"].is_string()) continue;
    const std::string msg = line.value("msg", "");
    const bool waits = msg == "nothing to do, waiting", wakes = msg == "wait over, acting",
               changes = msg == "state transition";
    if (!waits && !wakes && !changes) continue;
    auto t = core::ParseRFC3339(line.value("time", ""));
    if (!t) continue;
    const core::TimePoint at = timeline.ToVirtual(*t);
    Seen& s = ships[line["ship_id"].get<std::string>()];
    if (at < since) {
      // Of the three messages, the last one before the moment decides whether the ship was waiting
      // then.
      s.Waiting = waits;
      continue;
    }
    // Fixes Due once, at the first telling line from the moment on. A ship waiting since +10 s
    // that wakes at +50 s gets +50 s; one not waiting gets the moment itself. A repeated wait line
    // leaves it undecided.
    if (!s.R.Due && !(waits && s.Waiting)) s.R.Due = s.Waiting ? at : since;
    if (changes) acted(s.R, at);
  }
  std::map<std::string, Recovery> out;
  for (auto& [ship, s] : ships) {
    // Not waiting and silent since the moment: it had work all along, and the ledger may still
    // show it acting.
    if (!s.R.Due && !s.Waiting) s.R.Due = since;
    out[ship] = s.R;
  }
  if (ledger.is_object()) {
    for (const auto& e : ledger.value("entries", nlohmann::json::array())) {
      if (!e.contains("ship") || !e["ship"].is_string()) continue;
      auto t = core::ParseRFC3339(e.value("time", ""));
      if (!t) continue;
      // A ship the log does not show had its work from the moment on.
      auto it = out.try_emplace(e["ship"].get<std::string>(), Recovery{since, std::nullopt}).first;
      acted(it->second, *t);
    }
  }
  return out;
}

std::vector<FailureRun> RepeatedFailures(std::string_view log, int at_least) {
  std::map<std::string, FailureRun> current, longest;
  for (const auto& line : app::testing::ParseLogLines(log)) {
    if (!line.contains("ship_id") || !line["ship_id"].is_string()) continue;
    const std::string ship = line["ship_id"].get<std::string>();
    const std::string msg = line.value("msg", "");
    const std::string level = line.value("level", "");
    // Skipped before the run is touched, so a state change neither breaks nor extends it.
    if (msg == "state transition") continue;
    FailureRun& run = current[ship];
    if (level != "ERROR") {
      // Warnings explain the failure that follows; anything else is progress.
      if (level != "WARN") run = {};
      continue;
    }
    const std::string error = msg + ": " + line.value("error", "");
    if (run.Count == 0 || run.Error != error) run = {ship, error, 0, line.value("time", ""), ""};
    ++run.Count;
    run.LastTime = line.value("time", "");
    // Strictly greater, so the earlier of two equally long runs is kept. Three failures, an INFO
    // line, then four give the run of four.
    if (run.Count > longest[ship].Count) longest[ship] = run;
  }
  std::vector<FailureRun> out;
  for (auto& [ship, run] : longest) {
    if (run.Count >= at_least) out.push_back(std::move(run));
  }
  return out;
}

double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string Spread(std::vector<double> values) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  // With an even count this is the upper middle value: 1, 2, 3, 4 prints 1.0/3.0/4.0.
  return fmt::format("{:.1f}/{:.1f}/{:.1f}", values.front(), values[values.size() / 2],
                     values.back());
}

int Finish(bool pass, const app::testing::LocalGame& game, bool clean_up) {
  std::printf("verdict               %s\n", pass ? "PASS" : "FAIL");
  std::printf("log                   %s\n", game.LogPath().c_str());
  if (pass && clean_up) {
    std::error_code ec;
    // A failed removal is ignored and does not change the exit status.
    std::filesystem::remove_all(game.Dir(), ec);
  }
  return pass ? 0 : 1;
}

}  // namespace campaign
