/*
 * Checks the arithmetic that cuts audio into chunks and the step that joins parallel token arrays
 * into records. Both are plain calculations, so no model or manager is needed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkLayout.h"
#include "Support/ExpectError.h"

namespace sonmark {
namespace {

using testing::expectError;

TEST(ParakeetChunkLayoutTest, DerivedSizes) {
  struct Case {
    ParakeetChunkLayout layout;
    int64_t content, overlap, stride;
  };
  // Sizes are cut down to whole frames of 1280: 2.5 s is 40000 samples, or 31 frames, 39680.
  // Overlap stops at half the content, 119040, which also bounds infinity, while negative and NaN
  // overlaps become 0. Content never falls below one frame, even when the context exceeds the
  // window.
  const Case cases[] = {
      {{16000, 2.0, 1280}, 238080, 32000, 206080},
      {{16000, 10.0, 1280}, 238080, 119040, 119040},
      {{16000, 2.5, 1280}, 238080, 39680, 198400},
      {{16000, 2.0, 238560}, 1280, 0, 1280},
      {{16000, 2.0, 500000}, 1280, 0, 1280},
      {{16000, 0.0, 1280}, 238080, 0, 238080},
      {{16000, -1.0, 1280}, 238080, 0, 238080},
      {{16000, NAN, 1280}, 238080, 0, 238080},
      {{16000, INFINITY, 1280}, 238080, 119040, 119040},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.layout.contentSamples(), c.content) << c.layout.overlapSeconds << " " << c.layout.melContextSamples;
    EXPECT_EQ(c.layout.overlapSamples(), c.overlap) << c.layout.overlapSeconds << " " << c.layout.melContextSamples;
    EXPECT_EQ(c.layout.strideSamples(), c.stride) << c.layout.overlapSeconds << " " << c.layout.melContextSamples;
  }
}

TEST(ParakeetChunkLayoutTest, TokenWindows) {
  using ParakeetChunkInference::makeTokenWindow;
  // Missing durations become 0, whether the list is empty or just short. The other three arrays
  // must agree in length, otherwise the call throws.
  auto window = makeTokenWindow({{1, 2, 3}, {10, 11, 12}, {0.5f, 0.6f, 0.7f}, {}});
  EXPECT_EQ(window, (std::vector<TokenRecord>{{1, 10, 0.5f, 0}, {2, 11, 0.6f, 0}, {3, 12, 0.7f, 0}}));
  window = makeTokenWindow({{1, 2}, {10, 11}, {0.5f, 0.6f}, {3, 4}});
  EXPECT_EQ(window, (std::vector<TokenRecord>{{1, 10, 0.5f, 3}, {2, 11, 0.6f, 4}}));
  window = makeTokenWindow({{1, 2}, {10, 11}, {0.5f, 0.6f}, {3}});
  EXPECT_EQ(window[1].duration, 0);
  EXPECT_TRUE(makeTokenWindow({}).empty());
  expectError<ASRError>([] { makeTokenWindow({{1, 2, 3}, {10, 11, 12}, {0.5f, 0.6f}, {}}); },
                        "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
  expectError<ASRError>([] { makeTokenWindow({{1}, {}, {0.5f}, {}}); },
                        "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
}

}  // namespace
}  // namespace sonmark
