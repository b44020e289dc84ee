/*
 * Converts PCM buffers to a 32-bit float format, changing channel count first and sample rate
 * second. Input pulled from the caller's block is mapped to the output channels and queued in
 * pending_, then copied or resampled into scratch_, and finally laid out in the output buffer.
 * Queued frames, the resampler's filter state and the end-of-input flags live on between calls, so
 * a stream is converted by calling convert repeatedly on one instance. A null resampler is the
 * normal state when both rates are equal.
 */
#include "Sonmark/Platform/Audio/AudioFormatConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace sonmark {
namespace {

float sampleAt(const AudioPCMBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
  const AudioFormat& format = buffer.format();
  const bool interleaved = format.isInterleaved();
  // In interleaved stereo, frame 3 of channel 1 is at index 3 * 2 + 1 = 7. Otherwise each channel
  // has its own buffer and the frame number is the index.
  const std::size_t index =
      interleaved ? static_cast<std::size_t>(frame) * format.channelCount() + channel : frame;
  const std::uint8_t* bytes = buffer.buffer(interleaved ? 0 : channel).data();
  switch (format.commonFormat()) {
    case AudioCommonFormat::pcmFormatFloat32: {
      float v;
      // Copying the bytes avoids reading them through a pointer of another type, which would break
      // aliasing and alignment rules.
      std::memcpy(&v, bytes + index * 4, 4);
      return v;
    }
    case AudioCommonFormat::pcmFormatFloat64: {
      double v;
      std::memcpy(&v, bytes + index * 8, 8);
      return static_cast<float>(v);
    }
    case AudioCommonFormat::pcmFormatInt16: {
      std::int16_t v;
      std::memcpy(&v, bytes + index * 2, 2);
      // Maps -32768 to -1.0 and 32767 to just under 1.0.
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case AudioCommonFormat::pcmFormatInt32: {
      std::int32_t v;
      std::memcpy(&v, bytes + index * 4, 4);
      // A float cannot hold every 32-bit integer, so the scaling is done in double and rounded to
      // float once at the end.
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
    default:
      return 0.0f;
  }
}

// Counted in float samples, not frames or bytes.
constexpr std::size_t kResamplerSlack = 16;

soxr_quality_spec_t qualitySpec(int quality, SampleRateConverterAlgorithm algorithm) {
  // The tests run from the highest band down, so the first match wins: 32 to 95 gives the medium
  // recipe, and anything below 32, negative values included, the low one.
  unsigned long recipe = quality >= AudioFormatConverter::maxQuality ? SOXR_VHQ
                         : quality >= 96                              ? SOXR_HQ
                         : quality >= 32                              ? SOXR_MQ
                                                                      : SOXR_LQ;
  if (algorithm == SampleRateConverterAlgorithm::masteringMinimumPhase) recipe |= SOXR_MINIMUM_PHASE;
  return soxr_quality_spec(recipe, 0);
}

}  // namespace

// Returns null unless the output is 32-bit float, since the queue, the scratch buffer and the
// final copy all work in floats. The input may have any encoding that sampleAt reads.
std::unique_ptr<AudioFormatConverter> AudioFormatConverter::make(const AudioFormat& from,
                                                                 const AudioFormat& to) {
  if (to.commonFormat() != AudioCommonFormat::pcmFormatFloat32) return nullptr;
  return std::unique_ptr<AudioFormatConverter>(new AudioFormatConverter(from, to));
}

AudioFormatConverter::~AudioFormatConverter() {
  if (resampler_) soxr_delete(static_cast<soxr_t>(resampler_));
}

// Creates the resampler on first need and keeps it, because it holds filter history that must run
// on across calls. The quality and algorithm settings are read at that moment. With equal rates it
// succeeds without creating one, and convert then copies frames straight through.
bool AudioFormatConverter::ensureResampler(std::optional<PlatformError>& error) {
  if (resampler_ || from_.sampleRate() == to_.sampleRate()) return true;
  soxr_error_t soxrError = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = qualitySpec(quality_, algorithm_);
  // One thread: callers convert on their own threads, often several at once.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  // Uses the output's channel count because appendInput has already mapped the channels. Both
  // sides are interleaved, like pending_ and scratch_.
  soxr_t resampler = soxr_create(from_.sampleRate(), to_.sampleRate(), to_.channelCount(),
                                 &soxrError, &io, &quality, &runtime);
  if (!resampler || soxrError) {
    if (resampler) soxr_delete(resampler);
    error = PlatformError{"SonmarkResamplerErrorDomain", -1,
                          std::string("The resampler could not be set up: ") +
                              (soxrError ? soxrError : "unknown error")};
    return false;
  }
  resampler_ = resampler;
  return true;
}

// Appends one buffer to pending_ as interleaved floats with the output's channel count but still
// at the input rate. Buffers in another format are refused before the queue is touched.
bool AudioFormatConverter::appendInput(const AudioPCMBuffer& buffer,
                                       std::optional<PlatformError>& error) {
  if (!(buffer.format() == from_)) {
    error = PlatformError{"SonmarkResamplerErrorDomain", -2,
                          "The input buffer is not in the converter's input format."};
    return false;
  }
  // Drops the frames already consumed so the queue does not grow with the stream. The offset
  // counts frames, so 100 used stereo frames remove 200 samples. It must return to 0 with the
  // erase, or unread frames would be skipped.
  if (pendingOffset_ > 0) {
    const std::size_t channels = to_.channelCount();
    pending_.erase(pending_.begin(),
                   pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ * channels));
    pendingOffset_ = 0;
  }
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t inChannels = from_.channelCount();
  const std::uint32_t outChannels = to_.channelCount();
  const std::size_t base = pending_.size();
  pending_.resize(base + static_cast<std::size_t>(frames) * outChannels);
  float* out = pending_.data() + base;
  const auto floatData = buffer.floatChannelData();
  // Planar float can be read directly through channel pointers. Interleaved float and the other
  // encodings go through sampleAt, which works out the position and scaling for each sample.
  const bool planarFloat = !floatData.empty() && !from_.isInterleaved();
  if (outChannels == 1 && inChannels > 1) {
    // No channel map is requested anywhere, so several channels reduce to their average:
    // speech present in any channel survives, which taking one channel would not ensure.
    const float scale = 1.0f / static_cast<float>(inChannels);
    // The loops below add into this range, so it must start at zero.
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = 0.0f;
    for (std::uint32_t c = 0; c < inChannels; ++c) {
      if (planarFloat) {
        const float* in = floatData[c];
        for (std::uint32_t i = 0; i < frames; ++i) out[i] += in[i];
      } else {
        for (std::uint32_t i = 0; i < frames; ++i) out[i] += sampleAt(buffer, i, c);
      }
    }
    // Two channels holding 0.5 and 0.1 sum to 0.6 and come out as 0.3. Dividing by the count keeps
    // full-scale channels from exceeding full scale.
    for (std::uint32_t i = 0; i < frames; ++i) out[i] *= scale;
    return true;
  }
  for (std::uint32_t c = 0; c < outChannels; ++c) {
    // Same count: channel to channel; one input channel feeds every output; extra outputs
    // of a wider format stay silent.
    const std::uint32_t source = inChannels == 1 ? 0 : c;
    if (source >= inChannels) {
      for (std::uint32_t i = 0; i < frames; ++i) out[static_cast<std::size_t>(i) * outChannels + c] = 0.0f;
      continue;
    }
    if (planarFloat) {
      const float* in = floatData[source];
      for (std::uint32_t i = 0; i < frames; ++i) out[static_cast<std::size_t>(i) * outChannels + c] = in[i];
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) {
        out[static_cast<std::size_t>(i) * outChannels + c] = sampleAt(buffer, i, source);
      }
    }
  }
  return true;
}

// Fills the output as far as its capacity and the available input allow, calling the input block
// only when the queue is empty. The frame length is set at the very end, so every error return
// leaves the output with length 0.
AudioConverterOutputStatus AudioFormatConverter::convert(AudioPCMBuffer& output,
                                                         std::optional<PlatformError>& error,
                                                         const InputBlock& input) {
  error.reset();
  output.setFrameLength(0);
  if (!(output.format() == to_)) {
    error = PlatformError{"SonmarkResamplerErrorDomain", -2,
                          "The output buffer is not in the converter's output format."};
    return AudioConverterOutputStatus::error;
  }
  if (!ensureResampler(error)) return AudioConverterOutputStatus::error;
  const std::size_t channels = to_.channelCount();
  const std::uint32_t capacity = output.frameCapacity();
  // libsoxr may read a few bytes past the last sample it writes (wide loads over float samples
  // while flushing); the slack keeps those reads inside this buffer.
  scratch_.resize(static_cast<std::size_t>(capacity) * channels + kResamplerSlack);
  std::uint32_t written = 0;
  bool ranDry = false;
  auto* resampler = static_cast<soxr_t>(resampler_);

  while (written < capacity && !drained_) {
    // pending_ holds samples and pendingOffset_ frames, so the size is divided by the channel
    // count before subtracting.
    const std::size_t pendingFrames = pending_.size() / channels - pendingOffset_;
    if (pendingFrames == 0 && !inputEnded_) {
      // With this default, a block that returns null without setting a status ends the stream.
      AudioConverterInputStatus status = AudioConverterInputStatus::endOfStream;
      const AudioPCMBuffer* buffer = input(capacity - written, status);
      if (status == AudioConverterInputStatus::endOfStream || !buffer) {
        // A null buffer means a pause only with noDataNow. With any other status it counts as the
        // end.
        if (status == AudioConverterInputStatus::noDataNow) {
          ranDry = true;
          break;
        }
        // Stays set for later calls, so the block is not asked again after it has reported the
        // end.
        inputEnded_ = true;
      } else if (status == AudioConverterInputStatus::noDataNow) {
        ranDry = true;
        break;
      } else if (!appendInput(*buffer, error)) {
        return AudioConverterOutputStatus::error;
      }
      // Goes round again to recount the queue. A buffer with zero frames adds nothing, so the
      // block is simply asked for another.
      continue;
    }
    float* out = scratch_.data() + static_cast<std::size_t>(written) * channels;
    const std::size_t room = capacity - written;
    if (!resampler) {
      if (pendingFrames == 0) {
        drained_ = true;
        break;
      }
      // Whatever does not fit stays queued for the next call: with 1000 frames pending and room
      // for 600, 400 remain.
      const std::size_t n = std::min(room, pendingFrames);
      std::copy_n(pending_.data() + pendingOffset_ * channels, n * channels, out);
      pendingOffset_ += n;
      written += static_cast<std::uint32_t>(n);
      continue;
    }
    std::size_t consumed = 0, produced = 0;
    soxr_error_t soxrError;
    if (pendingFrames > 0) {
      soxrError = soxr_process(resampler, pending_.data() + pendingOffset_ * channels,
                               pendingFrames, &consumed, out, room, &produced);
    } else {
      // Input has ended: flush the filter's tail.
      soxrError = soxr_process(resampler, nullptr, 0, nullptr, out, room, &produced);
      // The tail can be longer than the room left, so only a flush that yields nothing proves the
      // resampler is empty. If the output fills up first, the next call carries on flushing.
      if (!soxrError && produced == 0) drained_ = true;
    }
    if (soxrError) {
      error = PlatformError{"SonmarkResamplerErrorDomain", -3,
                            std::string("Resampling failed: ") + soxrError};
      return AudioConverterOutputStatus::error;
    }
    // The resampler may take in frames without producing any, or the reverse, so the two counts
    // advance separately.
    pendingOffset_ += consumed;
    written += static_cast<std::uint32_t>(produced);
    if (consumed == 0 && produced == 0 && pendingFrames > 0) break;  // no progress possible
  }

  if (channels == 1 || to_.isInterleaved()) {
    // Mono and interleaved outputs have the same sample order as scratch_, so one copy into the
    // first channel pointer is enough.
    std::copy_n(scratch_.data(), static_cast<std::size_t>(written) * channels,
                output.floatChannelData()[0]);
  } else {
    const auto data = output.floatChannelData();
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::uint32_t i = 0; i < written; ++i) data[c][i] = scratch_[i * channels + c];
    }
  }
  output.setFrameLength(written);
  const bool allPendingUsed = pending_.size() / channels == pendingOffset_;
  // The end can be reported together with the last frames, so the output's frame length still
  // matters on endOfStream. With a resampler, an empty queue is not enough, as its tail must have
  // been flushed too.
  if (inputEnded_ && allPendingUsed && (drained_ || !resampler)) {
    if (!resampler) drained_ = true;
    return AudioConverterOutputStatus::endOfStream;
  }
  // A pause after some frames were written still counts as data. If 600 of 1024 frames were ready,
  // this call returns haveData with 600, and the next returns inputRanDry if there is still no
  // input.
  if (ranDry && written == 0) return AudioConverterOutputStatus::inputRanDry;
  return AudioConverterOutputStatus::haveData;
}

}  // namespace sonmark
