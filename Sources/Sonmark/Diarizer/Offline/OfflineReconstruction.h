#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonmark/Diarizer/Offline/OfflineSegmentation.h"
#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// Turns the windows' speaker activity and the cluster of each local speaker into the speaker
// segments of the whole recording: windows projected onto one frame grid, the estimated number
// of speakers kept active per frame, runs of active frames as segments, then merging, the
// minimum-duration filter and (by default) overlap removal. Cluster c is speaker "S<c + 1>".
class OfflineReconstruction {
 public:
  explicit OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

  // `hardClusters` is [chunk][local speaker] -> cluster in [0, K), anything else unassigned;
  // K = max(1, centroid rows). Sorted by start.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids) const;

  // Each speaker's mean segment embedding.
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

  // Neighbours in start order of one speaker at most `gapThreshold` apart become one segment.
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  // Sorted, short segments dropped, overlaps removed when the configuration asks for it.
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  // Each segment starts no earlier than the end of the one kept before it.
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineReconstruction"};
};

}  // namespace sonmark
