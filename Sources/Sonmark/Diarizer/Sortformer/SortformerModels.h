#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonmark/Diarizer/Sortformer/SortformerModelGeometry.h"
#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The loaded Sortformer main model with its validated geometry and the six input arrays made
// once for it. Copies share the model and the arrays, so runMainModel must not run on two
// copies at once (the diarizer calls it under its lock).
class SortformerModels {
 public:
  struct MainModelOutput {
    // Cache, FIFO and chunk frames × speakers.
    std::vector<float> predictions;
    // Chunk encoder frames × pre-encoder dims.
    std::vector<float> chunkEmbeddings;
    // How many leading embedding frames are valid.
    std::int64_t chunkLength = 0;
  };

  // Checks the configuration and the model against it and allocates the inputs; throws the
  // first failure.
  SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> main, double compilationDuration);

  // A bundle on disk; anything not ending in "mlmodelc" (any case) is compiled first. A stop
  // request ends the load with CancellationError at its checkpoints.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                               std::stop_token token = {});
  // The configuration's variant bundle from the Sortformer repository, downloaded into
  // <cacheDirectory>/"sortformer" when missing (default root: Application Support/Sonmark/Models).
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                              MLComputeUnits computeUnits = MLComputeUnits::all,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
  // Low-precision GPU accumulation; CPU and Neural Engine when "CI" is set, else all units.
  static MLModelConfiguration defaultConfiguration();

  // One prediction for a chunk of frame-major mel rows and the state's cache and FIFO.
  // invalidState for inputs that do not fit; inferenceFailed for a missing or unreadable output.
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                               std::span<const float> spkcache, std::int64_t spkcacheLength,
                               std::span<const float> fifo, std::int64_t fifoLength,
                               const SortformerConfig& config) const;

  const std::shared_ptr<MLModel>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }
  const SortformerModelGeometry& geometry() const { return geometry_; }

 private:
  std::shared_ptr<MLModel> mainModel_;
  double compilationDuration_ = 0;
  SortformerModelGeometry geometry_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::shared_ptr<MLMultiArray> chunkArray_;
  std::shared_ptr<MLMultiArray> chunkLengthArray_;
  std::shared_ptr<MLMultiArray> fifoArray_;
  std::shared_ptr<MLMultiArray> fifoLengthArray_;
  std::shared_ptr<MLMultiArray> spkcacheArray_;
  std::shared_ptr<MLMultiArray> spkcacheLengthArray_;
};

}  // namespace sonmark
