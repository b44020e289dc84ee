#include "Sonmark/Platform/ModelRuntime/Kernels/VectorMath.h"

#include <cstdint>
#include <cstring>
#include <limits>

// The vector helpers below are internal and always inlined; their by-value AVX-sized arguments
// never cross a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace sonmark::VectorMath {

namespace {

// Eight lanes: one AVX register in the AVX2 clone, two SSE registers in the baseline one.
using Floats = float __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

#define SONMARK_INLINE inline __attribute__((always_inline))

SONMARK_INLINE Floats splat(float value) { return Floats{} + value; }

SONMARK_INLINE Floats load(const float* data) {
  Floats lanes;
  std::memcpy(&lanes, data, sizeof lanes);
  return lanes;
}

SONMARK_INLINE void store(float* data, Floats lanes) { std::memcpy(data, &lanes, sizeof lanes); }

// A partial vector: missing lanes read as zero.
SONMARK_INLINE Floats loadPartial(const float* data, std::size_t count) {
  Floats lanes{};
  for (std::size_t i = 0; i < count; ++i) lanes[i] = data[i];
  return lanes;
}

SONMARK_INLINE void storePartial(float* data, std::size_t count, Floats lanes) {
  for (std::size_t i = 0; i < count; ++i) data[i] = lanes[i];
}

SONMARK_INLINE Floats minimum(Floats a, Floats b) { return a < b ? a : b; }
SONMARK_INLINE Floats maximum(Floats a, Floats b) { return a > b ? a : b; }
SONMARK_INLINE Floats absolute(Floats x) { return x < 0.0f ? -x : x; }
// NaN lanes of `x` stay NaN whatever the formula made of them.
SONMARK_INLINE Floats keepNaN(Floats x, Floats result) { return x != x ? x : result; }

// Cephes' single-precision exponential: exp(x) = 2^n · exp(r) with |r| ≤ ln2 / 2, exp(r) by a
// degree-6 polynomial. The argument is clamped so that 2^n stays a normal float.
SONMARK_INLINE Floats exponential(Floats x) {
  x = minimum(maximum(x, splat(-87.3f)), splat(88.3f));
  // Round to nearest by adding and removing 1.5 · 2^23.
  const Floats n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const Floats r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
  Floats p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  const Ints exponent = (__builtin_convertvector(n, Ints) + 127) << 23;
  return p * __builtin_bit_cast(Floats, exponent);
}

struct Sigmoid {
  SONMARK_INLINE Floats operator()(Floats x) const { return keepNaN(x, 1.0f / (1.0f + exponential(-x))); }
};

// Cephes' tanh: an odd polynomial below 0.625, where 1 - 2 / (exp(2|x|) + 1) would cancel.
struct HyperbolicTangent {
  SONMARK_INLINE Floats operator()(Floats x) const {
    const Floats z = x * x;
    Floats small = splat(-5.70498872745e-3f);
    small = small * z + 2.06390887954e-2f;
    small = small * z - 5.37397155531e-2f;
    small = small * z + 1.33314422036e-1f;
    small = small * z - 3.33332819422e-1f;
    small = small * z * x + x;
    const Floats magnitude = absolute(x);
    const Floats large = 1.0f - 2.0f / (exponential(magnitude + magnitude) + 1.0f);
    const Floats signedLarge = x < 0.0f ? -large : large;
    const Floats result = magnitude < 0.625f ? small : signedLarge;
    return x == 0.0f ? x : keepNaN(x, result);  // zero keeps its sign
  }
};

template <typename Function>
SONMARK_INLINE void mapInPlace(float* values, std::size_t count, Function function) {
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) store(values + i, function(load(values + i)));
  if (i < count) storePartial(values + i, count - i, function(loadPartial(values + i, count - i)));
}

}  // namespace

// Each entry point is built twice, for the baseline x86-64 and for x86-64-v3 (AVX2); the loader
// picks one for the machine.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SONMARK_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define SONMARK_CLONES
#endif

SONMARK_CLONES float sumOfExponentials(const float* values, std::size_t count, float shift) {
  // Two accumulators hide the adds' latency.
  Floats first{};
  Floats second{};
  std::size_t i = 0;
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
    first += exponential(load(values + i) - shift);
    second += exponential(load(values + i + kLanes) - shift);
  }
  for (; i + kLanes <= count; i += kLanes) first += exponential(load(values + i) - shift);
  if (i < count) {
    const Floats exponentials = exponential(loadPartial(values + i, count - i) - shift);
    for (std::size_t lane = 0; lane < count - i; ++lane) second[lane] += exponentials[lane];
  }
  const Floats sum = first + second;
  float total = 0;
  for (std::size_t lane = 0; lane < kLanes; ++lane) total += sum[lane];
  return total;
}

SONMARK_CLONES float maximumOf(const float* values, std::size_t count) {
  if (count == 0) return -std::numeric_limits<float>::infinity();
  Floats best = splat(values[0]);
  Floats seenNaN{};
  std::size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const Floats lanes = load(values + i);
    best = maximum(best, lanes);
    seenNaN = lanes != lanes ? splat(1.0f) : seenNaN;
  }
  float result = best[0];
  bool nan = false;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    result = best[lane] > result ? best[lane] : result;
    nan = nan || seenNaN[lane] != 0.0f;
  }
  for (; i < count; ++i) {
    result = values[i] > result ? values[i] : result;
    nan = nan || values[i] != values[i];
  }
  return nan ? std::numeric_limits<float>::quiet_NaN() : result;
}

SONMARK_CLONES void sigmoidInPlace(float* values, std::size_t count) { mapInPlace(values, count, Sigmoid{}); }

SONMARK_CLONES void tanhInPlace(float* values, std::size_t count) { mapInPlace(values, count, HyperbolicTangent{}); }

}  // namespace sonmark::VectorMath
