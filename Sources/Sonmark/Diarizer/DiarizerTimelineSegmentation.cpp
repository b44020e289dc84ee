// Hysteresis segmentation of the timeline's per-frame probabilities, one slot at a time.
#include <algorithm>

#include "Sonmark/Diarizer/DiarizerTimeline.h"

namespace sonmark {

namespace {

// An empty count gives 0 instead of a division by zero.
float meanActivity(float sum, int64_t count) { return count < 1 ? 0.0f : sum / static_cast<float>(count); }

}  // namespace

// The finalized pass stores its hysteresis back into states_, while the tentative pass works on a
// copy it throws away, so provisional frames are judged afresh once they arrive as finalized.
void DiarizerTimeline::segmentationPass(std::span<const float> predictions, int64_t numFrames, bool isFinalized,
                                        bool addTrailingTentative) {
  // A pass without frames still has work when it must file the segment of a run left open by
  // earlier frames.
  if (numFrames <= 0 && !addTrailingTentative) return;
  numFrames = std::max<int64_t>(numFrames, 0);
  const DiarizerTimelineConfig& c = config_;
  const int64_t n = c.numSpeakers;
  // Example for the two limits below: base 100, 50 frames, onset pad 2, offset pad 3 and
  // minFramesOff 5 give a boundary of 140 and a trailing end of 153. The earliest later onset,
  // frame 150, starts at 148 and reaches back to ends of 143 or more, so anything ending before
  // 140 is settled.
  const int64_t base = finalizedFrameCount_;
  // A segment ending before this can no longer be reopened by any later onset.
  const int64_t revisionBoundary = base + numFrames - (c.onsetPadFrames + c.offsetPadFrames + c.minFramesOff);
  const int64_t trailingEnd = base + numFrames + c.offsetPadFrames;

  for (int64_t slot = 0; slot < n; ++slot) {
    StreamingState state = states_[static_cast<std::size_t>(slot)];
    bool lastEmittedThisPass = false;
    for (int64_t f = 0; f < numFrames; ++f) {
      const float p = predictions[static_cast<std::size_t>(f * n + slot)];
      const int64_t frame = base + f;
      if (!state.isSpeaking) {
        // Written as a negation so that NaN opens no run; NaN also fails the offset test below and
        // closes an open one. With thresholds 0.6 and 0.4, a value of 0.5 keeps a run going but
        // does not start one.
        if (!(p > c.onsetThreshold)) continue;
        const int64_t start = std::max<int64_t>(0, frame - c.onsetPadFrames);
        // With a last end of 50, onset pad 2 and minFramesOff 5, an onset at 57 starts at 55 and
        // reopens, while one at 58 starts a new segment. Padding can make the gap negative, which
        // reopens too.
        if (state.lastSegment && start - state.lastSegment->end <= c.minFramesOff) {
          reopen(slot, state, lastEmittedThisPass, isFinalized);
          state.startFrame = state.lastSegment->start;
          state.activitySum = state.lastSegment->activitySum + p;
          state.activeFrameCount = state.lastSegment->activeFrameCount + 1;
        } else {
          state.startFrame = start;
          state.activitySum = p;
          state.activeFrameCount = 1;
        }
        state.isSpeaking = true;
        continue;
      }
      if (p >= c.offsetThreshold) {
        state.activitySum += p;
        state.activeFrameCount += 1;
        continue;
      }
      const int64_t end = frame + c.offsetPadFrames;
      // The length must exceed the minimum: with minFramesOn 10, a run from 55 to 65 is dropped
      // and one to 66 is kept. A dropped run leaves lastSegment as it was.
      if (end - state.startFrame > c.minFramesOn) {
        const bool finalized = isFinalized && end < revisionBoundary;
        DiarizerSegment segment(slot, state.startFrame, end, finalized, c.frameDurationSeconds,
                                meanActivity(state.activitySum, state.activeFrameCount));
        if (isFinalized && !finalized) state.revisable.push_back(segment);
        // Copies the id and sums before the segment is moved into the speaker below; reopen finds
        // the filed copy by this id.
        state.lastSegment = ClosedSegmentStats{state.startFrame, end, state.activitySum, state.activeFrameCount,
                                               segment.id, finalized};
        lastEmittedThisPass = true;
        speakerForSlot(slot)->append(std::move(segment));
      }
      state.isSpeaking = false;
      state.activitySum = 0;
      state.activeFrameCount = 0;
    }

    if (isFinalized) {
      // Settling edits the local state, so it comes before the state is stored.
      settleRevisable(slot, state, revisionBoundary);
      states_[static_cast<std::size_t>(slot)] = state;
    }
    // No minFramesOn check here: the run may still grow, and the speaker's finalize filters by
    // length at the end.
    if (addTrailingTentative && state.isSpeaking && state.startFrame < trailingEnd) {
      speakerForSlot(slot)->appendTentative(DiarizerSegment(slot, state.startFrame, trailingEnd, false,
                                                            c.frameDurationSeconds,
                                                            meanActivity(state.activitySum, state.activeFrameCount)));
    }
  }
}

void DiarizerTimeline::reopen(int64_t slot, StreamingState& state, bool emittedThisPass, bool isFinalized) {
  const ClosedSegmentStats& last = *state.lastSegment;
  if (isFinalized) {
    std::erase_if(state.revisable, [&](const DiarizerSegment& segment) { return segment.id == last.segmentId; });
  }
  auto speaker = existingSpeaker(slot);
  // The speaker may have been taken out of the slot since the segment was filed, which leaves no
  // copy to remove.
  if (speaker == nullptr) return;
  // A tentative pass only ever sees a tentative copy: the same pass's, or a revisable segment
  // re-filed at the start of the chunk. Settled segments lie beyond the reach of a reopening.
  const bool fromFinalized = (emittedThisPass || isFinalized) && last.filedFinalized;
  speaker->removeSegment(last.segmentId, fromFinalized);
}

void DiarizerTimeline::settleRevisable(int64_t slot, StreamingState& state, int64_t revisionBoundary) {
  if (state.revisable.empty()) return;
  // Puts the segments that can still be reopened first and the settled ones behind them, both in
  // their old order, so they are filed chronologically.
  auto settled = std::stable_partition(state.revisable.begin(), state.revisable.end(),
                                       [&](const DiarizerSegment& segment) { return segment.endFrame >= revisionBoundary; });
  if (settled == state.revisable.end()) return;
  auto speaker = speakerForSlot(slot);
  for (auto it = settled; it != state.revisable.end(); ++it) {
    // The tentative copy goes first, so the segment is not listed twice. lastSegment is then told
    // which list holds it now.
    speaker->removeSegment(it->id, false);
    it->isFinalized = true;
    if (state.lastSegment && state.lastSegment->segmentId == it->id) state.lastSegment->filedFinalized = true;
    speaker->appendFinalized(*it);
  }
  state.revisable.erase(settled, state.revisable.end());
}

}  // namespace sonmark
