/*
 * Scores token sequences against a matrix of per-frame log probabilities by dynamic programming.
 * One rolling row holds the best score of each prefix of the tokens, and every search here
 * advances it frame by frame in ascending order. The constrained search takes the best end row
 * within a window, while the multiple search runs one state per keyword over a shared pass of the
 * rows and tests each frame once its successor is known. Both divide scores by the number of
 * non-wildcard tokens, so keywords of different lengths can be compared.
 */
#include "Sonmark/Vocabulary/CtcDPAlgorithm.h"

#include <algorithm>
#include <limits>

#include "Sonmark/Vocabulary/ContextBiasingConstants.h"

namespace sonmark {
namespace {

// Marks a prefix that has not been matched. It is finite, and adding a log probability of ordinary
// size rounds back to the same value, so an unmatched prefix cannot look better by being extended.
constexpr float kLowest = std::numeric_limits<float>::lowest();
// Returned as the score when a window cannot hold the tokens at all.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// One row of the programme and its successor; advance() computes row t = frame + 1 from row t.
class ProgrammeRow {
 public:
  ProgrammeRow(std::span<const std::int64_t> tokens, std::size_t columns)
      : tokens_(tokens),
        columns_(static_cast<std::int64_t>(columns)),
        previous_(tokens.size() + 1, kLowest),
        current_(tokens.size() + 1, kLowest),
        previousBack_(tokens.size() + 1, 0),
        currentBack_(tokens.size() + 1, 0),
        previousLast_(tokens.size() + 1, 0),
        currentLast_(tokens.size() + 1, 0) {
    // The empty prefix scores 0 in both buffers. advance() never writes column 0, so this survives
    // the swaps and a match may begin at any frame without cost.
    previous_[0] = current_[0] = 0.0f;
  }

  // Each column reads only the previous row, so one frame can extend a match by one token at most,
  // wildcards included. For tokens 5 and 7, a first frame with -0.1 for token 5 sets column 1 to
  // -0.1 and leaves column 2 at kLowest; a second frame with -0.2 for token 7 brings column 2 to
  // about -0.3.
  void advance(const float* row, std::int64_t frame) {
    for (std::size_t j = 0; j < tokens_.size(); ++j) {
      const std::int64_t id = tokens_[j];
      bool updated;
      // A wildcard reads nothing from the row and costs nothing: it takes the better of the prefix
      // before it and its own earlier value. On a tie the column still counts as updated.
      if (id == ContextBiasingConstants::wildcardTokenId) {
        const float a = previous_[j];
        const float b = previous_[j + 1];
        current_[j + 1] = a <= b ? b : a;
        updated = current_[j + 1] == a;
      } else if (id >= 0 && id < columns_) {
        const float e = row[id];
        const float advance = e + previous_[j];
        const float repeat = e + previous_[j + 1];
        const float candidate = advance <= repeat ? repeat : advance;
        // The earlier value is kept unless this frame strictly improves on it, so a match already
        // completed keeps its score over later frames.
        updated = previous_[j + 1] < candidate;
        current_[j + 1] = updated ? candidate : previous_[j + 1];
      } else {
        // Cannot match: the column keeps its initial values.
        current_[j + 1] = kLowest;
        currentBack_[j + 1] = 0;
        currentLast_[j + 1] = 0;
        continue;
      }
      // An update stamps the column with this frame and the one after it; otherwise the stamps
      // belonging to the kept value are carried along.
      currentBack_[j + 1] = updated ? frame : previousBack_[j + 1];
      currentLast_[j + 1] = updated ? frame + 1 : previousLast_[j + 1];
    }
    // Swapped only after the whole row is done, since each column needs the old value of its left
    // neighbour. The accessors below read previous_, now the newest row; the stale buffer is
    // overwritten from column 1 on by the next call.
    std::swap(previous_, current_);
    std::swap(previousBack_, currentBack_);
    std::swap(previousLast_, currentLast_);
  }

  // The row computed last, and its last column.
  const std::vector<float>& values() const { return previous_; }
  const std::vector<std::int64_t>& backtracks() const { return previousBack_; }
  const std::vector<std::int64_t>& lastMatches() const { return previousLast_; }
  float value() const { return previous_.back(); }
  std::int64_t backtrack() const { return previousBack_.back(); }
  std::int64_t lastMatch() const { return previousLast_.back(); }

 private:
  // Borrowed, not copied: the token storage must outlive this object.
  std::span<const std::int64_t> tokens_;
  std::int64_t columns_;
  std::vector<float> previous_, current_;
  std::vector<std::int64_t> previousBack_, currentBack_, previousLast_, currentLast_;
};

// The last column of the programme over rows [firstRow, firstRow + rowCount): only it decides a
// search, so one row of state is kept instead of the whole tables.
struct LastColumn {
  std::vector<float> dp;  // rowCount + 1 values
  std::vector<std::int64_t> backtrack;
  std::vector<std::int64_t> lastMatch;
};

LastColumn fillLastColumn(const LogProbMatrix& logProbs, std::size_t firstRow, std::size_t rowCount,
                          std::span<const std::int64_t> tokens) {
  ProgrammeRow programme(tokens, logProbs.columns());
  LastColumn column{std::vector<float>(rowCount + 1, kLowest), std::vector<std::int64_t>(rowCount + 1, 0),
                    std::vector<std::int64_t>(rowCount + 1, 0)};
  for (std::size_t t = 1; t <= rowCount; ++t) {
    // Frames are counted from firstRow, so the stamps are relative to it and the caller has to add
    // the offset. Entry 0 stands for no rows read and keeps its initial values.
    programme.advance(logProbs.row(firstRow + t - 1).data(), static_cast<std::int64_t>(t - 1));
    column.dp[t] = programme.value();
    column.backtrack[t] = programme.backtrack();
    column.lastMatch[t] = programme.lastMatch();
  }
  return column;
}

// One keyword's multiple search, fed one row at a time: it keeps one row of the programme and
// decides each frame's peak test as soon as the next frame's value is known, so many keywords
// can share a pass over the rows while each row is in cache.
class MultipleSearch {
 public:
  MultipleSearch(std::span<const std::int64_t> tokens, std::size_t columns, float minScore)
      : programme_(tokens, columns), tokenCount_(tokens.size()), minScore_(minScore) {
    const std::int64_t count = CtcDPAlgorithm::nonWildcardCount(tokens);
    // Wildcards alone would give a count of 0, so the divisor falls back to 1. With three other
    // tokens, a total of -6 becomes -2.
    divisor_ = count == 0 ? 1.0f : static_cast<float>(count);
  }

  // Row t = frame + 1 of the programme.
  void advance(const float* row, std::int64_t frame) {
    programme_.advance(row, frame);
    observe(static_cast<std::size_t>(frame + 1), programme_.value(), programme_.backtrack(), programme_.lastMatch());
  }

  // After the last row: the frame still waiting for its successor, then the fallback.
  std::vector<CtcDPAlgorithm::SpotResult> finish() {
    // kLowest as successor lets the final frame count as higher than what follows it. The best
    // frame seen is used only if no frame was reported and it reaches the minimum.
    if (waiting_) decide(kLowest);
    if (results_.empty() && best_ >= minScore_) results_.push_back({best_, bestBack_, bestLast_});
    // The results are moved out, so this is to be called once.
    return std::move(results_);
  }

 private:
  void observe(std::size_t t, float value, std::int64_t back, std::int64_t last) {
    // Fewer rows than tokens cannot hold a complete match.
    if (t < tokenCount_) return;
    const float x = value / divisor_;
    // x is the successor of the waiting frame, so that frame must be decided before its fields are
    // overwritten below.
    if (waiting_) decide(x);
    // Strictly greater, so the earliest of equally good frames is kept.
    if (value / divisor_ > best_) {
      best_ = value / divisor_;
      bestBack_ = back;
      bestLast_ = last;
    }
    // The first frame observed has no predecessor; kLowest makes it pass the comparison with the
    // frame before.
    waitingPrevious_ = waiting_ ? waitingValue_ : kLowest;
    waiting_ = true;
    waitingValue_ = x;
    waitingBack_ = back;
    waitingLast_ = last;
  }

  void decide(float next) {
    // Equality is allowed before but not after, so a plateau is reported once, at its last frame:
    // for -2, -1, -1 and then finish(), only the second -1 qualifies.
    if (waitingPrevious_ <= waitingValue_ && next < waitingValue_ && waitingValue_ >= minScore_) {
      results_.push_back({waitingValue_, waitingBack_, waitingLast_});
    }
  }

  ProgrammeRow programme_;
  std::size_t tokenCount_;
  float minScore_;
  float divisor_ = 1.0f;
  bool waiting_ = false;
  float waitingPrevious_ = kLowest;
  float waitingValue_ = kLowest;
  std::int64_t waitingBack_ = 0, waitingLast_ = 0;
  float best_ = kLowest;
  std::int64_t bestBack_ = 0, bestLast_ = 0;
  std::vector<CtcDPAlgorithm::SpotResult> results_;
};

// Relies on the sort by start frame, so a result need only be compared with the last merged one.
// Results that merely touch are joined as well: score -1 over 2 to 5 and score -3 over 5 to 8
// become score -1 over 2 to 8.
std::vector<CtcDPAlgorithm::SpotResult> mergeOverlapping(std::vector<CtcDPAlgorithm::SpotResult> results) {
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
  std::vector<CtcDPAlgorithm::SpotResult> merged;
  for (const auto& result : results) {
    if (merged.empty() || merged.back().endFrame < result.startFrame) {
      merged.push_back(result);
      continue;
    }
    auto& last = merged.back();
    // The start comes from the better-scoring of the two, the earlier one on a tie, and has to be
    // read before last is overwritten. Had the second result above scored -0.5, the merged one
    // would run from 5 to 8.
    const std::int64_t startFrame = last.score >= result.score ? last.startFrame : result.startFrame;
    last = {std::max(last.score, result.score), startFrame, std::max(last.endFrame, result.endFrame)};
  }
  return merged;
}

}  // namespace

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const LogProbMatrix& logProbs,
                                                   std::span<const std::int64_t> tokens) {
  const std::size_t rows = logProbs.rows();
  const std::size_t n = tokens.size();
  Tables tables{std::vector<std::vector<float>>(rows + 1, std::vector<float>(n + 1, kLowest)),
                std::vector<std::vector<std::int64_t>>(rows + 1, std::vector<std::int64_t>(n + 1, 0)),
                std::vector<std::vector<std::int64_t>>(rows + 1, std::vector<std::int64_t>(n + 1, 0))};
  // Row 0 is never produced by advance(), so its empty prefix is set here by hand.
  tables.dp[0][0] = 0.0f;
  ProgrammeRow programme(tokens, logProbs.columns());
  for (std::size_t t = 1; t <= rows; ++t) {
    programme.advance(logProbs.row(t - 1).data(), static_cast<std::int64_t>(t - 1));
    // Copied, because the programme reuses its buffers for the next row.
    tables.dp[t] = programme.values();
    tables.backtrack[t] = programme.backtracks();
    tables.lastMatch[t] = programme.lastMatches();
  }
  return tables;
}

std::int64_t CtcDPAlgorithm::nonWildcardCount(std::span<const std::int64_t> tokens) {
  return std::count_if(tokens.begin(), tokens.end(),
                       [](std::int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; });
}

CtcDPAlgorithm::SpotResult CtcDPAlgorithm::ctcWordSpotConstrained(const LogProbMatrix& logProbs,
                                                                  std::span<const std::int64_t> tokens,
                                                                  std::int64_t searchStartFrame,
                                                                  std::int64_t searchEndFrame) {
  const auto total = static_cast<std::int64_t>(logProbs.rows());
  // The window is cut to the matrix: with 100 rows, a search from -5 to 40 covers 0 to 40. A
  // window that is empty or shorter than the token sequence gives minus infinity, with both frames
  // at its start.
  const std::int64_t start = std::max<std::int64_t>(0, searchStartFrame);
  const std::int64_t end = std::min(searchEndFrame, total);
  const auto n = static_cast<std::int64_t>(tokens.size());
  if (n == 0 || end <= start || end - start < n) return {kNegativeInfinity, start, start};
  const auto rows = static_cast<std::size_t>(end - start);
  const LastColumn column = fillLastColumn(logProbs, static_cast<std::size_t>(start), rows, tokens);
  float best = kLowest;
  std::size_t bestT = 0;
  for (std::size_t t = static_cast<std::size_t>(n); t <= rows; ++t) {
    // Ties go to the earliest row. If no row beats kLowest, bestT stays 0 and both frames come out
    // as start.
    if (column.dp[t] > best) {
      best = column.dp[t];
      bestT = t;
    }
  }
  const std::int64_t count = nonWildcardCount(tokens);
  const float score = count >= 1 ? best / static_cast<float>(count) : best;
  return {score, start + column.backtrack[bestT], start + column.lastMatch[bestT]};
}

std::vector<CtcDPAlgorithm::SpotResult> CtcDPAlgorithm::ctcWordSpotMultiple(const LogProbMatrix& logProbs,
                                                                            std::span<const std::int64_t> tokens,
                                                                            float minScore, bool mergeOverlap) {
  // The temporary keyword list lives until the end of this statement, so the spans into it stay
  // valid throughout the search. The batch returns one entry per keyword, even for an empty one,
  // so front() always exists.
  return ctcWordSpotMultipleBatch(logProbs, {{tokens.begin(), tokens.end()}}, {minScore}, mergeOverlap).front();
}

std::vector<std::vector<CtcDPAlgorithm::SpotResult>> CtcDPAlgorithm::ctcWordSpotMultipleBatch(
    const LogProbMatrix& logProbs, const std::vector<std::vector<std::int64_t>>& keywords,
    const std::vector<float>& minScores, bool mergeOverlap) {
  // Every keyword keeps its own slot, left empty when it is skipped; owners maps each running
  // search back to that slot.
  std::vector<std::vector<SpotResult>> results(keywords.size());
  std::vector<MultipleSearch> searches;
  std::vector<std::size_t> owners;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const std::size_t n = keywords[k].size();
    if (n == 0 || logProbs.rows() == 0 || logProbs.rows() < n) continue;
    // The search holds a span into keywords[k], and minScores must have an entry at the same
    // index.
    searches.emplace_back(keywords[k], logProbs.columns(), minScores[k]);
    owners.push_back(k);
  }
  if (searches.empty()) return results;
  for (std::size_t t = 0; t < logProbs.rows(); ++t) {
    const float* row = logProbs.row(t).data();
    for (auto& search : searches) search.advance(row, static_cast<std::int64_t>(t));
  }
  for (std::size_t s = 0; s < searches.size(); ++s) {
    auto found = searches[s].finish();
    results[owners[s]] = mergeOverlap ? mergeOverlapping(std::move(found)) : std::move(found);
  }
  return results;
}

}  // namespace sonmark
