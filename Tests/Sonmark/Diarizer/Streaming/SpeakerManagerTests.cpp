/*
 * Drives one speaker registry through creation, joining, bulk loading, merging, removal, lookup
 * and statistics, and checks both the stored speakers and the captured log text. Test voices are
 * unit vectors on separate axes, so two different ones lie at cosine distance 1 and become
 * separate speakers, while a vector at a chosen distance probes the thresholds. Each test gets a
 * fresh manager and log capture from the fixture. Within a test the steps build on each other: ids
 * count up from what was stored before, so inserting or reordering an assignment changes the ids
 * expected further down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "Sonmark/Diarizer/Streaming/SpeakerManager.h"
#include "Sonmark/Diarizer/Streaming/SpeakerUtilities.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using namespace std::chrono_literals;

// A unit vector of 256 values pointing along `axis`.
std::vector<float> axis(std::size_t index) {
  std::vector<float> v(256, 0.0f);
  // The index is not checked and must stay below 256. Tests that also use atDistance must leave
  // axis 255 free.
  v[index] = 1.0f;
  return v;
}

// A unit vector at cosine distance `distance` from axis(0), in the plane of axes 0 and 255
// (which no other test vector uses).
std::vector<float> atDistance(float distance) {
  std::vector<float> v(256, 0.0f);
  const float similarity = 1 - distance;
  // For distance 0.7 the first value is 0.3 and the last is sqrt(1 - 0.09), about 0.954. The
  // squares add up to 1, so the dot product with axis(0) is the similarity itself. The distance
  // must lie between 0 and 2, or the square root has a negative argument.
  v[0] = similarity;
  v[255] = std::sqrt(1 - similarity * similarity);
  return v;
}

// Builds a caller-owned speaker for bulk loading. The name and both dates are left absent, so the
// constructor fills them in.
std::shared_ptr<Speaker> known(const std::string& id, std::size_t direction, bool permanent = false) {
  return std::make_shared<Speaker>(id, std::nullopt, axis(direction), 5.0f, std::nullopt, std::nullopt, permanent);
}

class SpeakerManagerTest : public ::testing::Test {
 protected:
  // Declared before the manager, so it is constructed first and destroyed last, and messages from
  // the manager's whole lifetime fall inside the capture.
  testing::ScopedLogCapture log;
  // 0.84 is the speaker threshold for joining and 0.56 the tighter embedding threshold for
  // refreshing the stored voice. Distinct axes at distance 1 exceed both.
  SpeakerManager manager{0.84f, 0.56f, 1.0f, 2.0f};
};

TEST_F(SpeakerManagerTest, AssignmentCreatesJoinsAndRefreshes) {
  const auto first = manager.assignSpeaker(axis(0), 2.0f);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->name, "Speaker 1");
  EXPECT_EQ(first->rawEmbeddings.size(), 1u);
  EXPECT_TRUE(log.sink().contains("Created new speaker 1 (distance to closest: inf)"));
  const auto second = manager.assignSpeaker(axis(1), 2.0f);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, "2");

  // Distance 0: joins "1" and refreshes its embedding.
  EXPECT_EQ(manager.assignSpeaker(axis(0), 3.0f), first);
  EXPECT_EQ(first->rawEmbeddings.size(), 2u);
  EXPECT_EQ(first->updateCount, 2);
  EXPECT_FLOAT_EQ(first->duration, 5.0f);

  // Between the embedding and the speaker threshold: only the duration changes.
  const auto embedding = first->currentEmbedding;
  EXPECT_EQ(manager.assignSpeaker(atDistance(0.7f), 1.5f), first);
  EXPECT_FLOAT_EQ(first->duration, 6.5f);
  EXPECT_EQ(first->updateCount, 2);
  EXPECT_EQ(first->currentEmbedding, embedding);

  // Too short for a new speaker, but joining needs no minimum.
  EXPECT_EQ(manager.assignSpeaker(axis(5), 0.5f), nullptr);
  EXPECT_EQ(manager.speakerCount(), 2);
  EXPECT_EQ(manager.assignSpeaker(axis(0), 0.5f), first);

  // A per-call threshold of 0 never joins.
  const auto third = manager.assignSpeaker(axis(0), 2.0f, 1.0f, 0.0f);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->id, "3");

  // The duration is ample, so the refusal comes from the vector having 255 values instead of 256.
  EXPECT_EQ(manager.assignSpeaker(std::vector<float>(255, 1.0f), 5.0f), nullptr);
  EXPECT_TRUE(log.sink().contains("Invalid embedding size: 255"));
}

TEST_F(SpeakerManagerTest, ThresholdBoundsDifferForAssignmentAndLookup) {
  manager.assignSpeaker(axis(0), 2.0f);
  // Exactly at the speaker threshold: assignment creates, lookup matches.
  const auto boundary = atDistance(manager.speakerThreshold());
  // The distance is measured with the same function and then used as the threshold itself. Passing
  // 0.84 directly could miss the boundary by a rounding error, and the test would no longer tell a
  // strict from an inclusive comparison.
  const float distance = SpeakerUtilities::cosineDistance(boundary, manager.getSpeaker("1")->currentEmbedding);
  const auto match = manager.findSpeaker(boundary, distance);
  EXPECT_EQ(match.id, "1");
  const auto created = manager.assignSpeaker(boundary, 2.0f, 1.0f, distance);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->id, "2");

  // The probe is 0.2 from "1". Against "2" the dot product is 0.8 * 0.16 + 0.6 * 0.987, about
  // 0.72, so the distance is about 0.28. Both are within 0.9, and the nearer speaker has to come
  // first.
  const auto matches = manager.findMatchingSpeakers(atDistance(0.2f), 0.9f);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].first, "1");
  EXPECT_LT(matches[0].second, matches[1].second);
  EXPECT_TRUE(manager.findMatchingSpeakers(axis(9), 0.5f).empty());
  // A failed lookup reports no id together with an infinite distance, so callers must test the id
  // before using it.
  EXPECT_FALSE(manager.findSpeaker(axis(9)).id.has_value());
  EXPECT_TRUE(std::isinf(manager.findSpeaker(axis(9)).distance));
}

TEST_F(SpeakerManagerTest, KnownSpeakersAndCounters) {
  // The next id is one above the highest numeric id, here 3 + 1 = 4. "alice" is not a number and
  // does not count.
  manager.initializeKnownSpeakers({known("3", 0), known("alice", 1)}, SpeakerInitializationMode::skip, true);
  EXPECT_TRUE(log.sink().contains("Initialized with 2 known speakers, next ID will be: 4"));
  EXPECT_EQ(manager.assignSpeaker(axis(2), 2.0f)->id, "4");

  // A wrong size is skipped; skip leaves the stored speaker alone.
  auto small = std::make_shared<Speaker>("5", std::nullopt, std::vector<float>(128, 1.0f), 1.0f);
  // Has the same id as the stored speaker but is a different object, so the pointer checks below
  // can tell which of the two the manager holds.
  auto replacement = known("3", 7);
  manager.initializeKnownSpeakers({small, replacement}, SpeakerInitializationMode::skip, true);
  EXPECT_TRUE(log.sink().contains("Skipping speaker 5 - invalid embedding size: 128"));
  EXPECT_TRUE(log.sink().contains("Speaker 3 is already initialized. Skipping new speaker."));
  EXPECT_NE(manager.getSpeaker("3"), replacement);

  // Overwrite replaces a non-permanent speaker with the caller's object.
  manager.initializeKnownSpeakers({replacement}, SpeakerInitializationMode::overwrite, true);
  EXPECT_EQ(manager.getSpeaker("3"), replacement);

  // Merge into a permanent speaker is refused unless permanence is ignored.
  manager.makeSpeakerPermanent("alice");
  const auto alice = manager.getSpeaker("alice");
  const auto createdAt = alice->createdAt;
  manager.initializeKnownSpeakers({known("alice", 2)}, SpeakerInitializationMode::merge, true);
  EXPECT_TRUE(log.sink().contains(
      "Failed to merge Speaker alice into Speaker alice because the existing speaker is permanent. Skipping"));
  // The incoming speaker carries one raw embedding and a new name. With permanence ignored, the
  // merge changes the existing object in place: the pointer and creation date stay, while the
  // embedding and name come from the incoming one.
  auto incoming = known("alice", 2);
  incoming->rawEmbeddings.emplace_back(UUID::random(), axis(2), std::chrono::system_clock::now());
  incoming->name = "Alice";
  manager.initializeKnownSpeakers({incoming}, SpeakerInitializationMode::merge, false);
  EXPECT_EQ(manager.getSpeaker("alice"), alice);
  EXPECT_EQ(alice->rawEmbeddings.size(), 1u);
  EXPECT_EQ(alice->name, "Alice");
  EXPECT_EQ(alice->createdAt, createdAt);

  // Reset keeping permanent "7": "1" and "2" load, the next automatic id is 8.
  SpeakerManager other(0.84f, 0.56f, 1.0f, 2.0f);
  other.initializeKnownSpeakers({known("7", 0, true), known("9", 1)}, SpeakerInitializationMode::skip, true);
  // The reset drops "9" before loading, so it no longer raises the counter. The highest remaining
  // number is the permanent 7, which gives 8 and not 10.
  other.initializeKnownSpeakers({known("1", 2), known("2", 3)}, SpeakerInitializationMode::reset, true);
  EXPECT_EQ(other.speakerIds(), (std::vector<std::string>{"1", "2", "7"}));
  EXPECT_EQ(other.assignSpeaker(axis(4), 2.0f)->id, "8");
}

TEST_F(SpeakerManagerTest, ResetsAndUpserts) {
  manager.initializeKnownSpeakers({known("2", 0, true), known("7", 1, true), known("9", 2)});
  manager.reset(true);
  EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2", "7"}));
  // A reset that keeps permanent speakers continues above the highest kept id, 7. A full reset has
  // nothing to continue from and starts again at "1".
  EXPECT_EQ(manager.assignSpeaker(axis(3), 2.0f)->id, "8");
  manager.reset(false);
  EXPECT_EQ(manager.speakerCount(), 0);
  EXPECT_EQ(manager.assignSpeaker(axis(3), 2.0f)->id, "1");
  EXPECT_TRUE(log.sink().contains("Speaker database reset"));

  manager.reset(false);
  // An upsert accepts a vector of two values although assignment demands 256. Such an entry cannot
  // attract later assignments, because vectors of unequal size compare as infinitely far apart.
  manager.upsertSpeaker("12", std::vector<float>{3, 4}, 1.0f, {}, 4, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(log.sink().contains("Inserted new speaker: 12"));
  const auto twelve = manager.getSpeaker("12");
  EXPECT_EQ(twelve->name, "12");
  EXPECT_FLOAT_EQ(twelve->currentEmbedding[0], 0.6f);  // new: normalised
  EXPECT_EQ(twelve->updateCount, 4);
  manager.upsertSpeaker("abc", axis(5), 1.0f, {}, 1, std::nullopt, std::nullopt, true);
  // The numeric upsert "12" moved the counter to 13, and the later "abc" left it there.
  EXPECT_EQ(manager.assignSpeaker(axis(6), 2.0f)->id, "13");

  manager.upsertSpeaker("abc", std::vector<float>{3, 4}, 2.0f, {}, 9, std::nullopt, std::nullopt, false);
  const auto abc = manager.getSpeaker("abc");
  EXPECT_EQ(abc->currentEmbedding, (std::vector<float>{3, 4}));  // existing: stored as given
  EXPECT_TRUE(abc->isPermanent);                                 // never cleared by an upsert
  EXPECT_EQ(abc->updateCount, 9);
  EXPECT_TRUE(log.sink().contains("Updated existing speaker: abc"));

  Speaker profile("20", "Twenty", axis(7), 3.0f);
  // The name "Twenty" is not carried over: a newly inserted profile is named after its id. The
  // numeric id 20 still moves the counter, so the next speaker is "21".
  manager.upsertSpeaker(profile);
  EXPECT_EQ(manager.getSpeaker("20")->name, "20");
  EXPECT_EQ(manager.assignSpeaker(axis(8), 2.0f)->id, "21");
}

TEST_F(SpeakerManagerTest, TheLargestIdLeavesNoNextId) {
  // This is the largest signed 64-bit value. One more would overflow, so creation is refused with
  // a log message even though the voice is new and long enough.
  manager.upsertSpeaker("9223372036854775807", axis(0), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(manager.assignSpeaker(axis(1), 5.0f), nullptr);
  EXPECT_EQ(manager.speakerCount(), 1);
  EXPECT_TRUE(log.sink().contains("no speaker id is left"));
  // Joining still works.
  EXPECT_NE(manager.assignSpeaker(axis(0), 5.0f), nullptr);
  manager.reset(false);
  EXPECT_EQ(manager.assignSpeaker(axis(1), 5.0f)->id, "1");

  // A map written directly keeps new ids above its numeric ids.
  manager.setSpeakerDatabase({{"40", known("40", 3)}, {"x", nullptr}});
  EXPECT_EQ(manager.speakerCount(), 1);
  EXPECT_EQ(manager.assignSpeaker(axis(4), 5.0f)->id, "41");
}

TEST_F(SpeakerManagerTest, PermanenceMergingAndRemoval) {
  manager.makeSpeakerPermanent("1");
  EXPECT_TRUE(log.sink().contains("Failed to mark speaker 1 as permanent (speaker not found)."));
  manager.revokePermanence("1");
  EXPECT_TRUE(log.sink().contains("Failed to revoke permanence from speaker 1 (speaker not found)."));
  for (std::size_t i = 0; i < 3; ++i) manager.assignSpeaker(axis(i), 2.0f);
  manager.makeSpeakerPermanent("2");
  EXPECT_EQ(manager.permanentSpeakerIds(), std::vector<std::string>{"2"});

  manager.mergeSpeaker("2", "2");
  // The source "2" is permanent and the last argument asks for that to be respected, so it
  // survives. Neither this call nor the merge into itself may remove it.
  manager.mergeSpeaker("2", "1", std::string("Merged"), true);
  EXPECT_TRUE(manager.hasSpeaker("2"));
  // The source disappears and its history adds to the target: one raw embedding plus one makes 2,
  // and the update counts 1 + 1 also make 2.
  manager.mergeSpeaker("3", "1", std::string("Merged"), true);
  EXPECT_FALSE(manager.hasSpeaker("3"));
  EXPECT_EQ(manager.getSpeaker("1")->name, "Merged");
  EXPECT_EQ(manager.getSpeaker("1")->rawEmbeddings.size(), 2u);
  EXPECT_EQ(manager.getSpeaker("1")->updateCount, 2);

  manager.removeSpeaker("2", true);
  EXPECT_TRUE(log.sink().contains("Failed to remove speaker: 2 (Speaker is permanent)"));
  manager.removeSpeaker("2", false);
  EXPECT_FALSE(manager.hasSpeaker("2"));
  manager.removeSpeaker("2", false);
  EXPECT_TRUE(log.sink().contains("Failed to remove speaker: 2 (Speaker not found)"));
  // Removed ids are not handed out again.
  EXPECT_EQ(manager.assignSpeaker(axis(9), 2.0f)->id, "4");

  manager.resetPermanentFlags();
  manager.makeSpeakerPermanent("4");
  // Without a second argument permanent speakers are spared even when the predicate accepts them.
  // Passing false removes them too.
  manager.removeSpeakers([](const Speaker&) { return true; });
  EXPECT_EQ(manager.speakerIds(), std::vector<std::string>{"4"});
  manager.removeSpeakers([](const Speaker&) { return true; }, false);
  EXPECT_EQ(manager.speakerCount(), 0);

  for (std::size_t i = 0; i < 3; ++i) manager.assignSpeaker(axis(i + 10), 2.0f);
  // getSpeaker hands out the stored object, so writing its date ages the manager's own entry. At
  // 120 seconds against a limit of 60, "5" goes, "6" stays because it is permanent, and "7" was
  // just updated.
  manager.getSpeaker("5")->updatedAt = std::chrono::system_clock::now() - 2min;
  manager.getSpeaker("6")->updatedAt = std::chrono::system_clock::now() - 2min;
  manager.makeSpeakerPermanent("6");
  manager.removeSpeakersInactive(60.0, true);
  EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"6", "7"}));
  EXPECT_TRUE(log.sink().contains("Removing speaker 5 due to inactivity"));
  // An interval of 1e300 seconds does not fit a clock duration and NaN has no order. Both must
  // remove nothing, even with permanence ignored.
  manager.removeSpeakersInactive(1e300, false);
  manager.removeSpeakersInactive(std::nan(""), false);
  EXPECT_EQ(manager.speakerCount(), 2);
}

TEST_F(SpeakerManagerTest, MergeProposals) {
  manager.upsertSpeaker("a", atDistance(0.0f), 1, {}, 1, std::nullopt, std::nullopt, false);
  manager.upsertSpeaker("b", atDistance(0.3f), 1, {}, 1, std::nullopt, std::nullopt, false);
  // With neither speaker permanent the pair comes out as b, then a. Once one is permanent it takes
  // the second place, so making "b" permanent turns the pair round.
  EXPECT_EQ(manager.findMergeablePairs(0.5f, true), (std::vector<SpeakerManager::MergeProposal>{{"b", "a"}}));
  manager.makeSpeakerPermanent("b");
  EXPECT_EQ(manager.findMergeablePairs(0.5f, true), (std::vector<SpeakerManager::MergeProposal>{{"a", "b"}}));
  manager.makeSpeakerPermanent("a");
  log.sink().clear();
  EXPECT_TRUE(manager.findMergeablePairs(0.5f, true).empty());
  EXPECT_TRUE(log.sink().contains("findMergeablePairs: Skipping a and b as both are permanent"));
  EXPECT_EQ(manager.findMergeablePairs(0.5f, false), (std::vector<SpeakerManager::MergeProposal>{{"a", "b"}}));
  const float distance = SpeakerUtilities::cosineDistance(manager.getSpeaker("a")->currentEmbedding,
                                                          manager.getSpeaker("b")->currentEmbedding);
  // The exact distance is used as the threshold to show that the comparison is strict: a pair
  // lying on the threshold is not proposed.
  EXPECT_TRUE(manager.findMergeablePairs(distance, false).empty());
}

TEST_F(SpeakerManagerTest, SegmentsReadingAndStatistics) {
  EXPECT_EQ(manager.getGlobalSpeakerStats().totalSpeakers, 0);
  // Asking an empty manager for statistics returns zeros and writes no log line.
  EXPECT_TRUE(log.sink().entries().empty());
  EXPECT_TRUE(manager.speakerIds().empty());
  EXPECT_EQ(manager.getSpeaker("1"), nullptr);

  for (std::size_t i = 0; i < 3; ++i) manager.assignSpeaker(axis(i), 2.0f);
  manager.upsertSpeaker("10", axis(4), 1, {}, 1, std::nullopt, std::nullopt, false);
  manager.removeSpeaker("3", false);
  // Ids are ordered as text, so "10" comes before "2".
  EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(manager.getCurrentSpeakerNames(), manager.speakerIds());
  EXPECT_EQ(manager.findSpeakers([](const Speaker& s) { return s.id.size() == 1; }),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(manager.getSpeakerList().size(), 3u);
  EXPECT_EQ(manager.getAllSpeakers().size(), 3u);

  // The id is copied out before the move, because a reference into the list would dangle once the
  // entry leaves it.
  const UUID segment = manager.getSpeaker("1")->rawEmbeddings.front().segmentId;
  EXPECT_TRUE(manager.reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(log.sink().contains("\u2705 Reassigned segment " + segment.uuidString() + " from 1 to 2"));
  EXPECT_TRUE(manager.getSpeaker("1")->rawEmbeddings.empty());
  EXPECT_EQ(manager.getSpeaker("2")->rawEmbeddings.back().segmentId, segment);
  EXPECT_FALSE(manager.reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(log.sink().contains("Segment " + segment.uuidString() + " not found in speaker 1"));
  // A missing target must leave the segment where it is. The last reassignment, from "2" to
  // itself, succeeds because of that.
  EXPECT_FALSE(manager.reassignSegment(segment, "2", "99"));
  EXPECT_TRUE(log.sink().contains("One or both speakers not found: from=2, to=99"));
  EXPECT_TRUE(manager.reassignSegment(segment, "2", "2"));

  // Update counts 1 and 39: 40 / 2 / 10 = 2.0, limited to 1; counts 1 and 3 give 0.2.
  SpeakerManager stats(0.84f, 0.56f, 1.0f, 2.0f);
  stats.upsertSpeaker("1", axis(0), 1.5f, {}, 1, std::nullopt, std::nullopt, false);
  stats.upsertSpeaker("2", axis(1), 2.0f, {RawEmbedding(UUID::random(), axis(1), {})}, 39, std::nullopt,
                      std::nullopt, false);
  const auto high = stats.getGlobalSpeakerStats();
  EXPECT_EQ(high.totalSpeakers, 2);
  EXPECT_FLOAT_EQ(high.totalDuration, 3.5f);
  EXPECT_FLOAT_EQ(high.averageConfidence, 1.0f);
  EXPECT_EQ(high.speakersWithHistory, 1);
  // The log prints the unlimited average of 2.00, while the returned value is capped at 1.
  EXPECT_TRUE(log.sink().contains("Global stats - Speakers: 2, Duration: 3.5s, Avg confidence: 2.00, With history: 1"));
  stats.upsertSpeaker("2", axis(1), 2.0f, {}, 3, std::nullopt, std::nullopt, false);
  EXPECT_FLOAT_EQ(stats.getGlobalSpeakerStats().averageConfidence, 0.2f);
}

TEST_F(SpeakerManagerTest, ConcurrentAssignmentsGetUniqueConsecutiveIds) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(16);
  for (std::size_t t = 0; t < 16; ++t) {
    // `t` is captured by value because the loop goes on changing it while threads run. Each thread
    // writes its own element of the presized vector, so the ids need no lock.
    threads.emplace_back([&, t] {
      const auto speaker = manager.assignSpeaker(axis(t), 2.0f);
      ids[t] = speaker ? speaker->id : "";
      (void)manager.speakerIds();
      (void)manager.findSpeaker(axis(t));
    });
  }
  for (auto& thread : threads) thread.join();
  // The set is read after all joins. A duplicate or repeated empty id would shrink it below 16.
  // Which thread receives which number is left open.
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), 16u);
  for (int i = 1; i <= 16; ++i) EXPECT_TRUE(unique.contains(std::to_string(i))) << i;
}

}  // namespace
}  // namespace sonmark
