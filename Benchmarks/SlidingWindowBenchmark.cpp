// Streams 10 minutes of audio in 100 ms buffers through the sliding-window manager (streaming
// preset) on the fixture set whose every model computes, and compares its time with the bare
// TorchScript forward calls: once as a backlog, from the first buffer to finish(), and once paced
// so that no backlog forms, window by window from the buffer that completes a window to its
// update. Goal: both ratios at most 1.15.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/Streaming/SlidingWindowAsrManager.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sonmark;
namespace parakeet = sonmark::testing::parakeet;

constexpr int64_t kSeconds = 600;
constexpr std::size_t kBufferSamples = 1600;

std::vector<float> audio() {
  std::mt19937 generator(600);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(static_cast<std::size_t>(kSeconds * 16000));
  for (auto& sample : samples) sample = noise(generator);
  return samples;
}

std::vector<std::shared_ptr<const AudioPCMBuffer>> buffers(const std::vector<float>& samples) {
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  std::vector<std::shared_ptr<const AudioPCMBuffer>> out;
  for (std::size_t at = 0; at < samples.size(); at += kBufferSamples) {
    const auto count = std::min(kBufferSamples, samples.size() - at);
    auto buffer = AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(count));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), count, buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    out.push_back(std::move(buffer));
  }
  return out;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_SlidingWindowStreaming10Minutes(benchmark::State& state) {
  sonmark::testing::TemporaryDirectory folder;
  parakeet::SetOptions options;
  options.realGeometry = true;
  options.computing = true;
  parakeet::writeModelSet(folder.path(), options);
  const auto models = AsrModels::loadLocalOnly(folder.path(), AsrModelVersion::v3);
  const auto input = buffers(audio());
  const auto config = SlidingWindowAsrConfig::streaming();

  // Warm-up: the first predictions of a module pay for its profiling and optimisation runs.
  {
    auto manager = SlidingWindowAsrManager::make(config);
    manager->start(models, AudioSource::microphone);
    for (std::size_t i = 0; i < 200; ++i) manager->streamAudio(input[i]);
    manager->finish();
  }

  for (auto _ : state) {
    // Backlog: every buffer handed in at once.
    double backlogRatio = 0, backlogSeconds = 0;
    {
      auto manager = SlidingWindowAsrManager::make(config);
      manager->start(models, AudioSource::microphone);
      sonmark::testing::ForwardTimer timer;
      const auto start = Clock::now();
      for (const auto& buffer : input) manager->streamAudio(buffer);
      benchmark::DoNotOptimize(manager->finish());
      backlogSeconds = secondsSince(start);
      backlogRatio = backlogSeconds / timer.seconds();
    }

    // Paced: the buffers before a window's last one, then that one, then wait for its update.
    std::vector<double> ratios;
    {
      auto manager = SlidingWindowAsrManager::make(config);
      manager->start(models, AudioSource::microphone);
      auto updates = manager->transcriptionUpdates();
      const auto chunk = static_cast<std::size_t>(config.chunkSeconds * 16000) / kBufferSamples;
      const auto right = static_cast<std::size_t>(config.rightContextSeconds * 16000) / kBufferSamples;
      std::size_t next = 0;
      sonmark::testing::ForwardTimer timer;
      for (std::size_t completing = chunk + right - 1; completing < input.size(); completing += chunk) {
        while (next < completing) manager->streamAudio(input[next++]);
        timer.reset();
        const auto start = Clock::now();
        manager->streamAudio(input[next++]);
        if (!updates.next()) break;
        ratios.push_back(secondsSince(start) / timer.seconds());
      }
      while (next < input.size()) manager->streamAudio(input[next++]);
      manager->finish();
    }
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    const double medianRatio = ratios.empty() ? 0 : ratios[ratios.size() / 2];

    state.counters["backlog_vs_forward"] = backlogRatio;
    state.counters["window_vs_forward_median"] = medianRatio;
    std::printf(
        "Sliding window, streaming preset, %lld s of audio: first buffer to finish() %.2f s, / forward calls = "
        "%.3f (goal <= 1.15); paced, median window (completing buffer to update) / its forward calls = %.3f over "
        "%zu windows (goal <= 1.15)\n",
        static_cast<long long>(kSeconds), backlogSeconds, backlogRatio, medianRatio, ratios.size());
  }
}
BENCHMARK(BM_SlidingWindowStreaming10Minutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
