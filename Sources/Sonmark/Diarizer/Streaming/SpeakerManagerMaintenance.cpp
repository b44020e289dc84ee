// Permanence, merging, removal, segment reassignment and reading of the speaker database.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Sonmark/Diarizer/Streaming/SpeakerManager.h"
#include "Sonmark/Diarizer/Streaming/SpeakerUtilities.h"

namespace sonmark {

// Permanence

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  // Exclusive although only a flag changes, because readers such as permanentSpeakerIds and
  // findMergeablePairs read it under the shared lock.
  std::unique_lock lock(lock_);
  auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  found->second->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
  std::unique_lock lock(lock_);
  auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  // From here on the speaker can be dropped by reset, removed, or merged away even where permanent
  // speakers are kept.
  found->second->isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
  std::unique_lock lock(lock_);
  for (const auto& entry : speakerDatabase_) entry.second->isPermanent = false;
}

// Merging

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Without this test a speaker merged with itself would be erased at the end, and its voice lost.
  if (source == destination) return;
  std::unique_lock lock(lock_);
  auto from = speakerDatabase_.find(source);
  auto into = speakerDatabase_.find(destination);
  if (from == speakerDatabase_.end() || into == speakerDatabase_.end()) return;
  // Only the source's flag matters, as the source is the one that disappears; a permanent
  // destination may absorb others.
  if (stopIfPermanent && from->second->isPermanent) return;
  into->second->mergeWith(*from->second, mergedName);
  // Erased only after the merge has read from it. Pointers to the source handed out earlier stay
  // valid but no longer belong to the database.
  speakerDatabase_.erase(from);
}

// Changes nothing and only suggests merges. Suggestions can overlap: three similar voices "1",
// "2", "3" give 2 into 1, 3 into 1 and 3 into 2. Applied in that order through mergeSpeaker, the
// last does nothing, because both of its speakers are gone by then.
std::vector<SpeakerManager::MergeProposal> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                             bool excludeIfBothPermanent) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());
  std::vector<MergeProposal> proposals;
  std::shared_lock lock(lock_);
  // Pointers to the map's own entries, valid because the shared lock keeps writers from adding or
  // erasing until the return.
  std::vector<const std::shared_ptr<Speaker>*> speakers;
  for (const auto& entry : speakerDatabase_) speakers.push_back(&entry.second);
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    // Starting after i compares each pair once and no speaker with itself: 4 speakers take 6
    // comparisons.
    for (std::size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = **speakers[i];
      const Speaker& b = **speakers[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
        continue;
      }
      if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < threshold) {
        // The first field is absorbed into the second. Normally the later id in map order goes
        // into the earlier, "2" into "1"; a permanent b turns this round so that it survives. If
        // both are permanent and allowed here, the source is permanent too, and mergeSpeaker
        // refuses it unless stopIfPermanent is false.
        proposals.push_back(b.isPermanent ? MergeProposal{a.id, b.id} : MergeProposal{b.id, a.id});
      }
    }
  }
  return proposals;
}

// Removal

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  std::unique_lock lock(lock_);
  auto found = speakerDatabase_.find(id);
  if (found == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  if (keepIfPermanent && found->second->isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  // The id counters are left alone, so removing "3" from "1", "2", "3" still makes the next
  // speaker "4". Only a later recount can free the number.
  speakerDatabase_.erase(found);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
  std::unique_lock lock(lock_);
  std::erase_if(speakerDatabase_, [&](const auto& entry) {
    const Speaker& speaker = *entry.second;
    // A speaker last updated exactly at the cut-off is kept, since only earlier ones count as
    // inactive.
    if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) return false;
    logger_.info("Removing speaker " + entry.first + " due to inactivity");
    return true;
  });
}

// Turns an age into a cut-off date: 300 removes speakers not updated in the last five minutes, and
// -60 puts the cut-off a minute ahead, so even one updated just now goes. NaN fails both
// comparisons and leaves the earliest date, which no speaker precedes.
void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  const SpeakerDate now = std::chrono::system_clock::now();
  // Spans beyond any clock value (or NaN) cut off nothing rather than overflow.
  constexpr double limit = 1e11;
  SpeakerDate since = SpeakerDate::min();
  if (seconds < -limit) {
    since = SpeakerDate::max();
  } else if (seconds <= limit) {
    since = now - std::chrono::duration_cast<SpeakerDate::duration>(std::chrono::duration<double>(seconds));
  }
  // Called without the lock, which the other overload takes itself.
  removeSpeakersInactive(since, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const SpeakerPredicate& predicate, bool keepIfPermanent) {
  std::unique_lock lock(lock_);
  std::erase_if(speakerDatabase_, [&](const auto& entry) {
    // The predicate runs before the permanence test, so it also sees permanent speakers that will
    // be kept.
    const bool chosen = predicate(*entry.second);
    if (!chosen || (keepIfPermanent && entry.second->isPermanent)) return false;
    logger_.info("Removing speaker " + entry.first + " based on predicate");
    return true;
  });
}

void SpeakerManager::removeSpeakers(const SpeakerPredicate& predicate) { removeSpeakers(predicate, true); }

// Both speakers and the segment are looked up before anything changes, so a false result leaves
// both lists as they were. Only the raw lists change: durations, counts and main embeddings stay
// the same.
bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& from, const std::string& to) {
  std::unique_lock lock(lock_);
  auto source = speakerDatabase_.find(from);
  auto target = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  auto& raw = source->second->rawEmbeddings;
  auto found = std::find_if(raw.begin(), raw.end(), [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (found == raw.end()) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
    return false;
  }
  // Copied out first because the erase invalidates the iterator. This also covers equal from and
  // to, where the entry just moves to the end of its own list.
  RawEmbedding moved = *found;
  raw.erase(found);
  target->second->rawEmbeddings.push_back(std::move(moved));
  logger_.info("\u2705 Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
  return true;
}

// Reading

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  std::shared_lock lock(lock_);
  return speakerDatabase_.contains(id);
}

int64_t SpeakerManager::speakerCount() const {
  std::shared_lock lock(lock_);
  return static_cast<int64_t>(speakerDatabase_.size());
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  std::shared_lock lock(lock_);
  for (const auto& entry : speakerDatabase_) ids.push_back(entry.first);
  // The map is ordered by code points already; sorting keeps that promise explicit.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::vector<std::string> ids;
  std::shared_lock lock(lock_);
  for (const auto& entry : speakerDatabase_) {
    if (entry.second->isPermanent) ids.push_back(entry.first);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Goes through the virtual speakerDatabase, so a subclass that overrides it changes this result
// too.
SpeakerManager::SpeakerMap SpeakerManager::getAllSpeakers() const { return speakerDatabase(); }

std::vector<std::shared_ptr<Speaker>> SpeakerManager::getSpeakerList() const {
  std::vector<std::shared_ptr<Speaker>> speakers;
  std::shared_lock lock(lock_);
  for (const auto& entry : speakerDatabase_) speakers.push_back(entry.second);
  return speakers;
}

std::shared_ptr<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  std::shared_lock lock(lock_);
  auto found = speakerDatabase_.find(id);
  // The shared pointer keeps the speaker alive for the caller even if it is removed from the
  // database afterwards.
  return found == speakerDatabase_.end() ? nullptr : found->second;
}

// Returns the ids, not the speakers' name fields.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
  std::shared_lock lock(lock_);
  // Returning zeros here also keeps the average below from dividing by zero.
  if (speakerDatabase_.empty()) return {};
  GlobalStats stats;
  stats.totalSpeakers = static_cast<int64_t>(speakerDatabase_.size());
  int64_t updates = 0;
  for (const auto& entry : speakerDatabase_) {
    stats.totalDuration += entry.second->duration;
    updates += entry.second->updateCount;
    if (!entry.second->rawEmbeddings.empty()) ++stats.speakersWithHistory;
  }
  // A tenth of the mean update count, so ten updates per speaker give 1. Counts of 5 and 10 give
  // 15 / 2 / 10 = 0.75; the casts to float keep the fraction that integer division would drop.
  const float average = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
  char line[160];
  std::snprintf(line, sizeof line, "Global stats - Speakers: %lld, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                static_cast<long long>(stats.totalSpeakers), static_cast<double>(stats.totalDuration),
                static_cast<double>(average), static_cast<long long>(stats.speakersWithHistory));
  logger_.info(line);
  // Capped only after logging, so with a mean of 15 updates the log shows 1.50 while the caller
  // gets 1.
  stats.averageConfidence = std::min(average, 1.0f);
  return stats;
}

}  // namespace sonmark
