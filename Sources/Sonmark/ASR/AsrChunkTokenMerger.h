#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Sonmark/ASR/WindowToken.h"

namespace sonmark {

// Joins the token windows of overlapping chunks into one token list, keeping each token
// decoded in an overlap once.
class AsrChunkTokenMerger {
 public:
  AsrChunkTokenMerger() = delete;

  // Where a token ends on the time line: one frame after its start, or after its decoded
  // duration when that is longer than one frame.
  enum class TokenEnd { oneFrame, durationOrOneFrame };

  // Folds the windows left to right; the merged list so far is always the left side.
  static std::vector<WindowToken> merge(const std::vector<TokenWindow>& windows, int64_t sampleRate,
                                        double overlapSeconds);
  // Seam tokens are those within `overlapSeconds` of the other side; equal tokens match when
  // their starts differ by less than half of it.
  static std::vector<WindowToken> mergePair(const std::vector<WindowToken>& left,
                                            const std::vector<WindowToken>& right,
                                            int64_t sampleRate, double overlapSeconds,
                                            TokenEnd tokenEnd = TokenEnd::oneFrame);

 private:
  struct IndexedToken {
    int64_t index;
    WindowToken token;
    double start;
    double end;
  };
  using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

  static bool matches(const IndexedToken& a, const IndexedToken& b, double tolerance);
  static Matches findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                         const std::vector<IndexedToken>& overlapRight,
                                         double tolerance);
  static Matches findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                   const std::vector<IndexedToken>& overlapRight,
                                                   double tolerance);
  static std::vector<WindowToken> mergeUsingMatches(const Matches& matches,
                                                    const std::vector<IndexedToken>& overlapLeft,
                                                    const std::vector<IndexedToken>& overlapRight,
                                                    const std::vector<WindowToken>& left,
                                                    const std::vector<WindowToken>& right);
};

}  // namespace sonmark
