#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "NemotronTestSupport.h"
#include "Sonmark/ASR/Nemotron/NemotronArrayUtilities.h"
#include "Support/SignpostRecorder.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using namespace testing::nemotron;
using testing::FixtureModel;

// A [1, F, frames] mel whose frame t holds t + 1 in every bin.
std::shared_ptr<MLMultiArray> countingMel(int64_t features, int64_t frames) {
  auto mel = MLMultiArray::make({1, features, frames}, MLMultiArrayDataType::float32);
  for (int64_t f = 0; f < features; ++f) {
    for (int64_t t = 0; t < frames; ++t) mel->setFloat(static_cast<std::size_t>(f * frames + t), t + 1.0f);
  }
  return mel;
}

// Frame t of bin 0 of a [1, F, T] float array.
std::vector<float> firstBin(const MLMultiArray& array) {
  std::vector<float> values;
  for (int64_t t = 0; t < array.shape()[2]; ++t) values.push_back(array.floatAt(static_cast<std::size_t>(t)));
  return values;
}

class NemotronChunkTest : public VariantSetTest {
 protected:
  static EncoderOptions stepEncoder(Layout layout) {
    const Geometry g = geometry(layout);
    EncoderOptions options;
    options.cache = g.preEncodeCache;
    options.total = g.totalMelFrames;
    return options;
  }
};

TEST_F(NemotronChunkTest, SpokenTokensComeOutChunkByChunkInEveryStreamingLayout) {
  // No letter twice in a row: a block equal to the last token reads as blank.
  const std::string spoken = "the quick fox";
  const auto ids = tokensForText(spoken);
  // Two blocks per chunk, with a silent block after each word.
  std::vector<int64_t> blocks;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i == 3 || i == 8) blocks.push_back(-1);
    blocks.push_back(ids[i]);
  }
  if (blocks.size() % 2 != 0) blocks.push_back(-1);
  const auto audio = speak(blocks);
  for (const Layout layout : {Layout::legacy, Layout::single, Layout::split, Layout::stateful}) {
    SCOPED_TRACE(setName(layout));
    auto recogniser = loadedManager(layout);
    for (std::size_t at = 0; at < audio.size(); at += 2560) {
      recogniser->processChunk(std::span<const float>(audio).subspan(at, 2560));
    }
    EXPECT_EQ(recogniser->getPartialTranscript(), spoken);
    EXPECT_EQ(recogniser->processedChunks(), static_cast<int64_t>(audio.size() / 2560));
  }
}

TEST_F(NemotronChunkTest, MelInputsCarryTheCacheOfThePreviousChunk) {
  auto recogniser = loadedManager(Layout::single);
  // No cache after a reset: the first C frames are zero, the chunk starts at C.
  const auto mel = countingMel(4, 16);
  EXPECT_EQ(firstBin(*recogniser->buildSingleEncoderMelInput(*mel, 20, 4)),
            (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  // A short mel leaves zeros after it.
  EXPECT_EQ(firstBin(*recogniser->buildSingleEncoderMelInput(*countingMel(4, 3), 10, 4)),
            (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 0, 0, 0}));
  // The cache is the last frames of the chunk's own preprocessor output.
  EXPECT_EQ(firstBin(*recogniser->extractMelCache(*mel)), (std::vector<float>{13, 14, 15, 16}));
  EXPECT_EQ(firstBin(*recogniser->extractMelCache(*countingMel(4, 2))), (std::vector<float>{1, 2}));

  recogniser->processChunk(speak({3, 4}));
  const auto cache = recogniser->streamingState().melCache;
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->shape(), (std::vector<int64_t>{1, 4, 4}));
  const auto next = recogniser->buildSingleEncoderMelInput(*countingMel(4, 16), 20, 4);
  EXPECT_EQ(firstBin(*next)[3], 5.0f / 2048);  // token 4's level
  EXPECT_EQ(firstBin(*next)[4], 1.0f);

  // Legacy: the whole cache from frame 0, the chunk from preEncodeCache on.
  auto legacy = loadedManager(Layout::legacy);
  EXPECT_EQ(firstBin(*legacy->prependMelCache(*countingMel(4, 18))),
            (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

  // A preprocessor output with too few bins is refused before anything is built.
  EXPECT_EQ(processingFailure([&] { recogniser->buildSingleEncoderMelInput(*countingMel(2, 16), 20, 4); }),
            "Model output \"processed_signal\" has 2 mel bins, fewer than the configured 4");
}

TEST_F(NemotronChunkTest, TheSplitLayoutStartsWithTheFirstChunkEncoder) {
  auto recogniser = loadedManager(Layout::split);
  // encoder_init takes exactly 16 frames and encoder_step 20: any other width fails.
  recogniser->processChunk(speak({3, 4}));
  recogniser->processChunk(speak({5, 6}));
  recogniser->processChunk(speak({7, 8}));
  EXPECT_EQ(recogniser->accumulatedTokenIds(), (std::vector<int64_t>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(recogniser->streamingState().cacheLen->int32At(0), 3);

  // A loaded first-chunk encoder without the later one fails every chunk, the first included.
  auto models = recogniser->models();
  models.encoderStep = nullptr;
  NemotronTestAccess::setModels(*recogniser, models);
  recogniser->reset();
  EXPECT_TRUE(failsNotInitialized([&] { recogniser->processChunk(speak({3, 4})); }));
}

TEST_F(NemotronChunkTest, ShortChunksAndMissingCacheOutputs) {
  EncoderOptions options = stepEncoder(Layout::stateful);
  options.stateful = true;
  options.dropOutput = "cache_last_time_next";
  auto recogniser = manager(Layout::stateful, {encoderFixture(geometry(Layout::stateful), options)});
  const auto before = recogniser->streamingState();
  // Half a chunk: 8 mel frames, one encoded frame counts.
  recogniser->processChunk(speak({12}));
  const auto after = recogniser->streamingState();
  EXPECT_EQ(recogniser->accumulatedTokenIds(), std::vector<int64_t>{12});
  EXPECT_EQ(after.cacheTime, before.cacheTime);
  EXPECT_EQ(after.cacheLen->int32At(0), 1);
  // A stateful encoder runs without a channel cache; its state counts the chunk.
  EXPECT_EQ(after.cacheChannel, nullptr);
  EXPECT_FLOAT_EQ(after.encoderState->multiArray("cache_last_channel")->floatAt(0), 1.0f);

  // A non-stateful encoder without its channel cache is not initialised.
  auto single = loadedManager(Layout::single);
  auto state = single->streamingState();
  state.cacheChannel = nullptr;
  NemotronTestAccess::setState(*single, state);
  EXPECT_TRUE(failsNotInitialized([&] { single->processChunk(speak({3, 4})); }));
}

TEST_F(NemotronChunkTest, AFramelessChunkStillCounts) {
  EncoderOptions options = stepEncoder(Layout::split);
  options.name = "encoder_step";
  options.noFrames = true;
  auto recogniser = manager(Layout::split, {encoderFixture(geometry(Layout::split), options)});
  Partials partials;
  recogniser->setPartialCallback(partials.callback());
  recogniser->processChunk(speak({3, 4}));
  const auto state = recogniser->streamingState();
  recogniser->processChunk(speak({5, 6}));
  EXPECT_EQ(recogniser->processedChunks(), 2);
  EXPECT_EQ(recogniser->streamingState().lastToken, state.lastToken);
  EXPECT_EQ(recogniser->streamingState().hState, state.hState);
  // The single-encoder path reports the unchanged text again.
  EXPECT_EQ(partials.texts, (std::vector<std::string>{"cd", "cd"}));
}

TEST_F(NemotronChunkTest, PartialTranscriptsFollowTheLayout) {
  // Legacy: only after chunks with new tokens, special pieces kept.
  auto legacy = loadedManager(Layout::legacy);
  Partials legacyTexts;
  legacy->setPartialCallback(legacyTexts.callback());
  legacy->processChunk(speak({-1, -1}));
  legacy->processChunk(speak({200, 108}));
  legacy->processChunk(speak({-1, -1}));
  EXPECT_EQ(legacyTexts.texts, std::vector<std::string>{"<en> h"});

  // Single encoder: after every chunk once there are tokens, special pieces left out.
  auto single = loadedManager(Layout::single);
  Partials singleTexts;
  single->setPartialCallback(singleTexts.callback());
  single->processChunk(speak({-1, -1}));
  single->processChunk(speak({200, 108}));
  single->processChunk(speak({-1, -1}));
  EXPECT_EQ(singleTexts.texts, (std::vector<std::string>{"h", "h"}));
  EXPECT_EQ(single->getPartialTranscript(), "h");
}

TEST_F(NemotronChunkTest, AFailedChunkKeepsItsTokensAndAdvancedCachesOnly) {
  if (testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "an ML program gives every output on every run; this decoder omits one on its third";
  }
  const Geometry g = geometry(Layout::single);
  auto recogniser =
      manager(Layout::single, {decoderDroppingCellFixture(g), jointDecisionFixture(g, JointBehaviour::neverBlank)});
  const auto before = recogniser->streamingState();
  EXPECT_EQ(processingFailure([&] { recogniser->processChunk(speak({3, 4})); }), "Decoder failed");
  const auto after = recogniser->streamingState();
  EXPECT_EQ(recogniser->accumulatedTokenIds(), (std::vector<int64_t>{3, 3}));
  EXPECT_NE(after.cacheChannel, before.cacheChannel);
  EXPECT_EQ(after.cacheLen->int32At(0), 1);
  EXPECT_NE(after.melCache, nullptr);
  EXPECT_EQ(after.lastToken, before.lastToken);
  EXPECT_EQ(after.hState, before.hState);
  EXPECT_EQ(after.cState, before.cState);
  EXPECT_EQ(recogniser->processedChunks(), 0);
}

TEST_F(NemotronChunkTest, ModelsMissingOutputsFailWithTheirTexts) {
  // An encoder that returns no "encoded" (its caches still hand over).
  auto legacyEncoder = legacyEncoderFixture(geometry(Layout::legacy));
  legacyEncoder.description.outputs.erase(legacyEncoder.description.outputs.begin());
  const std::string encodedEntry = "{\"encoded\": encoded,";
  legacyEncoder.source.replace(legacyEncoder.source.find(encodedEntry), encodedEntry.size(), "{");
  const fs::path folder = root.path() / "legacy-without-encoded";
  copyModelSet(Layout::legacy, folder);
  testing::writeModelBundle(folder / "encoder", legacyEncoder);
  NemotronStreamingAsrManager legacy(nullptr, std::nullopt);
  legacy.loadModels(folder);
  EXPECT_EQ(processingFailure([&] { legacy.processChunk(speak({3, 4})); }), "Encoder failed to produce output");
  EXPECT_EQ(legacy.streamingState().cacheLen->int32At(0), 1);

  EncoderOptions options = stepEncoder(Layout::stateful);
  options.stateful = true;
  options.dropOutput = "encoded";
  auto single = manager(Layout::stateful, {encoderFixture(geometry(Layout::stateful), options)});
  EXPECT_EQ(processingFailure([&] { single->processChunk(speak({3, 4})); }),
            "Encoder failed to produce encoded output");

  // Without models nothing runs.
  NemotronStreamingAsrManager empty(nullptr, std::nullopt);
  EXPECT_TRUE(failsNotInitialized([&] { empty.processChunk(speak({3, 4})); }));
}

TEST_F(NemotronChunkTest, PromptVectors) {
  auto recogniser = loadedManager(Layout::single);
  // The configured language, cached until the language changes.
  const auto english = recogniser->createPromptVector();
  EXPECT_EQ(english->shape(), (std::vector<int64_t>{1, 24}));
  EXPECT_EQ(english->floatAt(6), 1.0f);
  EXPECT_EQ(recogniser->createPromptVector(), english);
  recogniser->setTargetLanguage("ar");
  const auto arabic = recogniser->createPromptVector();
  EXPECT_NE(arabic, english);
  EXPECT_EQ(arabic->floatAt(0), 1.0f);
  EXPECT_EQ(testing::floatValues(*arabic), [] {
    std::vector<float> values(24, 0.0f);
    values[0] = 1.0f;
    return values;
  }());

  // Without a chosen or configured language: "auto", which this dictionary lacks.
  auto config = recogniser->config();
  config.targetLang.reset();
  NemotronStreamingAsrManager fresh(nullptr, std::nullopt);
  NemotronTestAccess::setConfig(fresh, config);
  EXPECT_EQ(processingFailure([&] { fresh.createPromptVector(); }),
            "Unknown Nemotron prompt language 'auto'. Available: ar, bg, cs, da, de, el, en, es, et, fi, fr, hr");
  config.promptDictionary.clear();
  NemotronTestAccess::setConfig(fresh, config);
  EXPECT_EQ(processingFailure([&] { fresh.createPromptVector(); }),
            "Unknown Nemotron prompt language 'auto'. Available: ");
  config.promptDictionary = {{"auto", 24}};
  NemotronTestAccess::setConfig(fresh, config);
  EXPECT_EQ(processingFailure([&] { fresh.createPromptVector(); }), "Prompt index 24 for 'auto' is outside num_prompts=24");

  // The encoder receives it: chunks run with the prompt input.
  recogniser->processChunk(speak({3, 4}));
  EXPECT_EQ(recogniser->getPartialTranscript(), "cd");
}

TEST_F(NemotronChunkTest, ArrayUtilities) {
  namespace A = NemotronArrays;
  // "encoded_len" is capped by the frames the array has.
  const auto encoded = encodedFrames({1, 2, 3});
  MLDictionaryFeatureProvider outputs(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"encoded", encoded}, {"encoded_len", testing::int32Array({1}, {7})}});
  EXPECT_EQ(A::validEncoderFrameCount(outputs, *encoded), 3);
  outputs.set("encoded_len", MLFeatureValue(testing::int32Array({1}, {2})));
  EXPECT_EQ(A::validEncoderFrameCount(outputs, *encoded), 2);
  outputs.set("encoded_len", MLFeatureValue(testing::int32Array({1}, {-4})));
  EXPECT_EQ(A::validEncoderFrameCount(outputs, *encoded), 0);
  EXPECT_EQ(A::validEncoderFrameCount(MLDictionaryFeatureProvider(), *encoded), 3);

  // A backing smaller than a frame is refused and left as it was.
  auto small = testing::floatArray({1, 4, 1}, {9, 9, 9, 9});
  EXPECT_EQ(processingFailure([&] { A::copyEncoderStep(*encoded, 1, *small); }), "Encoder step backing is too small");
  EXPECT_EQ(testing::floatValues(*small), (std::vector<float>{9, 9, 9, 9}));
  // So is a frame the output does not have.
  auto step = MLMultiArray::make({1, 8, 1}, MLMultiArrayDataType::float32);
  EXPECT_EQ(processingFailure([&] { A::copyEncoderStep(*encoded, 3, *step); }),
            "Model output \"encoded\" has 3 frames, frame 3 was asked for");
  A::copyEncoderStep(*encoded, 2, *step);
  EXPECT_EQ(step->floatAt(0), 3.0f);
  EXPECT_EQ(A::extractEncoderStep(*encoded, 1)->floatAt(0), 2.0f);
  EXPECT_EQ(testing::floatValues(*A::sliceDecoderOutput(*testing::floatArray({1, 2, 2}, {1, 2, 3, 4}))),
            (std::vector<float>{1, 3}));
  EXPECT_EQ(processingFailure([&] { A::sliceDecoderOutput(*MLMultiArray::make({1, 2, 0}, MLMultiArrayDataType::float32)); }),
            "Model output \"decoder_out\" has no frames");

  // Padded audio keeps the first `count` samples, or pads with zeros.
  const std::vector<float> samples{1, 2, 3};
  EXPECT_EQ(testing::floatValues(*A::createPaddedAudioArray(samples, 2)), (std::vector<float>{1, 2}));
  EXPECT_EQ(testing::floatValues(*A::createPaddedAudioArray(samples, 5)), (std::vector<float>{1, 2, 3, 0, 0}));
  EXPECT_EQ(A::createAudioArray(samples)->shape(), (std::vector<int64_t>{1, 3}));

  // Backings for every array output of a model.
  auto recogniser = loadedManager(Layout::split);
  const auto backings = A::makeOutputBackings(*recogniser->models().jointDecision);
  ASSERT_EQ(backings.size(), 1u);
  EXPECT_EQ(backings.at("token_id")->shape(), (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(backings.at("token_id")->dataType(), MLMultiArrayDataType::int32);

  // Mel copies check the source's frames before writing.
  auto target = MLMultiArray::make({1, 4, 6}, MLMultiArrayDataType::float32);
  EXPECT_EQ(processingFailure([&] { A::copyMelFrames(*countingMel(4, 3), 1, *target, 0, 4, 4, "processed_signal"); }),
            "Model output \"processed_signal\" has 3 frames, fewer than the 5 to copy");
  EXPECT_EQ(testing::floatValues(*target), std::vector<float>(24, 0.0f));
}

TEST_F(NemotronChunkTest, ProfilingOneSingleEncoderChunk) {
  testing::SignpostRecorder signposts;
  auto recogniser = loadedManager(Layout::split);
  recogniser->setComponentProfilingEnabled(true);
  recogniser->processChunk(speak({3, -1}));
  const auto profile = recogniser->componentProfileSnapshot();
  EXPECT_EQ(profile.chunks, 1);
  EXPECT_EQ(profile.decodeSteps, 3);
  EXPECT_GE(profile.totalChunkTime, profile.audioInputTime + profile.preprocessorTime + profile.melInputTime +
                                        profile.encoderTime + profile.decodeLoopTime);
  EXPECT_GT(profile.encoderTime, 0.0);
  EXPECT_EQ(profile.jointTime, 0.0);
  // Frame 0: decoder, joint (3), decoder, joint (blank); frame 1: the cached decoder output,
  // joint (blank).
  EXPECT_EQ(signposts.trace(),
            (std::vector<std::string>{"+Nemotron.Chunk",          "+Nemotron.AudioInput",      "-Nemotron.AudioInput",
                                      "+Nemotron.Preprocessor",   "-Nemotron.Preprocessor",    "+Nemotron.MelInput",
                                      "-Nemotron.MelInput",       "+Nemotron.Encoder",         "-Nemotron.Encoder",
                                      "+Nemotron.DecodeLoop",     "+Nemotron.EncoderStepCopy", "-Nemotron.EncoderStepCopy",
                                      "+Nemotron.Decoder",        "-Nemotron.Decoder",         "+Nemotron.JointDecision",
                                      "-Nemotron.JointDecision",  "+Nemotron.Decoder",         "-Nemotron.Decoder",
                                      "+Nemotron.JointDecision",  "-Nemotron.JointDecision",   "+Nemotron.EncoderStepCopy",
                                      "-Nemotron.EncoderStepCopy", "+Nemotron.JointDecision",  "-Nemotron.JointDecision",
                                      "-Nemotron.DecodeLoop",     "-Nemotron.Chunk"}));
  for (const auto& event : signposts.events()) EXPECT_EQ(event.category, "PointsOfInterest");

  // Switching off clears the profile and stops the signposts; the legacy path adds nothing.
  recogniser->setComponentProfilingEnabled(false);
  EXPECT_EQ(recogniser->componentProfileSnapshot(), NemotronComponentProfile());
  signposts.clear();
  recogniser->processChunk(speak({4, 5}));
  EXPECT_TRUE(signposts.events().empty());
  auto legacy = loadedManager(Layout::legacy);
  legacy->setComponentProfilingEnabled(true);
  legacy->processChunk(speak({3, 4}));
  EXPECT_EQ(legacy->componentProfileSnapshot(), NemotronComponentProfile());
  EXPECT_TRUE(signposts.events().empty());
}

}  // namespace
}  // namespace sonmark
