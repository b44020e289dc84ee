#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Sonmark/Platform/Audio/AudioFormat.h"

namespace sonmark {

// PCM samples in a fixed format: `frameCapacity` frames of room, `frameLength` of them valid.
// Non-interleaved formats keep one buffer per channel, interleaved formats one buffer.
class AudioPCMBuffer {
 public:
  // Null when the storage cannot be had.
  static std::shared_ptr<AudioPCMBuffer> make(const AudioFormat& format,
                                              std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Throws std::out_of_range beyond the capacity.
  void setFrameLength(std::uint32_t frameLength);

  // One pointer per buffer for 32-bit float formats; empty for every other encoding.
  std::span<float* const> floatChannelData() { return floatChannels_; }
  std::span<const float* const> floatChannelData() const {
    return {const_cast<const float* const*>(floatChannels_.data()), floatChannels_.size()};
  }

  // The raw buffers, each frameCapacity × (bytes per frame of that buffer) long.
  std::size_t bufferCount() const { return buffers_.size(); }
  std::span<std::uint8_t> buffer(std::size_t index) { return buffers_[index]; }
  std::span<const std::uint8_t> buffer(std::size_t index) const { return buffers_[index]; }
  std::uint32_t bytesPerBufferFrame() const;

 private:
  AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
      : format_(format), frameCapacity_(frameCapacity) {}

  AudioFormat format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<float*> floatChannels_;
};

}  // namespace sonmark
