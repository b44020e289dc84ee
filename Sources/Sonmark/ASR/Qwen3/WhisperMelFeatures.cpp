/*
 * Computes log-mel features in two passes. The first takes each frame through window, power
 * spectrum, mel bands and log10, reusing the tables and scratch buffers that the constructor
 * prepared. The second finds the loudest value of all frames and bands, raises quieter values to a
 * floor relative to it and rescales. Because that floor depends on the whole input, splitting the
 * same audio over several calls can give different values.
 */
#include "Sonmark/ASR/Qwen3/WhisperMelFeatures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonmark {

namespace {

constexpr float kTwoPi = 6.283185f;
// Keeps log10 finite for silent bands: a band of zero power becomes -10.
constexpr float kPowerFloor = 1e-10f;

}  // namespace

// Members are initialised in declaration order, so dft_ must stay declared before workspace_,
// whose size it supplies.
WhisperMelSpectrogram::WhisperMelSpectrogram()
    : dft_(static_cast<std::size_t>(nFFT)),
      hannWindow_(createPeriodicHannWindow(nFFT)),
      windowedFrame_(static_cast<std::size_t>(nFFT), 0.0f),
      powerSpec_(static_cast<std::size_t>(binCount), 0.0f),
      melFrame_(static_cast<std::size_t>(nMels), 0.0f),
      workspace_(dft_.workspaceSize(), 0.0f) {
  std::vector<float> weights;
  weights.reserve(static_cast<std::size_t>(nMels * binCount));
  // The upper edge of 8000 Hz is half the sample rate, the frequency of the last bin. Rows are
  // appended in band order to give the flat layout the filterbank is built from.
  for (const auto& row : createMelFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f)) {
    weights.insert(weights.end(), row.begin(), row.end());
  }
  filterbank_ = BandedFilterbank(std::move(weights), nMels, binCount);
}

// Dividing by length and not length - 1 makes the window periodic: for 400 samples, n = 0 gives 0
// and n = 200 gives the peak of 1, while n = 399 stays just above 0. A length of zero or less
// gives an empty window.
std::vector<float> WhisperMelSpectrogram::createPeriodicHannWindow(int64_t length) {
  std::vector<float> window(static_cast<std::size_t>(std::max<int64_t>(length, 0)));
  for (int64_t n = 0; n < length; ++n) {
    window[static_cast<std::size_t>(n)] =
        (1.0f - std::cos(static_cast<float>(n) * kTwoPi / static_cast<float>(length))) * 0.5f;
  }
  return window;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::createMelFilterbank(
    int64_t nFFT, int64_t nMels, int64_t sampleRate, float fMin, float fMax) {
  // A 400-point transform has 201 distinct bins, and at 16 kHz bin j lies at 40·j Hz.
  const int64_t bins = nFFT / 2 + 1;
  std::vector<float> frequencies(static_cast<std::size_t>(bins));
  for (int64_t j = 0; j < bins; ++j) {
    frequencies[static_cast<std::size_t>(j)] =
        static_cast<float>(sampleRate * j) / static_cast<float>(nFFT);
  }
  // HTK mel scale, edges equally spaced in mel.
  const float melMin = 2595.0f * std::log10(1.0f + fMin / 700.0f);
  const float melMax = 2595.0f * std::log10(1.0f + fMax / 700.0f);
  // Triangle m rises from edge m to edge m + 1 and falls to edge m + 2, so 128 bands need 130
  // edges and neighbours overlap.
  std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
  for (int64_t i = 0; i < nMels + 2; ++i) {
    const float mel = melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1);
    hz[static_cast<std::size_t>(i)] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  std::vector<std::vector<float>> filterbank(static_cast<std::size_t>(nMels),
                                             std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (int64_t m = 0; m < nMels; ++m) {
    const auto i = static_cast<std::size_t>(m);
    const float lowerWidth = hz[i + 1] - hz[i];
    const float upperWidth = hz[i + 2] - hz[i + 1];
    // Slaney-style area normalisation: every triangle has the same area.
    const float norm = 2.0f / (hz[i + 2] - hz[i]);
    auto& row = filterbank[i];
    for (int64_t j = 0; j < bins; ++j) {
      const float f = frequencies[static_cast<std::size_t>(j)];
      const float lower = (f - hz[i]) / lowerWidth;
      const float upper = (hz[i + 2] - f) / upperWidth;
      // The smaller of the two slopes forms the triangle, and the clamp removes the negative
      // values outside it.
      float weight = std::max(0.0f, std::min(lower, upper));
      if (std::isnan(weight)) weight = 0.0f;
      row[static_cast<std::size_t>(j)] = weight * norm;
    }
  }
  return filterbank;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
  const auto count = static_cast<int64_t>(audio.size());
  if (count < hopLength) return {};
  const int64_t frames = count / hopLength;
  // Row by row: a prototype row to copy from would be one more allocation.
  std::vector<std::vector<float>> mel;
  mel.reserve(static_cast<std::size_t>(nMels));
  for (int64_t m = 0; m < nMels; ++m) mel.emplace_back(static_cast<std::size_t>(frames));

  const float* window = hannWindow_.data();
  float* windowed = windowedFrame_.data();
  const float* power = powerSpec_.data();
  float* bands = melFrame_.data();
  for (int64_t t = 0; t < frames; ++t) {
    const int64_t start = hopLength * t;
    // For 1000 samples there are 6 frames; the last starts at 800 and has 200 real samples. Every
    // frame has at least 160, because only whole hops are counted.
    const int64_t available = std::min(nFFT, count - start);
    const float* samples = audio.data() + start;
    for (int64_t n = 0; n < available; ++n) windowed[n] = samples[n] * window[n];
    // The scratch still holds the previous frame, so the unused tail must be cleared.
    std::fill(windowed + available, windowed + nFFT, 0.0f);

    // Writes powerSpec_, which the power pointer below reads.
    dft_.power(windowed, powerSpec_.data(), workspace_.data());

    filterbank_.apply(power, bands);
    for (int64_t m = 0; m < nMels; ++m) bands[m] = std::log10(std::max(bands[m], kPowerFloor));
    for (int64_t m = 0; m < nMels; ++m) mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = bands[m];
  }

  float loudest = -std::numeric_limits<float>::infinity();
  // No row is empty here, since at least one hop was required above, so max_element can be
  // dereferenced.
  for (const auto& row : mel) loudest = std::max(loudest, *std::max_element(row.begin(), row.end()));
  const float floor = loudest - 8.0f;
  for (auto& row : mel) {
    // With a loudest value of 2 the floor is -6, and the results run from -0.5 to 1.5. The output
    // thus spans at most 2.
    for (float& value : row) value = (std::max(value, floor) + 4.0f) / 4.0f;
  }
  return mel;
}

}  // namespace sonmark
