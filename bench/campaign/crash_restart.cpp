// Kills Halcyra with SIGKILL at random moments while it plays on kosmara-sim (an
// accelerated timeline), restarting it each time on the same database, then stops it
// in order and checks what a power cut or an OOM kill must never cost: every restart
// reaches the ready line, the database passes its integrity check, every trade the
// game performed is in trade_history (unless it completed in the last moments before
// a kill, when its write may still have been queued), no ship is newly paused or
// stranded, and every ship acts again after the last restart.
//
//   crash_restart [--kills 100] [--rate 30] [--seed N] [--max-run 10] [--startup-kills 0.2]
//                 [--grace 2] [--settle 10] [--sim-seed 1] [--dir D] [--halcyra PATH]
//                 [--clean-up 1]
//
// --max-run: real seconds from the ready line to a kill, at most (drawn uniformly);
// --startup-kills: the share of kills aimed into start-up, before the ready line;
// --grace: real seconds before a kill within which a trade may be lost with its queued
// write; --settle: game minutes allowed after the last restart for every ship to act.
// --clean-up 1 removes the directory after a pass. Prints its figures and exits 0 when
// every check holds, 1 otherwise.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/local_game.h"
#include "bench/campaign/campaign.h"
#include "core/time_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Kill {
  int N = 0;
  core::TimePoint GameTime;
  bool DuringStartup = false;
};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

template <class Set>
std::vector<std::string> Minus(const std::vector<std::string>& a, const Set& b) {
  std::vector<std::string> out;
  for (const auto& s : a)
    if (std::find(b.begin(), b.end(), s) == b.end()) out.push_back(s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = campaign::Flags::Parse(argc, argv);
  if (!flags) {
    std::fprintf(stderr, "crash_restart: %s\n", flags.error().Message().c_str());
    return 2;
  }
  const int kills = static_cast<int>(flags->Number("kills", 100));
  const double rate = flags->Number("rate", 30);
  const uint64_t seed =
      static_cast<uint64_t>(flags->Number("seed", static_cast<double>(std::random_device{}())));
  const double max_run = flags->Number("max-run", 10);
  const double startup_share = flags->Number("startup-kills", 0.2);
  const double grace = flags->Number("grace", 2);
  const double settle_minutes = flags->Number("settle", 10);
  const std::string sim_seed = flags->Text("sim-seed", "1");
  const std::string halcyra_bin = flags->Text("halcyra", HALCYRA_BIN);
  const fs::path dir = flags->Text(
      "dir",
      (fs::temp_directory_path() / fmt::format("halcyra-crash-{}-{}", seed, ::getpid())).string());
  const bool clean_up = flags->Number("clean-up", 0) != 0;
  if (auto unused = flags->Unused(); !unused.empty()) {
    std::fprintf(stderr, "crash_restart: unknown option --%s\n", unused.front().c_str());
    return 2;
  }
  if (kills < 0 || !(rate > 0) || !(max_run > 0)) {
    std::fprintf(stderr, "crash_restart: --kills >= 0, --rate > 0 and --max-run > 0\n");
    return 2;
  }

  std::printf(
      "crash_restart: seed %llu, %d kills, rate %.0f, run up to %.1f s before a kill, "
      "%.0f %% of kills in start-up\n  directory %s\n",
      static_cast<unsigned long long>(seed), kills, rate, max_run, startup_share * 100,
      dir.c_str());
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);

  auto started = app::testing::LocalGame::Start({.HalcyraBin = halcyra_bin,
                                                 .SimBin = KOSMARA_SIM_BIN,
                                                 .Dir = dir,
                                                 .Rate = rate,
                                                 .SimArgs = {"--seed", sim_seed},
                                                 .Dashboard = false});
  if (!started) {
    std::fprintf(stderr, "crash_restart: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto& game = **started;

  std::vector<Kill> kill_log;
  std::vector<double> ready_seconds;
  int starts = 0, readies = 0;
  std::vector<std::string> failures;  // starts that did not reach ready, exits on their own
  double last_ready_seconds = 5;      // a guess until the first start tells
  std::optional<app::testing::FleetHealth> baseline;

  // One start; true once it has printed the ready line. When `kill_in_startup` is set,
  // the process is killed after that many seconds if it is not ready by then.
  auto start = [&](std::optional<double> kill_in_startup) -> bool {
    ++starts;
    const auto t0 = Steady::now();
    if (auto ok = game.LaunchHalcyra(); !ok) {
      failures.push_back(fmt::format("start {}: {}", starts, ok.error().Message()));
      return false;
    }
    auto* p = game.Halcyra();
    const auto limit =
        kill_in_startup ? std::chrono::milliseconds(static_cast<int64_t>(*kill_in_startup * 1000))
                        : std::chrono::milliseconds(120s);
    if (p->WaitForStderr("halcyra ready", limit)) {
      last_ready_seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      ready_seconds.push_back(last_ready_seconds);
      ++readies;
      return true;
    }
    if (kill_in_startup) return false;  // the caller kills it
    auto status = p->Wait(0ms);
    failures.push_back(
        fmt::format("start {}: no ready line within 120 s ({}): {}", starts,
                    status ? fmt::format("exit {}", *status) : "still running",
                    p->Stderr().substr(p->Stderr().size() > 1500 ? p->Stderr().size() - 1500 : 0)));
    game.StopHalcyra(SIGKILL);
    return false;
  };

  bool in_startup = false;  // the current process was started to be killed before ready
  auto plan_next = [&]() -> std::optional<double> {
    if (unit(rng) < startup_share) return unit(rng) * last_ready_seconds;
    return std::nullopt;
  };

  auto startup_kill = plan_next();
  bool up = start(startup_kill);
  in_startup = startup_kill.has_value();
  for (int n = 1; n <= kills; ++n) {
    if (up || !in_startup) {
      // A running process: let it play for a random spell.
      const double run = unit(rng) * max_run;
      std::this_thread::sleep_for(std::chrono::duration<double>(run));
      if (!baseline) {
        if (auto h = app::testing::ReadFleetHealth(game.DBPath())) baseline = *h;
      }
    }
    if (auto* p = game.Halcyra(); p && p->Wait(0ms)) {
      failures.push_back(
          fmt::format("before kill {}: halcyra had ended by itself, status {}", n, *p->Wait(0ms)));
    }
    const bool killed_in_startup = !up && in_startup;
    kill_log.push_back({n, game.VirtualNow(), killed_in_startup});
    game.StopHalcyra(SIGKILL);
    std::printf("kill %3d at game %s%s\n", n, core::FormatRFC3339(kill_log.back().GameTime).c_str(),
                killed_in_startup ? " (in start-up)" : "");
    std::fflush(stdout);

    startup_kill = n < kills ? plan_next() : std::nullopt;  // the last restart must come up
    in_startup = startup_kill.has_value();
    up = start(startup_kill);
    if (!up && !in_startup) {
      // It failed to come up: one more try, so that the campaign goes on.
      up = start(std::nullopt);
    }
  }

  // After the last restart every ship must act again.
  const core::TimePoint last_start =
      kill_log.empty() ? core::TimePoint{} : kill_log.back().GameTime;
  auto ships = campaign::ShipSymbols(game.DBPath());
  std::set<std::string> acting;
  const auto to_real = [&](double game_seconds) {
    return std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(game_seconds / rate));
  };
  Steady::time_point settle_end = Steady::now() + to_real(settle_minutes * 60);
  // A ship still in flight acts on arrival: wait for that too, up to three settles.
  const Steady::time_point settle_cap = Steady::now() + to_real(3 * settle_minutes * 60);
  if (auto arrivals = campaign::Arrivals(game.DBPath())) {
    for (const auto& [ship, at] : *arrivals) {
      const Steady::time_point arrived =
          Steady::now() + to_real(campaign::Seconds(at - game.VirtualNow()) + 60);
      settle_end = std::min(settle_cap, std::max(settle_end, arrived));
    }
  }
  while (up && ships && Steady::now() < settle_end) {
    acting = campaign::ShipsActingInLog(game.Halcyra()->Stderr(), game.Timeline(), last_start);
    if (auto ledger = game.SimGet("/_sim/ledger?agent=HALCYRA")) {
      for (const auto& s : campaign::ShipsInLedger((*ledger)["data"], last_start)) acting.insert(s);
    }
    if (Minus(*ships, acting).empty()) break;
    std::this_thread::sleep_for(500ms);
    ships = campaign::ShipSymbols(game.DBPath());
  }
  const auto final_status = game.StopHalcyra(SIGTERM);

  // The verdict.
  bool pass = failures.empty();
  const int startup_kills = static_cast<int>(std::count_if(
      kill_log.begin(), kill_log.end(), [](const Kill& k) { return k.DuringStartup; }));
  std::printf("\n== crash_restart: seed %llu, rate %.0f\n", static_cast<unsigned long long>(seed),
              rate);
  std::printf("kills                 %zu (%d in start-up, %zu while playing)\n", kill_log.size(),
              startup_kills, kill_log.size() - startup_kills);
  const int expected_ready = starts - startup_kills;
  std::printf("starts                %d, reaching ready %d of the %d not killed in start-up\n",
              starts, readies, expected_ready);
  pass = pass && readies == expected_ready;
  std::printf("time to ready (s)     min/median/max %s\n", campaign::Spread(ready_seconds).c_str());
  for (const auto& f : failures) std::printf("FAILED: %s\n", f.c_str());

  auto integrity = campaign::IntegrityCheck(game.DBPath());
  std::printf("integrity             %s\n",
              integrity ? integrity->c_str() : integrity.error().Message().c_str());
  pass = pass && integrity && *integrity == "ok";
  std::printf("final stop            %s\n",
              final_status ? fmt::format("exit {}", *final_status).c_str() : "had to be killed");
  pass = pass && final_status == 0;

  auto ledger = game.SimGet("/_sim/ledger?agent=HALCYRA");
  if (!ledger) {
    std::printf("FAILED: ledger: %s\n", ledger.error().Message().c_str());
    return 1;
  }
  const auto& data = (*ledger)["data"];
  auto cmp = app::testing::CompareTrades(data, game.DBPath());
  if (!cmp) {
    std::printf("FAILED: compare trades: %s\n", cmp.error().Message().c_str());
    return 1;
  }
  size_t in_ledger = 0;
  for (const auto& e : data["entries"]) {
    if (e["kind"] == "purchase" || e["kind"] == "sale") ++in_ledger;
  }
  auto rows = app::testing::QueryInt(game.DBPath(), "SELECT count(*) FROM trade_history");
  int lost = 0, in_flight = 0;
  const auto grace_game =
      std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(grace * rate));
  for (const auto& e : cmp->OnlyInLedger) {
    auto t = core::ParseRFC3339(e.value("time", ""));
    const Kill* next = nullptr;
    for (const auto& k : kill_log) {
      if (t && k.GameTime >= *t) {
        next = &k;
        break;
      }
    }
    std::string where = "after the last kill";
    bool excused = false;
    if (next) {
      const auto before = next->GameTime - *t;
      where = fmt::format("{:.1f} game s ({:.2f} real s) before kill {}", campaign::Seconds(before),
                          campaign::Seconds(before) / rate, next->N);
      excused = before <= grace_game;
    }
    (excused ? in_flight : lost)++;
    std::printf("%s %s %s %s x%d @%d at %s, %s\n",
                excused ? "in flight:" : "LOST:     ", e.value("kind", "").c_str(),
                e.value("ship", "").c_str(), e.value("good", "").c_str(), e.value("units", 0),
                e.value("pricePerUnit", 0), e.value("time", "").c_str(), where.c_str());
  }
  for (const auto& r : cmp->OnlyInDB) std::printf("ONLY IN DB: %s\n", r.dump().c_str());
  std::printf(
      "trades                in ledger %zu, in db %lld, matched %zu, lost %d, "
      "in flight at a kill %d, only in db %zu (ledger dropped %d)\n",
      in_ledger, static_cast<long long>(rows.value_or(-1)), cmp->Matched, lost, in_flight,
      cmp->OnlyInDB.size(), data.value("dropped", 0));
  pass = pass && lost == 0 && cmp->OnlyInDB.empty();

  auto health = app::testing::ReadFleetHealth(game.DBPath());
  if (!health) {
    std::printf("FAILED: fleet health: %s\n", health.error().Message().c_str());
    return 1;
  }
  const auto before = baseline.value_or(app::testing::FleetHealth{});
  const auto new_paused = Minus(health->Paused, before.Paused);
  const auto new_stranded = Minus(health->Stranded, before.Stranded);
  std::printf("ships                 %lld\n", static_cast<long long>(health->Ships));
  std::printf("paused                %zu (before the first kill %zu; new: %s)\n",
              health->Paused.size(), before.Paused.size(), Join(new_paused).c_str());
  std::printf("stranded              %zu (before the first kill %zu; new: %s)\n",
              health->Stranded.size(), before.Stranded.size(), Join(new_stranded).c_str());
  pass = pass && new_paused.empty() && new_stranded.empty();
  const auto idle = ships ? Minus(*ships, acting) : std::vector<std::string>{"(ships unreadable)"};
  std::printf(
      "acting after the last restart  %zu of %zu within %.0f game min or their arrival (idle: "
      "%s)\n",
      acting.size(), ships ? ships->size() : 0, settle_minutes, Join(idle).c_str());
  pass = pass && idle.empty();
  return campaign::Finish(pass, game, clean_up);
}
