#pragma once

#include <cstdint>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Signpost.h"

namespace sonmark {

// Agglomerative clustering of speaker embeddings: unit-length rows, the full centroid-linkage
// dendrogram on Euclidean distance, cut at the distance of a cosine-similarity threshold.
class AHCClustering {
 public:
  AHCClustering();

  // One flat cluster id per embedding, numbered 0 … K - 1 by first appearance. Every row has
  // the first row's length. Never throws: a failing linkage gives every embedding its own
  // cluster.
  std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  // The Euclidean distance between unit vectors of cosine `threshold`: 0 from 1 up, 2 from -1
  // down, +infinity for NaN.
  double convertThresholdToDistance(double threshold) const;

  // Flat labels of the dendrogram cut at `distanceThreshold`, renumbered by first appearance.
  static std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::size_t count,
                                                        double distanceThreshold);

 private:
  AppLogger logger_{"OfflineAHC"};
  Signposter signposter_;
};

}  // namespace sonmark
