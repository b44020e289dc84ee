/*
 * Cuts numbered mel spectrograms into overlapping, fixed-width chunks and checks every element of
 * the result. Since each source value encodes its own bin and frame, expectChunks can work out
 * what a chunk must hold from its start, valid count and width alone, and a chunk taken from the
 * wrong place shows up as a wrong number. The tests vary the valid frame count, the shifts and
 * widths, the bin count and the memory layout of the source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NemotronTestSupport.h"
#include "Sonmark/ASR/Nemotron/NemotronMelChunker.h"

namespace sonmark {
namespace {

using testing::nemotron::processingFailure;
namespace Chunker = NemotronCacheAwareMelChunker;

// A [1, bins, frames] mel whose element [0, f, t] is t + 1000 f.
std::shared_ptr<MLMultiArray> numberedMel(int64_t bins, int64_t frames) {
  auto mel = MLMultiArray::make({1, bins, frames}, MLMultiArrayDataType::float32);
  for (int64_t f = 0; f < bins; ++f) {
    // The flat index is row-major. Values stay distinct between bins as long as a mel has at most
    // 1000 frames.
    for (int64_t t = 0; t < frames; ++t) mel->setFloat(static_cast<std::size_t>(f * frames + t), t + 1000.0f * f);
  }
  return mel;
}

// One chunk: the source frame its first column comes from, how many real frames follow, and the
// full width including zero padding.
struct Expected {
  int64_t start;
  int64_t valid;
  int64_t width;
};

void expectChunks(const std::vector<NemotronCacheAwareMelChunk>& chunks, const std::vector<Expected>& expected,
                  int64_t bins) {
  // Must stop here on a mismatch, because the loop indexes expected by chunk.
  ASSERT_EQ(chunks.size(), expected.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const auto& chunk = chunks[i];
    EXPECT_EQ(chunk.validMelFrames, expected[i].valid);
    EXPECT_EQ(chunk.targetMelFrames, expected[i].width);
    EXPECT_EQ(chunk.isFirstChunk, i == 0);
    EXPECT_EQ(chunk.isLastChunk, i + 1 == chunks.size());
    EXPECT_EQ(chunk.processedSignal->shape(), (std::vector<int64_t>{1, bins, expected[i].width}));
    const auto& signal = *chunk.processedSignal;
    for (int64_t f = 0; f < bins; ++f) {
      for (int64_t t = 0; t < expected[i].width; ++t) {
        const float value = signal.floatAt(static_cast<std::size_t>(f * expected[i].width + t));
        // For the chunk starting at 112, bin 1, frame 5 must be 112 + 5 + 1000 = 1117; columns
        // from valid onwards must be zero.
        const float wanted = t < expected[i].valid ? static_cast<float>(expected[i].start + t + 1000 * f) : 0.0f;
        ASSERT_EQ(value, wanted) << "bin " << f << ", frame " << t;
      }
    }
  }
}

NemotronStreamingConfig smallBins() {
  NemotronStreamingConfig config;
  config.melFeatures = 2;
  return config;
}

TEST(NemotronMelChunkerTest, DefaultGeometryValidFrames) {
  const auto config = smallBins();
  const auto mel = numberedMel(2, 300);
  EXPECT_TRUE(Chunker::makeChunks(*mel, 0, config).empty());
  EXPECT_TRUE(Chunker::makeChunks(*mel, -5, config).empty());
  expectChunks(Chunker::makeChunks(*mel, 50, config), {{0, 50, 121}}, 2);
  expectChunks(Chunker::makeChunks(*mel, 112, config), {{0, 112, 121}}, 2);
  // A chunk starts every 112 frames while that start lies below the valid count: 112 frames give
  // one chunk, while 113 add a second with 113 - 112 = 1 real frame.
  expectChunks(Chunker::makeChunks(*mel, 113, config), {{0, 113, 121}, {112, 1, 121}}, 2);
  expectChunks(Chunker::makeChunks(*mel, 300, config), {{0, 121, 121}, {112, 121, 121}, {224, 76, 121}}, 2);
}

TEST(NemotronMelChunkerTest, ShiftListsChooseTheStarts) {
  auto config = smallBins();
  config.streamingShiftSizes = {56, 64};
  config.initTotalMelFrames = 65;
  config.stepTotalMelFrames = 73;
  const auto mel = numberedMel(2, 200);
  // The first shift is used once and the second repeats: 0, 56, 56 + 64 = 120, 184. The last chunk
  // keeps 200 - 184 = 16 frames.
  expectChunks(Chunker::makeChunks(*mel, 200, config),
               {{0, 65, 65}, {56, 73, 73}, {120, 73, 73}, {184, 16, 73}}, 2);

  // With no shift list, shiftMelFrames sets every step.
  config.streamingShiftSizes = {};
  config.shiftMelFrames = 50;
  config.initTotalMelFrames = config.stepTotalMelFrames = 60;
  expectChunks(Chunker::makeChunks(*mel, 120, config), {{0, 60, 60}, {50, 60, 60}, {100, 20, 60}}, 2);
}

TEST(NemotronMelChunkerTest, ValidFramesAreClampedAndBinsRequired) {
  const auto config = smallBins();
  // More valid frames than the array holds: only the real frames are read.
  expectChunks(Chunker::makeChunks(*numberedMel(2, 100), 500, config), {{0, 100, 121}}, 2);
  // Extra bins are left out; too few fail before anything is made.
  expectChunks(Chunker::makeChunks(*numberedMel(3, 10), 10, config), {{0, 10, 121}}, 2);
  const auto message = processingFailure([&] { Chunker::makeChunks(*numberedMel(1, 10), 10, config); });
  EXPECT_EQ(message, "Model output \"Mel spectrogram\" has 1 mel bins, fewer than the configured 2");
}

TEST(NemotronMelChunkerTest, SlicesReadThroughStridesAndOtherElementTypes) {
  // A padded float16 source reads as the same numbers.
  auto padded = MLMultiArray::make({1, 2, 4}, MLMultiArrayDataType::float16, {32, 16, 1});
  // Each row of 4 occupies 16 slots, so bin 1 begins at slot 16; a copy that assumed packed rows
  // would look for it at slot 4.
  for (int64_t f = 0; f < 2; ++f) {
    for (int64_t t = 0; t < 4; ++t) padded->setFloat(static_cast<std::size_t>(f * 4 + t), t + 10.0f * f);
  }
  // Takes frames 1 and 2, the end 3 being exclusive, from 2 bins and pads each row to width 5. An
  // empty range, as in 3 to 3 below, gives all zeros.
  const auto slice = Chunker::sliceMel(*padded, 1, 3, 5, 2);
  EXPECT_EQ(testing::floatValues(*slice), (std::vector<float>{1, 2, 0, 0, 0, 11, 12, 0, 0, 0}));
  EXPECT_EQ(testing::floatValues(*Chunker::sliceMel(*padded, 3, 3, 2, 2)), (std::vector<float>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace sonmark
