#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The four models of the offline diarizer and the PLDA psi vector.
class OfflineDiarizerModels {
 public:
  OfflineDiarizerModels(std::shared_ptr<MLModel> segmentationModel, std::shared_ptr<MLModel> fbankModel,
                        std::shared_ptr<MLModel> embeddingModel, std::shared_ptr<MLModel> pldaRhoModel,
                        std::vector<double> pldaPsi, double compilationDuration);

  const std::shared_ptr<MLModel>& segmentationModel() const { return segmentationModel_; }
  const std::shared_ptr<MLModel>& fbankModel() const { return fbankModel_; }
  const std::shared_ptr<MLModel>& embeddingModel() const { return embeddingModel_; }
  const std::shared_ptr<MLModel>& pldaRhoModel() const { return pldaRhoModel_; }
  const std::vector<double>& pldaPsi() const { return pldaPsi_; }
  // Seconds the whole load took.
  double compilationDuration() const { return compilationDuration_; }

  // Application Support / "Sonmark" / "Models".
  static std::filesystem::path defaultModelsDirectory();

  // Finds or downloads the diarizer repository under the root (default: defaultModelsDirectory())
  // and loads the models (FBANK on the CPU only) and the psi vector. `configuration` is not
  // consulted. Throws the download or load error unchanged, modelNotLoaded for a bundle missing
  // from the loaded set, and the psi errors of loadPLDAPsi.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                    const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                    const DownloadUtils::ProgressHandler& progressHandler = {});

  // The psi vector of "plda-parameters.json", looked for in the root, then in the repository
  // folder, then in "speaker-diarization-offline". Throws processingFailed when none exists, the
  // shape is wrong or the payload is empty; read and JSON errors unchanged.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& root);

 private:
  std::shared_ptr<MLModel> segmentationModel_;
  std::shared_ptr<MLModel> fbankModel_;
  std::shared_ptr<MLModel> embeddingModel_;
  std::shared_ptr<MLModel> pldaRhoModel_;
  std::vector<double> pldaPsi_;
  double compilationDuration_ = 0;
};

}  // namespace sonmark
