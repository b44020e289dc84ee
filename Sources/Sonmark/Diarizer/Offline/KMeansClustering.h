#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sonmark {

// Lloyd's k-means on unit-length embeddings with a small seeded generator of its own, so a seed
// always gives the same result.
namespace KMeansClustering {

// A 64-bit linear congruential generator.
class SeededRNG {
 public:
  explicit SeededRNG(uint64_t seed) : state_(seed) {}
  // Seeded from the system's random source.
  static SeededRNG fromSystemRandom();

  uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
  }
  // Uniform below `bound` (at least 1), without modulo bias.
  uint64_t nextBelow(uint64_t bound);
  // Fisher-Yates from the front.
  template <class T>
  void shuffle(std::vector<T>& values) {
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
      const auto j = static_cast<std::size_t>(nextBelow(values.size() - i));
      if (j != 0) std::swap(values[i], values[i + j]);
    }
  }

 private:
  uint64_t state_;
};

struct Result {
  std::vector<int64_t> clusters;
  std::vector<std::vector<double>> centroids;
};

// One label per embedding and the centroid of each cluster. `numClusters` at or above the count
// gives every embedding its own cluster and the embeddings themselves as centroids; 0 or fewer
// gives all zeros and no centroids. Without a seed the generator starts from the system's
// random source.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                            int64_t maxIterations, std::optional<uint64_t> seed);

}  // namespace KMeansClustering

}  // namespace sonmark
