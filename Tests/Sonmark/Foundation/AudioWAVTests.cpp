/*
 * Checks the WAV encoder byte by byte and the in-place filters for synthesised speech. The encoder
 * tests decode header fields with u32 and samples with samplesOf; the filter tests compare against
 * hand-written formulas, measured tone levels or the same filters called one after another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Sonmark/Foundation/AudioWAV.h"

using sonmark::AudioPostProcessor;
using sonmark::AudioWAV;

namespace {

// The top byte is widened before the shift, because a value of 128 or more shifted by 24 would not
// fit a signed int. `at` + 3 must lie inside the vector.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Expects at least the 44-byte header, since a shorter vector would wrap the unsigned size. The
// copy keeps the bytes as they are, so it reads correctly on little-endian hosts.
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& wav) {
  std::vector<std::int16_t> samples((wav.size() - 44) / 2);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  return samples;
}

}  // namespace

TEST(AudioWAVTests, ExactBytesForTwoSamples) {
  const std::vector<std::uint8_t> expected{
      'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0xC0, 0x5D, 0, 0, 0x80, 0xBB, 0, 0,
      2, 0, 16, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0,
      0xFF, 0x7F,  // 32767
      0x01, 0xC0,  // -16383
  };
  EXPECT_EQ(AudioWAV::data(std::vector<float>{0.5f, -0.25f}, 24000), expected);
}

TEST(AudioWAVTests, HeaderAndSampleRules) {
  const auto empty = AudioWAV::data({}, 16000);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(u32(empty, 40), 0u);
  EXPECT_EQ(u32(empty, 24), 16000u);
  EXPECT_EQ(u32(empty, 28), 32000u);

  // Silence has a peak of 0 and must stay silent rather than be scaled by it.
  EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{0, 0, 0}, 24000)), (std::vector<std::int16_t>{0, 0, 0}));
  EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{2.0f, 1.0f}, 24000)), (std::vector<std::int16_t>{32767, 16383}));
  // The peak is taken by magnitude, and full scale is symmetric: -1 maps to -32767, not -32768.
  EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{-1.0f, 0.5f}, 24000)), (std::vector<std::int16_t>{-32767, 16383}));
  // NaN does not count as the peak, so 0.5 still reaches full scale, and the NaN itself is written
  // as 32767.
  EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{NAN, 0.5f}, 24000)), (std::vector<std::int16_t>{32767, 32767}));
  // Fractional rates are truncated; the byte rate is computed before truncation.
  const auto fractional = AudioWAV::data({}, 22050.75);
  EXPECT_EQ(u32(fractional, 24), 22050u);
  // 22050.75 * 2 = 44101.5 gives 44101; doubling the truncated rate would give 44100.
  EXPECT_EQ(u32(fractional, 28), 44101u);
}

TEST(AudioWAVTests, RatesOutsideTheFormatAreRefused) {
  for (double rate : {-1.0, 2147483648.0, static_cast<double>(NAN)}) {
    EXPECT_THROW(AudioWAV::data({}, rate), std::invalid_argument) << rate;
  }
  // The highest accepted rate has a byte rate of 4294967294, which still fits the 32-bit field;
  // one more would need 2^32.
  EXPECT_NO_THROW(AudioWAV::data({}, 2147483647.0));
}

TEST(AudioWAVTests, RumbleFilter) {
  const float rate = 24000, cutoff = 80;
  const float rc = 1.0f / (cutoff * 6.283185f), dt = 1.0f / rate, alpha = rc / (dt + rc);
  std::vector<float> x{0.5f, 0.25f, -0.75f};
  const std::vector<float> original = x;
  AudioPostProcessor::removeRumble(x, rate, cutoff);
  // The first sample is passed through but does not feed the recursion: a plain high-pass would
  // add original[0] here. With alpha about 0.9795, the step from 0.5 to 0.25 gives about -0.2449.
  const float y1 = alpha * (original[1] - original[0]);
  EXPECT_EQ(x[0], original[0]);
  EXPECT_FLOAT_EQ(x[1], y1);
  EXPECT_FLOAT_EQ(x[2], alpha * (y1 + original[2] - original[1]));

  std::vector<float> two{1.0f, 0.0f};
  AudioPostProcessor::removeRumble(two, rate, cutoff);
  EXPECT_FLOAT_EQ(two[1], -alpha);
  std::vector<float> one{1.0f};
  AudioPostProcessor::removeRumble(one, rate, cutoff);
  EXPECT_EQ(one[0], 1.0f);
}

TEST(AudioWAVTests, SmoothingKeepsConstantsAndShelfNeedsThreeSamples) {
  std::vector<float> constant(100, 0.3f);
  AudioPostProcessor::smoothHighFrequencies(constant, 24000, 10000);
  for (float v : constant) EXPECT_NEAR(v, 0.3f, 1e-6f);

  for (std::size_t n : {1u, 2u}) {
    std::vector<float> shortSignal(n, 0.7f);
    AudioPostProcessor::deEss(shortSignal, 24000, 6000, -3);
    EXPECT_EQ(shortSignal, std::vector<float>(n, 0.7f));
  }
  // A −6 dB shelf halves a tone well above the shelf and leaves a low one.
  auto sine = [](float frequency) {
    std::vector<float> s(4800);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(6.283185f * frequency * i / 24000.0f);
    return s;
  };
  auto high = sine(11000), low = sine(200);
  AudioPostProcessor::deEss(high, 24000, 6000, -6);
  AudioPostProcessor::deEss(low, 24000, 6000, -6);
  float highPeak = 0, lowPeak = 0;
  // Measures only the second half, after the filter's start-up has died away. -6 dB is a factor of
  // about 0.501.
  for (std::size_t i = 2400; i < 4800; ++i) {
    highPeak = std::max(highPeak, std::fabs(high[i]));
    lowPeak = std::max(lowPeak, std::fabs(low[i]));
  }
  EXPECT_NEAR(highPeak, 0.5f, 0.06f);
  EXPECT_NEAR(lowPeak, 1.0f, 0.03f);
}

TEST(AudioWAVTests, PostProcessingChain) {
  std::vector<float> signal(500);
  // The 0.2 offset gives the rumble filter a constant part to remove.
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.37f * i) + 0.2f;

  auto rumbleOnly = signal;
  AudioPostProcessor::removeRumble(rumbleOnly, 24000, 80);
  auto chained = signal;
  // A de-ess gain of 0 with smoothing off leaves only the rumble filter, bit for bit.
  AudioPostProcessor::applyTtsPostProcessing(chained, 24000, 0, false);
  EXPECT_EQ(chained, rumbleOnly);

  auto full = signal;
  AudioPostProcessor::applyTtsPostProcessing(full, 24000, -3, true);
  auto manual = signal;
  AudioPostProcessor::removeRumble(manual, 24000, 80);
  AudioPostProcessor::deEss(manual, 24000, 6000, -3);
  AudioPostProcessor::smoothHighFrequencies(manual, 24000, 10000);
  // Exact equality fixes the order of the stages as well as their 80, 6000 and 10000 Hz settings.
  EXPECT_EQ(full, manual);
}
