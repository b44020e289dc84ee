// Streams 5 minutes of audio through the end-of-utterance recogniser on the real-geometry fixture
// set and compares its time with the bare TorchScript forward calls it makes: once for the whole
// chunk loop, and chunk by chunk for appendAudio plus processBufferedAudio. Goal: both ratios at
// most 1.15.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "Sonmark/Streaming/StreamingEouAsrManager.h"
#include "Support/Fixtures/ASR/ParakeetEouFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
using sonmark::StreamingChunkSize;
namespace eou = sonmark::testing::eou;

// 300 seconds at 16 kHz is 4,800,000 samples.
constexpr int64_t kSeconds = 300;

std::vector<float> audio() {
  std::mt19937 generator(300);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(kSeconds * 16000));
  for (auto& sample : samples) sample = noise(generator);
  return samples;
}

// Measures the same audio twice per iteration with one manager: first as a backlog, then shift by
// shift after a reset. Loading, buffer building and the first fill stay outside the timed spans,
// so the ratios compare only the manager's work with its forward calls.
void BM_StreamingEou(benchmark::State& state) {
  // The benchmark argument carries the enum value itself, so the values passed to Arg below must
  // be members of StreamingChunkSize::Value.
  const auto size = static_cast<StreamingChunkSize::Value>(state.range(0));
  const StreamingChunkSize chunkSize(size);
  sonmark::testing::TemporaryDirectory folder;
  eou::writeModelSet(folder.path(), {chunkSize, true});
  const auto samples = audio();
  const auto shift = static_cast<std::size_t>(chunkSize.shiftSamples());

  for (auto _ : state) {
    sonmark::StreamingEouAsrManager manager(sonmark::MLModelConfiguration{}, chunkSize);
    manager.loadModels(folder.path());

    // The whole backlog at once: the chunk loop against its forward calls.
    manager.appendAudio(*eou::pcmBuffer(samples, 16000, 1));
    // Created after the backlog is queued, so the first ratio covers processBufferedAudio alone.
    // The live ratios further down include appendAudio as well.
    sonmark::testing::ForwardTimer timer;
    const auto start = Clock::now();
    manager.processBufferedAudio();
    const double loopSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double loopRatio = loopSeconds / timer.seconds();
    // Read before the reset below, so the number belongs to the backlog pass.
    const int64_t chunks = manager.processedChunks();

    // Live: one shift arrives, is queued and processed.
    manager.reset();
    // Queues a chunk less one shift, untimed, so that the first live shift already completes a
    // chunk. Were a chunk 5,000 samples and the shift 3,000, 2,000 would be queued here. Without
    // this, early steps could run no forward call and their ratio would divide by zero. The chunk
    // must be at least as long as the shift, because the subtraction is unsigned.
    manager.appendAudio(*eou::pcmBuffer(std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(
                                                                               chunkSize.chunkSamples() - shift)),
                                        16000, 1));
    std::vector<double> ratios;
    // Continues where the first fill ended; in that example the pieces start at 2,000, 5,000,
    // 8,000 and so on. A tail shorter than one shift is left out, so each step handles the same
    // amount of audio.
    for (std::size_t at = static_cast<std::size_t>(chunkSize.chunkSamples()) - shift; at + shift <= samples.size();
         at += shift) {
      const auto buffer = eou::pcmBuffer(
          std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                             samples.begin() + static_cast<std::ptrdiff_t>(at + shift)),
          16000, 1);
      // The timer restarts for each piece, after its buffer has been built, so numerator and
      // denominator cover the same single step.
      timer.reset();
      const auto chunkStart = Clock::now();
      manager.appendAudio(*buffer);
      manager.processBufferedAudio();
      const double chunkSeconds = std::chrono::duration<double>(Clock::now() - chunkStart).count();
      ratios.push_back(chunkSeconds / timer.seconds());
    }
    // Only the middle position is needed, so a partial ordering is enough; the other elements stay
    // in no particular order. With an even count this picks the upper of the two middle values,
    // such as the third smallest of four. The vector must not be empty. A median keeps a few slow
    // steps from dominating the result.
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    const double medianRatio = ratios[ratios.size() / 2];

    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["loop_vs_forward"] = loopRatio;
    state.counters["chunk_vs_forward_median"] = medianRatio;
    std::printf(
        "StreamingEOU %lld ms: %lld chunks in %.2f s; chunk loop / forward calls = %.3f (goal <= 1.15); "
        "median per-chunk append+process / forward = %.3f (goal <= 1.15)\n",
        static_cast<long long>(chunkSize.durationMs()), static_cast<long long>(chunks), loopSeconds, loopRatio,
        medianRatio);
  }
}
// Each chunk size is a separate run that writes its own model set into its own folder.
BENCHMARK(BM_StreamingEou)
    ->Arg(StreamingChunkSize::ms160)
    ->Arg(StreamingChunkSize::ms1280)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
