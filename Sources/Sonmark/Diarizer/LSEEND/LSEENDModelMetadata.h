#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// Shapes of the six recurrent state tensors; the keys are the step model's state input names.
struct LSEENDStateShapes {
  std::vector<int64_t> encRetKv;
  std::vector<int64_t> encRetScale;
  std::vector<int64_t> encConvCache;
  std::vector<int64_t> decRetKv;
  std::vector<int64_t> decRetScale;
  std::vector<int64_t> topBuffer;

  // The metadata keys in the model's order, with the shapes.
  static const std::vector<std::string>& names();
  const std::vector<int64_t>& shape(std::size_t index) const;

  bool operator==(const LSEENDStateShapes&) const = default;
};

// The metadata JSON beside a step model. Decoding checks JSON types only (nlohmann's errors);
// validate() checks the values the front end and the engine divide by and size arrays with.
struct LSEENDModelMetadata {
  int64_t inputDim = 0;
  int64_t fullOutputDim = 0;
  int64_t realOutputDim = 0;
  int64_t encoderLayers = 0;
  int64_t decoderLayers = 0;
  int64_t encoderDim = 0;
  int64_t numHeads = 0;
  int64_t keyDim = 0;
  int64_t headDim = 0;
  int64_t encoderConvCacheLen = 0;
  int64_t topBufferLen = 0;
  int64_t convDelay = 0;
  int64_t maxNspks = 0;
  double frameHz = 0;
  int64_t targetSampleRate = 0;
  std::optional<std::string> computePrecision;
  LSEENDStateShapes stateShapes;
  std::optional<int64_t> sampleRate;
  std::optional<int64_t> winLength;
  std::optional<int64_t> hopLength;
  std::optional<int64_t> nFFT;
  std::optional<int64_t> nMels;
  std::optional<int64_t> contextRecp;
  std::optional<int64_t> subsampling;
  std::optional<std::string> featType;

  // Throws nlohmann's parse or type errors.
  static LSEENDModelMetadata fromJson(const nlohmann::json& json);
  static LSEENDModelMetadata fromJsonText(const std::string& text);

  // Throws LSEENDError::invalidMetadata naming the first field that breaks what the front end
  // and the engine rely on.
  void validate() const;

  int64_t resolvedSampleRate() const;
  int64_t resolvedWinLength() const;
  int64_t resolvedHopLength() const;
  int64_t resolvedFFTSize() const;
  int64_t resolvedContextRecp() const;
  int64_t resolvedMelCount() const;
  int64_t resolvedSubsampling() const;
  double streamingLatencySeconds() const;
};

void from_json(const nlohmann::json& json, LSEENDStateShapes& shapes);

// Where one step model and its metadata live.
struct LSEENDModelDescriptor {
  ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::defaultVariant;
  std::filesystem::path modelPath;  // ".mlmodelc" loads directly; anything else is compiled first
  std::filesystem::path metadataPath;

  // The variant's files under cacheDirectory (else Application Support/"Sonmark"/"Models") /
  // "ls-eend", downloaded first when one is missing. computeUnits is not used by the lookup.
  static LSEENDModelDescriptor loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                   const std::optional<std::filesystem::path>& cacheDirectory = {},
                                                   MLComputeUnits computeUnits = MLComputeUnits::all,
                                                   const DownloadUtils::ProgressHandler& progressHandler = {});
};

}  // namespace sonmark
