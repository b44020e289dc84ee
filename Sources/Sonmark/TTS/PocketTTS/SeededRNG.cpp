/*
 * Expands a 64-bit seed into four state words and turns the resulting stream into uniform and
 * normal floats. Each draw advances the state it is given, so the same seed yields the same noise
 * only if the draws come in the same order. A small guard handles the thread's subnormal mode,
 * which the logarithm in the normal draw depends on.
 */
#include "Sonmark/TTS/PocketTTS/SeededRNG.h"

#include <bit>
#include <cmath>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define SONMARK_HAS_MXCSR 1
#endif

namespace sonmark {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr std::uint32_t kBound = (1u << 24) + 1;               // 16 777 217
constexpr std::uint32_t kThreshold = (0u - kBound) % kBound;   // (2^32 - B) mod B = 16 776 961
const float kEpsilon = std::bit_cast<float>(std::uint32_t{0x00000001});
const float kTwoPiBelow = std::bit_cast<float>(std::uint32_t{0x40C90FDA});

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
  for (std::uint64_t i = 0; i < 4; ++i) {
    std::uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state[i] = z ^ (z >> 31);
  }
}

std::uint64_t SeededRNG::next() {
  auto& [s0, s1, s2, s3] = state;
  // Taken from s1 before the mixing below changes it, as is t; moving either line down changes the
  // whole stream.
  const std::uint64_t result = rotl(s1 * 5, 7) * 9;
  const std::uint64_t t = s1 << 17;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = rotl(s3, 45);
  return result;
}

namespace PocketTtsNoise {

float uniform(SeededRNG& rng) {
  // The high half of the product is the draw. A low word of 2^31 gives 8388608, hence 0.5.
  // Rejected words are drawn again, so one call may advance the state more than once.
  std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rng.next())) * kBound;
  if (static_cast<std::uint32_t>(m) < kBound) {
    while (static_cast<std::uint32_t>(m) < kThreshold) {
      m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rng.next())) * kBound;
    }
  }
  const auto r = static_cast<std::uint32_t>(m >> 32);
  return static_cast<float>(r) * 0x1p-24f;
}

float gaussian(float u1, float u2) {
  // With u1 = 0 the sum is the smallest subnormal, whose logarithm is about -103.3, so the radius
  // ends near 14.4 instead of infinity.
  const float radius = sqrtf(-2.0f * logf(u1 + kEpsilon));
  return radius * cosf(u2 * kTwoPiBelow);
}

float gaussian(SeededRNG& rng) {
  // Two statements fix the order of the draws; as arguments of one call their order would be
  // unspecified.
  const float u1 = uniform(rng);
  const float u2 = uniform(rng);
  return gaussian(u1, u2);
}

}  // namespace PocketTtsNoise

#ifdef SONMARK_HAS_MXCSR
namespace {
constexpr unsigned kFlushToZero = 1u << 15;
constexpr unsigned kDenormalsAreZero = 1u << 6;
}  // namespace

ScopedSubnormals::ScopedSubnormals() : saved_(_mm_getcsr()) {
  _mm_setcsr(saved_ & ~(kFlushToZero | kDenormalsAreZero));
}
ScopedSubnormals::~ScopedSubnormals() { _mm_setcsr(saved_); }
#else
ScopedSubnormals::ScopedSubnormals() = default;
ScopedSubnormals::~ScopedSubnormals() = default;
#endif

}  // namespace sonmark
