#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

namespace sonmark {

// A block of consecutive encoder frames, frame-major.
struct EncoderFeatureSequence {
  std::int64_t hiddenSize = 0;
  std::int64_t frameCount = 0;
  double frameDuration = 0;
  std::int64_t globalFrameOffset = 0;  // first frame's number in the whole stream
  std::int64_t captureMicroseconds = 0;
  std::vector<float> values;  // frameCount × hiddenSize

  std::span<const float> frame(std::int64_t index) const {
    return {values.data() + index * hiddenSize, static_cast<std::size_t>(hiddenSize)};
  }
};

// A half-open range of frames.
struct FrameRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  bool operator==(const FrameRange&) const = default;
};

// The unit-length mean of the encoder frames of one pronunciation.
struct PronunciationEmbedding {
  std::vector<float> values;
  std::int64_t sourceFrameCount = 0;
  bool operator==(const PronunciationEmbedding&) const = default;
};

// JSON with exactly the keys "values" and "sourceFrameCount"; reading throws
// nlohmann::json::exception on a missing key or a value of the wrong type.
nlohmann::json toJson(const PronunciationEmbedding& embedding);
PronunciationEmbedding pronunciationEmbeddingFromJson(const nlohmann::json& json);

struct PronunciationEmbeddingMatch {
  float score;
  FrameRange frameRange;  // frames of the scanned sequence, from its first held frame
  bool operator==(const PronunciationEmbeddingMatch&) const = default;
};

struct PronunciationWindowMatch {
  std::int64_t prototypeIndex;
  float score;
  FrameRange frameRange;
  bool operator==(const PronunciationWindowMatch&) const = default;
};

struct PronunciationWindowMatches {
  std::vector<PronunciationWindowMatch> stable;  // of finalised windows
  std::vector<PronunciationWindowMatch> tail;    // of the current tail window
};

namespace PronunciationCustomizationDefaults {
inline constexpr float acceptanceThreshold = 0.7f;
inline constexpr double minimumWordOverlapRatio = 0.5;
}  // namespace PronunciationCustomizationDefaults

// Finds remembered pronunciations in encoder frames by cosine similarity of pooled windows.
namespace PronunciationEmbeddingMatcher {

std::optional<PronunciationEmbedding> embedding(const EncoderFeatureSequence& features,
                                                std::optional<FrameRange> frameRange = std::nullopt);
std::optional<PronunciationEmbedding> prototype(const std::vector<PronunciationEmbedding>& embeddings);
std::vector<std::int64_t> nearbyWindowCounts(std::int64_t frameCount);

using WindowCounts = std::optional<std::vector<std::vector<std::int64_t>>>;

std::optional<PronunciationEmbeddingMatch> bestMatch(const PronunciationEmbedding& prototype,
                                                     const EncoderFeatureSequence& features,
                                                     std::optional<std::vector<std::int64_t>> windowFrameCounts,
                                                     std::int64_t stride);
std::vector<std::optional<PronunciationEmbeddingMatch>> bestMatches(const std::vector<PronunciationEmbedding>& prototypes,
                                                                    const EncoderFeatureSequence& features,
                                                                    const WindowCounts& windowFrameCounts,
                                                                    std::int64_t stride);
// Per prototype: every window scoring at least `threshold`, best first, overlapping weaker
// windows removed.
std::vector<std::vector<PronunciationEmbeddingMatch>> allMatches(const std::vector<PronunciationEmbedding>& prototypes,
                                                                 const EncoderFeatureSequence& features,
                                                                 float threshold, const WindowCounts& windowFrameCounts,
                                                                 std::int64_t stride);

}  // namespace PronunciationEmbeddingMatcher
}  // namespace sonmark
