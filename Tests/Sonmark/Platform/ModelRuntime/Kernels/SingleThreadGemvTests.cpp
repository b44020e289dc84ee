#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/SingleThreadGemv.h"

namespace sonmark {
namespace {

using LinearAlgebra::Transpose;

// y = alpha · op(A) · x + beta · y in double, the reference.
std::vector<double> reference(Transpose transpose, std::size_t m, std::size_t n, double alpha,
                              const std::vector<float>& a, std::size_t lda, const std::vector<float>& x, double beta,
                              const std::vector<float>& y) {
  const std::size_t outputs = transpose == Transpose::no ? m : n;
  std::vector<double> result(outputs);
  for (std::size_t o = 0; o < outputs; ++o) {
    double sum = 0;
    const std::size_t inputs = transpose == Transpose::no ? n : m;
    for (std::size_t i = 0; i < inputs; ++i) {
      const float weight = transpose == Transpose::no ? a[o * lda + i] : a[i * lda + o];
      sum += double{weight} * x[i];
    }
    result[o] = alpha * sum + (beta == 0 ? 0.0 : beta * y[o]);
  }
  return result;
}

struct Shape {
  std::size_t m;
  std::size_t n;
};

// Every tail of the kernels: rows in twelves, fours and ones; outputs of a narrow transposed
// product in blocks of 64, vectors left over and single ones, and wide ones streamed; more rows
// than one block of 256; a row stride wider than a row.
TEST(SingleThreadGemvTest, MatchesTheSumsInDoubleAcrossShapesAndTails) {
  const std::vector<Shape> shapes = {{1, 1},  {1, 7},   {3, 5},   {4, 8},    {5, 9},    {7, 16},
                                     {8, 17}, {9, 31},  {12, 33}, {17, 100}, {64, 640}, {259, 48}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const Shape& shape : shapes) {
    for (const Transpose transpose : {Transpose::no, Transpose::yes}) {
      for (const auto& [alpha, beta] : {std::pair{1.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 0.5f}}) {
        const std::size_t lda = shape.n + 3;
        std::vector<float> a(shape.m * lda);
        for (float& weight : a) weight = value(random);
        std::vector<float> x(transpose == Transpose::no ? shape.n : shape.m);
        for (float& input : x) input = value(random);
        std::vector<float> y(transpose == Transpose::no ? shape.m : shape.n);
        for (float& output : y) output = value(random);
        const auto expected = reference(transpose, shape.m, shape.n, alpha, a, lda, x, beta, y);
        SingleThreadGemv::multiplyVector(transpose, shape.m, shape.n, alpha, a.data(), lda, x.data(), beta, y.data());
        for (std::size_t o = 0; o < y.size(); ++o) {
          EXPECT_NEAR(y[o], expected[o], 1e-5 * (1.0 + std::abs(expected[o])))
              << shape.m << " x " << shape.n << (transpose == Transpose::yes ? " transposed" : "") << ", alpha "
              << alpha << ", beta " << beta << ", output " << o;
        }
      }
    }
  }
}

// As BLAS defines them: beta 0 ignores what y held, NaN included; alpha 0 reads neither A nor x;
// a product over no inputs leaves beta · y.
TEST(SingleThreadGemvTest, ZeroFactorsAndEmptyProductsFollowBlas) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Transpose transpose : {Transpose::no, Transpose::yes}) {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 × 3
    const std::vector<float> x = {1, 1, 1};
    std::vector<float> y = {nan, nan, nan};
    SingleThreadGemv::multiplyVector(transpose, 3, 3, 1.0f, a.data(), 3, x.data(), 0.0f, y.data());
    EXPECT_EQ(y, (transpose == Transpose::no ? std::vector<float>{6, 15, 24} : std::vector<float>{12, 15, 18}));

    const std::vector<float> poisoned(9, nan);
    std::vector<float> kept = {1, 2, 3};
    SingleThreadGemv::multiplyVector(transpose, 3, 3, 0.0f, poisoned.data(), 3, x.data(), 2.0f, kept.data());
    EXPECT_EQ(kept, (std::vector<float>{2, 4, 6}));

    std::vector<float> empty = {1, 2, 3};
    // No inputs: m rows of none, or none transposed into n outputs.
    SingleThreadGemv::multiplyVector(transpose, transpose == Transpose::no ? 3 : 0, transpose == Transpose::no ? 0 : 3,
                                     1.0f, a.data(), 3, x.data(), 0.5f, empty.data());
    EXPECT_EQ(empty, (std::vector<float>{0.5f, 1, 1.5f}));
  }
}

// NaN and infinity in the weights reach exactly the outputs that read them.
TEST(SingleThreadGemvTest, NonFiniteWeightsReachOnlyTheirOutputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::size_t m = 9;
  const std::size_t n = 20;
  std::vector<float> a(m * n, 0.5f);
  a[2 * n + 3] = inf;
  a[7 * n + 19] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> x(std::max(m, n), 1.0f);
  std::vector<float> rows(m);
  SingleThreadGemv::multiplyVector(Transpose::no, m, n, 1.0f, a.data(), n, x.data(), 0.0f, rows.data());
  std::vector<float> columns(n);
  SingleThreadGemv::multiplyVector(Transpose::yes, m, n, 1.0f, a.data(), n, x.data(), 0.0f, columns.data());
  const auto expectOutputs = [&](const std::vector<float>& y, std::size_t infinite, std::size_t notANumber,
                                 float finite) {
    for (std::size_t o = 0; o < y.size(); ++o) {
      if (o == notANumber) {
        EXPECT_TRUE(std::isnan(y[o])) << o;
      } else {
        EXPECT_EQ(y[o], o == infinite ? inf : finite) << o;
      }
    }
  };
  expectOutputs(rows, 2, 7, 10.0f);
  expectOutputs(columns, 3, 19, 4.5f);
}

}  // namespace
}  // namespace sonmark
