#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GranitePlusAsrModels.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::granite::plus {

// A tiny Granite Plus bundle with the real feature names and element types, on the Granite NAR
// fixtures' front end (1600 Hz, 8 mel bands, 50 encoder frames per second) and tokenizer
// ("<|audio|>" is id 300, "<|end_of_text|>" id 303, the end of sequence).
//
// One window "7s" of 350 frames, so neighbours overlap 5 s and start 2 s apart. The audio
// model gives "audio_embeds" [1, 70, 16]: row r pools frames 5r … 5r + 4 (0.1 s) and holds 1 in
// element 0 and, when its loudest band m stands out of the window's floor (as in the NAR
// fixture), 1 in element 1 + m. The token-embedding table puts id i in element 15 of its row.
//
// The stateful language model reads the prompt once: each run of audio rows with one loud band
// m becomes the word of decode id m (" red" … " black"); when the prompt holds a "[" (only the
// timestamp instruction does), each word is followed by " [T:cs]" with cs = 10 × (last row of
// the run + 1), the run's end in the window. Then "<|end_of_text|>". Every call returns one-hot
// "logits" [1, 1, 304] of the next scripted token, or of "!" when its inputs are mis-plumbed:
// position ids other than past … past + q − 1, a causal mask other than the expected one, or a
// generation step whose embedding is not that of the token scripted before it.
inline constexpr const char* kAudioPackage = "granite_plus_audio_7s.mlpackage";
inline constexpr const char* kTokenEmbeddingPackage = "granite_plus_token_embedding.mlpackage";
inline constexpr const char* kLanguageModelPackage = "granite_plus_language_model.mlpackage";
inline constexpr int64_t kHidden = 16;
inline constexpr int64_t kVocabulary = 304;
inline constexpr int64_t kAudioTokenID = 300;
inline constexpr int64_t kEosTokenID = 303;

GranitePlusManifest manifest();
FixtureModel audioModel(const GranitePlusAudioWindowMeta& window);
FixtureModel tokenEmbeddingModel();
FixtureModel languageModel();

// The whole bundle: manifest, filter file, tokenizer files and the three packages.
void writeBundle(const std::filesystem::path& folder);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::granite::plus
