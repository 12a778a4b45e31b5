// The economy benchmark: what Halcyra earns under the budget of one game call a
// second. Plays kosmara-sim and Halcyra on one accelerated timeline from a fresh
// database, with the route learner and with traders that always take the top-ranked
// route, each several times on each seed, and prints one table per seed with a column
// per run (money from the sim's ledger, the fleet bound integrated over the ships that
// traded, the budget and the lag from Halcyra's dispatcher), then a summary with the
// median and spread of each column's runs. Writes each run's per-ship account as CSV
// and one SVG per seed of credits over virtual time.
//
//   economy_bench [--seed N | --seeds N,M,...] [--runs N] [--credits N] [--rate K]
//                 [--hours H] [--only learner|heuristic] [--out DIR]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "report.h"
#include "run.h"

namespace {

struct Args {
  std::vector<int> Seeds = {1};
  int Runs = 2;
  std::optional<int64_t> Credits;
  double Rate = 30;
  double Hours = 3;
  std::string Only;
  std::filesystem::path Out;
};

[[noreturn]] void Usage(const std::string& complaint) {
  if (!complaint.empty()) std::cerr << complaint << "\n";
  std::cerr
      << "usage: economy_bench [--seed N | --seeds N,M,...] [--runs N] [--credits N]\n"
         "                     [--rate K] [--hours H] [--only learner|heuristic] [--out DIR]\n";
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "-h" || name == "--help") Usage("");
    if (i + 1 >= argc) Usage("missing value for " + name);
    std::string value = argv[++i];
    // An empty value (a make variable left unset) keeps the default.
    if (value.empty()) continue;
    try {
      if (name == "--seed" || name == "--seeds") {
        a.Seeds.clear();
        for (size_t at = 0; at <= value.size();) {
          size_t comma = value.find(',', at);
          if (comma == std::string::npos) comma = value.size();
          a.Seeds.push_back(std::stoi(value.substr(at, comma - at)));
          at = comma + 1;
        }
      } else if (name == "--runs") {
        a.Runs = std::stoi(value);
      } else if (name == "--credits") {
        a.Credits = std::stoll(value);
      } else if (name == "--rate") {
        a.Rate = std::stod(value);
      } else if (name == "--hours") {
        a.Hours = std::stod(value);
      } else if (name == "--only") {
        if (value != "learner" && value != "heuristic") Usage("--only: learner or heuristic");
        a.Only = value;
      } else if (name == "--out") {
        a.Out = value;
      } else {
        Usage("unknown option " + name);
      }
    } catch (const std::exception&) {
      Usage("bad value for " + name + ": " + value);
    }
  }
  if (a.Rate <= 0 || a.Hours <= 0) Usage("--rate and --hours must be above zero");
  if (a.Runs < 1) Usage("--runs must be at least 1");
  if (a.Out.empty()) {
    a.Out = std::filesystem::temp_directory_path() / fmt::format("halcyra-economy-{}", ::getpid());
  }
  return a;
}

// Progress lines on stderr: overwritten in place on a terminal, plain lines otherwise.
class ProgressPrinter {
 public:
  ProgressPrinter() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  void Show(const std::string& line) {
    if (terminal_) {
      std::cerr << "\r" << line << "\x1b[K" << std::flush;
      open_ = true;
    } else {
      std::cerr << line << "\n";
    }
  }
  void Done() {
    if (open_) std::cerr << "\n";
    open_ = false;
  }

 private:
  bool terminal_;
  bool open_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  struct Variant {
    std::string Label, Bin;
  };
  std::vector<Variant> variants;
  if (args.Only.empty() || args.Only == "learner") variants.push_back({"learner", HALCYRA_BIN});
  if (args.Only.empty() || args.Only == "heuristic") {
    variants.push_back({"heuristic", ECONOMY_AGENT_BIN});
  }

  ProgressPrinter progress;
  std::vector<economy::Column> columns;
  bool invalid = false;
  for (int seed : args.Seeds) {
    std::vector<economy::RunRecord> records;
    std::vector<economy::Figures> figures;
    std::vector<economy::RunOutput> outputs;
    std::vector<economy::Curve> curves;
    for (const Variant& v : variants) {
      economy::Column column{.Label = v.Label, .Seed = seed};
      for (int n = 1; n <= args.Runs; ++n) {
        // A run the machine could not keep up with is played once more, slower.
        for (double rate = args.Rate;; rate = args.Rate * 2.0 / 3.0) {
          const std::string label = fmt::format("{} #{}", v.Label, n);
          std::cerr << fmt::format(
              "economy: seed {} {}: {:g} virtual hours at k = {:g} (about {:.1f} minutes)\n", seed,
              label, args.Hours, rate, args.Hours * 60.0 / rate);
          auto run = economy::PlayRun(
              {.AgentBin = v.Bin,
               .SimBin = KOSMARA_SIM_BIN,
               .Label = label,
               .Dir = args.Out / fmt::format("seed{}", seed) / fmt::format("{}-{}", v.Label, n),
               .Seed = seed,
               .Credits = args.Credits,
               .Rate = rate,
               .VirtualHours = args.Hours,
               .Progress = [&](const std::string& line) { progress.Show(line); }});
          progress.Done();
          if (!run) {
            std::cerr << "economy: " << label << ": " << run.error().Message() << "\n";
            return 1;
          }
          economy::Figures f = economy::ComputeFigures(run->Record);
          const bool retry = f.Invalid && rate == args.Rate;
          if (retry) std::cerr << "economy: " << label << ": " << f.Verdict << "; once more\n";
          if (retry) continue;
          invalid = invalid || f.Invalid;
          curves.push_back(economy::CurveOf(run->Record, label));
          records.push_back(run->Record);
          figures.push_back(f);
          column.Runs.push_back(run->Record);
          column.Results.push_back(f);
          outputs.push_back(std::move(*run));
          break;
        }
      }
      columns.push_back(std::move(column));
    }

    std::cout << economy::FormatTable(records, figures);
    for (const economy::RunOutput& o : outputs) {
      std::cout << "\n" << o.Record.Label << ": game calls by route\n" << o.CallsByRoute;
      if (!o.Paused.empty() || !o.Stranded.empty()) {
        std::cout << fmt::format("{}: paused {}, stranded {}\n", o.Record.Label, o.Paused.size(),
                                 o.Stranded.size());
      }
      std::cout << o.Record.Label << ": per-ship account " << o.ShipsCsv.string() << "\n";
    }
    const std::filesystem::path svg = args.Out / fmt::format("seed{}.svg", seed);
    std::ofstream(svg) << economy::CreditsSVG(
        fmt::format("seed {}: credits over virtual time, {:g} h at k = {:g}", seed, args.Hours,
                    args.Rate),
        curves);
    std::cout << fmt::format("seed {}: credits over time {}\n\n", seed, svg.string());
  }
  std::cout << economy::FormatSummary(columns);
  return invalid ? 3 : 0;
}
