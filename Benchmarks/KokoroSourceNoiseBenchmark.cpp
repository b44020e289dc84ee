// The 15 s variant's source noise (360000 × 9 float16 values) against a plain reference:
// std::mt19937 with std::uniform_real_distribution and floatToHalfBits per element.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "AggregateReporter.h"
#include "Sonmark/Platform/Float16.h"
#include "Sonmark/TTS/TtsSourceNoise.h"

namespace {

// Compares the library's noise fill with a generator that draws and converts one value at a time.
// Each benchmark refills its own buffer of 3,240,000 half floats, and main prints both times and
// their quotient.
constexpr std::size_t kValues = 360000 * 9;

void BM_SourceNoise(benchmark::State& state) {
  // Allocated before the loop, so the timing covers the fill and not the memory.
  std::vector<std::uint16_t> values(kValues);
  for (auto _ : state) {
    sonmark::fillSourceNoise(values.data(), values.size());
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_SourceNoise)->Unit(benchmark::kMillisecond);

void BM_ReferenceNoise(benchmark::State& state) {
  std::vector<std::uint16_t> values(kValues);
  for (auto _ : state) {
    // Seeding is part of each timed iteration.
    std::mt19937 generator(std::random_device{}());
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (auto& value : values) value = sonmark::floatToHalfBits(distribution(generator));
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_ReferenceNoise)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sonmark::benchmarks::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  // Checking for both names first avoids dividing by a missing time when one benchmark is filtered
  // out; 30 ms against 6 ms prints as 5.0x.
  if (s.count("BM_SourceNoise") && s.count("BM_ReferenceNoise")) {
    std::printf("15 s source noise (%zu values): %.2f ms, reference %.2f ms, speed-up %.1fx (goal >= 4)\n", kValues,
                s["BM_SourceNoise"] * 1e3, s["BM_ReferenceNoise"] * 1e3, s["BM_ReferenceNoise"] / s["BM_SourceNoise"]);
  }
  benchmark::Shutdown();
  return 0;
}
