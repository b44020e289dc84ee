#pragma once

#include <vector>

#include "Sonmark/ASR/Parakeet/ParakeetChunkLayout.h"

namespace sonmark {

// One decoded token on the whole audio's encoder-frame line (one frame = 1280 samples); the
// chunk layout's token record under the name the merger and the chunk processor use.
using WindowToken = TokenRecord;

// The ordered tokens of one chunk.
using TokenWindow = std::vector<WindowToken>;

}  // namespace sonmark
