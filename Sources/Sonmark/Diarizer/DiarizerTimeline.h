#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/DiarizerSpeaker.h"
#include "Sonmark/Diarizer/DiarizerTimelineTypes.h"

namespace sonmark {

// The per-frame speaker probabilities a streaming diarizer produces, chunk by chunk, and the
// segments derived from them with hysteresis: one DiarizerSpeaker per slot that has spoken.
// Frame indices are absolute from the last reset. Shared by std::shared_ptr; every member may be
// called from any thread and each is atomic with respect to the others. Lock order: the
// diarizer's own lock, then the timeline's, then a speaker's; nothing takes them the other way.
class DiarizerTimeline {
 public:
  // Which speakers a reset keeps; no operation here takes it.
  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

  using SpeakerMap = std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>;
  using SpeakerPredicate = std::function<bool(const DiarizerSpeaker&)>;

  // Throws std::invalid_argument for numSpeakers below 1 or a negative maxStoredFrames.
  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  // A timeline rebuilt from whole prediction arrays; also throws DiarizerTimelineError.
  DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);

  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  const DiarizerTimelineConfig& config() const { return config_; }
  int64_t speakerCapacity() const { return config_.numSpeakers; }

  // The retained finalized frames (the last maxStoredFrames of them when set) and the last
  // chunk's tentative frames, frame-major.
  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  // Finalized frames received since the last reset; trimming never lowers it.
  int64_t numFinalizedFrames() const;
  int64_t numTentativeFrames() const;
  int64_t numFrames() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;
  bool hasSegments() const;

  // The slots that have a speaker; the objects themselves, not copies.
  SpeakerMap speakers() const;
  // Keeps the entries whose key is a slot (0 … numSpeakers − 1) and sets each one's index to it.
  void setSpeakers(SpeakerMap speakers);

  // Appends one chunk and returns the segments that became final with it and all tentative
  // ones. Throws DiarizerTimelineError, changing nothing, when an array is not a whole number of
  // frames. A stated frame count is capped at the frames its array holds.
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  // The chunk of these arrays, behind the frames already held.
  DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                        std::vector<float> tentativePredictions);
  // End of a stream: tentative frames become finalized; tentative segments of at least
  // minFramesOn frames move behind the finalized ones, keeping isFinalized false.
  void finalize();
  // Clears predictions, counts and hysteresis; keeps the speakers (emptied) or drops them.
  void reset(bool keepingSpeakers);
  // The same, keeping (emptied) the speakers the predicate accepts with their segments still in
  // place. The predicate runs under the timeline's lock and must not call the timeline.
  void resetKeepingSpeakersWhere(const SpeakerPredicate& keep);
  // Replaces everything with the segments of whole arrays; finalizes when complete.
  void rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
               bool keepingSpeakers, bool isComplete);

  // Names the speaker of a slot (the lowest free one when absent), creating it when missing.
  // Null for a slot out of range or when every slot is taken.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name, std::optional<int64_t> index);
  // Puts the speaker into a slot, replacing the one there; with transferCurrentSegment the open
  // run's segment moves to it and the slot's hysteresis starts afresh.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                 std::optional<int64_t> index, bool transferCurrentSegment);
  // Takes a slot's speaker out of the map; its segments stay in the object.
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t index, bool clearCurrentSegment);

  // A retained finalized probability by absolute frame; NaN for trimmed, tentative, future or
  // negative frames and slots out of range.
  float probability(int64_t speaker, int64_t frame) const;
  // A tentative probability by absolute frame; NaN outside the tentative frames.
  float tentativeProbability(int64_t speaker, int64_t frame) const;

 private:
  // The last segment a slot emitted, with the sums that a reopening continues.
  struct ClosedSegmentStats {
    int64_t start = 0;
    int64_t end = 0;
    float activitySum = 0;
    int64_t activeFrameCount = 0;
    UUID segmentId;
    bool filedFinalized = false;
  };

  // Hysteresis of one slot between chunks.
  struct StreamingState {
    int64_t startFrame = 0;
    bool isSpeaking = false;
    float activitySum = 0;
    int64_t activeFrameCount = 0;
    std::optional<ClosedSegmentStats> lastSegment;
    // Segments closed in finalized frames too near their end to be final: a later onset may
    // still reopen them. Re-filed as tentative after every clearing until settled.
    std::vector<DiarizerSegment> revisable;
  };

  // Everything below runs with mutex_ held.
  void resetData();
  void resetLocked(bool keepingSpeakers);
  DiarizerTimelineUpdate addChunkLocked(const DiarizerChunkResult& chunk);
  void finalizeLocked();
  void trimLocked();
  std::shared_ptr<DiarizerSpeaker> speakerForSlot(int64_t slot);
  std::shared_ptr<DiarizerSpeaker> existingSpeaker(int64_t slot) const;
  std::optional<int64_t> slotFor(std::optional<int64_t> index) const;
  // One hysteresis pass over numFrames frames from the current finalized frame count.
  void segmentationPass(std::span<const float> predictions, int64_t numFrames, bool isFinalized,
                        bool addTrailingTentative);
  void reopen(int64_t slot, StreamingState& state, bool emittedThisPass, bool isFinalized);
  void settleRevisable(int64_t slot, StreamingState& state, int64_t revisionBoundary);

  // Whole frames of a prediction array, or the error for one that is not.
  void checkAlignment(std::size_t finalizedLength, std::size_t tentativeLength) const;

  const DiarizerTimelineConfig config_;
  mutable std::mutex mutex_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  SpeakerMap speakers_;
  int64_t finalizedFrameCount_ = 0;
  std::vector<StreamingState> states_;
};

}  // namespace sonmark
