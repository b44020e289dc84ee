#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"

namespace sonmark {
namespace {

TEST(ModelNamesTest, SortformerVariantsAndBundles) {
  using Variant = ModelNames::Sortformer::Variant;
  const std::vector<std::string> names = {"Sortformer_v2",           "Sortformer_v2.1",
                                          "SortformerNvidiaLow_v2",  "SortformerNvidiaLow_v2.1",
                                          "SortformerNvidiaHigh_v2", "SortformerNvidiaHigh_v2.1"};
  ASSERT_EQ(Variant::allCases().size(), 6u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Variant variant = Variant::allCases()[i];
    EXPECT_EQ(variant.name(), names[i]);
    EXPECT_EQ(variant.fileName(), names[i] + ".mlmodelc");
    EXPECT_EQ(variant.defaultConfiguration().modelVariant, variant);
    EXPECT_TRUE(variant.isCompatible(variant.defaultConfiguration()));
  }
  SortformerConfig noVariant = SortformerConfig::fastV2();
  noVariant.modelVariant.reset();
  EXPECT_EQ(ModelNames::Sortformer::bundle(noVariant), std::nullopt);
  EXPECT_EQ(ModelNames::Sortformer::bundle(SortformerConfig::fastV2()), "Sortformer_v2.mlmodelc");
  EXPECT_EQ(ModelNames::Sortformer::bundle(Variant::balancedV2_1),
            "SortformerNvidiaLow_v2.1.mlmodelc");
}

TEST(ModelNamesTest, SortformerCompatibility) {
  using Variant = ModelNames::Sortformer::Variant;
  const Variant fast = Variant::fastV2;
  EXPECT_TRUE(fast.isCompatible(SortformerConfig::fastV2_1()));
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::balancedV2()));
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::highContextV2()));
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::highContextV2_1()));

  SortformerConfig retuned = fast.defaultConfiguration();
  retuned.modelVariant.reset();
  retuned.silenceThreshold = 0.9f;
  retuned.spkcacheUpdatePeriod = 7;
  retuned.learnedSilenceEmbedding = std::vector<float>{1.0f, 2.0f};
  EXPECT_TRUE(fast.isCompatible(retuned));

  SortformerConfig shifted = fast.defaultConfiguration();
  shifted.chunkLeftContext += 1;
  shifted.chunkRightContext -= 1;
  EXPECT_TRUE(fast.isCompatible(shifted));

  SortformerConfig longer = fast.defaultConfiguration();
  longer.chunkLen += 1;
  EXPECT_FALSE(fast.isCompatible(longer));

  SortformerConfig otherFrontend = fast.defaultConfiguration();
  otherFrontend.melFrontend.family = SortformerMelFrontendContract::Family::nemotron3Diarization;
  EXPECT_FALSE(fast.isCompatible(otherFrontend));
  SortformerConfig nanFrontend = fast.defaultConfiguration();
  nanFrontend.melFrontend.dither = std::nanf("");
  EXPECT_FALSE(fast.isCompatible(nanFrontend));
}

TEST(SortformerConfigTest, PresetValues) {
  const SortformerConfig presets[] = {SortformerConfig::fastV2(),       SortformerConfig::fastV2_1(),
                                      SortformerConfig::balancedV2(),   SortformerConfig::balancedV2_1(),
                                      SortformerConfig::highContextV2(), SortformerConfig::highContextV2_1()};
  const std::int64_t expected[6][6] = {
      // chunkLen, left, right, fifoLen, spkcacheLen, update period
      {6, 1, 7, 40, 188, 31},   {6, 1, 7, 40, 188, 31},   {6, 1, 7, 188, 188, 144},
      {6, 1, 7, 188, 188, 144}, {340, 1, 40, 40, 188, 340}, {340, 1, 40, 40, 188, 340}};
  for (int i = 0; i < 6; ++i) {
    const SortformerConfig& c = presets[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.melFrontend, SortformerMelFrontendContract::streamingSortformer());
    EXPECT_EQ(c.numSpeakers, 4);
    EXPECT_EQ(c.preEncoderDims, 512);
    EXPECT_EQ(c.subsamplingFactor, 8);
    EXPECT_EQ(c.chunkLen, expected[i][0]);
    EXPECT_EQ(c.chunkLeftContext, expected[i][1]);
    EXPECT_EQ(c.chunkRightContext, expected[i][2]);
    EXPECT_EQ(c.fifoLen, expected[i][3]);
    EXPECT_EQ(c.spkcacheLen, expected[i][4]);
    EXPECT_EQ(c.spkcacheUpdatePeriod, expected[i][5]);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(c.learnedSilenceEmbedding);
    EXPECT_FALSE(c.debugMode);
    EXPECT_FLOAT_EQ(c.silenceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(c.predScoreThreshold, 0.25f);
    EXPECT_FLOAT_EQ(c.scoresBoostLatest, 0.05f);
    EXPECT_FLOAT_EQ(c.strongBoostRate, 0.75f);
    EXPECT_FLOAT_EQ(c.weakBoostRate, 1.5f);
    EXPECT_FLOAT_EQ(c.minPosScoresRate, 0.5f);
    EXPECT_EQ(c.maxIndex, 99999);
  }
  const auto contract = SortformerMelFrontendContract::streamingSortformer();
  EXPECT_EQ(contract.sampleRate, 16000);
  EXPECT_EQ(contract.featureCount, 128);
  EXPECT_EQ(contract.logGuardValue, std::ldexp(1.0f, -24));
}

}  // namespace
}  // namespace sonmark
