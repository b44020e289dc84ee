#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The streaming diarizer's two models and the time their load took.
struct DiarizerModels {
  std::shared_ptr<MLModel> segmentationModel;
  std::shared_ptr<MLModel> embeddingModel;
  double compilationDuration = 0;

  // "pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc".
  static std::vector<std::string> requiredModelNames();
  // Application Support / "Sonmark" / "Models" / "speaker-diarization-coreml".
  static std::filesystem::path defaultModelsDirectory();
  // Low-precision GPU accumulation allowed; all compute units, or CPU and Neural Engine when the
  // environment has "CI".
  static MLModelConfiguration defaultConfiguration();

  // Loads from the "speaker-diarization-coreml" folder under the parent of `directory` (default:
  // defaultModelsDirectory()), downloading what is missing; on a failure deletes that folder and
  // tries once more. Throws the second failure, or modelDownloadFailed when a model is missing.
  static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::ProgressHandler& progressHandler = {});
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                         const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                         const DownloadUtils::ProgressHandler& progressHandler = {});
  static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                             const DownloadUtils::ProgressHandler& progressHandler = {});
  // Two bundles already on disk; their load errors are passed on.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<MLModelConfiguration>& configuration = std::nullopt);
};

}  // namespace sonmark
