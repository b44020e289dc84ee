/*
 * Examines the state a recogniser holds around its streaming calls: what exists before any model
 * is loaded, what reset builds from the configuration, and how loaded layouts change the element
 * types and the place of the caches. It also covers switching the prompt language, where a refused
 * request must change nothing, and the JSON round trip of the timing profile. No audio is
 * processed here, so the results depend only on construction, loading and the setters.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "NemotronTestSupport.h"

namespace sonmark {
namespace {

using Layout = testing::nemotron::Layout;
using testing::nemotron::loadedManager;
using testing::nemotron::processingFailure;

TEST(NemotronStateTest, AFreshRecogniserHasNothingLoaded) {
  NemotronStreamingAsrManager manager(nullptr, std::nullopt);
  EXPECT_EQ(manager.getPartialTranscript(), "");
  // A null configuration passed to the constructor is replaced by a default with the same compute
  // units as defaultModelConfiguration().
  EXPECT_EQ(manager.mlConfiguration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(manager.config(), NemotronStreamingConfig());
  EXPECT_EQ(manager.streamingState().lastToken, 1024);
  EXPECT_EQ(manager.models().preprocessor, nullptr);
  EXPECT_EQ(manager.componentProfileSnapshot(), NemotronComponentProfile());
  EXPECT_EQ(NemotronStreamingAsrManager::defaultModelConfiguration()->computeUnits,
            MLComputeUnits::cpuAndNeuralEngine);
}

TEST(NemotronStateTest, ResetRecreatesTheStatesOfTheConfiguration) {
  // The built-in geometry, before anything is loaded.
  NemotronStreamingAsrManager fresh(nullptr, std::nullopt);
  // reset() needs no loaded model: the shapes below come from the default configuration.
  fresh.reset();
  auto state = fresh.streamingState();
  EXPECT_EQ(state.cacheChannel->shape(), (std::vector<int64_t>{1, 24, 70, 1024}));
  EXPECT_EQ(state.cacheChannel->dataType(), MLMultiArrayDataType::float32);
  // The last two axes are in the opposite order to the channel cache: 1024 comes before 8 here,
  // but after 70 there.
  EXPECT_EQ(state.cacheTime->shape(), (std::vector<int64_t>{1, 24, 1024, 8}));
  EXPECT_EQ(state.cacheLen->shape(), std::vector<int64_t>{1});
  EXPECT_EQ(state.cacheLen->int32At(0), 0);
  EXPECT_EQ(state.hState->shape(), (std::vector<int64_t>{2, 1, 640}));
  EXPECT_EQ(state.cState->shape(), (std::vector<int64_t>{2, 1, 640}));
  EXPECT_EQ(state.melCache, nullptr);
  EXPECT_EQ(state.encoderState, nullptr);
  EXPECT_EQ(state.lastToken, 1024);

  // Float16 caches.
  state = loadedManager(Layout::single)->streamingState();
  EXPECT_EQ(state.cacheChannel->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(state.cacheTime->dataType(), MLMultiArrayDataType::float16);
  // Only the two caches follow the float16 type; the h state stays float32 in the same set.
  EXPECT_EQ(state.hState->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(state.hState->shape(), (std::vector<int64_t>{1, 1, 8}));

  // A stateful encoder keeps its channel cache in a model state.
  state = loadedManager(Layout::stateful)->streamingState();
  EXPECT_EQ(state.cacheChannel, nullptr);
  // Has to be an ASSERT, since the next line dereferences the pointer. Only the channel cache
  // moves into the model state; the time cache remains an ordinary array.
  ASSERT_NE(state.encoderState, nullptr);
  EXPECT_EQ(state.encoderState->stateNames(), std::vector<std::string>{"cache_last_channel"});
  EXPECT_EQ(state.cacheTime->shape(), (std::vector<int64_t>{1, 2, 8, 2}));
}

TEST(NemotronStateTest, ResetNeverFailsAndLogsAStateFailure) {
  // Capture has to begin before reset(), as the log entry is the only sign of the failure: the
  // exception does not reach the caller.
  testing::ScopedLogCapture log;
  NemotronStreamingAsrManager manager(nullptr, std::nullopt);
  NemotronStreamingConfig broken;
  // A negative dimension cannot be allocated, so building the states fails. The configuration is
  // set directly, without loading a model.
  broken.cacheTimeShape = {1, -2, 3};
  NemotronTestAccess::setConfig(manager, broken);
  EXPECT_NO_THROW(manager.reset());
  bool logged = false;
  for (const auto& entry : log.sink().entries()) {
    // rfind with position 0 is a prefix test, which leaves the error text after the colon open.
    // Category and type must match too, so unrelated entries do not count.
    if (entry.category == "NemotronStreaming" && entry.type == LogSink::Type::error &&
        entry.message.rfind("Failed to reset states: ", 0) == 0) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(manager.processedChunks(), 0);
}

TEST(NemotronStateTest, TargetLanguages) {
  // Without a runtime prompt every language is refused, even a known one.
  auto legacy = loadedManager(Layout::legacy);
  EXPECT_EQ(processingFailure([&] { legacy->setTargetLanguage("en"); }),
            "Current Nemotron model does not expose a runtime prompt input");

  auto manager = loadedManager(Layout::single);
  EXPECT_EQ(manager->activeTargetLanguage(), std::optional<std::string>("en"));
  EXPECT_EQ(processingFailure([&] { manager->setTargetLanguage("xx"); }),
            "Unknown Nemotron prompt language 'xx'. Available: ar, bg, cs, da, de, el, en, es, et, fi, fr, hr");
  // The refused "xx" must leave the earlier choice in force, so the language is checked again
  // before a valid switch.
  EXPECT_EQ(manager->activeTargetLanguage(), std::optional<std::string>("en"));
  manager->setTargetLanguage("de");
  EXPECT_EQ(manager->activeTargetLanguage(), std::optional<std::string>("de"));
}

TEST(NemotronStateTest, TheProfileIsClearedWhenSwitched) {
  NemotronStreamingAsrManager manager(nullptr, std::nullopt);
  manager.setComponentProfilingEnabled(true);
  EXPECT_EQ(manager.componentProfileSnapshot(), NemotronComponentProfile());
  manager.setComponentProfilingEnabled(false);
  EXPECT_EQ(manager.componentProfileSnapshot(), NemotronComponentProfile());
}

TEST(NemotronStateTest, TheProfileIsJsonOfTwelveKeys) {
  NemotronComponentProfile profile;
  profile.chunks = 3;
  profile.decodeSteps = 40;
  profile.encoderTime = 0.25;
  const auto json = profile.toJson();
  // The size and the key loop work together: twelve entries and twelve distinct names found mean
  // that no other key is present.
  EXPECT_EQ(json.size(), 12u);
  for (const char* key : {"chunks", "decodeSteps", "audioInputTime", "preprocessorTime", "melInputTime", "encoderTime",
                          "encoderStepCopyTime", "decoderTime", "jointDecisionTime", "jointTime", "decodeLoopTime",
                          "totalChunkTime"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  // Counts must be written as integers and times as floating-point numbers, so that readers of the
  // JSON can tell them apart by type.
  EXPECT_TRUE(json["chunks"].is_number_integer());
  EXPECT_TRUE(json["encoderTime"].is_number_float());
  // Covers set fields as well as those left at their defaults, since the whole profile is
  // compared.
  EXPECT_EQ(NemotronComponentProfile::fromJson(json), profile);
  auto missing = json;
  // Every field removed counts as an error instead of reading as zero, shown here with jointTime.
  // Erasing from a copy keeps the complete JSON intact, and the base exception type leaves open
  // which JSON error is thrown.
  missing.erase("jointTime");
  EXPECT_THROW(NemotronComponentProfile::fromJson(missing), nlohmann::json::exception);
}

}  // namespace
}  // namespace sonmark
