/*
 * Groups embeddings by direction: rows are scaled to unit length, k of them are picked at random
 * as starting centroids, and assignment and averaging then alternate until the labels repeat or
 * the pass limit is reached. One generator drives both the starting pick and the refilling of
 * empty clusters, so the order of its draws is part of what makes a seeded run repeatable. Inputs
 * with nothing to iterate on return before the generator is created.
 */
#include "Sonmark/Diarizer/Offline/KMeansClustering.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Signpost.h"

namespace sonmark {

namespace {

const AppLogger& kMeansLogger() {
  static const AppLogger logger("KMeansClustering");
  return logger;
}

const Signposter& kMeansSignposter() {
  static const Signposter signposter(offline::kSignpostSubsystem, Signposter::pointsOfInterest);
  return signposter;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double d = a[k] - b[k];
    sum += d * d;
  }
  return sum;
}

// Compares with a strict less-than, so a tie goes to the lower centroid index, and a row for which
// no distance compares as smaller keeps label 0. For example {1, 0} against {0, 1} and {0.6, 0.8}
// has squared distances 2 and 0.8, so it gets label 1.
std::vector<int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                       const std::vector<std::vector<double>>& centroids) {
  std::vector<int64_t> labels(embeddings.size(), 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      if (centroids[c].size() != embeddings[i].size()) continue;
      const double distance = squaredDistance(embeddings[i], centroids[c]);
      if (distance < best) {
        best = distance;
        labels[i] = static_cast<int64_t>(c);
      }
    }
  }
  return labels;
}

// Averages the rows of each label. The means are not scaled back to unit length: {1, 0} and {0, 1}
// average to {0.5, 0.5}.
std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& embeddings,
                                                 const std::vector<int64_t>& labels, std::size_t k,
                                                 std::size_t dimension, KMeansClustering::SeededRNG& rng) {
  std::vector<std::vector<double>> sums(k, std::vector<double>(dimension, 0.0));
  std::vector<int64_t> counts(k, 0);
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto c = static_cast<std::size_t>(labels[i]);
    for (std::size_t d = 0; d < dimension; ++d) sums[c][d] += embeddings[i][d];
    ++counts[c];
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (counts[c] == 0) {
      // An empty cluster has no mean, so it restarts from a random row; this also avoids dividing
      // by a zero count below. Each such draw advances the generator.
      sums[c] = embeddings[static_cast<std::size_t>(rng.nextBelow(embeddings.size()))];
      continue;
    }
    const double scale = 1.0 / static_cast<double>(counts[c]);
    for (auto& value : sums[c]) value *= scale;
  }
  return sums;
}

}  // namespace

namespace KMeansClustering {

SeededRNG SeededRNG::fromSystemRandom() {
  uint64_t seed = 0;
  auto* bytes = reinterpret_cast<char*>(&seed);
  std::size_t filled = 0;
  while (filled < sizeof seed) {
    // A call may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks again for the rest.
    const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No random source: the clock still varies between runs.
      seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      break;
    }
  }
  return SeededRNG(seed);
}

// The high 64 bits of next() × bound are the result, and the low 64 bits tell whether the draw
// must be repeated. The threshold is 2^64 mod bound: for a bound of 3 it is 1, so only a low half
// of 0 is redrawn.
uint64_t SeededRNG::nextBelow(uint64_t bound) {
  auto product = static_cast<unsigned __int128>(next()) * bound;
  // The threshold is smaller than bound, so a low half of at least bound needs no redraw and skips
  // the costly remainder.
  if (static_cast<uint64_t>(product) < bound) {
    const uint64_t threshold = (0 - bound) % bound;
    while (static_cast<uint64_t>(product) < threshold) product = static_cast<unsigned __int128>(next()) * bound;
  }
  return static_cast<uint64_t>(product >> 64);
}

Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                            int64_t maxIterations, std::optional<uint64_t> seed) {
  auto interval = kMeansSignposter().beginInterval("KMeans Clustering");
  const auto n = static_cast<int64_t>(embeddings.size());
  if (n == 0) return {};
  if (embeddings.front().empty()) return {std::vector<int64_t>(embeddings.size(), 0), {}};
  const int64_t k = std::min(n, numClusters);
  if (k <= 0) return {std::vector<int64_t>(embeddings.size(), 0), {}};
  // Past this point k equals numClusters and is below n. The embeddings returned here keep their
  // original lengths, unlike the centroids of the iterated path.
  if (numClusters >= n) {
    std::vector<int64_t> identity(embeddings.size());
    std::iota(identity.begin(), identity.end(), 0);
    return {std::move(identity), embeddings};
  }

  SeededRNG rng = seed ? SeededRNG(*seed) : SeededRNG::fromSystemRandom();
  const std::size_t dimension = embeddings.front().size();
  std::vector<std::vector<double>> unit = embeddings;
  for (auto& row : unit) {
    double norm = 0;
    for (double value : row) norm += value * value;
    norm = std::sqrt(norm);
    // A row of almost no length is left as it is, since dividing by its norm would blow it up or
    // give NaN. Otherwise {3, 4} with norm 5 becomes {0.6, 0.8}.
    if (norm > 1e-10) {
      const double scale = 1 / norm;
      for (auto& value : row) value *= scale;
    }
  }

  // Shuffling indices and taking the first k picks k different rows, though their values may still
  // be equal.
  std::vector<std::size_t> order(embeddings.size());
  std::iota(order.begin(), order.end(), 0);
  rng.shuffle(order);
  std::vector<std::vector<double>> centroids;
  centroids.reserve(static_cast<std::size_t>(k));
  for (int64_t c = 0; c < k; ++c) centroids.push_back(unit[order[static_cast<std::size_t>(c)]]);

  std::vector<int64_t> previous(embeddings.size(), 0);
  if (maxIterations <= 0) return {std::move(previous), std::move(centroids)};
  for (int64_t i = 0;; ++i) {
    auto labels = assignToCentroids(unit, centroids);
    // From the second pass on, equal labels mean the centroids in hand were built from this very
    // assignment.
    if (labels == previous) return {std::move(labels), std::move(centroids)};
    centroids = updateCentroids(unit, labels, static_cast<std::size_t>(k), dimension, rng);
    // Logged on each pass from the 82nd on, and has no effect on the loop.
    if (i >= 81) kMeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
    // Tested after the update, so at the limit the centroids are the means of the labels returned
    // with them.
    if (i + 1 == maxIterations) return {std::move(labels), std::move(centroids)};
    previous = std::move(labels);
  }
}

}  // namespace KMeansClustering

}  // namespace sonmark
