#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::qwen3 {

// A tiny Qwen3-ASR folder with the real feature names, shapes and file layout, whose
// transcript a test chooses with the audio it speaks.
//
//   Encoder  "mel_input" [1, 128, 100] -> "audio_features" [1, 13, 1024]: every value is the
//            window's mean level, the mean over the frames that hold any non-zero bin (so the
//            zero padding of a short window does not count). Silence is -1.5; a tone is louder.
//   Decoder  "hidden_states" [1, L, 1024], "position_cos"/"position_sin" [1, L, 128],
//            "attention_mask" [1, 1, L, K] -> "logits" [1, 1, 151936], one-hot. States "calls"
//            (a call counter) and "audio" (what the prefill saw in channel 0 of its rows:
//            0 no audio rows, 1 quiet audio, 2 audio above -1.0). Text rows of the prompt are
//            -2.0 in the embeddings, so they never count as audio. The token of call c is
//            entry c of the script of that class:
//              loud  151704, "Hello", "Ġworld", 151645   -> "Hello world"
//              quiet 151704, "Ġquiet", 151645            -> "quiet"
//              none  151645                               -> ""
//            A decode call also checks that its input row is the embedding of the token before
//            it (channel 0 = (id mod 1000) / 1000); otherwise it answers "!" (id 0).
//   Files    "qwen3_asr_embeddings.bin" of the real size, sparse, with the header, the rows of
//            every prompt id and of the scripted tokens; "vocab.json" with a few byte-level
//            entries.

inline constexpr int64_t kHelloId = 9707;
inline constexpr int64_t kWorldId = 1879;
inline constexpr int64_t kQuietId = 17163;
inline constexpr int64_t kMismatchId = 0;

FixtureModel audioEncoderFixture();
FixtureModel decoderFixture();

// The channel-0 value a token's embedding row holds.
float embeddingLevel(int64_t id);

// "qwen3_asr_embeddings.bin" of the real size: sparse, with the header and the rows the
// fixtures use.
void writeEmbeddings(const std::filesystem::path& file);
std::string vocabularyJson();

// The whole folder; `packages` writes ".mlpackage" bundles instead of compiled ones.
void writeModelFolder(const std::filesystem::path& folder, bool packages = false);

// A 440 Hz tone at half scale, and silence.
std::vector<float> tone(double seconds);
std::vector<float> silence(double seconds);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::qwen3
