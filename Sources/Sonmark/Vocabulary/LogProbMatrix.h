#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sonmark {

// Per-frame CTC log-probabilities: one contiguous rows × columns buffer of 32-bit floats, row t
// holding the natural-log probability of every token at frame t.
class LogProbMatrix {
 public:
  LogProbMatrix() = default;
  LogProbMatrix(std::size_t rows, std::size_t columns) : rows_(rows), columns_(columns), values_(rows * columns) {}

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  bool empty() const { return rows_ == 0; }

  std::span<const float> row(std::size_t t) const { return {values_.data() + t * columns_, columns_}; }
  std::span<float> row(std::size_t t) { return {values_.data() + t * columns_, columns_}; }
  float at(std::size_t t, std::size_t v) const { return values_[t * columns_ + v]; }

  const std::vector<float>& values() const { return values_; }

  void appendRow(std::span<const float> values) {
    if (rows_ == 0) columns_ = values.size();
    values_.insert(values_.end(), values.begin(), values.end());
    ++rows_;
  }

  // Rows [first, first + count) as a matrix of their own.
  LogProbMatrix rowsSlice(std::size_t first, std::size_t count) const {
    LogProbMatrix slice(count, columns_);
    std::copy(values_.begin() + static_cast<std::ptrdiff_t>(first * columns_),
              values_.begin() + static_cast<std::ptrdiff_t>((first + count) * columns_), slice.values_.begin());
    return slice;
  }

  bool operator==(const LogProbMatrix&) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::vector<float> values_;
};

}  // namespace sonmark
