#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Sonmark/Platform/Audio/AudioFormat.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {

enum class AudioConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class AudioConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };
enum class SampleRateConverterAlgorithm { normal, mastering, masteringMinimumPhase };

// Converts PCM between formats: sample encoding, layout, channel count and rate (libsoxr).
// Input is pulled through a callback, so one continuous signal can be converted in pieces and
// the resampler's tail drained at the end of the stream.
class AudioFormatConverter {
 public:
  static constexpr int maxQuality = 127;

  // Null when the pair is not supported (the output must be 32-bit float).
  static std::unique_ptr<AudioFormatConverter> make(const AudioFormat& from, const AudioFormat& to);
  ~AudioFormatConverter();
  AudioFormatConverter(const AudioFormatConverter&) = delete;
  AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Take effect before the first conversion. Quality 127 selects libsoxr's very high quality.
  void setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm algorithm) {
    algorithm_ = algorithm;
  }
  void setSampleRateConverterQuality(int quality) { quality_ = quality; }

  // Answers with a buffer in the input format (or null) and sets the status. The buffer only
  // needs to stay valid until the callback returns.
  using InputBlock = std::function<const AudioPCMBuffer*(std::uint32_t framesWanted,
                                                         AudioConverterInputStatus& status)>;

  // Fills `output` (in the output format) up to its capacity. endOfStream is returned by the
  // call that delivers the last frames (possibly none); error sets `error`.
  AudioConverterOutputStatus convert(AudioPCMBuffer& output, std::optional<PlatformError>& error,
                                     const InputBlock& input);

 private:
  AudioFormatConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}
  bool appendInput(const AudioPCMBuffer& buffer, std::optional<PlatformError>& error);
  bool ensureResampler(std::optional<PlatformError>& error);

  AudioFormat from_;
  AudioFormat to_;
  SampleRateConverterAlgorithm algorithm_ = SampleRateConverterAlgorithm::normal;
  int quality_ = 64;
  void* resampler_ = nullptr;  // soxr_t
  std::vector<float> pending_;  // interleaved in the output's channel count, input rate
  std::size_t pendingOffset_ = 0;  // in frames
  bool inputEnded_ = false;
  bool drained_ = false;
  std::vector<float> scratch_;
};

}  // namespace sonmark
