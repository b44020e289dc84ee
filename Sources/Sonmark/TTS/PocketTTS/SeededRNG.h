#pragma once

#include <array>
#include <cstdint>

namespace sonmark {

// xoshiro256** seeded through SplitMix64: the generator of all PocketTTS noise, so a seed fixes
// every sample of a synthesis.
struct SeededRNG {
  std::array<std::uint64_t, 4> state{};

  explicit SeededRNG(std::uint64_t seed);
  std::uint64_t next();

  bool operator==(const SeededRNG&) const = default;
};

// Noise draws, bit-exact across platforms: 32-bit float arithmetic in a fixed order. Callers
// keep subnormals on the calling thread (see ScopedSubnormals), or u1 + ε flushes to 0.
namespace PocketTtsNoise {
// One bounded draw in [0, 2^24] (multiply and reject), scaled to [0, 1].
float uniform(SeededRNG& rng);
// The cosine branch of Box-Muller from two uniforms.
float gaussian(float u1, float u2);
// Draws u1, then u2.
float gaussian(SeededRNG& rng);
}  // namespace PocketTtsNoise

// Turns flush-to-zero and denormals-are-zero off on this thread for its lifetime and restores
// the previous mode afterwards.
class ScopedSubnormals {
 public:
  ScopedSubnormals();
  ~ScopedSubnormals();
  ScopedSubnormals(const ScopedSubnormals&) = delete;
  ScopedSubnormals& operator=(const ScopedSubnormals&) = delete;

 private:
  unsigned saved_ = 0;
};

}  // namespace sonmark
