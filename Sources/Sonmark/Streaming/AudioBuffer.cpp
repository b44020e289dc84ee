/*
 * Holds samples in a ring whose read and write positions wrap at the capacity. The number held is
 * kept separately in count_, because equal positions can mean either empty or full. Public
 * operations that touch the ring take the mutex themselves, and the two chunk getters end in
 * takeLocked, which relies on the lock already being held. consumed_ runs on without wrapping and
 * gives the taken chunks their place in the stream.
 */
#include "Sonmark/Streaming/AudioBuffer.h"

#include <algorithm>
#include <string>

#include "Sonmark/Streaming/SlidingWindowAsrTypes.h"

namespace sonmark {

// A negative capacity counts as 0.
AudioBuffer::AudioBuffer(int64_t capacity)
    : buffer_(static_cast<std::size_t>(std::max<int64_t>(capacity, 0)), 0.0f), capacity_(std::max<int64_t>(capacity, 0)) {}

void AudioBuffer::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  const auto incoming = static_cast<int64_t>(samples.size());
  // Checked before anything is written, so a refused block leaves the ring as it was. With
  // capacity 0 a non-empty block always ends here, and the modulo below is never reached.
  if (incoming > capacity_ - count_) {
    logger_.warning("Buffer overflow: " + std::to_string(incoming) + " samples with " +
                    std::to_string(capacity_ - count_) + " free");
    throw SlidingWindowAsrError::bufferOverflow();
  }
  for (const float sample : samples) {
    buffer_[static_cast<std::size_t>(writePosition_)] = sample;
    writePosition_ = (writePosition_ + 1) % capacity_;
  }
  count_ += incoming;
}

// The caller holds the mutex and passes a size from 1 to count_; neither is checked here.
std::vector<float> AudioBuffer::takeLocked(int64_t size) {
  std::vector<float> chunk;
  chunk.reserve(static_cast<std::size_t>(size));
  for (int64_t i = 0; i < size; ++i) {
    chunk.push_back(buffer_[static_cast<std::size_t>(readPosition_)]);
    readPosition_ = (readPosition_ + 1) % capacity_;
  }
  count_ -= size;
  // The range is half-open and in stream samples: after chunks of 100 and 50 the entries are 0 to
  // 100 and 100 to 150.
  processedChunks_.push_back({consumed_, consumed_ + size, std::chrono::system_clock::now()});
  consumed_ += size;
  return chunk;
}

// Takes no lock of its own, since getChunkWithPartial locks the same non-recursive mutex.
std::optional<std::vector<float>> AudioBuffer::getChunk(int64_t size) { return getChunkWithPartial(size, false); }

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(int64_t requestedSize, bool allowPartial) {
  std::lock_guard lock(mutex_);
  if (requestedSize < 1) return std::nullopt;
  if (count_ >= requestedSize) return takeLocked(requestedSize);
  if (allowPartial && count_ > 0) return takeLocked(count_);
  return std::nullopt;
}

std::vector<float> AudioBuffer::peekAvailable() const {
  std::lock_guard lock(mutex_);
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(count_));
  // With capacity 5, read position 3 and 4 samples held, this reads slots 3, 4, 0 and 1.
  for (int64_t i = 0; i < count_; ++i) samples.push_back(buffer_[static_cast<std::size_t>((readPosition_ + i) % capacity_)]);
  return samples;
}

int64_t AudioBuffer::availableSamples() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void AudioBuffer::clear() {
  std::lock_guard lock(mutex_);
  // The old samples stay in buffer_ but are out of reach once count_ is 0. Stream positions start
  // from 0 again.
  writePosition_ = readPosition_ = count_ = consumed_ = 0;
  processedChunks_.clear();
}

float AudioBuffer::utilization() const {
  std::lock_guard lock(mutex_);
  return capacity_ > 0 ? static_cast<float>(count_) / static_cast<float>(capacity_) : 0.0f;
}

std::vector<AudioBuffer::ProcessedChunk> AudioBuffer::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

}  // namespace sonmark
