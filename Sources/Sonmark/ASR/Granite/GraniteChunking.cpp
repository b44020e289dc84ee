/*
 * Cuts a recording into overlapping windows and merges the tokens decoded from each window back
 * into one time-ordered list. makeChunks plans the windows; once they are decoded,
 * alignmentMergedSpans takes the windows with one span list per window, in the same order. It
 * copies the spans that lie outside the overlaps and passes those inside an overlap to fuse.
 * There, anchors aligns the two id sequences and quality decides which window supplies each piece.
 * One FusionWorkspace serves all overlaps of a merge, so its buffers are refilled for each pair.
 */
#include "Sonmark/ASR/Granite/GraniteChunking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"

namespace sonmark {

double GraniteChunkWindow::halfLength() const {
  // quality divides by this value, so the lower bound keeps a window of zero length from causing a
  // division by zero.
  return std::max((endSeconds() - startSeconds()) * 0.5, 1e-6);
}

namespace GraniteChunking {

namespace {

// Least mean quality at which tokens seen by just one of the two windows are kept. In a 30 s
// window the half length is 15 s, so a midpoint 3 s from an edge scores 3 / 15 = 0.2 and still
// passes.
constexpr double kKeepLoneGapQuality = 0.2;

// Half-open, so a midpoint exactly on the border of two adjoining ranges falls in the later one
// and is not taken twice.
bool inRange(double midpoint, double start, double end) { return midpoint >= start && midpoint < end; }

// Span order: by midpoint, then by window; std::stable_sort keeps equal ones in place.
struct SpanKey {
  double midpoint;
  int64_t chunkIndex;
  bool operator<(const SpanKey& other) const {
    return midpoint < other.midpoint || (midpoint == other.midpoint && chunkIndex < other.chunkIndex);
  }
};

void sortInSpanOrder(std::vector<GraniteTokenSpan>& spans) {
  std::vector<SpanKey> keys;
  keys.reserve(spans.size());
  for (const auto& span : spans) keys.push_back({span.midpoint(), span.chunkIndex});
  // Fused lists come out almost in order; most calls find nothing to move.
  if (std::is_sorted(keys.begin(), keys.end())) return;
  // Indices are sorted instead of spans, so the keys stay where they are and each span is copied
  // once, into its final place.
  std::vector<std::size_t> order(spans.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<GraniteTokenSpan> sorted;
  sorted.reserve(spans.size());
  for (const std::size_t i : order) sorted.push_back(spans[i]);
  spans = std::move(sorted);
}

// Scratch shared by every overlap of one merge: the alignment table only grows.
struct FusionWorkspace {
  std::vector<int32_t> table;
  std::vector<int64_t> leftIDs, rightIDs;
  std::vector<double> leftQuality, rightQuality;
};

// Returns index pairs that rise strictly in both sequences, which fuse needs to cut the gaps
// between them. The table may hold cells from an earlier call with another width, so each cell is
// written here before it is read.
std::vector<std::pair<std::size_t, std::size_t>> anchors(std::span<const int64_t> a, std::span<const int64_t> b,
                                                          std::vector<int32_t>& table) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  const std::size_t m = a.size(), n = b.size();
  if (m == 0 || n == 0) return pairs;
  const std::size_t width = n + 1;
  if (table.size() < (m + 1) * width) table.resize((m + 1) * width);
  // L[i][j] at i·width + j; row m and column n are zero.
  std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(m * width), width, 0);
  // L[i][j] is the length of the longest common subsequence of a from i and b from j. It depends
  // on the row below and the cell to the right, hence both loops run backwards.
  for (std::size_t i = m; i-- > 0;) {
    int32_t* row = table.data() + i * width;
    const int32_t* below = row + width;
    row[n] = 0;
    for (std::size_t j = n; j-- > 0;) row[j] = a[i] == b[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
  }
  std::size_t i = 0, j = 0;
  // Walks forward along a best path. For a = 5 7 9 and b = 7 5 9, skipping either first element
  // leaves length 2; the tie skips the 5 in a, giving the pairs (1, 0) and (2, 2).
  while (i < m && j < n) {
    if (a[i] == b[j]) {
      pairs.emplace_back(i, j);
      ++i;
      ++j;
    } else if (table[(i + 1) * width + j] < table[i * width + j + 1]) {
      ++j;
    } else {
      ++i;
    }
  }
  return pairs;
}

double mean(std::span<const double> values) {
  if (values.empty()) return 0.0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

std::vector<GraniteTokenSpan> fuse(std::span<const GraniteTokenSpan> left, std::span<const GraniteTokenSpan> right,
                                   const GraniteChunkWindow& leftChunk, const GraniteChunkWindow& rightChunk,
                                   FusionWorkspace& workspace) {
  // With one side empty the other is returned whole and in its given order, without the lone-gap
  // threshold.
  if (left.empty()) return {right.begin(), right.end()};
  if (right.empty()) return {left.begin(), left.end()};
  // Qualities once per span.
  workspace.leftIDs.clear();
  workspace.leftQuality.clear();
  for (const auto& span : left) {
    workspace.leftIDs.push_back(span.decodeID);
    workspace.leftQuality.push_back(quality(span, leftChunk));
  }
  workspace.rightIDs.clear();
  workspace.rightQuality.clear();
  for (const auto& span : right) {
    workspace.rightIDs.push_back(span.decodeID);
    workspace.rightQuality.push_back(quality(span, rightChunk));
  }
  // Views are taken after the last push_back, because growth of the vectors would leave them
  // dangling.
  const std::span<const double> leftQuality(workspace.leftQuality), rightQuality(workspace.rightQuality);

  std::vector<GraniteTokenSpan> fused;
  fused.reserve(left.size() + right.size());
  // Settles the tokens between two anchors, given as half-open index ranges. If both windows have
  // some, one side's run is taken entire, however low its quality, so the two readings are never
  // mixed; a tie goes to the left.
  const auto resolveGaps = [&](std::size_t leftFrom, std::size_t leftTo, std::size_t rightFrom, std::size_t rightTo) {
    const auto leftGap = left.subspan(leftFrom, leftTo - leftFrom);
    const auto rightGap = right.subspan(rightFrom, rightTo - rightFrom);
    const double leftAverage = mean(leftQuality.subspan(leftFrom, leftTo - leftFrom));
    const double rightAverage = mean(rightQuality.subspan(rightFrom, rightTo - rightFrom));
    if (!leftGap.empty() && !rightGap.empty()) {
      const auto& chosen = rightAverage > leftAverage ? rightGap : leftGap;
      fused.insert(fused.end(), chosen.begin(), chosen.end());
    } else if (!leftGap.empty()) {
      if (leftAverage >= kKeepLoneGapQuality) fused.insert(fused.end(), leftGap.begin(), leftGap.end());
    } else if (!rightGap.empty()) {
      if (rightAverage >= kKeepLoneGapQuality) fused.insert(fused.end(), rightGap.begin(), rightGap.end());
    }
  };

  std::size_t leftCursor = 0, rightCursor = 0;
  for (const auto& [l, r] : anchors(workspace.leftIDs, workspace.rightIDs, workspace.table)) {
    resolveGaps(leftCursor, l, rightCursor, r);
    // Both spans carry the same id, so this only picks whose timing and window survive. For
    // windows 0–30 s and 28–58 s, a midpoint of 28.5 s scores 1.5 / 15 on the left against 0.5 /
    // 15 on the right, and the left wins.
    fused.push_back(rightQuality[r] > leftQuality[l] ? right[r] : left[l]);
    leftCursor = l + 1;
    rightCursor = r + 1;
  }
  // The rest after the last anchor; with no anchors at all, this compares the two whole lists as a
  // single gap.
  resolveGaps(leftCursor, left.size(), rightCursor, right.size());
  sortInSpanOrder(fused);
  return fused;
}

struct Interval {
  double start;
  double end;
  // Also true when start lies after end, which is what overlapOf yields for windows with a space
  // between them.
  bool empty() const { return !(start < end); }
};

Interval overlapOf(const GraniteChunkWindow& a, const GraniteChunkWindow& b) {
  return {std::max(a.startSeconds(), b.startSeconds()), std::min(a.endSeconds(), b.endSeconds())};
}

int64_t countIn(std::span<const GraniteTokenSpan> spans, const Interval& interval) {
  return std::count_if(spans.begin(), spans.end(),
                       [&](const GraniteTokenSpan& span) { return inRange(span.midpoint(), interval.start, interval.end); });
}

// Rounded to the nearest integer, halves away from zero.
int64_t roundedSamples(double seconds, int64_t sampleRate) {
  return static_cast<int64_t>(std::round(seconds * static_cast<double>(sampleRate)));
}

}  // namespace

// With a 30 s window, 2 s overlap and 1 s tail, 70 s of audio gives 0–30, 28–58 and 56–70. For
// 58.5 s the second window ends at 58, and the remaining 0.5 s is within the tail limit, so
// planning stops there.
std::vector<GraniteChunkWindow> makeChunks(int64_t totalSamples, int64_t sampleRate, int64_t windowSeconds,
                                           double overlapSeconds, double minTailSeconds) {
  const int64_t windowSamples = windowSeconds * sampleRate;
  const int64_t overlapSamples = roundedSamples(overlapSeconds, sampleRate);
  const int64_t tailSamples = roundedSamples(minTailSeconds, sampleRate);
  const int64_t step = windowSamples - overlapSamples;
  if (totalSamples < 1) throw GraniteAsrError::invalidAudio("Audio is empty");
  // A step below 1 would keep the loop from advancing, and a negative overlap would leave audio
  // between windows uncovered.
  if (overlapSamples < 0 || step < 1) throw GraniteAsrError::invalidAudio("Overlap must be smaller than window");
  std::vector<GraniteChunkWindow> chunks;
  for (int64_t start = 0;; start += step) {
    const auto index = static_cast<int64_t>(chunks.size());
    chunks.push_back({index, start, std::min(totalSamples, start + windowSamples), windowSamples, sampleRate});
    if (start + windowSamples >= totalSamples) break;
    if (totalSamples - (start + windowSamples) <= tailSamples) break;
  }
  return chunks;
}

double quality(const GraniteTokenSpan& span, const GraniteChunkWindow& chunk) {
  const double midpoint = span.midpoint();
  // Distance to the nearer edge, negative outside the window and then raised to 0. In a 0–30 s
  // window a midpoint at 6 s gives 6 / 15 = 0.4.
  const double distance = std::max(std::min(chunk.endSeconds() - midpoint, midpoint - chunk.startSeconds()), 0.0);
  return distance / chunk.halfLength();
}

double averageQuality(std::span<const GraniteTokenSpan> spans, const GraniteChunkWindow& chunk) {
  if (spans.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& span : spans) sum += quality(span, chunk);
  return sum / static_cast<double>(spans.size());
}

std::vector<std::pair<std::size_t, std::size_t>> lcsAnchors(std::span<const int64_t> a, std::span<const int64_t> b) {
  std::vector<int32_t> table;
  return anchors(a, b, table);
}

// Does not filter by time: the caller passes spans already limited to the overlap.
std::vector<GraniteTokenSpan> fuseOverlap(std::span<const GraniteTokenSpan> left, std::span<const GraniteTokenSpan> right,
                                          const GraniteChunkWindow& leftChunk, const GraniteChunkWindow& rightChunk) {
  FusionWorkspace workspace;
  return fuse(left, right, leftChunk, rightChunk, workspace);
}

std::vector<GraniteTokenSpan> alignmentMergedSpans(std::span<const GraniteChunkWindow> chunks,
                                                   std::span<const std::vector<GraniteTokenSpan>> decoded) {
  std::vector<GraniteTokenSpan> merged;
  if (chunks.empty() || chunks.size() != decoded.size()) return merged;
  const std::size_t count = chunks.size();
  // Windows that only touch record no interval; the own ranges on that side stay unbounded.
  std::vector<Interval> intervals;
  for (std::size_t i = 0; i + 1 < count; ++i) intervals.push_back(overlapOf(chunks[i], chunks[i + 1]));

  FusionWorkspace workspace;
  std::vector<GraniteTokenSpan> left, right;
  std::size_t total = 0;
  for (const auto& spans : decoded) total += spans.size();
  merged.reserve(total);
  constexpr double infinity = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < count; ++i) {
    // A window owns what lies between its two overlaps. Windows 0–30 and 28–58 own everything
    // before 28 and everything from 30 on; the outer sides are infinite, so spans timed slightly
    // beyond the audio are kept.
    const double ownStart = i > 0 && !intervals[i - 1].empty() ? intervals[i - 1].end : -infinity;
    const double ownEnd = i + 1 < count && !intervals[i].empty() ? intervals[i].start : infinity;
    for (const auto& span : decoded[i]) {
      if (inRange(span.midpoint(), ownStart, ownEnd)) merged.push_back(span);
    }
    if (i + 1 == count || intervals[i].empty()) continue;
    const Interval& overlap = intervals[i];
    left.clear();
    right.clear();
    for (const auto& span : decoded[i]) {
      if (inRange(span.midpoint(), overlap.start, overlap.end)) left.push_back(span);
    }
    for (const auto& span : decoded[i + 1]) {
      if (inRange(span.midpoint(), overlap.start, overlap.end)) right.push_back(span);
    }
    const auto fused = fuse(left, right, chunks[i], chunks[i + 1], workspace);
    merged.insert(merged.end(), fused.begin(), fused.end());
  }
  sortInSpanOrder(merged);
  return merged;
}

std::vector<GraniteOverlapDiagnostic> overlapDiagnostics(std::span<const GraniteChunkWindow> chunks,
                                                         std::span<const std::vector<GraniteTokenSpan>> decoded) {
  std::vector<GraniteOverlapDiagnostic> diagnostics;
  if (chunks.size() < 2 || chunks.size() != decoded.size()) return diagnostics;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    const Interval overlap = overlapOf(chunks[i], chunks[i + 1]);
    const bool empty = overlap.empty();
    // A pair without overlap still gets its entry, with start at or after end and both counts 0.
    diagnostics.push_back({chunks[i].index, chunks[i + 1].index, overlap.start, overlap.end,
                           empty ? 0 : countIn(decoded[i], overlap), empty ? 0 : countIn(decoded[i + 1], overlap)});
  }
  return diagnostics;
}

}  // namespace GraniteChunking

}  // namespace sonmark
