#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrModels.h"
#include "Sonmark/ASR/Qwen3/Qwen3RoPE.h"
#include "Sonmark/ASR/Qwen3/WhisperMelFeatures.h"

namespace sonmark {

// The Qwen3-ASR recogniser: up to about 38 s of 16 kHz mono audio in one pass. The log-mel
// spectrogram goes through the audio encoder one second at a time; the encoder frames take the
// place of placeholder tokens in a chat prompt, which the stateful decoder reads in one prefill
// call before it generates one token per call. Prompt and generated tokens must fit the
// decoder's cache of 512 positions.
//
// A lock covers the loaded bundle and the mel front end's scratch, never a model call, so
// transcriptions may overlap; each one has its own decoder state and arrays.
class Qwen3AsrManager {
 public:
  using MelSpectrogram = std::vector<std::vector<float>>;
  static constexpr int64_t defaultMaxNewTokens = 512;

  Qwen3AsrManager();
  virtual ~Qwen3AsrManager();
  Qwen3AsrManager(const Qwen3AsrManager&) = delete;
  Qwen3AsrManager& operator=(const Qwen3AsrManager&) = delete;

  // Loads the folder; on failure the previous bundle, if any, stays.
  void loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits = MLComputeUnits::all);

  // Automatic language detection.
  std::string transcribe(std::span<const float> audioSamples);
  // `language` is a code or an English name; one that is neither is logged and ignored.
  std::string transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                         int64_t maxNewTokens = defaultMaxNewTokens);
  virtual std::string transcribe(std::span<const float> audioSamples,
                                 std::optional<Qwen3AsrConfig::Language> language,
                                 int64_t maxNewTokens = defaultMaxNewTokens);
  // A ready spectrogram: 128 rows, one per mel bin, each with one value per frame; the number
  // of frames is the length of the first row, and shorter rows read as zeros past their end.
  std::string transcribe(const MelSpectrogram& melSpectrogram, const std::optional<std::string>& language,
                         int64_t maxNewTokens = defaultMaxNewTokens);

 private:
  std::shared_ptr<const Qwen3AsrModels> modelsSnapshot() const;
  // N encoder frames of 1024 floats, back to back.
  std::vector<float> encodeAudio(const MelSpectrogram& melSpectrogram, const Qwen3AsrModels& models) const;
  std::vector<int32_t> buildPromptTokens(int64_t numAudioFrames,
                                         std::optional<Qwen3AsrConfig::Language> language) const;
  // The prefill "hidden_states" [1, L, 1024]: the prompt's embeddings with the encoder frames
  // in place of the placeholders.
  std::shared_ptr<MLMultiArray> embedAndMerge(std::span<const int32_t> promptTokens,
                                              std::span<const float> audioFeatures,
                                              const Qwen3AsrModels& models) const;
  // Greedy tokens after the prompt, without the end token.
  std::vector<int64_t> generate(const std::shared_ptr<MLMultiArray>& hiddenStates, int64_t promptLength,
                                int64_t maxNewTokens, const Qwen3AsrModels& models) const;

  mutable std::mutex mutex_;
  std::shared_ptr<const Qwen3AsrModels> models_;
  const Qwen3RoPE rope_;
  WhisperMelSpectrogram melExtractor_;
};

}  // namespace sonmark
