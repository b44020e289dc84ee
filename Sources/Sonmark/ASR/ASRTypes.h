#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonmark/ASR/ASRPerformanceMetrics.h"
#include "Sonmark/ASR/TdtConfig.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

// The fixed geometry of the Parakeet models.
namespace ASRConstants {
inline constexpr int64_t sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int64_t maxModelSamples = 240000;
inline constexpr int64_t melHopSize = 160;
inline constexpr int64_t encoderSubsampling = 8;
inline constexpr int64_t encoderHiddenSize = 1024;
inline constexpr int64_t decoderHiddenSize = 640;
inline constexpr int64_t samplesPerEncoderFrame = 1280;
inline constexpr double highWERThreshold = 0.15;

// Encoder frames covering `sampleCount` samples: ceil(count / 1280).
int64_t calculateEncoderFrames(int64_t sampleCount);
}  // namespace ASRConstants

// Which stream a buffer belongs to, and with it which decoder state a call continues.
enum class AudioSource { microphone, system };

const char* audioSourceName(AudioSource source);

struct ASRConfig {
  int64_t sampleRate = 16000;
  TdtConfig tdtConfig;
  int64_t encoderHiddenSize = 1024;
  // Long files may be transcribed from a disk-backed sample source.
  bool streamingEnabled = true;
  int64_t streamingThreshold = 480000;

  ASRConfig() = default;
  ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize, bool streamingEnabled,
            int64_t streamingThreshold)
      : sampleRate(sampleRate),
        tdtConfig(std::move(tdtConfig)),
        encoderHiddenSize(encoderHiddenSize),
        streamingEnabled(streamingEnabled),
        streamingThreshold(streamingThreshold) {}

  static const ASRConfig& defaultConfig();

  bool operator==(const ASRConfig&) const = default;
};

struct TokenTiming {
  std::string token;
  int64_t tokenId = 0;
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;

  TokenTiming() = default;
  TokenTiming(std::string token, int64_t tokenId, double startTime, double endTime, float confidence)
      : token(std::move(token)), tokenId(tokenId), startTime(startTime), endTime(endTime), confidence(confidence) {}

  // All five keys are written and all five are required when reading.
  nlohmann::ordered_json toJson() const;
  static TokenTiming fromJson(const nlohmann::json& json);
  static TokenTiming fromJson(const nlohmann::ordered_json& json);

  bool operator==(const TokenTiming&) const = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  ASRResult() = default;
  ASRResult(std::string text, float confidence, double duration, double processingTime,
            std::optional<std::vector<TokenTiming>> tokenTimings = std::nullopt,
            std::optional<ASRPerformanceMetrics> performanceMetrics = std::nullopt,
            std::optional<std::vector<std::string>> ctcDetectedTerms = std::nullopt,
            std::optional<std::vector<std::string>> ctcAppliedTerms = std::nullopt)
      : text(std::move(text)),
        confidence(confidence),
        duration(duration),
        processingTime(processingTime),
        tokenTimings(std::move(tokenTimings)),
        performanceMetrics(std::move(performanceMetrics)),
        ctcDetectedTerms(std::move(ctcDetectedTerms)),
        ctcAppliedTerms(std::move(ctcAppliedTerms)) {}

  // Real-time factor: duration / processingTime in 32-bit floats.
  float rtfx() const;
  ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;

  // Keys in field order; absent optional fields are left out. Reading accepts null for them.
  nlohmann::ordered_json toJson() const;
  static ASRResult fromJson(const nlohmann::json& json);
  static ASRResult fromJson(const nlohmann::ordered_json& json);

  bool operator==(const ASRResult&) const = default;
};

// The recognisers' error. what() is the case's description.
class ASRError : public Error {
 public:
  enum class Case {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(std::string message);
  static ASRError unsupportedPlatform(std::string message);
  // The underlying error is kept for callers that want to inspect it.
  static ASRError streamingConversionFailed(std::exception_ptr underlying);
  static ASRError fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Case errorCase() const { return case_; }
  // The payload message of processingFailed and unsupportedPlatform.
  const std::string& message() const { return message_; }
  const std::filesystem::path& url() const { return url_; }
  const std::exception_ptr& underlyingError() const { return underlying_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The description of any caught error: what() of a std::exception, else a fixed text.
  static std::string describe(const std::exception_ptr& error);

 private:
  ASRError(Case errorCase, std::string message, std::filesystem::path url, std::exception_ptr underlying);

  Case case_;
  std::string message_;
  std::filesystem::path url_;
  std::exception_ptr underlying_;
  std::string description_;
};

}  // namespace sonmark
