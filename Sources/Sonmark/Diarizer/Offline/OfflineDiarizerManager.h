#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerModels.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"

namespace sonmark {

// Who spoke when in a whole recording: segmentation and embedding extraction side by side over
// a stream of segmentation chunks, then agglomerative clustering, speaker-count constraints,
// VBx, centroids, assignment and segment reconstruction.
//
// prepareModels() and initialize() must not run while a process() call on the same manager
// does; once models are installed, process() calls may overlap.
class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }

  // Installs models obtained elsewhere, without prewarming or checking them.
  void initialize(OfflineDiarizerModels models);
  // Loads the models (default root: OfflineDiarizerModels::defaultModelsDirectory()), with one
  // purge-and-download fallback, installs and prewarms them. Does nothing when models are
  // installed, unless `forceRedownload`, which deletes the repository folder first. On failure
  // the second load's error is thrown and earlier models stay installed. `configuration` is not
  // consulted.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false);

  // Mono samples at the configured sample rate.
  DiarizationResult process(std::vector<float> audio);
  // Any sample source holding mono samples at the configured rate; `audioLoadingSeconds` is
  // reported in the timings.
  DiarizationResult process(std::shared_ptr<const StreamingAudioSampleSource> audioSource,
                            double audioLoadingSeconds);
  // An audio file, converted into a temporary file-backed source that is removed afterwards.
  DiarizationResult process(const std::filesystem::path& url);

 private:
  void purgeDiarizerRepo(const std::filesystem::path& root) const;
  void install(OfflineDiarizerModels models);
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(const MLModel& model) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;

  AppLogger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonmark
