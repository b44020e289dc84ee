#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {

// Seconds to frames: the float quotient rounded half away from zero. Throws
// std::invalid_argument for a zero frame duration or a quotient that is not finite or does not
// fit int64.
int64_t diarizerSecondsToFrames(float seconds, float frameDurationSeconds);

// The hysteresis that turns per-frame speaker probabilities into timeline segments. The
// aggregate form counts in frames; absent speakers and frame duration mean 1 and 0.08 s.
struct DiarizerTimelineConfig {
  int64_t numSpeakers = 1;
  float frameDurationSeconds = 0.08f;
  // A silent slot starts on a probability strictly above it.
  float onsetThreshold = 0.5f;
  // A speaking slot goes on while the probability is at least this.
  float offsetThreshold = 0.5f;
  int64_t onsetPadFrames = 0;
  int64_t offsetPadFrames = 0;
  // A closed segment is kept only when longer than this.
  int64_t minFramesOn = 0;
  // An onset this close after the slot's last segment reopens it.
  int64_t minFramesOff = 0;
  // Finalized frames of predictions kept; absent keeps all.
  std::optional<int64_t> maxStoredFrames = std::nullopt;

  // The same settings with durations in seconds.
  struct Seconds {
    std::optional<int64_t> numSpeakers = std::nullopt;
    std::optional<float> frameDurationSeconds = std::nullopt;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    float onsetPadSeconds = 0;
    float offsetPadSeconds = 0;
    float minDurationOn = 0;
    float minDurationOff = 0;
    std::optional<int64_t> maxStoredFrames = std::nullopt;
  };
  // Converts the durations with the frame duration in effect; throws as diarizerSecondsToFrames.
  static DiarizerTimelineConfig fromSeconds(const Seconds& seconds);

  // Thresholds 0.5, no pads, no minima, no frame cap.
  static DiarizerTimelineConfig defaultConfig(int64_t numSpeakers, float frameDurationSeconds);
  // Four slots of 0.08 s with the defaults above.
  static DiarizerTimelineConfig sortformerDefault();

  // Durations read as frames × frame duration; written through diarizerSecondsToFrames.
  float onsetPadSeconds() const;
  float offsetPadSeconds() const;
  float minDurationOn() const;
  float minDurationOff() const;
  void setOnsetPadSeconds(float seconds);
  void setOffsetPadSeconds(float seconds);
  void setMinDurationOn(float seconds);
  void setMinDurationOff(float seconds);

  bool operator==(const DiarizerTimelineConfig&) const = default;
};

// One speaker slot's segment: the half-open absolute frame range [startFrame, endFrame).
// Equality and order look at frames and slot only: start, then end, then slot.
struct DiarizerSegment {
  UUID id = UUID::random();
  int64_t speakerIndex = 0;
  int64_t startFrame = 0;
  int64_t endFrame = 0;
  // Made from finalized predictions and past revision. Segments moved to a finalized list at the
  // end of a stream keep false.
  bool isFinalized = false;
  float frameDurationSeconds = 0.08f;
  // Mean probability of the frames counted for the segment.
  float confidence = 0;

  DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                  float frameDurationSeconds, float confidence);
  // Times in seconds are converted as diarizerSecondsToFrames does (and throw as it does).
  static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float confidence);

  float startTime() const { return static_cast<float>(startFrame) * frameDurationSeconds; }
  float endTime() const { return static_cast<float>(endFrame) * frameDurationSeconds; }
  int64_t length() const { return endFrame - startFrame; }
  float duration() const { return frameDurationSeconds * static_cast<float>(endFrame - startFrame); }
  // "Speaker 2".
  std::string speakerLabel() const;

  // Touching segments overlap.
  bool overlaps(const DiarizerSegment& other) const {
    return other.endFrame >= startFrame && endFrame >= other.startFrame;
  }
  void absorb(const DiarizerSegment& other);
  void extendEnd(int64_t toFrame);
  void extendStart(int64_t toFrame);

  bool operator==(const DiarizerSegment& other) const {
    return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
  }
  std::strong_ordering operator<=>(const DiarizerSegment& other) const;
};

// One hand-over of frame-major probabilities (slot s of frame f at f × numSpeakers + s): frames
// that are final, then frames a later chunk may revise.
struct DiarizerChunkResult {
  std::vector<float> finalizedPredictions;
  int64_t finalizedFrameCount = 0;
  // Absolute index of the first finalized frame, as the producer counts.
  int64_t startFrame = 0;
  std::vector<float> tentativePredictions;
  int64_t tentativeFrameCount = 0;

  DiarizerChunkResult() = default;
  DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions, int64_t finalizedFrameCount,
                      std::vector<float> tentativePredictions, int64_t tentativeFrameCount);

  int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

  // The probability of a slot in a frame counted from the chunk's first finalized (or tentative)
  // frame; 0 for a negative or out-of-range slot or frame, and for values the array lacks.
  float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
  float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const;
};

// What one chunk changed.
struct DiarizerTimelineUpdate {
  // Segments that became final with this chunk.
  std::vector<DiarizerSegment> finalizedSegments;
  // Every tentative segment after it.
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

// A prediction array that is not a whole number of frames. what() is the case's description.
class DiarizerTimelineError : public Error {
 public:
  enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };

  DiarizerTimelineError(Case errorCase, int64_t length, int64_t speakerCount);

  Case errorCase() const { return case_; }
  int64_t length() const { return length_; }
  int64_t speakerCount() const { return speakerCount_; }

 private:
  Case case_;
  int64_t length_;
  int64_t speakerCount_;
};

}  // namespace sonmark
