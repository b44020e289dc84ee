#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::nemotron {

// Tiny Nemotron model sets, one folder per layout, with the real feature names of every
// interface, whose transcript a test chooses by writing audio ("speaking").
//
// Audio encoding. Every 1280-sample block (one encoder frame) holds one constant level:
// (token + 1) / 2048, or 0 for silence (blank).
//
// What the models do with it:
//   preprocessor  audio [1, n] -> mel [1, F, ceil(n / 160)]: every bin holds the mean of the
//                 frame's 160 samples ("processed_signal_length" = ceil(length / 160)).
//   encoder       reads its mel input [1, F, T] from frame C on (C = the cache region of its
//                 geometry, 0 for the first-chunk split encoder; the offline encoder has none)
//                 in blocks of 8 frames, and writes [1, D, (T - C) / 8]: channel 0 the token of
//                 each block's middle frames (-1 for silence), channel 1 the sum of the cache
//                 region, channel 2 the index of the prompt vector's 1 (runtime-prompt sets).
//                 "encoded_len" = min(frames, ceil(length / 8)). Every "_next"/"_out" cache is
//                 its input plus one, so hand-over shows; a stateful encoder adds one to its
//                 state "cache_last_channel".
//   decoder       "decoder" (legacy: "decoder_out") [1, hidden, 1] filled with the fed token,
//                 "h_out" = h_in + 1 (counts emissions), "c_out" filled with the fed token.
//   joint         "token_id" [1, 1, 1] (joint decision) or one-hot "logits" [1, blank + 1]:
//                 blank for silence and when the frame's token equals the fed token, else the
//                 frame's token. So each block's token comes out once, then blank.
//
// Vocabulary ("tokenizer.json", flat): ids 1-26 "a"-"z" (inside a word), 101-126 "▁a"-"▁z",
// 200 "<en>" (a special piece), every other id below the blank "▁tok<id>".

inline constexpr int64_t kSamplesPerBlock = 1280;
inline constexpr float kLevelScale = 2048.0f;
inline constexpr int64_t kBlank = 1024;

enum class Layout { legacy, legacyDefault, single, split, offline, stateful };

// The folder name of a layout's set in the fixture tool.
std::string setName(Layout layout);

// The geometry a set's "metadata.json" declares (legacyDefault: the built-in defaults).
struct Geometry {
  int64_t melFeatures = 4;
  int64_t chunkMelFrames = 16;
  int64_t preEncodeCache = 4;
  int64_t totalMelFrames = 20;
  int64_t initPreEncodeCache = 4;
  int64_t initTotalMelFrames = 20;
  int64_t encoderDim = 8;
  int64_t decoderHidden = 8;
  int64_t decoderLayers = 1;
  std::vector<int64_t> cacheChannelShape{1, 2, 4, 8};
  std::vector<int64_t> cacheTimeShape{1, 2, 8, 2};
  bool float16Caches = false;
  int64_t numPrompts = 0;  // > 0: the encoder takes "prompt_vector"
};
Geometry geometry(Layout layout);

// Samples of 16 kHz audio: one block per token (-1 for silence), back to back.
std::vector<float> speak(const std::vector<int64_t>& tokens);
// The piece of an id, ids reading as `text` (a-z and spaces), and what ids decode to.
std::string vocabularyPiece(int64_t id);
std::vector<int64_t> tokensForText(const std::string& text);
std::string tokenizerJson();

// Models. `C` in the comments above is `cache`; `total` is the mel input width.
FixtureModel preprocessorFixture(const Geometry& geometry, bool legacy, int64_t fixedSamples = 0);
FixtureModel legacyEncoderFixture(const Geometry& geometry);
struct EncoderOptions {
  std::string name = "encoder";
  int64_t cache = 4;
  int64_t total = 20;
  bool stateful = false;
  bool offline = false;       // "processed_signal" of any width, no cache inputs
  std::string dropOutput;     // leave out this output ("cache_last_time_next", …)
  bool noFrames = false;      // "encoded" with 0 frames
};
FixtureModel encoderFixture(const Geometry& geometry, const EncoderOptions& options);
FixtureModel decoderFixture(const Geometry& geometry, bool legacy = false);
// "c_out" is missing once two tokens have been emitted (the third call after a reset).
FixtureModel decoderDroppingCellFixture(const Geometry& geometry);
enum class JointBehaviour { speakable, alwaysBlank, neverBlank, tiedLogits };
FixtureModel jointDecisionFixture(const Geometry& geometry, JointBehaviour behaviour = JointBehaviour::speakable);
FixtureModel jointFixture(const Geometry& geometry, bool legacy = false,
                          JointBehaviour behaviour = JointBehaviour::speakable);

// Real geometry with real matrix products, for benchmarks: 128 mel bins, chunks of 112 frames
// after a cache of 9, an encoder of width 1024 over caches [1, 24, 70, 1024] and
// [1, 24, 1024, 8] (24 layers, each multiplying cache and new frames), a two-layer LSTM of 640
// and a joint 1024 + 640 -> 640 -> 1025. Random weights with a fixed seed; blank wins most steps.
// `legacy` writes the legacy interface (no metadata.json), else the single-encoder one with a
// joint decision network.
void writeRealGeometrySet(const std::filesystem::path& folder, bool legacy);
// Its models.
FixtureModel realPreprocessor(bool legacy);
FixtureModel realEncoder(bool legacy);
FixtureModel realDecoder(bool legacy);
FixtureModel realJoint(bool decision);

// Writes a layout's whole set into `folder`.
void writeModelSet(const std::filesystem::path& folder, Layout layout);
std::string metadataJson(Layout layout);

// The fixture tool's sets, one per layout.
std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::nemotron
