/*
 * Moves audio from the queue through the recogniser and turns the gathered tokens into text. A
 * caller either streams, queuing audio and running whole chunks until finish() flushes the rest,
 * or hands over one buffer that is transcribed from a fresh stream. Operations that run models
 * take the operation lock first and then the state lock for short copies of the queue or the
 * tokens; new code must keep that order. Models have to be loaded before any of them is called.
 */
#include <algorithm>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"

namespace sonmark {

std::unique_ptr<NemotronStreamingAsrManager> NemotronStreamingAsrManager::forVariant(
    StreamingModelVariant variant, std::shared_ptr<MLModelConfiguration> configuration) {
  const auto chunkSize = variant.nemotronChunkSize();
  if (!chunkSize) return nullptr;
  // A null configuration becomes a new CPU and Neural Engine one.
  return std::make_unique<NemotronStreamingAsrManager>(std::move(configuration), chunkSize);
}

std::string NemotronStreamingAsrManager::displayName() const {
  return "Nemotron 0.6B (" + std::to_string(config().chunkMs) + "ms)";
}

void NemotronStreamingAsrManager::ensureModelsLoadedLocked() const {
  const auto& m = models_;
  // The encoder may be one model or a complete init and step pair; half a pair does not count.
  // Either of the two joint models is enough.
  if (m.preprocessor == nullptr || (m.encoder == nullptr && (m.encoderInit == nullptr || m.encoderStep == nullptr)) ||
      m.decoder == nullptr || (m.joint == nullptr && m.jointDecision == nullptr)) {
    throw ASRError::notInitialized();
  }
}

std::string NemotronStreamingAsrManager::takeTranscript() {
  // Taken here, so the caller must not hold it: the mutex is not recursive. finish() already has
  // it and repeats these steps inline.
  std::lock_guard lock(stateMutex_);
  std::string text = transcriptLocked();
  accumulatedTokenIds_.clear();
  return text;
}

// Streaming

void NemotronStreamingAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
  // Converted before the lock is taken, so readers of the partial transcript do not wait for
  // resampling.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(stateMutex_);
  audioBuffer_.append(samples);
}

std::string NemotronStreamingAsrManager::process(const AudioPCMBuffer& audioBuffer) {
  std::lock_guard operation(operationMutex_);
  ensureModelsLoadedLocked();
  appendAudio(audioBuffer);
  // The split-encoder layout transcribes its queue as a whole in finish().
  if (config_.modelLayout != NemotronModelLayout::splitEncoder) runChunkLoopLocked();
  return "";
}

void NemotronStreamingAsrManager::processBufferedAudio() {
  std::lock_guard operation(operationMutex_);
  const auto& m = models_;
  // With the split-encoder layout `encoder` is the first-chunk encoder, and the chunks take
  // the split models.
  if (m.preprocessor == nullptr || m.encoder == nullptr || m.decoder == nullptr ||
      (m.joint == nullptr && m.jointDecision == nullptr)) {
    throw ASRError::notInitialized();
  }
  runChunkLoopLocked();
}

void NemotronStreamingAsrManager::runChunkLoopLocked() {
  for (;;) {
    std::size_t shift = 0;
    {
      // Audio queued while a chunk ran joins this loop.
      std::lock_guard lock(stateMutex_);
      const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
      if (audioBuffer_.size() < chunk) return;
      const auto queued = audioBuffer_.samples().first(chunk);
      // Copied because appendAudio() may change the queue as soon as the lock is released, while
      // the chunk is still running.
      chunkScratch_.assign(queued.begin(), queued.end());
      shift = static_cast<std::size_t>(config_.shiftSamples());
    }
    // A failed chunk stays queued.
    processChunkLocked(chunkScratch_);
    std::lock_guard lock(stateMutex_);
    // Only the shift goes, which keeps the overlap for the next pass. With a chunk of 5 samples
    // and a shift of 3, a queue of 10 runs at 10 and at 7, then stops with 4 left.
    audioBuffer_.drop(shift);
  }
}

std::string NemotronStreamingAsrManager::finish() {
  std::lock_guard operation(operationMutex_);
  {
    std::lock_guard lock(stateMutex_);
    // Checked before any work, since transcriptLocked() would turn a missing tokenizer into an
    // empty text and the tokens would then be cleared.
    if (tokenizer_ == nullptr) throw ASRError::notInitialized();
  }
  ensureModelsLoadedLocked();
  {
    std::lock_guard lock(stateMutex_);
    // Earlier process() calls may have run all the audio, so their tokens are still handed out,
    // without running a chunk of pure padding.
    if (audioBuffer_.empty()) {
      std::string text = transcriptLocked();
      accumulatedTokenIds_.clear();
      return text;
    }
  }

  std::size_t taken = 0;
  if (config_.modelLayout == NemotronModelLayout::splitEncoder) {
    // The whole queue from fresh states, as one recording.
    {
      std::lock_guard lock(stateMutex_);
      accumulatedTokenIds_.clear();
      const auto queued = audioBuffer_.samples();
      chunkScratch_.assign(queued.begin(), queued.end());
    }
    processedChunks_.store(0);
    resetStatesLocked();
    taken = chunkScratch_.size();
    transcribeSplitEncoderLocked(chunkScratch_);
  } else {
    // Every whole chunk first, so that nothing queued is dropped; then the rest, padded.
    runChunkLoopLocked();
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    {
      std::lock_guard lock(stateMutex_);
      // Another thread may have queued more since the loop returned, so the rest is capped at one
      // chunk.
      const auto queued = audioBuffer_.samples().first(std::min(audioBuffer_.size(), chunk));
      taken = queued.size();
      chunkScratch_.assign(queued.begin(), queued.end());
    }
    if (taken > 0) {
      chunkScratch_.resize(chunk, 0.0f);
      processChunkLocked(chunkScratch_);
    }
  }
  std::lock_guard lock(stateMutex_);
  // Only what was run goes: audio queued meanwhile by another thread stays.
  audioBuffer_.drop(taken);
  std::string text = transcriptLocked();
  accumulatedTokenIds_.clear();
  return text;
}

// One buffer

std::string NemotronStreamingAsrManager::transcribe(const AudioPCMBuffer& audioBuffer, std::stop_token stop) {
  std::lock_guard operation(operationMutex_);
  {
    std::lock_guard lock(stateMutex_);
    if (tokenizer_ == nullptr) throw ASRError::notInitialized();
  }
  ensureModelsLoadedLocked();
  {
    std::lock_guard lock(stateMutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
  }
  processedChunks_.store(0);
  resetStatesLocked();

  const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
  // The reset above has already happened, so an empty buffer still ends the former stream.
  if (samples.empty()) return "";
  switch (config_.modelLayout) {
    case NemotronModelLayout::splitEncoder:
      transcribeSplitEncoderLocked(samples);
      break;
    case NemotronModelLayout::offlineEncoder:
      transcribeOfflineLocked(samples, stop);
      break;
    default: {
      // One chunk per shift that begins inside the audio, each padded to a whole chunk.
      const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
      const auto shift = static_cast<std::size_t>(config_.shiftSamples());
      // With a chunk of 5, a shift of 3 and 10 samples, chunks begin at 0, 3, 6 and 9; the last
      // holds one sample and four zeros.
      for (std::size_t start = 0; start < samples.size(); start += shift) {
        const std::size_t end = std::min(samples.size(), start + chunk);
        chunkScratch_.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                             samples.begin() + static_cast<std::ptrdiff_t>(end));
        chunkScratch_.resize(chunk, 0.0f);
        processChunkLocked(chunkScratch_);
      }
    }
  }
  return takeTranscript();
}

}  // namespace sonmark
