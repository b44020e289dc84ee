// Ten minutes of audio through SortformerDiarizer on a model of the default geometry with
// attention-sized products: streamed in 1 s pieces through process(samples:) then
// finalizeSession, and in one processComplete call. Reports the real-time factor, wall time,
// time inside TorchScript forward calls and their ratio (goal: at most 1.10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "Sonmark/Diarizer/Sortformer/SortformerDiarizer.h"
#include "Support/Fixtures/Diarizer/SortformerFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
// Ten minutes at 16 kHz is 9,600,000 samples. The streaming loop takes fixed slices of 16,000, so
// this must stay a multiple of 16,000 or its last subspan would reach past the end of the vector.
constexpr std::size_t kSamples = 600 * 16000;

// The seed is fixed, so both benchmarks, and repeated runs with the same standard library, get the
// same noise.
std::vector<float> tenMinutes() {
  std::mt19937 generator(600);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(kSamples);
  for (auto& sample : samples) sample = noise(generator);
  return samples;
}

// The folder comes from the caller, which declares it before the diarizer. Locals are destroyed in
// reverse order, so the bundle's directory outlives the diarizer loaded from it.
std::shared_ptr<sonmark::SortformerDiarizer> realDiarizer(const sonmark::testing::TemporaryDirectory& folder) {
  using namespace sonmark;
  const auto bundle = testing::writeModelBundle(folder.path(), testing::sortformer::realSortformerFixture());
  auto diarizer = std::make_shared<SortformerDiarizer>(SortformerConfig::defaultConfig());
  diarizer->initialize(bundle);
  // Two seconds of silence go through the model here, so that the one-time costs of the first
  // forward calls fall outside the timed loops.
  diarizer->processComplete(std::vector<float>(32000, 0.0f), std::nullopt, std::nullopt, true, {});  // warm-up
  return diarizer;
}

// Both benchmarks hand in seconds. With 30 s of wall time for the 600 s of audio the real-time
// factor is 0.05, and if 28 s of that were forward calls the last ratio is about 1.071. The
// forward time is a divisor, so at least one forward call must have been timed.
void report(benchmark::State& state, const char* label, double wall, double forward) {
  const double audio = static_cast<double>(kSamples) / 16000.0;
  state.counters["rtf"] = wall / audio;
  state.counters["wall_s"] = wall;
  state.counters["forward_s"] = forward;
  state.counters["wall_over_forward"] = wall / forward;
  std::printf("Sortformer %s: real-time factor %.4f, wall %.3f s, inside forward %.3f s, ratio %.3f (goal <= 1.10)\n",
              label, wall / audio, wall, forward, wall / forward);
}

void BM_SortformerStreamingTenMinutes(benchmark::State& state) {
  sonmark::testing::TemporaryDirectory folder;
  auto diarizer = realDiarizer(folder);
  const auto samples = tenMinutes();
  for (auto _ : state) {
    // Clears what the warm-up or an earlier iteration left in the session. It comes before the
    // timer and the clock start, so its cost is not part of the reported wall time.
    diarizer->reset();
    sonmark::testing::ForwardTimer timer;
    const auto start = Clock::now();
    // Makes 600 calls of one second each, the last one starting at sample 9,584,000.
    for (std::size_t at = 0; at < samples.size(); at += 16000) {
      diarizer->process(std::span<const float>(samples).subspan(at, 16000), std::nullopt);
    }
    // The session's closing work belongs to the cost of streaming, so it runs before the clock is
    // read. Both readings are taken as arguments of report, which keeps its printing out of them.
    diarizer->finalizeSession();
    report(state, "streaming", std::chrono::duration<double>(Clock::now() - start).count(), timer.seconds());
  }
}
// One iteration gives one printed line. The library's own time also includes the reset and the
// report, so it differs slightly from the wall_s counter.
BENCHMARK(BM_SortformerStreamingTenMinutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SortformerProcessCompleteTenMinutes(benchmark::State& state) {
  sonmark::testing::TemporaryDirectory folder;
  auto diarizer = realDiarizer(folder);
  const auto samples = tenMinutes();
  for (auto _ : state) {
    sonmark::testing::ForwardTimer timer;
    const auto start = Clock::now();
    // The whole recording goes in with one call, so comparing this wall time with the streaming
    // one shows what feeding the audio in pieces costs.
    diarizer->processComplete(samples, std::nullopt, false, true, {});
    report(state, "processComplete", std::chrono::duration<double>(Clock::now() - start).count(), timer.seconds());
  }
}
BENCHMARK(BM_SortformerProcessCompleteTenMinutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
