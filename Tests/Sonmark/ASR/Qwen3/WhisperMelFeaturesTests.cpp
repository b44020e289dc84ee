/*
 * Checks WhisperMelSpectrogram against a slow reference that multiplies each frame by full cosine
 * and sine tables. The result is indexed by band first, then by frame. The reference borrows the
 * window and filterbank from the object under test, so those two are compared with their own
 * formulas in separate tests. The remaining tests cover frame counts, silence, the floor tied to
 * the loudest value, and bands without weight.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "Sonmark/ASR/Qwen3/WhisperMelFeatures.h"

namespace sonmark {
namespace {

using Mel = std::vector<std::vector<float>>;

// A 1000 Hz tone, 16 samples per period, with noise to fill the other bands. The seed repeats the
// input, but normal_distribution may differ between standard libraries, so tests should not
// hard-code values derived from it.
std::vector<float> noiseAndTone(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(count);
  for (std::size_t i = 0; i < count; ++i) {
    audio[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0)) +
               noise(generator);
  }
  return audio;
}

// The features by the dense tables: θ = (k·c)·n with c = −2π/400 as a float, a matrix product
// per frame, then the filterbank, log10 with the floor and the normalisation.
Mel denseReference(const std::vector<float>& audio, const WhisperMelSpectrogram& front) {
  constexpr int64_t n = 400, bins = 201, hop = 160, bands = 128;
  const float c = -0.015707964f;
  // 201 = 400 / 2 + 1 bins are enough, because the spectrum of real input is symmetric. Row k
  // holds the 400 table values of bin k.
  std::vector<float> cosTable(bins * n), sinTable(bins * n);
  for (int64_t k = 0; k < bins; ++k) {
    for (int64_t j = 0; j < n; ++j) {
      const float theta = (static_cast<float>(k) * c) * static_cast<float>(j);
      cosTable[k * n + j] = std::cos(theta);
      sinTable[k * n + j] = std::sin(theta);
    }
  }
  const auto count = static_cast<int64_t>(audio.size());
  const int64_t frames = count / hop;
  Mel mel(bands, std::vector<float>(frames));
  std::vector<float> frame(n);
  for (int64_t t = 0; t < frames; ++t) {
    for (int64_t j = 0; j < n; ++j) {
      const int64_t index = hop * t + j;
      // Frame t starts at sample 160 * t, without centring, and positions past the end count as
      // zero.
      frame[j] = index < count ? audio[index] * front.window()[j] : 0.0f;
    }
    std::vector<float> power(bins);
    for (int64_t k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int64_t j = 0; j < n; ++j) {
        re += cosTable[k * n + j] * frame[j];
        im += sinTable[k * n + j] * frame[j];
      }
      power[k] = static_cast<float>(re * re + im * im);
    }
    for (int64_t m = 0; m < bands; ++m) {
      double sum = 0;
      for (int64_t k = 0; k < bins; ++k) sum += front.filterbank()[m * bins + k] * power[k];
      // The 1e-10 limit keeps log10 away from zero, so an empty band becomes −10.
      mel[m][t] = std::log10(std::max(static_cast<float>(sum), 1e-10f));
    }
  }
  // This needs a pass of its own: the floor depends on the maximum over all bands and frames, so
  // no value can be clamped before it is known.
  float loudest = -INFINITY;
  for (const auto& row : mel) loudest = std::max(loudest, *std::max_element(row.begin(), row.end()));
  for (auto& row : mel) {
    // With a loudest value of 2, a band at −10 is first raised to −6 and then becomes (−6 + 4) / 4
    // = −0.5.
    for (float& v : row) v = (std::max(v, loudest - 8.0f) + 4.0f) / 4.0f;
  }
  return mel;
}

TEST(WhisperMelSpectrogramTest, FrameCountsFollowWholeHops) {
  WhisperMelSpectrogram front;
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  // The frame count is samples / 160 rounded down, so 479 gives 2. Below one hop the outer vector
  // itself is empty; there are no 128 empty rows.
  for (const Case c : {Case{159, 0}, Case{160, 1}, Case{479, 2}, Case{16000, 100}, Case{480000, 3000}}) {
    SCOPED_TRACE(c.samples);
    const Mel mel = front.compute(noiseAndTone(c.samples, 1));
    if (c.frames == 0) {
      EXPECT_TRUE(mel.empty());
      continue;
    }
    ASSERT_EQ(mel.size(), 128u);
    for (const auto& row : mel) EXPECT_EQ(row.size(), c.frames);
  }
}

TEST(WhisperMelSpectrogramTest, MatchesTheDenseTablesIncludingTheLastFramePastTheEnd) {
  WhisperMelSpectrogram front;
  // 1.23 s: the last frames reach past the end of the input and read zeros there.
  const auto audio = noiseAndTone(19680 + 77, 7);
  const Mel ours = front.compute(audio);
  const Mel reference = denseReference(audio, front);
  ASSERT_EQ(ours.size(), reference.size());
  float largest = 0.0f;
  for (std::size_t m = 0; m < ours.size(); ++m) {
    ASSERT_EQ(ours[m].size(), reference[m].size());
    for (std::size_t t = 0; t < ours[m].size(); ++t) largest = std::max(largest, std::abs(ours[m][t] - reference[m][t]));
  }
  EXPECT_LT(largest, 1e-3f);
}

TEST(WhisperMelSpectrogramTest, SilenceIsMinusOnePointFiveEverywhere) {
  WhisperMelSpectrogram front;
  // Silence gives log10(1e-10) = −10 in each cell. The floor of −18 has no effect, and (−10 + 4) /
  // 4 = −1.5.
  const Mel mel = front.compute(std::vector<float>(16000, 0.0f));
  for (const auto& row : mel) {
    for (const float v : row) ASSERT_EQ(v, -1.5f);
  }
}

TEST(WhisperMelSpectrogramTest, TheFloorFollowsTheLoudestValueOfTheWholeCall) {
  WhisperMelSpectrogram front;
  const auto quiet = noiseAndTone(16000, 3);
  std::vector<float> louder = quiet;
  // A hundredfold amplitude is 10^4 in power, so log values rise by 4 and scaled values by 1. The
  // floor for the whole call rises with them.
  for (std::size_t i = 0; i < 16000; ++i) louder.push_back(quiet[i] * 100.0f);
  const Mel alone = front.compute(quiet);
  const Mel inside = front.compute(louder);
  float maximumAlone = -INFINITY, minimumAlone = INFINITY, minimumInside = INFINITY;
  bool differs = false;
  for (std::size_t m = 0; m < 128; ++m) {
    // These 100 frames start in the quiet second. Frames 98 and 99 also reach into the louder
    // part, since 98 * 160 + 400 = 16080.
    for (std::size_t t = 0; t < 100; ++t) {
      maximumAlone = std::max(maximumAlone, alone[m][t]);
      minimumAlone = std::min(minimumAlone, alone[m][t]);
      minimumInside = std::min(minimumInside, inside[m][t]);
      differs = differs || alone[m][t] != inside[m][t];
    }
  }
  EXPECT_TRUE(differs);
  // The floor keeps every value within 2 (8 / 4) of the call's loudest.
  EXPECT_GE(minimumAlone, maximumAlone - 2.0f - 1e-5f);
  EXPECT_GT(minimumInside, minimumAlone);
}

TEST(WhisperMelSpectrogramTest, NarrowLowBandsHaveNoWeightAndHoldTheFloor) {
  WhisperMelSpectrogram front;
  const auto& weights = front.filterbank();
  ASSERT_EQ(weights.size(), 128u * 201u);
  // Bins lie 16000 / 400 = 40 Hz apart, and the lowest triangles are narrower than that. Band 0
  // spans about 0 to 28 Hz: bin 0 sits on its edge and bin 1 lies beyond it, so no bin gets
  // weight.
  for (int64_t m = 0; m < 128; ++m) {
    const bool empty = std::all_of(weights.begin() + m * 201, weights.begin() + (m + 1) * 201,
                                   [](float w) { return w == 0.0f; });
    EXPECT_EQ(empty, m == 0 || m == 3 || m == 6 || m == 13) << "band " << m;
  }
  const Mel mel = front.compute(noiseAndTone(16000, 5));
  float loudest = -INFINITY;
  for (const auto& row : mel) loudest = std::max(loudest, *std::max_element(row.begin(), row.end()));
  // loudest is (G + 4) / 4, so the floor (max(−10, G − 8) + 4) / 4 is max(−1.5, loudest − 2).
  const float floor = std::max(-1.5f, loudest - 2.0f);
  for (const int band : {0, 3, 6, 13}) {
    for (const float v : mel[band]) EXPECT_NEAR(v, floor, 1e-6f) << "band " << band;
  }
}

TEST(WhisperMelSpectrogramTest, FilterbankIsHtkMelWithEqualAreas) {
  // Reference in double precision: edges equally spaced on the HTK mel scale up to 8000 Hz.
  const auto bank = WhisperMelSpectrogram::createMelFilterbank(400, 128, 16000, 0.0f, 8000.0f);
  const double melMax = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  // 128 triangles need 130 edges: band m rises from edge m to m + 1 and falls to m + 2.
  std::vector<double> hz(130);
  for (int i = 0; i < 130; ++i) hz[i] = 700.0 * (std::pow(10.0, melMax * i / 129.0 / 2595.0) - 1.0);
  EXPECT_NEAR(melMax, 2840.02, 0.01);
  for (int m = 0; m < 128; ++m) {
    for (int j = 0; j < 201; ++j) {
      const double f = 40.0 * j;
      // The lower of the rising and falling slopes is the triangle, and the clamp makes it zero
      // outside its edges.
      const double weight = std::max(0.0, std::min((f - hz[m]) / (hz[m + 1] - hz[m]), (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1])));
      // The factor 2 / width gives each triangle an area of 1, so wide high bands do not outweigh
      // narrow low ones.
      EXPECT_NEAR(bank[m][j], weight * 2.0 / (hz[m + 2] - hz[m]), 1e-5) << "band " << m << " bin " << j;
    }
  }
}

TEST(WhisperMelSpectrogramTest, PeriodicHannWindow) {
  // Periodic means the cosine is divided by 400, not 399: the peak of 1 falls exactly on index
  // 200, index 100 gives 0.5, and the last value stays above zero.
  const auto window = WhisperMelSpectrogram::createPeriodicHannWindow(400);
  ASSERT_EQ(window.size(), 400u);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_NEAR(window[200], 1.0f, 1e-7f);
  EXPECT_GT(window[399], 0.0f);
  EXPECT_NEAR(window[100], 0.5f, 1e-6f);
  EXPECT_TRUE(WhisperMelSpectrogram::createPeriodicHannWindow(0).empty());
}

}  // namespace
}  // namespace sonmark
