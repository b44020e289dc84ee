/*
 * Matches voice embeddings to known speakers and computes the new state of a speaker's profile. A
 * segment is compared through findClosestSpeaker and cosineDistance, and the resulting distance
 * goes to shouldAssignSpeaker together with the segment's duration. A new speaker passes through
 * validateSpeakerCreation, an existing one through updateSpeakerWithSegment, which combines
 * addRawEmbedding and updateEmbedding. Results are returned as new values, so the caller has to
 * store them. The logger is the only state the functions share.
 */
#include "Sonmark/Diarizer/Streaming/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/VDSPOperations.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {

// The name initialiser reads this->id because the parameter id has already been moved from. This
// relies on id being declared before name in the struct, since members are initialised in
// declaration order.
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerDate createdAt,
                                             SpeakerDate updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

namespace SpeakerUtilities {

namespace {

// A distance, not a confidence: below 0.2 means a confidence above 0.8.
constexpr float kVeryHighConfidence = 0.2f;
constexpr float kMinMagnitude = 0.1f;
// Applied to squared norms, so a vector counts as unit length when its squared norm lies between
// 0.999 and 1.001.
constexpr float kUnitTolerance = 0.001f;
constexpr int64_t kSegmentRawCap = 50;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

const AppLogger& logger() {
  static const AppLogger log("SpeakerUtilities");
  return log;
}

std::vector<float> normalized(std::span<const float> v) { return VDSPOperations::l2Normalize(v); }

// A list that fits is returned in its original order; sorting happens only when something must be
// dropped. The stable sort keeps entries with equal timestamps in input order, so in a merge the
// first speaker's entries win ties.
std::vector<RawEmbedding> newestFirst(std::vector<RawEmbedding> list, int64_t capacity) {
  // A negative capacity is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned limit.
  const auto cap = static_cast<std::size_t>(std::max<int64_t>(capacity, 0));
  if (list.size() <= cap) return list;
  std::stable_sort(list.begin(), list.end(),
                   [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(cap), list.end());
  return list;
}

}  // namespace

// Accumulates the dot product and both squared norms in one pass. Orthogonal vectors give 1, and
// equal directions give 0 whatever their lengths.
float cosineDistance(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  float dot = 0;
  float sa = 0;
  float sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  // The negated comparisons also catch a NaN sum, which would pass a plain test for sa <= 0.
  if (!(sa > 0) || !(sb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  // Normalised embeddings, the usual case, skip the roots and the division.
  const bool unit = std::abs(sa - 1) <= kUnitTolerance && std::abs(sb - 1) <= kUnitTolerance;
  const float similarity = unit ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
  // Rounding can push the similarity slightly past 1 or -1; both ends are clamped so the distance
  // stays within 0 to 2.
  if (similarity <= -1) return 2.0f;
  return 1 - std::min(similarity, 1.0f);
}

bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  float sum = 0;
  for (float v : embedding) sum += v * v;
  const float magnitude = std::sqrt(sum);
  // Written as a negation so that a NaN magnitude is rejected here too. An infinite element gives
  // an infinite magnitude, passes this test and is caught by the scan below.
  if (!(minMagnitude < magnitude)) {
    logger().warning("Low magnitude embedding: " + json::decimalText(magnitude));
    return false;
  }
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
    logger().error("Embedding contains NaN or Inf");
    return false;
  }
  return true;
}

// Rules are tried from strongest to weakest. With the default thresholds, distance 0.5 and 5
// seconds assign the segment without refreshing the embedding, because 0.5 exceeds 0.45; distance
// 0.4 does both. An infinite distance falls through to the last return.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  const float confidence = 1 - distance;
  // A very close match is assigned whatever its length: distance 0.1 with half a second still
  // assigns, but does not update.
  if (distance < kVeryHighConfidence) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
            "Sufficient confidence and duration"};
  }
  // Only a short segment gets here with an acceptable distance, so the reason can name the
  // duration.
  if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
  return {false, false, confidence, "Distance too far"};
}

ClosestSpeaker findClosestSpeaker(std::span<const float> embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates) {
  ClosestSpeaker closest{nullptr, kInfinity};
  for (const auto& candidate : candidates) {
    if (candidate == nullptr) continue;
    const float distance = cosineDistance(embedding, candidate->currentEmbedding);
    // The strict comparison keeps the earlier of two equally near candidates. It also leaves the
    // speaker null when every distance is infinite, so callers must check the pointer.
    if (distance < closest.distance) closest = {candidate, distance};
  }
  return closest;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
  // The negated form refuses a NaN duration as well as a short one.
  if (!(duration >= config.minSpeakerDuration)) {
    return SpeakerCreationResult::failure("Duration " + json::decimalText(duration) + " < minimum " +
                                          json::decimalText(config.minSpeakerDuration));
  }
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
  }
  // One clock reading serves both dates, so a new speaker starts with createdAt equal to
  // updatedAt.
  const SpeakerDate now = std::chrono::system_clock::now();
  return SpeakerCreationResult::success(SpeakerCreationParams(id, name, duration, normalized(embedding), now, now));
}

// Returns null after logging the reason when validation fails; the speaker receives the normalised
// embedding, not the one passed in.
std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       std::span<const float> embedding, const AssignmentConfig& config) {
  auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (!result.isSuccess()) {
    logger().error("Failed to create speaker: " + result.failureReason);
    return nullptr;
  }
  auto& p = *result.params;
  return std::make_shared<Speaker>(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

// Alpha is the weight of the old embedding. With alpha 0.9, current (1, 0) and new (0, 1), the
// blend is (0.9, 0.1), which normalises to about (0.994, 0.110).
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
  // Equal sizes are required because the blend loop indexes both vectors with one counter.
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinMagnitude)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const auto c = normalized(current);
  const auto n = normalized(newEmbedding);
  std::vector<float> blended(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
  return normalized(blended);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> list, const UUID& segmentId,
                                                    std::span<const float> embedding, SpeakerDate timestamp,
                                                    int64_t maxCapacity) {
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.uuidString());
    return std::nullopt;
  }
  // A list that may hold nothing cannot take the entry.
  if (maxCapacity < 1) return std::nullopt;
  RawEmbedding entry(segmentId, std::vector<float>(embedding.begin(), embedding.end()), timestamp);
  // Entries are appended at the back, so the front one is dropped. One entry goes per call: a full
  // list of 50 stays at 50.
  if (static_cast<int64_t>(list.size()) >= maxCapacity) list.erase(list.begin());
  list.push_back(std::move(entry));
  // Taken before the list is moved into the result. Recalculation is requested from the third
  // entry on.
  const bool recalculate = list.size() > 2;
  return RawEmbeddingAddition{std::move(list), recalculate};
}

// Removes the first entry with this segment id; an unknown id returns the list unchanged with no
// removed entry.
RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list, const UUID& segmentId) {
  auto found = std::find_if(list.begin(), list.end(), [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
  if (found == list.end()) return {std::move(list), std::nullopt, false};
  RawEmbedding removed = *found;
  list.erase(found);
  // Must be read before the list is moved into the result. An emptied list leaves nothing to
  // recalculate from.
  const bool recalculate = !list.empty();
  return {std::move(list), std::move(removed), recalculate};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration) {
  if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, kMinMagnitude)) return std::nullopt;
  // Normalised here because addRawEmbedding stores the values as it receives them.
  const auto n = normalized(segmentEmbedding);
  const SpeakerDate now = std::chrono::system_clock::now();
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, n, now, kSegmentRawCap);
  if (!added) return std::nullopt;
  // The main embedding can be absent even though the call succeeds: when its length differs from
  // the segment's, updateEmbedding returns nothing while the raw list and duration still advance.
  // Callers must check it before use.
  return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, n, alpha), std::move(added->updated),
                             currentDuration + segmentDuration, added->shouldRecalculate};
}

// The new main embedding averages only the entries that survive the cap, while the duration is the
// full sum of both speakers. With no entries left, the main embedding is absent.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             int64_t maxCapacity) {
  std::vector<RawEmbedding> combined = speaker1Raw;
  combined.insert(combined.end(), speaker2Raw.begin(), speaker2Raw.end());
  combined = newestFirst(std::move(combined), maxCapacity);
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(combined.size());
  for (const auto& raw : combined) embeddings.push_back(raw.embedding);
  return {std::move(combined), speaker1Duration + speaker2Duration, averageEmbeddings(embeddings)};
}

// The first vector sets the dimension and others of a different length are skipped. For (1, 0),
// (0, 1) and (1, 2, 3), two are counted, the mean is (0.5, 0.5) and the result about (0.707,
// 0.707).
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  const std::size_t dimension = embeddings.front().size();
  std::vector<float> sum(dimension, 0.0f);
  std::size_t counted = 0;
  for (const auto& e : embeddings) {
    if (e.size() != dimension) continue;
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += e[i];
    ++counted;
  }
  // The count is at least 1 here, since the first vector matches its own length.
  for (float& v : sum) v /= static_cast<float>(counted);
  return normalized(sum);
}

}  // namespace SpeakerUtilities

}  // namespace sonmark
