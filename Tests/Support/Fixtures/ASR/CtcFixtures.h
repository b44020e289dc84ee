#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::ctc {

// A tiny Parakeet CTC repository with the real bundle and feature names and one consistent
// token set in "vocab.json" and the tokenizer files.
//
// Token set: id 0 "<unk>", id 1 "▁", ids 2-27 "a"-"z", ids 28-53 "▁a"-"▁z"; the blank follows
// at 54 (the vocabulary's size), so the CTC head has 55 columns. The tokenizer lower-cases,
// marks words with "▁" and splits every word into "▁" + first letter, then single letters.
//
// Audio: every encoder frame is one block of 1280 samples whose constant level names the
// token with the top logit: (tokenId + 1) / 16384; silence is blank.
//   MelSpectrogram "audio" [1, 240000] f32, "audio_length" [1] i32
//                  -> "melspectrogram_features" [1, 1, 188] (block means), "mel_length" [1] i32
//   AudioEncoder   "melspectrogram_features", "mel_length", "input_1" [1, 1, 1, 1] f16
//                  -> "ctc_head_output" [1, 188, 55]: log-softmax of 10 at the spoken token

inline constexpr std::int64_t kSamplesPerFrame = 1280;
inline constexpr std::int64_t kVocabularySize = 54;
inline constexpr std::int64_t kBlankId = kVocabularySize;

std::string piece(std::int64_t id);
// The ids the fixture tokenizer gives `text` (lower-case letters and spaces).
std::vector<std::int64_t> tokenIds(const std::string& text);

// One block per token id; -1 is silence (blank).
std::vector<float> speakTokens(const std::vector<std::int64_t>& frames);

// Variants of the two bundles, for the ways real bundles differ.
struct BundleOptions {
  bool halfAudio = false;           // "audio" float16
  bool flatAudio = false;           // "audio" [240000]
  bool fourDimensionalMel = false;  // mel [1, 1, F, 1] with a wrong "mel_length" of 5; the
                                    // encoder then keeps only "mel_length" frames
  bool missingMel = false;          // the mel model names its output otherwise
  bool fourthQuarter = false;       // levels are the means of each block's last 320 samples,
                                    // which speakable Parakeet audio leaves silent
  enum class Head { logSoftmax, raw, transposed, half, int32, rank2, missing };
  // raw: "ctc_head_raw_output" logits beside a uniform "ctc_head_output"; transposed:
  // [1, 55, 1, F] as a non-contiguous view; rank2: [1, 5]; missing: neither head name.
  Head head = Head::logSoftmax;
};

FixtureModel melSpectrogramFixture(const BundleOptions& options = {});
FixtureModel audioEncoderFixture(const BundleOptions& options = {});

std::string vocabularyJson();
std::string tokenizerJson();
std::string tokenizerConfigJson();

// Both bundles, "vocab.json", "tokenizer.json" and "tokenizer_config.json" into `folder`.
void writeRepository(const std::filesystem::path& folder, const BundleOptions& options = {});

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::ctc
