#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Diarizer/Streaming/Speaker.h"
#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// How initializeKnownSpeakers treats an id already in the database.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// The streaming diarizer's thread-safe database of known speakers: each embedding joins the
// nearest speaker or, far from all and long enough, becomes a new speaker "1", "2", … Readers
// share the lock, writers hold it alone; predicates run under it and must not call the manager.
// The speakers handed out are the database's own objects: read their mutable fields only while
// no writer runs, or take toSendable() snapshots. Operations are virtual so subclasses may
// extend them.
class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;

  using SpeakerMap = std::map<std::string, std::shared_ptr<Speaker>>;
  using SpeakerPredicate = std::function<bool(const Speaker&)>;

  struct SpeakerMatch {
    std::optional<std::string> id;
    float distance = 0;
  };
  struct MergeProposal {
    std::string speakerToMerge;
    std::string destination;
    bool operator==(const MergeProposal&) const = default;
  };
  struct GlobalStats {
    int64_t totalSpeakers = 0;
    float totalDuration = 0;
    float averageConfidence = 0;
    int64_t speakersWithHistory = 0;
  };

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);
  virtual ~SpeakerManager() = default;
  SpeakerManager(const SpeakerManager&) = delete;
  SpeakerManager& operator=(const SpeakerManager&) = delete;

  // Set before the manager is shared.
  float speakerThreshold() const { return speakerThreshold_.load(std::memory_order_relaxed); }
  void setSpeakerThreshold(float value) { speakerThreshold_.store(value, std::memory_order_relaxed); }
  float embeddingThreshold() const { return embeddingThreshold_.load(std::memory_order_relaxed); }
  void setEmbeddingThreshold(float value) { embeddingThreshold_.store(value, std::memory_order_relaxed); }
  float minSpeechDuration() const { return minSpeechDuration_.load(std::memory_order_relaxed); }
  void setMinSpeechDuration(float value) { minSpeechDuration_.store(value, std::memory_order_relaxed); }
  float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(std::memory_order_relaxed); }
  void setMinEmbeddingUpdateDuration(float value) {
    minEmbeddingUpdateDuration_.store(value, std::memory_order_relaxed);
  }

  // The map itself (a copy of the container; the speakers are shared).
  virtual SpeakerMap speakerDatabase() const;
  virtual void setSpeakerDatabase(SpeakerMap database);

  // Assignment and lookup

  // The speaker the 256-value embedding joins (strictly nearer than the threshold) or a new one
  // when the speech lasts at least minSpeechDuration; null otherwise. `confidence` and `newName`
  // are not used.
  virtual std::shared_ptr<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                 float confidence = 1.0f,
                                                 std::optional<float> speakerThreshold = std::nullopt,
                                                 const std::optional<std::string>& newName = std::nullopt);
  // The nearest speaker within the threshold (inclusive).
  virtual SpeakerMatch findSpeaker(std::span<const float> embedding,
                                   std::optional<float> speakerThreshold = std::nullopt) const;
  // Every speaker within the threshold (inclusive), nearest first.
  virtual std::vector<std::pair<std::string, float>> findMatchingSpeakers(
      std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  virtual std::vector<std::string> findSpeakers(const SpeakerPredicate& predicate) const;

  // Loading and upserting

  virtual void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                       SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                       bool preserveIfPermanent = true);
  virtual void upsertSpeaker(const std::string& id, std::span<const float> currentEmbedding, float duration,
                             std::vector<RawEmbedding> rawEmbeddings, int64_t updateCount,
                             std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                             bool isPermanent);
  virtual void upsertSpeaker(const Speaker& speaker);
  virtual void reset(bool keepIfPermanent = false);

  // Permanence and merging

  virtual void makeSpeakerPermanent(const std::string& id);
  virtual void revokePermanence(const std::string& id);
  virtual void resetPermanentFlags();
  virtual void mergeSpeaker(const std::string& source, const std::string& destination,
                            const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
  virtual std::vector<MergeProposal> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                        bool excludeIfBothPermanent = true) const;

  // Removal

  virtual void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  virtual void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
  virtual void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
  virtual void removeSpeakers(const SpeakerPredicate& predicate, bool keepIfPermanent);
  virtual void removeSpeakers(const SpeakerPredicate& predicate);
  // Moves one segment's raw embedding, unchanged, to the end of the target's list.
  bool reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to);

  // Reading

  virtual bool hasSpeaker(const std::string& id) const;
  virtual int64_t speakerCount() const;
  // Sorted by code points: "1", "10", "2".
  virtual std::vector<std::string> speakerIds() const;
  virtual std::vector<std::string> permanentSpeakerIds() const;
  virtual SpeakerMap getAllSpeakers() const;
  virtual std::vector<std::shared_ptr<Speaker>> getSpeakerList() const;
  virtual std::shared_ptr<Speaker> getSpeaker(const std::string& id) const;
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalStats getGlobalSpeakerStats() const;
  virtual float cosineDistance(std::span<const float> a, std::span<const float> b) const;

 protected:
  const AppLogger& logger() const { return logger_; }

 private:
  // With the lock held.
  struct Closest {
    std::shared_ptr<Speaker> speaker;
    float distance;
  };
  Closest closestLocked(std::span<const float> embedding) const;
  void updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding, float duration,
                             float distance);
  std::optional<std::string> createNewSpeaker(std::span<const float> embedding, float duration,
                                              float distanceToClosest, const std::optional<std::string>& name,
                                              bool isPermanent);
  void resetLocked(bool keepIfPermanent);
  // Counters from the numeric ids in the database.
  void recountIdsLocked();
  void noteNumericIdLocked(int64_t value);

  AppLogger logger_{"SpeakerManager"};
  mutable std::shared_mutex lock_;
  SpeakerMap speakerDatabase_;
  // Absent once the largest int64 id is taken: no number is left for automatic speakers.
  std::optional<int64_t> nextSpeakerId_ = 1;
  int64_t highestSpeakerId_ = 0;
  std::atomic<float> speakerThreshold_;
  std::atomic<float> embeddingThreshold_;
  std::atomic<float> minSpeechDuration_;
  std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace sonmark
