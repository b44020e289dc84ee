/*
 * Compares the log-mel extractor with a slow, independent calculation and pins its frame counts,
 * layouts and edge cases. Config bundles a parameter set and builds extractors from it, noisyTone
 * supplies repeatable audio, and reference() works out expected values with a direct DFT. That
 * reference borrows the extractor's own window and filterbank, so separate tests check those two
 * against their formulas. In the results, melLength counts real frames, while numFrames also
 * includes padding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "Sonmark/Foundation/LogMelFeatures.h"

using sonmark::AudioMelSpectrogram;
using PaddingMode = AudioMelSpectrogram::PaddingMode;
using LogFloorMode = AudioMelSpectrogram::LogFloorMode;

namespace {

// Keeps the settings in one place so that reference() and the extractor under test cannot drift
// apart. A preemph of 0 means no pre-emphasis.
struct Config {
  const char* name;
  std::int64_t sampleRate, nMels, nFFT, hop, win;
  float preemph;
  float logFloor;
  LogFloorMode mode;
  bool periodic;

  AudioMelSpectrogram make(std::int64_t padTo = 1) const {
    return AudioMelSpectrogram(sampleRate, nMels, nFFT, hop, win, preemph, padTo, logFloor, mode,
                               periodic);
  }
};

const Config kStandard{"standard", 16000, 128, 512, 160, 400, 0.97f, 5.9604645e-8f,
                       LogFloorMode::additive, false};
// Differs from kStandard in the floor mode, the periodic window and the absence of pre-emphasis,
// so both branches of each are covered.
const Config kClamped{"clamped", 8000, 23, 256, 80, 200, 0.0f, 1e-10f, LogFloorMode::clamped, true};
// A length that is not a power of two takes the direct transform.
const Config kOddLength{"odd", 16000, 40, 400, 160, 400, 0.5f, 1e-6f, LogFloorMode::additive, false};

// The fixed seed makes runs repeatable. The tone is computed for 16 kHz even when a config uses
// another rate, which does no harm because extractor and reference receive the same samples.
std::vector<float> noisyTone(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0)) +
                 noise(generator);
  }
  return samples;
}

// Frame-major log-mel values computed with a double-precision naive DFT.
std::vector<std::vector<double>> reference(const Config& c, const AudioMelSpectrogram& mel,
                                           const std::vector<float>& audio, float last,
                                           PaddingMode padding, std::int64_t frames) {
  // Centre padding puts nFFT / 2 zeros on each side, so frame 0 is centred on the first sample;
  // prePadded takes the audio as it is.
  const std::int64_t h = padding == PaddingMode::center ? c.nFFT / 2 : 0;
  std::vector<double> padded(audio.size() + 2 * h, 0.0);
  for (std::size_t k = 0; k < audio.size(); ++k) {
    // Pre-emphasis subtracts a share of the preceding sample. The first sample has none in this
    // buffer, so the caller's `last` stands in, which lets a stream continue across chunks.
    const double previous = k == 0 ? last : audio[k - 1];
    padded[h + k] = c.preemph != 0 ? audio[k] - c.preemph * previous : audio[k];
  }
  const auto window = mel.getHannWindow();
  const auto filters = mel.getFilterbank();
  // The window sits in the middle of the transform: 400 samples in 512 leave 56 zeros on each
  // side.
  const std::int64_t offset = (c.nFFT - c.win) / 2;
  std::vector<std::vector<double>> out;
  for (std::int64_t i = 0; i < frames; ++i) {
    std::vector<double> frame(c.nFFT, 0.0);
    const std::int64_t start = i * c.hop + offset;
    // The last frame can run past the padded audio. With kClamped, frame 38 starts at 38 * 80 + 28
    // = 3068 and would need samples up to 3268, but only 3256 exist; the rest stay zero.
    for (std::int64_t j = 0; j < c.win && start + j < static_cast<std::int64_t>(padded.size()); ++j) {
      frame[offset + j] = padded[start + j] * window[j];
    }
    std::vector<double> power(c.nFFT / 2 + 1);
    // Real input has a mirrored spectrum, so nFFT / 2 + 1 bins carry all of it.
    for (std::int64_t k = 0; k <= c.nFFT / 2; ++k) {
      double re = 0, im = 0;
      for (std::int64_t n = 0; n < c.nFFT; ++n) {
        // Reducing k * n modulo nFFT drops whole turns, which leaves the result unchanged and
        // keeps the angle small and precise.
        const double angle = -2 * std::numbers::pi * static_cast<double>((k * n) % c.nFFT) / c.nFFT;
        re += frame[n] * std::cos(angle);
        im += frame[n] * std::sin(angle);
      }
      power[k] = re * re + im * im;
    }
    std::vector<double> bands(c.nMels);
    for (std::int64_t m = 0; m < c.nMels; ++m) {
      double sum = 0;
      for (std::size_t k = 0; k < power.size(); ++k) sum += filters[m][k] * power[k];
      // The two modes differ near silence: additive shifts each energy by the floor, clamped
      // changes only energies below it.
      bands[m] = c.mode == LogFloorMode::additive ? std::log(sum + c.logFloor)
                                                 : std::log(std::max(sum, double{c.logFloor}));
    }
    out.push_back(bands);
  }
  return out;
}

}  // namespace

TEST(AudioMelSpectrogramTests, MatchesANaiveDftReferenceInBothLayoutsAndPaddings) {
  const auto audio = noisyTone(3000, 7);
  const float last = 0.2f;
  for (const Config& c : {kStandard, kClamped, kOddLength}) {
    auto mel = c.make();
    const auto flat = mel.computeFlat(audio, last);
    const auto centre = mel.computeFlatTransposed(audio, last, PaddingMode::center, std::nullopt);
    const auto prePadded = mel.computeFlatTransposed(audio, last, PaddingMode::prePadded, std::nullopt);
    // Centre mode counts frames by the window length, prePadded by the transform length. For
    // kStandard that is 3112 / 160 + 1 = 20 against 2488 / 160 + 1 = 16, with integer division.
    const std::int64_t centreFrames = (3000 + 2 * (c.nFFT / 2) - c.win) / c.hop + 1;
    const std::int64_t prePaddedFrames = (3000 - c.nFFT) / c.hop + 1;
    ASSERT_EQ(flat.melLength, centreFrames) << c.name;
    ASSERT_EQ(centre.melLength, centreFrames) << c.name;
    ASSERT_EQ(prePadded.melLength, prePaddedFrames) << c.name;

    const auto expectedCentre = reference(c, mel, audio, last, PaddingMode::center, centreFrames);
    const auto expectedPrePadded =
        reference(c, mel, audio, last, PaddingMode::prePadded, prePaddedFrames);
    for (std::int64_t i = 0; i < centreFrames; ++i) {
      for (std::int64_t m = 0; m < c.nMels; ++m) {
        // computeFlat stores band after band, so the stride is numFrames; the transposed form
        // stores frame after frame with a stride of nMels.
        ASSERT_NEAR(flat.mel[m * flat.numFrames + i], expectedCentre[i][m], 2e-3)
            << c.name << " frame " << i << " band " << m;
        ASSERT_NEAR(centre.mel[i * c.nMels + m], expectedCentre[i][m], 2e-3)
            << c.name << " frame " << i << " band " << m;
      }
    }
    for (std::int64_t i = 0; i < prePaddedFrames; ++i) {
      for (std::int64_t m = 0; m < c.nMels; ++m) {
        ASSERT_NEAR(prePadded.mel[i * c.nMels + m], expectedPrePadded[i][m], 2e-3)
            << c.name << " frame " << i << " band " << m;
      }
    }
  }
}

// (16000 + 512 - 400) / 160 + 1 gives 101 frames. A padTo of 16 rounds the stored count up to 112
// while melLength stays 101; 0 and 1 both mean no rounding.
TEST(AudioMelSpectrogramTests, OneSecondGives101FramesAnd112WithPadTo16) {
  const auto audio = noisyTone(16000, 3);
  for (std::int64_t padTo : {0, 1, 16}) {
    auto mel = kStandard.make(padTo);
    const auto flat = mel.computeFlat(audio, 0);
    const auto transposed = mel.computeFlatTransposed(audio, 0);
    const std::int64_t expectedFrames = padTo == 16 ? 112 : 101;
    for (const auto* result : {&flat, &transposed}) {
      EXPECT_EQ(result->melLength, 101);
      EXPECT_EQ(result->numFrames, expectedFrames);
      EXPECT_EQ(result->mel.size(), static_cast<std::size_t>(128 * expectedFrames));
    }
    for (std::int64_t i = 0; i < expectedFrames; ++i) {
      for (std::int64_t m = 0; m < 128; ++m) {
        const float a = flat.mel[m * expectedFrames + i];
        const float b = transposed.mel[i * 128 + m];
        ASSERT_EQ(a, b) << i << "," << m;  // same values, transposed layouts
        // Padding frames hold plain 0, not the log floor.
        if (i >= 101) {
          ASSERT_EQ(a, 0.0f);
        }
      }
    }
  }
}

TEST(AudioMelSpectrogramTests, EmptyAndTooShortInput) {
  auto mel = kStandard.make();
  // Empty audio still yields one frame of zeros, so the buffer is never empty; melLength 0 marks
  // it as carrying no real frame.
  for (const auto& result : {mel.computeFlat({}, 0), mel.computeFlatTransposed({}, 0)}) {
    EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
    EXPECT_EQ(result.melLength, 0);
    EXPECT_EQ(result.numFrames, 1);
  }
  EXPECT_TRUE(mel.compute({}).mel.empty());
  EXPECT_EQ(mel.compute({}).melLength, 0);

  const auto thousand = noisyTone(1000, 1);
  // (1000 - 512) / 160 + 1 = 4.
  EXPECT_EQ(mel.computeFlatTransposed(thousand, 0, PaddingMode::prePadded, std::nullopt).melLength, 4);
  // 300 samples are fewer than one transform of 512, so prePadded finds no frame and returns the
  // same placeholder as empty input.
  const std::vector<float> three(thousand.begin(), thousand.begin() + 300);
  const auto none = mel.computeFlatTransposed(three, 0, PaddingMode::prePadded, std::nullopt);
  EXPECT_EQ(none.melLength, 0);
  EXPECT_EQ(none.numFrames, 1);
  EXPECT_EQ(none.mel, std::vector<float>(128, 0.0f));
}

TEST(AudioMelSpectrogramTests, FramesBeyondTheAudioHoldTheFloorAndPaddingHoldsZero) {
  auto mel = kStandard.make(8);
  const auto audio = noisyTone(1600, 5);  // 11 frames; the audio reaches into frame 11
  // Asks for 20 frames where the audio alone would give 11; padTo 8 then rounds the stored count
  // up to 24.
  const auto result = mel.computeFlatTransposed(audio, 0, PaddingMode::center, 20);
  EXPECT_EQ(result.melLength, 20);
  EXPECT_EQ(result.numFrames, 24);
  const float floorValue = std::log(kStandard.logFloor);
  for (std::int64_t i = 0; i < 24; ++i) {
    for (std::int64_t m = 0; m < 128; ++m) {
      const float v = result.mel[i * 128 + m];
      // In padded coordinates the audio ends at 256 + 1600 = 1856. Frame 11 starts at 11 * 160 +
      // 56 = 1816 and still overlaps it, while frame 12 starts at 1976 and sees only zeros.
      if (i < 12) {
        ASSERT_GT(v, floorValue + 1) << i;  // frames overlapping the audio
      } else if (i < 20) {
        ASSERT_EQ(v, floorValue) << i;
      } else {
        // Zero is far above the floor of about -16.6, so padding must be recognised by melLength,
        // not by a low value.
        ASSERT_EQ(v, 0.0f) << i;
      }
    }
  }
}

TEST(AudioMelSpectrogramTests, SilenceGivesTheFloorInBothModes) {
  const std::vector<float> silence(4000, 0.0f);
  auto additive = kStandard.make();
  // With zero energy both modes reduce to the logarithm of the floor, hence the exact comparison.
  for (float v : additive.computeFlat(silence, 0).mel) ASSERT_EQ(v, std::log(kStandard.logFloor));
  auto clamped = kClamped.make();
  for (float v : clamped.computeFlatTransposed(silence, 0).mel) ASSERT_EQ(v, std::log(kClamped.logFloor));
}

TEST(AudioMelSpectrogramTests, LastSampleOnlyChangesTheFirstPreEmphasisedSample) {
  auto mel = kStandard.make();
  const auto audio = noisyTone(2000, 9);
  const auto a = mel.computeFlatTransposed(audio, 0.0f);
  // The new `last` lowers the first emphasised sample by 0.97 * 0.9 = 0.873 and leaves the others
  // as they were.
  const auto b = mel.computeFlatTransposed(audio, 0.9f);
  // Frame 0 and 1 see the first sample; from the frame whose window starts after it, equal.
  EXPECT_NE(a.mel[0 * 128 + 5], b.mel[0 * 128 + 5]);
  // The first sample lies at padded index 256. Frame 1 starts at 160 + 56 = 216 and covers it;
  // frame 2 starts at 376 and does not, so equality is exact from there.
  for (std::int64_t i = 2; i < a.melLength; ++i) {
    for (std::int64_t m = 0; m < 128; ++m) ASSERT_EQ(a.mel[i * 128 + m], b.mel[i * 128 + m]);
  }
}

TEST(AudioMelSpectrogramTests, HannWindows) {
  const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
  const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
  ASSERT_EQ(periodic.size(), 400u);
  // A periodic window divides by 400, so its last value is small but not zero, about 6.2e-5; the
  // symmetric one divides by 399 and returns to zero. The float expression mirrors the
  // calculation, since the comparison is exact.
  EXPECT_EQ(periodic.back(), (1.0f - std::cos(399.0f * 6.283185f / 400.0f)) * 0.5f);
  EXPECT_GT(periodic.back(), 0.0f);
  EXPECT_EQ(symmetric.front(), 0.0f);
  EXPECT_NEAR(symmetric.back(), 0.0f, 1e-6f);
  EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, true).empty());
}

TEST(AudioMelSpectrogramTests, FiltersAreAreaNormalisedSlaneyTriangles) {
  const auto filters = AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
  ASSERT_EQ(filters.size(), 128u);
  // The scale is linear up to 1000 Hz, at 200/3 Hz per mel, and logarithmic above; both parts meet
  // at mel 15.
  const auto hzToMel = [](double hz) {
    return hz >= 1000 ? 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0) : hz / (200.0 / 3.0);
  };
  const auto melToHz = [](double mel) {
    return mel >= 15.0 ? 1000.0 * std::exp((mel - 15.0) * (std::log(6.4) / 27.0)) : mel * 200.0 / 3.0;
  };
  const double top = hzToMel(8000);
  for (int m = 0; m < 128; ++m) {
    ASSERT_EQ(filters[m].size(), 257u);
    // 128 overlapping triangles need 130 edges, hence 129 equal steps in mel. Filter 0 runs from 0
    // over about 23.4 to 46.8 Hz, so bin 1 at 31.25 Hz lies on its falling side with a weight of
    // about 0.0284.
    const double left = melToHz(top * m / 129), centre = melToHz(top * (m + 1) / 129),
                 right = melToHz(top * (m + 2) / 129);
    for (int k = 0; k <= 256; ++k) {
      const double f = 16000.0 * k / 512;
      double expected = 0;
      if (f >= left && f < centre) expected = 2 / (right - left) * (f - left) / (centre - left);
      if (f >= centre && f <= right) expected = 2 / (right - left) * (right - f) / (right - centre);
      // The tolerance is 0.2% of each triangle's peak, 2 / (right - left), because wide filters
      // have much smaller weights.
      ASSERT_NEAR(filters[m][k], expected, 2e-3 * 2 / (right - left)) << m << "," << k;
    }
  }
}

TEST(AudioMelSpectrogramTests, UnpaddedComputeMatchesTheFlatFrames) {
  const Config c = kStandard;
  auto mel = AudioMelSpectrogram(c.sampleRate, c.nMels, c.nFFT, c.hop, c.win, 0.0f, 1, c.logFloor,
                                 c.mode, c.periodic);
  const auto one = mel.compute(noisyTone(300, 2));
  // Unlike prePadded, compute() still gives one frame for a clip shorter than the window. The
  // result is nested as one batch, then bands, then frames.
  ASSERT_EQ(one.melLength, 1);
  ASSERT_EQ(one.mel.size(), 1u);
  ASSERT_EQ(one.mel[0].size(), 128u);
  ASSERT_EQ(one.mel[0][0].size(), 1u);

  // compute() puts the window at the start of the frame: equal to prePadded with nFFT = win.
  AudioMelSpectrogram plain(16000, 40, 512, 160, 512, 0.0f, 1, 1e-6f, LogFloorMode::additive, true);
  const auto audio = noisyTone(2000, 4);
  const auto rows = plain.compute(audio);
  const auto flat = plain.computeFlatTransposed(audio, 0, PaddingMode::prePadded, std::nullopt);
  // Fatal on mismatch, since the loop indexes both results with the same frame number.
  ASSERT_EQ(rows.melLength, flat.melLength);
  for (std::int64_t i = 0; i < rows.melLength; ++i) {
    for (int m = 0; m < 40; ++m) ASSERT_NEAR(rows.mel[0][m][i], flat.mel[i * 40 + m], 1e-4);
  }
}

TEST(AudioMelSpectrogramTests, ImpossibleConfigurationsAreRefused) {
  // In turn: a hop of 0, which would divide by zero in the frame count; a 400-sample window that
  // does not fit a 256-point transform; and a negative number of bands.
  EXPECT_THROW(AudioMelSpectrogram(16000, 128, 512, 0, 400), std::invalid_argument);
  EXPECT_THROW(AudioMelSpectrogram(16000, 128, 256, 160, 400), std::invalid_argument);
  EXPECT_THROW(AudioMelSpectrogram(16000, -1, 512, 160, 400), std::invalid_argument);
}
