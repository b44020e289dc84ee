/*
 * Feeds recordings to the recogniser from a buffer, a file or a long sample span. The buffer
 * overload and short files are resampled in memory and passed to the span overload of transcribe;
 * a file whose estimated length passes the streaming threshold goes through a disk-backed source
 * instead. Both chunked paths build a ChunkProcessor with the same layout, which calls back into
 * this manager and reports fractions to progressEmitter_.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/ChunkProcessor.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"
#include "Sonmark/Platform/Audio/AudioFile.h"

namespace sonmark {
namespace {

// Streaming refuses a source that has fewer converted samples than this.
constexpr int64_t kMinimumSamples = 16000;
constexpr int64_t kWindowSamples = ASRConstants::maxModelSamples;

ParakeetChunkLayout longAudioLayout() { return ParakeetChunkLayout(16000, 2.0, 1280); }

}  // namespace

// Audio longer than one window is cut into overlapping chunks by the chunk processor.
ASRResult AsrManager::transcribeLongAudio(std::span<const float> audioSamples, std::stop_token token) {
  const auto start = std::chrono::steady_clock::now();
  // The source gets its own copy of the samples, so the chunk processor does not depend on the
  // caller's span.
  auto samples = std::make_shared<ArrayAudioSampleSource>(std::vector<float>(audioSamples.begin(), audioSamples.end()));
  const ChunkProcessor processor(samples, static_cast<int64_t>(audioSamples.size()), AppLogger("ChunkProcessor"),
                                 longAudioLayout());
  return processor.process(*this, start, [this](double fraction) { progressEmitter_.report(fraction); }, token);
}

ASRResult AsrManager::transcribe(const AudioPCMBuffer& buffer, AudioSource source, std::stop_token token) {
  const auto samples = AudioConverter().resampleBuffer(buffer);
  return transcribe(std::span<const float>(samples), source, token);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, AudioSource source, std::stop_token token) {
  if (config_.streamingEnabled) {
    // The file is opened only for the estimate and closed before the transcription starts.
    const double estimate = [&] {
      const AudioFile file(url);
      return std::ceil(static_cast<double>(config_.sampleRate) / file.processingFormat().sampleRate() *
                       static_cast<double>(file.length()));
    }();
    // The estimate scales the file's length by the ratio of the two rates: 80000 frames at 8000 Hz
    // with a configured rate of 16000 give 160000. An estimate equal to the threshold still takes
    // the in-memory path.
    if (estimate > static_cast<double>(config_.streamingThreshold)) return transcribeStreaming(url, source, token);
  }
  const auto samples = AudioConverter().resampleAudioFile(url);
  return transcribe(std::span<const float>(samples), source, token);
}

ASRResult AsrManager::transcribeStreaming(const std::filesystem::path& url, AudioSource /*source*/,
                                          std::stop_token token) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto start = std::chrono::steady_clock::now();
  const auto converted =
      StreamingAudioSourceFactory().makeDiskBackedSource(url, static_cast<double>(config_.sampleRate));
  const auto& diskSource = converted.source;
  const int64_t count = diskSource->sampleCount();
  if (count < kMinimumSamples) {
    diskSource->cleanup();
    throw ASRError::invalidAudioData();
  }
  // Audio that fits one window opens no progress session, so neither finishSession nor failSession
  // may run for it.
  const bool reportsProgress = count > kWindowSamples;
  try {
    if (reportsProgress) progressEmitter_.ensureSession();
    const ChunkProcessor processor(diskSource, count, AppLogger("ChunkProcessor"), longAudioLayout());
    auto result =
        processor.process(*this, start, [this](double fraction) { progressEmitter_.report(fraction); }, token);
    diskSource->cleanup();
    // Both sources get a fresh decoder state, whichever one the caller named. A failed run skips
    // this step.
    initializeDecoderState(AudioSource::microphone);
    initializeDecoderState(AudioSource::system);
    if (reportsProgress) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    // The converted samples are released on failure too, and the session receives the same
    // exception that is rethrown to the caller.
    diskSource->cleanup();
    if (reportsProgress) progressEmitter_.failSession(std::current_exception());
    throw;
  }
}

}  // namespace sonmark
