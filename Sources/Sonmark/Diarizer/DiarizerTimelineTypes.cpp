/*
 * Converts between seconds and frames for the timeline's settings and segments, and supplies the
 * value types that pass through it. Durations are stored as whole frames, so the seconds setters
 * round through diarizerSecondsToFrames and the getters multiply back. That conversion throws
 * instead of returning a count that does not fit, and the chunk accessors answer 0 for positions
 * outside their arrays.
 */
#include "Sonmark/Diarizer/DiarizerTimelineTypes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "Sonmark/Platform/Json.h"

namespace sonmark {

// Rounds to the nearest frame, halves away from zero: at 0.25 s per frame, 0.375 s is 1.5 frames
// and becomes 2.
int64_t diarizerSecondsToFrames(float seconds, float frameDurationSeconds) {
  if (frameDurationSeconds == 0) {
    throw std::invalid_argument("Cannot convert " + json::shortestFloatText(seconds) +
                                " s to frames: the frame duration is zero");
  }
  const float frames = std::round(seconds / frameDurationSeconds);
  // 2^63 is exact in float; the range is [-2^63, 2^63).
  constexpr float limit = 9223372036854775808.0f;
  // The negated form also catches NaN, which fails both comparisons. Casting NaN or a value
  // outside the int64_t range would be undefined behaviour.
  if (!(frames >= -limit && frames < limit)) {
    throw std::invalid_argument("Cannot convert " + json::shortestFloatText(seconds) + " s at " +
                                json::shortestFloatText(frameDurationSeconds) +
                                " s per frame to a frame count");
  }
  return static_cast<int64_t>(frames);
}

// Configuration

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const Seconds& seconds) {
  DiarizerTimelineConfig config;
  config.numSpeakers = seconds.numSpeakers.value_or(1);
  // Has to be set before the seconds setters below, because they divide by it.
  config.frameDurationSeconds = seconds.frameDurationSeconds.value_or(0.08f);
  config.onsetThreshold = seconds.onsetThreshold;
  config.offsetThreshold = seconds.offsetThreshold;
  config.setOnsetPadSeconds(seconds.onsetPadSeconds);
  config.setOffsetPadSeconds(seconds.offsetPadSeconds);
  config.setMinDurationOn(seconds.minDurationOn);
  config.setMinDurationOff(seconds.minDurationOff);
  config.maxStoredFrames = seconds.maxStoredFrames;
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int64_t numSpeakers, float frameDurationSeconds) {
  // Pads, thresholds and minimum durations keep the values the struct starts with.
  DiarizerTimelineConfig config;
  config.numSpeakers = numSpeakers;
  config.frameDurationSeconds = frameDurationSeconds;
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaultConfig(4, 0.08f); }

float DiarizerTimelineConfig::onsetPadSeconds() const {
  return static_cast<float>(onsetPadFrames) * frameDurationSeconds;
}
float DiarizerTimelineConfig::offsetPadSeconds() const {
  return static_cast<float>(offsetPadFrames) * frameDurationSeconds;
}
float DiarizerTimelineConfig::minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds; }
float DiarizerTimelineConfig::minDurationOff() const {
  return static_cast<float>(minFramesOff) * frameDurationSeconds;
}
// Uses the frame duration of the moment. Changing that later leaves the frame count alone and so
// alters the seconds it stands for. When the conversion throws, the old pad stays.
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
  onsetPadFrames = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
  offsetPadFrames = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
  minFramesOn = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
  minFramesOff = diarizerSecondsToFrames(seconds, frameDurationSeconds);
}

// Segments

DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float confidence)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      confidence(confidence) {}

// Start and end are rounded separately, so a short span can collapse: at 0.25 s per frame, 0.30 to
// 0.35 s becomes frame 1 to frame 1, which is empty. The order of the two times is not checked.
DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float confidence) {
  return DiarizerSegment(speakerIndex, diarizerSecondsToFrames(startTime, frameDurationSeconds),
                         diarizerSecondsToFrames(endTime, frameDurationSeconds), finalized, frameDurationSeconds,
                         confidence);
}

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

// Takes the hull of both ranges, including any gap: 10 to 20 absorbing 30 to 40 gives 10 to 40.
// Speaker, confidence and the finalized flag stay those of this segment.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

// Only ever widens: extending an end of 20 to 15 leaves 20.
void DiarizerSegment::extendEnd(int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }
void DiarizerSegment::extendStart(int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

// Sorts by start, then end, then speaker. Id, confidence and the finalized flag are not compared,
// so distinct segments can rank as equivalent.
std::strong_ordering DiarizerSegment::operator<=>(const DiarizerSegment& other) const {
  if (auto order = startFrame <=> other.startFrame; order != 0) return order;
  if (auto order = endFrame <=> other.endFrame; order != 0) return order;
  return speakerIndex <=> other.speakerIndex;
}

// Chunks

DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                                         int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)),
      finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

namespace {

float chunkValue(const std::vector<float>& values, int64_t frameCount, int64_t speaker, int64_t frame,
                 int64_t numSpeakers) {
  // Also rejects a numSpeakers of 0 or less, since no speaker index is then below it; the division
  // that follows relies on this.
  if (speaker < 0 || frame < 0 || speaker >= numSpeakers || frame >= frameCount) return 0;
  // A stated count above what the array holds reads as the array's frames.
  if (frame >= static_cast<int64_t>(values.size()) / numSpeakers) return 0;
  // Rows are frames: with 4 speakers, speaker 1 in frame 2 is element 2 * 4 + 1 = 9.
  return values[static_cast<std::size_t>(frame * numSpeakers + speaker)];
}

}  // namespace

// The frame counts from the start of this chunk's finalized array, not from startFrame, and a miss
// yields 0 where the timeline's accessor yields NaN.
float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
  return chunkValue(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

// Frame 0 is the first tentative frame, so the finalized frames ahead of it must not be added to
// the index.
float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
  return chunkValue(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

// Errors

DiarizerTimelineError::DiarizerTimelineError(Case errorCase, int64_t length, int64_t speakerCount)
    : Error(std::string(errorCase == Case::misalignedFinalizedPredictions ? "The number of finalized predictions ("
                                                                          : "The number of tentative predictions (") +
            std::to_string(length) + ") isn't a multiple of the speaker count (" + std::to_string(speakerCount) +
            ")."),
      case_(errorCase),
      length_(length),
      speakerCount_(speakerCount) {}

}  // namespace sonmark
