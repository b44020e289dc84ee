#include "Sonmark/TTS/TtsSourceNoise.h"

#include <sys/random.h>

#include <array>
#include <chrono>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "Sonmark/Platform/Float16.h"

namespace sonmark {

namespace {

// xoshiro256+: the model's noise input needs spread, not cryptographic quality, and millions
// of values per chunk.
class NoiseGenerator {
 public:
  NoiseGenerator() {
    std::array<std::uint64_t, 4> seed{};
    if (getrandom(seed.data(), sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      // No entropy available: the clock still gives every fill its own sequence.
      seed[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::uint64_t mix = seed[0] ^ 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < state_.size(); ++i) {
      mix += 0x9E3779B97F4A7C15ull + seed[i];
      std::uint64_t z = mix;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      state_[i] = z ^ (z >> 31);
    }
  }

  std::uint64_t next() {
    const std::uint64_t result = state_[0] + state_[3];
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = (state_[3] << 45) | (state_[3] >> 19);
    return result;
  }

 private:
  std::array<std::uint64_t, 4> state_{};
};

// 24 random bits onto [-1, 1], both ends included.
inline float unitNoise(std::uint32_t bits24) {
  constexpr float scale = 2.0f / 16777215.0f;
  return static_cast<float>(bits24) * scale - 1.0f;
}

#if defined(__x86_64__)
// Eight values per step, converted by the F16C unit (round to nearest even, as floatToHalfBits).
__attribute__((target("avx,f16c"))) std::size_t fillEightAtATime(NoiseGenerator& generator, std::uint16_t* values,
                                                                   std::size_t count) {
  std::size_t i = 0;
  alignas(32) float floats[8];
  for (; i + 8 <= count; i += 8) {
    for (std::size_t k = 0; k < 8; k += 2) {
      const std::uint64_t bits = generator.next();
      floats[k] = unitNoise(static_cast<std::uint32_t>(bits >> 40));
      floats[k + 1] = unitNoise(static_cast<std::uint32_t>(bits >> 8) & 0xFFFFFFu);
    }
    const __m128i halves = _mm256_cvtps_ph(_mm256_load_ps(floats), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), halves);
  }
  return i;
}
#endif

}  // namespace

void fillSourceNoise(std::uint16_t* values, std::size_t count) {
  NoiseGenerator generator;
  std::size_t i = 0;
#if defined(__x86_64__)
  // clang's __builtin_cpu_supports does not know "f16c"; the CPUID bit is the same test.
  static const bool hasF16C = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) && __builtin_cpu_supports("avx");
  }();
  if (hasF16C) i = fillEightAtATime(generator, values, count);
#endif
  for (; i + 2 <= count; i += 2) {
    const std::uint64_t bits = generator.next();
    values[i] = floatToHalfBits(unitNoise(static_cast<std::uint32_t>(bits >> 40)));
    values[i + 1] = floatToHalfBits(unitNoise(static_cast<std::uint32_t>(bits >> 8) & 0xFFFFFFu));
  }
  if (i < count) values[i] = floatToHalfBits(unitNoise(static_cast<std::uint32_t>(generator.next() >> 40)));
}

}  // namespace sonmark
