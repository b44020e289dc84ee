// Ten minutes of 16 kHz audio through DiarizerManager::performCompleteDiarization on models of
// the real shapes; reports wall time, time inside TorchScript forward calls and their ratio
// (goal: at most 1.10). Predictions use one intra-op thread: that keeps the figure steady on a
// shared machine, and the shortest forward time is the strictest test of the time spent outside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "Sonmark/Diarizer/Streaming/DiarizerManager.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Support/Fixtures/Diarizer/DiarizerFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSamples = 600 * 16000;

void BM_DiarizerTenMinutes(benchmark::State& state) {
  using namespace sonmark;
  testing::TemporaryDirectory folder;
  const auto segmentation = testing::writeModelBundle(folder.path(), testing::diarizer::realSegmentationFixture());
  const auto embedding = testing::writeModelBundle(folder.path(), testing::diarizer::realEmbeddingFixture());
  std::mt19937 generator(600);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(kSamples);
  for (auto& sample : samples) sample = noise(generator);

  for (auto _ : state) {
    DiarizerManager manager;
    manager.initialize(DiarizerModels::load(segmentation, embedding));
    const ScopedIntraOpThreads budget(1);
    testing::ForwardTimer timer;
    const auto start = Clock::now();
    const auto result = manager.performCompleteDiarization(samples);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double forward = timer.seconds();
    benchmark::DoNotOptimize(result.segments.data());
    state.counters["wall_s"] = wall;
    state.counters["forward_s"] = forward;
    state.counters["wall_over_forward"] = wall / forward;
    std::printf("Diarizer: 60 chunks, wall %.3f s, inside forward %.3f s, ratio %.3f (goal <= 1.10)\n", wall, forward,
                wall / forward);
  }
}
BENCHMARK(BM_DiarizerTenMinutes)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
