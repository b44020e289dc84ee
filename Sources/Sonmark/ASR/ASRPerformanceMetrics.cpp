/*
 * Turns the measurements of transcription runs into text, JSON and averages, and reads this
 * process's resident memory. Records enter through recordSession, which trackSession calls with
 * the elapsed time and two memory samples, and are appended to one shared list. The aggregate,
 * copy and reset methods work on that same list, and one mutex guards it in all four.
 */
#include "Sonmark/ASR/ASRPerformanceMetrics.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Sonmark/Platform/Json.h"

namespace sonmark {

namespace {

// snprintf never writes past the buffer and always terminates it, so longer output is cut at 63
// characters.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
  std::string text = "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime) +
                     "s\n- Encoder: " + format("%.3f", encoderTime) + "s\n- Decoder: " + format("%.3f", decoderTime) +
                     "s\n- Total: " + format("%.3f", totalProcessingTime) + "s\n- RTFx: " + format("%.1f", rtfx) +
                     "x real-time\n- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB\n- GPU Utilization: ";
  // The utilisation is printed as stored, without scaling: 42.5 gives "42.5%".
  text += gpuUtilization ? format("%.1f%%", *gpuUtilization) : "N/A";
  return text;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json ASRPerformanceMetrics::toJson() const {
  nlohmann::ordered_json object;
  object["preprocessorTime"] = preprocessorTime;
  object["encoderTime"] = encoderTime;
  object["decoderTime"] = decoderTime;
  object["totalProcessingTime"] = totalProcessingTime;
  object["rtfx"] = json::floatValue(rtfx);
  object["peakMemoryMB"] = json::floatValue(peakMemoryMB);
  if (gpuUtilization) object["gpuUtilization"] = json::floatValue(*gpuUtilization);
  return object;
}

namespace {

// A template because json and ordered_json are distinct types; both public overloads share this
// body and so accept the same input.
template <class Json>
ASRPerformanceMetrics metricsFromJson(const Json& json) {
  ASRPerformanceMetrics metrics;
  metrics.preprocessorTime = json.at("preprocessorTime").template get<double>();
  metrics.encoderTime = json.at("encoderTime").template get<double>();
  metrics.decoderTime = json.at("decoderTime").template get<double>();
  metrics.totalProcessingTime = json.at("totalProcessingTime").template get<double>();
  metrics.rtfx = json.at("rtfx").template get<float>();
  metrics.peakMemoryMB = json.at("peakMemoryMB").template get<float>();
  // A null value counts the same as a missing key: the optional stays empty instead of
  // get<float>() throwing on null.
  if (auto it = json.find("gpuUtilization"); it != json.end() && !it->is_null()) {
    metrics.gpuUtilization = it->template get<float>();
  }
  return metrics;
}

}  // namespace

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const nlohmann::json& json) { return metricsFromJson(json); }
ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const nlohmann::ordered_json& json) {
  return metricsFromJson(json);
}

std::string AggregatedMetrics::summary() const {
  return "Aggregated Metrics (" + std::to_string(sampleCount) + " samples):\n- Average RTFx: " +
         format("%.1f", averageRTFx) + "x real-time\n- Average Processing Time: " +
         format("%.3f", averageProcessingTime) + "s\n- Max Memory Usage: " + format("%.1f", maxMemoryMB) + " MB";
}

std::optional<uint64_t> residentMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  // The first two numbers in statm are total and resident size, counted in pages. A file that did
  // not open fails here too, since extraction from a failed stream fails.
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  // Converts pages to bytes: 25600 resident pages of 4096 bytes give 104857600, which
  // residentMegabytes turns into 100.
  return resident * static_cast<uint64_t>(page);
}

float PerformanceMonitor::residentMegabytes() {
  const auto bytes = residentMemoryBytes();
  // An unreadable size becomes 0, so when one of a session's two samples fails, the maximum in
  // recordSession picks the other.
  return bytes ? static_cast<float>(*bytes) / 1024.0f / 1024.0f : 0.0f;
}

ASRPerformanceMetrics PerformanceMonitor::recordSession(const std::string& operation, float audioLengthSeconds,
                                                        double elapsed, float startMB, float endMB) {
  ASRPerformanceMetrics metrics;
  metrics.totalProcessingTime = elapsed;
  // Seconds of audio handled per second of work: 30 s of audio in 2 s gives 15.
  metrics.rtfx = audioLengthSeconds / static_cast<float>(elapsed);
  metrics.peakMemoryMB = std::max(startMB, endMB);
  {
    // The lock covers just the append, so formatting and logging do not hold up other threads that
    // use the list.
    std::lock_guard lock(mutex_);
    metrics_.push_back(metrics);
  }
  logger_.info(operation + " completed: " + metrics.summary());
  return metrics;
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
  std::lock_guard lock(mutex_);
  // With no sessions there is nothing to average; returning here also keeps the divisions below
  // from dividing by zero.
  if (metrics_.empty()) return std::nullopt;
  AggregatedMetrics aggregated;
  float rtfxSum = 0;
  double timeSum = 0;
  for (const auto& m : metrics_) {
    // The average is taken over the sessions' ratios, not over total audio and total time: a run
    // at 10x and one at 20x average 15x, however long each was.
    rtfxSum += m.rtfx;
    timeSum += m.totalProcessingTime;
    aggregated.maxMemoryMB = std::max(aggregated.maxMemoryMB, m.peakMemoryMB);
  }
  const auto count = metrics_.size();
  aggregated.averageRTFx = rtfxSum / static_cast<float>(count);
  aggregated.averageProcessingTime = timeSum / static_cast<double>(count);
  aggregated.sampleCount = static_cast<int64_t>(count);
  return aggregated;
}

void PerformanceMonitor::reset() {
  std::lock_guard lock(mutex_);
  metrics_.clear();
}

std::vector<ASRPerformanceMetrics> PerformanceMonitor::metrics() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so the caller can walk it while other threads record
  // or reset.
  return metrics_;
}

}  // namespace sonmark
