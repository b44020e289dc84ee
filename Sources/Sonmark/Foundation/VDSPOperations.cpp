/*
 * Plain single-precision loops for normalising a vector, summing exponentials in the log domain
 * and multiplying a matrix by a vector. The functions share no state and leave their inputs
 * unchanged.
 */
#include "Sonmark/Foundation/VDSPOperations.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace sonmark {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> x) {
  if (x.empty()) return {};
  float sumOfSquares = 0.0f;
  for (float v : x) sumOfSquares += v * v;
  // For (3, 4) the sum is 25, the norm 5 and the scale 0.2, which gives (0.6, 0.8). An all-zero
  // vector takes the floor below and stays zero instead of dividing by zero.
  float norm = std::sqrt(sumOfSquares);
  // A NaN norm is kept on purpose: the whole result becomes NaN rather than silently zero.
  if (norm <= 1e-12f) norm = 1e-12f;
  const float scale = 1.0f / norm;
  std::vector<float> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) result[i] = x[i] * scale;
  return result;
}

float VDSPOperations::logSumExp(std::span<const float> x) {
  if (x.empty()) return -std::numeric_limits<float>::infinity();
  float m = x[0];
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i] > m) m = x[i];
  }
  if (std::isinf(m)) return m;
  float sum = 0.0f;
  // With the maximum subtracted, no exponent exceeds 0 and the largest term is 1. For (1000, 1000)
  // the sum is 2 and the result 1000 + ln 2, although exp(1000) does not fit in a float.
  for (float v : x) sum += std::exp(v + -m);
  return m + std::log(sum);
}

std::vector<float> VDSPOperations::matrixVectorMultiply(
    const std::vector<std::vector<float>>& matrix, std::span<const float> vector) {
  // An empty matrix has no first row to measure, so it returns before the length check and accepts
  // a vector of any length.
  if (matrix.empty()) return {};
  const std::size_t columns = matrix.front().size();
  if (vector.size() != columns) {
    throw std::invalid_argument("matrixVectorMultiply: vector length " +
                                std::to_string(vector.size()) + " does not match " +
                                std::to_string(columns) + " matrix columns");
  }
  std::vector<float> result(matrix.size(), 0.0f);
  for (std::size_t r = 0; r < matrix.size(); ++r) {
    const auto& row = matrix[r];
    if (row.size() != columns) {
      throw std::invalid_argument("matrixVectorMultiply: row " + std::to_string(r) + " has " +
                                  std::to_string(row.size()) + " columns, expected " +
                                  std::to_string(columns));
    }
    float sum = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) sum += row[c] * vector[c];
    result[r] = sum;
  }
  return result;
}

}  // namespace sonmark
