#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sonmark {

// The three chunk geometries of the end-of-utterance streaming models, each with its own model
// set. Values are samples at 16 kHz, mel frames, milliseconds or encoder frames, as named.
class StreamingChunkSize {
 public:
  enum Value { ms160, ms320, ms1280 };

  constexpr StreamingChunkSize(Value value) : value_(value) {}  // NOLINT: cases convert implicitly
  constexpr operator Value() const { return value_; }

  static const std::array<StreamingChunkSize, 3>& allCases();

  // Samples given to the encoder in one step.
  int64_t chunkSamples() const;
  // How far the chunk window advances between steps.
  int64_t shiftSamples() const;
  // chunkSamples / 16: 630 for ms320, which is neither 320 nor 640.
  int64_t durationMs() const;
  // 1 + chunkSamples / 160.
  int64_t melFrames() const;
  // Encoder output frames decoded per chunk.
  int64_t validOutputLen() const;
  // Time length of the "pre_cache" tensor.
  int64_t preCacheSize() const;
  // A short folder label; loading uses the repository's folder name instead.
  std::string modelSubdirectory() const;

 private:
  Value value_;
};

}  // namespace sonmark

template <>
struct std::hash<sonmark::StreamingChunkSize> {
  std::size_t operator()(const sonmark::StreamingChunkSize& size) const noexcept {
    return std::hash<int>{}(static_cast<int>(sonmark::StreamingChunkSize::Value(size)));
  }
};
