// Hours of game time on kosmara-sim with its fault injection on: one call in ten
// answered 500/502/503, cut-off bodies, hung connections, now and then a spell of 429s,
// purchases and sales now and then made by the game with their answers dropped, and
// universe resets spread over the run. Halcyra runs under a small supervisor that
// restarts it after every exit, as systemd does with deploy/halcyra.service. Checks:
// every exit is a reset's status 2 or the final stop's 0; no sanitizer report on
// standard error; the start after each reset registers in the new universe; the sim's
// ledger and Halcyra's trade history hold the same trades in every universe, across
// all its lives; every ship that has work acts again soon after each 429 spell (one
// waiting by its strategy's choice is judged from the end of its wait) and none fails
// the same way over and over; resident memory stays flat within each process's life.
//
//   soak [--hours 4] [--rate 30] [--seed N] [--halcyra PATH] [--burst-every 30]
//        [--burst-length 2] [--burst-share 0.6] [--hang-ms 1000] [--recover 5]
//        [--sample 5] [--repeats 10] [--sim-seed 1] [--resets 1] [--drop-every 20]
//        [--dir D] [--clean-up 1]
//
// --resets: how many universe resets, evenly spread. --drop-every (game minutes, 0 for
// none): how often the next purchase and the next sale are made by the game with
// their answers dropped.
// --burst-every / --burst-length / --recover / --sample are game minutes: the spacing
// of 429 spells (jittered by the seed), their length, the time every ship has to act
// again after one, and the spacing of memory samples. --burst-share is the share of
// calls answered 429 during a spell; --hang-ms how long (real time) a hung call hangs.
// --repeats: how many failures of one ship in a row, all alike, count as a stuck ship.
// --halcyra runs another build's binary (the ASan build's, say).
// --clean-up 1 removes the directory after a pass. Prints its figures and exits 0 when
// every check holds, 1 otherwise.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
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

struct MemorySample {
  double Minutes = 0;  // game minutes since the process started
  long RssKb = 0;
  long HwmKb = 0;  // peak resident size so far
};

struct Life {
  int N = 0;
  core::TimePoint Started;
  Steady::time_point StartedReal;
  std::optional<double> ReadySeconds;  // real seconds to the ready line
  std::optional<int> Status;
  core::TimePoint Ended;
  std::vector<MemorySample> Memory;
  bool AfterReset = false;
};

struct Burst {
  core::TimePoint Start, End;
  bool Evaluated = false;
  // Game seconds until every ship with work had acted, each counted from when its
  // work was due.
  std::optional<double> RecoverySeconds;
  std::vector<std::string> Late;   // ships that had not acted within the limit
  std::vector<std::string> Ships;  // the fleet when the spell ended
  size_t Waiting = 0;              // ships in a wait they chose throughout, not judged
};

// VmRSS and VmHWM of `pid` in kilobytes.
std::optional<std::pair<long, long>> Memory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  long rss = -1, hwm = -1;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  if (rss < 0 || hwm < 0) return std::nullopt;
  return std::make_pair(rss, hwm);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error of the last ERROR line of a log, for the report.
std::string LastError(std::string_view log) {
  std::string out = "(no error line)";
  for (const auto& line : app::testing::ParseLogLines(log)) {
    if (line.value("level", "") == "ERROR") {
      out = line.value("msg", "") + ": " + line.value("error", "");
    }
  }
  return out;
}

double Minutes(core::Duration d) { return campaign::Seconds(d) / 60; }

}  // namespace

int main(int argc, char** argv) {
  auto flags = campaign::Flags::Parse(argc, argv);
  if (!flags) {
    std::fprintf(stderr, "soak: %s\n", flags.error().Message().c_str());
    return 2;
  }
  const double hours = flags->Number("hours", 4);
  const double rate = flags->Number("rate", 30);
  const uint64_t seed =
      static_cast<uint64_t>(flags->Number("seed", static_cast<double>(std::random_device{}())));
  const std::string halcyra_bin = flags->Text("halcyra", HALCYRA_BIN);
  const double burst_every = flags->Number("burst-every", 30);
  const double burst_length = flags->Number("burst-length", 2);
  const double burst_share = flags->Number("burst-share", 0.6);
  const int hang_ms = static_cast<int>(flags->Number("hang-ms", 1000));
  const double recover_minutes = flags->Number("recover", 5);
  const double sample_minutes = flags->Number("sample", 5);
  const int repeat_limit = static_cast<int>(flags->Number("repeats", 10));
  const std::string sim_seed = flags->Text("sim-seed", "1");
  const int reset_count = static_cast<int>(flags->Number("resets", 1));
  const double drop_every = flags->Number("drop-every", 20);
  const fs::path dir = flags->Text(
      "dir",
      (fs::temp_directory_path() / fmt::format("halcyra-soak-{}-{}", seed, ::getpid())).string());
  const bool clean_up = flags->Number("clean-up", 0) != 0;
  if (auto unused = flags->Unused(); !unused.empty()) {
    std::fprintf(stderr, "soak: unknown option --%s\n", unused.front().c_str());
    return 2;
  }
  if (!(hours > 0) || !(rate > 0) || !(burst_every > burst_length) || !(sample_minutes > 0) ||
      reset_count < 0 || drop_every < 0) {
    std::fprintf(stderr,
                 "soak: --hours, --rate, --sample > 0 and --burst-every > --burst-length\n");
    return 2;
  }
  auto game_minutes = [](double m) {
    return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(m * 60));
  };

  std::printf("soak: seed %llu, %.1f game hours at rate %.0f, halcyra %s\n  directory %s\n",
              static_cast<unsigned long long>(seed), hours, rate, halcyra_bin.c_str(), dir.c_str());
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);

  auto started = app::testing::LocalGame::Start(
      {.HalcyraBin = halcyra_bin,
       .SimBin = KOSMARA_SIM_BIN,
       .Dir = dir,
       .Rate = rate,
       .SimArgs = {"--seed", sim_seed},
       .Dashboard = true,
       // ASan keeps freed memory in a quarantine of 256 MB by default, which would
       // read as hours of growth; a small one keeps the resident size meaningful and
       // still catches use of recently freed memory.
       .Env = {"ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:quarantine_size_mb=16",
               "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"}});
  if (!started) {
    std::fprintf(stderr, "soak: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto& game = **started;

  const nlohmann::json base_faults = {{"rate", 0.10},
                                      {"statuses", {500, 502, 503}},
                                      {"malformed_rate", 0.02},
                                      {"hang_rate", 0.01},
                                      {"hang_ms", hang_ms}};
  nlohmann::json burst_faults = base_faults;
  burst_faults["rate"] = burst_share;
  burst_faults["statuses"] = {429};
  std::vector<std::string> problems;
  // Every setting carries the aimed drops still due, so a spell's start or end does
  // not disarm them.
  const nlohmann::json drop_rules = nlohmann::json::array({{{"method", "POST"},
                                                            {"path", "/v2/my/ships/*/purchase"},
                                                            {"count", 1},
                                                            {"mode", "perform_then_drop"}},
                                                           {{"method", "POST"},
                                                            {"path", "/v2/my/ships/*/sell"},
                                                            {"count", 1},
                                                            {"mode", "perform_then_drop"}}});
  int drops_armed = 0;
  auto set_faults = [&](nlohmann::json f, bool arm_drops = false) {
    if (arm_drops) {
      f["rules"] = drop_rules;
      ++drops_armed;
    } else if (auto now = game.SimGet("/_sim/faults"); now && (*now)["data"].contains("rules")) {
      nlohmann::json left = nlohmann::json::array();
      for (auto r : (*now)["data"]["rules"]) {
        if (r.value("remaining", 0) <= 0) continue;
        r["count"] = r["remaining"];
        r.erase("remaining");
        left.push_back(r);
      }
      f["rules"] = left;
    }
    if (auto ok = game.SimPost("/_sim/faults", f); !ok) {
      problems.push_back("set faults: " + ok.error().Message());
    }
  };
  set_faults(base_faults);

  const core::TimePoint t0 = game.VirtualNow();
  const core::TimePoint end = t0 + game_minutes(hours * 60);
  std::vector<core::TimePoint> resets_at;
  for (int i = 1; i <= reset_count; ++i) {
    resets_at.push_back(t0 + game_minutes(hours * 60 * i / (reset_count + 1)));
  }
  // Spells of 429s, kept clear of the resets so that each one's recovery is its own.
  std::vector<Burst> bursts;
  for (double m = 20 + unit(rng) * 10; m + burst_length + 3 * recover_minutes + 1 < hours * 60;
       m += burst_every * (0.6 + 0.8 * unit(rng))) {
    const auto s = t0 + game_minutes(m);
    const auto e = s + game_minutes(burst_length);
    bool clear = true;
    for (const auto& r : resets_at) {
      clear = clear && !(e + game_minutes(3 * recover_minutes) > r && s < r + game_minutes(15));
    }
    if (clear) bursts.push_back({s, e});
  }
  // The ledger against the trade history, once per universe: just before its reset and
  // at the end.
  struct Universe {
    size_t Matched = 0, OnlyInLedger = 0, OnlyInDB = 0;
    std::string Example;  // one unmatched trade, for the report
  };
  std::vector<Universe> universes;
  auto compare_trades = [&]() {
    Universe u;
    auto ledger = game.SimGet("/_sim/ledger?agent=HALCYRA");
    auto compared = ledger
                        ? app::testing::CompareTrades((*ledger)["data"], game.DBPath())
                        : core::Result<app::testing::TradeComparison>(core::Fail(ledger.error()));
    if (!compared) {
      problems.push_back("compare trades: " + compared.error().Message());
    } else {
      u = {compared->Matched, compared->OnlyInLedger.size(), compared->OnlyInDB.size(), ""};
      if (!compared->OnlyInLedger.empty()) u.Example = compared->OnlyInLedger.front().dump();
      if (!compared->OnlyInDB.empty()) u.Example = compared->OnlyInDB.front().dump();
    }
    universes.push_back(u);
  };
  core::TimePoint next_drop =
      drop_every > 0 ? t0 + game_minutes(drop_every) : core::TimePoint::max();

  std::vector<Life> lives;
  std::vector<std::string> failed_starts;
  bool running = false;
  size_t resets_posted = 0, reset_exits = 0;
  core::TimePoint restart_at = t0;  // TimePoint::max() while none is due
  std::vector<double> reset_exit_minutes;
  size_t burst_i = 0;
  bool in_burst = false;
  nlohmann::json stats_before_reset;

  auto log_text = [&]() {
    std::string text = ReadFile(game.LogPath());
    if (running) text += game.Halcyra()->Stderr();
    return text;
  };

  while (game.VirtualNow() < end) {
    std::this_thread::sleep_for(250ms);
    const core::TimePoint now = game.VirtualNow();

    // The supervisor: notice an exit, restart five seconds later.
    if (running) {
      Life& life = lives.back();
      if (auto status = game.WaitHalcyra(0ms)) {
        running = false;
        life.Status = status;
        life.Ended = now;
        const bool reset_exit = reset_exits < resets_posted && *status == 2;
        std::printf("  game +%6.1f min: halcyra %d exited with %d%s\n", Minutes(now - t0), life.N,
                    *status, reset_exit ? " (the reset)" : "");
        if (reset_exit) {
          reset_exit_minutes.push_back(Minutes(now - resets_at[reset_exits]));
          ++reset_exits;
        } else if (*status == 1 && !life.ReadySeconds) {
          // A start-up stage failed (registration is made once, not retried, so an
          // injected fault there ends the start); the supervisor starts it again.
          failed_starts.push_back(
              fmt::format("halcyra {}: {}", life.N, LastError(game.Halcyra()->Stderr())));
        } else {
          problems.push_back(fmt::format("halcyra {} exited with status {} at game +{:.1f} min",
                                         life.N, *status, Minutes(now - t0)));
        }
        restart_at = now + 5s;
      } else if (!life.ReadySeconds) {
        if (life.StartedReal + 120s < Steady::now()) {
          problems.push_back(fmt::format("halcyra {} not ready within 120 s", life.N));
          game.StopHalcyra(SIGKILL);
        } else if (game.Halcyra()->WaitForStderr("halcyra ready", 0ms)) {
          life.ReadySeconds =
              std::chrono::duration<double>(Steady::now() - life.StartedReal).count();
        }
      } else if (life.Memory.empty() ||
                 Minutes(now - life.Started) - life.Memory.back().Minutes >= sample_minutes) {
        if (auto m = Memory(game.Halcyra()->Pid())) {
          life.Memory.push_back({Minutes(now - life.Started), m->first, m->second});
        }
      }
    }
    if (!running && now >= restart_at) {
      restart_at = core::TimePoint::max();
      if (auto ok = game.LaunchHalcyra(); !ok) {
        problems.push_back("start: " + ok.error().Message());
        restart_at = now + 5s;
      } else {
        running = true;
        lives.push_back({.N = static_cast<int>(lives.size()) + 1,
                         .Started = now,
                         .StartedReal = Steady::now(),
                         .AfterReset = reset_exits > 0});
      }
    }

    // 429 spells.
    if (!in_burst && burst_i < bursts.size() && now >= bursts[burst_i].Start) {
      bursts[burst_i].Start = now;
      set_faults(burst_faults);
      in_burst = true;
    } else if (in_burst && now >= bursts[burst_i].End) {
      bursts[burst_i].End = now;
      // Only ships that were there when the spell ended are judged: one bought later
      // acts first at its purchase.
      bursts[burst_i].Ships =
          campaign::ShipSymbols(game.DBPath()).value_or(std::vector<std::string>{});
      set_faults(base_faults);
      in_burst = false;
      std::printf("  game +%6.1f min: 429 spell %zu over\n", Minutes(now - t0), burst_i + 1);
      ++burst_i;
    }
    // Each spell's recovery, judged once every ship has had three times the limit.
    for (auto& b : bursts) {
      if (b.Evaluated || now < b.End + game_minutes(3 * recover_minutes)) continue;
      b.Evaluated = true;
      const std::optional<std::vector<std::string>> ships =
          b.Ships.empty() ? std::nullopt : std::optional(b.Ships);
      auto ledger = game.SimGet("/_sim/ledger?agent=HALCYRA");
      auto back = campaign::Recoveries(log_text(), ledger ? (*ledger)["data"] : nullptr,
                                       game.Timeline(), b.End);
      double worst = 0;
      size_t judged = 0;
      for (const auto& ship : ships.value_or(std::vector<std::string>{})) {
        auto it = back.find(ship);
        if (it != back.end() && !it->second.Due) {
          ++b.Waiting;  // waited by its own choice all along: nothing to judge
          continue;
        }
        ++judged;
        const campaign::Recovery* r = it == back.end() ? nullptr : &it->second;
        const double s = r && r->Acted ? campaign::Seconds(*r->Acted - *r->Due) : -1;
        if (s < 0 || s > recover_minutes * 60) b.Late.push_back(ship);
        if (s >= 0) worst = std::max(worst, s);
      }
      if (judged > 0 && b.Late.size() < judged) b.RecoverySeconds = worst;
    }

    // Aimed drops of a purchase's and a sale's answers.
    if (now >= next_drop) {
      set_faults(in_burst ? burst_faults : base_faults, /*arm_drops=*/true);
      next_drop = now + game_minutes(drop_every);
    }

    // The resets.
    if (resets_posted < resets_at.size() && now >= resets_at[resets_posted]) {
      if (resets_posted == 0) {
        if (auto st = game.SimGet("/_sim/stats")) stats_before_reset = *st;
      }
      compare_trades();
      if (auto ok = game.SimPost("/_sim/reset", nlohmann::json::object()); !ok) {
        problems.push_back("reset: " + ok.error().Message());
      }
      set_faults(base_faults);
      ++resets_posted;
      std::printf("  game +%6.1f min: universe reset %zu\n", Minutes(now - t0), resets_posted);
    }
    std::fflush(stdout);
  }

  // The final orderly stop, faults still on.
  std::optional<int> final_status;
  if (running) {
    final_status = game.StopHalcyra(SIGTERM, 90s);
    lives.back().Status = final_status;
    lives.back().Ended = game.VirtualNow();
  }
  compare_trades();
  auto stats = game.SimGet("/_sim/stats");
  const std::string log = ReadFile(game.LogPath());

  bool pass = true;
  std::printf("\n== soak: seed %llu, %.1f game hours at rate %.0f\n",
              static_cast<unsigned long long>(seed), hours, rate);
  // Faults by kind: the sim counts every faulted call under the route "fault" by the
  // status it answered (200 for a cut-off body or a hung connection).
  auto faults_of = [](const nlohmann::json& s) {
    return s.is_object() ? s["calls"]["byRoute"].value("fault", nlohmann::json::object())
                         : nlohmann::json::object();
  };
  std::printf("faults injected       before the reset %s; whole run %s\n",
              faults_of(stats_before_reset).dump().c_str(),
              stats ? faults_of(*stats).dump().c_str() : "(stats unreadable)");
  if (stats) {
    std::printf("game calls            %lld\n",
                static_cast<long long>((*stats)["calls"].value("total", int64_t{0})));
  }

  std::printf("processes             %zu (restarts %zu)\n", lives.size(),
              lives.empty() ? 0 : lives.size() - 1);
  for (const auto& l : lives) {
    std::printf("  halcyra %d: game +%.1f .. +%.1f min, ready after %s s, exit %s%s\n", l.N,
                Minutes(l.Started - t0), Minutes(l.Ended - t0),
                l.ReadySeconds ? fmt::format("{:.1f}", *l.ReadySeconds).c_str() : "never",
                l.Status ? std::to_string(*l.Status).c_str() : "none (killed)",
                l.AfterReset ? ", after the reset" : "");
  }
  std::printf("failed starts         %zu (status 1 before the ready line, started again)\n",
              failed_starts.size());
  for (const auto& f : failed_starts) std::printf("  %s\n", f.c_str());
  std::printf("final stop            %s\n",
              final_status ? fmt::format("exit {}", *final_status).c_str() : "had to be killed");
  pass = pass && final_status == 0;

  for (size_t i = 0; i < resets_at.size(); ++i) {
    std::printf("reset %zu               %s\n", i + 1,
                i < reset_exit_minutes.size()
                    ? fmt::format("exit 2 {:.1f} game min after it", reset_exit_minutes[i]).c_str()
                    : "NO EXIT 2");
  }
  pass = pass && reset_exits == resets_at.size();
  std::printf("aimed answer drops    %d arming(s) of one purchase and one sale\n", drops_armed);
  std::printf(
      "ledger vs trades      per universe: matched / only in the ledger / only in "
      "trade_history\n");
  for (size_t i = 0; i < universes.size(); ++i) {
    const Universe& u = universes[i];
    std::printf("  universe %zu: %zu / %zu / %zu%s%s\n", i + 1, u.Matched, u.OnlyInLedger,
                u.OnlyInDB, u.Example.empty() ? "" : "  e.g. ", u.Example.c_str());
    pass = pass && u.OnlyInLedger == 0 && u.OnlyInDB == 0;
  }
  // The first start after the reset saw it and registered afresh.
  bool clean = false;
  for (const auto& l : lives) {
    if (!l.AfterReset || !l.ReadySeconds) continue;
    clean = log.find("\"was_reset\":true") != std::string::npos;
    break;
  }
  std::printf("start after the reset %s\n", clean ? "clean (reset seen, ready)" : "NOT CLEAN");
  pass = pass && clean;

  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer",
                           "UndefinedBehaviorSanitizer"}) {
    if (auto at = log.find(mark); at != std::string::npos) {
      problems.push_back(fmt::format("sanitizer report: {}", log.substr(at, 400)));
    }
  }

  std::printf(
      "429 spells            %zu (every ship with work to act within %.0f game min after each)\n",
      bursts.size(), recover_minutes);
  std::vector<double> recoveries;
  for (size_t i = 0; i < bursts.size(); ++i) {
    const auto& b = bursts[i];
    if (!b.Evaluated) continue;
    if (b.RecoverySeconds) recoveries.push_back(*b.RecoverySeconds);
    std::printf("  spell %zu at game +%.1f min for %.1f min: all acting again after %s%s%s%s\n",
                i + 1, Minutes(b.Start - t0), Minutes(b.End - b.Start),
                b.RecoverySeconds ? fmt::format("{:.0f} game s", *b.RecoverySeconds).c_str()
                                  : "(none acted)",
                b.Waiting == 0 ? "" : fmt::format(" ({} waiting by choice)", b.Waiting).c_str(),
                b.Late.empty() ? "" : "; late: ",
                [&] {
                  std::string s;
                  for (const auto& x : b.Late) s += x + " ";
                  return s;
                }()
                    .c_str());
    pass = pass && b.Late.empty();
  }
  std::printf("recovery (game s)     min/median/max %s\n", campaign::Spread(recoveries).c_str());

  std::printf("memory (MB, game minutes since start: rss/peak)\n");
  for (const auto& l : lives) {
    std::string line;
    double last_printed = -1e9;
    for (const auto& m : l.Memory) {
      if (m.Minutes - last_printed < 15 && &m != &l.Memory.back()) continue;
      last_printed = m.Minutes;
      line += fmt::format(" {:.0f}:{:.1f}/{:.1f}", m.Minutes, m.RssKb / 1024.0, m.HwmKb / 1024.0);
    }
    std::printf("  halcyra %d:%s\n", l.N, line.c_str());
    if (l.Memory.empty()) continue;
    const double life_end = l.Memory.back().Minutes;
    if (life_end < 60 + sample_minutes) {
      std::printf("    shorter than an hour and a sample: not judged\n");
      continue;
    }
    long early = 0;
    for (const auto& m : l.Memory)
      if (m.Minutes <= life_end - 60) early = m.HwmKb;
    const long late = l.Memory.back().HwmKb;
    const double growth = early > 0 ? 100.0 * (late - early) / early : 0;
    std::printf("    peak %.1f MB at the end vs %.1f MB an hour earlier: %+.1f %%%s\n",
                late / 1024.0, early / 1024.0, growth, growth > 10 ? "  TOO MUCH" : "");
    pass = pass && growth <= 10;
  }

  // A ship that acts but fails the same way again and again is stuck all the same.
  const auto loops = campaign::RepeatedFailures(log, repeat_limit);
  std::printf("repeated failures     %zu ship(s) failing the same way %d times in a row or more\n",
              loops.size(), repeat_limit);
  for (const auto& r : loops) {
    std::printf("  %s: %d times from %s to %s: %s\n", r.Ship.c_str(), r.Count, r.FirstTime.c_str(),
                r.LastTime.c_str(), r.Error.c_str());
  }
  pass = pass && loops.empty();

  for (const auto& p : problems) std::printf("PROBLEM: %s\n", p.c_str());
  pass = pass && problems.empty();
  return campaign::Finish(pass, game, clean_up);
}
