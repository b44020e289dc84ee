#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsConstants.h"

namespace sonmark {

// Puts the PocketTTS repository on disk: the generation models and constants, the Mimi encoder
// on demand, and single voice prompts.
struct PocketTtsResourceDownloader {
  // `directory` (default: the speech-synthesis cache root) + "/Models/pocket-tts", downloaded
  // when a required entry is missing.
  static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});
  // The repository folder's "mimi_encoder.mlmodelc", after the whole model set.
  static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
  static std::shared_ptr<const PocketTtsConstantsBundle> ensureConstants(const std::filesystem::path& repository);
  // "<cleaned voice>_audio_prompt.bin" in "constants_bin", fetched with one plain GET when absent.
  static PocketTtsVoiceData ensureVoice(const std::string& voice, const std::filesystem::path& repository);
  // The repository folder for a cache root (nothing is created).
  static std::filesystem::path repositoryFolder(const std::optional<std::filesystem::path>& directory);
};

// The loaded PocketTTS models, constants and voices of one cache root. Loads and downloads run
// outside the store's lock; overlapping loads of one folder wait for each other.
class PocketTtsModelStore {
 public:
  explicit PocketTtsModelStore(std::optional<std::filesystem::path> directory = std::nullopt);

  // Loads what is missing of the four generation models and the constants; the store counts as
  // loaded only when all of them are present.
  void loadIfNeeded();
  std::shared_ptr<MLModel> condStep() const;
  std::shared_ptr<MLModel> flowlmStep() const;
  std::shared_ptr<MLModel> flowDecoder() const;
  std::shared_ptr<MLModel> mimiDecoder() const;
  std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
  std::filesystem::path repoDir() const;
  // Cached by the name exactly as asked; fetched on a miss.
  PocketTtsVoiceData voiceData(const std::string& voice);

  void loadMimiEncoderIfNeeded();
  std::shared_ptr<MLModel> mimiEncoder() const;
  bool isMimiEncoderAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

  const std::optional<std::filesystem::path>& directory() const { return directory_; }

 private:
  struct State {
    std::shared_ptr<MLModel> condStep;
    std::shared_ptr<MLModel> flowlmStep;
    std::shared_ptr<MLModel> flowDecoder;
    std::shared_ptr<MLModel> mimiDecoder;
    std::shared_ptr<MLModel> mimiEncoder;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::map<std::string, PocketTtsVoiceData> voiceCache;
    std::optional<std::filesystem::path> repoDirectory;

    bool loaded() const { return condStep && flowlmStep && flowDecoder && mimiDecoder && constants; }
  };

  const std::optional<std::filesystem::path> directory_;
  Guarded<State> state_;
};

}  // namespace sonmark
