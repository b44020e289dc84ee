/*
 * Exercises a speaker on its own, without a timeline: its label, its separate finalized and
 * tentative segment lists, and the move from one to the other. The segments are built by hand, so
 * the tests can give a segment a flag that disagrees with the list it is put in. The list tests
 * build on the state left by earlier steps, so their order matters.
 */
#include <gtest/gtest.h>

#include "Sonmark/Diarizer/DiarizerSpeaker.h"

using namespace sonmark;

namespace {

// The 0.5f acts as seconds per frame, which is where the durations below come from: 12 frames last
// 6 seconds.
DiarizerSegment segment(int64_t start, int64_t end, bool finalized = false) {
  return DiarizerSegment(0, start, end, finalized, 0.5f, 0.8f);
}

std::vector<std::pair<int64_t, int64_t>> framesOf(const std::vector<DiarizerSegment>& segments) {
  std::vector<std::pair<int64_t, int64_t>> frames;
  for (const auto& s : segments) frames.emplace_back(s.startFrame, s.endFrame);
  return frames;
}

}  // namespace

TEST(DiarizerSpeakerTests, DescriptionNameAndIndex) {
  const UUID id = UUID::random();
  DiarizerSpeaker speaker(id, 3);
  EXPECT_EQ(speaker.id(), id);
  EXPECT_EQ(speaker.description(), "Speaker 3");
  speaker.setName("Alice");
  EXPECT_EQ(speaker.description(), "Alice");
  speaker.setName(std::nullopt);
  EXPECT_EQ(speaker.description(), "Speaker 3");
  speaker.setIndex(1);
  EXPECT_EQ(speaker.index(), 1);
  EXPECT_EQ(DiarizerSpeaker(UUID::random(), 0, "Bob").name(), "Bob");
}

TEST(DiarizerSpeakerTests, ListsAndCounts) {
  DiarizerSpeaker speaker(UUID::random(), 0);
  EXPECT_FALSE(speaker.hasSegments());
  EXPECT_FALSE(speaker.lastSegment().has_value());
  EXPECT_FALSE(speaker.popLast().has_value());

  speaker.append(segment(0, 10));  // tentative even with no finalized segment yet
  EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
  EXPECT_EQ(speaker.finalizedSegmentCount(), 0);
  // append() picks the list by the segment's flag, while appendFinalized() and appendTentative()
  // ignore it: the unflagged [20, 22) lands among the finalized and the flagged [30, 31) among the
  // tentative.
  speaker.append(segment(5, 15, true));
  speaker.appendFinalized(segment(20, 22));
  speaker.appendTentative(segment(30, 31, true));
  EXPECT_EQ(framesOf(speaker.finalizedSegments()), (std::vector<std::pair<int64_t, int64_t>>{{5, 15}, {20, 22}}));
  EXPECT_EQ(framesOf(speaker.tentativeSegments()), (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {30, 31}}));
  EXPECT_TRUE(speaker.hasSegments());
  EXPECT_EQ(speaker.segmentCount(), 4);
  // Overlapping segments count twice.
  EXPECT_EQ(speaker.numFinalizedSpeechFrames(), 12);
  EXPECT_EQ(speaker.numTentativeSpeechFrames(), 11);
  EXPECT_EQ(speaker.numSpeechFrames(), 23);
  EXPECT_FLOAT_EQ(speaker.finalizedSpeechDuration(), 6.0f);
  EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 5.5f);
  EXPECT_FLOAT_EQ(speaker.speechDuration(), 11.5f);
  EXPECT_EQ(speaker.lastSegment()->startFrame, 30);

  // The argument names the list to pop from: false the tentative one, true the finalized one.
  // Without it the list decides, not time: the tentative [0, 10) goes before the later finalized
  // [5, 15).
  EXPECT_EQ(speaker.popLast(false)->startFrame, 30);
  EXPECT_EQ(speaker.popLast(true)->startFrame, 20);
  EXPECT_EQ(speaker.popLast()->startFrame, 0);  // tentative first
  EXPECT_EQ(speaker.popLast()->startFrame, 5);  // then finalized
  EXPECT_FALSE(speaker.popLast().has_value());
  EXPECT_FALSE(speaker.popLastFinalized().has_value());
  EXPECT_FALSE(speaker.popLastTentative().has_value());

  speaker.setFinalizedSegments({segment(1, 2)});
  speaker.setTentativeSegments({segment(3, 4), segment(5, 6)});
  speaker.removeAllTentative(true);
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
  speaker.setName("Carol");
  // A reset drops the segments but keeps the speaker's identity, here its name and index.
  speaker.reset();
  EXPECT_FALSE(speaker.hasSegments());
  EXPECT_EQ(speaker.name(), "Carol");
  EXPECT_EQ(speaker.index(), 0);
}

TEST(DiarizerSpeakerTests, FinalizeMovesTentativeSegments) {
  DiarizerSpeaker speaker(UUID::random(), 0);
  speaker.appendFinalized(segment(0, 1, true));
  speaker.appendTentative(segment(10, 12));
  speaker.appendTentative(segment(20, 23));
  speaker.appendTentative(segment(30, 35));
  // The minimum length is inclusive: [10, 12) has 2 frames and is dropped, [20, 23) has exactly 3
  // and moves. Moving does not set isFinalized, so the list a segment sits in and its flag can
  // differ.
  speaker.finalize(3);
  EXPECT_EQ(framesOf(speaker.finalizedSegments()),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {20, 23}, {30, 35}}));
  EXPECT_FALSE(speaker.finalizedSegments()[1].isFinalized);
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);

  // With no minimum given even a segment of zero frames is moved, taking the count from 3 to 4.
  speaker.appendTentative(segment(40, 40));
  speaker.finalize(std::nullopt);
  EXPECT_EQ(speaker.finalizedSegmentCount(), 4);
}
