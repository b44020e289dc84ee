/*
 * Pins the fixed properties of the streaming variants and chunk sizes by comparing their accessors
 * with tables written out here. Lookups from raw values are checked in both directions: known
 * values lead back to the same case, and near misses give no value. A change to a constant, or to
 * the order of the cases, has to be made in these tables too.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "Sonmark/ASR/NemotronChunkSize.h"
#include "Sonmark/ASR/StreamingChunkSize.h"
#include "Sonmark/ASR/StreamingModelVariant.h"

namespace sonmark {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

TEST(StreamingModelVariantTest, EveryCaseHasItsFixedProperties) {
  // In each row just one of eou and nemotron is set, and the family tells which. The other
  // accessor must return no value.
  struct Row {
    Variant variant;
    const char* rawValue;
    const char* displayName;
    Family family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
  };
  // The rows follow the order of allCases(), because the loop compares the two lists index by
  // index.
  const Row rows[] = {
      {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
       Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt},
      {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
       Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt},
      {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
       Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
      {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560,
       std::nullopt, NemotronChunkSize::ms560},
      {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
       Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120},
  };
  // Asserted before the loop, which indexes allCases() up to 4 and would read past the end of a
  // shorter list.
  ASSERT_EQ(Variant::allCases().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(Variant::allCases()[i], row.variant) << "allCases order at " << i;
    EXPECT_EQ(row.variant.rawValue(), row.rawValue);
    EXPECT_EQ(Variant::fromRawValue(row.rawValue), row.variant);
    EXPECT_EQ(row.variant.displayName(), row.displayName);
    EXPECT_EQ(row.variant.engineFamily(), row.family);
    EXPECT_EQ(row.variant.repo(), row.repo);
    EXPECT_EQ(row.variant.eouChunkSize(), row.eou);
    EXPECT_EQ(row.variant.nemotronChunkSize(), row.nemotron);
  }
  // Relies on the variant's hash and equality. Five entries left in the set mean that no two
  // variants compare equal.
  std::unordered_set<Variant> distinct(Variant::allCases().begin(), Variant::allCases().end());
  EXPECT_EQ(distinct.size(), 5u);
}

TEST(StreamingModelVariantTest, RawValuesAreMatchedExactly) {
  // One near miss of each kind: missing unit, capital letter, trailing space, empty text and a
  // bare family name. Matching neither trims, folds case nor accepts prefixes.
  for (const char* text : {"nemotron-1120", "Nemotron-1120ms", "nemotron-1120ms ", "", "parakeet-eou"}) {
    EXPECT_FALSE(Variant::fromRawValue(text).has_value()) << text;
  }
  EXPECT_EQ(Family::fromRawValue("parakeet-eou"), Family::parakeetEou);
  EXPECT_EQ(Family::fromRawValue("nemotron"), Family::nemotron);
  EXPECT_FALSE(Family::fromRawValue("Nemotron").has_value());
  EXPECT_EQ(Family(Family::nemotron).rawValue(), "nemotron");
}

TEST(StreamingModelVariantTest, ChunkSizesCarryTheirGeometry) {
  struct Row {
    StreamingChunkSize size;
    int64_t chunk, shift, duration, mel, valid, preCache;
    const char* folder;
  };
  // The label does not give the chunk length. The 320ms case takes chunks of 10080 samples, which
  // is 630 ms, and moves on by 5120 samples, which is 320 ms. For 160ms the label matches the
  // chunk instead, and the shift is 80 ms.
  for (const Row& row : {Row{StreamingChunkSize::ms160, 2560, 1280, 160, 17, 2, 16, "160ms"},
                         Row{StreamingChunkSize::ms320, 10080, 5120, 630, 64, 4, 9, "320ms"},
                         Row{StreamingChunkSize::ms1280, 20480, 20480, 1280, 129, 16, 16, "1280ms"}}) {
    EXPECT_EQ(row.size.chunkSamples(), row.chunk);
    EXPECT_EQ(row.size.shiftSamples(), row.shift);
    EXPECT_EQ(row.size.durationMs(), row.duration);
    EXPECT_EQ(row.size.melFrames(), row.mel);
    // One mel frame per 160 samples plus one more: 10080 / 160 + 1 = 64.
    EXPECT_EQ(row.size.melFrames(), 1 + row.chunk / 160);
    EXPECT_EQ(row.size.validOutputLen(), row.valid);
    EXPECT_EQ(row.size.preCacheSize(), row.preCache);
    EXPECT_EQ(row.size.modelSubdirectory(), row.folder);
  }

  EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize::ms1120);
  EXPECT_EQ(NemotronChunkSize::fromRawValue(560), NemotronChunkSize::ms560);
  // A number between the two sizes gives no value; it is not rounded to the nearest one.
  EXPECT_FALSE(NemotronChunkSize::fromRawValue(1000).has_value());
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory(), "nemotron_coreml_560ms");
  EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms1120).repo(), Repo::nemotronStreaming1120);
  // 1120 comes first here, whereas the variants list 560 ahead of 1120, so an index cannot be
  // carried from one list to the other.
  EXPECT_EQ(NemotronChunkSize::allCases()[0], NemotronChunkSize::ms1120);
}

}  // namespace
}  // namespace sonmark
