/*
 * Multiplies a spectrum by a bands × bins weight matrix: the constructor finds the range of
 * non-zero weights in each row, and apply sums over that range alone.
 */
#include "Sonmark/Foundation/BandedFilterbank.h"

#include <stdexcept>

namespace sonmark {

BandedFilterbank::BandedFilterbank(std::vector<float> weights, int64_t bands, int64_t bins)
    : weights_(std::move(weights)), bands_(bands), bins_(bins) {
  // The signs are tested first, since two negative sizes would have a positive product.
  if (bands < 0 || bins < 0 || static_cast<std::size_t>(bands * bins) != weights_.size()) {
    throw std::invalid_argument("BandedFilterbank: the weights do not fill bands × bins");
  }
  for (int64_t m = 0; m < bands_; ++m) {
    const float* row = weights_.data() + m * bins_;
    int64_t first = 0, last = 0;
    for (int64_t k = 0; k < bins_; ++k) {
      if (row[k] != 0.0f) {
        // `last` is 0 only until a non-zero weight is met. A row {0, 0, 3, 5, 0} gives first 2 and
        // last 4; an all-zero row keeps 0 and 0, so apply writes 0.
        if (last == 0) first = k;
        last = k + 1;
      }
    }
    first_.push_back(first);
    last_.push_back(last);
  }
}

void BandedFilterbank::apply(const float* spectrum, float* out) const {
  for (int64_t m = 0; m < bands_; ++m) {
    const float* row = weights_.data() + m * bins_;
    float sum = 0.0f;
    for (int64_t k = first_[static_cast<std::size_t>(m)]; k < last_[static_cast<std::size_t>(m)]; ++k) {
      sum += row[k] * spectrum[k];
    }
    out[m] = sum;
  }
}

}  // namespace sonmark
