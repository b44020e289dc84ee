/*
 * Feeds small hand-made probability arrays to a timeline and checks its bookkeeping: validation,
 * frame counts, trimming, lookups, finalizing, rebuilding, resetting and the assignment of
 * speakers to slots. Finalized frames advance the stored state, while tentative frames only
 * preview what may follow and are replaced by the next chunk. Frame numbers are absolute from the
 * start of the stream, and a run still open at the end of one chunk carries on into the next. Most
 * expectations therefore depend on the calls made before them on the same timeline.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "Sonmark/Diarizer/DiarizerTimeline.h"
#include "TimelineTestSupport.h"

using namespace sonmark;
using sonmark::testing::Frames;
using sonmark::testing::framesOf;
using sonmark::testing::oneSlot;

namespace {

// Each frame lasts 0.08 seconds. The segments expected below show that this default neither pads
// runs nor drops runs of one frame.
DiarizerTimelineConfig slots(int64_t numSpeakers, std::optional<int64_t> maxStoredFrames = std::nullopt) {
  auto config = DiarizerTimelineConfig::defaultConfig(numSpeakers, 0.08f);
  config.maxStoredFrames = maxStoredFrames;
  return config;
}

// Frame-major values for two slots: slot 0 speaks where `a` is set, slot 1 where `b` is.
std::vector<float> twoSlots(const std::string& a, const std::string& b) {
  std::vector<float> values;
  // Both strings are indexed by the length of the first, so the second must be at least as long.
  for (std::size_t f = 0; f < a.size(); ++f) {
    values.push_back(a[f] == '#' ? 0.9f : 0.1f);
    values.push_back(b[f] == '#' ? 0.9f : 0.1f);
  }
  return values;
}

}  // namespace

TEST(DiarizerTimelineTests, ConstructionRejectsUnusableSettings) {
  EXPECT_THROW(DiarizerTimeline(slots(0)), std::invalid_argument);
  EXPECT_THROW(DiarizerTimeline(slots(-2)), std::invalid_argument);
  EXPECT_THROW(DiarizerTimeline(slots(2, -1)), std::invalid_argument);
  // The settings are rejected ahead of the predictions: with zero slots no array length could be
  // checked for alignment, and the expected error is the one about the configuration.
  EXPECT_THROW(DiarizerTimeline(std::vector<float>{0.1f, 0.2f}, slots(0), true), std::invalid_argument);
  EXPECT_NO_THROW(DiarizerTimeline(slots(1, 0)));
  // Three values cannot be split into frames of two slots, which raises the timeline's own error
  // type. A storage limit of 0, just above, is valid.
  EXPECT_THROW(DiarizerTimeline(std::vector<float>{0.1f, 0.2f, 0.3f}, slots(2), false), DiarizerTimelineError);
}

TEST(DiarizerTimelineTests, MisalignedChunksChangeNothing) {
  DiarizerTimeline timeline(slots(2));
  // Leaves slot 0 with a finalized segment [0, 2) and a tentative one at frame 4, so a partly
  // applied chunk would show up in either list.
  timeline.addPredictions(twoSlots("##..", "...."), twoSlots("#", "."));
  const auto before = timeline.finalizedPredictions();
  const auto speakers = timeline.speakers();
  // Taken by value, so a later change to the speaker's list cannot alter both sides of the
  // comparison.
  const auto segments = speakers.at(0)->finalizedSegments();

  try {
    timeline.addChunk(DiarizerChunkResult(4, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, 2, {}, 0));
    ADD_FAILURE() << "no error";
  } catch (const DiarizerTimelineError& error) {
    EXPECT_EQ(error.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
    EXPECT_STREQ(error.what(), "The number of finalized predictions (5) isn't a multiple of the speaker count (2).");
  }
  try {
    // Both arrays are misaligned here, 3 values and 1, and the finalized one is the one reported.
    timeline.addPredictions({0.9f, 0.9f, 0.9f}, {0.9f});
    ADD_FAILURE() << "no error";
  } catch (const DiarizerTimelineError& error) {
    EXPECT_EQ(error.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
  }
  // The finalized array is fine and only the tentative one is misaligned. The rebuild has to
  // notice that before it clears anything, or the checks below would find an emptied timeline.
  EXPECT_THROW(timeline.rebuild({0.9f, 0.9f}, {0.9f}, true, false), DiarizerTimelineError);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);
  EXPECT_EQ(timeline.numTentativeFrames(), 1);
  EXPECT_EQ(timeline.finalizedPredictions(), before);
  // Compares the speaker pointers, so the same objects must still sit in the same slots.
  EXPECT_EQ(timeline.speakers(), speakers);
  EXPECT_EQ(framesOf(speakers.at(0)->finalizedSegments()), framesOf(segments));
  EXPECT_EQ(speakers.at(0)->tentativeSegmentCount(), 1);
}

TEST(DiarizerTimelineTests, TrimmingKeepsTheLastFramesAndAbsoluteIndices) {
  DiarizerTimeline timeline(slots(2, 8));
  std::vector<float> first;
  // Slot 0 stores its own frame number divided by 100, so a lookup reveals which frame was really
  // kept. These values stay too low to count as speech, and the 0.5 in slot 1 does not start a
  // run.
  for (int f = 0; f < 10; ++f) first.insert(first.end(), {f / 100.0f, 0.5f});
  timeline.addPredictions(first, {});
  std::vector<float> second;
  for (int f = 10; f < 22; ++f) second.insert(second.end(), {f / 100.0f, f == 20 ? 0.9f : 0.1f});
  const auto update = timeline.addPredictions(second, {});
  EXPECT_EQ(update.chunkResult.startFrame, 10);
  EXPECT_EQ(update.chunkResult.finalizedFrameCount, 12);

  // The count covers all frames ever finalized, not those still stored: 22 frames seen, but 8
  // frames of 2 slots, 16 values, kept.
  EXPECT_EQ(timeline.numFinalizedFrames(), 22);
  EXPECT_EQ(timeline.finalizedPredictions().size(), 16u);
  EXPECT_TRUE(std::isnan(timeline.probability(0, 13)));
  // The 8 stored frames are 14 to 21. Frame 13 has been trimmed and frame 22 does not exist yet;
  // both read as NaN.
  for (int f = 14; f < 22; ++f) EXPECT_FLOAT_EQ(timeline.probability(0, f), f / 100.0f) << f;
  EXPECT_TRUE(std::isnan(timeline.probability(0, 22)));
  // The segment keeps its absolute frames.
  EXPECT_EQ(framesOf(update.finalizedSegments), (Frames{{1, 20, 21}}));

  // Nothing kept at all, yet segments are found: trimming runs after segmentation.
  DiarizerTimeline none(slots(2, 0));
  const auto found = none.addPredictions(twoSlots(".##.", "...."), {});
  EXPECT_TRUE(none.finalizedPredictions().empty());
  EXPECT_EQ(framesOf(found.finalizedSegments), (Frames{{0, 1, 3}}));
}

TEST(DiarizerTimelineTests, ProbabilityLookups) {
  DiarizerTimeline timeline(slots(2));
  // Two finalized frames, 0 and 1, followed by one tentative frame, 2.
  timeline.addPredictions({0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f});
  EXPECT_EQ(timeline.numFinalizedFrames(), 2);
  EXPECT_EQ(timeline.numTentativeFrames(), 1);
  EXPECT_EQ(timeline.numFrames(), 3);
  EXPECT_FLOAT_EQ(timeline.duration(), 0.24f);
  EXPECT_FLOAT_EQ(timeline.finalizedDuration(), 0.16f);
  EXPECT_FLOAT_EQ(timeline.tentativeDuration(), 0.08f);
  // Frame 1, slot 1 is value 1 * 2 + 1 = 3 of the finalized array.
  EXPECT_EQ(timeline.probability(1, 1), 0.4f);
  // The tentative lookup takes an absolute frame too: frame 2 less the 2 finalized ones is the
  // first tentative frame.
  EXPECT_EQ(timeline.tentativeProbability(1, 2), 0.6f);
  EXPECT_TRUE(std::isnan(timeline.probability(0, 2)));
  // The extreme values call for a range check before any index arithmetic, since multiplying or
  // subtracting them first could overflow.
  for (const auto& [speaker, frame] : std::vector<std::pair<int64_t, int64_t>>{
           {-1, 0}, {0, -1}, {2, 0}, {0, 3}, {INT64_MIN, 0}, {0, INT64_MIN}, {0, INT64_MAX}}) {
    EXPECT_TRUE(std::isnan(timeline.probability(speaker, frame))) << speaker << ", " << frame;
    EXPECT_TRUE(std::isnan(timeline.tentativeProbability(speaker, frame))) << speaker << ", " << frame;
  }
  EXPECT_TRUE(std::isnan(timeline.tentativeProbability(0, 1)));
}

TEST(DiarizerTimelineTests, StatedCountsAreCappedAtTheArrays) {
  DiarizerTimeline timeline(slots(2));
  // Claims 50 finalized and 9 tentative frames but holds 2 and 1.
  const auto update = timeline.addChunk(DiarizerChunkResult(0, twoSlots("##", ".."), 50, twoSlots("#", "."), 9));
  // Only the frames that are really there advance the numbering. Had the stated 50 been used, the
  // tentative frame would not follow directly on frame 1 and the run below could not be [0, 3).
  EXPECT_EQ(timeline.numFinalizedFrames(), 2);
  EXPECT_EQ(timeline.numTentativeFrames(), 1);
  EXPECT_EQ(framesOf(update.tentativeSegments), (Frames{{0, 0, 3}}));
  EXPECT_EQ(update.chunkResult.finalizedFrameCount, 50);  // handed back unchanged

  // Counts below the arrays use only the counted frames; negative counts none.
  const auto fewer = timeline.addChunk(DiarizerChunkResult(2, twoSlots("...", "..."), 1, twoSlots("##", "##"), -3));
  // Of the three finalized frames passed, only the first is used. It is frame 2 and silent, so it
  // closes the run of slot 0 at [0, 2).
  EXPECT_EQ(timeline.numFinalizedFrames(), 3);
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_EQ(framesOf(fewer.finalizedSegments), (Frames{{0, 0, 2}}));
}

TEST(DiarizerTimelineTests, UpdatesListNewlyFinalAndAllTentativeSegments) {
  DiarizerTimeline timeline(slots(2));
  // Slot 0 talks across the end of the finalized frames: only tentative for now.
  const auto first = timeline.addPredictions(twoSlots("..##", "#..."), twoSlots("##", ".."));
  // Slot 1 speaks in frame 0 and is closed by frame 1. Slot 0 starts at frame 2 and is still
  // speaking in tentative frames 4 and 5, which gives [2, 6).
  EXPECT_EQ(framesOf(first.finalizedSegments), (Frames{{1, 0, 1}}));
  EXPECT_EQ(framesOf(first.tentativeSegments), (Frames{{0, 2, 6}}));

  // The same tentative frames again, with no finalized ones: the same tentative segments.
  const auto again = timeline.addPredictions({}, twoSlots("##", ".."));
  EXPECT_TRUE(again.finalizedSegments.empty());
  EXPECT_EQ(framesOf(again.tentativeSegments), framesOf(first.tentativeSegments));
  // Tentative segments are built anew on each pass, so match them by frames, not by id.
  EXPECT_NE(again.tentativeSegments[0].id, first.tentativeSegments[0].id);

  // Finalized frames close the run.
  const auto closed = timeline.addPredictions(twoSlots("#.", ".."), {});
  // The new finalized frames take the places of tentative frames 4 and 5. Frame 4 is speech and
  // frame 5 silent, so the run ends at 5 and not at the previewed 6.
  EXPECT_EQ(framesOf(closed.finalizedSegments), (Frames{{0, 2, 5}}));
  EXPECT_TRUE(closed.tentativeSegments.empty());
  EXPECT_TRUE(timeline.hasSegments());
}

TEST(DiarizerTimelineTests, FinalizeEndsTheStream) {
  DiarizerTimeline timeline(oneSlot(2));
  timeline.addPredictions({0.1f, 0.1f}, {0.9f});  // trailing [2, 3): one frame
  timeline.finalize();
  // The tentative frame is promoted, 2 + 1 = 3, even though its one-frame segment is too short for
  // the minimum of 2 and is dropped.
  EXPECT_EQ(timeline.numFinalizedFrames(), 3);
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_FALSE(timeline.hasSegments());
  EXPECT_EQ(timeline.finalizedPredictions().size(), 3u);

  DiarizerTimeline kept(oneSlot(2));
  kept.addPredictions({0.1f, 0.1f}, {0.1f, 0.9f, 0.9f});  // trailing [3, 5): two frames
  kept.finalize();
  const auto speaker = kept.speakers().at(0);
  // Two frames satisfy a minimum of 2 here, since finalizing keeps segments at least that long,
  // whereas a run closed while streaming must be longer. The moved segment also keeps its unset
  // flag.
  ASSERT_EQ(framesOf(speaker->finalizedSegments()), (Frames{{0, 3, 5}}));
  EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);
  EXPECT_EQ(speaker->tentativeSegmentCount(), 0);

  // A revisable segment moves like any tentative one, and only once.
  DiarizerTimeline revisable(oneSlot(0, 2));
  // The run [1, 2) is closed, but the revision boundary is 3 - 2 = 1, before its end, so it is
  // still held as tentative.
  revisable.addPredictions({0.1f, 0.9f, 0.1f}, {});
  revisable.finalize();
  EXPECT_EQ(framesOf(revisable.speakers().at(0)->finalizedSegments()), (Frames{{0, 1, 2}}));
  // Four more silent frames move the boundary to 7 - 2 = 5, past the end of the segment. If
  // finalizing had left it pending, it would be reported here a second time.
  EXPECT_TRUE(revisable.addPredictions({0.1f, 0.1f, 0.1f, 0.1f}, {}).finalizedSegments.empty());
  EXPECT_EQ(revisable.speakers().at(0)->finalizedSegmentCount(), 1);
}

TEST(DiarizerTimelineTests, RebuildAndPredictionConstructors) {
  // The last argument finalizes at once, so the 4 finalized and 2 tentative frames all count as
  // final. Slot 0 speaks again in frame 4, which gives it a second segment.
  DiarizerTimeline timeline(twoSlots("##..", "..##"), twoSlots("#.", ".."), slots(2), true);
  EXPECT_EQ(timeline.numFinalizedFrames(), 6);
  EXPECT_TRUE(timeline.tentativePredictions().empty());
  for (const auto& [slot, speaker] : timeline.speakers()) EXPECT_EQ(speaker->tentativeSegmentCount(), 0);
  EXPECT_EQ(framesOf(timeline.speakers().at(0)->finalizedSegments()), (Frames{{0, 0, 2}, {0, 4, 5}}));
  EXPECT_EQ(framesOf(timeline.speakers().at(1)->finalizedSegments()), (Frames{{1, 2, 4}}));

  // Without finalizing, the run that reaches the last frame stays tentative.
  DiarizerTimeline open(twoSlots(".##", "..."), slots(2), false);
  EXPECT_EQ(framesOf(open.speakers().at(0)->tentativeSegments()), (Frames{{0, 1, 3}}));

  // Rebuilding keeps named speakers when asked, emptied first.
  auto named = open.upsertSpeaker(std::string("Ann"), 0);
  open.rebuild(twoSlots("....", "...."), {}, true, false);
  EXPECT_EQ(open.speakers().at(0), named);
  EXPECT_FALSE(named->hasSegments());
  // When speakers are not kept, a name does not save them.
  open.rebuild(twoSlots("....", "...."), {}, false, false);
  EXPECT_TRUE(open.speakers().empty());
}

TEST(DiarizerTimelineTests, Resets) {
  DiarizerTimeline timeline(slots(3));
  // Slots 0 and 1 speak in frame 0.
  timeline.addPredictions({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
  // Creates a speaker in a slot that has not spoken, so the reset below has to keep one that never
  // had a segment.
  timeline.upsertSpeaker(std::string("Bea"), 2);
  const auto before = timeline.speakers();
  ASSERT_EQ(before.size(), 3u);

  timeline.reset(true);
  EXPECT_EQ(timeline.numFinalizedFrames(), 0);
  EXPECT_FALSE(timeline.hasSegments());
  const auto after = timeline.speakers();
  // Equal maps of shared pointers mean the same objects survived, so handles held by callers
  // remain valid.
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.at(2)->name(), "Bea");
  EXPECT_EQ(after.at(1)->index(), 1);

  // Frame numbering starts again at 0.
  const auto update = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
  EXPECT_EQ(update.chunkResult.startFrame, 0);
  EXPECT_EQ(framesOf(update.finalizedSegments), (Frames{{0, 0, 1}}));

  std::vector<std::string> seen;
  // By now slot 0 has a new segment, slot 1 has neither name nor segment, and slot 2 has a name.
  // The predicate therefore keeps slots 0 and 2. It must run before the segments are cleared, or
  // slot 0 would be lost as well.
  timeline.resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) {
    seen.push_back(speaker.description());
    return speaker.name().has_value() || speaker.hasSegments();  // sees segments still in place
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Speaker 0", "Speaker 1", "Bea"}));
  EXPECT_EQ(timeline.speakers().size(), 2u);
  EXPECT_TRUE(timeline.speakers().contains(0));
  EXPECT_FALSE(timeline.hasSegments());

  timeline.reset(false);
  EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimelineTests, SpeakerSlots) {
  DiarizerTimeline timeline(slots(3));
  auto first = timeline.upsertSpeaker(std::string("A"), 0);
  auto third = timeline.upsertSpeaker(std::string("C"), 2);
  // Without an index the speaker goes into a free slot; 0 and 2 are taken, so it gets 1. Once all
  // three are full the same call returns null.
  auto middle = timeline.upsertSpeaker(std::string("B"), std::nullopt);
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->index(), 1);
  EXPECT_EQ(timeline.upsertSpeaker(std::string("D"), std::nullopt), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker(std::string("D"), 3), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker(std::string("D"), -1), nullptr);
  EXPECT_EQ(timeline.speakers().size(), 3u);
  // Naming an existing slot renames it; an absent name clears it.
  EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 0), first);
  EXPECT_FALSE(first->name().has_value());

  auto newcomer = std::make_shared<DiarizerSpeaker>(UUID::random(), 9, "E");
  // Storing a speaker object replaces the one in the slot and rewrites its index, here from 9 to
  // 2, so that index and slot agree.
  EXPECT_EQ(timeline.upsertSpeaker(newcomer, 2, false), newcomer);
  EXPECT_EQ(newcomer->index(), 2);
  EXPECT_EQ(timeline.speakers().at(2), newcomer);
  EXPECT_EQ(timeline.upsertSpeaker(newcomer, 7, false), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker(std::shared_ptr<DiarizerSpeaker>(), 1, false), nullptr);

  // Removal returns the speaker that was in the slot. An empty slot and one out of range both give
  // null.
  EXPECT_EQ(timeline.removeSpeaker(1, false), middle);
  EXPECT_EQ(timeline.removeSpeaker(1, true), nullptr);
  EXPECT_EQ(timeline.removeSpeaker(5, true), nullptr);
  EXPECT_EQ(timeline.speakers().size(), 2u);
  (void)third;

  DiarizerTimeline four(slots(4));
  auto a = std::make_shared<DiarizerSpeaker>(UUID::random(), 3);
  auto b = std::make_shared<DiarizerSpeaker>(UUID::random(), 7);
  auto c = std::make_shared<DiarizerSpeaker>(UUID::random(), 0);
  // Entries with a slot out of range or a null speaker are skipped without an error, so one of the
  // four remains, with its index changed from 7 to 0.
  four.setSpeakers({{-1, a}, {0, b}, {5, c}, {1, nullptr}});
  ASSERT_EQ(four.speakers().size(), 1u);
  EXPECT_EQ(four.speakers().at(0), b);
  EXPECT_EQ(b->index(), 0);
}

TEST(DiarizerTimelineTests, TransferringTheOpenRun) {
  DiarizerTimeline timeline(oneSlot());
  timeline.addPredictions({0.1f, 0.9f, 0.9f}, {0.9f});  // open run from frame 1, trailing [1, 4)
  auto old = timeline.speakers().at(0);
  auto fresh = std::make_shared<DiarizerSpeaker>(UUID::random(), 5, "Enrolled");
  // The last argument hands over the run in progress: the new speaker receives the trailing
  // segment and the old one is left empty.
  EXPECT_EQ(timeline.upsertSpeaker(fresh, 0, true), fresh);
  EXPECT_EQ(framesOf(fresh->tentativeSegments()), (Frames{{0, 1, 4}}));
  EXPECT_FALSE(old->hasSegments());
  // The slot's hysteresis starts afresh: the next silent frame closes nothing.
  EXPECT_TRUE(timeline.addPredictions({0.1f}, {}).finalizedSegments.empty());

  // Clearing the current segment on removal forgets the open run; keeping it closes the run
  // into a new speaker later.
  DiarizerTimeline kept(oneSlot());
  kept.addPredictions({0.9f}, {});
  // Only the speaker goes; the slot still remembers the run that began at frame 0.
  auto removed = kept.removeSpeaker(0, false);
  ASSERT_NE(removed, nullptr);
  const auto update = kept.addPredictions({0.1f}, {});
  EXPECT_EQ(framesOf(update.finalizedSegments), (Frames{{0, 0, 1}}));
  // The silent frame 1 closes that run, and a new speaker is created to hold it. The removed
  // object is not put back.
  EXPECT_NE(kept.speakers().at(0), removed);

  DiarizerTimeline cleared(oneSlot());
  cleared.addPredictions({0.9f}, {});
  cleared.removeSpeaker(0, true);
  EXPECT_TRUE(cleared.addPredictions({0.1f}, {}).finalizedSegments.empty());
  EXPECT_TRUE(cleared.speakers().empty());
}
