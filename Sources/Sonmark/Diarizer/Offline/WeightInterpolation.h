#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonmark::WeightInterpolation {

// Linear resampling of a frame-weight vector between two frame grids with centre-aligned
// samples: the first and last outputs copy the end samples, nothing is extrapolated.
struct InterpolationCoefficients {
  std::vector<int64_t> lowerIndices;
  std::vector<int64_t> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  int64_t maxInputIndex = 0;
  int64_t outputLength = 0;

  // Throws std::invalid_argument unless both lengths are at least 1.
  InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

  // outputLength values; an empty vector gives an empty one. Throws std::invalid_argument for a
  // non-empty vector shorter than the input length the tables were built for.
  std::vector<float> interpolate(std::span<const float> weights) const;
};

}  // namespace sonmark::WeightInterpolation
