// The main of micro-benchmarks that compare rates: runs the registered
// benchmarks with the console output and returns each one's items per
// second. Unless the command line says otherwise, every benchmark runs in
// five repetitions, randomly interleaved with the others, and the rate kept is
// the median: on a shared machine the CPU's speed drifts, and interleaving
// lets the compared benchmarks share the drift. Call from main only.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace zarn::bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(OutputOptions opts) : ConsoleReporter(opts) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      // A single run, or the median of repetitions.
      if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) {
        rates[r.benchmark_name()] = it->second.value;
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        rates[r.run_name.str()] = it->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
};

// Runs the benchmarks; returns the rates by benchmark name, or nullopt-like
// empty map with *ok false when the command line was not understood.
inline std::map<std::string, double> RunWithRates(int argc, char** argv, bool* ok) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) repetitions = true;
  }
  static char kRepetitions[] = "--benchmark_repetitions=5";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  static char kAggregates[] = "--benchmark_display_aggregates_only=true";
  if (!repetitions) {
    args.insert(args.begin() + 1, {kRepetitions, kInterleave, kAggregates});
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  *ok = !benchmark::ReportUnrecognizedArguments(n, args.data());
  if (!*ok) return {};
  // Colours only on a terminal, as the library's own reporter does.
  RateReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.rates;
}

}  // namespace zarn::bench
