#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Sonmark/ASR/Cohere/CohereTranscribeAsrError.h"
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrManifest.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The compute units of each stage; the cached decoder runs on the decoder's units.
struct CohereTranscribeComputeConfiguration {
  MLComputeUnits frontend = MLComputeUnits::all;
  MLComputeUnits encoder = MLComputeUnits::all;
  MLComputeUnits crossKV = MLComputeUnits::all;
  MLComputeUnits decoder = MLComputeUnits::all;

  CohereTranscribeComputeConfiguration(MLComputeUnits frontend, MLComputeUnits encoder, MLComputeUnits crossKV,
                                       MLComputeUnits decoder)
      : frontend(frontend), encoder(encoder), crossKV(crossKV), decoder(decoder) {}
  explicit CohereTranscribeComputeConfiguration(MLComputeUnits uniform)
      : frontend(uniform), encoder(uniform), crossKV(uniform), decoder(uniform) {}

  static CohereTranscribeComputeConfiguration sequentialGPU() {
    return CohereTranscribeComputeConfiguration(MLComputeUnits::cpuAndGPU);
  }
  // The encoder on CPU and GPU, the other stages on CPU and Neural Engine.
  static CohereTranscribeComputeConfiguration aneSmall() {
    return {MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
            MLComputeUnits::cpuAndNeuralEngine};
  }

  // The stages are not all on the same units.
  bool usesSplitCompute() const { return frontend != encoder || frontend != crossKV || frontend != decoder; }

  bool operator==(const CohereTranscribeComputeConfiguration&) const = default;
};

// A loaded Cohere bundle: every stage model, checked against the manifest. Immutable once made;
// copies share the models.
struct CohereTranscribeAsrModels {
  std::shared_ptr<MLModel> frontend;
  std::shared_ptr<MLModel> encoder;
  std::shared_ptr<MLModel> decoder;
  std::shared_ptr<MLModel> crossKVProjector;  // null unless the manifest has "cross_kv_projector"
  std::shared_ptr<MLModel> cachedDecoder;     // null unless the manifest has "decoder_cached"
  CohereTranscribeAsrManifest manifest;
  CohereTranscribeComputeConfiguration computeConfiguration;

  static constexpr const char* manifestFile = "coreml_manifest.json";

  // Reads the manifest, loads every stage package it names through the compiled-model cache,
  // each with its own units, and checks the models against the manifest. Throws
  // CohereTranscribeAsrError, or a file-system or model error of compiling or loading unchanged.
  // Nothing is downloaded.
  static CohereTranscribeAsrModels load(const std::filesystem::path& folder,
                                        const CohereTranscribeComputeConfiguration& computeConfiguration);
  static CohereTranscribeAsrModels load(const std::filesystem::path& folder, MLComputeUnits computeUnits);

  // Whether the folder holds every package its manifest names (the legacy file list when the
  // manifest cannot be read). Compiled models play no part. Never throws.
  static bool modelsExist(const std::filesystem::path& folder);

  // The compiled-model cache of a bundle folder: Caches/Sonmark/CompiledCohereModels/leaf-hash.
  static std::filesystem::path compiledArtifactsDirectory(const std::filesystem::path& folder);
  // The compiled model of a package, compiled under the cache's lock when absent. Blocks.
  static std::filesystem::path compiledModelURL(const std::filesystem::path& package,
                                                const std::filesystem::path& cacheRoot, MLComputeUnits computeUnits);
  static std::string fnv1a64(std::string_view text);
};

}  // namespace sonmark
