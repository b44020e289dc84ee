/*
 * Compares matrix and matrix-vector products, in float and double, with results small enough to
 * work out by hand and exact in floating point. The last test looks at the process itself: it
 * loads a model, runs a product and then reads the list of mapped files to see which BLAS and
 * OpenMP libraries are present.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/LinearAlgebra.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using LinearAlgebra::Transpose;

TEST(LinearAlgebraTests, ProductsMatchPlainLoops) {
  // A (2 × 3) · Bᵀ where B is stored 4 × 3.
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};
  const std::vector<float> b = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
  // Filled with 99 so that a product that adds to the old contents in spite of beta 0 is noticed.
  std::vector<float> c(8, 99.0f);
  LinearAlgebra::multiply(Transpose::no, Transpose::yes, 2, 4, 3, 1.0f, a.data(), 3, b.data(), 3, 0.0f, c.data(), 4);
  EXPECT_EQ(c, (std::vector<float>{1, 2, 3, 6, 4, 5, 6, 15}));
  // alpha, beta and a transposed first operand: C = 2 · Aᵀ · A + C.
  std::vector<float> square(9, 1.0f);
  // Entry 5 is row 1, column 2: columns (2, 5) and (3, 6) of A give 6 + 30 = 36, so 2 * 36 + 1 =
  // 73.
  LinearAlgebra::multiply(Transpose::yes, Transpose::no, 3, 3, 2, 2.0f, a.data(), 3, a.data(), 3, 1.0f, square.data(), 3);
  EXPECT_EQ(square[0], 2.0f * (1 * 1 + 4 * 4) + 1.0f);
  EXPECT_EQ(square[5], 2.0f * (2 * 3 + 5 * 6) + 1.0f);
  // Zero rows must be accepted; there is no result to compare.
  LinearAlgebra::multiply(Transpose::no, Transpose::no, 0, 4, 3, 1.0f, a.data(), 3, b.data(), 4, 0.0f, c.data(), 4);
}

TEST(LinearAlgebraTests, DoubleProductsMatchPlainLoops) {
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};  // 2 × 3
  std::vector<double> c(4, 0.0);
  // A · Aᵀ (2 × 2).
  LinearAlgebra::multiply(Transpose::no, Transpose::yes, 2, 2, 3, 1.0, a.data(), 3, a.data(), 3, 0.0, c.data(), 2);
  EXPECT_EQ(c, (std::vector<double>{14, 32, 32, 77}));
  const std::vector<double> x = {1, 1};
  std::vector<double> y = {10, 10, 10};
  // Aᵀ · x + y: the column sums plus 10.
  LinearAlgebra::multiplyVector(Transpose::yes, 2, 3, 1.0, a.data(), 3, x.data(), 1.0, y.data());
  EXPECT_EQ(y, (std::vector<double>{15, 17, 19}));
  std::vector<double> rows(2, 5.0);
  // Row sums over columns 0 and 2, doubled: 2 * (1 + 3) = 8 and 2 * (4 + 6) = 20. Beta 0 discards
  // the fives.
  LinearAlgebra::multiplyVector(Transpose::no, 2, 3, 2.0, a.data(), 3, std::vector<double>{1, 0, 1}.data(), 0.0,
                                rows.data());
  EXPECT_EQ(rows, (std::vector<double>{8, 20}));
}

// One BLAS and one OpenMP runtime in the process, with the model runtime loaded too.
TEST(LinearAlgebraTests, OneOpenBlasAndOneOpenMpRuntime) {
  testing::TemporaryDirectory folder;
  const auto bundle = testing::writeModelBundle(folder.path(), testing::affineFixture());
  // Kept in a variable so that the model is still alive when the mappings are read.
  const auto model = MLModel::load(bundle);
  std::vector<float> c(1);
  const float one = 1.0f;
  LinearAlgebra::multiply(Transpose::no, Transpose::no, 1, 1, 1, 1.0f, &one, 1, &one, 1, 0.0f, c.data(), 1);
  std::ifstream maps("/proc/self/maps");
  // A library is usually mapped in several segments, each with its own line, so sets of paths
  // count it once.
  std::set<std::string> blas, openblas, openmp;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = path.substr(path.rfind('/') + 1);
    // Tests the file name, not the path, so a file is not counted merely for lying in a folder
    // with blas in its name.
    if (name.find("blas") != std::string::npos) blas.insert(path);
    if (name.rfind("libopenblas", 0) == 0) openblas.insert(path);
    if (name.rfind("libgomp", 0) == 0 || name.rfind("libomp", 0) == 0 || name.rfind("libiomp", 0) == 0) {
      openmp.insert(path);
    }
  }
  // libblas.so.3 of the OpenMP build is a thin front of its own libopenblas: one of each, from
  // one folder.
  EXPECT_EQ(openblas.size(), 1u) << ::testing::PrintToString(blas);
  // None is accepted as well; two different runtimes are not.
  EXPECT_LE(openmp.size(), 1u) << ::testing::PrintToString(openmp);
  for (const auto& path : blas) EXPECT_NE(path.find("/openblas-openmp/"), std::string::npos) << path;
}

}  // namespace
}  // namespace sonmark
