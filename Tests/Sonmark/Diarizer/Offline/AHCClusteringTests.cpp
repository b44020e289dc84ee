/*
 * Checks centroid-linkage clustering at two levels: the C routine that turns a flat coordinate
 * array into merge rows, and AHCClustering, which turns embeddings and a cosine threshold into
 * labels. The linkage helper runs the routine, and its rows are compared with hand-worked values
 * or with a slow reference that searches for the closest pair before each merge. Rows are compared
 * as exact doubles, so the reference depends on its order of operations as well as on its formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "Sonmark/Diarizer/Offline/AHCClustering.h"
#include "Sonmark/Diarizer/Offline/CentroidLinkage.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using Rows = std::vector<std::vector<double>>;

// Each merge fills four values: lower cluster number, higher cluster number, distance and member
// count. n must be at least 1, because n - 1 is unsigned and would wrap at 0. The -1.0 fill is no
// valid cluster number, so a row left unwritten shows up in the comparison.
std::vector<double> linkage(const std::vector<double>& data, uint64_t n, uint64_t dim) {
  std::vector<double> out(4 * (n - 1), -1.0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size()), 0);
  return out;
}

// fma rounds once per step where a separate multiply and add may round twice; a difference in the
// last bit would break the exact comparison. b must be at least as long as a.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) sum = std::fma(a[k] - b[k], a[k] - b[k], sum);
  return sum;
}

// Every merge of the closest active pair, tried in number order with ties to the first found:
// O(n³), the definition the routine must agree with.
std::vector<double> referenceLinkage(const std::vector<double>& data, std::size_t n, std::size_t dim) {
  // Maps a cluster number to its centroid and member count. The map iterates in ascending number,
  // which gives the search below its tie order.
  std::map<std::size_t, std::pair<std::vector<double>, double>> active;
  for (std::size_t i = 0; i < n; ++i) {
    active[i] = {std::vector<double>(data.begin() + static_cast<std::ptrdiff_t>(i * dim),
                                     data.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim)),
                 1.0};
  }
  std::vector<double> rows;
  for (std::size_t s = 0; s + 1 < n; ++s) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t low = 0, high = 0;
    for (auto x = active.begin(); x != active.end(); ++x) {
      for (auto y = std::next(x); y != active.end(); ++y) {
        const double distance = squaredDistance(x->second.first, y->second.first);
        // The strict comparison keeps the first of several equal pairs. Since y comes after x in
        // the map, low is always the smaller number.
        if (distance < best) {
          best = distance;
          low = x->first;
          high = y->first;
        }
      }
    }
    // These are copies, so they survive the two erasures below.
    const auto [va, ma] = active[high];
    const auto [vb, mb] = active[low];
    std::vector<double> centroid(dim);
    // Only the product vb * mb is rounded before the addition; swapping the roles of high and low
    // could change the last bit of the centroid.
    for (std::size_t k = 0; k < dim; ++k) centroid[k] = std::fma(va[k], ma, vb[k] * mb) / (ma + mb);
    active.erase(low);
    active.erase(high);
    // Merged clusters are numbered on from the points: with n = 4 the first merge becomes 4 and
    // the next 5.
    active[n + s] = {centroid, ma + mb};
    // The search compares squared distances; the root is taken only for the reported row.
    rows.insert(rows.end(), {static_cast<double>(low), static_cast<double>(high), std::sqrt(best), ma + mb});
  }
  return rows;
}

TEST(CentroidLinkageTests, FourPointsOnALine) {
  // Points 0 and 1 merge at distance 1 into cluster 4 with centroid 0.5. The point at 3 joins it
  // at 2.5, which moves the centroid to (2 * 0.5 + 3) / 3 = 4/3, and the point at 7 joins last at
  // 7 - 4/3 = 17/3.
  const auto rows = linkage({0, 1, 3, 7}, 4, 1);
  EXPECT_EQ(rows, (std::vector<double>{0, 1, 1, 2, 2, 4, 2.5, 3, 3, 5, 17.0 / 3, 4}));
}

TEST(CentroidLinkageTests, TiesGoToTheLowerNumber) {
  // Point 2 lies as far from point 0 as from point 1.
  EXPECT_EQ(linkage({0, 2, 1}, 3, 1), (std::vector<double>{0, 2, 1, 2, 1, 3, 1.5, 3}));
}

TEST(CentroidLinkageTests, StatusTable) {
  std::vector<double> data = {0, 1, 3, 7};
  std::vector<double> out(12, -1.0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 0, 1, nullptr, 0), 1);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(nullptr, 4, 1, out.data(), 12), 1);
  // Zero points succeed here even with dimension 0, while four points of dimension 0 are rejected
  // on the next line.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 0, 0, out.data(), 0), 0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 4, 0, out.data(), 12), 1);
  // The output is also far too short for this many points, yet the status is 2 and not 3, so the
  // size limit is tested before the capacity.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), uint64_t{1} << 31, 1, out.data(), 12), 2);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 4, uint64_t{1} << 31, out.data(), 12), 2);
  // Four points need 4 * 3 = 12 values, so 11 is one short; a single point has no merge and needs
  // none.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 4, 1, out.data(), 11), 3);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1, 1, out.data(), 0), 0);
  data[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 4, 1, out.data(), 12), 5);
  EXPECT_EQ(out, std::vector<double>(12, -1.0));  // written only on success
}

TEST(CentroidLinkageTests, RandomPointsAgreeWithTheReference) {
  for (const auto& [n, dim, seed] : std::vector<std::tuple<std::size_t, std::size_t, uint64_t>>{
           {40, 8, 1}, {97, 3, 2}, {60, 256, 3}, {2, 5, 4}}) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> data(n * dim);
    for (auto& value : data) value = normal(generator);
    EXPECT_EQ(linkage(data, n, dim), referenceLinkage(data, n, dim)) << n << "×" << dim;
  }
}

TEST(AHCClusteringTests, CosineThresholds) {
  testing::ScopedLogCapture log;
  const AHCClustering ahc;
  // The second component brings the length to 1, so the dot product with {1, 0} is the cosine
  // itself.
  const auto unit = [](double cosine) { return std::vector<double>{cosine, std::sqrt(1 - cosine * cosine)}; };
  EXPECT_EQ(ahc.cluster({{1, 0}, unit(0.7)}, 0.6), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 0}, unit(0.5)}, 0.6), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(ahc.cluster({{3, 4}, {3, 4}, {3, 4}}, 0.99), (std::vector<int64_t>{0, 0, 0}));
  // Above 1: only equal directions merge.
  EXPECT_EQ(ahc.cluster({{1, 0}, {2, 0}, unit(0.999)}, 1.2), (std::vector<int64_t>{0, 0, 1}));
  EXPECT_TRUE(log.sink().contains("Clustering threshold 1.2 outside cosine range; clamping to [-1, 1]"));
  // -3 is clamped to -1, which cuts at distance sqrt(2 - 2 * -1) = 2, the largest distance between
  // two unit vectors, so everything merges.
  EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}, {-1, 0}}, -3), (std::vector<int64_t>{0, 0, 0}));
  // Ids by first appearance.
  EXPECT_EQ(ahc.cluster({{1, 0}, {0, 1}, {1, 0.01}}, 0.6), (std::vector<int64_t>{0, 1, 0}));
  // A zero vector lies at distance 1 from every unit vector.
  EXPECT_EQ(ahc.cluster({{1, 0}, {0, 0}}, 0.5), (std::vector<int64_t>{0, 0}));
  // A threshold of 0.5 cuts at exactly 1 and an equal distance still merges; 0.6 cuts at about
  // 0.894 and keeps the two apart.
  EXPECT_EQ(ahc.cluster({{1, 0}, {0, 0}}, 0.6), (std::vector<int64_t>{0, 1}));

  EXPECT_TRUE(ahc.cluster({}, 0.6).empty());
  EXPECT_EQ(ahc.cluster({{}, {}}, 0.6), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 2}}, 0.6), (std::vector<int64_t>{0}));
  EXPECT_TRUE(std::isinf(ahc.convertThresholdToDistance(std::nan(""))));
  EXPECT_NEAR(ahc.convertThresholdToDistance(0.6), std::sqrt(0.8), 1e-15);
}

TEST(AHCClusteringTests, AFailingLinkageGivesOneClusterEach) {
  testing::ScopedLogCapture log;
  // The infinite coordinate ends in status 5, the one a NaN gives in the status table; clustering
  // then falls back to one label per row instead of throwing.
  const Rows rows = {{1, 0}, {std::numeric_limits<double>::infinity(), 0}, {0, 1}};
  EXPECT_EQ(AHCClustering().cluster(rows, 0.6), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(log.sink().contains("fastcluster failed with status 5"));
}

TEST(AHCClusteringTests, TheCutKeepsWholeSubtreesBelowTheThreshold) {
  // Two tight pairs far apart: cut between the levels.
  const std::vector<double> rows = {0, 1, 0.1, 2, 2, 3, 0.2, 2, 4, 5, 5.0, 4};
  // Rows one and two form clusters 4 = {0, 1} and 5 = {2, 3} at 0.1 and 0.2; the last row joins
  // them at 5.0, above this cut.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(rows, 4, 1.0), (std::vector<int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(rows, 4, 10.0), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(rows, 4, 0.0), (std::vector<int64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace sonmark
