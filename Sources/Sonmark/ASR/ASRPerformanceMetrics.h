#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// Timings of one transcription run.
struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;

  std::string summary() const;

  // An object keyed by the field names; "gpuUtilization" only when present.
  nlohmann::ordered_json toJson() const;
  // Every key but "gpuUtilization" is required; throws nlohmann::json's error otherwise.
  static ASRPerformanceMetrics fromJson(const nlohmann::json& json);
  static ASRPerformanceMetrics fromJson(const nlohmann::ordered_json& json);

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

struct AggregatedMetrics {
  float averageRTFx = 0;
  double averageProcessingTime = 0;
  float maxMemoryMB = 0;
  int64_t sampleCount = 0;

  std::string summary() const;
};

// Resident memory of this process in bytes, from /proc; nothing when it cannot be read.
std::optional<uint64_t> residentMemoryBytes();

// Times whole operations or single components and keeps the session records.
class PerformanceMonitor {
 public:
  PerformanceMonitor() = default;
  virtual ~PerformanceMonitor() = default;

  template <class T>
  struct SessionResult {
    T result;
    ASRPerformanceMetrics metrics;
  };
  template <class T>
  struct ComponentResult {
    T result;
    double time = 0;
  };

  // Runs the block; an error passes through and records nothing.
  template <class F>
  auto trackSession(const std::string& operation, float audioLengthSeconds, F&& block)
      -> SessionResult<decltype(block())> {
    const auto start = std::chrono::steady_clock::now();
    const float startMB = residentMegabytes();
    auto result = block();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const float endMB = residentMegabytes();
    ASRPerformanceMetrics metrics = recordSession(operation, audioLengthSeconds, elapsed, startMB, endMB);
    return {std::move(result), std::move(metrics)};
  }

  template <class F>
  auto trackComponent(const std::string& /*component*/, F&& block) -> ComponentResult<decltype(block())> {
    const auto start = std::chrono::steady_clock::now();
    auto result = block();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {std::move(result), elapsed};
  }

  std::optional<AggregatedMetrics> getAggregatedMetrics() const;
  void reset();
  std::vector<ASRPerformanceMetrics> metrics() const;

 protected:
  // Builds, stores and logs the record of a finished session.
  ASRPerformanceMetrics recordSession(const std::string& operation, float audioLengthSeconds, double elapsed,
                                      float startMB, float endMB);
  static float residentMegabytes();

 private:
  AppLogger logger_{"Performance"};
  mutable std::mutex mutex_;
  std::vector<ASRPerformanceMetrics> metrics_;
};

}  // namespace sonmark
