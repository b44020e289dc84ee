/*
 * Allocates zeroed sample storage for a PCM buffer and copies frames into it from a captured
 * packet. Both sides measure in bytes per buffer frame: one sample for planar layouts, one sample
 * of every channel for interleaved ones. A copy writes storage but leaves the destination's frame
 * length as it was, so the caller sets it with setFrameLength afterwards.
 */
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "Sonmark/Platform/Audio/AudioSampleBuffer.h"

namespace sonmark {

std::shared_ptr<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format,
                                                     std::uint32_t frameCapacity) {
  std::shared_ptr<AudioPCMBuffer> buffer(new AudioPCMBuffer(format, frameCapacity));
  const std::size_t count = format.isInterleaved() ? 1 : format.channelCount();
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(frameCapacity) * buffer->bytesPerBufferFrame();
  // Dividing the limit by the buffer count keeps the check itself from overflowing and covers the
  // sum of all buffers, not just one.
  if (bytes > std::numeric_limits<std::size_t>::max() / count) return nullptr;
  try {
    buffer->buffers_.resize(count);
    for (auto& storage : buffer->buffers_) storage.assign(static_cast<std::size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
  // The pointers are taken once every buffer has its final size; resizing a buffer later would
  // leave them dangling.
  if (format.commonFormat() == AudioCommonFormat::pcmFormatFloat32) {
    for (auto& storage : buffer->buffers_) {
      buffer->floatChannels_.push_back(reinterpret_cast<float*>(storage.data()));
    }
  }
  return buffer;
}

std::uint32_t AudioPCMBuffer::bytesPerBufferFrame() const {
  return format_.bytesPerSample() * (format_.isInterleaved() ? format_.channelCount() : 1);
}

void AudioPCMBuffer::setFrameLength(std::uint32_t frameLength) {
  if (frameLength > frameCapacity_) {
    throw std::out_of_range("frame length " + std::to_string(frameLength) +
                            " exceeds the buffer's capacity of " +
                            std::to_string(frameCapacity_));
  }
  frameLength_ = frameLength;
}

std::int32_t AudioSampleBuffer::copyPCMData(std::int64_t offset, std::int64_t frameCount,
                                            AudioPCMBuffer& destination) const {
  if (!formatDescription_ || !formatDescription_->streamDescription) {
    return errorRequiredParameterMissing;
  }
  const auto format = AudioFormat::make(*formatDescription_->streamDescription);
  if (!format || !(*format == destination.format())) return errorInvalidFormat;
  // The offset is checked before the subtraction, so the remainder cannot go negative. With 100
  // samples and offset 90, 10 frames pass and 20 are refused.
  if (offset < 0 || frameCount < 0 || offset > numSamples_ || frameCount > numSamples_ - offset) {
    return errorRequiredParameterMissing;
  }
  if (static_cast<std::uint64_t>(frameCount) > destination.frameCapacity()) {
    return errorArrayTooSmall;
  }
  if (buffers_.size() != destination.bufferCount()) return errorInvalidFormat;
  const std::size_t frameBytes = destination.bytesPerBufferFrame();
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    const std::size_t start = static_cast<std::size_t>(offset) * frameBytes;
    const std::size_t length = static_cast<std::size_t>(frameCount) * frameBytes;
    // This can fail after earlier channels were copied, so the destination's samples count only
    // when the result is 0.
    if (buffers_[i].size() < start + length) return errorArrayTooSmall;
    if (length > 0) std::memcpy(destination.buffer(i).data(), buffers_[i].data() + start, length);
  }
  return 0;
}

}  // namespace sonmark
