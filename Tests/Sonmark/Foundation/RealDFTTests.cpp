/*
 * Compares RealDFT with a direct double-precision sum over the same random frames, then checks
 * scaling with a pure tone and the refusal of length zero. A transform is built for one length,
 * and its binCount and workspaceSize give the buffer sizes that forward and power need, so both
 * are read before either call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "Sonmark/Foundation/RealDFT.h"

namespace sonmark {
namespace {

struct Spectrum {
  std::vector<double> real, imag;
};

// Sums the definition directly, in quadratic time, for bins 0 to n / 2; the remaining bins of a
// real signal are mirrored conjugates.
Spectrum naiveDFT(const std::vector<float>& x) {
  const std::size_t n = x.size();
  Spectrum s{std::vector<double>(n / 2 + 1), std::vector<double>(n / 2 + 1)};
  for (std::size_t k = 0; k <= n / 2; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      // Reducing k * j modulo n keeps the angle within one turn, where cosine and sine lose less
      // precision: for n = 8, k = 3, j = 7 the step is 21 % 8 = 5.
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * j % n) / static_cast<double>(n);
      s.real[k] += x[j] * std::cos(angle);
      s.imag[k] += x[j] * std::sin(angle);
    }
  }
  return s;
}

std::vector<float> randomFrame(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = uniform(generator);
  return x;
}

// Lengths that exercise every butterfly: powers of two, the 2-3-4-5 mix, odd lengths, primes
// that take the generic path alone or beside the fixed radices, and the mel frame sizes.
TEST(RealDFTTest, MatchesTheDirectTransformForManyLengths) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 64; ++n) lengths.push_back(n);
  for (std::size_t n : {98u, 121u, 210u, 240u, 255u, 343u, 400u, 480u, 512u, 1000u, 1024u, 1155u, 2 * 997u}) {
    lengths.push_back(n);
  }
  for (const std::size_t n : lengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const RealDFT dft(n);
    ASSERT_EQ(dft.binCount(), n / 2 + 1);
    // Seeding with the length gives the same frame on every run of a build, so a failure can be
    // repeated.
    const auto x = randomFrame(n, static_cast<unsigned>(n));
    const auto expected = naiveDFT(x);
    std::vector<float> workspace(dft.workspaceSize());
    std::vector<float> real(dft.binCount()), imag(dft.binCount()), power(dft.binCount());
    dft.forward(x.data(), real.data(), imag.data(), workspace.data());
    dft.power(x.data(), power.data(), workspace.data());
    // Float error grows with the length and the sum of the magnitudes.
    const double tolerance = 1e-5 * static_cast<double>(n) + 1e-5;
    for (std::size_t k = 0; k < dft.binCount(); ++k) {
      EXPECT_NEAR(real[k], expected.real[k], tolerance) << "bin " << k;
      EXPECT_NEAR(imag[k], expected.imag[k], tolerance) << "bin " << k;
      const double p = expected.real[k] * expected.real[k] + expected.imag[k] * expected.imag[k];
      // An error e in a magnitude m changes its square by e * (2m + e), so the bound for power
      // grows with the bin's own size.
      EXPECT_NEAR(power[k], p, tolerance * (2.0 * std::sqrt(p) + tolerance)) << "bin " << k;
    }
  }
}

TEST(RealDFTTest, IsUnscaledAndFindsAPureTone) {
  const std::size_t n = 400;
  std::vector<float> x(n);
  for (std::size_t j = 0; j < n; ++j) {
    x[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 25.0 * static_cast<double>(j) / n));
  }
  const RealDFT dft(n);
  std::vector<float> workspace(dft.workspaceSize()), power(dft.binCount());
  dft.power(x.data(), power.data(), workspace.data());
  // An unscaled transform of a unit cosine with 25 whole cycles puts n / 2 = 200 in bin 25 and
  // leaves the rest near zero; power is squared, hence the root.
  EXPECT_NEAR(std::sqrt(power[25]), n / 2.0, 1e-2);
  for (std::size_t k = 0; k < power.size(); ++k) {
    if (k != 25) {
      EXPECT_LT(power[k], 1e-6) << "bin " << k;
    }
  }
}

TEST(RealDFTTest, RefusesLengthZero) { EXPECT_THROW(RealDFT(0), std::invalid_argument); }

}  // namespace
}  // namespace sonmark
