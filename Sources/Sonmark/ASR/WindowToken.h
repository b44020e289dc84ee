#pragma once

#include <cstdint>
#include <vector>

namespace sonmark {

// One decoded token on the frame line; the unit in which chunk results are merged.
struct TokenRecord {
  int64_t token = 0;
  int64_t timestamp = 0;
  float confidence = 0;
  int64_t duration = 0;

  bool operator==(const TokenRecord&) const = default;
};

// One decoded token on the whole audio's encoder-frame line (one frame = 1280 samples); the
// token record under the name the merger and the chunk processors use.
using WindowToken = TokenRecord;

// The ordered tokens of one chunk.
using TokenWindow = std::vector<WindowToken>;

}  // namespace sonmark
