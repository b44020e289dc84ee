#pragma once

#include <span>
#include <vector>

namespace sonmark {

// Stateless single-precision vector helpers for embeddings and clustering.
struct VDSPOperations {
  // x / max(|x|, 1e-12); an empty vector stays empty.
  static std::vector<float> l2Normalize(std::span<const float> x);
  // ln(sum(exp(x))) without overflow; -inf for an empty list. An infinite maximum is returned
  // as it is (exp(inf - inf) would otherwise make the result NaN).
  static float logSumExp(std::span<const float> x);
  // y = A·x for a matrix given as rows. Throws std::invalid_argument when a row's length
  // differs from the vector's.
  static std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                                 std::span<const float> vector);
};

}  // namespace sonmark
