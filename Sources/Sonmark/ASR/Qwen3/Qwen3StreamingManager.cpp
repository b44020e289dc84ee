/*
 * Turns a recogniser that works on whole clips into a stream by running it again over a growing
 * buffer. addAudio and finish share one pattern: take a snapshot under mutex_, run the recogniser
 * on the copy without the lock, then lock again to store the outcome. The second locked step
 * compares the snapshot's generation with generation_, and a mismatch means the stream was ended
 * in between. configure and reset change the state directly under the same lock.
 */
#include "Sonmark/ASR/Qwen3/Qwen3StreamingManager.h"

#include <cstdio>

#include "Sonmark/Foundation/SystemLogger.h"
#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark {

namespace {

const SystemLogger& logger() {
  static const SystemLogger instance("Qwen3StreamingManager");
  return instance;
}

// The pattern must consume exactly one double. Output longer than 63 characters is cut off by
// snprintf.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The first `count` characters of the text.
std::string prefixCharacters(const std::string& text, std::size_t count) {
  std::string prefix;
  // Counting characters instead of bytes keeps a multi-byte sequence from being split in the log
  // line.
  for (const std::string_view character : unicode::characters(text)) {
    if (count-- == 0) break;
    prefix += character;
  }
  return prefix;
}

constexpr int64_t kMaxNewTokens = 512;

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3AsrManager> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(std::move(config)) {}

double Qwen3StreamingManager::seconds(std::size_t samples) {
  return static_cast<double>(samples) / static_cast<double>(Qwen3AsrConfig::sampleRate);
}

void Qwen3StreamingManager::configure(Qwen3StreamingConfig config) {
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

void Qwen3StreamingManager::reset() {
  std::lock_guard lock(mutex_);
  audioBuffer_.clear();
  lastTranscript_.clear();
  samplesSinceLastTranscribe_ = 0;
  // A transcription still running for the old stream sees the new value and skips its write.
  ++generation_;
}

std::string Qwen3StreamingManager::currentTranscript() const {
  std::lock_guard lock(mutex_);
  return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
  std::lock_guard lock(mutex_);
  return seconds(audioBuffer_.size());
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
  std::vector<float> audio;
  std::optional<Qwen3AsrConfig::Language> language;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesSinceLastTranscribe_ += static_cast<int64_t>(samples.size());
    // Both thresholds must be met. With the defaults of 1 s and 2 s the first run comes at 32000
    // samples, since the new audio is then the later condition.
    const bool due = config_.minAudioSeconds <= seconds(audioBuffer_.size()) &&
                     config_.chunkSeconds <= seconds(static_cast<std::size_t>(samplesSinceLastTranscribe_));
    if (!due) return std::nullopt;
    const auto limit = static_cast<int64_t>(config_.maxAudioSeconds * static_cast<double>(Qwen3AsrConfig::sampleRate));
    const auto count = static_cast<int64_t>(audioBuffer_.size());
    // At 30 s the limit is 480000 samples, so a buffer of 500000 loses its oldest 20000. A
    // negative limit skips the trim, as removed would then exceed the buffer's size.
    if (count > limit && limit >= 0) {
      const int64_t removed = count - limit;
      audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + removed);
      logger().debug("Trimmed " + std::to_string(removed) + " samples to stay under " +
                     format("%f", config_.maxAudioSeconds) + "s limit");
    }
    // The recogniser needs its own copy because other calls may grow or clear audioBuffer_ once
    // the lock is released.
    audio = audioBuffer_;
    language = config_.language;
    generation = generation_;
  }

  // If this throws, samplesSinceLastTranscribe_ has not been cleared, so the next call is normally
  // due again at once.
  std::string transcript = asrManager_->transcribe(audio, language, kMaxNewTokens);

  // The transcript is copied here because the stored one is moved from it below.
  Qwen3StreamingResult result{transcript, seconds(audio.size()), false};
  {
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
      lastTranscript_ = std::move(transcript);
      samplesSinceLastTranscribe_ = 0;
    }
  }
  logger().debug("Streaming update: " + format("%.1f", result.audioDuration) + "s audio -> \"" +
                 prefixCharacters(result.transcript, 50) + "...\"");
  return result;
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
  std::vector<float> audio;
  std::optional<Qwen3AsrConfig::Language> language;
  uint64_t generation;
  bool transcribe;
  std::size_t count;
  std::string previous;
  {
    std::lock_guard lock(mutex_);
    count = audioBuffer_.size();
    previous = lastTranscript_;
    const auto minimum = static_cast<int64_t>(config_.minAudioSeconds * static_cast<double>(Qwen3AsrConfig::sampleRate));
    // At least one new sample and the minimum length are required, 16000 samples at 1 s. Otherwise
    // the last transcript is returned as the final one.
    transcribe = samplesSinceLastTranscribe_ >= 1 && static_cast<int64_t>(audioBuffer_.size()) >= minimum;
    if (transcribe) audio = audioBuffer_;
    language = config_.language;
    generation = generation_;
  }

  std::optional<std::string> transcript;
  if (transcribe) transcript = asrManager_->transcribe(audio, language, kMaxNewTokens);

  Qwen3StreamingResult result;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      // Another call ended this stream meanwhile; the new one is left as it is.
      result = {transcript.value_or(previous), seconds(count), true};
    } else {
      if (transcript) lastTranscript_ = std::move(*transcript);
      // The result must be built before lastTranscript_ is cleared.
      result = {lastTranscript_, seconds(count), true};
      audioBuffer_.clear();
      lastTranscript_.clear();
      samplesSinceLastTranscribe_ = 0;
      ++generation_;
    }
  }
  logger().info("Streaming finished: " + format("%.1f", result.audioDuration) + "s audio");
  return result;
}

}  // namespace sonmark
