#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrManager.h"

namespace sonmark {

struct Qwen3StreamingConfig {
  // Buffered audio needed before any transcription.
  double minAudioSeconds = 1.0;
  // New audio needed since the last transcription before the next one.
  double chunkSeconds = 2.0;
  // The buffer is cut to this length, oldest audio first, before a transcription.
  double maxAudioSeconds = 30.0;
  // Forced on every transcription; absent for automatic detection.
  std::optional<Qwen3AsrConfig::Language> language;

  static Qwen3StreamingConfig defaultConfig() { return {}; }
};

struct Qwen3StreamingResult {
  std::string transcript;
  // Seconds of the audio transcribed.
  double audioDuration = 0.0;
  // Only the result of finish().
  bool isFinal = false;
};

// A streaming face for the one-pass recogniser: audio is buffered as it arrives and, whenever
// enough new audio has come in, the whole buffer is transcribed again; each transcript
// replaces the last. The lock is not held while the recogniser runs, so other calls may come
// in meanwhile. reset() and finish() start a new stream: a transcription of an earlier stream
// that completes afterwards still returns its result but leaves the new stream untouched.
class Qwen3StreamingManager {
 public:
  explicit Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager,
                                 Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

  // Takes effect from the next call; buffer, transcript and counter stay.
  void configure(Qwen3StreamingConfig config);
  // Drops the stream without a final transcription.
  void reset();
  // A result when a transcription ran. On failure the samples stay buffered.
  std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
  // Transcribes audio added since the last transcription, when there is enough buffered, and
  // ends the stream. On failure nothing is reset.
  Qwen3StreamingResult finish();

  std::string currentTranscript() const;
  double currentAudioDuration() const;

 private:
  // Samples to seconds at 16 kHz.
  static double seconds(std::size_t samples);

  const std::shared_ptr<Qwen3AsrManager> asrManager_;
  mutable std::mutex mutex_;
  Qwen3StreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::string lastTranscript_;
  int64_t samplesSinceLastTranscribe_ = 0;
  // Advanced by reset() and finish(): a run that started under another value is stale.
  uint64_t generation_ = 0;
};

}  // namespace sonmark
