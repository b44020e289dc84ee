#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace sonmark::audiotap {

// Linear-interpolation resampler for a stream of mono blocks. It keeps the read position and
// the previous block's last sample, so consecutive blocks join without a gap, and it follows
// a change of the input rate from one block to the next. Kept inline: it runs on the audio
// path for every block.
class StreamingResampler {
 public:
  explicit StreamingResampler(double outputRate) : outputRate_(outputRate) {}

  double outputRate() const { return outputRate_; }
  double position() const { return position_; }

  std::vector<float> process(const std::vector<float>& input, double inputRate) {
    const std::size_t n = input.size();
    if (n == 0 || !(inputRate > 0)) return {};
    if (inputRate == outputRate_) return input;

    const double step = inputRate / outputRate_;
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(n) / step)) + 2);
    const double limit = static_cast<double>(n) - 1;
    while (position_ < limit) {
      const auto i = static_cast<std::ptrdiff_t>(std::floor(position_));
      float a;
      float b;
      if (i >= 0) {
        a = input[static_cast<std::size_t>(i)];
        b = input[static_cast<std::size_t>(i) + 1];
      } else {
        // Between the previous block's last sample and this block's first.
        a = hasLast_ ? last_ : input[0];
        b = input[0];
      }
      const auto f = static_cast<float>(position_ - static_cast<double>(i));
      output.push_back((b - a) * f + a);
      position_ += step;
    }
    position_ -= static_cast<double>(n);
    last_ = input[n - 1];
    hasLast_ = true;
    return output;
  }

 private:
  double outputRate_;
  double position_ = 0;
  float last_ = 0;
  bool hasLast_ = false;
};

}  // namespace sonmark::audiotap
