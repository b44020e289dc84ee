// Real-time factor of the tap's streaming resampler on 48 kHz -> 16 kHz blocks of 480 samples
// (10 ms each): the seconds of processing per second of audio, as the counter "realTimeFactor".

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio-tap-helper/StreamingResampler.h"

static void resample48kTo16k(benchmark::State& state) {
  constexpr std::size_t blockSize = 480;
  constexpr double inputRate = 48000;
  std::vector<float> block(blockSize);
  for (std::size_t i = 0; i < blockSize; ++i) {
    block[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / inputRate));
  }
  sonmark::audiotap::StreamingResampler resampler(16000);
  for (auto _ : state) {
    auto output = resampler.process(block, inputRate);
    benchmark::DoNotOptimize(output.data());
  }
  const double audioSeconds = static_cast<double>(state.iterations()) * blockSize / inputRate;
  state.counters["realTimeFactor"] =
      benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(resample48kTo16k);

BENCHMARK_MAIN();
