#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonmark {

// The public entry of PocketTTS: one model store, a default voice, whole-text, file and
// streaming synthesis, and voice cloning. Syntheses run outside the manager's lock, side by
// side, and never take a seed.
class PocketTtsManager {
 public:
  explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                            std::optional<std::filesystem::path> directory = std::nullopt);

  bool isAvailable() const;
  // Downloads the repository when needed and loads the models and constants.
  void initialize();

  std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true);
  std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true);
  PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                           const std::optional<std::string>& voice = std::nullopt,
                                                           float temperature = PocketTtsConstants::temperature,
                                                           bool deEss = true);
  AsyncStream<PocketTtsSynthesizer::AudioFrame> synthesizeStreaming(
      std::string_view text, const std::optional<std::string>& voice = std::nullopt,
      float temperature = PocketTtsConstants::temperature);
  AsyncStream<PocketTtsSynthesizer::AudioFrame> synthesizeStreaming(std::string_view text,
                                                                    const PocketTtsVoiceData& voiceData,
                                                                    float temperature = PocketTtsConstants::temperature);
  // Replaces a file already at `file` only once synthesis has succeeded, in one step: a write
  // that fails part-way leaves the earlier file intact.
  void synthesizeToFile(std::string_view text, const std::filesystem::path& file,
                        const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature, bool deEss = true);

  void setDefaultVoice(std::string voice);
  void cleanup();

  bool isVoiceCloningAvailable() const;
  // Cloning needs no initialize(): it fetches and loads the encoder (and the model set) itself.
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
  void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
  PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& file);
  PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

  const std::shared_ptr<PocketTtsModelStore>& modelStore() const { return modelStore_; }

 private:
  struct State {
    std::string defaultVoice;
    bool isInitialized = false;
  };

  // The store after the initialised check, and the voice to use.
  std::pair<std::shared_ptr<PocketTtsModelStore>, std::string> begin(const std::optional<std::string>& voice) const;

  std::shared_ptr<PocketTtsModelStore> modelStore_;
  Guarded<State> state_;
};

}  // namespace sonmark
