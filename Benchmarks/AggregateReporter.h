#pragma once

// Shared by the benchmarks that print ratios of their aggregates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sonmark::benchmarks {

// On a shared machine the fastest repetition is the steadiest estimate of a cost.
inline double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// The console report, keeping each aggregate (min, median, …) of every benchmark as seconds per
// iteration.
class AggregateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> seconds;  // statistic -> benchmark -> s

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.aggregate_name.empty()) {
        seconds[run.aggregate_name][run.run_name.function_name] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The console report, keeping each benchmark's seconds per iteration by function name: its
// first run's, or the median of its repetitions when there are several.
class SecondsReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !seconds.count(run.run_name.function_name)) {
        seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }
};

}  // namespace sonmark::benchmarks
