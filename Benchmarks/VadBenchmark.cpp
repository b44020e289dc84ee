// Ten minutes of audio (2344 chunks) through VadManager::processAudioSamples on a model of the
// real voice-activity model's size; reports wall time, time inside TorchScript forward calls and
// their ratio (goal: at most 1.10).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "Sonmark/VAD/VadManager.h"
#include "Support/Fixtures/VAD/VadFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
// At 4,096 samples a chunk this makes 2,343 full chunks and one last piece of 3,072 samples, hence
// the 2,344 in total.
constexpr std::size_t kSamples = 600 * 16000;

void BM_VadTenMinutes(benchmark::State& state) {
  using namespace sonmark;
  // Declared before the manager, so the bundle's directory is removed only after the manager is
  // gone.
  testing::TemporaryDirectory folder;
  const auto bundle = testing::writeModelBundle(folder.path(), testing::vad::realVadFixture());
  VadManager manager(VadConfig::defaultConfig(), MLModel::load(bundle));
  std::mt19937 generator(600);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(kSamples);
  for (auto& sample : samples) sample = noise(generator);
  // One full chunk runs ahead of the loop, so the first iteration does not carry the model's
  // one-time start-up costs.
  manager.processChunk(std::span(samples).first(4096));  // warm-up

  for (auto _ : state) {
    testing::ForwardTimer timer;
    const auto start = Clock::now();
    const auto results = manager.processAudioSamples(samples);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Both times are read before any counter is set or text printed, so reporting does not add to
    // them.
    const double forward = timer.seconds();
    benchmark::DoNotOptimize(results.data());
    state.counters["chunks"] = static_cast<double>(results.size());
    state.counters["wall_s"] = wall;
    state.counters["forward_s"] = forward;
    state.counters["wall_over_forward"] = wall / forward;
    std::printf("VAD: %zu chunks, wall %.3f s, inside forward %.3f s, ratio %.3f (goal <= 1.10)\n", results.size(),
                wall, forward, wall / forward);
  }
}
// Each of the three iterations prints its own line, while the counters are overwritten and keep
// the last iteration's values.
BENCHMARK(BM_VadTenMinutes)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
