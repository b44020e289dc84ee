#pragma once

#include <cstdint>
#include <vector>

namespace sonmark {

// One decoded token on the whole audio's encoder-frame line (one frame = 1280 samples).
struct WindowToken {
  int64_t token = 0;
  int64_t timestamp = 0;
  float confidence = 0;
  int64_t duration = 0;

  bool operator==(const WindowToken&) const = default;
};

// The ordered tokens of one chunk.
using TokenWindow = std::vector<WindowToken>;

}  // namespace sonmark
