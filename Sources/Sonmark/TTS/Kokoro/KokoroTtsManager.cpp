/*
 * Owns the settings and readiness state around Kokoro synthesis and runs each request through
 * preprocessing, voice choice and the synthesizer. Initialisation must finish first: it registers
 * the models, obtains lexicon assets and voices, loads the models and only then marks the manager
 * available. A request copies what it needs from the shared fields under the mutex and then works
 * without it. Assets and voices already obtained are remembered, so later requests skip that work
 * until cleanup.
 */
#include "Sonmark/TTS/Kokoro/KokoroTtsManager.h"

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/AtomicFile.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TextFrontEnd/TtsTextPreprocessor.h"
#include "Sonmark/TTS/TtsConstants.h"
#include "Sonmark/TTS/TtsResourceDownloader.h"

namespace sonmark {

namespace {

std::string trimmed(const std::string& text) { return std::string(unicode::trimmingBlanksAndLineBreaks(text)); }

}  // namespace

// Members are initialised in declaration order, so the model cache reads `directory` before
// directory_ moves it away. Reordering those two fields would break this.
KokoroTtsManager::KokoroTtsManager(const std::string& defaultVoice, int defaultSpeakerId,
                                   std::optional<std::filesystem::path> directory,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : logger_("KokoroTtsManager"),
      modelCache_(directory ? std::make_shared<KokoroModelCache>(directory)
                            : (modelCache ? std::move(modelCache) : std::make_shared<KokoroModelCache>())),
      lexiconAssets_(std::make_shared<LexiconAssetManager>()),
      directory_(std::move(directory)),
      defaultVoice_(normalizeVoice(defaultVoice)),
      defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(customLexicon ? std::make_shared<const TtsCustomLexicon>(std::move(*customLexicon)) : nullptr) {}

std::string KokoroTtsManager::normalizeVoice(const std::string& voice) {
  const std::string voiceId = trimmed(voice);
  return voiceId.empty() ? std::string(TtsConstants::recommendedVoice) : voiceId;
}

bool KokoroTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isInitialized_;
}

std::string KokoroTtsManager::defaultVoice() const {
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

// A non-blank name wins, then the default speaker id, then a pick from the voice list by
// remainder: with 10 voices, id -13 gives magnitude 13 and index 3. The list must not be empty, as
// its size is the divisor.
std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice, int speakerId) const {
  if (voice) {
    if (std::string voiceId = trimmed(*voice); !voiceId.empty()) return voiceId;
  }
  std::lock_guard lock(mutex_);
  if (speakerId == defaultSpeakerId_) return defaultVoice_;
  // The magnitude as unsigned, so the most negative id has one too.
  const unsigned magnitude = speakerId < 0 ? 0u - static_cast<unsigned>(speakerId) : static_cast<unsigned>(speakerId);
  const auto& voices = TtsConstants::availableVoices();
  return std::string(voices[magnitude % voices.size()]);
}

void KokoroTtsManager::initialize(const std::set<std::string>& preloadVoices) {
  initialize(TtsModels::download({}, {}, directory_), preloadVoices);
}

// The models must be registered before loadModelsIfNeeded asks the cache for their variants. The
// flag is set last, so if a step throws during a first initialisation, isAvailable stays false.
void KokoroTtsManager::initialize(const TtsModels& models, const std::set<std::string>& preloadVoices) {
  {
    std::lock_guard lock(mutex_);
    ttsModels_ = models;
  }
  modelCache_->registerPreloadedModels(models);
  ensureAssets();
  preloadVoiceEmbeddings(preloadVoices);
  KokoroSynthesizer::loadSimplePhonemeDictionary();
  modelCache_->loadModelsIfNeeded(models.availableVariants());
  {
    std::lock_guard lock(mutex_);
    isInitialized_ = true;
  }
  logger_.notice("KokoroTtsManager initialized with provided models");
}

// The flag is set only after the assets arrive, so a failure is retried on the next call. Two
// threads may both find it unset and both ask for the assets.
void KokoroTtsManager::ensureAssets() {
  {
    std::lock_guard lock(mutex_);
    if (assetsReady_) return;
  }
  lexiconAssets_->ensureCoreAssets();
  std::lock_guard lock(mutex_);
  assetsReady_ = true;
}

// The name is recorded only after the embedding was obtained; an exception leaves it out and the
// next request tries again.
void KokoroTtsManager::ensureVoice(const std::string& voice) {
  {
    std::lock_guard lock(mutex_);
    if (ensuredVoices_.count(voice)) return;
  }
  TtsResourceDownloader::ensureVoiceEmbedding(voice);
  std::lock_guard lock(mutex_);
  ensuredVoices_.insert(voice);
}

void KokoroTtsManager::preloadVoiceEmbeddings(const std::set<std::string>& voices) {
  std::set<std::string> all = voices;
  // defaultVoice() takes the mutex itself, so this must run without holding it: the mutex is not
  // recursive.
  all.insert(defaultVoice());
  // Normalising here makes a blank name mean the recommended voice, and lets names that differ
  // only in outer blanks share one entry in ensuredVoices_.
  for (const auto& voice : all) ensureVoice(normalizeVoice(voice));
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeDetailed(const std::string& text, const Request& request) {
  if (!isAvailable()) throw TTSError::modelNotFound("Kokoro model not initialized");
  ensureAssets();
  const auto preprocessed = TtsTextPreprocessor::preprocessDetailed(text);
  const std::string sanitized = KokoroSynthesizer::sanitizeInput(preprocessed.text);
  const std::string voice = resolveVoice(request.voice, request.speakerId);
  ensureVoice(voice);
  std::shared_ptr<const TtsCustomLexicon> lexicon;
  {
    // The request holds its own pointer to the lexicon, so setCustomLexicon can replace it
    // meanwhile without changing or freeing the one in use.
    std::lock_guard lock(mutex_);
    lexicon = customLexicon_;
  }
  // The three scopes nest so that lexicon assets, model cache and custom lexicon are all in place
  // while the innermost call runs.
  return KokoroSynthesizer::withLexiconAssets(lexiconAssets_, [&] {
    return KokoroSynthesizer::withModelCache(modelCache_, [&] {
      return KokoroSynthesizer::withCustomLexicon(lexicon, [&] {
        return KokoroSynthesizer::synthesizeDetailed(sanitized, voice, request.voiceSpeed, request.variantPreference,
                                                     preprocessed.phoneticOverrides, request.deEss);
      });
    });
  });
}

std::vector<std::uint8_t> KokoroTtsManager::synthesize(const std::string& text, const Request& request) {
  return synthesizeDetailed(text, request).audio;
}

void KokoroTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile,
                                        const Request& request) {
  const auto audio = synthesizeDetailed(text, request).audio;
  // Renamed over the old file, so neither a failed synthesis nor a failed write loses it.
  writeFileAtomically(outputFile,
                      std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

void KokoroTtsManager::setDefaultVoice(const std::string& voice, int speakerId) {
  const std::string normalized = normalizeVoice(voice);
  // Done before locking, because ensureVoice locks too and may throw. The voice and its speaker id
  // then change together, so resolveVoice cannot pair a new id with the old voice.
  ensureVoice(normalized);
  std::lock_guard lock(mutex_);
  defaultVoice_ = normalized;
  defaultSpeakerId_ = speakerId;
}

void KokoroTtsManager::setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) {
  std::lock_guard lock(mutex_);
  customLexicon_ = lexicon ? std::make_shared<const TtsCustomLexicon>(std::move(*lexicon)) : nullptr;
}

std::optional<TtsCustomLexicon> KokoroTtsManager::currentCustomLexicon() const {
  std::lock_guard lock(mutex_);
  if (!customLexicon_) return std::nullopt;
  return *customLexicon_;
}

// New requests throw until initialize runs again. The default voice, custom lexicon and model
// cache object are kept, and a request already past the availability check carries on.
void KokoroTtsManager::cleanup() {
  std::lock_guard lock(mutex_);
  ttsModels_.reset();
  isInitialized_ = false;
  assetsReady_ = false;
  ensuredVoices_.clear();
}

}  // namespace sonmark
