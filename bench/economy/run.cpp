/*
 * Drives one run from start to finish and gathers its results. PlayRun() starts the sim and the
 * agent, asks the oracle about the command ship, sleeps until the virtual hours are over, then
 * stops the agent before the sim. That order carries the design: process figures need a living
 * agent, the log's closing lines need a stopped one, and the ledger, hulls and fleet bound need a
 * sim that still answers. The helpers read SQLite, /proc and the game's HTTP interface and hand
 * failures back as errors, except ReadProc(), which has no error result.
 */
#include "run.h"

#include <httplib.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/testing/local_game.h"

namespace economy {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The agent's token as Halcyra stored it, so the tool can read the command ship.
core::Result<std::string> StoredToken(const fs::path& db) {
  sqlite3* h = nullptr;
  // Read-only, since the agent is running on this database. SQLite can hand back a handle even
  // when opening fails, so that path closes it too.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return core::Fail(core::Errorf("open {}", db.string()));
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  std::string token;
  if (sqlite3_prepare_v2(h, "SELECT token FROM agent_tokens ORDER BY id DESC LIMIT 1", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    // The text belongs to the statement and is gone after finalize, so it is copied into the
    // string first.
    token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  // A failed prepare, an empty table and an empty token all end here.
  if (token.empty()) return core::Fail(core::Error("no agent token stored"));
  return token;
}

// The command ship's hold, engine speed and tank, as the game describes it.
core::Result<json> CommandShip(const app::testing::LocalGame& game, const std::string& token) {
  httplib::Client client("127.0.0.1", game.SimPort());
  auto res = client.Get("/v2/my/ships/HALCYRA-1", {{"Authorization", "Bearer " + token}});
  if (!res || res->status != 200) return core::Fail(core::Error("cannot read HALCYRA-1"));
  json body = json::parse(res->body, nullptr, false);
  if (body.is_discarded() || !body.contains("data")) {
    return core::Fail(core::Error("HALCYRA-1: not a ship"));
  }
  return body["data"];
}

// Peak resident memory (kB) and CPU time (s) of a running process.
void ReadProc(pid_t pid, int64_t& peak_kb, double& cpu_seconds) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stoll(line.substr(6));
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: utime and stime are the
  // 14th and 15th fields of the whole line.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return;
  // Skipping the bracket and the blank lands on the third field, the state, which is why the count
  // starts at 3. Searching for the last bracket copes with a command name that contains one.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // The kernel counts in clock ticks: at 100 a second, 350 + 50 ticks are 4 s.
  cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every ship's hull as the game lists it, by symbol.
core::Result<std::map<std::string, Hull>> Hulls(const app::testing::LocalGame& game,
                                                const std::string& token) {
  httplib::Client client("127.0.0.1", game.SimPort());
  std::map<std::string, Hull> out;
  for (int page = 1;; ++page) {
    auto res = client.Get(fmt::format("/v2/my/ships?limit=20&page={}", page),
                          {{"Authorization", "Bearer " + token}});
    if (!res || res->status != 200) return core::Fail(core::Error("cannot list the ships"));
    json body = json::parse(res->body, nullptr, false);
    if (body.is_discarded() || !body.contains("data") || !body["data"].is_array()) {
      return core::Fail(core::Error("the ship list is not a list"));
    }
    for (const json& ship : body["data"]) {
      out[ship.value("symbol", "")] =
          Hull{ship["cargo"].value("capacity", 0), ship["engine"].value("speed", 0),
               ship["fuel"].value("capacity", 0)};
    }
    const int64_t total = body.contains("meta") ? body["meta"].value("total", int64_t{0}) : 0;
    // Ships are keyed by symbol, so one listed on two pages counts once towards the total. The
    // empty page ends the loop if the total is never reached; without meta the total is 0 and the
    // first page is the last.
    if (body["data"].empty() || static_cast<int64_t>(out.size()) >= total) break;
  }
  return out;
}

// Takes the payload out of its data envelope; an error, or an answer without the envelope, passes
// through unchanged.
core::Result<json> Data(core::Result<json> answer) {
  if (!answer) return answer;
  if (answer->contains("data")) return (*answer)["data"];
  return answer;
}

}  // namespace

core::Result<RunOutput> PlayRun(const RunOptions& options) {
  std::error_code ec;
  // This must come before Start(), which is given the same directory. The error code keeps a
  // failure from throwing.
  fs::remove_all(options.Dir, ec);
  std::vector<std::string> sim_args = {"--seed", std::to_string(options.Seed)};
  if (options.Credits) {
    sim_args.insert(sim_args.end(), {"--credits", std::to_string(*options.Credits)});
  }
  auto game = app::testing::LocalGame::Start({.HalcyraBin = options.AgentBin,
                                              .SimBin = options.SimBin,
                                              .Dir = options.Dir,
                                              .Rate = options.Rate,
                                              .SimArgs = sim_args});
  if (!game) return core::Fail(core::Wrap(game.error(), "start the sim"));
  app::testing::LocalGame& g = **game;
  if (auto started = g.StartHalcyra(); !started) {
    return core::Fail(core::Wrap(started.error(), "start " + options.Label));
  }
  const core::TimePoint start = g.VirtualNow();

  RunOutput out;
  RunRecord& r = out.Record;
  r.Start = start;
  r.Label = options.Label;
  r.Seed = options.Seed;
  r.Rate = options.Rate;
  // A failed read is tolerated here and leaves the count at 0; at the end of the run it is an
  // error.
  if (auto health = app::testing::ReadFleetHealth(g.DBPath())) {
    out.ShipsPausedBefore = static_cast<int64_t>(health->Paused.size());
  }

  // The oracle for the command ship as the game describes it, while the credits are
  // still the starting ones.
  auto token = StoredToken(g.DBPath());
  if (!token) return core::Fail(core::Wrap(token.error(), "read the agent token"));
  auto frigate = CommandShip(g, *token);
  if (!frigate) return core::Fail(frigate.error());
  const int cargo = (*frigate)["cargo"].value("capacity", 0);
  const int speed = (*frigate)["engine"].value("speed", 0);
  const int fuel = (*frigate)["fuel"].value("capacity", 0);
  auto oracle = Data(g.SimGet(
      fmt::format("/_sim/oracle?agent=HALCYRA&cargo={}&speed={}&fuel={}", cargo, speed, fuel)));
  if (!oracle) return core::Fail(core::Wrap(oracle.error(), "ask the oracle"));
  r.Oracle = std::move(*oracle);

  // Let it play; the wait is on the timeline, measured from the ready line.
  const core::TimePoint end_due =
      start + std::chrono::duration_cast<core::Duration>(
                  std::chrono::duration<double>(options.VirtualHours * 3600.0));
  // The end is fixed in virtual time and converted once: 3 hours at rate 30 are 360 real seconds.
  const auto real_end =
      std::chrono::system_clock::time_point(g.Timeline().ToReal(end_due).time_since_epoch());
  // Steps are added to the planned time, not to the current one, so slow queries do not make the
  // reports drift. The interval must be positive, as it alone carries next towards real_end.
  for (auto next = std::chrono::system_clock::now() + options.ProgressEvery; next < real_end;
       next += options.ProgressEvery) {
    std::this_thread::sleep_until(next);
    if (!options.Progress) continue;
    // A failed query costs one progress line, not the run.
    if (auto stats = Data(g.SimGet("/_sim/stats"))) {
      const double reached = std::chrono::duration<double>(g.VirtualNow() - start).count() / 3600;
      options.Progress(ProgressLine(options.Label, reached, options.VirtualHours, *stats));
    }
  }
  std::this_thread::sleep_until(real_end);

  ReadProc(g.Halcyra()->Pid(), r.PeakRssKb, r.CPUSeconds);
  const core::TimePoint end = g.VirtualNow();
  // The measured length, not the requested one, is what hourly figures divide by, so oversleeping
  // does not distort them.
  r.VirtualHours = std::chrono::duration<double>(end - start).count() / 3600.0;
  // SIGTERM allows an orderly stop, in which the agent logs the closing lines read below. The
  // ledger is fetched afterwards, when the agent can no longer add to it.
  r.HalcyraStatus = g.StopHalcyra(SIGTERM);

  auto ledger = Data(g.SimGet("/_sim/ledger?agent=HALCYRA"));
  if (!ledger) return core::Fail(core::Wrap(ledger.error(), "read the ledger"));
  r.Ledger = std::move(*ledger);
  auto stats = Data(g.SimGet("/_sim/stats"));
  if (!stats) return core::Fail(core::Wrap(stats.error(), "read the sim's stats"));
  r.Stats = std::move(*stats);
  if (r.Stats.contains("agents")) {
    for (const json& a : r.Stats["agents"]) {
      if (a.value("symbol", "") == "HALCYRA") r.ShipsAtEnd = a.value("shipCount", int64_t{0});
    }
  }
  out.CallsByRoute = FormatCallsByRoute(r.Stats, 30);

  // The ships' accounts, their hulls, and the fleet bound for the ships trading in
  // each stretch of the run, while the sim still answers.
  std::ifstream log_file(g.LogPath());
  std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  std::vector<json> lines = app::testing::ParseLogLines(log);
  for (const json& line : lines) {
    // Without this line CallAccount stays unset, which the report treats as an invalid run.
    if (line.value("msg", "") == "dispatcher call account") r.CallAccount = line;
    // The game client's own count, logged at an orderly stop.
    if (line.value("msg", "") == "game client connections") {
      const int64_t opened = line.value("connections_opened", int64_t{0});
      const int64_t calls = line.value("calls", int64_t{0});
      out.CallsByRoute += fmt::format("  connections opened: {} for {} calls ({:.1f} per 100)\n",
                                      opened, calls, calls > 0 ? 100.0 * opened / calls : 0.0);
    }
  }
  out.Ships = AccountShips(r.Ledger, lines, g.Timeline(), start, end);
  auto hulls = Hulls(g, *token);
  if (!hulls) return core::Fail(hulls.error());
  for (ShipAccount& s : out.Ships) {
    // A ship the game did not list keeps its hull unset and is left out of the fleet bound.
    if (auto it = hulls->find(s.Ship); it != hulls->end()) {
      s.Cargo = it->second.Cargo;
      s.Speed = it->second.Speed;
      s.FuelCapacity = it->second.FuelCapacity;
    }
  }
  std::optional<core::Error> oracle_failed;
  const std::vector<FleetChange> fleets = TradingFleetOverTime(out.Ships, r.VirtualHours);
  // Filled while the first BoundOverTime() asks the oracle and read by the second, so the two
  // calls cannot change places.
  std::map<std::vector<Hull>, bool> inexact;
  r.BoundSteps = BoundOverTime(fleets, [&](const std::vector<Hull>& fleet) {
    std::string list;
    for (const Hull& h : fleet) {
      list += fmt::format("{}{}:{}:{}", list.empty() ? "" : ",", h.Cargo, h.Speed, h.FuelCapacity);
    }
    auto answer = Data(g.SimGet("/_sim/oracle?agent=HALCYRA&fleet=" + list));
    if (!answer) {
      // The callback can only return a number, so the error is carried out through this variable
      // and the 0.0 is discarded by the check after the call.
      oracle_failed = answer.error();
      return 0.0;
    }
    const json& bound = (*answer)["sustainable"]["fleet"];
    inexact[fleet] = !bound.value("exhaustive", true);
    return bound.value("profitPerHour", 0.0);
  });
  if (oracle_failed) return core::Fail(core::Wrap(*oracle_failed, "ask the fleet bound"));
  r.BoundInexactSteps = BoundOverTime(
      fleets, [&](const std::vector<Hull>& fleet) { return inexact[fleet] ? 1.0 : 0.0; });
  r.SimStatus = g.StopSim();

  if (auto compared = app::testing::CompareTrades(r.Ledger, g.DBPath())) {
    r.TradesMatched = compared->Matched;
    r.TradesOnlyLedger = compared->OnlyInLedger.size();
    r.TradesOnlyDB = compared->OnlyInDB.size();
  } else {
    return core::Fail(core::Wrap(compared.error(), "compare the trades"));
  }
  if (auto health = app::testing::ReadFleetHealth(g.DBPath())) {
    out.Paused = health->Paused;
    out.Stranded = health->Stranded;
  } else {
    return core::Fail(core::Wrap(health.error(), "read the fleet's health"));
  }

  out.ShipsCsv = options.Dir / "ships.csv";
  std::ofstream(out.ShipsCsv) << ShipsCSV(out.Ships);
  return out;
}

}  // namespace economy
