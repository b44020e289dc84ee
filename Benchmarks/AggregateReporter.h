#pragma once

// Shared by benchmarks that print ratios between their runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sonmark::benchmarks {

// On a shared machine the fastest repetition is the steadiest estimate of a cost; the median is shown too.
inline double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Keeps each benchmark's aggregates (adjusted real time per iteration) for the ratios printed after the runs.
class AggregateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> aggregates;  // statistic -> benchmark -> time
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.aggregate_name.empty()) aggregates[run.aggregate_name][run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace sonmark::benchmarks
