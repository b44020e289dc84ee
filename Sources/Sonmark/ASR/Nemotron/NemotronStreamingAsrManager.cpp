/*
 * Sets up the recogniser, resets its stream and gives callers views of its data. Each accessor
 * locks the mutex that guards what it reads and returns a copy: the operation lock for models,
 * decoder state and prompt language, the state lock for configuration, queue and tokens, the
 * profile lock for timings. Construction loads nothing, and a stream begins when makeStates()
 * builds its caches from the configuration.
 */
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"

#include <algorithm>

#include "Sonmark/ASR/ASRTypes.h"

namespace sonmark {

NemotronStreamingAsrManager::NemotronStreamingAsrManager(std::shared_ptr<MLModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : mlConfiguration_(configuration ? std::move(configuration) : defaultModelConfiguration()),
      requestedChunkSize_(requestedChunkSize),
      signposter_(AppLogger::defaultSubsystem(), Signposter::pointsOfInterest) {
  // The decoder starts from the blank token. The cache and decoder arrays are still null at this
  // point.
  state_.lastToken = static_cast<int32_t>(config_.blankIdx);
}

NemotronStreamingAsrManager::~NemotronStreamingAsrManager() = default;

std::shared_ptr<MLModelConfiguration> NemotronStreamingAsrManager::defaultModelConfiguration() {
  auto configuration = std::make_shared<MLModelConfiguration>();
  configuration->computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

NemotronStreamingConfig NemotronStreamingAsrManager::config() const {
  std::lock_guard lock(stateMutex_);
  return config_;
}

std::optional<std::string> NemotronStreamingAsrManager::activeTargetLanguage() const {
  // Waits for a running chunk or load, unlike config(). It must not be called from the partial
  // callback, which runs while the chunk still holds this lock.
  std::lock_guard operation(operationMutex_);
  return activeTargetLanguage_;
}

void NemotronStreamingAsrManager::setPartialCallback(TranscriptCallback callback) {
  std::lock_guard lock(stateMutex_);
  partialCallback_ = std::move(callback);
}

// Profiling

void NemotronStreamingAsrManager::setComponentProfilingEnabled(bool enabled) {
  std::lock_guard lock(profileMutex_);
  componentProfilingEnabled_.store(enabled);
  componentProfile_ = NemotronComponentProfile{};
}

NemotronComponentProfile NemotronStreamingAsrManager::componentProfileSnapshot() const {
  std::lock_guard lock(profileMutex_);
  return componentProfile_;
}

std::optional<Signposter::Interval> NemotronStreamingAsrManager::beginProfileInterval(const char* name) const {
  // Read without the profile lock, which is why the flag is atomic.
  if (!componentProfilingEnabled_.load()) return std::nullopt;
  return signposter_.beginInterval(name);
}

void NemotronStreamingAsrManager::endProfileInterval(const char* /*name*/,
                                                     std::optional<Signposter::Interval>& interval) const {
  // The interval carries the name it was opened with.
  if (interval) interval->end();
}

void NemotronStreamingAsrManager::addProfileTime(double NemotronComponentProfile::*field, double seconds) {
  std::lock_guard lock(profileMutex_);
  // The member pointer picks the stage, so one locked function serves all the timing fields.
  componentProfile_.*field += seconds;
}

// Prompt language

void NemotronStreamingAsrManager::setTargetLanguage(const std::string& language) {
  std::lock_guard operation(operationMutex_);
  // config_ changes only under the operation lock, which is held.
  if (!config_.runtimePrompt) {
    throw ASRError::processingFailed("Current Nemotron model does not expose a runtime prompt input");
  }
  // Both checks come before any change, so a rejected language leaves the former one and its
  // vector in use.
  if (config_.promptDictionary.count(language) == 0) {
    config_.throwUnknownPromptLanguage(language);
  }
  activeTargetLanguage_ = language;
  // The cached vector belongs to the former language; keeping it would go on prompting for that
  // one.
  promptVectorCache_.reset();
}

// Streams and states

NemotronStreamingAsrManager::StreamingState NemotronStreamingAsrManager::makeStates(
    const NemotronStreamingConfig& config, const MLModel* encoder) {
  const auto cacheType = config.encoderCacheFloat16 ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
  StreamingState states;
  if (config.encoderStateful) {
    // A stateful encoder gets its own state object in place of the channel cache array, and
    // cacheChannel stays null. Without an encoder both are null.
    if (encoder != nullptr) states.encoderState = encoder->makeState();
  } else {
    states.cacheChannel = MLMultiArray::make(config.cacheChannelShape, cacheType);
  }
  states.cacheTime = MLMultiArray::make(config.cacheTimeShape, cacheType);
  states.cacheLen = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  // Layers, batch of one, hidden size: the default 2 layers of 640 give [2, 1, 640].
  const std::vector<int64_t> lstm{config.decoderLayers, 1, config.decoderHidden};
  states.hState = MLMultiArray::make(lstm, MLMultiArrayDataType::float32);
  states.cState = MLMultiArray::make(lstm, MLMultiArrayDataType::float32);
  states.lastToken = static_cast<int32_t>(config.blankIdx);
  return states;
}

// The new states are built in full before the assignment, so a throw leaves the old ones whole.
// The mel cache is not set by makeStates() and so becomes null.
void NemotronStreamingAsrManager::resetStatesLocked() { state_ = makeStates(config_, models_.encoder.get()); }

void NemotronStreamingAsrManager::reset() {
  std::lock_guard operation(operationMutex_);
  {
    std::lock_guard lock(stateMutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
  }
  processedChunks_.store(0);
  try {
    resetStatesLocked();
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to reset states: ") + error.what());
  }
}

std::string NemotronStreamingAsrManager::transcriptLocked() const {
  if (tokenizer_ == nullptr) return "";
  // Language tags and other special pieces stay only in the legacy layout's text.
  return tokenizer_->decode(accumulatedTokenIds_, config_.modelLayout != NemotronModelLayout::legacy);
}

std::string NemotronStreamingAsrManager::getPartialTranscript() const {
  std::lock_guard lock(stateMutex_);
  return transcriptLocked();
}

NemotronStreamingAsrManager::Models NemotronStreamingAsrManager::models() const {
  std::lock_guard operation(operationMutex_);
  // The copied pointers keep these models alive even after a later load replaces them.
  return models_;
}

NemotronStreamingAsrManager::StreamingState NemotronStreamingAsrManager::streamingState() const {
  std::lock_guard operation(operationMutex_);
  // The pointers are copied, not the arrays, so writing to an array would change the running
  // stream.
  return state_;
}

std::vector<int64_t> NemotronStreamingAsrManager::accumulatedTokenIds() const {
  std::lock_guard lock(stateMutex_);
  return accumulatedTokenIds_;
}

std::size_t NemotronStreamingAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(stateMutex_);
  return audioBuffer_.size();
}

}  // namespace sonmark
