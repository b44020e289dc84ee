/*
 * Joins the token lists of overlapping audio windows into one list without repeating the shared
 * part. The merge folds the windows pairwise. For each pair it converts timestamps to seconds,
 * collects the tokens near the seam and looks for equal tokens at nearly equal times, first as an
 * unbroken run and then as a common subsequence. Matches become anchors that stitch the two sides
 * together; without them the lists are cut at the middle of the overlap. Timestamps are compared
 * directly, so the windows must share one time origin and be in time order.
 */
#include "Sonmark/ASR/AsrChunkTokenMerger.h"

#include <algorithm>
#include <cmath>

namespace sonmark {

std::vector<WindowToken> AsrChunkTokenMerger::merge(const std::vector<TokenWindow>& windows,
                                                    int64_t sampleRate, double overlapSeconds) {
  if (windows.empty()) return {};
  std::vector<WindowToken> result = windows.front();
  for (std::size_t i = 1; i < windows.size(); ++i) {
    // The merged list is passed as the left side again, so the next window is compared with the
    // end of everything joined so far. A single window skips the loop and is returned unchanged.
    result = mergePair(result, windows[i], sampleRate, overlapSeconds);
  }
  return result;
}

std::vector<WindowToken> AsrChunkTokenMerger::mergePair(const std::vector<WindowToken>& left,
                                                        const std::vector<WindowToken>& right,
                                                        int64_t sampleRate, double overlapSeconds,
                                                        TokenEnd tokenEnd) {
  if (left.empty()) return right;
  if (right.empty()) return left;

  // Seconds per timestamp step: 1280 samples at 16000 Hz are 0.08 s.
  const double frame = 1280.0 / static_cast<double>(sampleRate);
  const auto startOf = [frame](const WindowToken& t) { return static_cast<double>(t.timestamp) * frame; };
  const auto endOf = [&](const WindowToken& t) {
    // With durations in use, a duration of 3 frames lasts 0.24 s at 16 kHz, while 0 is raised to
    // one frame, 0.08 s.
    const double length = tokenEnd == TokenEnd::oneFrame
                              ? frame
                              : std::max(static_cast<double>(t.duration) * frame, frame);
    return startOf(t) + length;
  };
  const double leftEnd = endOf(left.back());
  const double rightStart = startOf(right.front());

  // No shared time, so nothing can be a duplicate. Touching ends count as separate. Looking at
  // just the last and first token relies on both lists being sorted by time.
  if (leftEnd <= rightStart) {
    std::vector<WindowToken> joined;
    joined.reserve(left.size() + right.size());
    joined.insert(joined.end(), left.begin(), left.end());
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  std::vector<IndexedToken> overlapLeft;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double end = endOf(left[i]);
    // With the right side starting at 13.0 s and an overlap of 2 s, left tokens ending after 11.0
    // s are candidates. Their index in the full list is kept because the matchers work on
    // positions in this shorter one.
    if (end > rightStart - overlapSeconds) {
      overlapLeft.push_back({static_cast<int64_t>(i), left[i], startOf(left[i]), end});
    }
  }
  std::vector<IndexedToken> overlapRight;
  for (std::size_t i = 0; i < right.size(); ++i) {
    const double start = startOf(right[i]);
    if (start < leftEnd + overlapSeconds) {
      overlapRight.push_back({static_cast<int64_t>(i), right[i], start, endOf(right[i])});
    }
  }

  // With fewer than two candidates on either side, matching is skipped and the midpoint cut below
  // decides.
  if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
    const double tolerance = overlapSeconds / 2;
    const auto contiguous = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
    // Half the left candidates, rounded down, but at least 1: 2 or 3 candidates need a run of 1, 4
    // need 2 and 7 need 3. The floor of 3 also keeps an empty run from passing, which
    // mergeUsingMatches could not handle.
    const std::size_t threshold = std::max<std::size_t>(overlapLeft.size(), 3) / 2;
    if (contiguous.size() >= threshold) {
      return mergeUsingMatches(contiguous, overlapLeft, overlapRight, left, right);
    }
    // Tried when the unbroken run is too short, for instance when one side has an extra token in
    // the middle. One pair is enough here.
    const auto subsequence = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
    if (!subsequence.empty()) {
      return mergeUsingMatches(subsequence, overlapLeft, overlapRight, left, right);
    }
  }

  // No agreement: cut at the middle of the overlap; a token starting exactly there comes from
  // both sides.
  const double mid = (leftEnd + rightStart) / 2;
  // Tokens are sorted by start time alone. With the left ending at 14.0 s and the right starting
  // at 13.0 s the cut is at 13.5 s, and a left token starting at 13.48 s is kept whole although it
  // ends later.
  std::vector<WindowToken> result;
  for (const auto& token : left) {
    if (startOf(token) <= mid) result.push_back(token);
  }
  for (const auto& token : right) {
    if (startOf(token) >= mid) result.push_back(token);
  }
  return result;
}

bool AsrChunkTokenMerger::matches(const IndexedToken& a, const IndexedToken& b, double tolerance) {
  // The comparison is strict, so a tolerance of 0 matches nothing, not even tokens with identical
  // starts.
  return a.token.token == b.token.token && std::fabs(a.start - b.start) < tolerance;
}

// Tries each matching pair as the start of a run and extends both sides in step until a pair fails
// or a list ends.
AsrChunkTokenMerger::Matches AsrChunkTokenMerger::findBestContiguousPairs(
    const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
    double tolerance) {
  Matches best;
  Matches run;
  for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
    for (std::size_t j = 0; j < overlapRight.size(); ++j) {
      if (!matches(overlapLeft[i], overlapRight[j], tolerance)) continue;
      run.clear();
      for (std::size_t n = 0; i + n < overlapLeft.size() && j + n < overlapRight.size(); ++n) {
        if (!matches(overlapLeft[i + n], overlapRight[j + n], tolerance)) break;
        run.emplace_back(i + n, j + n);
      }
      // Strictly longer, so of equally long runs the first one found, earliest on the left, wins.
      if (run.size() > best.size()) best = run;
    }
  }
  return best;
}

// Standard dynamic programming: cell(i, j) holds the most pairs possible between the first i left
// and first j right candidates. Unlike the contiguous search, it may skip tokens on both sides.
AsrChunkTokenMerger::Matches AsrChunkTokenMerger::findLongestCommonSubsequencePairs(
    const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
    double tolerance) {
  const std::size_t a = overlapLeft.size();
  const std::size_t b = overlapRight.size();
  const std::size_t width = b + 1;
  // Row 0 and column 0 stand for an empty prefix and stay 0, which is why cell indices are one
  // above candidate indices.
  std::vector<int> table((a + 1) * width, 0);
  const auto cell = [&](std::size_t i, std::size_t j) -> int& { return table[i * width + j]; };
  for (std::size_t i = 1; i <= a; ++i) {
    for (std::size_t j = 1; j <= b; ++j) {
      if (matches(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
        cell(i, j) = cell(i - 1, j - 1) + 1;
      } else {
        cell(i, j) = std::max(cell(i - 1, j), cell(i, j - 1));
      }
    }
  }
  Matches pairs;
  std::size_t x = a, y = b;
  while (x > 0 && y > 0) {
    // Walks back from the full lists using the same test as the fill, so the path agrees with the
    // table. On a tie it steps back on the right side.
    if (matches(overlapLeft[x - 1], overlapRight[y - 1], tolerance)) {
      pairs.emplace_back(x - 1, y - 1);
      --x;
      --y;
    } else if (cell(x - 1, y) > cell(x, y - 1)) {
      --x;
    } else {
      --y;
    }
  }
  // The walk collects pairs last to first; mergeUsingMatches needs them ascending.
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// Needs at least one pair, with both indices ascending, since it reads front() and back() and
// measures gaps between neighbours. For left A B C D and right B C D E, the anchors B, C and D
// give A B C D E.
std::vector<WindowToken> AsrChunkTokenMerger::mergeUsingMatches(
    const Matches& matches, const std::vector<IndexedToken>& overlapLeft,
    const std::vector<IndexedToken>& overlapRight, const std::vector<WindowToken>& left,
    const std::vector<WindowToken>& right) {
  std::vector<std::size_t> leftIndices, rightIndices;
  leftIndices.reserve(matches.size());
  rightIndices.reserve(matches.size());
  for (const auto& [l, r] : matches) {
    leftIndices.push_back(static_cast<std::size_t>(overlapLeft[l].index));
    rightIndices.push_back(static_cast<std::size_t>(overlapRight[r].index));
  }

  // Everything on the left before the first anchor is kept; right tokens before their first anchor
  // are dropped.
  std::vector<WindowToken> result(left.begin(),
                                  left.begin() + static_cast<std::ptrdiff_t>(leftIndices.front()));
  for (std::size_t k = 0; k < leftIndices.size(); ++k) {
    // An anchor exists on both sides; the left copy, with its timestamp, is the one kept.
    result.push_back(left[leftIndices[k]]);
    if (k + 1 == leftIndices.size()) break;
    // Counts the tokens strictly between two anchors: indices 4 and 7 leave 2, and neighbours
    // leave 0.
    const std::size_t leftGap =
        leftIndices[k + 1] > leftIndices[k] + 1 ? leftIndices[k + 1] - leftIndices[k] - 1 : 0;
    const std::size_t rightGap =
        rightIndices[k + 1] > rightIndices[k] + 1 ? rightIndices[k + 1] - rightIndices[k] - 1 : 0;
    // Where the sides disagree between anchors, the one with more tokens supplies the whole gap,
    // and a tie goes to the left. Gaps are never mixed, so a stretch is not repeated.
    if (leftGap >= rightGap) {
      result.insert(result.end(), left.begin() + static_cast<std::ptrdiff_t>(leftIndices[k] + 1),
                    left.begin() + static_cast<std::ptrdiff_t>(leftIndices[k] + 1 + leftGap));
    } else {
      result.insert(result.end(), right.begin() + static_cast<std::ptrdiff_t>(rightIndices[k] + 1),
                    right.begin() + static_cast<std::ptrdiff_t>(rightIndices[k] + 1 + rightGap));
    }
  }
  // After the last anchor the right side takes over, and any remaining left tokens are dropped.
  result.insert(result.end(), right.begin() + static_cast<std::ptrdiff_t>(rightIndices.back() + 1),
                right.end());
  return result;
}

}  // namespace sonmark
