// Runs 60 s of audio chunk by chunk through the Nemotron recogniser's processChunk on the
// real-geometry fixture sets (single encoder with a joint decision network, and legacy) and
// compares the time with the bare TorchScript forward calls the chunks make, on the modules as
// the runtime prepared them, on one intra-op thread. Prints the ratio and the component profile. Goal: at most 1.15.
#include <benchmark/benchmark.h>
#include <ATen/Parallel.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Support/Fixtures/ASR/NemotronFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSeconds = 60;

std::vector<float> audio() {
  std::mt19937 generator(60);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(kSeconds * 16000));
  for (auto& sample : samples) sample = noise(generator);
  return samples;
}

void printProfile(const sonmark::NemotronComponentProfile& p) {
  std::printf(
      "  profile: chunks %lld, decodeSteps %lld; ms: audioInput %.2f, preprocessor %.2f, melInput %.2f, encoder %.2f, "
      "encoderStepCopy %.2f, decoder %.2f, jointDecision %.2f, joint %.2f, decodeLoop %.2f, totalChunk %.2f\n",
      static_cast<long long>(p.chunks), static_cast<long long>(p.decodeSteps), 1000 * p.audioInputTime,
      1000 * p.preprocessorTime, 1000 * p.melInputTime, 1000 * p.encoderTime, 1000 * p.encoderStepCopyTime,
      1000 * p.decoderTime, 1000 * p.jointDecisionTime, 1000 * p.jointTime, 1000 * p.decodeLoopTime,
      1000 * p.totalChunkTime);
}

// Argument: 1 for the legacy interface, 0 for the single encoder with a joint decision network.
void BM_NemotronChunks(benchmark::State& state) {
  const bool legacy = state.range(0) != 0;
  sonmark::testing::TemporaryDirectory folder;
  sonmark::testing::nemotron::writeRealGeometrySet(folder.path(), legacy);
  const auto samples = audio();

  for (auto _ : state) {
    sonmark::NemotronStreamingAsrManager manager(nullptr, std::nullopt);
    manager.loadModels(folder.path());
    // One intra-op thread, as a streaming engine beside others runs; loading set the default.
    at::set_num_threads(1);
    const auto chunk = static_cast<std::size_t>(manager.config().chunkSamples());
    std::vector<std::span<const float>> chunks;
    for (std::size_t at = 0; at + chunk <= samples.size(); at += chunk) {
      chunks.push_back(std::span<const float>(samples).subspan(at, chunk));
    }
    // One chunk first, so that the first-call work of the runtime is not measured.
    manager.processChunk(chunks.front());
    manager.reset();

    // Without profiling: the chunk loop against its forward calls.
    sonmark::testing::ForwardTimer timer;
    const auto start = Clock::now();
    for (const auto& piece : chunks) manager.processChunk(piece);
    const double loopSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double forwardSeconds = timer.seconds();
    const double ratio = loopSeconds / forwardSeconds;
    const auto tokens = manager.accumulatedTokenIds().size();

    // Then once more with the profile on, to show where the time goes.
    manager.reset();
    manager.setComponentProfilingEnabled(true);
    for (const auto& piece : chunks) manager.processChunk(piece);
    const auto profile = manager.componentProfileSnapshot();

    state.counters["chunks"] = static_cast<double>(chunks.size());
    state.counters["msPerChunk"] = 1000.0 * loopSeconds / static_cast<double>(chunks.size());
    state.counters["chunks_vs_forward"] = ratio;
    std::printf(
        "Nemotron %s: %zu chunks of 60 s (%zu tokens) in %.3f s, %.2f ms per chunk; forward calls %.3f s; "
        "ratio %.3f (goal <= 1.15)\n",
        legacy ? "legacy" : "single encoder + joint decision", chunks.size(), tokens, loopSeconds,
        1000.0 * loopSeconds / static_cast<double>(chunks.size()), forwardSeconds, ratio);
    printProfile(profile);
  }
}
BENCHMARK(BM_NemotronChunks)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
