#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonmark/Platform/Audio/AudioFormat.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"

namespace sonmark {

struct AudioFormatDescription {
  std::optional<AudioStreamDescription> streamDescription;
};

// A packet of PCM data with its stream format, as handed over by a capture source.
class AudioSampleBuffer {
 public:
  static constexpr std::int32_t errorRequiredParameterMissing = -12731;
  static constexpr std::int32_t errorArrayTooSmall = -12737;
  static constexpr std::int32_t errorInvalidFormat = -12743;

  // `buffers` hold the samples in the description's layout: one buffer when interleaved, one
  // per channel otherwise.
  AudioSampleBuffer(std::optional<AudioFormatDescription> formatDescription,
                    std::int64_t numSamples, std::vector<std::vector<std::uint8_t>> buffers)
      : formatDescription_(std::move(formatDescription)),
        numSamples_(numSamples),
        buffers_(std::move(buffers)) {}

  const std::optional<AudioFormatDescription>& formatDescription() const {
    return formatDescription_;
  }
  std::int64_t numSamples() const { return numSamples_; }

  // Copies frames [offset, offset + frameCount) into the buffer's storage; 0 on success,
  // otherwise one of the error statuses above.
  std::int32_t copyPCMData(std::int64_t offset, std::int64_t frameCount,
                           AudioPCMBuffer& destination) const;

 private:
  std::optional<AudioFormatDescription> formatDescription_;
  std::int64_t numSamples_;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

}  // namespace sonmark
