/*
 * Turns audio samples into text with timed tokens by running the preprocessor, the encoder and
 * then the decoder with its joint model. The first two stages park their output in a map under a
 * fresh handle; the next stage takes the entry out, so a handle works once and an unused one has
 * to be discarded. Microphone and system each have a decoder state, which a call copies, decodes
 * on and may store back. mutex_ guards models, vocabulary, maps and states, and is released while
 * a model runs. Models must be installed with initialize before transcribing.
 */
#include "Sonmark/ASR/Parakeet/AsrManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "Sonmark/ASR/Parakeet/EncoderFrameView.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Sonmark/Foundation/MLArrayCache.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {
namespace {

// transcribeFrom rejects shorter audio; exactly 16000 samples pass.
constexpr int64_t kMinimumSamples = 16000;
constexpr int64_t kWindowSamples = ASRConstants::maxModelSamples;
constexpr int64_t kFrameSamples = ASRConstants::samplesPerEncoderFrame;
// Token timestamps and durations are counted in encoder frames, and this factor turns them into
// seconds.
constexpr double kFrameSeconds = 0.08;
const std::string kWordMarker = "\xE2\x96\x81";  // U+2581

// Copies the stretches between markers and puts one space in place of each three-byte marker, so
// two markers in a row give two spaces.
std::string replaceWordMarkers(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(kWordMarker, start)) != std::string::npos; start = at + kWordMarker.size()) {
    result.append(text, start, at - start);
    result += ' ';
  }
  result.append(text, start, std::string::npos);
  return result;
}

// Line breaks at the ends are kept, and text made up of nothing but spaces and tabs becomes empty.
std::string trimSpacesAndTabs(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Window length: rounded up to whole encoder frames when that still fits one window.
int64_t roundedWindowLength(int64_t count) {
  const int64_t rounded = (count + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
  // A count already on a frame boundary stays as it is, and so does one whose rounded value would
  // pass the window limit.
  return (rounded > count && rounded <= kWindowSamples) ? rounded : count;
}

// Places the samples at the front of a zero-filled buffer of at least one full window.
// windowLength must not be below the sample count, or the copy could run past the end; both
// callers pass the count itself or a value rounded up from it.
std::vector<float> paddedWindow(std::span<const float> samples, int64_t windowLength) {
  std::vector<float> padded(std::max<int64_t>(kWindowSamples, windowLength), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  return padded;
}

// Formats a run of ids for the debug log, for example [3, 5]. The caller keeps from + count within
// the list.
std::string listText(const std::vector<int64_t>& tokens, std::size_t from, std::size_t count) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < count; ++i) out << (i ? ", " : "") << tokens[from + i];
  out << ']';
  return out.str();
}

// Used for error text; the names come in whatever order featureNames gives them.
std::string joinedSortedNames(const MLFeatureProvider& provider) {
  std::string joined;
  for (const auto& name : provider.featureNames()) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace

// Both states start with two layers, the count decoderLayers also gives while no model set is
// installed. initialize replaces them with states sized for the actual set.
AsrManager::AsrManager(ASRConfig config)
    : config_(std::move(config)),
      microphoneDecoderState_(TdtDecoderState::make(2, logger_)),
      systemDecoderState_(TdtDecoderState::make(2, logger_)) {
  // Pre-fill the pool with the shapes every window asks for, without delaying construction.
  ThreadPool::shared().post([] {
    sharedMLArrayCache().prewarm({{{1, kWindowSamples}, MLMultiArrayDataType::float32},
                                  {{1}, MLMultiArrayDataType::int32},
                                  {{2, 1, ASRConstants::decoderHiddenSize}, MLMultiArrayDataType::float32}});
  });
  progressEmitter_.ensureSession();
}

AsrManager::~AsrManager() = default;

// MARK: Lifecycle

void AsrManager::initialize(const AsrModels& models) {
  logger_.info("Initializing AsrManager with provided models");
  // The new states are built before the lock is taken, so models, vocabulary and both states
  // change in one short step and a reader holding mutex_ never sees a mixture of two sets.
  const int64_t layers = decoderLayers(models);
  auto microphone = TdtDecoderState::make(layers, logger_);
  auto system = TdtDecoderState::make(layers, logger_);
  {
    std::lock_guard lock(mutex_);
    models_ = Models{models, models.preprocessor, models.encoder, models.splitEncoder, models.decoder, models.joint};
    vocabulary_ = models.vocabulary;
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  logger_.info("AsrManager initialized successfully with provided models");
}

// A set with a fused encoder needs no encoder of its own, because the preprocessor's output
// already serves as the encoder's. Other sets need the preprocessor and either a whole or a split
// encoder. Decoder and joint are required in both cases.
bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  if (!models_.decoder || !models_.joint) return false;
  if (models_.asrModels && !models_.asrModels->version.hasFusedEncoder()) {
    return models_.preprocessor && (models_.encoder || models_.splitEncoder);
  }
  return models_.preprocessor != nullptr;
}

// Two layers stand in while no set is installed, which lets resetState and cleanup build states
// without models.
int64_t AsrManager::decoderLayers(const std::optional<AsrModels>& models) {
  return models ? models->version.decoderLayers() : 2;
}

int64_t AsrManager::getDecoderLayers() const {
  std::lock_guard lock(mutex_);
  return decoderLayers(models_.asrModels);
}

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  return models_.asrModels;
}

std::map<int64_t, std::string> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

// The copy shares ownership of the models, so a call that is already running can finish with them
// after cleanup has emptied models_.
AsrManager::Models AsrManager::modelsSnapshot() const {
  std::lock_guard lock(mutex_);
  return models_;
}

// Returns a reference into the manager, so the caller must hold mutex_ for as long as it uses it.
// Any source other than system maps to the microphone state.
TdtDecoderState& AsrManager::stateField(AudioSource source) {
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

TdtDecoderState AsrManager::decoderState(AudioSource source) const {
  std::lock_guard lock(mutex_);
  return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

// Unlike decoderState, this goes through ownedCopy, so a caller may decode on the result without
// changing the stored arrays. The copy is made under the lock, so no swap can happen halfway
// through it.
TdtDecoderState AsrManager::ownedDecoderState(AudioSource source) const {
  std::lock_guard lock(mutex_);
  return (source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_).ownedCopy();
}

// Builds the decoder input for a single priming step: one target with value 0, a target length of
// 1 and the LSTM state passed in.
std::shared_ptr<MLFeatureProvider> AsrManager::prepareDecoderInput(const std::shared_ptr<MLMultiArray>& hiddenState,
                                                                   const std::shared_ptr<MLMultiArray>& cellState) const {
  auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  targets->setInt32(0, 0);
  auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  targetLength->setInt32(0, 1);
  return std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"targets", targets}, {"target_length", targetLength}, {"h_in", hiddenState}, {"c_in", cellState}});
}

// Primes one source by running the decoder once on a fresh state and storing what results. Decoder
// and layer count are read under one lock so that they belong to the same model set. If the
// prediction throws, the stored state stays as it was.
void AsrManager::initializeDecoderState(AudioSource source) {
  std::shared_ptr<MLModel> decoder;
  int64_t layers = 0;
  {
    std::lock_guard lock(mutex_);
    decoder = models_.decoder;
    layers = decoderLayers(models_.asrModels);
  }
  if (!decoder) throw ASRError::notInitialized();

  // Primed in arrays of its own and swapped in under the lock: a call still decoding from the
  // state it took never sees its values change.
  TdtDecoderState state = TdtDecoderState::make(layers, logger_);
  auto output = decoder->prediction(*prepareDecoderInput(state.hiddenState, state.cellState), predictionOptions_);
  state.update(*output);

  std::lock_guard lock(mutex_);
  stateField(source) = std::move(state);
}

// The microphone is primed first; if that throws, the system state is not touched.
void AsrManager::resetDecoderState() {
  initializeDecoderState(AudioSource::microphone);
  initializeDecoderState(AudioSource::system);
}

void AsrManager::resetDecoderState(AudioSource source) { initializeDecoderState(source); }

// Installs fresh states without running the decoder, so unlike resetDecoderState it also works
// when no models are installed.
void AsrManager::resetState() {
  const int64_t layers = getDecoderLayers();
  auto microphone = TdtDecoderState::make(layers, logger_);
  auto system = TdtDecoderState::make(layers, logger_);
  {
    std::lock_guard lock(mutex_);
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  // Clearing the pool is handed to a worker thread, so the caller does not wait for it.
  ThreadPool::shared().post([] { sharedMLArrayCache().clear(); });
}

void AsrManager::cleanup() {
  // The layer count has to be read before models_ is emptied, since afterwards it would fall back
  // to two.
  const int64_t layers = getDecoderLayers();
  auto microphone = TdtDecoderState::make(layers, logger_);
  auto system = TdtDecoderState::make(layers, logger_);
  {
    std::lock_guard lock(mutex_);
    models_ = Models{};
    // Handles still held by callers stop working here: using one afterwards throws, while
    // discarding it does nothing.
    preparedPreprocessorOutputs_.clear();
    preparedEncoderOutputs_.clear();
    microphoneDecoderState_ = std::move(microphone);
    systemDecoderState_ = std::move(system);
  }
  disableVocabularyBoosting();
  ThreadPool::shared().post([] { sharedMLArrayCache().clear(); });
  logger_.info("AsrManager resources cleaned up");
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() { return progressEmitter_.currentStream(); }

// MARK: Token text and preprocessor input

std::string AsrManager::normalizedTimingToken(const std::string& piece) { return replaceWordMarkers(piece); }

// Joins the raw pieces first and replaces the markers afterwards, so pieces without a marker
// attach to the word before them. Ids that are unknown or have an empty piece are left out of both
// text and timings. transcribeFrom passes no timings and uses just the text.
std::pair<std::string, std::vector<TokenTiming>> AsrManager::convertTokensWithExistingTimings(
    const std::vector<int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const {
  if (tokenIds.empty()) return {};
  std::lock_guard lock(mutex_);
  std::string joined;
  std::vector<TokenTiming> result;
  for (std::size_t i = 0; i < tokenIds.size(); ++i) {
    const auto entry = vocabulary_.find(tokenIds[i]);
    if (entry == vocabulary_.end() || entry->second.empty()) continue;
    joined += entry->second;
    // Timings are matched by position in tokenIds, not in the result. If the second of three ids
    // is unknown, the third still gets timings[2].
    if (i < timings.size()) {
      const auto& timing = timings[i];
      result.emplace_back(normalizedTimingToken(entry->second), tokenIds[i], timing.startTime, timing.endTime,
                          timing.confidence);
    }
  }
  return {trimSpacesAndTabs(replaceWordMarkers(joined)), std::move(result)};
}

// Fills an array borrowed from the shared pool with the audio and packs it with its length. On
// success the array leaves inside the provider, and whoever finishes with it must return it to the
// pool; on failure it is returned here. actualLength tells the model how much of a padded buffer
// counts.
std::shared_ptr<MLDictionaryFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<int64_t> actualLength) const {
  const auto count = static_cast<int64_t>(samples.size());
  auto audio = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::float32);
  try {
    float* destination = audio->float32Pointer();
    if (audio->isContiguous()) {
      std::copy(samples.begin(), samples.end(), destination);
    } else {
      // When the array's storage has gaps, each sample goes to its own computed offset, as a plain
      // copy would fill the gaps as well.
      for (int64_t i = 0; i < count; ++i) destination[audio->storageOffset(i)] = samples[i];
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->setInt32(0, static_cast<int32_t>(actualLength.value_or(count)));
    return std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio_signal", audio}, {"audio_length", length}});
  } catch (...) {
    sharedMLArrayCache().returnArray(audio);
    throw;
  }
}

// MARK: Transcription

ASRResult AsrManager::transcribe(std::span<const float> audioSamples, AudioSource source, std::stop_token token) {
  // Audio of exactly one window is not long, so it reports no progress; transcribeFrom draws the
  // same line.
  const bool reportsProgress = static_cast<int64_t>(audioSamples.size()) > kWindowSamples;
  if (reportsProgress) progressEmitter_.ensureSession();
  try {
    // The end state is not stored: both sources are primed afresh right after, and storing it
    // in between would hand it to an overlapping call as its starting state.
    TdtDecoderState state = ownedDecoderState(source);
    auto result = transcribeFrom(audioSamples, state, token);
    if (vocabBoostingEnabled()) result = applyVocabularyRescoring(result, audioSamples);
    // Every call starts from a fresh utterance, whichever source it named.
    initializeDecoderState(AudioSource::microphone);
    // Together with the line above, this means a transcription for one source also restarts the
    // other. A failure in either priming makes the whole call throw, although the text was ready.
    initializeDecoderState(AudioSource::system);
    if (reportsProgress) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    // The progress session is closed with the same error before it is rethrown, so the stream also
    // learns of the failure.
    if (reportsProgress) progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

// Carries decoder context from call to call: it starts from the source's stored state and stores
// the end state when done. With isolatedDecoderState it starts fresh and stores nothing. When two
// calls for one source overlap, the one that finishes last decides the stored state. A call that
// throws stores nothing.
ASRResult AsrManager::transcribeWithState(std::span<const float> audioSamples, AudioSource source,
                                          bool applyVocabularyBoosting, bool isolatedDecoderState,
                                          std::stop_token token) {
  // The call decodes in arrays of its own, so overlapping calls never write into each other's.
  TdtDecoderState state =
      isolatedDecoderState ? TdtDecoderState::make(getDecoderLayers(), logger_) : ownedDecoderState(source);
  auto result = transcribeFrom(audioSamples, state, token);
  if (applyVocabularyBoosting && vocabBoostingEnabled()) result = applyVocabularyRescoring(result, audioSamples);
  if (!isolatedDecoderState) {
    std::lock_guard lock(mutex_);
    stateField(source) = std::move(state);
  }
  return result;
}

// Runs the stages for audio that fits one window and hands anything longer to transcribeLongAudio.
// The state is the caller's and is updated in place by the decoder.
ASRResult AsrManager::transcribeFrom(std::span<const float> audioSamples, TdtDecoderState& state,
                                     std::stop_token token) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto count = static_cast<int64_t>(audioSamples.size());
  if (count < kMinimumSamples) throw ASRError::invalidAudioData();

  const auto start = std::chrono::steady_clock::now();
  // The chunk processor keeps its own decoder context; `state` stays as it was.
  if (count > kWindowSamples) return transcribeLongAudio(audioSamples, token);

  // The buffer is padded to a full window, while windowLength tells the models how much of it to
  // treat as audio.
  const int64_t windowLength = roundedWindowLength(count);
  const auto padded = paddedWindow(audioSamples, windowLength);
  const auto preprocessed = preparePreprocessorOutput(padded, windowLength, token);
  const auto encoded = prepareParakeetEncoderOutput(preprocessed, false, token);
  auto [hypothesis, encoderLength] =
      executeMLInferenceWithTimings(encoded, padded, windowLength, std::nullopt, state, 0, false, 0, token);
  // The time covers the three model stages but not the building of text and timings below.
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto text = convertTokensWithExistingTimings(hypothesis.ySequence, {}).first;
  auto timings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                    hypothesis.tokenDurations);
  const float confidence =
      resultConfidence(text, hypothesis.ySequence.size(), hypothesis.tokenConfidences, logger_);
  // The duration comes from the caller's sample count, so neither rounding nor padding lengthens
  // it.
  return ASRResult(std::move(text), confidence, static_cast<double>(count) / static_cast<double>(config_.sampleRate),
                   processingTime, std::move(timings));
}

float AsrManager::resultConfidence(const std::string& text, std::size_t tokenCount,
                                   const std::vector<float>& confidences, const AppLogger& logger) {
  if (unicode::trimmingBlanksAndLineBreaks(text).empty()) return 0.1f;
  if (confidences.empty() || confidences.size() != tokenCount) {
    logger.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0;
  for (float value : confidences) sum += value;
  const float mean = sum / static_cast<float>(confidences.size());
  // This test has to come before the clamp: comparisons with NaN are false, so min and max would
  // pass it through.
  if (std::isnan(mean)) return 1.0f;
  return std::max(std::min(mean, 1.0f), 0.1f);
}

PreparedParakeetPreprocessorHandle AsrManager::preparePreprocessorOutput(std::span<const float> paddedAudio,
                                                                         int64_t windowLength, std::stop_token token) {
  return preparePreprocessorOutput(paddedAudio, windowLength, false, token);
}

// Runs the preprocessor and parks its result under a new handle. Until the entry is stored, this
// method is responsible for the pooled audio array, so a missing model, a cancellation or a failed
// prediction returns it to the pool before the error goes on.
PreparedParakeetPreprocessorHandle AsrManager::preparePreprocessorOutput(std::span<const float> paddedAudio,
                                                                         int64_t windowLength, bool snapshotOutput,
                                                                         std::stop_token token) {
  auto input = preparePreprocessorInput(paddedAudio, windowLength);
  auto audio = input->multiArray("audio_signal");
  try {
    const auto preprocessor = modelsSnapshot().preprocessor;
    if (!preprocessor) throw ASRError::notInitialized();
    checkCancellation(token);
    std::shared_ptr<MLFeatureProvider> output = preprocessor->prediction(*input, predictionOptions_);
    if (snapshotOutput) output = AsrModels::snapshotFeatureProvider(*output);
    // The input is kept beside the output because prepareEncoderInput may have to take features
    // from it, and the audio array is kept so that it can be returned to the pool later.
    return storePreprocessorOutput({input, output, audio});
  } catch (...) {
    sharedMLArrayCache().returnArray(audio);
    throw;
  }
}

// Consumes an encoder handle and decodes its frames into tokens, updating decoderState. The entry
// is removed before any other check, so the handle is spent even when decoding fails, and a second
// call with it throws.
std::pair<TdtHypothesis, int64_t> AsrManager::executeMLInferenceWithTimings(
    const PreparedParakeetEncoderHandle& preparedEncoder, std::span<const float> paddedAudio,
    std::optional<int64_t> originalLength, std::optional<int64_t> actualAudioFrames, TdtDecoderState& decoderState,
    int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset, std::stop_token token,
    std::optional<int64_t> leftContextFrames) {
  ParakeetEncoderOutput stored;
  bool pronunciation = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = preparedEncoderOutputs_.find(preparedEncoder.id);
    if (found == preparedEncoderOutputs_.end()) {
      throw ASRError::processingFailed("Prepared encoder output is unavailable");
    }
    stored = std::move(found->second);
    preparedEncoderOutputs_.erase(found);
    pronunciation = pronunciationCustomizationEnabled_;
  }
  // The owned backings go back to the pool exactly once, whatever happens below.
  struct BackingReturn {
    // A reference suffices because this guard is declared after stored and is therefore destroyed
    // before it, on return and on a throw alike.
    std::vector<std::shared_ptr<MLMultiArray>>& arrays;
    ~BackingReturn() {
      for (auto& array : arrays) sharedMLArrayCache().returnArray(std::move(array));
    }
  } backingReturn{stored.ownedBackings};

  const auto encoder = stored.encoderOutput ? stored.encoderOutput->multiArray("encoder") : nullptr;
  if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
  const auto encoderLengthArray = stored.encoderOutput->multiArray("encoder_length");
  if (!encoderLengthArray) throw ASRError::processingFailed("Invalid encoder output length");
  const auto encoderSequenceLength = static_cast<int64_t>(encoderLengthArray->doubleAt(0));

  // An explicit frame count wins; failing that, the count is computed from the original length,
  // and without one from the padded buffer's size.
  const int64_t frames = actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(
      originalLength.value_or(static_cast<int64_t>(paddedAudio.size()))));

  const auto models = modelsSnapshot();
  if (pronunciation) {
    // The frames are as wide as the installed set's encoder (512 for 110m), not the default.
    const int64_t width = models.asrModels ? models.asrModels->version.encoderHiddenSize() : config_.encoderHiddenSize;
    // The capture happens before decoding, so the frames are kept even if the decoder then throws.
    captureEncoderFrames(encoder, encoderSequenceLength, frames, width, contextFrameAdjustment, globalFrameOffset);
  }

  if (!models.asrModels || !models.decoder || !models.joint) throw ASRError::notInitialized();
  const auto version = models.asrModels->version;
  // Changes go into a copy, so config_ keeps its own values for other model versions.
  ASRConfig decoderConfig = config_;
  decoderConfig.encoderHiddenSize = version.encoderHiddenSize();
  if (version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m) {
    // For these two versions TdtDecoderV2 is used just to adapt the configuration; decoding itself
    // runs through TdtDecoderV3 for every version.
    decoderConfig = TdtDecoderV2(decoderConfig).config;
  }
  TdtDecoderV3 decoder(decoderConfig, AppLogger("TDT"));
  auto hypothesis = decoder.decodeWithTimings(encoder, encoderSequenceLength, frames, *models.decoder, *models.joint,
                                              decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset,
                                              token, leftContextFrames);
  return {std::move(hypothesis), encoderSequenceLength};
}

// Extracts the features without holding the lock and then swaps them in. One result is kept, so
// each captured window replaces the one before it.
void AsrManager::captureEncoderFrames(const std::shared_ptr<MLMultiArray>& encoder, int64_t encoderSequenceLength,
                                      int64_t framesToDecode, int64_t hiddenSize, int64_t contextFrameAdjustment,
                                      int64_t globalFrameOffset) {
  auto captured = encoderFeatures(encoder, encoderSequenceLength, hiddenSize, framesToDecode, contextFrameAdjustment,
                                  globalFrameOffset);
  std::lock_guard lock(mutex_);
  lastPronunciationEncoderFeatures_ = std::move(captured);
}

// Decodes one chunk of a live stream from the source's stored state, then cuts away leading tokens
// that repeat the end of previousTokens. The removed part is returned in repeats, with its
// timestamps, confidences and durations, so the caller can still use it.
StreamingChunkResult AsrManager::transcribeStreamingChunk(std::span<const float> chunkSamples, AudioSource source,
                                                          const std::vector<int64_t>& previousTokens, bool isLastChunk,
                                                          std::stop_token token,
                                                          std::optional<int64_t> leftContextSamples) {
  TdtDecoderState state = ownedDecoderState(source);
  const auto count = static_cast<int64_t>(chunkSamples.size());
  // Rounding to whole encoder frames applies while there are no previous tokens; later chunks keep
  // their exact length.
  const int64_t windowLength = previousTokens.empty() ? roundedWindowLength(count) : count;
  const auto padded = paddedWindow(chunkSamples, windowLength);
  const auto preprocessed = preparePreprocessorOutput(padded, windowLength, token);
  const auto encoded = prepareParakeetEncoderOutput(preprocessed, false, token);
  // A frame that holds any new sample is new audio.
  const auto contextFrames = leftContextSamples ? std::optional<int64_t>(*leftContextSamples / kFrameSamples)
                                                : std::nullopt;
  auto [hypothesis, encoderLength] = executeMLInferenceWithTimings(encoded, padded, windowLength, std::nullopt, state,
                                                                   0, isLastChunk, 0, token, contextFrames);
  {
    // The state is stored before repeats are removed, so it reflects everything the decoder
    // emitted. An error in an earlier stage leaves the old state in place.
    std::lock_guard lock(mutex_);
    stateField(source) = std::move(state);
  }

  StreamingChunkResult result{std::move(hypothesis.ySequence), std::move(hypothesis.timestamps),
                              std::move(hypothesis.tokenConfidences), std::move(hypothesis.tokenDurations),
                              encoderLength, {}};
  if (!previousTokens.empty() && !result.tokens.empty()) {
    // With previous tokens ending in 5, 6, 7 and a chunk of 6, 7, 8, two tokens are removed:
    // repeats holds 6 and 7, and 8 remains. The last argument caps the number of new tokens
    // compared in one run at 12.
    auto [deduped, removed] = removeDuplicateTokenSequence(previousTokens, result.tokens, 12);
    const auto front = std::min<int64_t>(removed, static_cast<int64_t>(result.tokens.size()));
    result.repeats.tokens.assign(result.tokens.begin(), result.tokens.begin() + front);
    result.tokens = std::move(deduped);
    if (removed >= 1) {
      auto moveFront = [removed = removed](auto& values, auto& into) {
        // Each list is cut by its own size, because one may be shorter than the tokens. An empty
        // durations list, for instance, simply stays empty.
        const auto count = std::min<int64_t>(removed, static_cast<int64_t>(values.size()));
        into.assign(values.begin(), values.begin() + count);
        values.erase(values.begin(), values.begin() + count);
      };
      moveFront(result.timestamps, result.repeats.timestamps);
      moveFront(result.confidences, result.repeats.confidences);
      moveFront(result.durations, result.repeats.durations);
    }
  }
  return result;
}

// MARK: Prepared model outputs

PreparedParakeetPreprocessorHandle AsrManager::storePreprocessorOutput(ParakeetPreprocessorOutput output) {
  // The entry waits in the map until prepareParakeetEncoderOutput or a discard takes it out, or
  // cleanup drops it.
  PreparedParakeetPreprocessorHandle handle{makeUUIDString()};
  std::lock_guard lock(mutex_);
  preparedPreprocessorOutputs_.emplace(handle.id, std::move(output));
  return handle;
}

// Hands the preprocessor's output straight on when it has every feature the encoder asks for.
// Otherwise it gathers them one by one, preferring that output and falling back to the
// preprocessor's own input. A name found in neither throws, and the message lists what both sides
// offer.
std::shared_ptr<MLFeatureProvider> AsrManager::prepareEncoderInput(
    const std::vector<std::string>& inputNames, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const std::shared_ptr<MLFeatureProvider>& originalInput) const {
  const bool complete = std::all_of(inputNames.begin(), inputNames.end(), [&](const std::string& name) {
    return preprocessorOutput->featureValue(name).has_value();
  });
  if (complete) return preprocessorOutput;

  std::map<std::string, MLFeatureValue> features;
  for (const auto& name : inputNames) {
    auto value = preprocessorOutput->featureValue(name);
    if (!value && originalInput) value = originalInput->featureValue(name);
    if (!value) {
      throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                       joinedSortedNames(*preprocessorOutput) + ", fallback inputs: " +
                                       (originalInput ? joinedSortedNames(*originalInput) : std::string()));
    }
    features[name] = std::move(*value);
  }
  return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// Borrows one pooled array for each multi-array output the model describes, in the described shape
// and type, for the prediction to write into. Other kinds of output are skipped, and a model with
// no multi-array output is an error. The caller has to return the arrays.
std::map<std::string, std::shared_ptr<MLMultiArray>> AsrManager::makeOutputBackings(const MLModel& model) const {
  std::map<std::string, std::shared_ptr<MLMultiArray>> backings;
  try {
    for (const auto& output : model.description().outputs) {
      if (!output.multiArrayConstraint) continue;
      backings[output.name] =
          sharedMLArrayCache().getArray(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType);
    }
  } catch (...) {
    // If borrowing fails partway, the arrays obtained so far go back to the pool.
    for (auto& [name, array] : backings) sharedMLArrayCache().returnArray(array);
    throw;
  }
  if (backings.empty()) throw ASRError::processingFailed("Model has no reusable multi-array outputs");
  return backings;
}

// Consumes a preprocessor handle, runs the encoder and parks the result under a new handle. The
// entry and the models are taken under one lock, after which the method works on its own copies.
// As the entry is gone from the map, this method must return the audio array on each way out.
PreparedParakeetEncoderHandle AsrManager::prepareParakeetEncoderOutput(
    const PreparedParakeetPreprocessorHandle& preparedPreprocessor, bool snapshotOutput, std::stop_token token) {
  ParakeetPreprocessorOutput entry;
  Models models;
  {
    std::lock_guard lock(mutex_);
    const auto found = preparedPreprocessorOutputs_.find(preparedPreprocessor.id);
    if (found == preparedPreprocessorOutputs_.end()) {
      throw ASRError::processingFailed("Prepared preprocessor output is unavailable");
    }
    entry = std::move(found->second);
    preparedPreprocessorOutputs_.erase(found);
    models = models_;
  }
  auto returnAudio = [&entry] {
    if (entry.audioArray) sharedMLArrayCache().returnArray(std::move(entry.audioArray));
  };

  std::vector<std::string> inputNames;
  if (models.asrModels) {
    // An installed set names its encoder inputs itself, and an empty list there marks a fused set.
    // Without a set, the names are read from the encoder's description.
    inputNames = models.asrModels->encoderInputFeatureNames;
  } else if (models.encoder) {
    inputNames = models.encoder->description().inputNames();
    std::sort(inputNames.begin(), inputNames.end());
  }

  ParakeetEncoderOutput stored;
  if (inputNames.empty()) {
    // Fused sets: the preprocessor already produced the encoder's outputs.
    returnAudio();
    // No model runs in this branch; the preprocessor's output is passed on as the encoder's.
    stored.encoderOutput = entry.output;
  } else {
    try {
      auto input = prepareEncoderInput(inputNames, entry.output, entry.input);
      checkCancellation(token);
      MLPredictionOptions snapshotOptions;
      const MLPredictionOptions* options = &predictionOptions_;
      if (snapshotOutput && models.encoder) {
        snapshotOptions.outputBackings = makeOutputBackings(*models.encoder);
        // The arrays are recorded before the prediction, so the handler below can return them if
        // it throws and executeMLInferenceWithTimings can return them after decoding.
        for (const auto& [name, array] : snapshotOptions.outputBackings) stored.ownedBackings.push_back(array);
        options = &snapshotOptions;
      }
      if (models.asrModels) {
        stored.encoderOutput = models.asrModels->predictEncoder(*input, *options, token);
      } else if (models.encoder) {
        stored.encoderOutput = models.encoder->prediction(*input, *options);
      } else {
        throw ASRError::notInitialized();
      }
    } catch (...) {
      for (auto& array : stored.ownedBackings) sharedMLArrayCache().returnArray(std::move(array));
      returnAudio();
      throw;
    }
    // The audio array goes back after the prediction and not earlier, because the encoder's input
    // may have been taken from the provider that holds it.
    returnAudio();
  }

  PreparedParakeetEncoderHandle handle{makeUUIDString()};
  std::lock_guard lock(mutex_);
  preparedEncoderOutputs_.emplace(handle.id, std::move(stored));
  return handle;
}

// For a handle that will not be passed on to the encoder stage. It returns the audio array to the
// pool, outside the lock. A handle that is unknown, already consumed or already discarded is
// ignored, so calling it twice does no harm.
void AsrManager::discardParakeetPreprocessorOutput(const PreparedParakeetPreprocessorHandle& handle) {
  std::shared_ptr<MLMultiArray> audio;
  {
    std::lock_guard lock(mutex_);
    const auto found = preparedPreprocessorOutputs_.find(handle.id);
    if (found == preparedPreprocessorOutputs_.end()) return;
    audio = std::move(found->second.audioArray);
    preparedPreprocessorOutputs_.erase(found);
  }
  if (audio) sharedMLArrayCache().returnArray(std::move(audio));
}

// Does the same for an encoder result that will not be decoded, returning its output arrays.
// Results made without a snapshot own no arrays, so for them just the entry is dropped.
void AsrManager::discardParakeetEncoderOutput(const PreparedParakeetEncoderHandle& handle) {
  std::vector<std::shared_ptr<MLMultiArray>> backings;
  {
    std::lock_guard lock(mutex_);
    const auto found = preparedEncoderOutputs_.find(handle.id);
    if (found == preparedEncoderOutputs_.end()) return;
    backings = std::move(found->second.ownedBackings);
    preparedEncoderOutputs_.erase(found);
  }
  for (auto& array : backings) sharedMLArrayCache().returnArray(std::move(array));
}

// Counts results whose handle has been neither consumed nor discarded.
std::size_t AsrManager::preparedPreprocessorOutputCount() const {
  std::lock_guard lock(mutex_);
  return preparedPreprocessorOutputs_.size();
}

std::size_t AsrManager::preparedEncoderOutputCount() const {
  std::lock_guard lock(mutex_);
  return preparedEncoderOutputs_.size();
}

// MARK: Token timings and seams

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                        const std::vector<int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int64_t>& tokenDurations) const {
  const std::size_t n = tokenIds.size();
  // Timestamps and confidences must match the tokens one to one; with any mismatch the result is
  // empty instead of partly guessed.
  if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
  const bool hasDurations = !tokenDurations.empty();
  // Durations may be missing altogether, but a list that is shorter than the tokens cuts the
  // result: five tokens with four durations give four timings.
  const std::size_t count = hasDurations ? std::min(n, tokenDurations.size()) : n;

  struct Record {
    int64_t tokenId;
    int64_t timestamp;
    float confidence;
    int64_t duration;
  };
  std::vector<Record> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? tokenDurations[i] : 0});
  }
  // The sort is stable so that tokens sharing a frame stay in the order they were decoded.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

  std::lock_guard lock(mutex_);
  std::vector<TokenTiming> timings;
  timings.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const double start = static_cast<double>(record.timestamp) * kFrameSeconds;
    // A token lasts at least one frame. At timestamp 10 it starts at 0.8 s; a duration of 3 ends
    // it at 1.04 s. Without a duration it runs to the next token, so 1.2 s if that one is at 15,
    // or 0.88 s if it shares frame 10 or there is no next token.
    double end = start + kFrameSeconds;
    if (hasDurations && record.duration >= 1) {
      end = start + std::max(static_cast<double>(record.duration) * kFrameSeconds, kFrameSeconds);
    } else if (i + 1 < records.size()) {
      end = std::max(end, static_cast<double>(records[i + 1].timestamp) * kFrameSeconds);
    }
    const auto entry = vocabulary_.find(record.tokenId);
    // An unknown id gets a placeholder such as token_42 here, whereas
    // convertTokensWithExistingTimings leaves it out of the text.
    const std::string piece =
        entry != vocabulary_.end() ? entry->second : "token_" + std::to_string(record.tokenId);
    timings.emplace_back(replaceWordMarkers(piece), record.tokenId, start, end, record.confidence);
  }
  return timings;
}

// Finds where the new tokens repeat the end of the previous ones and returns what is left, with
// the number dropped from the front. It tries a single repeated token of certain ids, then an
// exact overlap at the seam, then a repeated run a little further in. Callers use the count to cut
// the parallel lists by the same amount.
std::pair<std::vector<int64_t>, int64_t> AsrManager::removeDuplicateTokenSequence(const std::vector<int64_t>& previous,
                                                                                  const std::vector<int64_t>& current,
                                                                                  int64_t maxOverlap) const {
  std::vector<int64_t> tokens = current;
  int64_t seam = 0;
  // These three ids are dropped when just one token repeats; the searches below need a run of at
  // least two. Previous tokens ending in 7883 and new tokens 7883, 5, 9 leave 5, 9 with a seam of
  // 1.
  if (!previous.empty() && !tokens.empty() && previous.back() == tokens.front() &&
      (tokens.front() == 7883 || tokens.front() == 7952 || tokens.front() == 7948)) {
    tokens.erase(tokens.begin());
    seam = 1;
  }
  const auto c = static_cast<int64_t>(tokens.size());
  const auto p = static_cast<int64_t>(previous.size());
  const int64_t m = std::min(c, maxOverlap);
  if (p < 2 || m < 2) return {tokens, seam};
  // A run can be no longer than either list, the caller's limit or 15 tokens.
  const int64_t n = std::min({m, p, int64_t{15}});

  auto equalRuns = [&](int64_t prevStart, int64_t currStart, int64_t length) {
    return std::equal(previous.begin() + prevStart, previous.begin() + prevStart + length, tokens.begin() + currStart);
  };
  auto dropFront = [&](int64_t count) {
    return std::vector<int64_t>(tokens.begin() + count, tokens.end());
  };

  // Longer overlaps are tried first, so a short match cannot hide a longer one. With previous 1,
  // 2, 3, 4 and new 3, 4, 9, length 3 fails, length 2 matches, and 9 is left.
  for (int64_t length = n; length >= 2; --length) {
    if (equalRuns(p - length, 0, length)) {
      logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(length) + ": " +
                    listText(previous, static_cast<std::size_t>(p - length), static_cast<std::size_t>(length)));
      return {dropFront(length), length + seam};
    }
  }

  const int64_t boundary = config_.tdtConfig.boundarySearchFrames;
  // Here the run may lie anywhere in the last 15 previous tokens and start a little way into the
  // new ones. With previous 1, 2, 3, 4, new 8, 2, 3, 9 and a boundary of at least 2, the run 2, 3
  // matches at position 1.
  for (int64_t length = n; length >= 2; --length) {
    for (int64_t s = p - std::min<int64_t>(p, 15); s <= p - length; ++s) {
      // Keeps the compared run inside the new tokens and limits how far in it may start.
      const int64_t lastStart = std::min(c - length + 1, boundary);
      for (int64_t j = 0; j < lastStart; ++j) {
        if (equalRuns(s, j, length)) {
          logger_.debug("Found duplicate sequence length=" + std::to_string(length) + " at currStart=" +
                        std::to_string(j) + ": " +
                        listText(previous, static_cast<std::size_t>(s), static_cast<std::size_t>(length)) +
                        " (boundarySearch=" + std::to_string(boundary) + ")");
          // Tokens ahead of the match are dropped along with it, so in that example 8, 2, 3 go,
          // the count is 3 and 9 remains.
          return {dropFront(j + length), j + length + seam};
        }
      }
    }
  }
  // No run was found, so at most the single seam token has been removed.
  return {tokens, seam};
}

// MARK: Pronunciation capture

void AsrManager::setPronunciationCustomizationEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  pronunciationCustomizationEnabled_ = enabled;
  // Changing the setting, or setting it again to the same value, drops frames captured earlier, so
  // they cannot be consumed later as if they were new.
  lastPronunciationEncoderFeatures_.reset();
}

// Hands out the latest captured frames once; until another window is captured, further calls
// return nothing.
std::optional<EncoderFeatureSequence> AsrManager::consumePronunciationEncoderFeatures() {
  std::lock_guard lock(mutex_);
  return std::exchange(lastPronunciationEncoderFeatures_, std::nullopt);
}

}  // namespace sonmark
