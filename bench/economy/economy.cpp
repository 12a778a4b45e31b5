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
  int seed = 1;
  std::optional<int64_t> credits;
  double rate = 30;
  double hours = 3;
  std::string only;
  std::filesystem::path out;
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
        a.seed = std::stoi(value);
      } else if (name == "--credits") {
        a.credits = std::stoll(value);
      } else if (name == "--rate") {
        a.rate = std::stod(value);
      } else if (name == "--hours") {
        a.hours = std::stod(value);
      } else if (name == "--only") {
        if (value != "learner" && value != "heuristic") Usage("--only: learner or heuristic");
        a.only = value;
      } else if (name == "--out") {
        a.out = value;
      } else {
        Usage("unknown option " + name);
      }
    } catch (const std::exception&) {
      Usage("bad value for " + name + ": " + value);
    }
  }
  if (a.rate <= 0 || a.hours <= 0) Usage("--rate and --hours must be above zero");
  if (a.out.empty()) {
    a.out = std::filesystem::temp_directory_path() /
            fmt::format("halcyra-economy-{}-seed{}", ::getpid(), a.seed);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  struct Variant {
    std::string label, bin;
  };
  std::vector<Variant> variants;
  if (args.only.empty() || args.only == "learner") variants.push_back({"learner", HALCYRA_BIN});
  if (args.only.empty() || args.only == "heuristic") {
    variants.push_back({"heuristic", ECONOMY_AGENT_BIN});
  }

  std::vector<economy::RunRecord> records;
  std::vector<economy::Figures> figures;
  std::vector<economy::RunOutput> outputs;
  for (const Variant& v : variants) {
    std::cerr << fmt::format(
        "economy: seed {} {}: {:g} virtual hours at k = {:g} (about {:.1f} "
        "minutes)\n",
        args.seed, v.label, args.hours, args.rate, args.hours * 60.0 / args.rate);
    auto run = economy::PlayRun({.agent_bin = v.bin,
                                 .sim_bin = KOSMARA_SIM_BIN,
                                 .label = v.label,
                                 .dir = args.out / v.label,
                                 .seed = args.seed,
                                 .credits = args.credits,
                                 .rate = args.rate,
                                 .virtual_hours = args.hours});
    if (!run) {
      std::cerr << "economy: " << v.label << ": " << run.error().Message() << "\n";
      return 1;
    }
    records.push_back(run->record);
    figures.push_back(economy::ComputeFigures(run->record));
    outputs.push_back(std::move(*run));
  }

  std::cout << economy::FormatTable(records, figures);
  for (const economy::RunOutput& o : outputs) {
    std::cout << "\n" << o.record.label << ": game calls by route\n" << o.calls_by_route;
    if (!o.paused.empty() || !o.stranded.empty()) {
      std::cout << fmt::format("{}: paused {}, stranded {}\n", o.record.label, o.paused.size(),
                               o.stranded.size());
    }
    std::cout << o.record.label << ": per-ship account " << o.ships_csv.string() << "\n";
  }
  bool invalid = false;
  for (const economy::Figures& f : figures) invalid = invalid || f.invalid;
  return invalid ? 3 : 0;
}
