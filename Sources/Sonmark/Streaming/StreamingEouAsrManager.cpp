/*
 * Recognises live speech chunk by chunk and reports partial text and the end of an utterance.
 * Audio is resampled into a queue, cut into overlapping chunks, turned into mel features, encoded
 * with caches carried from the previous chunk, and decoded to token ids that collect until finish
 * or reset. operationMutex_ lets one load, chunk run, finish or reset proceed at a time, while
 * stateMutex_ covers the queue, tokens, tokenizer and callbacks for short moments, so audio can be
 * queued during inference. Where both are needed, operationMutex_ is taken first. Models must be
 * loaded before a chunk can run.
 */
#include "Sonmark/Streaming/StreamingEouAsrManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ModelDownload/ModelNames.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// These sizes fix the tensor shapes the encoder is fed. kMelBands is used by the mel processor,
// the feature tensor and the pre-cache, so the three must change together.
constexpr int64_t kMelBands = 128;
constexpr int64_t kCacheLayers = 17;
constexpr int64_t kCacheChannelFrames = 70;
constexpr int64_t kEncoderWidth = 512;
constexpr int64_t kCacheTimeFrames = 8;
constexpr double kMaxSilenceSeconds = 3600;

Repo repoFor(StreamingChunkSize size) {
  switch (size) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280: break;
  }
  // Reached for 1280 ms and for a value without a case of its own.
  return Repo::parakeetEou1280;
}

std::shared_ptr<MLMultiArray> zeroArray(std::vector<int64_t> shape, MLMultiArrayDataType type) {
  auto array = MLMultiArray::make(std::move(shape), type);
  array->reset(0);
  return array;
}

std::string describeSeconds(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

}  // namespace

// Loads nothing: running a chunk throws notInitialized until one of the load methods has
// succeeded.
StreamingEouAsrManager::StreamingEouAsrManager(MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      eouDebounceMs_(eouDebounceMs),
      melProcessor_(sampleRate, kMelBands, 512, 160, 400, 0.97f, 1, 5.960464477539063e-08f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      configuration_(configuration) {
  logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard lock(stateMutex_);
  return eouDetected_;
}

MLModelConfiguration StreamingEouAsrManager::configuration() const {
  std::lock_guard lock(stateMutex_);
  return configuration_;
}

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
  std::lock_guard lock(stateMutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
  std::lock_guard lock(stateMutex_);
  partialCallback_ = std::move(callback);
}

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(stateMutex_);
  return audioBuffer_.size();
}

// Takes operationMutex_ because a chunk run replaces these tensors, so the call waits for a run in
// progress. The copy shares the tensors with the manager.
StreamingEouAsrManager::EncoderStates StreamingEouAsrManager::encoderStates() const {
  std::lock_guard lock(operationMutex_);
  return states_;
}

// Gives the all-zero state from which a stream starts. The pre-cache length depends on the chunk
// size, the other shapes do not. The order of the entries must match the struct's fields.
StreamingEouAsrManager::EncoderStates StreamingEouAsrManager::makeStates() const {
  return EncoderStates{
      zeroArray({1, kMelBands, chunkSize_.preCacheSize()}, MLMultiArrayDataType::float32),
      zeroArray({kCacheLayers, 1, kCacheChannelFrames, kEncoderWidth}, MLMultiArrayDataType::float32),
      zeroArray({kCacheLayers, 1, kEncoderWidth, kCacheTimeFrames}, MLMultiArrayDataType::float32),
      zeroArray({1}, MLMultiArrayDataType::int32),
  };
}

// Loading

void StreamingEouAsrManager::loadModels(const fs::path& modelDir) {
  std::lock_guard operation(operationMutex_);
  loadModelsLocked(modelDir);
}

// The caller must hold operationMutex_, since models_ and states_ are replaced here. stateMutex_
// is taken inside, and so must not be held on entry.
void StreamingEouAsrManager::loadModelsLocked(const fs::path& modelDir) {
  logger_.info("Loading CoreML models from " + modelDir.string() + "...");
  const MLModelConfiguration modelConfiguration = configuration();
  // Everything goes into locals first: a failure part-way must not pair a new encoder with the
  // old decoder, joint or tokenizer.
  Models loaded;
  loaded.streamingEncoder =
      MLModel::load(modelDir / std::string(ModelNames::ParakeetEOU::encoderFile), modelConfiguration);
  loaded.decoder = MLModel::load(modelDir / std::string(ModelNames::ParakeetEOU::decoderFile), modelConfiguration);
  loaded.joint = MLModel::load(modelDir / std::string(ModelNames::ParakeetEOU::jointFile), modelConfiguration);
  auto tokenizer = Tokenizer::fromVocabPath(modelDir / std::string(ModelNames::ParakeetEOU::vocab));
  loaded.rnntDecoder = std::make_unique<RnntDecoder>(loaded.decoder, loaded.joint);
  // Made before anything is replaced, because allocating the tensors can fail too.
  EncoderStates states = makeStates();

  // From here on the new set takes over; an exception before this point leaves the earlier models
  // in use.
  models_ = std::move(loaded);
  states_ = std::move(states);
  {
    std::lock_guard lock(stateMutex_);
    tokenizer_ = std::move(tokenizer);
    // Queued audio is dropped, so the new models begin with what arrives after the load.
    audioBuffer_.clear();
  }
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::loadModelsFromHuggingFace(const std::optional<fs::path>& root,
                                                       const std::optional<MLModelConfiguration>& configuration,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
  std::lock_guard operation(operationMutex_);
  if (configuration) {
    std::lock_guard lock(stateMutex_);
    // The given configuration is kept for later loads as well, and stays even if this load fails.
    configuration_ = *configuration;
  }
  const fs::path cacheRoot =
      root ? *root : Folders::applicationSupport() / "Sonmark" / "Models" / "parakeet-eou-streaming";
  const Repo repo = repoFor(chunkSize_);
  const fs::path modelFolder = cacheRoot / repo.folderName();

  bool complete = true;
  for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) {
    std::error_code error;
    // A file that cannot be examined counts as missing instead of throwing. One missing entry is
    // enough to call the download for the whole repository.
    if (!fs::exists(modelFolder / name, error)) complete = false;
  }
  if (complete) {
    logger_.info("Using cached Parakeet EOU models at " + modelFolder.string());
  } else {
    logger_.info("Downloading Parakeet EOU models to " + cacheRoot.string() + "...");
    DownloadUtils::downloadRepo(repo, cacheRoot, std::nullopt, progressHandler);
  }
  // operationMutex_ is already held, so the inner method is called instead of
  // loadModels(modelDir), which would lock it again.
  loadModelsLocked(modelFolder);
}

void StreamingEouAsrManager::loadModels() { loadModelsFromHuggingFace(); }

// Queuing

void StreamingEouAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
  // Resampling comes before the lock, so a running chunk or another thread is held up only for the
  // append.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(stateMutex_);
  audioBuffer_.append(samples);
}

std::string StreamingEouAsrManager::process(const AudioPCMBuffer& audioBuffer) {
  appendAudio(audioBuffer);
  processBufferedAudio();
  // The result carries no text. Transcripts arrive through the callbacks, getPartialTranscript or
  // finish.
  return "";
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  // NaN compares false with every number, so the range checks alone would let it through to the
  // integer conversion below, where it has no defined result.
  if (!std::isfinite(seconds) || seconds < 0) {
    logger_.warning("Ignoring silence of invalid duration: " + describeSeconds(seconds));
    return;
  }
  // Silence flushes the tail of an utterance; an hour is far beyond that, and a larger count
  // would only exhaust memory.
  if (seconds > kMaxSilenceSeconds) {
    logger_.warning("Ignoring silence too long to queue: " + describeSeconds(seconds));
    return;
  }
  // A fraction of a sample is cut off, and zero seconds queues nothing. Exactly 3600 s is still
  // accepted.
  const auto samples = static_cast<std::size_t>(seconds * static_cast<double>(sampleRate));
  std::lock_guard lock(stateMutex_);
  audioBuffer_.appendZeros(samples);
}

// Chunks

void StreamingEouAsrManager::processBufferedAudio() {
  std::lock_guard operation(operationMutex_);
  runChunkLoop();
}

// Runs a chunk while a full one is queued, then moves on by the shift, leaving the overlap for the
// next chunk. As an illustration, with chunks of 10 samples and a shift of 8, 26 queued samples
// give runs at 26, 18 and 10 and leave 2. The caller must hold operationMutex_.
void StreamingEouAsrManager::runChunkLoop() {
  const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
  for (;;) {
    {
      std::lock_guard lock(stateMutex_);
      if (audioBuffer_.size() < chunkSamples) return;
      const auto queued = audioBuffer_.samples().first(chunkSamples);
      // Copied because the queue is used only under stateMutex_, which is released during
      // inference so that more audio can be appended.
      chunkScratch_.assign(queued.begin(), queued.end());
    }
    // A failed chunk leaves its samples queued.
    processChunk(chunkScratch_);
    std::lock_guard lock(stateMutex_);
    // The front of the queue is still the chunk just run: other threads can only append, as
    // everything that removes samples needs operationMutex_.
    audioBuffer_.drop(static_cast<std::size_t>(chunkSize_.shiftSamples()));
  }
}

std::string StreamingEouAsrManager::finish() {
  std::lock_guard operation(operationMutex_);
  // Every full chunk first, so that nothing queued is dropped; then the rest, padded.
  runChunkLoop();
  const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
  std::size_t taken = 0;
  {
    std::lock_guard lock(stateMutex_);
    // The loop leaves less than a chunk, but audio may have been appended since, hence the limit
    // to one chunk.
    const auto queued = audioBuffer_.samples().first(std::min(audioBuffer_.size(), chunkSamples));
    taken = queued.size();
    chunkScratch_.assign(queued.begin(), queued.end());
  }
  // With an empty queue no chunk of pure padding is run.
  if (taken > 0) {
    chunkScratch_.resize(chunkSamples, 0.0f);
    processChunk(chunkScratch_);
  }
  std::lock_guard lock(stateMutex_);
  // Only what was run is dropped: audio queued meanwhile by another thread stays.
  audioBuffer_.drop(taken);
  if (tokenizer_ == nullptr) return "";
  std::string text = transcriptLocked();
  // The next transcript starts empty. The encoder caches, the end-of-utterance flag and the
  // counters are not touched here; reset() clears those.
  accumulatedTokenIds_.clear();
  return text;
}

// Inference comes first, so if it throws, the tokens, counters and debounce state are as before.
// The caller must hold operationMutex_.
void StreamingEouAsrManager::processChunk(std::span<const float> chunk) {
  const ChunkResult result = encodeAndDecode(chunk);
  const int64_t chunkIndex = processedChunks_.load();

  std::string partialText;
  TranscriptCallback partialCallback;
  {
    std::lock_guard lock(stateMutex_);
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokens.begin(), result.tokens.end());
    // A chunk without new tokens sends no partial. The text is the whole transcript so far, not
    // just what this chunk added.
    if (partialCallback_ && tokenizer_ != nullptr && !result.tokens.empty()) {
      partialCallback = partialCallback_;
      partialText = transcriptLocked();
    }
  }
  // The callback and its text were copied under stateMutex_ and are used after its release, so a
  // callback can read the transcript or replace itself. operationMutex_ is still held during the
  // call.
  if (partialCallback) partialCallback(partialText);

  // Counts the shift and not the chunk length, since the overlap would otherwise be counted twice.
  totalSamplesProcessed_ += chunkSize_.shiftSamples();

  // End-of-utterance debounce: an unbroken run of chunks that report it without tokens.
  std::string eouText;
  TranscriptCallback eouCallback;
  // Any token, or a chunk without the end mark, breaks the run and the wait starts over.
  if (!result.eouDetected || !result.tokens.empty()) {
    eouFirstDetectedAt_.reset();
  } else if (!eouFirstDetectedAt_) {
    eouFirstDetectedAt_ = totalSamplesProcessed_;
    logger_.debug("EOU candidate at chunk " + std::to_string(chunkIndex) + ", starting debounce timer");
  }
  if (eouFirstDetectedAt_) {
    // Time is measured in audio, not by the clock, so a slow or fast feed gives the same result.
    // The first candidate chunk has 0 ms elapsed. If a shift were 160 ms of audio and the debounce
    // 1280 ms, the ninth such chunk in a row would confirm, as 8 * 160 = 1280. A debounce of 0
    // confirms at once.
    const int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
    std::lock_guard lock(stateMutex_);
    if (elapsedMs >= eouDebounceMs_.load() && !eouDetected_) {
      // The flag stays set until reset(), so an utterance end is reported once even if the silence
      // goes on. It is set whether or not a callback exists.
      eouDetected_ = true;
      logger_.info("EOU confirmed at chunk " + std::to_string(chunkIndex) + " after " + std::to_string(elapsedMs) +
                   "ms silence");
      if (eouCallback_ && tokenizer_ != nullptr) {
        eouCallback = eouCallback_;
        eouText = transcriptLocked();
      }
    }
  }
  if (eouCallback) eouCallback(eouText);

  // Raised last, so the log lines above name this chunk by its index counted from 0.
  processedChunks_.fetch_add(1);
}

StreamingEouAsrManager::ChunkResult StreamingEouAsrManager::encodeAndDecode(std::span<const float> chunk) {
  if (models_.streamingEncoder == nullptr || models_.rnntDecoder == nullptr || states_.preCache == nullptr ||
      states_.cacheLastChannel == nullptr || states_.cacheLastTime == nullptr ||
      states_.cacheLastChannelLen == nullptr) {
    throw ASRError::notInitialized();
  }
  const auto features = melProcessor_.computeFlat(chunk, 0.0f);
  if (debugFeatures_) {
    // Features of successive chunks are strung together and grow until reset().
    debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());
  }

  auto melInput = MLMultiArray::make({1, kMelBands, features.numFrames}, MLMultiArrayDataType::float32);
  // Copies the features as one block, so the mel data must hold no more than kMelBands * numFrames
  // floats and be laid out like the tensor.
  std::memcpy(melInput->float32Pointer(), features.mel.data(), features.mel.size() * sizeof(float));
  auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  melLength->int32Pointer()[0] = static_cast<int32_t>(features.melLength);
  const MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"audio_signal", melInput},
      {"audio_length", melLength},
      {"pre_cache", states_.preCache},
      {"cache_last_channel", states_.cacheLastChannel},
      {"cache_last_time", states_.cacheLastTime},
      {"cache_last_channel_len", states_.cacheLastChannelLen},
  });
  const auto output = models_.streamingEncoder->prediction(input);

  // The returned state tensors become the state as they are, without a copy.
  const auto adopt = [&output](const char* name, std::shared_ptr<MLMultiArray>& state) {
    // An output the model does not return leaves the earlier tensor in place.
    if (auto array = output->multiArray(name)) state = std::move(array);
  };
  // Each output becomes the matching input of the next prediction, so chunks must run in order and
  // one at a time.
  adopt("new_pre_cache", states_.preCache);
  adopt("new_cache_last_channel", states_.cacheLastChannel);
  adopt("new_cache_last_time", states_.cacheLastTime);
  adopt("new_cache_last_channel_len", states_.cacheLastChannelLen);

  const auto encoded = output->multiArray("encoded_output");
  if (encoded == nullptr) throw ASRError::processingFailed("Missing encoder output");
  auto decoded = models_.rnntDecoder->decodeWithEOU(*encoded, 0, 0, chunkSize_.validOutputLen());
  return ChunkResult{std::move(decoded.tokenIds), decoded.eouDetected};
}

// The caller must hold stateMutex_. All collected ids are decoded anew on each call; without a
// tokenizer the text is empty.
std::string StreamingEouAsrManager::transcriptLocked() const {
  return tokenizer_ == nullptr ? std::string() : tokenizer_->decode(accumulatedTokenIds_, false);
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
  std::lock_guard lock(stateMutex_);
  return transcriptLocked();
}

// Resetting and debugging

void StreamingEouAsrManager::reset() {
  // Waits for a running chunk, then returns to the start of a stream. Models, tokenizer, callbacks
  // and configuration are kept, so no new load is needed.
  std::lock_guard operation(operationMutex_);
  {
    std::lock_guard lock(stateMutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    eouDetected_ = false;
  }
  debugFeatureBuffer_.clear();
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  try {
    states_ = makeStates();
  } catch (const std::exception& error) {
    // A reset never fails; the old tensors stay.
    logger_.debug(std::string("State reset failed: ") + error.what());
  }
  // There is no decoder before the first load, and a reset is allowed then too.
  if (models_.rnntDecoder) models_.rnntDecoder->resetState();
  processedChunks_.store(0);
}

// Writes the features as one flat list with its length, without chunk borders. With debug features
// off the list is empty and the count 0. operationMutex_ keeps a chunk from adding to the buffer
// meanwhile.
void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) {
  std::lock_guard operation(operationMutex_);
  nlohmann::json json;
  json["mel_features"] = debugFeatureBuffer_;
  json["count"] = debugFeatureBuffer_.size();
  const std::string text = json.dump(2);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check because buffered text may reach the disk only now. A failed open also
  // sets the stream's error state, so one check covers opening, writing and closing.
  out.close();
  if (!out) throw FileError(FileError::fileWriteUnknown, file, "Cannot write file: " + file.string());
  logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + file.string());
}

}  // namespace sonmark
