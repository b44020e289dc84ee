#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/Audio/AudioSampleBuffer.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

enum class AudioStreamChunkingStrategy {
  useFixedSkip,   // chunks start exactly one step apart: every sample is seen
  useMostRecent,  // the newest full chunk, then only its overlap is kept
};

enum class AudioStreamStartupStrategy {
  startSilent,       // silence counts as preceding the stream: the first chunk comes after one step
  rampUpChunkSize,   // growing chunks from the stream start until they reach full length
  waitForFullChunk,  // nothing until a full chunk has arrived
};

// Refused stream settings, in the order they are checked.
class AudioStreamError : public Error {
 public:
  enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

  explicit AudioStreamError(Case errorCase);
  Case errorCase() const { return case_; }
  bool operator==(const AudioStreamError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// Cuts audio written in blocks of any size and format into time-stamped chunks of fixed length
// and step, for a consumer that processes one window at a time. Complete chunks go to the bound
// handler as they are written, or wait in the buffer to be read.
//
// Fields change under an exclusive lock; reads of the handler and of hasNewChunk share it.
// Handlers run outside the lock, so a handler may write to the stream or unbind. With several
// writers each chunk is handed out exactly once.
class AudioStream {
 public:
  using ChunkHandler = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime = 0;
  };

  // A skip left out is the chunk duration; a capacity left out holds one chunk and one step.
  // Throws AudioStreamError for durations, rates or capacities that give no usable sample
  // counts (non-finite ones included).
  explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                       double streamStartTime = 0.0,
                       AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                       AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                       double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  double sampleRate() const { return geometry_.sampleRate; }
  double chunkDuration() const { return geometry_.chunkDuration; }
  double chunkSkip() const { return geometry_.chunkSkip; }
  int64_t chunkSize() const { return geometry_.chunkSize; }
  int64_t skipSize() const { return geometry_.skipSize; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double chunkOverlap() const { return geometry_.chunkDuration - geometry_.chunkSkip; }
  int64_t overlapSize() const { return geometry_.chunkSize - geometry_.skipSize; }
  bool hasNewChunk() const;
  // Samples held at the front of the buffer.
  int64_t writeIndex() const;

  // Writes a block; with a time stamp (of the block's end; a non-finite one counts as absent)
  // the block is placed there, over the newest samples or after zeros. Complete chunks then go
  // to the bound handler on this thread; its error ends the write and reaches the caller.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // Converted to the stream's format first; a conversion error writes nothing.
  void write(const AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const AudioSampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  // Replaces the handler.
  void bind(ChunkHandler handler);
  // A handler that takes its chunk as another collection of floats.
  template <class Collection, class F>
  void bindAs(F handler) {
    bind([handler = std::move(handler)](const std::vector<float>& chunk, double start) {
      handler(Collection(chunk.begin(), chunk.end()), start);
    });
  }
  // Each chunk goes to a task of its own on the shared pool; the writer does not wait, and the
  // tasks may finish in any order. The priority is carried for the caller, not applied. A
  // task's error is dropped: nobody waits for it.
  void bindAsync(TaskPriority priority, ChunkHandler handler);
  template <class Collection, class F>
  void bindAsyncAs(TaskPriority priority, F handler) {
    bindAsync(priority, [handler = std::move(handler)](const std::vector<float>& chunk, double start) {
      handler(Collection(chunk.begin(), chunk.end()), start);
    });
  }
  void unbind();

  // The next complete chunk, taken out of the buffer.
  std::optional<Chunk> readChunkIfAvailable();
  template <class Collection = std::vector<float>, class F>
  auto withChunkIfAvailable(F&& body) -> std::optional<decltype(body(std::declval<Collection>(), 0.0))> {
    auto next = readChunkIfAvailable();
    if (!next) return std::nullopt;
    return body(Collection(next->chunk.begin(), next->chunk.end()), next->chunkStartTime);
  }

 private:
  struct Geometry {
    double sampleRate;
    double chunkDuration;
    double chunkSkip;
    int64_t chunkSize;
    int64_t skipSize;
    int64_t capacity;
  };
  static Geometry geometry(double chunkDuration, std::optional<double> chunkSkip, double sampleRate,
                           std::optional<double> bufferCapacitySeconds);

  int64_t absoluteIndex(double seconds) const;
  // The number of the k incoming values that will be stored, after making room for them under
  // the cap with the target fill.
  int64_t makeRoom(int64_t incoming, int64_t cap, int64_t target);
  void forget(int64_t count);
  void appendLocked(std::span<const float> samples);
  void zeroFillLocked(int64_t count, int64_t before);
  std::optional<Chunk> takeChunk();
  ChunkHandler handler() const;

  const Geometry geometry_;
  const AudioStreamChunkingStrategy chunkingStrategy_;
  const AudioConverter converter_;

  mutable std::shared_mutex queue_;
  int64_t writeIndex_ = 0;
  ChunkHandler callback_;
  int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
};

}  // namespace sonmark
