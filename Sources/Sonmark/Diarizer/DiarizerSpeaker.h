#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/DiarizerTimelineTypes.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {

class DiarizerTimeline;

// One speaker slot of a timeline with its settled (finalized) and provisional (tentative)
// segments. Shared by std::shared_ptr between the timeline and its readers; every member may be
// called from any thread. Each read is one consistent snapshot, each change one locked step.
class DiarizerSpeaker {
 public:
  DiarizerSpeaker(UUID id, int64_t index, std::optional<std::string> name = std::nullopt);
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const UUID& id() const { return id_; }
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  // The slot this speaker occupies in its timeline.
  int64_t index() const;
  void setIndex(int64_t index);
  std::vector<DiarizerSegment> finalizedSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);

  // The name when set, else "Speaker <index>".
  std::string description() const;
  bool hasSegments() const;
  int64_t segmentCount() const;
  int64_t finalizedSegmentCount() const;
  int64_t tentativeSegmentCount() const;
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> lastSegment() const;
  // Sums of segment durations in seconds; overlapping segments count twice.
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  int64_t numSpeechFrames() const;
  int64_t numFinalizedSpeechFrames() const;
  int64_t numTentativeSpeechFrames() const;

  // Files the segment by its isFinalized flag.
  void append(DiarizerSegment segment);
  void appendFinalized(DiarizerSegment segment);
  void appendTentative(DiarizerSegment segment);
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> popLast();
  void removeAllTentative(bool keepingCapacity);
  // Empties both lists; id, name and index stay.
  void reset();
  // Moves the tentative segments, in order and unchanged, behind the finalized ones, dropping
  // those shorter than the minimum when one is given.
  void finalize(std::optional<int64_t> enforcingMinFramesOn);

 private:
  friend class DiarizerTimeline;
  // The timeline removes the copy of a segment it reopens or settles by id, not by position.
  bool removeSegment(const UUID& segmentId, bool fromFinalized);

  const UUID id_;
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  int64_t index_;
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

}  // namespace sonmark
