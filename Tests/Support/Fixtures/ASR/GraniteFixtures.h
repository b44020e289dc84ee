#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"
#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing::granite {

// A tiny Granite NAR bundle with the real file names, feature names and element types.
//
// The window models scale the published 35 s and 60 s ones down to 2 s (balanced, package
// "granite_bpe_greedy_35s.mlpackage") and 3 s (speed, "granite_bpe_greedy_60s.mlpackage") at
// 1600 Hz: n_fft 32, win_length 24, hop_length 16, 8 mel bands, 50 encoder frames per second
// and 5 frames per output position. A window model takes "input_features" [1, frames, 16] f32
// and "attention_mask" [1, frames] i32 and gives "bpe_token_ids" [1, bpeFrames] i32 and
// "bpe_length" [1] i32 (valid frames / 5, rounded up). Each pooled frame's id is 1 + the index
// of its loudest mel band, or 0 (blank) when every band sits at the window's floor (within 1.0,
// four decades: what resampling leaves in silence stays blank). Band m sums
// two bins of its own, so a tone at toneFrequency(m) (75 + 100·m Hz) "speaks" id m + 1, which
// decodes as word m.
//
// The tokenizer is a byte-level BPE: ids 0–7 are the words " red", " orange", " yellow",
// " green", " blue", " indigo", " violet", " black"; ids 8–263 the 256 byte characters; merges
// for "hello" (267) and " world" (272); special tokens "<|audio|>" (300), "<|start_of_role|>"
// (301), "<|end_of_role|>" (302) and "<|end_of_text|>" (303). The filter file keeps the
// published name "granite_mel_filters_80x257_f32.bin" but holds 8 × 17 weights.

inline constexpr const char* kRepository = "Kestrane/granite-speech-4.1-2b-nar-coreml";
inline constexpr const char* kBalancedPackage = "granite_bpe_greedy_35s.mlpackage";
inline constexpr const char* kSpeedPackage = "granite_bpe_greedy_60s.mlpackage";
inline constexpr const char* kFilterFile = "granite_mel_filters_80x257_f32.bin";

void writeText(const std::filesystem::path& file, const std::string& text);
// Every `name` in a model's source becomes the decimal value.
void substitute(std::string& source, const std::string& name, int64_t value);

nlohmann::json tokenizerJson();
nlohmann::json tokenizerConfigJson();
GraniteAsrManifest manifest();
// n_mels × (n_fft / 2 + 1) weights, row-major by band.
std::vector<float> filterbank(int64_t nFFT = 32, int64_t nMels = 8);
void writeFilterFile(const std::filesystem::path& file, const std::vector<float>& weights);
FixtureModel windowModel(const GraniteWindowMeta& window, int64_t nMels = 8);

// The words of decode ids 0–7.
const std::vector<std::string>& words();
double toneFrequency(int64_t band);
struct SpokenWord {
  int64_t band = 0;
  double startSeconds = 0;
  double seconds = 0.3;
};
// Tones for the words over silence; at the manifest's 1600 Hz unless another rate is given.
std::vector<float> speak(const std::vector<SpokenWord>& words, double totalSeconds, double sampleRate = 1600.0);

// The whole bundle: manifest, filter file, tokenizer files and both window packages.
void writeBundle(const std::filesystem::path& folder);

std::vector<FixtureSet> fixtureSets();

}  // namespace sonmark::testing::granite
