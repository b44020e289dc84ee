#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"
#include "Sonmark/ASR/Granite/GraniteTokenizer.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The audio encoder of one window length. Every key is required.
struct GranitePlusAudioWindowMeta {
  int64_t seconds = 0;
  int64_t samples = 0;
  // Feature frames of the audio model's input.
  int64_t frames = 0;
  // Audio embedding rows the model emits: the most placeholders a prompt may carry.
  int64_t audioTokens = 0;
  std::string package;
  // The first names the log-mel input ("input_features" when empty).
  std::vector<std::string> inputs;
  // The first names the audio embeddings ("audio_embeds" when empty).
  std::vector<std::string> outputs;

  static GranitePlusAudioWindowMeta fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
  bool operator==(const GranitePlusAudioWindowMeta&) const = default;
};

// "granite_plus_manifest.json". Every key is required; unknown keys are ignored.
struct GranitePlusManifest {
  std::string modelID;
  int64_t sampleRate = 0;
  int64_t nFFT = 0;
  int64_t winLength = 0;
  int64_t hopLength = 0;
  int64_t nMels = 0;
  int64_t featureFramesPerSecond = 0;
  std::string melFilters;
  // Only checked for presence; the tokenizer loads from "tokenizer.json".
  std::string tokenizer;
  std::string tokenEmbeddingPackage;
  std::string languageModelPackage;
  // Prompt and generated tokens together.
  int64_t maxSequenceLength = 0;
  // The most prompt ids a request may have.
  int64_t maxQueryLength = 0;
  int64_t audioTokenID = 0;
  int64_t eosTokenID = 0;
  int64_t defaultWindowSeconds = 0;
  // By window key: whole seconds followed by "s".
  std::map<std::string, GranitePlusAudioWindowMeta> windows;

  // Throws GraniteManifestDecodingError naming the key.
  static GranitePlusManifest fromJson(const nlohmann::json& json);
  static GranitePlusManifest decode(std::string_view text);
  nlohmann::json toJson() const;
  bool operator==(const GranitePlusManifest&) const = default;
};

// A loaded Granite Plus bundle: the audio encoder of the default window, the token-embedding
// model, the stateful language model, the manifest and the tokenizer. Nothing is downloaded.
struct GranitePlusAsrModels {
  std::shared_ptr<MLModel> audioModel;
  std::shared_ptr<MLModel> tokenEmbeddingModel;
  std::shared_ptr<MLModel> languageModel;
  GranitePlusManifest manifest;
  std::shared_ptr<const GraniteTokenizer> tokenizer;
  std::filesystem::path modelDirectory;
  MLComputeUnits computeUnits = MLComputeUnits::all;

  static constexpr const char* manifestFile = "granite_plus_manifest.json";

  // Manifest, tokenizer, the window key, then the audio, token-embedding and language models
  // one after another through the Granite package loader; the first failure ends the load.
  static GranitePlusAsrModels load(const std::filesystem::path& folder, MLComputeUnits computeUnits);
  // The manifest decodes and its mel filters, tokenizer, both model packages and every window
  // package exist (compiled folders do not count). Never throws.
  static bool modelsExist(const std::filesystem::path& folder);

  // The manifest in the shape the shared feature extractor is built from.
  GraniteAsrManifest featureManifest() const;
};

}  // namespace sonmark
