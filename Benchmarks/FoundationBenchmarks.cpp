// Log-mel of 15 s against a libtorch reference (torch::stft plus a matrix product with the
// same filterbank), both on one thread, the real-time factor of 48 kHz stereo → 16 kHz, and a
// range pattern over runs of 20k, 40k and 80k digits, which should take time in proportion.
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>

#include "AggregateReporter.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/LogMelFeatures.h"
#include "Sonmark/Foundation/Regex.h"

using namespace sonmark;

namespace {

// Added to the power before the logarithm on both sides, so that silence gives a finite value,
// about -16.64, instead of minus infinity.
constexpr float kLogFloor = 5.9604645e-8f;
constexpr float kPreemph = 0.97f;

// A wavering tone with noise on top. The generator is seeded by the caller, so equal arguments
// give equal samples, and both log-mel benchmarks get the same audio.
std::vector<float> speechLike(std::size_t count, double rate, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = i / rate;
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * (220 + 30 * std::sin(3 * t)) * t)) +
                 noise(generator);
  }
  return samples;
}

// The libtorch reference repeats these settings as literals (128 bands, transform of 512, hop of
// 160, window of 400), so a change here has to be made there too, or the two no longer compute the
// same features.
AudioMelSpectrogram standardMel() {
  return AudioMelSpectrogram(16000, 128, 512, 160, 400, kPreemph, 1, kLogFloor,
                             AudioMelSpectrogram::LogFloorMode::additive, false);
}

void BM_LogMel15s_Sonmark(benchmark::State& state) {
  const auto audio = speechLike(15 * 16000, 16000, 1);
  auto mel = standardMel();
  for (auto _ : state) {
    auto result = mel.computeFlat(audio, 0.0f);
    benchmark::DoNotOptimize(result.mel.data());
  }
}

void BM_LogMel15s_Torch(benchmark::State& state) {
  torch::set_num_threads(1);
  torch::NoGradGuard noGrad;
  const auto audio = speechLike(15 * 16000, 16000, 1);
  auto mel = standardMel();
  const auto window = mel.getHannWindow();
  const auto filters = mel.getFilterbank();
  std::vector<float> flatFilters;
  // Laid end to end, the rows form the 128 x 257 matrix that from_blob expects below; 257 is 512 /
  // 2 + 1, the bins of a one-sided transform.
  for (const auto& row : filters) flatFilters.insert(flatFilters.end(), row.begin(), row.end());
  const auto options = torch::TensorOptions().dtype(torch::kFloat32);
  // from_blob only borrows the vector's memory and takes a non-const pointer, hence the cast; the
  // clone gives the tensor its own storage.
  const torch::Tensor x = torch::from_blob(const_cast<float*>(audio.data()),
                                           {static_cast<long>(audio.size())}, options).clone();
  const torch::Tensor windowTensor =
      torch::from_blob(const_cast<float*>(window.data()), {400}, options).clone();
  const torch::Tensor filterTensor =
      torch::from_blob(flatFilters.data(), {128, 257}, options).clone();
  const auto logMelOf = [&] {
    // The first sample has no predecessor and passes unchanged, which keeps the length at 240000.
    auto emphasised = torch::cat({x.slice(0, 0, 1), x.slice(0, 1) - kPreemph * x.slice(0, 0, -1)});
    // Centring pads both ends with 256 zeros, so 240000 samples at a hop of 160 give 1 + 240000 /
    // 160 = 1501 frames.
    auto spectrum = torch::stft(emphasised, 512, 160, 400, windowTensor, /*center=*/true,
                                "constant", /*normalized=*/false, /*onesided=*/true,
                                /*return_complex=*/true);
    auto power = torch::view_as_real(spectrum).pow(2).sum(-1);  // 257 × frames
    return torch::log(torch::matmul(filterTensor, power) + kLogFloor);
  };
  // Both compute the same features: report the largest difference.
  {
    // Runs before the timed loop, so the check costs the measurement nothing. `ours` has to stay
    // alive while its tensor is used, as that only borrows the data, and its frame count has to
    // match the reference for the subtraction.
    const auto ours = mel.computeFlat(audio, 0.0f);
    const auto theirs = logMelOf().contiguous();
    const auto ourTensor = torch::from_blob(const_cast<float*>(ours.mel.data()),
                                            {128, static_cast<long>(ours.numFrames)}, options);
    state.counters["maxAbsDiff"] = (ourTensor - theirs).abs().max().item<float>();
  }
  for (auto _ : state) {
    auto logMel = logMelOf();
    benchmark::DoNotOptimize(logMel.data_ptr());
  }
}

void BM_Convert60sStereo48kTo16kMono(benchmark::State& state) {
  const std::size_t frames = 60 * 48000;
  // Different seeds make the channels differ, so the mix to mono works on two distinct signals.
  const auto left = speechLike(frames, 48000, 2);
  const auto right = speechLike(frames, 48000, 3);
  const auto format = *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 48000, 2, false);
  auto buffer = AudioPCMBuffer::make(format, frames);
  buffer->setFrameLength(frames);
  // The samples are not interleaved: each channel has its own pointer.
  std::copy(left.begin(), left.end(), buffer->floatChannelData()[0]);
  std::copy(right.begin(), right.end(), buffer->floatChannelData()[1]);
  const AudioConverter converter;
  for (auto _ : state) {
    auto result = converter.resampleBuffer(*buffer);
    benchmark::DoNotOptimize(result.data());
  }
}

// A range pattern that opens with a run of digits, over one run with no range in it: tried from
// every start of the run, it took time quadratic in the run (5.8, 22.6 and 85 s).
void BM_RegexRangeOverDigits(benchmark::State& state, std::size_t count) {
  const Regex range(R"(([\$£€]?\d+)-([\$£€]?\d+))");
  const std::string digits(count, '1');
  for (auto _ : state) {
    // Without a hyphen in the text nothing matches, so the time measured is that of a search which
    // fails from start to end.
    auto replaced = range.replacingMatches(digits, "$1 to $2");
    benchmark::DoNotOptimize(replaced.data());
  }
}

BENCHMARK(BM_LogMel15s_Sonmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMel15s_Torch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert60sStereo48kTo16kMono)->Unit(benchmark::kMillisecond);
// The second argument becomes part of the name, "BM_RegexRangeOverDigits/20k", which main uses as
// a key; rename both together.
BENCHMARK_CAPTURE(BM_RegexRangeOverDigits, 20k, 20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegexRangeOverDigits, 40k, 40000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegexRangeOverDigits, 80k, 80000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sonmark::benchmarks::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  // Checked with count first, because operator[] would insert a zero for a benchmark that a filter
  // left out.
  if (s.count("BM_LogMel15s_Sonmark") && s.count("BM_LogMel15s_Torch")) {
    std::printf("log-mel 15 s: ours %.3f ms, libtorch %.3f ms, ours is %.2fx faster (goal 1.5x)\n",
                s["BM_LogMel15s_Sonmark"] * 1e3, s["BM_LogMel15s_Torch"] * 1e3,
                s["BM_LogMel15s_Torch"] / s["BM_LogMel15s_Sonmark"]);
  }
  // One iteration converts 60 s of audio: 0.03 s would print as a factor of 0.00050, 2000x faster
  // than real time.
  if (s.count("BM_Convert60sStereo48kTo16kMono")) {
    std::printf("48 kHz stereo -> 16 kHz mono: real-time factor %.5f (%.0fx faster than real time)\n",
                s["BM_Convert60sStereo48kTo16kMono"] / 60.0, 60.0 / s["BM_Convert60sStereo48kTo16kMono"]);
  }
  const char* ranges[] = {"BM_RegexRangeOverDigits/20k", "BM_RegexRangeOverDigits/40k", "BM_RegexRangeOverDigits/80k"};
  // Four times the digits should take about 4 times as long; quadratic time would show as about
  // 16.
  if (s.count(ranges[0]) && s.count(ranges[1]) && s.count(ranges[2])) {
    std::printf("range pattern over 20k / 40k / 80k digits: %.2f / %.2f / %.2f ms (80k / 20k: %.2f, 4 when linear)\n",
                s[ranges[0]] * 1e3, s[ranges[1]] * 1e3, s[ranges[2]] * 1e3, s[ranges[2]] / s[ranges[0]]);
  }
  benchmark::Shutdown();
  return 0;
}
