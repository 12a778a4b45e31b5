/*
 * Launches the simulator and the halcyra binary as child processes on one timeline, then gathers
 * evidence about the game from HTTP answers, captured standard error and the SQLite file. Start
 * comes first, because it fixes the timeline, the simulator's port and the config file that a
 * launch of halcyra depends on. After that halcyra can be launched, stopped and launched again
 * against the same simulator and database. The free functions need no LocalGame: they take a port,
 * a log text or a database path and report failures through core::Result.
 */
#include "app/testing/local_game.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

namespace app::testing {

namespace {

// Game time starts at a fixed, recognisable instant; real time is now.
core::Timeline TimelineStartingNow(double rate) {
  // Both instants are cast to core::Duration and so have the same type; the compiler would not
  // notice if they were swapped in the constructor call below, which takes the virtual one first.
  const auto real = std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now());
  const auto virt = std::chrono::time_point_cast<core::Duration>(
      std::chrono::sys_days(std::chrono::year{2026} / 1 / 1));
  // At a rate of 30, ten real seconds after this call the game clock reads 00:05:00 on 1 January
  // 2026, as 10 x 30 = 300 game seconds.
  return core::Timeline(virt, real, rate);
}

// Turns an HTTP result into JSON or an error prefixed with `what`. The transport check comes first
// because a failed result holds no response to dereference. An empty body counts as not JSON, even
// with a 2xx status.
core::Result<nlohmann::json> Answer(const httplib::Result& res, const std::string& what) {
  if (!res) return core::Fail(core::Errorf("{}: {}", what, httplib::to_string(res.error())));
  if (res->status < 200 || res->status > 299) {
    return core::Fail(core::Errorf("{}: status {}: {}", what, res->status, res->body));
  }
  // The false argument turns parse exceptions off; bad input gives a discarded value instead.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return core::Fail(core::Errorf("{}: answer is not JSON", what));
  return j;
}

// Keeps the last n bytes, so 5000 bytes lose their first 1000 and the result may begin in the
// middle of a line. The size check keeps the unsigned subtraction from wrapping on short text.
std::string Tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

LocalGame::LocalGame(LocalGameOptions options, core::Timeline timeline)
    : options_(std::move(options)), timeline_(timeline) {}

LocalGame::~LocalGame() {
  // A zero wait only probes whether the process has ended. The kill precedes SaveLog so that the
  // log is taken from a process that no longer writes.
  if (halcyra_ && !halcyra_->Wait(std::chrono::milliseconds(0))) halcyra_->Stop(SIGKILL);
  SaveLog();
}

core::Result<std::unique_ptr<LocalGame>> LocalGame::Start(LocalGameOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.Dir, ec);
  if (ec) return core::Fail(core::Errorf("create {}: {}", options.Dir.string(), ec.message()));
  // The constructor is private, so make_unique cannot be used. Options are copied because the code
  // below still reads them. The timeline is fixed here, before the simulator starts, so game time
  // already runs while it comes up. Any later failure returns early and destroys the partly built
  // game.
  std::unique_ptr<LocalGame> game(new LocalGame(options, TimelineStartingNow(options.Rate)));

  std::vector<std::string> args = {"--timeline", game->timeline_.Format(), "--account-token",
                                   options.AccountToken};
  args.insert(args.end(), options.SimArgs.begin(), options.SimArgs.end());
  auto sim = core::StartLocalSim(options.SimBin, args);
  if (!sim) return core::Fail(sim.error());
  game->sim_ = std::move(sim->Process);
  game->sim_port_ = sim->Port;
  game->api_base_url_ = sim->BaseURL;
  // A result of 0 means no port was found, and the config then gets no dashboard_addr line, just
  // as when the dashboard is turned off.
  if (options.Dashboard) game->dashboard_port_ = FreeLoopbackPort();

  std::string config =
      fmt::format("api_base_url: {}\ndb_path: {}\n", game->api_base_url_, game->DBPath().string());
  if (game->dashboard_port_ != 0) {
    config += fmt::format("dashboard_addr: 127.0.0.1:{}\n", game->dashboard_port_);
  }
  config += options.ExtraConfig;
  // Ends the last caller-supplied line, so ExtraConfig may come with or without its own newline.
  if (!config.empty() && config.back() != '\n') config += '\n';
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the caller can launch halcyra.
  std::ofstream(game->ConfigPath()) << config;
  return game;
}

core::Result<void> LocalGame::StartHalcyra(std::chrono::seconds limit) {
  if (auto launched = LaunchHalcyra(); !launched) return launched;
  // Waits in short slices, so a process that ends before its ready line (a failed
  // start-up stage) is reported at once rather than after the whole limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The deadline is tested after each slice, so even a limit of zero waits up to 200 ms, and a
  // timeout can come about one slice late. On timeout the process is left running, and
  // LaunchHalcyra refuses another until it has ended.
  while (!halcyra_->WaitForStderr("halcyra ready", std::chrono::milliseconds(200))) {
    // Success here means the ready line was seen, not that the process is still alive: one that
    // printed it and then ended also returns without an error.
    if (auto status = halcyra_->Wait(std::chrono::milliseconds(0))) {
      // Its last output may still be on its way through the pipe.
      if (halcyra_->WaitForStderr("halcyra ready", std::chrono::milliseconds(500))) return {};
      return core::Fail(core::Errorf("halcyra ended with status {} before its ready line: {}",
                                     *status, Tail(halcyra_->Stderr())));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Fail(core::Errorf("halcyra did not become ready within {} s: {}", limit.count(),
                                     Tail(halcyra_->Stderr())));
    }
  }
  return {};
}

core::Result<void> LocalGame::LaunchHalcyra() {
  if (halcyra_ && !halcyra_->Wait(std::chrono::milliseconds(0))) {
    return core::Fail(core::Errorf("halcyra is still running"));
  }
  // Must run before halcyra_ is replaced, since the old Subprocess holds the captured output. This
  // matters for a process that ended by itself and was not collected through StopHalcyra or
  // WaitHalcyra.
  SaveLog();
  // The token and the timeline text are the same ones Start gave the simulator. A relaunch reuses
  // them, so game time carries on across a restart instead of beginning again.
  std::vector<std::string> env = {"KOSMARA_ACCOUNT_TOKEN=" + options_.AccountToken,
                                  "HALCYRA_TIMELINE=" + timeline_.Format()};
  env.insert(env.end(), options_.Env.begin(), options_.Env.end());
  auto p = core::Subprocess::Start({.Argv = {options_.HalcyraBin, "-config", ConfigPath().string()},
                                    .Env = core::EnvironmentWith(env, {"LOG_LEVEL"})});
  if (!p) return core::Fail(core::Wrap(p.error(), "start halcyra"));
  halcyra_ = std::move(*p);
  // Cleared once the new process is in place. If the start fails, the flag stays set and the
  // previous process's output is not appended twice.
  log_saved_ = false;
  return {};
}

// An empty result has two meanings: no process was launched, or it had to be killed. The log is
// saved after the stop, so it includes what was printed during shutdown.
std::optional<int> LocalGame::StopHalcyra(int sig, std::chrono::milliseconds limit) {
  if (!halcyra_) return std::nullopt;
  auto status = halcyra_->Stop(sig, limit);
  SaveLog();
  return status;
}

std::optional<int> LocalGame::WaitHalcyra(std::chrono::milliseconds limit) {
  if (!halcyra_) return std::nullopt;
  auto status = halcyra_->Wait(limit);
  // A process still running after the limit is not saved yet: SaveLog writes once per process, and
  // output produced later would be lost.
  if (status) SaveLog();
  return status;
}

std::optional<int> LocalGame::StopSim() {
  if (!sim_) return std::nullopt;
  return sim_->Stop(SIGTERM);
}

// Writes each process's output at most once, so the destructor adds nothing after StopHalcyra.
// Append mode collects successive launches in one file. The flag starts as true because there is
// nothing to save before the first launch.
void LocalGame::SaveLog() {
  if (log_saved_ || !halcyra_) return;
  std::ofstream(LogPath(), std::ios::app) << halcyra_->Stderr();
  log_saved_ = true;
}

core::Result<nlohmann::json> LocalGame::SimGet(const std::string& target) const {
  return SimControlGet(sim_port_, target);
}

core::Result<nlohmann::json> LocalGame::SimPost(const std::string& target,
                                                const nlohmann::json& body) const {
  return SimControlPost(sim_port_, target, body);
}

core::Result<nlohmann::json> SimControlGet(int port, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  // A simulator that stays silent this long gives a result without a response, which Answer
  // reports as a transport failure.
  c.set_read_timeout(std::chrono::seconds(30));
  return Answer(c.Get(target), "GET " + target);
}

core::Result<nlohmann::json> SimControlPost(int port, const std::string& target,
                                            const nlohmann::json& body) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(30));
  return Answer(c.Post(target, body.dump(), "application/json"), "POST " + target);
}

core::TimePoint LocalGame::VirtualNow() const {
  // Reads the system clock because the timeline's real anchor was taken from it.
  return timeline_.ToVirtual(
      std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now()));
}

std::vector<nlohmann::json> ParseLogLines(std::string_view text) {
  std::vector<nlohmann::json> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // Besides broken text, this drops valid JSON that is not an object, such as a line holding
    // just 42. A half-written last line is skipped too, so text captured from a running process
    // can be parsed.
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

namespace {

// A read-only connection that closes itself.
struct ReadOnlyDB {
  sqlite3* DB = nullptr;
  // Closing a null handle is a harmless no-op. Statements must be finalized before this runs, or
  // the close fails as busy. Pass the struct by reference, as a copy would close the same
  // connection again.
  ~ReadOnlyDB() { sqlite3_close(DB); }
};

core::Result<void> Open(ReadOnlyDB& h, const std::filesystem::path& path) {
  // Read-only mode makes a missing file an error instead of creating an empty database. SQLite
  // normally sets the handle even when opening fails, which lets the message be read here and the
  // destructor release it.
  if (sqlite3_open_v2(path.c_str(), &h.DB, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return core::Fail(core::Errorf("open {}: {}", path.string(), sqlite3_errmsg(h.DB)));
  }
  // Halcyra may be writing to the same file, so a locked database is retried for up to 5 seconds
  // before a query fails.
  sqlite3_busy_timeout(h.DB, 5000);
  return {};
}

// Runs `sql`, calling `row` for each result row.
template <class F>
core::Result<void> Each(ReadOnlyDB& h, const std::string& sql, F&& row) {
  // A failed prepare leaves this null, so that early return has nothing to finalize.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h.DB, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    return core::Fail(core::Errorf("{}: {}", sql, sqlite3_errmsg(h.DB)));
  }
  // Kept past the loop because it tells a normal end from an error. Rows seen before an error have
  // already reached the callback, so callers must drop their partial results on failure.
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return core::Fail(core::Errorf("{}: {}", sql, sqlite3_errstr(rc)));
  return {};
}

// Copies the text at once, as SQLite's pointer does not outlive the next step. NULL becomes an
// empty string, so callers cannot tell the two apart.
std::string Text(sqlite3_stmt* st, int col) {
  const auto* t = sqlite3_column_text(st, col);
  return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

core::Result<int64_t> QueryInt(const std::filesystem::path& db, const std::string& sql) {
  ReadOnlyDB h;
  if (auto ok = Open(h, db); !ok) return core::Fail(ok.error());
  std::optional<int64_t> value;
  // Takes the first column, and with several rows the last one wins. SQL NULL reads as 0: a SUM
  // over no rows answers 0, while a plain SELECT that matches nothing gives the "no row" error.
  auto ok = Each(h, sql, [&](sqlite3_stmt* st) { value = sqlite3_column_int64(st, 0); });
  if (!ok) return core::Fail(ok.error());
  if (!value) return core::Fail(core::Errorf("{}: no row", sql));
  return *value;
}

core::Result<std::string> StoredAgentToken(const std::filesystem::path& db) {
  ReadOnlyDB h;
  if (auto ok = Open(h, db); !ok) return core::Fail(ok.error());
  std::optional<std::string> token;
  auto ok = Each(h, "SELECT token FROM agent_tokens ORDER BY id DESC LIMIT 1",
                 [&](sqlite3_stmt* st) { token = Text(st, 0); });
  if (!ok) return core::Fail(ok.error());
  if (!token || token->empty()) return core::Fail(core::Errorf("no agent token stored"));
  return *token;
}

// Uses up one database row per ledger trade; what is left on either side is the difference.
// `ledger` must be a JSON object, but one without "entries" is accepted and leaves every row in
// OnlyInDB.
core::Result<TradeComparison> CompareTrades(const nlohmann::json& ledger,
                                            const std::filesystem::path& db) {
  using Key = std::tuple<std::string, std::string, std::string, int64_t, int64_t>;
  // Equal trades are common enough to need a multimap: three identical purchases in the ledger
  // against two rows must give two matches and one leftover, which a plain map would miscount.
  std::multimap<Key, nlohmann::json> rows;
  ReadOnlyDB h;
  if (auto ok = Open(h, db); !ok) return core::Fail(ok.error());
  auto read = Each(h,
                   "SELECT ship_symbol, trade_symbol, type, units, price_per_unit, "
                   "waypoint_symbol, transacted_at FROM trade_history ORDER BY id",
                   [&](sqlite3_stmt* st) {
                     Key key{Text(st, 0), Text(st, 1), Text(st, 2), sqlite3_column_int64(st, 3),
                             sqlite3_column_int64(st, 4)};
                     // Waypoint and time are carried along to describe an unmatched row; they take
                     // no part in the matching.
                     rows.emplace(key, nlohmann::json{{"ship", Text(st, 0)},
                                                      {"good", Text(st, 1)},
                                                      {"type", Text(st, 2)},
                                                      {"units", std::get<3>(key)},
                                                      {"pricePerUnit", std::get<4>(key)},
                                                      {"waypoint", Text(st, 5)},
                                                      {"time", Text(st, 6)}});
                   });
  if (!read) return core::Fail(read.error());

  TradeComparison out;
  for (const auto& e : ledger.value("entries", nlohmann::json::array())) {
    const std::string kind = e.value("kind", "");
    if (kind != "purchase" && kind != "sale") continue;
    // The database writes SELL where the ledger says sale, so the kind is translated before the
    // lookup. Absent fields become empty or 0, which normally leaves such an entry unmatched.
    Key key{e.value("ship", ""), e.value("good", ""), kind == "purchase" ? "PURCHASE" : "SELL",
            e.value("units", int64_t{0}), e.value("pricePerUnit", int64_t{0})};
    auto it = rows.find(key);
    if (it == rows.end()) {
      out.OnlyInLedger.push_back(e);
    } else {
      // Erasing by iterator removes one row; erasing by key would remove its duplicates as well.
      rows.erase(it);
      ++out.Matched;
    }
  }
  // Leftover rows come out in key order, by ship and then good, not in the order they were stored.
  for (auto& [key, row] : rows) out.OnlyInDB.push_back(std::move(row));
  return out;
}

core::Result<FleetHealth> ReadFleetHealth(const std::filesystem::path& db) {
  ReadOnlyDB h;
  if (auto ok = Open(h, db); !ok) return core::Fail(ok.error());
  FleetHealth out;
  auto ships = Each(h, "SELECT symbol, paused FROM ships ORDER BY symbol", [&](sqlite3_stmt* st) {
    ++out.Ships;
    if (sqlite3_column_int64(st, 1) != 0) out.Paused.push_back(Text(st, 0));
  });
  if (!ships) return core::Fail(ships.error());
  // DISTINCT lists a ship once even with several open rescues. This is a separate read from the
  // one above, so on a live database the two lists may reflect slightly different moments.
  auto rescue = Each(h,
                     "SELECT DISTINCT ship_symbol FROM rescue_queue WHERE resolved_at IS NULL "
                     "ORDER BY ship_symbol",
                     [&](sqlite3_stmt* st) { out.Stranded.push_back(Text(st, 0)); });
  if (!rescue) return core::Fail(rescue.error());
  return out;
}

// Binds to port 0, which lets the kernel choose, and reads the choice back with getsockname.
// Failure at any step gives 0. The socket is closed before returning, so the port is not reserved
// for the caller.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace app::testing
