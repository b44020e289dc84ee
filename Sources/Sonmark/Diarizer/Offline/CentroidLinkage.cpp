/*
 * Builds a centroid-linkage tree by repeatedly merging the closest pair of clusters and replacing
 * it with its size-weighted mean. The C entry point checks its arguments, runs the work on a
 * scratch buffer and turns exceptions into status codes. Inside, each cluster remembers its
 * nearest lower-numbered cluster, and a heap ordered by that distance offers the next pair.
 * Remembered neighbours may have been merged away meanwhile; they are searched again only when
 * they reach the top of the heap.
 */
#include "Sonmark/Diarizer/Offline/CentroidLinkage.h"

#include <cmath>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// A squared distance that is not a number.
struct NotANumber {};

// Squared Euclidean distances from `x` to four rows, each summed in dimension order with fused
// multiply-adds; the four chains run side by side so their latencies overlap. The FMA clone is
// picked at load time on processors that have the instruction.
__attribute__((target_clones("fma", "default"))) void squaredDistances4(const double* x, const double* r0,
                                                                         const double* r1, const double* r2,
                                                                         const double* r3, std::size_t dim,
                                                                         double* out) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double v = x[k];
    const double d0 = v - r0[k];
    const double d1 = v - r1[k];
    const double d2 = v - r2[k];
    const double d3 = v - r3[k];
    s0 = std::fma(d0, d0, s0);
    s1 = std::fma(d1, d1, s1);
    s2 = std::fma(d2, d2, s2);
    s3 = std::fma(d3, d3, s3);
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// Performs the same operations in the same order as one lane of `squaredDistances4`, so a row's
// distance does not depend on whether it was handled in a group of four or as a remainder.
__attribute__((target_clones("fma", "default"))) double squaredDistance(const double* x, const double* y,
                                                                         std::size_t dim) {
  double sum = 0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double d = x[k] - y[k];
    sum = std::fma(d, d, sum);
  }
  return sum;
}

// Ids 0 … n - 1 are input points and n + s is the cluster made by merge s. The heap holds each
// active cluster except `start_`, the lowest, which has nothing below it. A new cluster has the
// highest id so far, so it never becomes a candidate for an older one; the lower set of an older
// cluster only shrinks. A key whose neighbour is gone is therefore a lower bound on the true
// distance, and a top entry with an active neighbour is the closest pair overall.
class Linkage {
 public:
  // Needs n of at least 2; the entry point returns earlier for less.
  Linkage(const double* data, std::size_t n, std::size_t dim)
      : data_(data),
        n_(n),
        dim_(dim),
        centroids_((n - 1) * dim),
        sizes_(2 * n - 1, 1),
        successor_(2 * n + 1),
        predecessor_(2 * n + 1),
        neighbour_(2 * n - 1, 0),
        key_(2 * n - 1, 0.0),
        heap_(n - 1),
        position_(2 * n - 1, 0),
        merges_(n - 1) {
    // Ids of clusters not yet made are linked in from the beginning, which keeps the list
    // ascending without insertions; walks stop before reaching them. The extra slots let `unlink`
    // write behind the last id.
    for (std::size_t i = 0; i <= 2 * n; ++i) {
      successor_[i] = static_cast<uint32_t>(i + 1);
      predecessor_[i] = static_cast<uint32_t>(i == 0 ? 0 : i - 1);
    }
  }

  void run(double* out) {
    initialCandidates();
    for (std::size_t p = 0; p + 1 < n_; ++p) {
      heap_[p] = static_cast<uint32_t>(p + 1);
      position_[p + 1] = p;
    }
    heapSize_ = n_ - 1;
    // Heapifies bottom up, starting at the last entry that has a child.
    for (std::size_t p = (n_ - 1) / 2; p-- > 0;) siftDown(p);

    for (std::size_t s = 0; s + 1 < n_; ++s) {
      const auto i = static_cast<uint32_t>(n_ + s);
      uint32_t a = heap_[0];
      // A repaired key can only stay or grow, so sifting down from the top restores the heap.
      while (!active(neighbour_[a])) {
        repair(a);
        siftDown(0);
        a = heap_[0];
      }
      const uint32_t b = neighbour_[a];
      // Both must leave the list before `nearestBelow(i)` walks it, or the new cluster could
      // choose one of its own parts.
      unlink(a);
      unlink(b);
      merges_[s] = {a, b, key_[a]};
      // After the last merge no other cluster remains, so there is nothing to search and no later
      // use for the centroid.
      if (i == 2 * n_ - 2) break;

      const double ma = sizes_[a];
      const double mb = sizes_[b];
      const double total = ma + mb;
      double* centroid = &centroids_[s * dim_];
      const double* va = row(a);
      const double* vb = row(b);
      // Weighted by size and not scaled back to unit length: sizes 1 and 3 at coordinates 0 and 4
      // give 3.
      for (std::size_t k = 0; k < dim_; ++k) centroid[k] = std::fma(va[k], ma, vb[k] * mb) / total;
      sizes_[i] = sizes_[a] + sizes_[b];
      nearestBelow(i);

      // `b` is lower than `a`. If `b` was the start, `unlink` has moved `start_` past it, and the
      // new start must leave the heap because it no longer has a lower neighbour. Otherwise `b`
      // itself leaves.
      if (b > start_) {
        removeFromHeap(b);
      } else {
        removeFromHeap(start_);
      }
      replaceInHeap(a, i);
    }

    for (std::size_t s = 0; s + 1 < n_; ++s) {
      const Merge& merge = merges_[s];
      const uint32_t low = merge.a < merge.b ? merge.a : merge.b;
      const uint32_t high = merge.a < merge.b ? merge.b : merge.a;
      out[4 * s] = low;
      out[4 * s + 1] = high;
      // Distances need not rise from row to row: three points at mutual distance 1 merge first at
      // 1 and then at about 0.866, since the midpoint lies closer to the third.
      out[4 * s + 2] = std::sqrt(merge.squaredDistance);
      out[4 * s + 3] = static_cast<double>(sizeOf(merge.a, out) + sizeOf(merge.b, out));
    }
  }

 private:
  struct Merge {
    uint32_t a = 0;
    uint32_t b = 0;
    double squaredDistance = 0;
  };

  const double* row(uint32_t c) const { return c < n_ ? data_ + c * dim_ : &centroids_[(c - n_) * dim_]; }

  // NaN loses each `<` comparison and would be passed over silently, so it ends the run instead.
  static double checked(double value) {
    if (std::isnan(value)) throw NotANumber();
    return value;
  }

  bool active(uint32_t c) const { return successor_[c] != 0; }

  // A successor of 0 marks a removed cluster, which works because nothing precedes id 0 in the
  // ascending list. A new start keeps an outdated predecessor, but that entry is not read while
  // the cluster is the start.
  void unlink(uint32_t c) {
    if (c == start_) {
      start_ = successor_[c];
    } else {
      successor_[predecessor_[c]] = successor_[c];
      predecessor_[successor_[c]] = predecessor_[c];
    }
    successor_[c] = 0;
  }

  // Each point's nearest lower-numbered point; ties keep the lowest.
  void initialCandidates() {
    double block[4];
    for (std::size_t c = 1; c < n_; ++c) {
      const double* x = row(static_cast<uint32_t>(c));
      double best = 0;
      uint32_t candidate = 0;
      std::size_t j = 0;
      // Point 5 compares with 0 to 3 in one block and with 4 in the loop after it.
      for (; j + 4 <= c; j += 4) {
        squaredDistances4(x, row(j), row(j + 1), row(j + 2), row(j + 3), dim_, block);
        for (std::size_t l = 0; l < 4; ++l) consider(static_cast<uint32_t>(j + l), checked(block[l]), best, candidate);
      }
      for (; j < c; ++j) consider(static_cast<uint32_t>(j), checked(squaredDistance(x, row(j), dim_)), best, candidate);
      neighbour_[c] = candidate;
      key_[c] = best;
    }
  }

  static void consider(uint32_t j, double distance, double& best, uint32_t& candidate) {
    // The first point is taken unconditionally, so the initial value of `best` plays no part.
    if (j == 0 || distance < best) {
      best = distance;
      candidate = j;
    }
  }

  // The nearest active cluster below `c`, walking the active list from its start; only a strictly
  // smaller distance replaces the first.
  void scanBelow(uint32_t c, double& best, uint32_t& candidate) const {
    const double* x = row(c);
    candidate = start_;
    best = checked(squaredDistance(x, row(start_), dim_));
    uint32_t pending[4];
    double block[4];
    std::size_t count = 0;
    const auto flush = [&] {
      if (count == 4) {
        squaredDistances4(x, row(pending[0]), row(pending[1]), row(pending[2]), row(pending[3]), dim_, block);
      } else {
        for (std::size_t l = 0; l < count; ++l) block[l] = squaredDistance(x, row(pending[l]), dim_);
      }
      for (std::size_t l = 0; l < count; ++l) {
        const double distance = checked(block[l]);
        if (distance < best) {
          best = distance;
          candidate = pending[l];
        }
      }
      count = 0;
    };
    for (uint32_t j = successor_[start_]; j < c; j = successor_[j]) {
      pending[count++] = j;
      if (count == 4) flush();
    }
    // Handles the zero to three clusters left over from the last full group.
    flush();
  }

  void repair(uint32_t a) {
    double best = 0;
    uint32_t candidate = 0;
    scanBelow(a, best, candidate);
    neighbour_[a] = candidate;
    key_[a] = best;
  }

  void nearestBelow(uint32_t i) { repair(i); }

  // Sizes from the rows already written, so a cluster's size is its row's column 3.
  double sizeOf(uint32_t c, const double* out) const { return c < n_ ? 1.0 : out[4 * (c - n_) + 3]; }

  // Heap of cluster numbers by key

  double keyAt(std::size_t p) const { return key_[heap_[p]]; }

  // `position_` is the inverse of `heap_`; both change together so that a cluster can be found
  // without a search.
  void swap(std::size_t p, std::size_t q) {
    std::swap(heap_[p], heap_[q]);
    position_[heap_[p]] = p;
    position_[heap_[q]] = q;
  }

  void siftUp(std::size_t p) {
    while (p > 0) {
      const std::size_t parent = (p - 1) / 2;
      if (!(keyAt(p) < keyAt(parent))) return;
      swap(p, parent);
      p = parent;
    }
  }

  void siftDown(std::size_t p) {
    while (true) {
      const std::size_t l = 2 * p + 1;
      if (l >= heapSize_) return;
      std::size_t child;
      if (keyAt(l) >= keyAt(p)) {
        if (l + 1 >= heapSize_ || keyAt(l + 1) >= keyAt(p)) return;
        child = l + 1;
      } else {
        child = l + 1 < heapSize_ && keyAt(l + 1) < keyAt(l) ? l + 1 : l;
      }
      swap(p, child);
      p = child;
    }
  }

  // The last entry fills the gap. It may come from another branch, so it can belong higher or
  // lower than the removed one.
  void removeFromHeap(uint32_t c) {
    const std::size_t p = position_[c];
    const double removedKey = key_[c];
    --heapSize_;
    if (p == heapSize_) return;
    heap_[p] = heap_[heapSize_];
    position_[heap_[p]] = p;
    if (keyAt(p) <= removedKey) {
      siftUp(p);
    } else {
      siftDown(p);
    }
  }

  // The new cluster takes over the slot of `a`. Its key may be smaller than the old one, hence the
  // upward case. `key_[i]` must be set beforehand.
  void replaceInHeap(uint32_t c, uint32_t i) {
    const std::size_t p = position_[c];
    heap_[p] = i;
    position_[i] = p;
    if (key_[i] <= key_[c]) {
      siftUp(p);
    } else {
      siftDown(p);
    }
  }

  const double* data_;
  const std::size_t n_;
  const std::size_t dim_;
  std::vector<double> centroids_;
  std::vector<uint32_t> sizes_;
  std::vector<uint32_t> successor_;
  std::vector<uint32_t> predecessor_;
  uint32_t start_ = 0;
  std::vector<uint32_t> neighbour_;
  // Squared distance to `neighbour_`; the root is taken only when the output rows are written.
  std::vector<double> key_;
  std::vector<uint32_t> heap_;
  std::vector<std::size_t> position_;
  std::size_t heapSize_ = 0;
  std::vector<Merge> merges_;
};

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                                        uint64_t outLen) {
  if (data == nullptr || out == nullptr) return 1;
  if (n == 0) return 0;
  if (dim == 0) return 1;
  // Keeps ids and list links up to 2n + 1 within 32 bits, and must come before the next test so
  // that 4 × (n - 1) cannot wrap.
  if (n >= (uint64_t{1} << 31) || dim >= (uint64_t{1} << 31)) return 2;
  if (outLen < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  try {
    // Rows are written to a scratch copy first: `out` is touched only on success.
    std::vector<double> rows(4 * (n - 1));
    Linkage(data, n, dim).run(rows.data());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i];
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NotANumber&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    // Nothing may propagate to callers through the C interface, so unknown exceptions also become
    // a code.
    return 255;
  }
}
