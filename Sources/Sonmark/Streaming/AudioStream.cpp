/*
 * Collects written audio in a linear buffer and cuts overlapping, time-stamped chunks from its
 * front or its newest end. A write first places the block by its time stamp, then appends it, all
 * under the exclusive lock, and afterwards hands out complete chunks with the lock released. The
 * buffer is described by writeIndex_, the fill, and bufferStartTime_, the time of its first
 * sample. Dropping old samples moves both together, so the time of the newest sample stays the
 * same. temporaryChunkSize_ is the length the next chunk needs, which differs from the full length
 * just while chunks ramp up.
 */
#include "Sonmark/Streaming/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace sonmark {
namespace {

const char* caseName(AudioStreamError::Case errorCase) {
  switch (errorCase) {
    case AudioStreamError::Case::bufferTooSmall: return "bufferTooSmall";
    case AudioStreamError::Case::invalidChunkSkip: return "invalidChunkSkip";
    case AudioStreamError::Case::invalidChunkDuration: return "invalidChunkDuration";
  }
  return "unknown";
}

// round(seconds × rate), halves away from zero; nothing when it is not finite or leaves the
// range where sample arithmetic stays exact.
std::optional<int64_t> sampleCount(double seconds, double rate) {
  const double product = seconds * rate;
  // From 2^53 on, a double no longer represents every whole number.
  if (!std::isfinite(product) || std::fabs(product) >= 0x1p53) return std::nullopt;
  return static_cast<int64_t>(std::llround(product));
}

}  // namespace

AudioStreamError::AudioStreamError(Case errorCase) : Error(caseName(errorCase)), case_(errorCase) {}

AudioStream::Geometry AudioStream::geometry(double chunkDuration, std::optional<double> chunkSkip, double sampleRate,
                                            std::optional<double> bufferCapacitySeconds) {
  using Case = AudioStreamError::Case;
  const double skip = chunkSkip.value_or(chunkDuration);
  // Without a positive finite rate no duration has a sample count.
  const auto chunkSize = sampleRate > 0 ? sampleCount(chunkDuration, sampleRate) : std::nullopt;
  if (!chunkSize || *chunkSize < 1) throw AudioStreamError(Case::invalidChunkDuration);
  const auto skipSize = sampleCount(skip, sampleRate);
  // A skip no longer than the chunk keeps the overlap, chunkSize - skipSize, from going negative.
  if (!skipSize || *skipSize < 1 || *skipSize > *chunkSize) throw AudioStreamError(Case::invalidChunkSkip);
  const auto capacity = sampleCount(bufferCapacitySeconds.value_or(chunkDuration + skip), sampleRate);
  if (!capacity || *capacity < *chunkSize) throw AudioStreamError(Case::bufferTooSmall);
  return {sampleRate, chunkDuration, skip, *chunkSize, *skipSize, *capacity};
}

// geometry_ is declared first and so is initialized first: bad settings throw before the converter
// and the buffer are made, and the buffer can take its size from it.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : geometry_(geometry(chunkDuration, chunkSkip, sampleRate, bufferCapacitySeconds)),
      chunkingStrategy_(chunkingStrategy),
      converter_(sampleRate, false),
      buffer_(static_cast<std::size_t>(geometry_.capacity), 0.0f) {
  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The buffer's leading zeros count as written.
      writeIndex_ = geometry_.chunkSize - geometry_.skipSize;
      temporaryChunkSize_ = geometry_.chunkSize;
      // With a 1 s chunk and a 0.5 s skip the buffer starts half full and 0.5 s before the stream,
      // so the first chunk is complete after 0.5 s of audio.
      bufferStartTime_ = streamStartTime - (geometry_.chunkDuration - geometry_.chunkSkip);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      // With a skip of 8000 and a chunk of 20000 samples, the chunk lengths are 8000, 16000,
      // 20000, and 20000 from then on.
      temporaryChunkSize_ = geometry_.skipSize;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      temporaryChunkSize_ = geometry_.chunkSize;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(queue_);
  return writeIndex_ >= temporaryChunkSize_;
}

int64_t AudioStream::writeIndex() const {
  std::shared_lock lock(queue_);
  return writeIndex_;
}

int64_t AudioStream::absoluteIndex(double seconds) const {
  return std::llround(seconds * geometry_.sampleRate);
}

// Drops the oldest samples. The count may exceed the fill: nothing is left to move then, and
// writeIndex_ goes negative by the number of coming samples that are to be dropped too.
void AudioStream::forget(int64_t count) {
  if (count < writeIndex_) {
    std::copy(buffer_.begin() + count, buffer_.begin() + writeIndex_, buffer_.begin());
  }
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / geometry_.sampleRate;
}

// Returns how many of the last incoming values to store, starting at writeIndex_. An empty buffer
// with cap and target 24000 and 30000 values coming forgets 6000, which puts the index at -6000;
// the first 6000 values are then skipped, the index returns to 0 and 24000 is returned. The caller
// must hold the exclusive lock and advance writeIndex_ by the result.
int64_t AudioStream::makeRoom(int64_t incoming, int64_t cap, int64_t target) {
  int64_t end = writeIndex_ + incoming;
  if (end > cap) {
    forget(end - target);
    end = target;
  }
  if (end < 1) {
    // Still before the buffer's start: a negative index carries over to the next append.
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ < 0) {
    const int64_t added = incoming + writeIndex_;
    writeIndex_ = 0;
    return added;
  }
  return incoming;
}

void AudioStream::appendLocked(std::span<const float> samples) {
  const auto count = static_cast<int64_t>(samples.size());
  // On overflow useMostRecent shrinks the fill to one chunk, while useFixedSkip keeps the buffer
  // full and loses just the oldest excess.
  const int64_t target =
      chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : geometry_.capacity;
  const int64_t added = makeRoom(count, geometry_.capacity, target);
  std::copy(samples.end() - added, samples.end(), buffer_.begin() + writeIndex_);
  writeIndex_ += added;
}

// Writes silence for a gap but leaves room for the `before` samples that follow, so that appending
// them does not overflow. With capacity 24000, an empty buffer, useFixedSkip, a gap of 20000 and a
// block of 8000, 16000 zeros are stored and the start time moves on by 4000 samples.
void AudioStream::zeroFillLocked(int64_t count, int64_t before) {
  const int64_t target =
      (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : geometry_.capacity) -
      before;
  const int64_t added = makeRoom(count, geometry_.capacity - before, target);
  std::fill_n(buffer_.begin() + writeIndex_, added, 0.0f);
  writeIndex_ += added;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  if (samples.empty()) return;
  {
    std::unique_lock lock(queue_);
    const auto count = static_cast<int64_t>(samples.size());
    const auto target = atTime ? sampleCount(*atTime, geometry_.sampleRate) : std::nullopt;
    if (target) {
      // Placed so that the block ends at the stamped sample.
      const int64_t end = absoluteIndex(bufferStartTime_) + writeIndex_ + count;
      // With the buffer starting at 1 s, 4000 samples held at 16000 Hz and a block of 1600 stamped
      // 1.25 s, the block would end at 21600 but belongs at 20000. The gap of -1600 moves the
      // index back to 2400, and the block overwrites the newest 1600 samples.
      const int64_t gap = *target - end;
      if (gap > 0) {
        zeroFillLocked(gap, count);
      } else if (gap < 0) {
        writeIndex_ += gap;
        // The block reaches back before the buffer's first sample, so the buffer's start moves to
        // the earlier time.
        if (writeIndex_ < 0) {
          bufferStartTime_ += static_cast<double>(writeIndex_) / geometry_.sampleRate;
          writeIndex_ = 0;
        }
      }
    }
    appendLocked(samples);
  }

  // The handler is fetched anew for each chunk, so a handler that unbinds or rebinds takes effect
  // before the next one.
  for (auto deliver = handler(); deliver; deliver = handler()) {
    if (!hasNewChunk()) return;
    auto next = takeChunk();
    // Another writer or reader may have taken the chunk since the check above.
    if (!next) return;
    deliver(next->chunk, next->chunkStartTime);
  }
}

void AudioStream::write(const AudioPCMBuffer& buffer, std::optional<double> atTime) {
  // Converted before the lock is taken, so other users of the stream do not wait for it.
  const auto samples = converter_.resampleBuffer(buffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const AudioSampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const auto samples = converter_.resampleSampleBuffer(sampleBuffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::bind(ChunkHandler handler) {
  std::unique_lock lock(queue_);
  callback_ = std::move(handler);
}

void AudioStream::bindAsync(TaskPriority priority, ChunkHandler handler) {
  bind([priority, handler = std::move(handler)](const std::vector<float>& chunk, double start) {
    (void)priority;
    // The task captures copies, because the chunk reference is good just for the duration of this
    // call.
    ThreadPool::shared().post([handler, chunk, start] {
      try {
        handler(chunk, start);
      } catch (...) {
        // A detached task: nobody is there to receive its failure.
      }
    });
  });
}

void AudioStream::unbind() {
  std::unique_lock lock(queue_);
  callback_ = nullptr;
}

AudioStream::ChunkHandler AudioStream::handler() const {
  std::shared_lock lock(queue_);
  // Returns a copy, which stays callable without the lock even if unbind() runs meanwhile.
  return callback_;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  if (!hasNewChunk()) return std::nullopt;
  return takeChunk();
}

// Checks the fill again under the exclusive lock, since hasNewChunk released its own lock before
// this call. That makes check and removal one step.
std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
  std::unique_lock lock(queue_);
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk out;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    out.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
    out.chunkStartTime = bufferStartTime_;
  } else {
    // With 20000 samples held and a chunk of 16000, the chunk starts at sample 4000, 0.25 s after
    // the buffer's start at 16000 Hz. With a skip of 8000, forgetting 12000 then leaves the 8000
    // samples of overlap.
    const int64_t start = writeIndex_ - temporaryChunkSize_;
    out.chunk.assign(buffer_.begin() + start, buffer_.begin() + writeIndex_);
    out.chunkStartTime = bufferStartTime_ + static_cast<double>(start) / geometry_.sampleRate;
  }
  // While chunks still grow, nothing is forgotten: the next, longer chunk needs the same samples
  // again.
  if (temporaryChunkSize_ == geometry_.chunkSize) {
    forget(chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip
               ? geometry_.skipSize
               : writeIndex_ - (geometry_.chunkSize - geometry_.skipSize));
  } else {
    temporaryChunkSize_ = std::min(geometry_.chunkSize, temporaryChunkSize_ + geometry_.skipSize);
  }
  return out;
}

}  // namespace sonmark
