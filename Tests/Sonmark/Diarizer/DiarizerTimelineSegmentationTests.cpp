#include <gtest/gtest.h>

#include <cmath>

#include "Sonmark/Diarizer/DiarizerTimeline.h"
#include "TimelineTestSupport.h"

using namespace sonmark;
using sonmark::testing::Frames;
using sonmark::testing::framesOf;
using sonmark::testing::oneSlot;

TEST(DiarizerTimelineSegmentationTests, HysteresisOverFinalizedFrames) {
  struct Case {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<float> frames;
    Frames segments;
  };
  const std::vector<float> twoRuns = {0.75f, 0.75f, 0.25f, 0.25f, 0.75f, 0.25f, 0.25f, 0.25f};
  const std::vector<Case> cases = {
      {"one run", oneSlot(), {0.25f, 0.75f, 0.625f, 0.25f}, {{0, 1, 3}}},
      {"0.5 does not start a run", oneSlot(), {0.5f, 0.5f, 0.25f}, {}},
      {"0.5 keeps a run going", oneSlot(), {0.75f, 0.5f, 0.25f}, {{0, 0, 2}}},
      {"NaN neither starts nor continues", oneSlot(), {NAN, 0.75f, NAN, 0.25f}, {{0, 1, 2}}},
      {"one frame beats minFramesOn 0", oneSlot(0), {0.75f, 0.25f}, {{0, 0, 1}}},
      {"one frame fails minFramesOn 1", oneSlot(1), {0.75f, 0.25f}, {}},
      {"onset pad stops at frame 0", oneSlot(0, 0, 2), {0.25f, 0.75f, 0.25f, 0.25f, 0.25f}, {{0, 0, 2}}},
      {"pads widen both ends", oneSlot(0, 0, 1, 2),
       {0.25f, 0.25f, 0.75f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}, {{0, 1, 5}}},
      {"minFramesOff 2 reopens", oneSlot(0, 2), twoRuns, {{0, 0, 5}}},
      {"minFramesOff 1 does not", oneSlot(0, 1), twoRuns, {{0, 0, 2}, {0, 4, 5}}},
  };
  for (const auto& c : cases) {
    DiarizerTimeline timeline(c.config);
    const auto update = timeline.addPredictions(c.frames, {});
    EXPECT_EQ(framesOf(update.finalizedSegments), c.segments) << c.name;
    EXPECT_TRUE(update.tentativeSegments.empty()) << c.name;
    for (const auto& segment : update.finalizedSegments) EXPECT_TRUE(segment.isFinalized) << c.name;
    // A stream below the onset threshold creates no speaker.
    EXPECT_EQ(timeline.speakers().empty(), c.segments.empty()) << c.name;
  }
}

TEST(DiarizerTimelineSegmentationTests, ConfidenceCountsTheRunsFramesOnly) {
  DiarizerTimeline single(oneSlot());
  const auto one = single.addPredictions({0.25f, 0.75f, 0.625f, 0.25f}, {});
  ASSERT_EQ(one.finalizedSegments.size(), 1u);
  EXPECT_FLOAT_EQ(one.finalizedSegments[0].confidence, 0.6875f);

  // The reopened segment keeps frames 0, 1 and 4; the gap is not counted.
  DiarizerTimeline reopened(oneSlot(0, 2));
  const auto update = reopened.addPredictions({0.75f, 0.75f, 0.25f, 0.25f, 0.75f, 0.25f, 0.25f, 0.25f}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_FLOAT_EQ(update.finalizedSegments[0].confidence, 0.75f);
  const auto speaker = reopened.speakers().at(0);
  EXPECT_EQ(framesOf(speaker->finalizedSegments()), (Frames{{0, 0, 5}}));
  EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
}

TEST(DiarizerTimelineSegmentationTests, SegmentsNearTheEndStayRevisable) {
  // minFramesOff 2 over ten frames: the revision boundary is frame 8.
  const std::vector<float> closesAt8 = {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.75f, 0.25f, 0.25f};
  const std::vector<float> closesAt7 = {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.25f, 0.25f, 0.25f};
  DiarizerTimeline early(oneSlot(0, 2));
  EXPECT_EQ(framesOf(early.addPredictions(closesAt7, {}).finalizedSegments), (Frames{{0, 5, 7}}));

  DiarizerTimeline timeline(oneSlot(0, 2));
  const auto first = timeline.addPredictions(closesAt8, {});
  EXPECT_TRUE(first.finalizedSegments.empty());
  ASSERT_EQ(framesOf(first.tentativeSegments), (Frames{{0, 5, 8}}));
  EXPECT_FALSE(first.tentativeSegments[0].isFinalized);

  // Not reopened: it settles once the boundary passes its end, and is reported once.
  const std::vector<float> silence(10, 0.25f);
  const auto second = timeline.addPredictions(silence, {});
  ASSERT_EQ(framesOf(second.finalizedSegments), (Frames{{0, 5, 8}}));
  EXPECT_TRUE(second.finalizedSegments[0].isFinalized);
  EXPECT_EQ(second.finalizedSegments[0].id, first.tentativeSegments[0].id);
  EXPECT_TRUE(second.tentativeSegments.empty());

  const auto third = timeline.addPredictions(silence, {});
  EXPECT_TRUE(third.finalizedSegments.empty());
  EXPECT_TRUE(third.tentativeSegments.empty());
  const auto speaker = timeline.speakers().at(0);
  ASSERT_EQ(framesOf(speaker->finalizedSegments()), (Frames{{0, 5, 8}}));
  EXPECT_TRUE(speaker->finalizedSegments()[0].isFinalized);
  EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
}

TEST(DiarizerTimelineSegmentationTests, RevisableSegmentsWaitForEnoughFrames) {
  const std::vector<float> closesAt8 = {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.75f, 0.25f, 0.25f};
  DiarizerTimeline timeline(oneSlot(0, 2));
  timeline.addPredictions(closesAt8, {});
  // A chunk without finalized frames does not move the boundary: still revisable, and still
  // visible as tentative after the clearing, next to the chunk's own tentative segments.
  const auto next = timeline.addPredictions({}, {0.25f, 0.25f, 0.25f, 0.75f});
  EXPECT_TRUE(next.finalizedSegments.empty());
  EXPECT_EQ(framesOf(next.tentativeSegments), (Frames{{0, 5, 8}, {0, 13, 14}}));
  EXPECT_EQ(framesOf(timeline.addPredictions({}, {}).tentativeSegments), (Frames{{0, 5, 8}}));
  // One more frame: boundary 9, past its end.
  const auto settled = timeline.addPredictions({0.25f}, {});
  EXPECT_EQ(framesOf(settled.finalizedSegments), (Frames{{0, 5, 8}}));
  EXPECT_TRUE(settled.tentativeSegments.empty());
}

TEST(DiarizerTimelineSegmentationTests, ReopeningARevisableSegmentReplacesOnlyItsCopy) {
  const std::vector<float> closesAt8 = {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.75f, 0.25f, 0.25f};
  std::vector<float> reopens(10, 0.25f);
  reopens[0] = 0.75f;  // frame 10: 10 - 8 <= 2

  DiarizerTimeline timeline(oneSlot(0, 2));
  timeline.addPredictions(closesAt8, {});
  const auto update = timeline.addPredictions(reopens, {});
  ASSERT_EQ(framesOf(update.finalizedSegments), (Frames{{0, 5, 11}}));
  EXPECT_FLOAT_EQ(update.finalizedSegments[0].confidence, 0.75f);
  EXPECT_TRUE(update.tentativeSegments.empty());
  const auto speaker = timeline.speakers().at(0);
  EXPECT_EQ(framesOf(speaker->finalizedSegments()), (Frames{{0, 5, 11}}));
  EXPECT_EQ(speaker->tentativeSegmentCount(), 0);

  // Tentative frames that reopen it show the extended segment instead, and leave the stored
  // state alone: the next finalized chunk settles the original.
  DiarizerTimeline preview(oneSlot(0, 2));
  preview.addPredictions(closesAt8, {});
  const auto tentative = preview.addPredictions({}, {0.75f, 0.25f});
  EXPECT_TRUE(tentative.finalizedSegments.empty());
  EXPECT_EQ(framesOf(tentative.tentativeSegments), (Frames{{0, 5, 11}}));
  EXPECT_EQ(framesOf(preview.addPredictions(std::vector<float>(10, 0.25f), {}).finalizedSegments),
            (Frames{{0, 5, 8}}));
}

TEST(DiarizerTimelineSegmentationTests, TrailingTentativeSegments) {
  DiarizerTimeline timeline(oneSlot(5, 0, 0, 1));
  // Speaking across the end of the finalized frames, with no tentative frames at all: a trailing
  // segment to base + frames + offset pad, though shorter than minFramesOn.
  const auto update = timeline.addPredictions({0.25f, 0.75f}, {});
  EXPECT_TRUE(update.finalizedSegments.empty());
  ASSERT_EQ(framesOf(update.tentativeSegments), (Frames{{0, 1, 3}}));
  EXPECT_FALSE(update.tentativeSegments[0].isFinalized);
  EXPECT_FLOAT_EQ(update.tentativeSegments[0].confidence, 0.75f);

  // Tentative passes never change the stored state: the same tentative frames twice give the
  // same segments (with new ids).
  const auto once = timeline.addPredictions({}, {0.75f, 0.75f, 0.25f, 0.75f});
  const auto twice = timeline.addPredictions({}, {0.75f, 0.75f, 0.25f, 0.75f});
  EXPECT_EQ(framesOf(once.tentativeSegments), framesOf(twice.tentativeSegments));
  EXPECT_NE(once.tentativeSegments[0].id, twice.tentativeSegments[0].id);
  EXPECT_TRUE(twice.finalizedSegments.empty());
  // The run from frame 1 closes at frame 4 as [1, 5), not longer than minFramesOn 5, and is
  // dropped; the run from frame 5 trails to 6 + the offset pad.
  EXPECT_EQ(framesOf(once.tentativeSegments), (Frames{{0, 5, 7}}));
}
