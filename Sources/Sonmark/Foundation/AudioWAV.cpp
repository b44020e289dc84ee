/*
 * Encodes float samples as a 16-bit mono WAV file in memory and filters sample vectors in place.
 * Encoding scales the clip so that its loudest sample reaches full range. The filters each make
 * one forward pass and keep their state in locals, so every call starts afresh and a clip should
 * be passed whole.
 */
#include "Sonmark/Foundation/AudioWAV.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonmark {
namespace {

constexpr float kTwoPi = 6.283185f;

void put(std::uint8_t* at, const char* text) { std::copy(text, text + 4, at); }

// WAV fields are little-endian; shifting gives that order on any host, so 36 is stored as 36, 0,
// 0, 0.
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate) {
  // Written as negations so that NaN is refused too. Twice the rate must fit the 32-bit byte-rate
  // field.
  if (!(sampleRate >= 0) || !(2.0 * sampleRate < 4294967296.0)) {
    throw std::invalid_argument("AudioWAV: the sample rate must be between 0 and 2147483647 Hz");
  }
  // At this limit the RIFF size is 36 + 4294967258 = 4294967294; one more sample would overflow 32
  // bits.
  if (samples.size() > 2147483629u) {
    throw std::invalid_argument("AudioWAV: too many samples for one WAV file");
  }
  float peak = samples.empty() ? 1.0f : 0.0f;
  for (float v : samples) {
    const float magnitude = std::fabs(v);
    if (magnitude > peak) peak = magnitude;
  }
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out(44 + static_cast<std::size_t>(dataBytes));
  std::uint8_t* header = out.data();
  put(header, "RIFF");
  put32(header + 4, 36 + dataBytes);
  put(header + 8, "WAVE");
  put(header + 12, "fmt ");
  put32(header + 16, 16);
  put16(header + 20, 1);
  put16(header + 22, 1);
  put32(header + 24, static_cast<std::uint32_t>(sampleRate));
  put32(header + 28, static_cast<std::uint32_t>(2.0 * sampleRate));
  put16(header + 32, 2);
  put16(header + 34, 16);
  put(header + 36, "data");
  put32(header + 40, dataBytes);
  std::uint8_t* at = header + 44;
  for (float v : samples) {
    // With a peak of 0.5, a sample of 0.25 becomes 0.5 and is stored as 16383. Silence has peak 0
    // and skips the division.
    if (peak > 0) v = v / peak;
    // NaN fails the comparison and becomes 32767, so it never reaches the integer cast.
    const float scaled = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
    put16(at, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
    at += 2;
  }
  return out;
}

void AudioPostProcessor::removeRumble(std::vector<float>& samples, float sampleRate,
                                      float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (cutoffHz * kTwoPi);
  const float dt = 1.0f / sampleRate;
  const float alpha = rc / (dt + rc);
  float y = 0.0f;
  float previous = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float x = samples[i];
    // A constant input adds nothing, so y shrinks by alpha at each step and any offset fades out.
    y = alpha * ((y + x) - previous);
    // Must keep the unfiltered value, because the next line overwrites it in the vector.
    previous = x;
    samples[i] = y;
  }
}

void AudioPostProcessor::smoothHighFrequencies(std::vector<float>& samples, float sampleRate,
                                               float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (cutoffHz * kTwoPi);
  const float dt = 1.0f / sampleRate;
  const float alpha = dt / (dt + rc);
  // Starting from the first sample avoids a ramp up from zero.
  float y = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    y = (1.0f - alpha) * y + alpha * samples[i];
    samples[i] = y;
  }
}

namespace {

void highShelf(std::vector<float>& samples, float omega, float reductionDb) {
  if (samples.size() < 3) return;
  // The shelf's gain is a squared: -6 dB gives a of about 0.708 and a gain of about 0.5.
  const float a = std::pow(10.0f, reductionDb / 40.0f);
  const float s = std::sin(omega);
  const float c = std::cos(omega);
  const float beta = (s / 1.414f) * (2.0f * std::sqrt(a));
  float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + beta);
  float b1 = (-2.0f * a) * ((a - 1.0f) + (a + 1.0f) * c);
  float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - beta);
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + beta;
  float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
  float a2 = (a + 1.0f) - (a - 1.0f) * c - beta;
  b0 /= a0;
  b1 /= a0;
  b2 /= a0;
  a1 /= a0;
  a2 /= a0;
  float z1 = 0.0f, z2 = 0.0f;
  for (float& sample : samples) {
    const float x = sample;
    const float y = b0 * x + z1;
    sample = y;
    // Uses z2 from the previous sample, so it must run before z2 is updated.
    z1 = z2 + (b1 * x - a1 * y);
    z2 = b2 * x - a2 * y;
  }
}

}  // namespace

void AudioPostProcessor::deEss(std::vector<float>& samples, float sampleRate, float cutoffHz,
                               float reductionDb) {
  highShelf(samples, (cutoffHz * kTwoPi) / sampleRate, reductionDb);
}

void AudioPostProcessor::applyTtsPostProcessing(std::vector<float>& samples, float sampleRate,
                                                float deEssAmount, bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  // Only a negative amount cuts; zero or above skips this filter.
  if (deEssAmount < 0.0f) highShelf(samples, 37699.11f / sampleRate, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

}  // namespace sonmark
