/*
 * Checks the plain value types that a diarizer timeline is built on, without a model or audio.
 * Durations in seconds are turned into whole frames by one rounding rule, which is expected alike
 * from the free function, a configuration built from seconds and a segment built from times.
 * Segments are then checked for derived times, equality, order and merging. Chunk results are
 * checked for reading flat probability arrays by speaker and frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonmark/Diarizer/DiarizerTimelineTypes.h"

using namespace sonmark;

TEST(DiarizerTimelineConfigTests, Presets) {
  const auto config = DiarizerTimelineConfig::defaultConfig(3, 0.04f);
  EXPECT_EQ(config.numSpeakers, 3);
  EXPECT_EQ(config.frameDurationSeconds, 0.04f);
  EXPECT_EQ(config.onsetThreshold, 0.5f);
  EXPECT_EQ(config.offsetThreshold, 0.5f);
  EXPECT_EQ(config.onsetPadFrames + config.offsetPadFrames + config.minFramesOn + config.minFramesOff, 0);
  EXPECT_FALSE(config.maxStoredFrames.has_value());

  const DiarizerTimelineConfig plain;
  EXPECT_EQ(plain.numSpeakers, 1);
  EXPECT_EQ(plain.frameDurationSeconds, 0.08f);

  const auto sortformer = DiarizerTimelineConfig::sortformerDefault();
  // Equality of whole configurations stands in for a field-by-field check, so the thresholds and
  // zero paddings tested above are covered here too.
  EXPECT_EQ(sortformer, DiarizerTimelineConfig::defaultConfig(4, 0.08f));
}

TEST(DiarizerTimelineConfigTests, SecondsRoundHalfAwayFromZero) {
  struct Case {
    float seconds;
    int64_t frames;
  };
  // The quotients are 0.5, 1.5, 2.5, 12.5 and -0.5 frames. Rounding half to even would give 0, 2,
  // 2 and 12 for the positive ones, so 0.2 s and 1.0 s tell the two rules apart.
  for (const auto& c : std::vector<Case>{{0.04f, 1}, {0.12f, 2}, {0.2f, 3}, {1.0f, 13}, {-0.04f, -1}, {0.0f, 0}}) {
    EXPECT_EQ(diarizerSecondsToFrames(c.seconds, 0.08f), c.frames) << c.seconds;
  }

  const auto config = DiarizerTimelineConfig::fromSeconds(
      {.onsetPadSeconds = 0.04f, .offsetPadSeconds = 0.2f, .minDurationOn = 1.0f, .minDurationOff = 0.12f});
  EXPECT_EQ(config.numSpeakers, 1);
  EXPECT_EQ(config.onsetPadFrames, 1);
  EXPECT_EQ(config.offsetPadFrames, 3);
  EXPECT_EQ(config.minFramesOn, 13);
  EXPECT_EQ(config.minFramesOff, 2);
  EXPECT_EQ(config.onsetPadSeconds(), 0.08f);  // the frame count read back, not 0.04

  auto edited = DiarizerTimelineConfig::fromSeconds({.numSpeakers = 2, .frameDurationSeconds = 0.5f});
  // 1.25 s over 0.5 s frames is 2.5 frames, stored as 3, so the getter answers 3 * 0.5 = 1.5 s and
  // not the value that was set.
  edited.setMinDurationOff(1.25f);
  EXPECT_EQ(edited.minFramesOff, 3);
  EXPECT_EQ(edited.minDurationOff(), 1.5f);
}

TEST(DiarizerTimelineConfigTests, SecondsToFramesRejectsWhatHasNoFrameCount) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Zero frame durations of either sign, infinite or NaN operands, and quotients near 1e40 that no
  // int64_t can hold.
  const std::vector<std::pair<float, float>> bad = {{1.0f, 0.0f}, {1.0f, -0.0f}, {inf, 0.08f}, {nan, 0.08f},
                                                    {1.0f, nan},  {1e30f, 1e-10f}, {-1e30f, 1e-10f}};
  for (const auto& [seconds, frame] : bad) {
    EXPECT_THROW(diarizerSecondsToFrames(seconds, frame), std::invalid_argument) << seconds << " / " << frame;
  }
  DiarizerTimelineConfig config;
  // Assigning the field directly checks nothing; the bad duration shows up at the next conversion
  // from seconds.
  config.frameDurationSeconds = 0;
  EXPECT_THROW(config.setOnsetPadSeconds(0.1f), std::invalid_argument);
  EXPECT_THROW(DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = 0.0f}), std::invalid_argument);
  EXPECT_THROW(DiarizerSegment::fromTimes(0, 0.0f, inf, false, 0.08f, 0), std::invalid_argument);
}

TEST(DiarizerSegmentTests, DerivedValuesEqualityAndOrder) {
  const DiarizerSegment segment(2, 10, 15, true, 0.08f, 0.7f);
  EXPECT_EQ(segment.length(), 5);
  // EXPECT_EQ compares floats exactly, so the expected times repeat the float product of frame and
  // frame duration.
  EXPECT_EQ(segment.startTime(), 10.0f * 0.08f);
  EXPECT_EQ(segment.endTime(), 15.0f * 0.08f);
  EXPECT_EQ(segment.duration(), 0.08f * 5.0f);
  EXPECT_EQ(segment.speakerLabel(), "Speaker 2");

  const DiarizerSegment empty(0, 10, 10, false, 0.08f, 0);
  EXPECT_EQ(empty.length(), 0);
  EXPECT_EQ(empty.duration(), 0.0f);
  // Overlap includes touching ends: an empty segment at 10 meets one starting at 10, and 0-5 meets
  // 5-8. A gap of one frame, 0-5 against 6-8, is enough to separate them.
  EXPECT_TRUE(empty.overlaps(DiarizerSegment(1, 10, 12, false, 0.08f, 0)));
  EXPECT_TRUE(DiarizerSegment(0, 0, 5, false, 0.08f, 0).overlaps(DiarizerSegment(0, 5, 8, false, 0.08f, 0)));
  EXPECT_FALSE(DiarizerSegment(0, 0, 5, false, 0.08f, 0).overlaps(DiarizerSegment(0, 6, 8, false, 0.08f, 0)));

  // Only frames and slot count.
  const DiarizerSegment twin(2, 10, 15, false, 0.04f, 0.1f);
  // The twin also differs in finalized flag, frame duration and confidence, and still compares
  // equal.
  EXPECT_NE(twin.id, segment.id);
  EXPECT_EQ(twin, segment);
  EXPECT_NE(DiarizerSegment(1, 10, 15, true, 0.08f, 0.7f), segment);

  // Order goes by start frame, then end frame, then speaker: slot 3 with frames 4-20 sorts before
  // slot 0 with frames 5-6 because its start is earlier.
  EXPECT_LT(DiarizerSegment(1, 5, 9, false, 0.08f, 0), DiarizerSegment(2, 5, 9, false, 0.08f, 0));
  EXPECT_LT(DiarizerSegment(3, 5, 8, false, 0.08f, 0), DiarizerSegment(0, 5, 9, false, 0.08f, 0));
  EXPECT_LT(DiarizerSegment(3, 4, 20, false, 0.08f, 0), DiarizerSegment(0, 5, 6, false, 0.08f, 0));
  // Segments that are equal must also be neither less nor greater, whatever their flag, frame
  // duration and confidence.
  EXPECT_GE(DiarizerSegment(2, 5, 9, false, 0.08f, 0), DiarizerSegment(2, 5, 9, true, 0.04f, 1));

  auto grown = DiarizerSegment(0, 5, 9, false, 0.08f, 0.3f);
  // Absorbing 2-7 into 5-9 gives the union 2-9. The receiver keeps its own speaker and confidence,
  // even though the other segment belongs to slot 1 and has the higher confidence.
  grown.absorb(DiarizerSegment(1, 2, 7, true, 0.04f, 0.9f));
  EXPECT_EQ(grown.startFrame, 2);
  EXPECT_EQ(grown.endFrame, 9);
  EXPECT_EQ(grown.speakerIndex, 0);
  EXPECT_EQ(grown.confidence, 0.3f);
  // Extending never shrinks: end 4 lies before 9 and start 6 after 2, so both calls leave the
  // segment as it was.
  grown.extendEnd(4);
  grown.extendStart(6);
  EXPECT_EQ(grown.startFrame, 2);
  EXPECT_EQ(grown.endFrame, 9);
  grown.extendEnd(12);
  grown.extendStart(0);
  EXPECT_EQ(grown.startFrame, 0);
  EXPECT_EQ(grown.endFrame, 12);

  // 0.2 s and 1.0 s are 2.5 and 12.5 frames, and both bounds round away from zero.
  const auto timed = DiarizerSegment::fromTimes(1, 0.2f, 1.0f, true, 0.08f, 0.5f);
  EXPECT_EQ(timed.startFrame, 3);
  EXPECT_EQ(timed.endFrame, 13);
  EXPECT_TRUE(timed.isFinalized);
}

TEST(DiarizerChunkResultTests, ProbabilitiesStayInsideTheArrays) {
  // Two slots, finalized frames (0.1, 0.2), (0.3, 0.4); one tentative frame (0.5, 0.6).
  const DiarizerChunkResult chunk(7, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
  EXPECT_EQ(chunk.startFrame, 7);
  // Tentative frames follow the finalized ones: 7 + 2 = 9.
  EXPECT_EQ(chunk.tentativeStartFrame(), 9);
  // Values are stored frame by frame, at index frame * numSpeakers + speaker: speaker 0 of frame 1
  // is at 1 * 2 + 0 = 2, which holds 0.3.
  EXPECT_EQ(chunk.probability(1, 0, 2), 0.2f);
  EXPECT_EQ(chunk.probability(0, 1, 2), 0.3f);
  EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);

  struct Case {
    int64_t speaker;
    int64_t frame;
    const char* what;
  };
  // Checking the flat index alone would not do: speaker 2 of frame 0 gives index 2, and speaker -1
  // of frame 1 gives index 1. Both lie inside the array but belong to another slot.
  for (const auto& c : std::vector<Case>{{2, 0, "speaker == numSpeakers is not the next frame"},
                                         {0, 2, "frame past the count"},
                                         {-1, 1, "negative speaker"},
                                         {0, -1, "negative frame"}}) {
    EXPECT_EQ(chunk.probability(c.speaker, c.frame, 2), 0.0f) << c.what;
    // There is one tentative frame, so frame 1 is already past the end here.
    EXPECT_EQ(chunk.tentativeProbability(c.speaker, c.frame == 2 ? 1 : c.frame, 2), 0.0f) << c.what;
  }
  EXPECT_EQ(chunk.probability(0, 0, 0), 0.0f);

  // A stated count larger than the array reads only what the array holds.
  const DiarizerChunkResult overstated(0, {0.1f, 0.2f}, 5, {}, 3);
  EXPECT_EQ(overstated.probability(0, 0, 2), 0.1f);
  EXPECT_EQ(overstated.probability(0, 1, 2), 0.0f);
  // Frame 4 is within the stated 5 frames, but its index 4 * 2 + 1 = 9 is beyond the two stored
  // values.
  EXPECT_EQ(overstated.probability(1, 4, 2), 0.0f);
  EXPECT_EQ(overstated.tentativeProbability(0, 0, 2), 0.0f);
}

TEST(DiarizerTimelineErrorTests, Messages) {
  // The number of predictions comes before the speaker count in the constructor, and both appear
  // in the text in that order.
  const DiarizerTimelineError tentative(DiarizerTimelineError::Case::misalignedTentativePredictions, 7, 2);
  EXPECT_STREQ(tentative.what(), "The number of tentative predictions (7) isn't a multiple of the speaker count (2).");
  const DiarizerTimelineError finalized(DiarizerTimelineError::Case::misalignedFinalizedPredictions, 5, 4);
  EXPECT_STREQ(finalized.what(), "The number of finalized predictions (5) isn't a multiple of the speaker count (4).");
  EXPECT_EQ(finalized.length(), 5);
  EXPECT_EQ(finalized.speakerCount(), 4);
}
