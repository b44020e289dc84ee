/*
 * Matches each speech embedding against the stored voices, then updates the nearest speaker or
 * creates a new one; loading, upserting and resetting work on the same map. assignSpeaker drives
 * the main path: normalise, find the closest, compare with the threshold, then call one of two
 * private helpers. Those helpers change the map and the id counters without locking, so their
 * callers take the exclusive lock first. A thread can't take that lock twice, so no method may
 * call a locking public one while holding it. Code that adds a numeric id must also update the
 * counters, or a later automatic id could replace a stored speaker.
 */
#include "Sonmark/Diarizer/Streaming/SpeakerManager.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "Sonmark/Diarizer/Streaming/SpeakerUtilities.h"
#include "Sonmark/Foundation/VDSPOperations.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Weight of the old main embedding in a blend: 0.9 old to 0.1 new, so a single segment shifts a
// voice only slightly.
constexpr float kUpdateAlpha = 0.9f;

// Compares the sum of squares, not the norm, so the cut-off is a norm of 0.1. For 256 values of
// 0.005 the sum is 0.0064 and the result false; for 256 values of 0.01 it is 0.0256 and true. An
// empty span sums to 0 and is false.
bool energetic(std::span<const float> embedding) {
  float sum = 0;
  for (float v : embedding) sum += v * v;
  return sum > 0.01f;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

SpeakerManager::SpeakerMap SpeakerManager::speakerDatabase() const {
  std::shared_lock lock(lock_);
  return speakerDatabase_;
}

// Drops null entries first, because the other methods dereference the stored pointers without a
// check. The id counters only rise here: if the next id is 10 and the new map's highest is "3",
// the next stays 10.
void SpeakerManager::setSpeakerDatabase(SpeakerMap database) {
  std::erase_if(database, [](const auto& entry) { return entry.second == nullptr; });
  std::unique_lock lock(lock_);
  speakerDatabase_ = std::move(database);
  // New automatic ids must stay above every numeric id now stored.
  for (const auto& entry : speakerDatabase_) {
    if (auto value = numericSpeakerId(entry.first)) noteNumericIdLocked(*value);
  }
}

float SpeakerManager::cosineDistance(std::span<const float> a, std::span<const float> b) const {
  return SpeakerUtilities::cosineDistance(a, b);
}

// Assignment

SpeakerManager::Closest SpeakerManager::closestLocked(std::span<const float> embedding) const {
  // Starting at infinity makes an empty database return a null speaker, which callers test before
  // using the distance.
  Closest closest{nullptr, kInfinity};
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding);
    // The strict comparison lets the first speaker in map order win a tie, and a NaN distance is
    // never chosen.
    if (distance < closest.distance) closest = {speaker, distance};
  }
  return closest;
}

std::shared_ptr<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                       float /*confidence*/, std::optional<float> speakerThreshold,
                                                       const std::optional<std::string>& /*newName*/) {
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return nullptr;
  }
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());

  // Exclusive from the search onwards, since both outcomes write. Searching under a shared lock
  // first would let two threads each create a speaker for the same voice.
  std::unique_lock lock(lock_);
  const Closest closest = closestLocked(normalized);
  if (closest.speaker != nullptr && closest.distance < threshold) {
    const std::string id = closest.speaker->id;
    updateExistingSpeaker(id, normalized, speechDuration, closest.distance);
    auto found = speakerDatabase_.find(id);
    return found == speakerDatabase_.end() ? nullptr : found->second;
  }
  if (speechDuration >= minSpeechDuration()) {
    const auto id = createNewSpeaker(normalized, speechDuration, closest.distance, std::nullopt, false);
    if (!id) return nullptr;
    return speakerDatabase_.at(*id);
  }
  logger_.debug("Audio segment too short (" + json::decimalText(speechDuration) + "s) to create new speaker");
  return nullptr;
}

// Two levels of match: below embeddingThreshold the segment reshapes the voice, while a looser
// match adds only its duration and a new date, so doubtful speech can't pull the main embedding
// away. A close match with too little energy changes nothing, not even the duration.
void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding,
                                           float duration, float distance) {
  auto found = speakerDatabase_.find(speakerId);
  if (found == speakerDatabase_.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = *found->second;
  if (distance < embeddingThreshold()) {
    if (energetic(embedding)) speaker.updateMainEmbedding(duration, embedding, UUID::random(), kUpdateAlpha);
  } else {
    speaker.duration += duration;
    speaker.updatedAt = std::chrono::system_clock::now();
  }
}

std::optional<std::string> SpeakerManager::createNewSpeaker(std::span<const float> embedding, float duration,
                                                            float distanceToClosest,
                                                            const std::optional<std::string>& name,
                                                            bool isPermanent) {
  if (!nextSpeakerId_) {
    // Wrapping would hand out an id that a stored speaker may hold.
    logger_.error("Cannot create a new speaker: no speaker id is left after " +
                  std::to_string(std::numeric_limits<int64_t>::max()));
    return std::nullopt;
  }
  const int64_t number = *nextSpeakerId_;
  const std::string id = std::to_string(number);
  // Claims the number before the speaker is stored. If it is the largest int64, it is still used
  // for this speaker and the next call finds no id left.
  noteNumericIdLocked(number);
  const SpeakerDate now = std::chrono::system_clock::now();
  std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  auto speaker = std::make_shared<Speaker>(id, name.value_or("Speaker " + id), normalized, duration, now, now,
                                           isPermanent);
  // Seeds the history with the first segment, so that later means rebuilt from the raw embeddings
  // include it.
  speaker->addRawEmbedding(RawEmbedding(UUID::random(), normalized, now));
  speakerDatabase_[id] = std::move(speaker);
  logger_.info("Created new speaker " + id + " (distance to closest: " + json::decimalText(distanceToClosest) + ")");
  return id;
}

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                         std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());
  std::shared_lock lock(lock_);
  const Closest closest = closestLocked(embedding);
  if (closest.speaker != nullptr && closest.distance <= threshold) return {closest.speaker->id, closest.distance};
  // A miss reports infinity, not the distance of the nearest speaker that was too far away.
  return {std::nullopt, kInfinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());
  std::vector<std::pair<std::string, float>> matches;
  std::shared_lock lock(lock_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding);
    if (distance <= threshold) matches.emplace_back(id, distance);
  }
  // Stable, so equal distances stay in id order. With a threshold of 0.4 and distances "1": 0.4,
  // "10": 0.2, "2": 0.4, the result is "10", "1", "2".
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const SpeakerPredicate& predicate) const {
  std::vector<std::string> ids;
  std::shared_lock lock(lock_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (predicate(*speaker)) ids.push_back(id);
  }
  return ids;
}

// Loading

void SpeakerManager::noteNumericIdLocked(int64_t value) {
  // Counters never go down here: with the next id at 3, noting 7 makes it 8, and noting 2
  // afterwards leaves it at 8. Once the next id is absent it stays so until a recount or a full
  // reset.
  highestSpeakerId_ = std::max(highestSpeakerId_, value);
  if (!nextSpeakerId_) return;
  // Tested before adding one, because value + 1 would overflow a signed integer.
  if (value == std::numeric_limits<int64_t>::max()) {
    nextSpeakerId_.reset();
  } else {
    nextSpeakerId_ = std::max(*nextSpeakerId_, value + 1);
  }
}

// Rebuilds the counters from scratch, so unlike noteNumericIdLocked it can lower them and free the
// numbers of removed speakers. Ids "2", "7" and "bob" give 7 as highest and 8 as next; an empty
// map, or one with only negative or non-numeric ids, gives 1 as next.
void SpeakerManager::recountIdsLocked() {
  int64_t highest = 0;
  for (const auto& entry : speakerDatabase_) {
    if (auto value = numericSpeakerId(entry.first)) highest = std::max(highest, *value);
  }
  highestSpeakerId_ = highest;
  nextSpeakerId_ = highest == std::numeric_limits<int64_t>::max() ? std::nullopt : std::optional(highest + 1);
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
  // Must come before the lock below, since reset takes the same lock itself.
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  std::unique_lock lock(lock_);
  for (const auto& speaker : speakers) {
    if (speaker == nullptr) continue;
    const std::string& id = speaker->id;
    if (speaker->currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                      std::to_string(speaker->currentEmbedding.size()));
      continue;
    }
    auto existing = speakerDatabase_.find(id);
    if (existing == speakerDatabase_.end()) {
      // Stores the caller's own object, not a copy, so later updates by the manager show through
      // the caller's pointer.
      speakerDatabase_[id] = speaker;
    } else {
      const bool protectedSpeaker = existing->second->isPermanent && preserveIfPermanent;
      // Inside the switch, continue moves on to the next speaker and skips the "Initialized"
      // message, while break leaves only the switch and reaches it. Reset mode can still meet a
      // taken id: a permanent speaker that was kept, or an id listed twice.
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          continue;
        case SpeakerInitializationMode::merge:
          if (protectedSpeaker) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing->first +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          // Merging changes the existing object, so pointers handed out earlier see the result.
          // Overwriting swaps the pointer instead, and earlier holders keep the old, detached
          // speaker.
          existing->second->mergeWith(*speaker, speaker->name);
          break;
        case SpeakerInitializationMode::overwrite:
        case SpeakerInitializationMode::reset:
          if (protectedSpeaker) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
          existing->second = speaker;
          break;
      }
    }
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(speaker->rawEmbeddings.size()) +
                 " raw embeddings");
  }
  recountIdsLocked();
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) + " known speakers, next ID will be: " +
               (nextSpeakerId_ ? std::to_string(*nextSpeakerId_) : std::string("none")));
}

void SpeakerManager::upsertSpeaker(const std::string& id, std::span<const float> currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, int64_t updateCount,
                                   std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                                   bool isPermanent) {
  const SpeakerDate now = std::chrono::system_clock::now();
  std::unique_lock lock(lock_);
  auto existing = speakerDatabase_.find(id);
  if (existing != speakerDatabase_.end()) {
    // An existing speaker is changed in place and keeps its name and creation date; the createdAt
    // argument counts only for a new one, which takes its id as its name.
    Speaker& speaker = *existing->second;
    speaker.currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
    speaker.duration = duration;
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    speaker.updateCount = updateCount;
    speaker.updatedAt = updatedAt.value_or(now);
    // An upsert can grant permanence but not withdraw it; revokePermanence and resetPermanentFlags
    // do that.
    speaker.isPermanent = speaker.isPermanent || isPermanent;
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  auto speaker = std::make_shared<Speaker>(id, id, std::vector<float>(currentEmbedding.begin(), currentEmbedding.end()),
                                           duration, createdAt.value_or(now), updatedAt.value_or(now), isPermanent);
  speaker->rawEmbeddings = std::move(rawEmbeddings);
  speaker->updateCount = updateCount;
  speakerDatabase_[id] = std::move(speaker);
  if (auto value = numericSpeakerId(id)) noteNumericIdLocked(*value);
  logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings, speaker.updateCount,
                speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::resetLocked(bool keepIfPermanent) {
  if (keepIfPermanent) {
    std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second->isPermanent; });
    // Numbering goes on above the ids that were kept: if only the permanent "4" remains, the next
    // speaker is "5".
    recountIdsLocked();
  } else {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::reset(bool keepIfPermanent) {
  std::unique_lock lock(lock_);
  resetLocked(keepIfPermanent);
}

}  // namespace sonmark
