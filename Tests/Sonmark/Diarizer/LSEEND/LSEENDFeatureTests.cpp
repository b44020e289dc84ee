/*
 * Checks that offline and streaming feature extraction agree on 8 kHz speech: the offline
 * extractor takes a recording in one call, and the streaming one takes pieces through pushAudio
 * and then finalize. The offline rows serve as the reference for the streamed ones. The tests also
 * pin the sample at which a row first becomes available, and the refusal of unusable metadata at
 * construction.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonmark/Diarizer/LSEEND/LSEENDFeatures.h"
#include "Support/Fixtures/Diarizer/LSEENDFixtures.h"

namespace sonmark {
namespace {

LSEENDModelMetadata metadata() { return LSEENDModelMetadata::fromJson(testing::lseend::metadataJson()); }

std::vector<float> voices(double seconds) {
  return testing::lseend::speak({{0, seconds / 2}, {1, seconds / 2}});
}

void expectNear(const LSEENDMatrix& actual, const LSEENDMatrix& expected) {
  // A failed ASSERT returns from this helper only, not from the calling test. Checking the shapes
  // first keeps the indexing below in range.
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.columns(), expected.columns());
  for (std::size_t i = 0; i < actual.values().size(); ++i) {
    ASSERT_NEAR(actual.values()[i], expected.values()[i], 1e-4) << "value " << i;
  }
}

TEST(LSEENDFeatureTests, OfflineRowCounts) {
  LSEENDOfflineFeatureExtractor extractor(metadata());
  // A row covers 80 × 10 = 800 samples, so 799 give no row, but the column count stays 345.
  const auto none = extractor.extractFeatures(std::vector<float>(799, 0.1f));
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.columns(), 345);
  const auto two = extractor.extractFeatures(voices(0.2));
  EXPECT_EQ(two.rows(), 2);  // T = 19
  EXPECT_EQ(two.columns(), 345);
  EXPECT_EQ(extractor.extractFeatures({}).rows(), 0);
}

TEST(LSEENDFeatureTests, StreamingMatchesOffline) {
  const auto audio = voices(1.0);
  LSEENDOfflineFeatureExtractor offline(metadata());
  const auto expected = offline.extractFeatures(audio);
  ASSERT_EQ(expected.rows(), 10);

  // Row 0: seven frames before frame 0, then frame 0, which is its own mean.
  for (int i = 0; i < 8 * 23; ++i) EXPECT_EQ(expected.values()[static_cast<std::size_t>(i)], 0.0f) << i;

  LSEENDStreamingFeatureExtractor pieces(metadata());
  LSEENDMatrix streamed = LSEENDMatrix::empty(345);
  // Pieces of 100 samples line up with neither the hop of 80 nor the first row at sample 688, so
  // state has to carry over between pushes.
  for (std::size_t start = 0; start < audio.size(); start += 100) {
    const auto count = std::min<std::size_t>(100, audio.size() - start);
    streamed = streamed.appendingRows(pieces.pushAudio(std::span<const float>(audio).subspan(start, count)));
  }
  streamed = streamed.appendingRows(pieces.finalize());
  expectNear(streamed, expected);
}

TEST(LSEENDFeatureTests, StreamingRowTiming) {
  const auto audio = voices(0.2);
  LSEENDStreamingFeatureExtractor stream(metadata());
  EXPECT_EQ(stream.pushAudio({}).rows(), 0);
  // Row 0 looks seven frames ahead and needs half an FFT window more: 7 × 80 + 128 = 688 samples.
  EXPECT_EQ(stream.pushAudio(std::span<const float>(audio).first(687)).rows(), 0);
  EXPECT_EQ(stream.pushAudio(std::span<const float>(audio).subspan(687, 1)).rows(), 1);

  LSEENDStreamingFeatureExtractor whole(metadata());
  const auto rows = whole.pushAudio(audio);
  EXPECT_EQ(rows.rows(), 2);
  EXPECT_EQ(whole.finalize().rows(), 0);
  LSEENDOfflineFeatureExtractor offline(metadata());
  expectNear(rows, offline.extractFeatures(audio));

  LSEENDStreamingFeatureExtractor shortStream(metadata());
  EXPECT_EQ(shortStream.pushAudio(std::span<const float>(audio).first(500)).rows(), 0);
  EXPECT_EQ(shortStream.finalize().rows(), 0);
}

TEST(LSEENDFeatureTests, UnusableMetadataIsRefused) {
  auto broken = metadata();
  broken.hopLength = 0;
  // Braces matter here: with parentheses the statement would declare a variable named broken
  // instead of constructing from it.
  EXPECT_THROW(LSEENDStreamingFeatureExtractor{broken}, LSEENDError);
  EXPECT_THROW(LSEENDOfflineFeatureExtractor{broken}, LSEENDError);
}

}  // namespace
}  // namespace sonmark
