#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sonmark {

// One piece of a unigram segmentation: scalars [begin, end) of the text. An id of
// `unknownPieceId` marks a scalar that no piece covers.
struct UnigramSegment {
  int id;
  std::size_t begin;
  std::size_t end;
};

inline constexpr int unknownPieceId = -1;

struct UnigramPiece {
  int id;
  float score;
};

// The segmentation of `text` that maximises the summed piece scores (Viterbi). `offsets` holds
// the byte offset of every scalar boundary, so offsets.size() - 1 scalars; `lookup(piece)`
// returns the piece's id and score or nothing. Pieces are tried shortest first and a later
// candidate must score strictly higher to win. With `unknownScore`, a position that no
// single-scalar piece covers gets an unknown segment of that score; without it, such a text
// may have no segmentation at all, and nothing is returned.
template <typename Lookup>
std::optional<std::vector<UnigramSegment>> unigramViterbi(std::string_view text,
                                                          std::span<const std::size_t> offsets,
                                                          std::size_t maxPieceScalars,
                                                          const Lookup& lookup,
                                                          std::optional<float> unknownScore = {}) {
  const std::size_t n = offsets.size() - 1;
  constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
  struct Back {
    int id = unknownPieceId;
    std::size_t previous = 0;
  };
  std::vector<float> best(n + 1, negativeInfinity);
  std::vector<Back> back(n + 1);
  best[0] = 0.0f;
  auto unreachable = [](float score) { return std::isnan(score) || score == negativeInfinity; };
  for (std::size_t k = 0; k < n; ++k) {
    if (unreachable(best[k])) continue;
    const std::size_t longest = std::min(maxPieceScalars, n - k);
    bool coveredByOne = false;
    for (std::size_t length = 1; length <= longest; ++length) {
      const std::optional<UnigramPiece> found =
          lookup(text.substr(offsets[k], offsets[k + length] - offsets[k]));
      if (!found) continue;
      if (length == 1) coveredByOne = true;
      const float candidate = best[k] + found->score;
      if (best[k + length] < candidate) {
        best[k + length] = candidate;
        back[k + length] = {found->id, k};
      }
    }
    if (unknownScore && !coveredByOne) {
      const float candidate = best[k] + *unknownScore;
      if (best[k + 1] < candidate) {
        best[k + 1] = candidate;
        back[k + 1] = {unknownPieceId, k};
      }
    }
  }
  if (unreachable(best[n])) return std::nullopt;
  std::vector<UnigramSegment> segments;
  for (std::size_t position = n; position > 0; position = back[position].previous) {
    segments.push_back({back[position].id, back[position].previous, position});
  }
  return std::vector<UnigramSegment>(segments.rbegin(), segments.rend());
}

}  // namespace sonmark
