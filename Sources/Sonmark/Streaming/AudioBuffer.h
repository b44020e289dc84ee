#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// A fixed-capacity ring of samples: appended at the back, taken from the front in chunks.
// Runs one operation at a time.
class AudioBuffer {
 public:
  struct ProcessedChunk {
    int64_t startSample = 0;
    int64_t endSample = 0;
    std::optional<std::chrono::system_clock::time_point> timestamp;
  };

  explicit AudioBuffer(int64_t capacity);

  // Throws SlidingWindowAsrError.bufferOverflow, appending nothing, when the samples do not
  // fit beside those held.
  void append(std::span<const float> samples);
  // The next `size` samples, taken out; nothing while fewer are held.
  std::optional<std::vector<float>> getChunk(int64_t size);
  // As getChunk; with `allowPartial`, fewer samples (all that are held, at least one) too.
  std::optional<std::vector<float>> getChunkWithPartial(int64_t requestedSize, bool allowPartial);
  // Every sample held, left in place.
  std::vector<float> peekAvailable() const;
  int64_t availableSamples() const;
  void clear();
  // The held share of the capacity, 0 to 1.
  float utilization() const;
  // The chunks taken so far, in stream samples.
  std::vector<ProcessedChunk> processedChunks() const;

 private:
  std::vector<float> takeLocked(int64_t size);

  const AppLogger logger_{"AudioBuffer"};
  mutable std::mutex mutex_;
  std::vector<float> buffer_;
  int64_t capacity_ = 0;
  int64_t writePosition_ = 0;
  int64_t readPosition_ = 0;
  int64_t count_ = 0;
  // Samples taken since creation or the last clear.
  int64_t consumed_ = 0;
  std::vector<ProcessedChunk> processedChunks_;
};

}  // namespace sonmark
