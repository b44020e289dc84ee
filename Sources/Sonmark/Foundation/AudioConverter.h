/*
 * Offers one converter for several kinds of audio input, together with the error its conversion
 * steps throw. The target format is fixed at construction, and the public resample methods return
 * plain float vectors at that format's rate. The private helpers split the work into a format
 * check, mono extraction and the resampling itself.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Audio/AudioFormat.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/Audio/AudioSampleBuffer.h"
#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {

// The constructor is private, so the static factories are the only way to make a new error. That
// keeps each case paired with the data that belongs to it.
class AudioConverterError : public Error {
 public:
  enum class Case {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  static AudioConverterError conversionFailed(std::optional<PlatformError> underlying) {
    return AudioConverterError(Case::conversionFailed, std::move(underlying), 0);
  }
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Case::sampleBufferCopyFailed, std::nullopt, status);
  }
  static AudioConverterError failedToCreateConverter() {
    return AudioConverterError(Case::failedToCreateConverter, std::nullopt, 0);
  }
  static AudioConverterError failedToCreateBuffer() {
    return AudioConverterError(Case::failedToCreateBuffer, std::nullopt, 0);
  }
  static AudioConverterError sampleBufferFormatMissing() {
    return AudioConverterError(Case::sampleBufferFormatMissing, std::nullopt, 0);
  }
  static AudioConverterError failedToCreateSourceFormat() {
    return AudioConverterError(Case::failedToCreateSourceFormat, std::nullopt, 0);
  }

  Case errorCase() const { return case_; }
  // Set only by conversionFailed, and possibly empty even then; what() then says "Unknown error".
  const std::optional<PlatformError>& underlyingError() const { return underlying_; }
  // Carries the copy status for sampleBufferCopyFailed; the other factories store 0.
  std::int32_t status() const { return status_; }
  std::string errorDescription() const { return what(); }

 private:
  AudioConverterError(Case c, std::optional<PlatformError> underlying, std::int32_t status);
  Case case_;
  std::optional<PlatformError> underlying_;
  std::int32_t status_;
};

// Turns files, PCM buffers, sample buffers and sample arrays into one format: by default
// 32-bit float, one channel, non-interleaved, 16000 Hz. Holds no mutable state.
class AudioConverter {
 public:
  explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt,
                          bool debug = false);
  // The target is mono, non-interleaved 32-bit float at this rate. Throws std::invalid_argument if
  // no such format can be made.
  explicit AudioConverter(double sampleRate, bool debug = false);

  const AudioFormat& targetFormat() const { return targetFormat_; }
  bool debug() const { return debug_; }

  // A file that cannot be opened or read throws PlatformException; one that is not audio
  // throws AudioConverterError::conversionFailed with the reader's explanation.
  std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
  std::vector<float> resampleAudioFile(std::string_view path) const;
  // A std::string converts equally well to a path and to a string_view, so without this overload
  // and the const char* one below such calls would be ambiguous.
  std::vector<float> resampleAudioFile(const std::string& path) const {
    return resampleAudioFile(std::string_view(path));
  }
  std::vector<float> resampleAudioFile(const char* path) const {
    return resampleAudioFile(std::string_view(path));
  }
  std::vector<float> resampleBuffer(const AudioPCMBuffer& buffer) const;
  // The samples are taken as mono at sampleRate; when that equals the target rate they come back
  // unchanged.
  std::vector<float> resample(const std::vector<float>& samples, double sampleRate) const;
  std::vector<float> resampleSampleBuffer(const AudioSampleBuffer& sampleBuffer) const;
  // The buffer keeps the sample buffer's own format, not targetFormat().
  std::shared_ptr<AudioPCMBuffer> extractAVAudioPCMBuffer(
      const AudioSampleBuffer& sampleBuffer) const;

 private:
  bool isTargetFormat(const AudioFormat& format) const;
  std::vector<float> convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
  std::vector<float> linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
  // Keeps the buffer's sample rate; only channels and sample type change.
  std::vector<float> extractMonoFloat32(const AudioPCMBuffer& buffer) const;
  std::vector<float> resampleWithAVAudio(const std::vector<float>& samples, double sourceRate,
                                         double destinationRate) const;

  // Takes the default subsystem in force when the converter is constructed.
  AppLogger logger_{"AudioConverter"};
  AudioFormat targetFormat_;
  // Turns on the summary line logged after a resampling run; the samples are unaffected.
  bool debug_;
};

}  // namespace sonmark
