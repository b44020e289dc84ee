/*
 * Pins the numbers and rules of the Sortformer configuration types, from bundle names and presets
 * to derived frame counts and error texts. A config is made in two ways here. The constructor
 * repairs out-of-range lengths without complaint, whereas the tests of validateGeometry() start
 * from a preset and assign fields directly, so that bad values reach the check unrepaired.
 * Configuration errors are read through configurationError and often compared as whole strings,
 * which makes the wording and the order of the listed problems part of what is fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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
  // Names are matched by position, so the order of allCases() is fixed here too. Each variant must
  // round trip: its default configuration carries that same variant and is compatible with it.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Variant variant = Variant::allCases()[i];
    EXPECT_EQ(variant.name(), names[i]);
    EXPECT_EQ(variant.fileName(), names[i] + ".mlmodelc");
    EXPECT_EQ(variant.defaultConfiguration().modelVariant, variant);
    EXPECT_TRUE(variant.isCompatible(variant.defaultConfiguration()));
  }
  // The geometry is still that of fastV2, but the bundle lookup goes by the modelVariant tag, so
  // clearing the tag leaves no bundle to name.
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
  // balancedV2 has the same chunk sizes as fastV2 and fails on fifoLen, 188 against 40. The
  // high-context presets share the fifo of 40 and fail on their chunk sizes.
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::balancedV2()));
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::highContextV2()));
  EXPECT_FALSE(fast.isCompatible(SortformerConfig::highContextV2_1()));

  // These fields may change without losing compatibility. The two-value embedding would fail
  // validateGeometry(), which wants 512 values, so a compatible config is not necessarily a valid
  // one.
  SortformerConfig retuned = fast.defaultConfiguration();
  retuned.modelVariant.reset();
  retuned.silenceThreshold = 0.9f;
  retuned.spkcacheUpdatePeriod = 7;
  retuned.learnedSilenceEmbedding = std::vector<float>{1.0f, 2.0f};
  EXPECT_TRUE(fast.isCompatible(retuned));

  // Contexts of 2 and 6 still add up with chunkLen 6 to 14 encoder frames, so frames may move
  // between the sides. Raising chunkLen to 7 below makes the total 15 and breaks compatibility.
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
  // NaN compares unequal to itself, so a NaN dither makes the frontend contracts differ and the
  // config is refused.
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
    // Rows and presets are paired by index; the trace prints that index, without which a failure
    // would not tell which preset is wrong.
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

// Returns the text of the SortformerError thrown by body, after checking its case. Other exception
// types pass through and fail the calling test. If nothing is thrown, the failure is recorded with
// ADD_FAILURE, because the fatal FAIL() cannot be used in a function that returns a value, and the
// result is an empty string.
std::string configurationError(const std::function<void()>& body) {
  try {
    body();
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.errorCase(), SortformerError::Case::configurationError);
    return error.what();
  }
  ADD_FAILURE() << "no SortformerError";
  return {};
}

// Goes through the normalising constructor with contexts 1 and 7 and the preset scoring values
// held fixed. The six parameters have the same type, so swapping two of them would compile and
// silently test something else.
SortformerConfig normalised(std::int64_t speakers, std::int64_t chunkLen, std::int64_t fifoLen,
                            std::int64_t spkcacheLen, std::int64_t period, std::int64_t silenceFrames) {
  return SortformerConfig(std::nullopt, SortformerMelFrontendContract::streamingSortformer(), speakers, chunkLen, 1,
                          7, fifoLen, spkcacheLen, period, 0.2f, silenceFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f,
                          false);
}

TEST(SortformerConfigTest, InitialiserNormalises) {
  struct Case {
    const char* what;
    SortformerConfig config;
    std::int64_t speakers, chunkLen, spkcacheLen, period;
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  // The cache holds at least numSpeakers * (1 + silence frames), so 5 becomes 4 * (1 + 3) = 16.
  // The period is kept between chunkLen and fifoLen + chunkLen, so 100 becomes 40 + 6 = 46 and 2
  // becomes 6. With the int64 maximum as silence count the cache bound saturates, and with it as
  // fifoLen the upper period bound must not wrap below the lower one.
  const Case cases[] = {
      {"no speakers become one", normalised(0, 6, 40, 188, 31, 3), 1, 6, 188, 31},
      {"no core frame becomes one", normalised(4, 0, 40, 188, 31, 3), 4, 1, 188, 31},
      {"cache holds every silence slot plus one", normalised(4, 6, 40, 5, 31, 3), 4, 6, 16, 31},
      {"period capped at fifo + chunk", normalised(4, 6, 40, 188, 100, 3), 4, 6, 188, 46},
      {"period raised to chunk", normalised(4, 6, 40, 188, 2, 3), 4, 6, 188, 6},
      {"saturating cache bound", normalised(4, 6, 40, 5, 31, big), 4, 6, big, 31},
      {"negative silence never raises", normalised(4, 6, 40, 5, 31, -10), 4, 6, 5, 31},
      {"unbounded fifo keeps only the lower bound", normalised(4, 6, big, 188, 2, 3), 4, 6, 188, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.config.numSpeakers, c.speakers);
    EXPECT_EQ(c.config.chunkLen, c.chunkLen);
    EXPECT_EQ(c.config.spkcacheLen, c.spkcacheLen);
    EXPECT_EQ(c.config.spkcacheUpdatePeriod, c.period);
  }
}

TEST(SortformerConfigTest, GeometryValidation) {
  for (const auto& preset : {SortformerConfig::defaultConfig(), SortformerConfig::fastV2(),
                             SortformerConfig::fastV2_1(), SortformerConfig::balancedV2(),
                             SortformerConfig::balancedV2_1(), SortformerConfig::highContextV2(),
                             SortformerConfig::highContextV2_1()}) {
    EXPECT_NO_THROW(preset.validateGeometry());
  }
  EXPECT_EQ(SortformerConfig::defaultConfig().modelVariant, ModelNames::Sortformer::Variant::fastV2_1);

  // With both lengths at 0 the upper period bound is 0 as well, so the untouched period 31 is
  // reported too. Validation gathers its findings and joins them with semicolons instead of
  // stopping at the first.
  SortformerConfig empty = SortformerConfig::fastV2();
  empty.chunkLen = 0;
  empty.fifoLen = 0;
  EXPECT_EQ(configurationError([&] { empty.validateGeometry(); }),
            "Configuration error: Invalid Sortformer geometry: chunkLen must be >= 1 (got 0); fifoLen must be >= 1 "
            "(got 0); spkcacheUpdatePeriod must be within [1, fifoLen + chunkLen] = [1, 0] (got 31)");

  SortformerConfig nan = SortformerConfig::fastV2();
  nan.learnedSilenceEmbedding = std::vector<float>(10, 0.0f);
  (*nan.learnedSilenceEmbedding)[3] = std::nanf("");
  EXPECT_EQ(configurationError([&] { nan.validateGeometry(); }),
            "Configuration error: Invalid Sortformer geometry: learnedSilenceEmbedding must have preEncoderDims = 512 "
            "values (got 10); learnedSilenceEmbedding must contain only finite values");

  SortformerConfig silence = SortformerConfig::fastV2();
  // 47 is the smallest count that fails: 188 / 4 gives each speaker 47 cache frames, and at least
  // one must remain beside the silence frames. 46 would leave 1.
  silence.spkcacheSilFramesPerSpk = 47;
  EXPECT_EQ(configurationError([&] { silence.validateGeometry(); }),
            "Configuration error: Invalid Sortformer geometry: spkcacheLen / numSpeakers - spkcacheSilFramesPerSpk "
            "must be > 0 (188 / 4 - 47 = 0)");

  SortformerConfig negative = SortformerConfig::fastV2();
  // With no speakers the quotient spkcacheLen / numSpeakers does not exist, so the per-speaker
  // rule must be left out of the message while the single-field problems are still listed.
  negative.numSpeakers = 0;
  negative.chunkLeftContext = -1;
  negative.chunkRightContext = -2;
  negative.spkcacheLen = 0;
  negative.spkcacheSilFramesPerSpk = -1;
  EXPECT_EQ(configurationError([&] { negative.validateGeometry(); }),
            "Configuration error: Invalid Sortformer geometry: numSpeakers must be >= 1 (got 0); chunkLeftContext "
            "must be >= 0 (got -1); chunkRightContext must be >= 0 (got -2); spkcacheLen must be >= 1 (got 0); "
            "spkcacheSilFramesPerSpk must be >= 0 (got -1)");

  SortformerConfig huge = SortformerConfig::fastV2();
  // Adding 6 + 1 to max - 3 passes the limit by 4. The mel count is a multiple of this sum, so its
  // own overflow is not reported a second time, though both getters return the saturated maximum.
  huge.chunkRightContext = std::numeric_limits<std::int64_t>::max() - 3;
  const std::string text = configurationError([&] { huge.validateGeometry(); });
  EXPECT_NE(text.find("chunkEncoderFrames overflows Int (6 + 1 + 9223372036854775804)"), std::string::npos) << text;
  EXPECT_EQ(text.find("chunkMelFrames"), std::string::npos) << text;
  // Derived values saturate instead of overflowing.
  EXPECT_EQ(huge.chunkEncoderFrames(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(huge.chunkMelFrames(), std::numeric_limits<std::int64_t>::max());

  SortformerConfig wide = SortformerConfig::fastV2();
  // Here the encoder sum is a harmless 14, but 14 * (max / 4) is about 3.5 times the limit, which
  // brings out the mel message.
  wide.subsamplingFactor = std::numeric_limits<std::int64_t>::max() / 4;
  EXPECT_NE(configurationError([&] { wide.validateGeometry(); }).find("chunkMelFrames overflows Int (14 * "),
            std::string::npos);
}

TEST(SortformerConfigTest, DerivedValues) {
  // For fastV2 the encoder frames are 1 + 6 + 7 = 14, the mel frames 14 * 8 = 112 and the core
  // frames 6 * 8 = 48. Predictions also cover the cache and the fifo: 188 + 40 + 14 = 242.
  const struct {
    SortformerConfig config;
    std::int64_t encoder, mel, core, prediction;
  } cases[] = {{SortformerConfig::fastV2(), 14, 112, 48, 242},
               {SortformerConfig::balancedV2_1(), 14, 112, 48, 390},
               {SortformerConfig::highContextV2(), 381, 3048, 2720, 609}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.chunkEncoderFrames(), c.encoder);
    EXPECT_EQ(c.config.chunkMelFrames(), c.mel);
    EXPECT_EQ(c.config.coreFrames(), c.core);
    EXPECT_EQ(c.config.predictionFrames(), c.prediction);
    EXPECT_EQ(c.config.sampleRate(), 16000);
    EXPECT_EQ(c.config.melFeatures(), 128);
    EXPECT_EQ(c.config.melStride(), 160);
    EXPECT_EQ(c.config.melWindow(), 400);
    // One encoder frame spans 8 mel strides: 8 * 160 / 16000 = 0.08 seconds.
    EXPECT_FLOAT_EQ(c.config.frameDurationSeconds(), 0.08f);
  }
  EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
  EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::defaultConfig()));
  EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
}

TEST(SortformerConfigTest, Nemotron) {
  const auto make = [](std::int64_t period, std::int64_t silence, float threshold,
                       std::optional<std::vector<float>> embedding = std::nullopt) {
    return SortformerConfig::nemotron(period, silence, threshold, 0.2f, 0.05f, 0.75f, 1.5f, 0.5f,
                                      std::move(embedding), false);
  };
  // A period of 300 is inside the accepted range 1 to 380 but below chunkLen 340, so it is raised
  // to 340. The 380 tested below equals fifoLen + chunkLen and stays.
  const SortformerConfig config = make(300, 3, 0.25f);
  EXPECT_EQ(config.spkcacheUpdatePeriod, 340);
  EXPECT_EQ(config.numSpeakers, 8);
  EXPECT_EQ(config.spkcacheLen, 264);
  EXPECT_EQ(config.chunkMelFrames(), SortformerConfig::NemotronGeometry::chunkMelFrames);
  EXPECT_EQ(config.predictionFrames(), SortformerConfig::NemotronGeometry::predictionFrames);
  EXPECT_FALSE(config.modelVariant);
  EXPECT_EQ(config.melFrontend, SortformerMelFrontendContract::nemotron3Diarization());
  EXPECT_EQ(make(380, 32, 0.25f).spkcacheUpdatePeriod, 380);

  const std::string range = "Configuration error: spkcacheUpdatePeriod 381 is outside the range supported by the "
                            "Nemotron geometry [1, 380] (chunkLen=340, fifoLen=40)";
  EXPECT_EQ(configurationError([&] { make(381, 3, 0.25f); }), range);
  // All three arguments are bad, and the message names the period, so that check comes before the
  // scoring check. Zero is refused, not raised to 340 as 300 was.
  EXPECT_NE(configurationError([&] { make(0, 33, 2.0f); }).find("spkcacheUpdatePeriod 0 is outside"),
            std::string::npos);
  const std::string scoring = "Configuration error: Invalid Nemotron cache scoring configuration";
  // The cache gives each speaker 264 / 8 = 33 frames. The 32 silence frames accepted above leave
  // one of them, while 33 would leave none.
  EXPECT_EQ(configurationError([&] { make(300, 33, 0.25f); }), scoring);
  EXPECT_EQ(configurationError([&] { make(300, 3, 1.0f); }), scoring);
  EXPECT_EQ(configurationError([&] { make(300, 3, std::nanf("")); }), scoring);
  // A wrong embedding length is reported with the general geometry text, not the scoring text used
  // for the other values.
  EXPECT_EQ(configurationError([&] { make(300, 3, 0.25f, std::vector<float>(511, 0.0f)); }),
            "Configuration error: Invalid Sortformer geometry: learnedSilenceEmbedding must have preEncoderDims = "
            "512 values (got 511)");
  EXPECT_EQ(make(300, 3, 0.25f, std::vector<float>(512, 0.5f)).learnedSilenceEmbedding->size(), 512u);
}

TEST(SortformerConfigTest, FrontendContracts) {
  const auto streaming = SortformerMelFrontendContract::streamingSortformer();
  const auto nemotron = SortformerMelFrontendContract::nemotron3Diarization();
  EXPECT_NE(streaming, nemotron);
  EXPECT_EQ(streaming, SortformerMelFrontendContract(streaming));
  // One second at a stride of 160 gives 16000 / 160 = 100 valid frames, and storage has one more.
  // For zero or negative sample counts storage must drop to 0 as well, not stay at 1.
  EXPECT_EQ(streaming.validFrameCount(16000), 100);
  EXPECT_EQ(streaming.storageFrameCount(16000), 101);
  for (std::int64_t none : {0, -5}) {
    EXPECT_EQ(streaming.validFrameCount(none), 0);
    EXPECT_EQ(streaming.storageFrameCount(none), 0);
  }
  using Family = SortformerMelFrontendContract::Family;
  EXPECT_EQ(SortformerMelFrontendContract::familyFromRawValue("nemotron3Diarization"), Family::nemotron3Diarization);
  EXPECT_EQ(SortformerMelFrontendContract::rawValue(Family::streamingSortformer), "streamingSortformer");
  // Raw values must match in full; an unknown string gives no family instead of an error.
  EXPECT_EQ(SortformerMelFrontendContract::familyFromRawValue("Nemotron"), std::nullopt);
}

TEST(SortformerConfigTest, ErrorDescriptions) {
  // The diarizer tests compare against this same text when a call is made before a model is
  // loaded.
  EXPECT_STREQ(SortformerError::notInitialized().what(), "Sortformer diarizer not initialized. Call initialize() first.");
  EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
  EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
  EXPECT_STREQ(SortformerError::insufficientPredsLength("y").what(), "Insufficient preds length: y");
  EXPECT_STREQ(SortformerError::preprocessorFailed("z").what(), "Preprocessor failed: z");
}

}  // namespace
}  // namespace sonmark
