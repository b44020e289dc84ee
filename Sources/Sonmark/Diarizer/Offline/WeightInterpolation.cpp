/*
 * Precomputes, for each output position, two neighbouring input indices and their blend weights,
 * then applies these tables to any number of weight vectors.
 */
#include "Sonmark/Diarizer/Offline/WeightInterpolation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sonmark::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength) {
  if (inputLength < 1 || outputLength < 1) {
    throw std::invalid_argument("interpolation lengths must be at least 1, got " + std::to_string(inputLength) +
                                " and " + std::to_string(outputLength));
  }
  const auto count = static_cast<std::size_t>(outputLength);
  lowerIndices.reserve(count);
  upperIndices.reserve(count);
  lowerWeights.reserve(count);
  upperWeights.reserve(count);
  const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
  const auto last = static_cast<float>(inputLength - 1);
  for (int64_t i = 0; i < outputLength; ++i) {
    // Maps output centres to input coordinates. From 4 to 2 samples the scale is 0.5 and the
    // positions are 0.5 and 2.5, so the outputs average samples 0 and 1, then 2 and 3.
    float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    // Growing 2 samples to 4 gives -0.25, 0.25, 0.75 and 1.25; the outer two are pulled in to 0
    // and 1.
    if (position <= 0) {
      position = 0;
    } else if (position > last) {
      position = last;
    }
    const auto lower = static_cast<int64_t>(std::floor(position));
    // At the last sample both indices coincide and the fraction is 0.
    const int64_t upper = std::min(lower + 1, inputLength - 1);
    const float fraction = position - static_cast<float>(lower);
    upperWeights.push_back(fraction);
    lowerWeights.push_back(1 - fraction);
    lowerIndices.push_back(lower);
    upperIndices.push_back(upper);
    maxInputIndex = std::max(maxInputIndex, upper);
  }
  this->outputLength = outputLength;
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> weights) const {
  if (weights.empty()) return {};
  // One check against the highest index in the tables covers all reads below. Going from 8 samples
  // to 1 reads only samples 3 and 4, so 5 weights are enough.
  if (static_cast<int64_t>(weights.size()) <= maxInputIndex) {
    throw std::invalid_argument("interpolation needs at least " + std::to_string(maxInputIndex + 1) +
                                " weights, got " + std::to_string(weights.size()));
  }
  std::vector<float> out(static_cast<std::size_t>(outputLength));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = weights[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i] +
             weights[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
  }
  return out;
}

}  // namespace sonmark::WeightInterpolation
