/*
 * Checks the free functions behind speaker matching: distance, embedding checks, assignment
 * decisions, choice of the closest speaker, creation, and updates and merges of raw embedding
 * lists. The update functions take lists and numbers and return new ones, with an empty optional
 * when the input is refused, so the tests can reuse the same input lists. Refusals are checked
 * together with their log text, and in one case with the absence of any.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonmark/Diarizer/Streaming/SpeakerUtilities.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace SU = SpeakerUtilities;
// Stands for "cannot be compared". It is larger than every finite threshold, so such a pair never
// passes as a match.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Entries run from oldest to newest, `stepSeconds` apart, all in the direction `hot`, which must
// be below 4.
std::vector<RawEmbedding> rawList(std::size_t count, SpeakerDate start, int stepSeconds, std::size_t hot) {
  std::vector<RawEmbedding> list;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<float> v(4, 0.0f);
    v[hot] = 1;
    list.emplace_back(UUID::random(), v, start + std::chrono::seconds(static_cast<int>(i) * stepSeconds));
  }
  return list;
}

TEST(SpeakerUtilitiesTests, CosineDistance) {
  testing::ScopedLogCapture log;
  EXPECT_NEAR(SU::cosineDistance(std::vector<float>{0.6f, 0.8f}, std::vector<float>{0.6f, 0.8f}), 0, 1e-6);
  EXPECT_FLOAT_EQ(SU::cosineDistance(std::vector<float>{1, 0}, std::vector<float>{-1, 0}), 2.0f);
  EXPECT_FLOAT_EQ(SU::cosineDistance(std::vector<float>{1, 0}, std::vector<float>{0, 1}), 1.0f);
  // The vectors need not be normalised: 3 * 6 + 4 * 8 = 50, divided by the lengths 5 * 10, gives
  // similarity 1 and distance 0.
  EXPECT_NEAR(SU::cosineDistance(std::vector<float>{3, 4}, std::vector<float>{6, 8}), 0, 1e-6);

  EXPECT_EQ(SU::cosineDistance({}, {}), kInf);
  EXPECT_TRUE(log.sink().contains("Invalid embeddings: a.count=0, b.count=0"));
  EXPECT_EQ(SU::cosineDistance(std::vector<float>(256, 1), std::vector<float>(128, 1)), kInf);
  EXPECT_TRUE(log.sink().contains("Invalid embeddings: a.count=256, b.count=128"));
  EXPECT_EQ(SU::cosineDistance(std::vector<float>{0, 0}, std::vector<float>{1, 0}), kInf);
  EXPECT_TRUE(log.sink().contains("Zero magnitude embedding detected"));
  // All three kinds of refusal must be logged under the same category.
  for (const auto& entry : log.sink().entries()) EXPECT_EQ(entry.category, "SpeakerUtilities");
}

TEST(SpeakerUtilitiesTests, EmbeddingChecks) {
  testing::ScopedLogCapture log;
  EXPECT_FALSE(SU::validateEmbedding({}, 0.1f));
  EXPECT_TRUE(log.sink().contains("Empty embedding"));
  // A magnitude equal to the minimum is refused; it has to be greater.
  EXPECT_FALSE(SU::validateEmbedding(std::vector<float>{0.1f}, 0.1f));
  EXPECT_TRUE(log.sink().contains("Low magnitude embedding: 0.1"));
  EXPECT_TRUE(SU::validateEmbedding(std::vector<float>{0.2f}, 0.1f));
  // The magnitude is infinite here and passes the minimum, so the separate check for finite values
  // has to catch it.
  EXPECT_FALSE(SU::validateEmbedding(std::vector<float>{1, kInf}, 0.1f));
  EXPECT_TRUE(log.sink().contains("Embedding contains NaN or Inf"));
  // The message shows the order of the checks. The magnitude is NaN and already fails the minimum,
  // which therefore has to be written so that NaN does not slip through a false comparison.
  EXPECT_FALSE(SU::validateEmbedding(std::vector<float>{1, std::nanf("")}, 0.1f));
  EXPECT_TRUE(log.sink().contains("Low magnitude embedding: nan"));
}

TEST(SpeakerUtilitiesTests, AssignmentDecisions) {
  struct Case {
    float distance;
    float duration;
    AssignmentConfig config;
    bool assign;
    bool update;
    const char* reason;
  };
  const auto mac = AssignmentConfig::macOS();
  const auto ios = AssignmentConfig::iOS();
  const std::vector<Case> cases = {
      {0.1f, 0.3f, mac, true, false, "Very high confidence match"},
      {0.1f, 4.0f, mac, true, true, "Very high confidence match"},
      {0.5f, 5.0f, mac, true, false, "Sufficient confidence and duration"},
      {0.45f, 4.0f, mac, true, true, "Sufficient confidence and duration"},
      {0.6f, 0.5f, mac, false, false, "Duration too short"},
      {0.65f, 5.0f, mac, false, false, "Distance too far"},
      {0.6f, 2.0f, mac, true, false, "Sufficient confidence and duration"},
      {0.6f, 2.0f, ios, false, false, "Distance too far"},
  };
  for (const auto& c : cases) {
    const auto decision = SU::shouldAssignSpeaker(c.distance, c.duration, c.config);
    EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(decision.reason, c.reason) << c.distance << " " << c.duration;
    EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
  }
  EXPECT_EQ(AssignmentConfig::current().maxDistanceForAssignment, 0.65f);
}

TEST(SpeakerUtilitiesTests, ClosestAndCreation) {
  testing::ScopedLogCapture log;
  auto a = std::make_shared<Speaker>("a", std::nullopt, std::vector<float>{1, 0}, 0);
  auto b = std::make_shared<Speaker>("b", std::nullopt, std::vector<float>{1, 0}, 0);
  auto wrong = std::make_shared<Speaker>("w", std::nullopt, std::vector<float>{1, 0, 0}, 0);
  // The vector of the wrong size comes first but compares as infinitely far. `a` and `b` tie at
  // distance 0, and the earlier one in the list wins.
  const auto closest = SU::findClosestSpeaker(std::vector<float>{1, 0}, {wrong, a, b});
  EXPECT_EQ(closest.speaker, a);
  EXPECT_NEAR(closest.distance, 0, 1e-6);
  EXPECT_EQ(SU::findClosestSpeaker(std::vector<float>{1, 0}, {}).distance, kInf);
  // With no comparable candidate the result holds a null speaker, so callers must check it before
  // use.
  EXPECT_EQ(SU::findClosestSpeaker(std::vector<float>{1, 0}, {wrong}).speaker, nullptr);

  const auto failed = SU::validateSpeakerCreation("9", std::nullopt, 3.5f, std::vector<float>{1, 0});
  EXPECT_FALSE(failed.isSuccess());
  EXPECT_EQ(failed.failureReason, "Duration 3.5 < minimum 4.0");
  // The minimum of 4.0 seconds is inclusive, while 3.5 fails above. The absent name becomes
  // "Speaker 9" here, whereas the Speaker constructor would use the bare id.
  const auto made = SU::validateSpeakerCreation("9", std::nullopt, 4.0f, std::vector<float>{3, 4});
  ASSERT_TRUE(made.isSuccess());
  EXPECT_EQ(made.params->name, "Speaker 9");
  EXPECT_FLOAT_EQ(made.params->embedding[0], 0.6f);
  EXPECT_EQ(made.params->createdAt, made.params->updatedAt);
  EXPECT_EQ(SU::validateSpeakerCreation("9", std::nullopt, 5, std::vector<float>{0.01f}).failureReason,
            "Invalid embedding: failed quality checks");

  // Turns the failed validation into a null pointer and logs the reason, which the caller would
  // otherwise not see.
  EXPECT_EQ(SU::createSpeaker("9", "Nine", 1.0f, std::vector<float>{1, 0}), nullptr);
  EXPECT_TRUE(log.sink().contains("Failed to create speaker: Duration 1.0 < minimum 4.0"));
  const auto speaker = SU::createSpeaker("9", "Nine", 4.5f, std::vector<float>{0, 2});
  ASSERT_NE(speaker, nullptr);
  EXPECT_EQ(speaker->name, "Nine");
  EXPECT_EQ(speaker->currentEmbedding, (std::vector<float>{0, 1}));
  EXPECT_FALSE(speaker->isPermanent);
  EXPECT_TRUE(speaker->rawEmbeddings.empty());
}

TEST(SpeakerUtilitiesTests, PureProfileUpdates) {
  testing::ScopedLogCapture log;
  const auto blended = SU::updateEmbedding(std::vector<float>{1, 0}, std::vector<float>{0, 1}, 0.9f);
  ASSERT_TRUE(blended.has_value());
  // Alpha 0.9 weights the old vector, so the blend is {0.9, 0.1}. Its length is sqrt(0.82), about
  // 0.906, which gives roughly {0.994, 0.110} after normalising.
  const float norm = std::sqrt(0.81f + 0.01f);
  EXPECT_NEAR((*blended)[0], 0.9f / norm, 1e-6);
  EXPECT_NEAR((*blended)[1], 0.1f / norm, 1e-6);
  EXPECT_FALSE(SU::updateEmbedding({}, std::vector<float>{0, 1}, 0.9f).has_value());
  EXPECT_TRUE(log.sink().contains("Invalid embeddings for update"));

  const auto now = std::chrono::system_clock::now();
  auto three = rawList(3, now, 1, 0);
  // The list is already at its capacity of 3, so the oldest entry makes room and three[1] moves to
  // the front. The input itself keeps its three entries and is used again below.
  const auto added = SU::addRawEmbedding(three, UUID::random(), std::vector<float>{0, 2, 0, 0}, now, 3);
  ASSERT_TRUE(added.has_value());
  ASSERT_EQ(added->updated.size(), 3u);
  EXPECT_EQ(added->updated[0].segmentId, three[1].segmentId);
  EXPECT_EQ(added->updated[2].embedding, (std::vector<float>{0, 1, 0, 0}));
  EXPECT_TRUE(added->shouldRecalculate);
  // Going from one entry to two stays below the capacity and does not ask for a new mean, unlike
  // the replacement in a full list above.
  EXPECT_FALSE(SU::addRawEmbedding(rawList(1, now, 1, 0), UUID::random(), std::vector<float>{1, 0, 0, 0}, now, 3)
                   ->shouldRecalculate);
  const UUID bad = UUID::random();
  EXPECT_FALSE(SU::addRawEmbedding(three, bad, std::vector<float>{0, 0, 0, 0}, now, 3).has_value());
  EXPECT_TRUE(log.sink().contains("Invalid embedding for segment " + bad.uuidString()));
  // A capacity below 1 holds nothing.
  EXPECT_FALSE(SU::addRawEmbedding(three, UUID::random(), std::vector<float>{1, 0, 0, 0}, now, 0).has_value());
  EXPECT_FALSE(SU::addRawEmbedding({}, UUID::random(), std::vector<float>{1, 0, 0, 0}, now, -5).has_value());

  const auto one = rawList(1, now, 1, 0);
  // Taking out the last entry leaves nothing to average, so no recalculation is requested although
  // something was removed.
  const auto removal = SU::removeRawEmbedding(one, one[0].segmentId);
  EXPECT_TRUE(removal.updated.empty());
  ASSERT_TRUE(removal.removed.has_value());
  EXPECT_FALSE(removal.shouldRecalculate);
  const auto missing = SU::removeRawEmbedding(three, UUID::random());
  EXPECT_EQ(missing.updated.size(), 3u);
  EXPECT_FALSE(missing.removed.has_value());

  // Clears the earlier warnings, because the next check needs an empty log: a segment of 0.5
  // seconds, below the minimum of 1.0, is turned away silently.
  log.sink().clear();
  EXPECT_FALSE(SU::updateSpeakerWithSegment(std::vector<float>{1, 0, 0, 0}, {}, 1, 0.5f, std::vector<float>{0, 1, 0, 0},
                                            UUID::random(), 0.9f, 1.0f)
                   .has_value());
  EXPECT_TRUE(log.sink().entries().empty());
  // With no current embedding the blend fails and is logged, but the rest of the update goes
  // ahead: the raw entry is added and the duration becomes 1 + 2 = 3. Callers must check the main
  // embedding separately.
  const auto update = SU::updateSpeakerWithSegment({}, {}, 1, 2, std::vector<float>{0, 1, 0, 0}, UUID::random(), 0.9f, 1.0f);
  ASSERT_TRUE(update.has_value());
  EXPECT_FALSE(update->updatedMainEmbedding.has_value());
  EXPECT_TRUE(log.sink().contains("Invalid embeddings for update"));
  EXPECT_EQ(update->updatedRawEmbeddings.size(), 1u);
  EXPECT_FLOAT_EQ(update->updatedDuration, 3);
}

TEST(SpeakerUtilitiesTests, MergingAndAveraging) {
  const auto start = std::chrono::system_clock::now();
  // `a` holds even seconds and `b` odd ones, 60 entries in total. The newest 50 run from second 59
  // down to 10.
  const auto a = rawList(30, start, 2, 0);
  const auto b = rawList(30, start + std::chrono::seconds(1), 2, 1);
  const auto merged = SU::mergeSpeakers(a, 1.5f, b, 2.0f, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front().timestamp, start + std::chrono::seconds(59));
  EXPECT_EQ(merged.mergedRaw.back().timestamp, start + std::chrono::seconds(10));
  EXPECT_FLOAT_EQ(merged.mergedDuration, 3.5f);
  ASSERT_TRUE(merged.newMainEmbedding.has_value());

  // 20 entries fit within 50, so they stay unsorted and index 10 is the first one of the second
  // list.
  const auto few = SU::mergeSpeakers(rawList(10, start, 1, 0), 0, rawList(10, start, 1, 1), 0, 50);
  ASSERT_EQ(few.mergedRaw.size(), 20u);
  EXPECT_EQ(few.mergedRaw[10].embedding[1], 1.0f);  // combined order
  // No capacity keeps no entry.
  const auto none = SU::mergeSpeakers(a, 1, b, 1, 0);
  EXPECT_TRUE(none.mergedRaw.empty());
  EXPECT_FALSE(none.newMainEmbedding.has_value());
  EXPECT_TRUE(SU::mergeSpeakers(a, 1, b, 1, -3).mergedRaw.empty());

  // The first vector sets the expected size, so the one with three values is skipped and the mean
  // is {0.5, 0.5} before normalising.
  const auto average = SU::averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
  ASSERT_TRUE(average.has_value());
  EXPECT_NEAR((*average)[0], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_NEAR((*average)[1], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_FALSE(SU::averageEmbeddings({}).has_value());
  // An empty first vector gives no size to work with, so there is no average even though a usable
  // vector follows.
  EXPECT_FALSE(SU::averageEmbeddings({{}, {1}}).has_value());
}

}  // namespace
}  // namespace sonmark
