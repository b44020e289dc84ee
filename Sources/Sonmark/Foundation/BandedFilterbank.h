#pragma once

#include <cstdint>
#include <vector>

namespace sonmark {

// A filter bank, one row of weights over the spectrum's bins per band, applied without its
// zeros: a mel triangle covers a few bins of the hundreds in a row, so each band keeps the range
// from its first to its last non-zero weight.
class BandedFilterbank {
 public:
  BandedFilterbank() = default;
  // `weights` row-major: band m's weight of bin k at m · bins + k.
  BandedFilterbank(std::vector<float> weights, int64_t bands, int64_t bins);

  int64_t bands() const { return bands_; }
  int64_t bins() const { return bins_; }
  const std::vector<float>& weights() const { return weights_; }

  // out[m] = Σ_k weight(m, k) · spectrum[k] for every band.
  void apply(const float* spectrum, float* out) const;

 private:
  std::vector<float> weights_;
  int64_t bands_ = 0;
  int64_t bins_ = 0;
  std::vector<int64_t> first_, last_;
};

}  // namespace sonmark
