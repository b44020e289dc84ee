#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::cohere {

// A tiny Cohere bundle with the manifest's feature names and shapes whose transcript a test
// chooses by the loudness of each chunk ("speaking").
//
// Geometry: 16 kHz, max_audio_samples 16000 (one second per chunk), 8 feature and 8 encoder
// frames, hidden width 4, caches [1, 1, L, 2], prompt [2, 3, 4, 5] (4 tokens).
//
//   Frontend   "audio" [1, 16000] f32, "audio_length" [1] i32
//              -> "features" [1, 4, 8] filled with the peak |sample| of the valid samples,
//                 "feature_length" [1] f32 = audio_length / 2000
//   Encoder    "input_features", "feature_length" -> "encoder_hidden_states" [1, 8, 4] filled
//              with the features' maximum, "encoder_length" [1] f32 = feature_length
//   Projector  "encoder_hidden_states" -> "cross_k", "cross_v" [1, 8, 4] (copies)
//   Decoders   the level is the largest value of channel 0 of the hidden states (cross keys for
//              the cached decoder) over the frames the cross-attention mask leaves open; the
//              word index k = round(level * 5), held to 0…3. The token at sequence position n
//              is tokenAt(k, n): the prompt's positions are EOS; at n = 4 "<|emo|>" (EOS for
//              silence, k = 0), at n = 5 the word ("▁alpha", "▁beta", "▁gamma" for k = 1, 2, 3),
//              then EOS.
//   Full       "encoder_hidden_states", "input_ids" [1, L] i32, "decoder_attention_mask" [1, L]
//              i32, "cross_attention_mask" [1, 1, 1, 8] T -> "logits" [1, L, V] T, one-hot,
//              row i predicting position i + 1.
//   Cached     "cross_k", "cross_v", "input_id" [1, 1] i32, "cache_k", "cache_v" [1, 1, L, 2] T,
//              "step" [1] i32, "cross_attention_mask" -> "logits" [1, V] T, "cache_k_out",
//              "cache_v_out". It writes (1, token) at the step's row of both caches and takes
//              n from the number of rows marked in the cache it was given plus this one, so a
//              wrong swap of the two cache sets changes the text.
// T is float16 with `half`, else float32.
//
// Faults on demand, in the TorchScript form (a program cannot raise): a chunk of peak 0.8 makes
// the encoder fail ("fixture encoder failure"), one of peak 1.0 the cached decoder ("fixture
// decoder failure"). The full decoder's logits are all zero when an unfilled position (mask 0)
// holds another id than the pad id (0 without one).
//
// Speaking: tones of peak 0.2, 0.4 and 0.6 say "alpha", "beta", "gamma"; silence says nothing.

inline constexpr int64_t kSampleRate = 16000;
inline constexpr int64_t kMaxAudioSamples = 16000;
inline constexpr int64_t kEncoderFrames = 8;
inline constexpr int64_t kHidden = 4;
inline constexpr int64_t kEosId = 1;
inline constexpr int64_t kPadId = 0;
inline constexpr int64_t kEmoId = 10;
inline constexpr int64_t kPromptLength = 4;

struct Options {
  int64_t decoderMaxLen = 32;
  bool half = false;             // "precision": "float16" and half-precision decoder arrays
  bool crossKV = true;           // "cross_kv_projector" and its package
  bool cachedDecoder = true;     // "decoder_cached" and its package
  bool eos = true;               // "eos_token_id" in the manifest
  float preemph = 0.0f;          // speaking needs the audio unchanged
  std::optional<int64_t> pad = kPadId;  // "pad_token_id", the full decoder's expected filler (else 0)
  // The cached decoder's inputs under other names ("xk", "xv" or "enc", "tok", "kc", "vc", "pos",
  // "xmask"), in the usual order.
  bool renamedCachedInputs = false;
};

struct Bundle {
  FixtureModel frontend, encoder, decoder, projector, cached;
  nlohmann::ordered_json manifest;
};

// The token at sequence position n for word index k (0 silence, 1-3 alpha-gamma).
int64_t tokenAt(int64_t k, int64_t n);
std::vector<std::string> vocabulary();

Bundle makeBundle(const Options& options = {});
// "coreml_manifest.json" and the packages the manifest names (the optional ones only when named).
void writeBundle(const std::filesystem::path& folder, const Bundle& bundle);
void writeBundle(const std::filesystem::path& folder, const Options& options = {});

// A tone of the given peak (440 Hz at `rate` Hz) of `count` samples.
std::vector<float> tone(float peak, int64_t count, int64_t rate = kSampleRate);
// 0.2 s of silence before each 0.5 s tone of the given peaks and after the last, at `rate` Hz:
// with the manifest's 0.5 s boundary search every chunk holds one tone and says one word.
std::vector<float> speak(const std::vector<float>& peaks, int64_t rate = kSampleRate);
// speak({0.2, 0.4, 0.6}): "alpha beta gamma".
std::vector<float> threeWords();

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::cohere
