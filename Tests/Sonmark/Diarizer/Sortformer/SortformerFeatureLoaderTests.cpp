/*
 * Checks the mel rows and chunk boundaries that the feature loader and the streaming frontend
 * produce, with seeded noise as audio and a directly computed spectrogram as the reference. The
 * loader tests list the chunks they expect; expectChunks drains the loader with next() and hands
 * the rows to expectRows, which compares them at their absolute position. The frontend test cuts
 * one recording into pieces and compares the streamed rows with a single pass over the whole.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerFeatureLoader.h"

namespace sonmark {
namespace {

// The fixed default seed makes repeated calls return the same samples, so results are reproducible
// from run to run.
std::vector<float> noise(std::size_t count, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (auto& sample : samples) sample = distribution(generator);
  return samples;
}

// The spectrogram the contract names, computed the straightforward way.
std::vector<float> referenceRows(std::span<const float> audio, std::int64_t frames) {
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  return mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, frames).mel;
}

// `actual` begins at row firstRow of the flat reference, 128 bands to a row: element 5 of a chunk
// starting at row 40 is compared with element 40 × 128 + 5 = 5125. The reference must reach that
// far, as its size is not checked here. A failed ASSERT leaves this helper, not the calling test.
void expectRows(const std::vector<float>& actual, const std::vector<float>& reference, std::int64_t firstRow) {
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], reference[static_cast<std::size_t>(firstRow * 128) + i], 1e-4f)
        << "row " << firstRow + static_cast<std::int64_t>(i / 128) << " band " << i % 128;
  }
}

// Rows are inclusive: {40, 151, 8, 56, 112} stands for 151 − 40 + 1 = 112 rows, of which 8 are
// left context, 56 right context and the remaining 48 the core.
struct Expected {
  std::int64_t first, last, left, right, length;
};

void expectChunks(SortformerFeatureLoader& loader, const std::vector<Expected>& expected,
                  const std::vector<float>& reference) {
  for (const auto& e : expected) {
    SCOPED_TRACE(e.first);
    const auto chunk = loader.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->leftOffset, e.left);
    EXPECT_EQ(chunk->rightOffset, e.right);
    EXPECT_EQ(chunk->chunkLength, e.length);
    ASSERT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>((e.last - e.first + 1) * 128));
    if (!reference.empty()) expectRows(chunk->chunkFeatures, reference, e.first);
  }
  // Asked twice, because an exhausted loader has to stay exhausted.
  EXPECT_FALSE(loader.next());
  EXPECT_FALSE(loader.next());
}

TEST(SortformerFeatureLoaderTest, ChunksOfTheStreamingFamily) {
  const auto oneSecond = noise(16000);
  SortformerFeatureLoader short1(SortformerConfig::fastV2(), oneSecond);
  // One second gives 16000 / 160 + 1 = 101 rows, short of the 104 (48 core + 56 right context)
  // that the first chunk needs.
  EXPECT_EQ(short1.featLength(), 101);
  EXPECT_EQ(short1.numChunks(), 0);
  EXPECT_FALSE(short1.next());

  const auto twoSeconds = noise(32000);
  SortformerFeatureLoader loader(SortformerConfig::fastV2(), twoSeconds);
  EXPECT_EQ(loader.featLength(), 201);
  EXPECT_EQ(loader.numChunks(), 3);
  // Cores advance by 48 rows, and later chunks start 8 rows before their core. A fourth chunk
  // would need rows up to 247, but the recording has 201.
  expectChunks(loader, {{0, 103, 0, 56, 104}, {40, 151, 8, 56, 112}, {88, 199, 8, 56, 112}},
               referenceRows(twoSeconds, 201));

  SortformerConfig noRightContext = SortformerConfig::fastV2();
  noRightContext.chunkRightContext = 0;
  SortformerFeatureLoader tail(noRightContext, oneSecond);
  EXPECT_EQ(tail.numChunks(), 2);
  // With no right context to wait for, a partial core is emitted: the third core starts at row 96
  // and has 5 rows, which with 8 rows of left context makes 13. numChunks() counts the two whole
  // cores.
  expectChunks(tail, {{0, 47, 0, 0, 48}, {40, 95, 8, 0, 56}, {88, 100, 8, 0, 13}}, referenceRows(oneSecond, 101));

  for (const auto& config : {SortformerConfig::fastV2(), SortformerConfig::nemotron(300, 3, 0.25f, 0.2f, 0.05f, 0.75f,
                                                                                   1.5f, 0.5f, std::nullopt, false)}) {
    SortformerFeatureLoader empty(config, std::vector<float>{});
    EXPECT_EQ(empty.numChunks(), 0);
    EXPECT_FALSE(empty.next());
  }
}

TEST(SortformerFeatureLoaderTest, NemotronEmitsPartialTails) {
  const auto config = SortformerConfig::nemotron(300, 3, 0.25f, 0.2f, 0.05f, 0.75f, 1.5f, 0.5f, std::nullopt, false);
  const auto audio = noise(16000);
  SortformerFeatureLoader loader(config, audio);
  EXPECT_EQ(loader.featLength(), 100);
  EXPECT_EQ(loader.numChunks(), 1);
  expectChunks(loader, {{0, 99, 0, 0, 100}}, referenceRows(audio, 101));
}

TEST(SortformerFeatureLoaderTest, CoveringEveryFrameRunsOnWithSilence) {
  // 13 model frames begin within one second: the third whole chunk holds the 13th.
  const auto audio = noise(16000);
  auto loader = SortformerFeatureLoader::coveringEveryFrame(SortformerConfig::fastV2(), audio);
  EXPECT_EQ(loader.numChunks(), 0);
  // 101 rows make 13 model frames of 8 rows, rounded up, and a core holds 6, so two chunks cover
  // 12. The empty reference turns off the value comparison; offsets and sizes are still checked.
  expectChunks(loader, {{0, 103, 0, 56, 104}, {40, 151, 8, 56, 112}, {88, 199, 8, 56, 112}}, {});

  // The recording's own rows keep their values; the rows after them are silence (after
  // pre-emphasis, as centre padding sees it).
  auto again = SortformerFeatureLoader::coveringEveryFrame(SortformerConfig::fastV2(), audio);
  auto first = again.next()->chunkFeatures;
  // The first chunk has 104 rows, three more than the recording, so those three are cut off before
  // comparing.
  first.resize(101 * 128);
  expectRows(first, referenceRows(audio, 101), 0);
}

TEST(SortformerMelFrontendTest, StreamedRowsEqualTheWholeRecording) {
  const auto audio = noise(20000, 3);
  SortformerMelFrontend whole(SortformerMelFrontendContract::streamingSortformer());
  const auto rows = whole.wholeRecording(audio, 124);
  // The sizes cover less than one hop, exactly one hop, a length that is no multiple of the hop,
  // and many hops at once.
  for (std::size_t piece : {1u, 160u, 999u, 16000u}) {
    SCOPED_TRACE(piece);
    SortformerMelFrontend frontend(SortformerMelFrontendContract::streamingSortformer());
    std::vector<float> streamed;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      frontend.append(std::span<const float>(audio).subspan(at, std::min(piece, audio.size() - at)));
      // The limit of 1000 rows lies far above the 124 available, so arrived audio alone decides
      // how many rows come out.
      frontend.computeRows(1000, streamed);
      EXPECT_LT(frontend.bufferedSamples(), 160 + 456 + static_cast<std::int64_t>(piece));
    }
    // A row is made once its whole window has arrived: (20000 − 200) / 160 + 1 rows.
    EXPECT_EQ(frontend.nextRow(), 124);
    EXPECT_EQ(frontend.streamLengthForRows(124), 123 * 160 + 200);
    frontend.appendPadding(400);
    frontend.computeRows(1000, streamed);
    // The padding can complete rows beyond the 124 compared, hence at least as many rather than
    // equal.
    ASSERT_GE(streamed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_FLOAT_EQ(streamed[i], rows[i]) << i;
  }
}

}  // namespace
}  // namespace sonmark
