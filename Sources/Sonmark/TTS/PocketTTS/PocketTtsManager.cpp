/*
 * Gives callers one entry point for speech synthesis and voice cloning, and delegates the work to
 * the model store, the synthesizer and the voice cloner. initialize has to succeed before
 * synthesis, because the synthesis paths go through begin, which throws until then. begin also
 * hands out the store and the voice, and the synthesizer then runs inside withModelStore with that
 * store. Cloning takes another path: it loads its encoder on demand and does not look at the
 * initialized flag. The flag and the default voice live together in state_ and are reached through
 * with.
 */
#include "Sonmark/TTS/PocketTTS/PocketTtsManager.h"

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsConstants.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsVoiceCloner.h"

namespace sonmark {

namespace {

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsManager");
  return instance;
}

}  // namespace

// Only creates the store; loading the models is left to initialize.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, std::optional<std::filesystem::path> directory)
    : modelStore_(std::make_shared<PocketTtsModelStore>(std::move(directory))),
      state_(State{std::move(defaultVoice), false}) {}

bool PocketTtsManager::isAvailable() const {
  return state_.with([](const State& state) { return state.isInitialized; });
}

void PocketTtsManager::initialize() {
  // Loading comes before the flag is set, so if it throws the manager stays unavailable and
  // initialize can be called again.
  modelStore_->loadIfNeeded();
  state_.with([](State& state) { state.isInitialized = true; });
  logger().notice("PocketTtsManager initialized");
}

// Checks the flag and picks the voice within one access to state_, so both come from the same
// moment. The voice is returned as a copy, so a later setDefaultVoice does not affect a call
// already under way.
std::pair<std::shared_ptr<PocketTtsModelStore>, std::string> PocketTtsManager::begin(
    const std::optional<std::string>& voice) const {
  return state_.with([&](const State& state) {
    if (!state.isInitialized) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return std::make_pair(modelStore_, voice.value_or(state.defaultVoice));
  });
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss) {
  return synthesizeDetailed(text, voice, temperature, deEss).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss) {
  // Called for the initialized check and the store. The voice it picks is ignored, since voiceData
  // takes its place.
  auto [store, unused] = begin(std::nullopt);
  return PocketTtsSynthesizer::withModelStore(std::move(store), [&] {
           return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss);
         }).audio;
}

// The named-voice path, which also backs the synthesize overload that returns only the audio
// bytes.
PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss) {
  auto [store, chosen] = begin(voice);
  // The lambda captures by reference, so it relies on being run before withModelStore returns.
  return PocketTtsSynthesizer::withModelStore(std::move(store), [&] {
    return PocketTtsSynthesizer::synthesize(text, chosen, temperature, std::nullopt, deEss);
  });
}

AsyncStream<PocketTtsSynthesizer::AudioFrame> PocketTtsManager::synthesizeStreaming(
    std::string_view text, const std::optional<std::string>& voice, float temperature) {
  // An uninitialized manager throws here, at the call itself, and not later through the stream.
  auto [store, chosen] = begin(voice);
  return PocketTtsSynthesizer::withModelStore(std::move(store), [&] {
    return PocketTtsSynthesizer::synthesizeStreaming(text, chosen, temperature, std::nullopt);
  });
}

AsyncStream<PocketTtsSynthesizer::AudioFrame> PocketTtsManager::synthesizeStreaming(std::string_view text,
                                                                                    const PocketTtsVoiceData& voiceData,
                                                                                    float temperature) {
  auto [store, unused] = begin(std::nullopt);
  return PocketTtsSynthesizer::withModelStore(std::move(store), [&] {
    return PocketTtsSynthesizer::synthesizeStreaming(text, voiceData, temperature, std::nullopt);
  });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& file,
                                        const std::optional<std::string>& voice, float temperature, bool deEss) {
  // The whole audio is produced in memory before the file is touched.
  const auto audio = synthesize(text, voice, temperature, deEss);
  // Renamed over the old file, so neither a failed synthesis nor a failed write loses it.
  saveFileAtomically(file, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
  logger().notice("Saved synthesized audio to: " + file.filename().string());
}

// Takes effect for later calls that name no voice. The name is not checked here, so an unknown one
// only shows up when it is used.
void PocketTtsManager::setDefaultVoice(std::string voice) {
  state_.with([&](State& state) { state.defaultVoice = std::move(voice); });
}

// Only clears the flag. The store is kept, and calls already past begin hold their own pointer to
// it and carry on. Synthesis is refused until initialize is called again.
void PocketTtsManager::cleanup() {
  state_.with([](State& state) { state.isInitialized = false; });
}

// Can be asked before initialize, as it consults the store alone.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
  // The encoder must be loaded before the store can clone; this makes the first clone the one that
  // pays for loading.
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
  modelStore_->loadMimiEncoderIfNeeded();
  return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const {
  PocketTtsVoiceCloner::saveVoice(voice, file);
}

// Saves before returning, so if the save throws the caller does not receive the cloned voice
// either.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& file) {
  auto voice = cloneVoice(audioFile);
  PocketTtsVoiceCloner::saveVoice(voice, file);
  return voice;
}

// Needs no loaded model. The result can be passed to the overloads that take voiceData.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) const {
  return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonmark
