#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace sonmark {

// Pending audio samples: appended at the back, consumed from the front. Consuming moves a read
// position instead of shifting the rest, so a long backlog drains in linear time.
class SampleQueue {
 public:
  std::size_t size() const { return samples_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const float> samples() const { return std::span<const float>(samples_).subspan(head_); }

  void append(std::span<const float> samples) {
    compact();
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  // Appends `count` zeros.
  void appendZeros(std::size_t count) {
    compact();
    samples_.resize(samples_.size() + count, 0.0f);
  }
  // Drops the first min(count, size()) samples.
  void drop(std::size_t count) {
    head_ += std::min(count, size());
    if (head_ == samples_.size()) clear();
  }
  void clear() {
    samples_.clear();
    head_ = 0;
  }

 private:
  // Reclaims consumed room once it outweighs what is left.
  void compact() {
    if (head_ > 0 && head_ >= size()) {
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  std::vector<float> samples_;
  std::size_t head_ = 0;
};

}  // namespace sonmark
