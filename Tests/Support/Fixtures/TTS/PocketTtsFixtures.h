#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::pockettts {

// PocketTTS models with the real feature names, small states and predictable outputs.
//   "cond_step": caches pass on; conditioning[0, 0, 0] goes to cache j at
//       [0, 0, position j, 0, 0]; every position + 1.
//   "flowlm_step": the same for the caches and positions; a step counter lives in cache5 at
//       [1, 0, 511, 15, 63] (zero after every prefill). "var_2582" = counter + "bos_emb"[0], so
//       the EOS logit rises by one per step; "input" [1, 1, 1024] holds the sequence (NaN as 0)
//       in 0…31 and the counter at 32.
//   "flow_decoder": velocity [1, 32] = (s, t, transformer_out[32], transformer_out[0], 0 …).
//   "mimi_decoder_v2": "var_821" [1, 1, 1920] holds the latent in 0…31 and the frame counter
//       (state "upsample_partial", + 1 per frame) at 32; every other state passes on.
//   "mimi_encoder": "audio" [1, 1, n] -> "conditioning" [1, n / 1920, 1024], every value of frame
//       f the mean of block f (or, in the 300-frame form, f).
// Text embedding row i starts with i; voice frame f of "alba" starts with 1000 + f.
inline constexpr const char* kRepoId = "Kestrane/pocket-tts-coreml";
inline constexpr int kCounterSlot[5] = {1, 0, 511, 15, 63};
inline constexpr float kNoEos = -1000.0f;

struct ModelOptions {
  std::string omitOutput = {};   // declared optional and never returned
  int omitFromFrame = -1;        // Mimi: "var_82" is returned only for frames before this
  bool float16Audio = false;     // Mimi: "var_821" as float16
  bool float16Conditioning = false;
  bool threeHundredFrames = false;  // encoder
};

FixtureModel condStepFixture(const ModelOptions& options = {});
FixtureModel flowlmStepFixture(const ModelOptions& options = {});
FixtureModel flowDecoderFixture(const ModelOptions& options = {});
FixtureModel mimiDecoderFixture(const ModelOptions& options = {});
FixtureModel mimiEncoderFixture(const ModelOptions& options = {});

// The states the fixture manifest lists (the 26 without the four offsets), each [1, 2] with
// values (i, i + 0.5) for entry i, but "upsample_partial" [1, 1] = 0.
std::vector<std::string> manifestStates();

// A SentencePiece model of single-character pieces: U+2581 then ASCII 33…126, so a text of n
// ASCII characters encodes to n + 1 tokens.
std::string tokenizerModelBytes();

struct RepositoryOptions {
  float bosOffset = kNoEos;  // "bos_emb"[0]
  int voiceFrames = 2;
  ModelOptions mimi = {};
  bool withEncoder = false;
  ModelOptions encoder = {};
  std::vector<std::string> voices{"alba"};
};

// A repository folder ("pocket-tts" layout): the four models, "constants_bin" with the constant
// files, manifest and tensor files and the voice prompts, and the encoder when asked.
void writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options = {});
// Only "constants_bin" (no models).
void writeConstants(const std::filesystem::path& folder, const RepositoryOptions& options = {});
std::string voicePromptBytes(int frames, float first = 1000.0f);

// The "pocket-tts-real" set: the real cache and state shapes, a 125-frame voice, and matrix
// products of width 1024 so that a frame costs tens of milliseconds; no end of speech.
FixtureModel realCondStepFixture();
FixtureModel realFlowlmStepFixture();
FixtureModel realFlowDecoderFixture();
FixtureModel realMimiDecoderFixture();
void writeRealRepository(const std::filesystem::path& folder);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::pockettts
