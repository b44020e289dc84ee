/*
 * Validates PCM formats and converts them to and from stream descriptions. Both make overloads end
 * in the same checks, so a description gets the same limits on rate, channels and encoding as
 * direct arguments. A mono format is stored as non-interleaved whichever way it was asked for, and
 * that choice carries through to comparison and to the description produced.
 */
#include "Sonmark/Platform/Audio/AudioFormat.h"

#include <bit>
#include <cmath>

namespace sonmark {

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
  switch (commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32:
    case AudioCommonFormat::pcmFormatFloat64:
    case AudioCommonFormat::pcmFormatInt16:
    case AudioCommonFormat::pcmFormatInt32:
      break;
    default:
      return std::nullopt;
  }
  // isfinite also rejects NaN, which the comparison with zero would let through.
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0) return std::nullopt;
  // One channel has no layout; keep the flag canonical so equal formats compare equal.
  if (channelCount == 1) interleaved = false;
  return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::make(const AudioStreamDescription& description) {
  if (description.formatID != AudioStreamDescription::formatLinearPCM) return std::nullopt;
  const bool bigEndian = (description.formatFlags & AudioStreamDescription::flagIsBigEndian) != 0;
  // Samples are never byte-swapped here, so a little-endian machine refuses a description with the
  // big-endian flag, and the reverse.
  if (bigEndian != (std::endian::native == std::endian::big)) return std::nullopt;
  const bool isFloat = (description.formatFlags & AudioStreamDescription::flagIsFloat) != 0;
  const bool isSigned =
      (description.formatFlags & AudioStreamDescription::flagIsSignedInteger) != 0;
  // The flags and the bit width must agree: 32 bits means float or signed integer depending on the
  // flags, while 16-bit float and integers without the signed flag are refused.
  AudioCommonFormat common;
  if (isFloat && description.bitsPerChannel == 32) {
    common = AudioCommonFormat::pcmFormatFloat32;
  } else if (isFloat && description.bitsPerChannel == 64) {
    common = AudioCommonFormat::pcmFormatFloat64;
  } else if (!isFloat && isSigned && description.bitsPerChannel == 16) {
    common = AudioCommonFormat::pcmFormatInt16;
  } else if (!isFloat && isSigned && description.bitsPerChannel == 32) {
    common = AudioCommonFormat::pcmFormatInt32;
  } else {
    return std::nullopt;
  }
  const bool nonInterleaved =
      (description.formatFlags & AudioStreamDescription::flagIsNonInterleaved) != 0;
  auto format = make(common, description.sampleRate, description.channelsPerFrame, !nonInterleaved);
  // Returning here also keeps the size check below from seeing zero channels.
  if (!format) return std::nullopt;
  // Only packed layouts are understood.
  const std::uint32_t expected =
      format->bytesPerSample() * (nonInterleaved ? 1 : description.channelsPerFrame);
  // Two interleaved 16-bit channels need 2 * 2 = 4 bytes per frame, and non-interleaved ones need
  // 2. Samples padded to a wider slot give another number and are refused.
  if (description.bytesPerFrame != expected) return std::nullopt;
  return format;
}

// The 0 for other encodings is not reached through make, which refuses them.
std::uint32_t AudioFormat::bytesPerSample() const {
  switch (commonFormat_) {
    case AudioCommonFormat::pcmFormatFloat32: return 4;
    case AudioCommonFormat::pcmFormatFloat64: return 8;
    case AudioCommonFormat::pcmFormatInt16: return 2;
    case AudioCommonFormat::pcmFormatInt32: return 4;
    default: return 0;
  }
}

// The result is accepted by make on the same machine and gives an equal format back, since the
// endian flag, layout flag and packed size follow the rules checked there.
AudioStreamDescription AudioFormat::streamDescription() const {
  AudioStreamDescription description;
  description.sampleRate = sampleRate_;
  const bool isFloat = commonFormat_ == AudioCommonFormat::pcmFormatFloat32 ||
                       commonFormat_ == AudioCommonFormat::pcmFormatFloat64;
  description.formatFlags = (isFloat ? AudioStreamDescription::flagIsFloat
                                     : AudioStreamDescription::flagIsSignedInteger) |
                            AudioStreamDescription::flagIsPacked;
  if (std::endian::native == std::endian::big) {
    description.formatFlags |= AudioStreamDescription::flagIsBigEndian;
  }
  if (!interleaved_) description.formatFlags |= AudioStreamDescription::flagIsNonInterleaved;
  description.channelsPerFrame = channelCount_;
  description.bitsPerChannel = bytesPerSample() * 8;
  // Stereo float gives 8 bytes when interleaved and 4 when not, because each channel then has its
  // own buffer.
  description.bytesPerFrame = bytesPerSample() * (interleaved_ ? channelCount_ : 1);
  return description;
}

}  // namespace sonmark
