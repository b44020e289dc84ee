/*
 * Turns per-window speaker weights and cluster assignments into timed speaker segments on one
 * global frame grid. buildSegments projects the windows onto the grid, estimates how many speakers
 * talk in each frame, picks that many of the strongest clusters and joins consecutive frames into
 * runs. The runs go through mergeSegments and then sanitize; this order lets short pieces join up
 * before the minimum length is applied. If exclusive output is configured, sanitize hands its
 * sorted list to excludeOverlaps. buildSpeakerDatabase works separately, averaging the embeddings
 * of finished segments by speaker.
 */
#include "Sonmark/Diarizer/Offline/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sonmark {

namespace {

// A run of frames in which one cluster is active.
struct Accumulator {
  double start = 0;
  // End of the latest active frame in seconds, used to close runs that last until the grid ends.
  double end = 0;
  // Sum of the per-frame scores; divided by frameCount it becomes the segment's quality.
  double scoreSum = 0;
  int64_t frameCount = 0;
};

// Grids beyond this many frames are not a recording (over 11 days at 10 ms frames).
constexpr double kMaxGlobalFrames = 1e8;

float clampUnit(double value) { return static_cast<float>(std::clamp(value, 0.0, 1.0)); }

}  // namespace

// hardClusters[i][l] names the cluster of local speaker l in window i, and centroids are indexed
// by that same cluster number. Unusable dimensions give an empty result, not an error.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  const double fd = segmentation.frameDuration;
  const int64_t frames = segmentation.numFrames;
  // Written as a negation so that a NaN frame duration is rejected too.
  if (segmentation.numChunks < 1 || frames < 1 || !(fd > 0)) return {};

  // Without centroids one cluster remains, so assignments to cluster 0 still yield segments, with
  // an empty embedding.
  const std::size_t clusters = std::max<std::size_t>(1, centroids.size());
  const auto chunks = static_cast<std::size_t>(segmentation.numChunks);
  // Windows without a stored offset are taken to lie end to end: with 10 s windows, index 3 starts
  // at 30 s.
  const auto offset = [&](std::size_t i) {
    return i < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[i]
                                                : static_cast<double>(i) * config_.segmentation.windowDurationSeconds;
  };

  // The grid reaches the latest window end: an offset of 10 s plus 20 frames of 0.5 s gives 20 s,
  // hence 40 grid frames.
  double total = 0;
  for (std::size_t i = 0; i < chunks; ++i) total = std::max(total, offset(i) + fd * static_cast<double>(frames));
  const double gridFrames = std::ceil(total / fd);
  // Must precede the cast, which is undefined for values size_t cannot hold; the negated form
  // turns away NaN as well.
  if (!(gridFrames <= kMaxGlobalFrames)) return {};
  const auto grid = std::max<std::size_t>(1, static_cast<std::size_t>(gridFrames));

  std::vector<double> coverage(grid, 0.0);
  std::vector<double> speakerSum(grid, 0.0);
  std::vector<double> clusterSum(grid * clusters, 0.0);
  std::vector<double> clusterHits(grid * clusters, 0.0);
  std::vector<double> activation(clusters);
  // Stands in for a missing assignment row. Negative indices are skipped below, so such a window
  // still counts towards coverage and the speaker estimate but supports no cluster.
  const std::vector<int64_t> unassigned(static_cast<std::size_t>(std::max<int64_t>(0, segmentation.numSpeakers)), -2);

  for (std::size_t i = 0; i < chunks && i < segmentation.speakerWeights.size(); ++i) {
    const auto& weights = segmentation.speakerWeights[i];
    if (weights.empty()) continue;
    const auto& row = i < hardClusters.size() ? hardClusters[i] : unassigned;
    const double o = offset(i);
    for (std::size_t k = 0; k < weights.size(); ++k) {
      const auto& w = weights[k];
      // Snaps to the nearest grid frame: offset 1.3 s, k = 2 and 0.5 s frames give 2.3 / 0.5 =
      // 4.6, so frame 5.
      const double position = std::round((o + static_cast<double>(k) * fd) / fd);
      // NaN is replaced first because clamp would let it through to the cast. Positions off the
      // grid land on its first or last frame.
      const auto g = static_cast<std::size_t>(std::clamp(std::isnan(position) ? 0.0 : position, 0.0,
                                                         static_cast<double>(grid - 1)));
      std::fill(activation.begin(), activation.end(), 0.0);
      for (std::size_t l = 0; l < std::min(row.size(), w.size()); ++l) {
        const int64_t c = row[l];
        if (c >= 0 && static_cast<std::size_t>(c) < clusters) {
          // Local speakers sharing a cluster count once, by the strongest: 0.6 and 0.3 give 0.6,
          // not 0.9.
          activation[static_cast<std::size_t>(c)] = std::max<double>(activation[static_cast<std::size_t>(c)], w[l]);
        }
      }
      // Adds the weights of unassigned local speakers too, so the estimate of how many people talk
      // does not depend on clustering.
      speakerSum[g] += std::accumulate(w.begin(), w.end(), 0.0);
      coverage[g] += 1;
      for (std::size_t c = 0; c < clusters; ++c) {
        // Hits count only windows that heard the cluster. Activations of 0.8, 0.6 and 0 give a sum
        // of 1.4 over 2 hits, a score of 0.7, while coverage rises by 3.
        if (activation[c] > 0) {
          clusterSum[g * clusters + c] += activation[c];
          clusterHits[g * clusters + c] += 1;
        }
      }
    }
  }

  std::vector<double> score(grid * clusters, 0.0);
  for (std::size_t j = 0; j < score.size(); ++j) {
    if (clusterHits[j] > 0) score[j] = clusterSum[j] / clusterHits[j];
  }

  std::vector<int64_t> speakerCount(grid, 0);
  std::map<int64_t, int64_t> histogram;
  const auto countLimit = std::min<int64_t>(segmentation.numSpeakers, static_cast<int64_t>(clusters));
  for (std::size_t g = 0; g < grid; ++g) {
    // Frames no window reached keep a count of 0, so no cluster becomes active there and open runs
    // end.
    if (!(coverage[g] > 0)) continue;
    // In the default rounding mode halves go to the even number: a sum of 5 over 2 windows is 2.5
    // and gives 2 speakers.
    const double estimate = std::nearbyint(speakerSum[g] / coverage[g]);
    // NaN fails the comparison and becomes 0, and the limit is applied before the cast so that a
    // huge estimate cannot overflow.
    const int64_t count = estimate > 0 ? static_cast<int64_t>(std::min<double>(estimate, static_cast<double>(clusters)))
                                       : 0;
    speakerCount[g] = std::max<int64_t>(0, std::min(countLimit, count));
    ++histogram[speakerCount[g]];
  }
  if (!histogram.empty()) {
    std::string text;
    for (const auto& [count, framesWithCount] : histogram) {
      if (!text.empty()) text += ", ";
      text += std::to_string(count) + ":" + std::to_string(framesWithCount);
    }
    logger_.debug("Speaker-count histogram " + text);
  }

  std::vector<TimedSpeakerSegment> segments;
  // Takes the end separately because a run that stops mid-grid closes at the current frame's
  // start, while a final one closes at its own end. Labels count from 1, so cluster 0 becomes S1.
  const auto close = [&](std::size_t c, const Accumulator& run, double end) {
    const double quality = run.frameCount >= 1 ? run.scoreSum / static_cast<double>(run.frameCount) : 0.0;
    std::vector<float> embedding;
    if (c < centroids.size()) embedding.assign(centroids[c].begin(), centroids[c].end());
    // Appended rather than "S" + to_string: GCC 12 warns falsely (-Wrestrict) on the inlined insert.
    std::string speakerId = "S";
    speakerId += std::to_string(c + 1);
    segments.emplace_back(std::move(speakerId), std::move(embedding), static_cast<float>(run.start),
                          static_cast<float>(end), clampUnit(quality));
  };

  std::map<std::size_t, Accumulator> open;
  std::vector<std::size_t> order(clusters);
  std::vector<std::size_t> active;
  for (std::size_t g = 0; g < grid; ++g) {
    const double t = static_cast<double>(g) * fd;
    active.clear();
    if (const auto r = static_cast<std::size_t>(speakerCount[g]); r > 0) {
      std::iota(order.begin(), order.end(), 0);
      const double* sums = &clusterSum[g * clusters];
      // Ranks by summed activation, not by score, which favours clusters heard in more windows:
      // three windows at 0.5 (1.5) beat one at 0.9. Ties go to the lower index, keeping the result
      // repeatable. The count never exceeds the number of clusters, so the range is valid.
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(r), order.end(),
                        [&](std::size_t a, std::size_t b) { return sums[a] > sums[b] || (sums[a] == sums[b] && a < b); });
      active.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(r));
    }
    // Ends the runs of clusters not chosen for this frame; those that return later start a new
    // run.
    for (auto it = open.begin(); it != open.end();) {
      if (std::find(active.begin(), active.end(), it->first) != active.end()) {
        ++it;
        continue;
      }
      if (it->second.start < t) close(it->first, it->second, t);
      it = open.erase(it);
    }
    for (const std::size_t c : active) {
      const double s = score[g * clusters + c];
      // Opens a run with this frame already counted; an existing run is left untouched by
      // try_emplace and extended below.
      auto [it, inserted] = open.try_emplace(c, Accumulator{t, t + fd, s, 1});
      if (!inserted) {
        it->second.end = t + fd;
        it->second.scoreSum += s;
        it->second.frameCount += 1;
      }
    }
  }
  for (const auto& [c, run] : open) {
    if (run.start < run.end) close(c, run, run.end);
  }

  // The larger setting wins, so raising either one bridges longer pauses.
  const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(segments), gap));
}

// Compares only neighbours in start order, so a segment of another speaker in between prevents a
// merge: S1, S2, S1 stays three segments however small the gaps.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
  if (segments.empty()) return {};
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& next = segments[i];
    const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
    // Overlapping segments have a negative gap, which passes a threshold of zero or more; a NaN
    // gap keeps them apart.
    if (next.speakerId != current.speakerId || !(gap <= gapThreshold)) {
      merged.push_back(std::move(current));
      current = next;
      continue;
    }
    const double d1 = current.endTimeSeconds - current.startTimeSeconds;
    const double d2 = next.endTimeSeconds - next.startTimeSeconds;
    const double sum = d1 + d2;
    // Weighted by duration, leaving out the gap: 3 s at 0.8 and 1 s at 0.4 give 2.8 / 4 = 0.7.
    const float quality =
        sum > 0 ? clampUnit((d1 * current.qualityScore + d2 * next.qualityScore) / sum)
                : std::clamp((current.qualityScore + next.qualityScore) * 0.5f, 0.0f, 1.0f);
    // The first segment's embedding is kept, and taking the later end stops a contained segment
    // from shortening the result.
    current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                  std::max(current.endTimeSeconds, next.endTimeSeconds), quality);
  }
  merged.push_back(std::move(current));
  return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  // Compared in float, like the segment times; a segment exactly at the larger of the two minimums
  // is kept.
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& segment : segments) {
    if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
  }
  return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Relies on input sorted by start: the earlier segment keeps the shared time and the later one is
// trimmed. A segment that ends within the previous kept one is dropped.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> result;
  for (const auto& segment : segments) {
    float start = segment.startTimeSeconds;
    if (!result.empty() && result.back().endTimeSeconds > start) start = result.back().endTimeSeconds;
    const float end = segment.endTimeSeconds;
    // The first test matters when the minimum is 0, where an empty segment would pass the second.
    // Dropped segments do not move the boundary for those that follow.
    if (end <= start || end - start < minimum) continue;
    const float duration = end - segment.startTimeSeconds;
    // Quality shrinks with the part cut off: 4–8 s at 0.8 after a segment ending at 5 s keeps 3 of
    // 4 seconds, giving 0.6.
    const float ratio = duration > 0 ? (end - start) / duration : 1.0f;
    result.emplace_back(segment.speakerId, segment.embedding, start, end,
                        std::clamp(ratio * segment.qualityScore, 0.0f, 1.0f));
  }
  return result;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, int64_t> counts;
  for (const auto& segment : segments) {
    // The speaker's first segment seeds the sum and fixes its length.
    auto [it, inserted] = sums.try_emplace(segment.speakerId, segment.embedding);
    if (!inserted) {
      // Embeddings of one speaker share a length; a shorter one adds to the leading values only.
      auto& sum = it->second;
      for (std::size_t k = 0; k < std::min(sum.size(), segment.embedding.size()); ++k) sum[k] += segment.embedding[k];
    }
    ++counts[segment.speakerId];
  }
  for (auto& [speaker, sum] : sums) {
    // Segments weigh equally whatever their duration. The count is at least 1, since each key in
    // sums was counted in the loop above.
    const float scale = 1.0f / static_cast<float>(counts[speaker]);
    for (float& value : sum) value *= scale;
  }
  return sums;
}

}  // namespace sonmark
