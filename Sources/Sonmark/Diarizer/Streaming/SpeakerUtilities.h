#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Diarizer/Streaming/Speaker.h"

namespace sonmark {

// The thresholds of speaker assignment.
struct AssignmentConfig {
  // A segment farther than this from the closest speaker is not assigned to it.
  float maxDistanceForAssignment = 0.65f;
  // An assigned segment refreshes the speaker's embedding only when at most this far.
  float maxDistanceForUpdate = 0.45f;
  // Seconds of speech needed to create a speaker or to refresh its embedding.
  float minSpeakerDuration = 4.0f;
  // Seconds a segment needs to be assigned by the ordinary rule.
  float minSegmentDuration = 1.0f;

  static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
  static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
  // The preset in use.
  static AssignmentConfig current() { return macOS(); }
};

struct AssignmentDecision {
  bool shouldAssign = false;
  bool shouldUpdate = false;
  float confidence = 0;
  std::string reason;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;
  float duration = 0;
  std::vector<float> embedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  // An absent name becomes "Speaker <id>".
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        SpeakerDate createdAt, SpeakerDate updatedAt);
};

// Either the parameters of a valid new speaker or why there is none.
struct SpeakerCreationResult {
  std::optional<SpeakerCreationParams> params;
  std::string failureReason;

  static SpeakerCreationResult success(SpeakerCreationParams params) { return {std::move(params), {}}; }
  static SpeakerCreationResult failure(std::string reason) { return {std::nullopt, std::move(reason)}; }
  bool isSuccess() const { return params.has_value(); }
};

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration = 0;
  bool shouldRecalculate = false;
};

// Stateless rules of speaker assignment and of keeping profiles: cosine distances, embedding
// checks, the assignment decision, and pure forms of the profile updates. Nothing throws: bad
// input is logged (category "SpeakerUtilities") and answered with +infinity, false or nothing.
namespace SpeakerUtilities {

// Cosine distance in [0, 2]; +infinity for vectors that cannot be compared.
float cosineDistance(std::span<const float> a, std::span<const float> b);
// Non-empty, norm strictly above minMagnitude, every element finite.
bool validateEmbedding(std::span<const float> embedding, float minMagnitude = 0.1f);
AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                       const AssignmentConfig& config = AssignmentConfig::current());

struct ClosestSpeaker {
  std::shared_ptr<Speaker> speaker;
  float distance = 0;
};
// The first of the nearest candidates; none (at +infinity) when nothing is comparable.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config = AssignmentConfig::current());
std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       std::span<const float> embedding,
                                       const AssignmentConfig& config = AssignmentConfig::current());

// normalise(alpha × normalise(current) + (1 − alpha) × normalise(new)).
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha);

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate = false;
};
// The list with the normalised embedding appended, the oldest dropped at the cap. Nothing for an
// invalid embedding or a capacity below 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> list, const UUID& segmentId,
                                                    std::span<const float> embedding, SpeakerDate timestamp,
                                                    int64_t maxCapacity);

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate = false;
};
RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list, const UUID& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration);

struct MergedSpeakers {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration = 0;
  std::optional<std::vector<float>> newMainEmbedding;
};
// Past the capacity the newest entries, newest first; a capacity of 0 or less keeps none.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             int64_t maxCapacity);

// Normalised mean of the vectors of the first one's length.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace SpeakerUtilities

}  // namespace sonmark
