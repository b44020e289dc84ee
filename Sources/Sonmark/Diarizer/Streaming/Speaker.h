#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonmark/Platform/Json.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {

using SpeakerDate = std::chrono::system_clock::time_point;

// One speech segment's speaker embedding.
struct RawEmbedding {
  UUID segmentId;
  std::vector<float> embedding;
  SpeakerDate timestamp;

  // Stores the embedding L2-normalised.
  RawEmbedding(UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp);

  // {"segmentId", "embedding", "timestamp"}; dates as the strategy says.
  nlohmann::ordered_json toJson(json::DateStrategy dates = json::DateStrategy::secondsSinceReferenceDate) const;
  // Every key required; values taken as stored. Throws nlohmann::json's error.
  static RawEmbedding fromJson(const nlohmann::json& json,
                               json::DateStrategy dates = json::DateStrategy::secondsSinceReferenceDate);

 private:
  struct Stored {};
  RawEmbedding(Stored, UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp);
};

// The value snapshot of a speaker, safe to hand to any thread.
struct SendableSpeaker {
  // The speaker id's number, or for a non-numeric id a non-negative hash of it (stable within
  // one run only).
  int64_t id = 0;
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  // "Speaker #<id>" when the name is empty.
  std::string label() const;
  bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

// One known voice of the streaming diarizer's speaker database: a main embedding that new speech
// is compared with, rebuilt from the recent per-segment embeddings. Shared by std::shared_ptr
// and without a lock of its own: the database changes it only under its exclusive lock. Equal
// (and hashed) by id alone.
class Speaker {
 public:
  static constexpr std::size_t maxRawEmbeddings = 50;

  // Absent id: a random UUID's text; absent name: the id; absent dates: now (one reading).
  Speaker(std::optional<std::string> id, std::optional<std::string> name, std::vector<float> currentEmbedding,
          float duration, std::optional<SpeakerDate> createdAt = std::nullopt,
          std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);
  virtual ~Speaker() = default;

  const std::string id;
  std::string name;
  // Kept L2-normalised by every operation here.
  std::vector<float> currentEmbedding;
  float duration = 0;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;
  int64_t updateCount = 1;
  // Oldest first; at most 50 through the operations below (a merge past the cap leaves them
  // newest first).
  std::vector<RawEmbedding> rawEmbeddings;
  // Protected from resets and removals by the database.
  bool isPermanent = false;

  // Folds one segment in: a raw embedding, the mean rebuilt, then blended with the segment
  // (alpha for the old, 1 - alpha for the new); duration, dates and count updated. Embeddings
  // whose sum of squares is 0.01 or less change nothing.
  void updateMainEmbedding(float duration, std::span<const float> embedding, const UUID& segmentId, float alpha);
  // Appends under the cap (dropping the oldest) and rebuilds the mean; low-energy ones are ignored.
  void addRawEmbedding(const RawEmbedding& embedding);
  std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);
  // currentEmbedding = normalised mean of the raw embeddings of the first one's length.
  void recalculateMainEmbedding();
  // Absorbs the other's raw embeddings (the 50 newest past the cap), duration and count.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);
  SendableSpeaker toSendable() const;

  // Keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
  // "rawEmbeddings", "isPermanent", in that order.
  nlohmann::ordered_json toJson(json::DateStrategy dates = json::DateStrategy::secondsSinceReferenceDate) const;
  // Every key required; values taken as stored (no normalisation, no cap). Throws
  // nlohmann::json's error.
  static std::shared_ptr<Speaker> fromJson(const nlohmann::json& json,
                                           json::DateStrategy dates = json::DateStrategy::secondsSinceReferenceDate);

  bool operator==(const Speaker& other) const { return id == other.id; }
};

// The decimal value of an id made only of an optional sign and ASCII digits that fits int64.
std::optional<int64_t> numericSpeakerId(std::string_view id);

}  // namespace sonmark

template <>
struct std::hash<sonmark::Speaker> {
  std::size_t operator()(const sonmark::Speaker& speaker) const noexcept { return std::hash<std::string>{}(speaker.id); }
};
