/*
 * Checks the log-mel features that the extractor makes from raw audio. reference() computes the
 * same features slowly with a plain DFT in double precision, and the extractor has to agree within
 * a small tolerance. Further tests cover how samples turn into valid rows, the zero padding and
 * mask behind them, silence, the reuse of output arrays and the errors. Each extractor reads its
 * filter file while it is constructed, so the fixture's make() writes that file first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteFeatureExtractor.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace granite = testing::granite;

// The same seed repeats the same audio in one build, but the standard leaves the distribution's
// algorithm open, so values may differ between libraries. The tests therefore compare with
// reference() and not with stored numbers.
std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> audio(count);
  for (auto& v : audio) v = uniform(generator);
  return audio;
}

// The features straight from the description, in double precision with a direct DFT.
std::vector<float> reference(const std::vector<float>& audio, const GraniteAsrManifest& m,
                             const std::vector<float>& weights, int64_t windowFrames) {
  const auto count = static_cast<int64_t>(audio.size());
  // Real audio needs only half the spectrum plus one bin, and a window shorter than the frame is
  // centred in it. For n_fft 28 and win_length 20 this gives 15 bins, a pad of 14 and an offset of
  // 4.
  const int64_t bins = m.nFFT / 2 + 1, pad = m.nFFT / 2, offset = (m.nFFT - m.winLength) / 2;
  // One row covers two hops, and a rest shorter than that is dropped.
  const int64_t rows = std::min(count / (2 * m.hopLength), windowFrames);
  std::vector<double> padded(count + 2 * pad);
  for (int64_t i = 0; i < static_cast<int64_t>(padded.size()); ++i) {
    // Mirrors the audio at both ends without repeating the edge sample: position -1 reads sample
    // 1, and with 1003 samples position 1003 reads sample 1001. The loop goes on until the
    // position lies inside, as one reflection may not be enough for audio shorter than the pad.
    int64_t j = i - pad;
    while (j < 0 || j >= count) j = j < 0 ? -j : 2 * count - j - 2;
    padded[i] = audio[j];
  }
  std::vector<std::vector<double>> logMel;
  double largest = -1e300;
  for (int64_t t = 0; t < 2 * rows; ++t) {
    std::vector<double> frame(m.nFFT, 0.0);
    for (int64_t k = 0; k < m.winLength; ++k) {
      const int64_t index = t * m.hopLength + offset + k;
      if (index < static_cast<int64_t>(padded.size())) {
        // The Hann window is periodic: it divides by winLength, not by winLength - 1.
        frame[offset + k] = padded[index] * 0.5 * (1 - std::cos(2 * std::numbers::pi * k / m.winLength));
      }
    }
    std::vector<double> mel(m.nMels, 0.0);
    for (int64_t k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int64_t n = 0; n < m.nFFT; ++n) {
        re += frame[n] * std::cos(2 * std::numbers::pi * k * n / m.nFFT);
        im -= frame[n] * std::sin(2 * std::numbers::pi * k * n / m.nFFT);
      }
      // Sums the power spectrum under each filter. The weights are stored filter by filter, with
      // one value for each bin.
      for (int64_t b = 0; b < m.nMels; ++b) mel[b] += weights[b * bins + k] * (re * re + im * im);
    }
    for (auto& v : mel) {
      // The floor keeps the logarithm finite for silence, which becomes -10.
      v = std::log10(std::max(v, 1e-10));
      // The maximum runs over all frames and bands, so no value can be scaled until every frame is
      // done.
      largest = std::max(largest, v);
    }
    logMel.push_back(mel);
  }
  std::vector<float> features(windowFrames * 2 * m.nMels, 0.0f);
  for (int64_t t = 0; t < 2 * rows; ++t) {
    for (int64_t b = 0; b < m.nMels; ++b) {
      // Values more than 8 below the maximum are raised to that limit before scaling. Frames t and
      // t + 1 for an even t fill the two halves of one row; rows behind the audio keep their
      // zeros.
      features[t * m.nMels + b] = static_cast<float>(std::max(logMel[t][b], largest - 8) * 0.25 + 1);
    }
  }
  return features;
}

class GraniteFeatureExtractorTest : public ::testing::Test {
 protected:
  GraniteFeatureExtractor make(const GraniteAsrManifest& m) {
    granite::writeFilterFile(folder.path() / m.melFilters, granite::filterbank(m.nFFT, m.nMels));
    return GraniteFeatureExtractor(folder.path(), m);
  }
  // Copies the values out, since a later makeWindow with the same frame count writes into the same
  // array.
  static std::vector<float> features(const GraniteFeatureWindow& window) {
    const float* values = window.inputFeatures->float32Pointer();
    return {values, values + window.inputFeatures->count()};
  }
  static std::vector<int32_t> mask(const GraniteFeatureWindow& window) {
    const int32_t* values = window.attentionMask->int32Pointer();
    return {values, values + window.attentionMask->count()};
  }
  static void expectMatches(const GraniteFeatureWindow& window, const std::vector<float>& expected) {
    const auto actual = features(window);
    // Stops before the loop, which would otherwise read past the shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 2e-4) << "element " << i;
  }

  testing::TemporaryDirectory folder;
};

TEST_F(GraniteFeatureExtractorTest, MatchesTheDescriptionComputedDirectly) {
  // The fixture's front end, and an n_fft with a factor of 7 and a short centred window.
  GraniteAsrManifest seven = granite::manifest();
  // 28 is 4 times 7, so the transform cannot rely on powers of two, and the 20-sample window
  // leaves 4 zeros on each side of the frame.
  seven.nFFT = 28;
  seven.winLength = 20;
  seven.hopLength = 7;
  seven.nMels = 5;
  for (const auto& m : {granite::manifest(), seven}) {
    SCOPED_TRACE("n_fft " + std::to_string(m.nFFT));
    auto extractor = make(m);
    const auto audio = noise(1003, static_cast<unsigned>(m.nFFT));
    const auto window = extractor.makeWindow(audio, 40);
    // The two setups cover both sides of the limit: the fixture's hop of 16 gives 31 rows and
    // leaves 9 empty, while a hop of 7 would give 71 and is cut to 40.
    EXPECT_EQ(window.validEncoderFrames, std::min<int64_t>(1003 / (2 * m.hopLength), 40));
    EXPECT_EQ(window.validMelFrames, 2 * window.validEncoderFrames);
    EXPECT_EQ(window.inputFeatures->shape(), (std::vector<int64_t>{1, 40, 2 * m.nMels}));
    EXPECT_EQ(window.attentionMask->shape(), (std::vector<int64_t>{1, 40}));
    expectMatches(window, reference(audio, m, granite::filterbank(m.nFFT, m.nMels), 40));
  }
}

TEST_F(GraniteFeatureExtractorTest, RowsFollowWholePairsOfHops) {
  auto extractor = make(granite::manifest());  // hop 16: 32 samples per row
  struct Case {
    std::size_t samples;
    int64_t windowFrames;
    int64_t rows;
  };
  // The 127 samples of the second case hold three whole rows and a rest one sample short of a
  // fourth. The third has audio for 12 rows but room for 10, and the last fills its window with no
  // padding at all.
  for (const Case c : {Case{32, 10, 1}, Case{32 * 3 + 31, 10, 3}, Case{32 * 12, 10, 10}, Case{32 * 4, 4, 4}}) {
    SCOPED_TRACE(c.samples);
    const auto window = extractor.makeWindow(noise(c.samples, 1), c.windowFrames);
    EXPECT_EQ(window.validEncoderFrames, c.rows);
    std::vector<int32_t> expectedMask(c.windowFrames, 0);
    std::fill_n(expectedMask.begin(), c.rows, 1);
    EXPECT_EQ(mask(window), expectedMask);
    const auto values = features(window);
    // A row has 16 values, two frames of 8 mel bands, so this starts at the first row without
    // audio.
    EXPECT_TRUE(std::all_of(values.begin() + c.rows * 16, values.end(), [](float v) { return v == 0.0f; }));
  }
}

TEST_F(GraniteFeatureExtractorTest, RefusesWindowsWithoutAnEncoderFrame) {
  auto extractor = make(granite::manifest());
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { extractor.makeWindow({}, 10); }), "Invalid Granite audio: Granite audio window is empty");
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { extractor.makeWindow(noise(31, 1), 10); }),
            "Invalid Granite audio: Granite audio window is shorter than one encoder frame");
  // There is audio for two rows here, but a window of zero frames leaves room for none, hence the
  // same message as for audio that is too short.
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { extractor.makeWindow(noise(64, 1), 0); }),
            "Invalid Granite audio: Granite audio window is shorter than one encoder frame");
  // Still usable afterwards.
  EXPECT_EQ(extractor.makeWindow(noise(64, 1), 10).validEncoderFrames, 2);
}

TEST_F(GraniteFeatureExtractorTest, SilenceIsMinusOnePointFive) {
  auto extractor = make(granite::manifest());
  const auto window = extractor.makeWindow(std::vector<float>(32 * 5, 0.0f), 8);
  const auto values = features(window);
  // With every value at the floor, the maximum is -10 too, and -10 * 0.25 + 1 is exactly -1.5.
  // Padding stays at 0, so silence and missing audio remain distinct.
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i < 5 * 16 ? -1.5f : 0.0f) << i;
}

TEST_F(GraniteFeatureExtractorTest, ArraysAreReusedAndClearedAfterAShorterWindow) {
  auto extractor = make(granite::manifest());
  const auto first = extractor.makeWindow(noise(32 * 8, 2), 8);
  const auto firstArray = first.inputFeatures;
  const auto second = extractor.makeWindow(noise(32 * 3, 3), 8);
  // Both windows refer to the same array, so the second call has overwritten the values of the
  // first. A caller that still needs them must copy them before asking for another window of this
  // size.
  EXPECT_EQ(second.inputFeatures, firstArray);
  EXPECT_EQ(second.attentionMask, first.attentionMask);
  const auto values = features(second);
  // Rows 3 to 7 held audio from the first call and have to be cleared, or old features would
  // remain behind the shorter audio.
  EXPECT_TRUE(std::all_of(values.begin() + 3 * 16, values.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(mask(second), (std::vector<int32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  // Another frame count has arrays of its own.
  EXPECT_NE(extractor.makeWindow(noise(32 * 3, 3), 9).inputFeatures, firstArray);
}

TEST_F(GraniteFeatureExtractorTest, RefusesFilterFilesOfTheWrongSizeAndUnusableManifests) {
  const auto m = granite::manifest();
  auto weights = granite::filterbank();
  // One float fewer. The fixture needs 8 bands times 17 bins, 136 floats or 544 bytes, and 135
  // floats are 540 bytes. The expected size follows from the manifest's numbers, not from the
  // sizes in the file's name.
  weights.pop_back();
  granite::writeFilterFile(folder.path() / m.melFilters, weights);
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { GraniteFeatureExtractor(folder.path(), m); }),
            "Invalid Granite audio: Granite mel filter file has 540 bytes, expected 544");
  std::filesystem::remove(folder.path() / m.melFilters);
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { GraniteFeatureExtractor(folder.path(), m); }),
            "Required Granite CoreML model not found: granite_mel_filters_80x257_f32.bin");

  struct Case {
    std::function<void(GraniteAsrManifest&)> change;
    std::string text;
  };
  // The second case sets winLength to 0 along with nFFT, because the old length would be out of
  // range as well. A win_length of 0 is itself allowed.
  const std::vector<Case> cases = {
      {[](auto& x) { x.hopLength = 0; }, "Granite hop_length must be at least 1, got 0"},
      {[](auto& x) { x.nFFT = 0; x.winLength = 0; }, "Granite n_fft must be at least 1, got 0"},
      {[](auto& x) { x.nMels = -2; }, "Granite n_mels must be at least 1, got -2"},
      {[](auto& x) { x.winLength = 33; }, "Granite win_length 33 must lie between 0 and n_fft 32"},
      {[](auto& x) { x.winLength = -1; }, "Granite win_length -1 must lie between 0 and n_fft 32"},
  };
  // The file was removed above; with a good one back in place, only the manifest can be at fault.
  granite::writeFilterFile(folder.path() / m.melFilters, granite::filterbank());
  for (const auto& c : cases) {
    // Works on a copy, so the changes do not add up from case to case.
    GraniteAsrManifest broken = m;
    c.change(broken);
    EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { GraniteFeatureExtractor(folder.path(), broken); }), "Invalid Granite audio: " + c.text);
  }
}

TEST_F(GraniteFeatureExtractorTest, PeriodicHannWindow) {
  const auto window = GraniteFeatureExtractor::createGraniteHannWindow(8);
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_NEAR(window[4], 1.0f, 1e-7f);
  EXPECT_NEAR(window[2], 0.5f, 1e-6f);
  // A symmetric window would return to zero at its last element. The periodic one would do so at
  // index 8, just past the end, and has about 0.15 here.
  EXPECT_GT(window[7], 0.0f);
  // A length of zero gives an empty window.
  EXPECT_TRUE(GraniteFeatureExtractor::createGraniteHannWindow(0).empty());
}

}  // namespace
}  // namespace sonmark
