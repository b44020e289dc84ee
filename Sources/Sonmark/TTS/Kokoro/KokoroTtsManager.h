#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/TTS/Kokoro/KokoroModelCache.h"
#include "Sonmark/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonmark/TTS/TextFrontEnd/LexiconAssetManager.h"
#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"
#include "Sonmark/TTS/TtsModels.h"

namespace sonmark {

// What one synthesis request asks for besides its text. `speakerId` picks the voice when
// `voice` is absent or blank.
struct KokoroTtsRequest {
  std::optional<std::string> voice;
  float voiceSpeed = 1.0f;
  int speakerId = 0;
  std::optional<KokoroVariant> variantPreference;
  bool deEss = false;
};

// The public entry point of Kokoro synthesis. Requests on one manager run side by side; its
// fields are guarded by one mutex that is never held across a download or a synthesis.
class KokoroTtsManager {
 public:
  using Request = KokoroTtsRequest;

  // With a directory, the given model cache is ignored and a new one made for that folder.
  explicit KokoroTtsManager(const std::string& defaultVoice = std::string("af_heart"), int defaultSpeakerId = 0,
                            std::optional<std::filesystem::path> directory = std::nullopt,
                            std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                            std::optional<TtsCustomLexicon> customLexicon = std::nullopt);

  bool isAvailable() const;
  // Downloads (or finds) every variant, then initialises with them.
  void initialize(const std::set<std::string>& preloadVoices = {});
  void initialize(const TtsModels& models, const std::set<std::string>& preloadVoices = {});

  std::vector<std::uint8_t> synthesize(const std::string& text, const Request& request = {});
  KokoroSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text, const Request& request = {});
  // Replaces a file at `outputFile` only once synthesis has succeeded, in one step: a write that
  // fails part-way leaves the earlier file intact. Throws the file system's error.
  void synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile, const Request& request = {});

  // Keeps the old voice when the new one's embedding cannot be obtained.
  void setDefaultVoice(const std::string& voice, int speakerId);
  void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon);
  std::optional<TtsCustomLexicon> currentCustomLexicon() const;
  void cleanup();

  std::string defaultVoice() const;
  const std::shared_ptr<KokoroModelCache>& modelCache() const { return modelCache_; }
  // The voice one request speaks with.
  std::string resolveVoice(const std::optional<std::string>& voice, int speakerId) const;

 private:
  static std::string normalizeVoice(const std::string& voice);
  void preloadVoiceEmbeddings(const std::set<std::string>& voices);
  void ensureAssets();
  void ensureVoice(const std::string& voice);

  AppLogger logger_;
  std::shared_ptr<KokoroModelCache> modelCache_;
  std::shared_ptr<LexiconAssetManager> lexiconAssets_;
  const std::optional<std::filesystem::path> directory_;

  mutable std::mutex mutex_;
  std::optional<TtsModels> ttsModels_;
  bool isInitialized_ = false;
  bool assetsReady_ = false;
  std::string defaultVoice_;
  int defaultSpeakerId_;
  std::set<std::string> ensuredVoices_;
  std::shared_ptr<const TtsCustomLexicon> customLexicon_;
};

}  // namespace sonmark
