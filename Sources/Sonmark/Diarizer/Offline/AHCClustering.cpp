/*
 * Groups embeddings by direction: rows are scaled to unit length, handed to the centroid linkage,
 * and the resulting tree is cut at a distance derived from the cosine threshold. The tree is a
 * flat array of four doubles per merge: two child ids, distance and size. Ids below the point
 * count are points, and count + r is the cluster made by row r. When the buffers cannot be
 * allocated or the linkage reports an error, each embedding gets its own label instead.
 */
#include "Sonmark/Diarizer/Offline/AHCClustering.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "Sonmark/Diarizer/Offline/CentroidLinkage.h"
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {

namespace {

std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& labels) {
  std::unordered_map<int64_t, int64_t> ids;
  std::vector<int64_t> remapped(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // `ids.size()` is read before the insertion, so a new label gets the next free id and a known
    // one keeps its own: {7, 3, 7} becomes {0, 1, 0}.
    const auto [entry, inserted] = ids.try_emplace(labels[i], static_cast<int64_t>(ids.size()));
    remapped[i] = entry->second;
  }
  return remapped;
}

}  // namespace

AHCClustering::AHCClustering() : signposter_(offline::kSignpostSubsystem, Signposter::pointsOfInterest) {}

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                            double threshold) const {
  const std::size_t count = embeddingFeatures.size();
  if (count == 0) return {};
  const std::size_t dimension = embeddingFeatures.front().size();
  // Without coordinates there is nothing to tell rows apart, so they all share cluster 0.
  if (dimension == 0) return std::vector<int64_t>(count, 0);
  if (count == 1) return {0};

  auto interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");
  // Built before the linkage runs, because both failure paths below return it.
  std::vector<int64_t> ownClusters(count);
  std::iota(ownClusters.begin(), ownClusters.end(), 0);

  std::vector<double> normalized;
  std::vector<double> linkage;
  try {
    normalized.resize(count * dimension);
    linkage.assign(4 * (count - 1), 0.0);
  } catch (const std::bad_alloc&) {
    logger_.error("fastcluster failed with status 4");
    return ownClusters;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto& row = embeddingFeatures[i];
    double norm = 0;
    for (std::size_t k = 0; k < dimension; ++k) norm += row[k] * row[k];
    // A zero row stays zero instead of being divided by 0. A row with a NaN still holds it after
    // scaling, and the linkage then answers with status 5.
    const double scale = norm > 0 ? 1 / std::sqrt(norm) : 0.0;
    for (std::size_t k = 0; k < dimension; ++k) normalized[i * dimension + k] = row[k] * scale;
  }

  const int32_t status =
      fastcluster_compute_centroid_linkage(normalized.data(), count, dimension, linkage.data(), linkage.size());
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    return ownClusters;
  }
  return assignmentsFromDendrogram(linkage, count, convertThresholdToDistance(threshold));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
  // NaN must be caught first: it fails the comparisons below and would come out as 0, the tightest
  // cut, whereas infinity puts everything in one cluster.
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  if (std::abs(threshold) > 1) {
    logger_.debug("Clustering threshold " + json::decimalText(threshold) +
                  " outside cosine range; clamping to [-1, 1]");
  }
  if (threshold >= 1) return 0;
  // For unit vectors the squared distance is 2 - 2 × cosine, so a threshold of 0.5 gives 1 and -1
  // gives 2.
  return std::sqrt(std::max(0.0, 2 - 2 * std::max(threshold, -1.0)));
}

// Walks down from the root and turns the first node within the threshold on each path into one
// cluster, whatever the distances below it. With 3 points, rows {0, 1, 0.2, 2} and {2, 3, 0.9, 3}
// and a threshold of 0.5, the root splits, point 2 gets label 0, node 3 gives points 0 and 1 label
// 1, and renumbering returns {0, 0, 1}.
std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage, std::size_t count,
                                                              double distanceThreshold) {
  std::vector<int64_t> labels(count, -1);
  if (count == 0) return {};
  int64_t next = 0;
  // Every point below `node` joins `label`.
  const auto fill = [&](int64_t node, int64_t label) {
    std::vector<int64_t> stack = {node};
    while (!stack.empty()) {
      const int64_t current = stack.back();
      stack.pop_back();
      if (current < static_cast<int64_t>(count)) {
        if (current >= 0) labels[static_cast<std::size_t>(current)] = label;
        continue;
      }
      const auto row = static_cast<std::size_t>(current) - count;
      if (4 * row + 1 >= linkage.size()) continue;
      stack.push_back(static_cast<int64_t>(linkage[4 * row]));
      stack.push_back(static_cast<int64_t>(linkage[4 * row + 1]));
    }
  };

  if (count >= 2) {
    // n points and n - 1 merges number the root 2n - 2.
    std::vector<int64_t> stack = {static_cast<int64_t>(2 * count - 2)};
    while (!stack.empty()) {
      const int64_t node = stack.back();
      stack.pop_back();
      if (node < static_cast<int64_t>(count)) {
        if (node >= 0) labels[static_cast<std::size_t>(node)] = next++;
        continue;
      }
      const auto row = static_cast<std::size_t>(node) - count;
      if (4 * row + 3 >= linkage.size()) continue;
      if (linkage[4 * row + 2] <= distanceThreshold) {
        fill(node, next++);
      } else {
        stack.push_back(static_cast<int64_t>(linkage[4 * row + 1]));
        stack.push_back(static_cast<int64_t>(linkage[4 * row]));
      }
    }
  }
  // Points the walk did not reach, as when `linkage` is too short, become clusters of their own.
  for (auto& label : labels) {
    if (label < 0) label = next++;
  }
  return remapClusterIds(labels);
}

}  // namespace sonmark
