// The economy benchmark: what Halcyra earns under the budget of one game call a
// second. Plays kosmara-sim and Halcyra on one accelerated timeline from a fresh
// database, once with the route learner and once with traders that always take the
// top-ranked route, and prints one table with a column per run (money from the sim's
// ledger, the bound from its oracle, the budget and the lag from Halcyra's dispatcher),
// then writes each run's per-ship account as CSV.
//
//   economy_bench [--seed N] [--credits N] [--rate K] [--hours H]
//                 [--only learner|heuristic] [--out DIR]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "report.h"
#include "run.h"

namespace {

struct Args {
  int Seed = 1;
  std::optional<int64_t> Credits;
  double Rate = 30;
  double Hours = 3;
  std::string Only;
  std::filesystem::path Out;
};

[[noreturn]] void Usage(const std::string& complaint) {
  if (!complaint.empty()) std::cerr << complaint << "\n";
  std::cerr << "usage: economy_bench [--seed N] [--credits N] [--rate K] [--hours H]\n"
               "                     [--only learner|heuristic] [--out DIR]\n";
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
      if (name == "--seed") {
        a.Seed = std::stoi(value);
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
  if (a.Out.empty()) {
    a.Out = std::filesystem::temp_directory_path() /
            fmt::format("halcyra-economy-{}-seed{}", ::getpid(), a.Seed);
  }
  return a;
}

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

  std::vector<economy::RunRecord> records;
  std::vector<economy::Figures> figures;
  std::vector<economy::RunOutput> outputs;
  for (const Variant& v : variants) {
    std::cerr << fmt::format(
        "economy: seed {} {}: {:g} virtual hours at k = {:g} (about {:.1f} "
        "minutes)\n",
        args.Seed, v.Label, args.Hours, args.Rate, args.Hours * 60.0 / args.Rate);
    auto run = economy::PlayRun({.AgentBin = v.Bin,
                                 .SimBin = KOSMARA_SIM_BIN,
                                 .Label = v.Label,
                                 .Dir = args.Out / v.Label,
                                 .Seed = args.Seed,
                                 .Credits = args.Credits,
                                 .Rate = args.Rate,
                                 .VirtualHours = args.Hours});
    if (!run) {
      std::cerr << "economy: " << v.Label << ": " << run.error().Message() << "\n";
      return 1;
    }
    records.push_back(run->Record);
    figures.push_back(economy::ComputeFigures(run->Record));
    outputs.push_back(std::move(*run));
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
  bool invalid = false;
  for (const economy::Figures& f : figures) invalid = invalid || f.Invalid;
  return invalid ? 3 : 0;
}
