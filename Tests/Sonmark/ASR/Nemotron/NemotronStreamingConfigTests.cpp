/*
 * Pins down how the text of a metadata.json becomes a NemotronStreamingConfig: which values are
 * defaulted, derived from others, overridden or refused. The accepting tests parse inline JSON
 * through read and compare fields of the result, with a table of small files for the precedence
 * rules. The rejecting test collects messages through processingFailure, which also checks the
 * error case. A last test takes the path through a real file on disk, so that fromFile and
 * fromJsonText are both exercised.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "NemotronTestSupport.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingConfig.h"

namespace sonmark {
namespace {

using Config = NemotronStreamingConfig;
using Layout = NemotronModelLayout;
using testing::nemotron::processingFailure;

// Parses from memory, with a bare file name where a real path would go. The parse errors expected
// further down contain that name.
Config read(const std::string& json) { return Config::fromJsonText(json, "metadata.json"); }

// A default-constructed config is not the same as a parsed empty file; the next test lists where
// they part. The sample counts follow from the duration: 1120 ms at 16 kHz is 1120 * 16 = 17920
// samples, and chunk and shift are equal, so consecutive chunks do not overlap.
TEST(NemotronStreamingConfigTest, DefaultsDescribeThe1120msLegacyModel) {
  const Config config;
  EXPECT_EQ(config.chunkSamples(), 17920);
  EXPECT_EQ(config.shiftSamples(), 17920);
  EXPECT_EQ(config.modelLayout, Layout::legacy);
  EXPECT_EQ(config.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
  EXPECT_TRUE(config.padAndDropPreencoded);
}

// Whole-object equality makes this test notice a parser default that drifts from the member
// default, whichever field it is. The two assignments are the accepted differences; 121 is the
// 112-frame chunk plus 9 frames of pre-encode cache.
TEST(NemotronStreamingConfigTest, AnEmptyObjectGivesTheDefaultsButTwo) {
  Config expected;
  expected.padAndDropPreencoded = false;
  expected.streamingChunkSizes = {121, 121};
  const Config config = read("{}");
  EXPECT_EQ(config, expected);
  // Already implied by the equality above, but spelled out so that the numbers are visible: a
  // shift of 112 mel frames at 10 ms each gives the 1120 ms.
  EXPECT_EQ(config.streamingShiftSizes, std::vector<int64_t>{112});
  EXPECT_EQ(config.chunkMs, 1120);
  EXPECT_FALSE(config.maxAudioSamples.has_value());
}

// Each row reads one file and checks what it is about.
TEST(NemotronStreamingConfigTest, EdgeCases) {
  // The check is a function rather than an expected config, so a row asserts just the fields its
  // rule touches and does not break when an unrelated default changes.
  struct Row {
    const char* name;
    const char* json;
    std::function<void(const Config&)> check;
  };
  const std::vector<Row> rows = {
      {"offline wins over split components",
       R"({"model_layout": "offline_encoder", "coreml": {"components": {"encoder_init": "a", "encoder_step": "b"}}})",
       [](const Config& c) { EXPECT_EQ(c.modelLayout, Layout::offlineEncoder); }},
      {"layout word is matched exactly", R"({"model_layout": "Offline_Encoder"})",
       [](const Config& c) { EXPECT_EQ(c.modelLayout, Layout::legacy); }},
      {"split components without shapes", R"({"coreml": {"components": {"encoder_init": "a", "encoder_step": "b"}}})",
       [](const Config& c) { EXPECT_EQ(c.modelLayout, Layout::splitEncoder); }},
      {"encoder component needs the step shape", R"({"coreml": {"components": {"encoder": "e"}}})",
       [](const Config& c) { EXPECT_EQ(c.modelLayout, Layout::legacy); }},
      {"encoder component with the step shape",
       R"({"coreml": {"components": {"encoder": "e"}}, "shapes": {"processed_signal_step": [1, 128, 121]}})",
       [](const Config& c) {
         // The same component without processed_signal_step stays legacy in the row before, so the
         // layout depends on both parts being present.
         EXPECT_EQ(c.modelLayout, Layout::singleEncoder);
         // No chunk length is given, so it is derived: 121 frames in the step shape less the
         // default cache of 9 leaves 112.
         EXPECT_EQ(c.chunkMelFrames, 112);
       }},
      {"a component of another type discards the map",
       R"({"coreml": {"components": {"encoder_init": "a", "encoder_step": 3}}})",
       [](const Config& c) { EXPECT_EQ(c.modelLayout, Layout::legacy); }},
      {"cache size list", R"({"streaming": {"pre_encode_cache_size": [9, 16]}})",
       [](const Config& c) {
         // The first entry serves the initial step and the second the later ones.
         EXPECT_EQ(c.initPreEncodeCache, 9);
         EXPECT_EQ(c.preEncodeCache, 16);
       }},
      {"cache size list with a key", R"({"streaming": {"pre_encode_cache_size": [9, 16]}, "pre_encode_cache": 4})",
       [](const Config& c) {
         // The separate key replaces the step value, 16 becoming 4, but leaves the initial value
         // from the list alone.
         EXPECT_EQ(c.initPreEncodeCache, 9);
         EXPECT_EQ(c.preEncodeCache, 4);
       }},
      {"empty cache size list", R"({"streaming": {"pre_encode_cache_size": []}, "pre_encode_cache": 5})",
       [](const Config& c) {
         // With no entry to take, both values come from the key, so an empty list acts like a
         // missing one.
         EXPECT_EQ(c.initPreEncodeCache, 5);
         EXPECT_EQ(c.preEncodeCache, 5);
       }},
      {"geometry from the step shape",
       R"({"shapes": {"processed_signal_step": [1, 80, 10]}, "coreml": {"components": {"encoder": "e"}},
           "pre_encode_cache": 9})",
       [](const Config& c) {
         // The shape is read as batch, mel features, frames. Ten frames less a cache of 9 leave a
         // chunk of one frame, the shift follows the chunk, and one frame lasts 10 ms.
         EXPECT_EQ(c.stepTotalMelFrames, 10);
         EXPECT_EQ(c.melFeatures, 80);
         EXPECT_EQ(c.chunkMelFrames, 1);
         EXPECT_EQ(c.shiftMelFrames, 1);
         EXPECT_EQ(c.chunkMs, 10);
       }},
      {"empty shift list", R"({"streaming": {"shift_size": []}, "chunk_mel_frames": 56})",
       [](const Config& c) {
         // The empty list is kept as given, while the shift itself falls back to the chunk length
         // of 56 rather than to the default of 112.
         EXPECT_TRUE(c.streamingShiftSizes.empty());
         EXPECT_EQ(c.shiftMelFrames, 56);
       }},
      {"shift list and chunk list", R"({"streaming": {"shift_size": [56, 64], "chunk_size": [65, 73]}})",
       [](const Config& c) {
         // The last entry of the list becomes the shift, and the duration follows it: 64 frames *
         // 10 ms = 640 ms. The chunk list is stored unchanged; its entries are the shifts plus 9.
         EXPECT_EQ(c.shiftMelFrames, 64);
         EXPECT_EQ(c.streamingChunkSizes, (std::vector<int64_t>{65, 73}));
         EXPECT_EQ(c.chunkMs, 640);
       }},
      {"fp16 in any case", R"({"encoder_cache_io": "fp16"})",
       [](const Config& c) { EXPECT_TRUE(c.encoderCacheFloat16); }},
      {"float16 in any case", R"({"encoder_cache_io": "Float16"})",
       [](const Config& c) { EXPECT_TRUE(c.encoderCacheFloat16); }},
      {"other cache texts", R"({"encoder_cache_io": "FLOAT32"})",
       [](const Config& c) { EXPECT_FALSE(c.encoderCacheFloat16); }},
      {"a number is no cache text", R"({"encoder_cache_io": 16})",
       [](const Config& c) { EXPECT_FALSE(c.encoderCacheFloat16); }},
      {"the coreml section wins", R"({"encoder_cache_io": "FP16", "coreml": {"encoder_cache_io": "FLOAT32"}})",
       [](const Config& c) { EXPECT_FALSE(c.encoderCacheFloat16); }},
      {"flexible audio", R"({"coreml": {"preprocessor_audio_flexible": true}, "max_audio_samples": 240000})",
       [](const Config& c) { EXPECT_FALSE(c.maxAudioSamples.has_value()); }},
      {"fixed audio", R"({"coreml": {"preprocessor_audio_flexible": false}, "max_audio_samples": 240000})",
       [](const Config& c) { EXPECT_EQ(c.maxAudioSamples, 240000); }},
      {"fixed audio from the shape", R"({"shapes": {"audio_signal": [1, 17920]}})",
       [](const Config& c) { EXPECT_EQ(c.maxAudioSamples, 17920); }},
      {"prompt dictionary", R"({"prompt_dictionary": {"en": 0, "de": 3.7, "fr": "x"}})",
       [](const Config& c) { EXPECT_EQ(c.promptDictionary, (std::map<std::string, int64_t>{{"en", 0}, {"de", 3}})); }},
      {"prompt dictionary of another form", R"({"prompt_dictionary": [1, 2]})",
       [](const Config& c) { EXPECT_TRUE(c.promptDictionary.empty()); }},
      {"one bad shape discards them all",
       R"({"shapes": {"processed_signal_step": [1, 80, 10], "encoded_step": "x"}, "coreml": {"components": {"encoder": "e"}}})",
       [](const Config& c) {
         // The step shape is valid on its own, yet 80 is not picked up, because the text under
         // encoded_step invalidates the whole map. Without the step shape the encoder component no
         // longer selects singleEncoder either.
         EXPECT_EQ(c.melFeatures, 128);
         EXPECT_EQ(c.modelLayout, Layout::legacy);
       }},
      {"too-short shapes count as missing",
       R"({"shapes": {"processed_signal_step": [1, 80], "processed_signal": [1], "encoded_step": [1]}})",
       [](const Config& c) {
         // Length is judged per value, not per shape: [1, 80] has no third entry, so the frame
         // count falls back to 121, but its second entry still supplies the 80 mel features.
         EXPECT_EQ(c.stepTotalMelFrames, 121);
         EXPECT_EQ(c.melFeatures, 80);
         EXPECT_EQ(c.maxMelFrames, 0);
         EXPECT_EQ(c.encoderDim, 1024);
       }},
      {"projected cache at the top", R"({"encoder_projected_kv_cache": true})",
       [](const Config& c) {
         // The projected cache switches on the stateful encoder as well, although the file never
         // mentions it. The next row shows that encoder_stateful itself has no effect at the top
         // level.
         EXPECT_TRUE(c.encoderStateful);
         EXPECT_TRUE(c.encoderProjectedKVCache);
       }},
      {"stateful only in the coreml section", R"({"encoder_stateful": true})",
       [](const Config& c) { EXPECT_FALSE(c.encoderStateful); }},
      {"integral floats are integers", R"({"chunk_mel_frames": 56.0, "shift_mel_frames": 56.5})",
       [](const Config& c) {
         // 56.0 has no fraction and is taken. 56.5 is neither rounded nor refused; it counts as
         // absent, so the shift follows the chunk and comes out as 56 too.
         EXPECT_EQ(c.chunkMelFrames, 56);
         EXPECT_EQ(c.shiftMelFrames, 56);
       }},
      {"values of other types fall back", R"({"mel_features": "80", "runtime_prompt": 1, "target_lang": 5})",
       [](const Config& c) {
         // A number in quotes is not converted, and 1 does not stand for true. Such values are
         // ignored without an error, unlike values of the right type that are out of range.
         EXPECT_EQ(c.melFeatures, 128);
         EXPECT_FALSE(c.runtimePrompt);
         EXPECT_FALSE(c.targetLang.has_value());
       }},
      {"shapes of the caches", R"({"shapes": {"cache_last_channel": [1, 2, 3, 4], "cache_last_time": [1, 2, 4, 3]}})",
       [](const Config& c) {
         EXPECT_EQ(c.cacheChannelShape, (std::vector<int64_t>{1, 2, 3, 4}));
         EXPECT_EQ(c.cacheTimeShape, (std::vector<int64_t>{1, 2, 4, 3}));
       }},
  };
  for (const Row& row : rows) {
    // Names the row in failures, since the assertions sit in lambdas far from this loop. An
    // exception from read would end the test here and leave the later rows unchecked.
    SCOPED_TRACE(row.name);
    row.check(read(row.json));
  }
}

// These files are valid JSON but describe impossible geometry, negative sizes or numbers too large
// to compute with. The caches of 130 and 122 frames exceed the 121-frame default step, the
// blank_idx values lie one past either 32-bit limit, and the huge frame counts and the shape with
// two factors of 2^40 would overflow 64-bit products.
TEST(NemotronStreamingConfigTest, FilesTheRecogniserCannotUseAreRejected) {
  const std::string invalid = "Invalid metadata.json format";
  for (const char* json : {
           R"([1, 2])",
           R"({"mel_features": 0})",
           R"({"chunk_mel_frames": -1})",
           R"({"shift_mel_frames": 0})",
           R"({"total_mel_frames": 0, "pre_encode_cache": 0})",
           R"({"step_total_mel_frames": 0, "total_mel_frames": 5})",
           R"({"init_total_mel_frames": -3})",
           R"({"streaming": {"shift_size": [56, 0]}})",
           R"({"pre_encode_cache": 130})",
           R"({"pre_encode_cache": -1})",
           R"({"streaming": {"pre_encode_cache_size": [122, 9]}})",
           R"({"blank_idx": 2147483648})",
           R"({"blank_idx": -2147483649})",
           R"({"chunk_mel_frames": 4611686018427387904})",
           R"({"shift_mel_frames": 1000000000000000000})",
           R"({"cache_channel_shape": [1, 1099511627776, 1099511627776, 8]})",
           R"({"cache_time_shape": [1, -24, 1024, 8]})",
           R"({"decoder_hidden": -640})",
           R"({"num_prompts": -1})",
       }) {
    EXPECT_EQ(processingFailure([&] { read(json); }), invalid) << json;
  }
  // Not JSON, or a JSON scalar at the top: a parse error naming the file.
  for (const char* json : {"{", "42", "\"text\"", "null", "true"}) {
    // An array at the top gives the format error above, whereas a bare scalar is reported like
    // broken JSON. Only the prefix is compared, because the rest is the parser's own wording.
    const auto message = processingFailure([&] { read(json); });
    EXPECT_EQ(message.rfind("Cannot parse metadata.json at metadata.json: ", 0), 0u) << json << ": " << message;
  }
  // Extremes that fit are accepted: blank_idx at the 32-bit bounds.
  EXPECT_EQ(read(R"({"blank_idx": 2147483647})").blankIdx, 2147483647);
}

TEST(NemotronStreamingConfigTest, FilesAreReadThroughTheModelFileReader) {
  testing::TemporaryDirectory folder;
  const auto file = folder.path() / "metadata.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // fromFile opens the path.
  std::ofstream(file) << R"({"chunk_ms": 560, "shift_mel_frames": 56, "chunk_mel_frames": 56})";
  EXPECT_EQ(Config::fromFile(file).chunkMs, 560);
  // A file that cannot be read is also a processingFailed error, and its message must tell the
  // user which file it was.
  const auto message = processingFailure([&] { Config::fromFile(folder.path() / "absent.json"); });
  EXPECT_NE(message.find("absent.json"), std::string::npos) << message;
}

}  // namespace
}  // namespace sonmark
