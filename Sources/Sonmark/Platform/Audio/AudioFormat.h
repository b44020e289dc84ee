#pragma once

#include <cstdint>
#include <optional>

namespace sonmark {

// Sample encodings; the numbering follows the common-format convention (32-bit float is 1).
enum class AudioCommonFormat : int {
  otherFormat = 0,
  pcmFormatFloat32 = 1,
  pcmFormatFloat64 = 2,
  pcmFormatInt16 = 3,
  pcmFormatInt32 = 4,
};

// A linear-PCM stream description as carried by sample buffers.
struct AudioStreamDescription {
  static constexpr std::uint32_t formatLinearPCM = 0x6C70636D;  // 'lpcm'
  static constexpr std::uint32_t flagIsFloat = 1u << 0;
  static constexpr std::uint32_t flagIsBigEndian = 1u << 1;
  static constexpr std::uint32_t flagIsSignedInteger = 1u << 2;
  static constexpr std::uint32_t flagIsPacked = 1u << 3;
  static constexpr std::uint32_t flagIsNonInterleaved = 1u << 5;

  double sampleRate = 0;
  std::uint32_t formatID = formatLinearPCM;
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerFrame = 0;  // of one buffer: one channel when non-interleaved
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;

  bool operator==(const AudioStreamDescription&) const = default;
};

// An uncompressed PCM format: sample encoding, rate, channel count and layout.
class AudioFormat {
 public:
  // None for a rate that is not positive and finite, no channels, or otherFormat.
  static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                         std::uint32_t channelCount, bool interleaved);
  // None for anything but native-endian linear PCM of a supported encoding.
  static std::optional<AudioFormat> make(const AudioStreamDescription& description);

  AudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  bool isInterleaved() const { return interleaved_; }
  std::uint32_t bytesPerSample() const;
  AudioStreamDescription streamDescription() const;

  bool operator==(const AudioFormat&) const = default;

 private:
  AudioFormat(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
              bool interleaved)
      : commonFormat_(commonFormat),
        sampleRate_(sampleRate),
        channelCount_(channelCount),
        interleaved_(interleaved) {}

  AudioCommonFormat commonFormat_;
  double sampleRate_;
  std::uint32_t channelCount_;
  bool interleaved_;
};

}  // namespace sonmark
