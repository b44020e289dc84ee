#include "Sonmark/Vocabulary/CtcDPAlgorithm.h"

#include <algorithm>
#include <limits>

#include "Sonmark/Vocabulary/ContextBiasingConstants.h"

namespace sonmark {
namespace {

constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// The last column of the programme, frame by frame: only it decides a search, so one row of
// state is kept instead of the whole tables.
struct LastColumn {
  std::vector<float> dp;  // T' + 1 values
  std::vector<std::int64_t> backtrack;
  std::vector<std::int64_t> lastMatch;
};

LastColumn fillLastColumn(const LogProbMatrix& logProbs, std::size_t firstRow, std::size_t rowCount,
                          std::span<const std::int64_t> tokens) {
  const std::size_t n = tokens.size();
  const auto columns = static_cast<std::int64_t>(logProbs.columns());
  std::vector<float> previous(n + 1, kLowest), current(n + 1, kLowest);
  std::vector<std::int64_t> previousBack(n + 1, 0), currentBack(n + 1, 0);
  std::vector<std::int64_t> previousLast(n + 1, 0), currentLast(n + 1, 0);
  previous[0] = current[0] = 0.0f;
  LastColumn column{std::vector<float>(rowCount + 1, kLowest), std::vector<std::int64_t>(rowCount + 1, 0),
                    std::vector<std::int64_t>(rowCount + 1, 0)};
  for (std::size_t t = 1; t <= rowCount; ++t) {
    const float* row = logProbs.row(firstRow + t - 1).data();
    const auto frame = static_cast<std::int64_t>(t - 1);
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t id = tokens[j];
      bool updated = false;
      if (id == ContextBiasingConstants::wildcardTokenId) {
        const float a = previous[j];
        const float b = previous[j + 1];
        current[j + 1] = a <= b ? b : a;
        updated = current[j + 1] == a;
      } else if (id >= 0 && id < columns) {
        const float e = row[id];
        const float advance = e + previous[j];
        const float repeat = e + previous[j + 1];
        const float candidate = advance <= repeat ? repeat : advance;
        updated = previous[j + 1] < candidate;
        current[j + 1] = updated ? candidate : previous[j + 1];
      } else {
        // Cannot match: the column keeps its initial values.
        current[j + 1] = kLowest;
        currentBack[j + 1] = 0;
        currentLast[j + 1] = 0;
        continue;
      }
      currentBack[j + 1] = updated ? frame : previousBack[j + 1];
      currentLast[j + 1] = updated ? frame + 1 : previousLast[j + 1];
    }
    column.dp[t] = current[n];
    column.backtrack[t] = currentBack[n];
    column.lastMatch[t] = currentLast[n];
    std::swap(previous, current);
    std::swap(previousBack, currentBack);
    std::swap(previousLast, currentLast);
  }
  return column;
}

// One keyword's multiple search, fed one row at a time: it keeps one row of the programme and
// decides each frame's peak test as soon as the next frame's value is known, so many keywords
// can share a pass over the rows while each row is in cache.
class MultipleSearch {
 public:
  MultipleSearch(std::span<const std::int64_t> tokens, std::size_t columns, float minScore)
      : tokens_(tokens),
        columns_(static_cast<std::int64_t>(columns)),
        minScore_(minScore),
        previous_(tokens.size() + 1, kLowest),
        current_(tokens.size() + 1, kLowest),
        previousBack_(tokens.size() + 1, 0),
        currentBack_(tokens.size() + 1, 0),
        previousLast_(tokens.size() + 1, 0),
        currentLast_(tokens.size() + 1, 0) {
    const std::int64_t count = CtcDPAlgorithm::nonWildcardCount(tokens);
    divisor_ = count == 0 ? 1.0f : static_cast<float>(count);
    previous_[0] = current_[0] = 0.0f;
  }

  // Row t = frame + 1 of the programme.
  void advance(const float* row, std::int64_t frame) {
    const std::size_t n = tokens_.size();
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t id = tokens_[j];
      bool updated;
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
        updated = previous_[j + 1] < candidate;
        current_[j + 1] = updated ? candidate : previous_[j + 1];
      } else {
        current_[j + 1] = kLowest;
        currentBack_[j + 1] = 0;
        currentLast_[j + 1] = 0;
        continue;
      }
      currentBack_[j + 1] = updated ? frame : previousBack_[j + 1];
      currentLast_[j + 1] = updated ? frame + 1 : previousLast_[j + 1];
    }
    std::swap(previous_, current_);
    std::swap(previousBack_, currentBack_);
    std::swap(previousLast_, currentLast_);
    observe(static_cast<std::size_t>(frame + 1), previous_[n], previousBack_[n], previousLast_[n]);
  }

  // After the last row: the frame still waiting for its successor, then the fallback.
  std::vector<CtcDPAlgorithm::SpotResult> finish() {
    if (waiting_) decide(kLowest);
    if (results_.empty() && best_ >= minScore_) results_.push_back({best_, bestBack_, bestLast_});
    return std::move(results_);
  }

 private:
  void observe(std::size_t t, float value, std::int64_t back, std::int64_t last) {
    if (t < tokens_.size()) return;
    const float x = value / divisor_;
    if (waiting_) decide(x);
    if (value / divisor_ > best_) {
      best_ = value / divisor_;
      bestBack_ = back;
      bestLast_ = last;
    }
    waitingPrevious_ = waiting_ ? waitingValue_ : kLowest;
    waiting_ = true;
    waitingValue_ = x;
    waitingBack_ = back;
    waitingLast_ = last;
  }

  void decide(float next) {
    if (waitingPrevious_ <= waitingValue_ && next < waitingValue_ && waitingValue_ >= minScore_) {
      results_.push_back({waitingValue_, waitingBack_, waitingLast_});
    }
  }

  std::span<const std::int64_t> tokens_;
  std::int64_t columns_;
  float minScore_;
  float divisor_ = 1.0f;
  std::vector<float> previous_, current_;
  std::vector<std::int64_t> previousBack_, currentBack_, previousLast_, currentLast_;
  bool waiting_ = false;
  float waitingPrevious_ = kLowest;
  float waitingValue_ = kLowest;
  std::int64_t waitingBack_ = 0, waitingLast_ = 0;
  float best_ = kLowest;
  std::int64_t bestBack_ = 0, bestLast_ = 0;
  std::vector<CtcDPAlgorithm::SpotResult> results_;
};

std::vector<CtcDPAlgorithm::SpotResult> mergeOverlapping(std::vector<CtcDPAlgorithm::SpotResult> results) {
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
  std::vector<CtcDPAlgorithm::SpotResult> merged;
  for (const auto& result : results) {
    if (merged.empty() || merged.back().endFrame < result.startFrame) {
      merged.push_back(result);
      continue;
    }
    auto& last = merged.back();
    const std::int64_t startFrame = last.score >= result.score ? last.startFrame : result.startFrame;
    last = {std::max(last.score, result.score), startFrame, std::max(last.endFrame, result.endFrame)};
  }
  return merged;
}

}  // namespace

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const LogProbMatrix& logProbs,
                                                   std::span<const std::int64_t> tokens) {
  const std::size_t t = logProbs.rows();
  const std::size_t n = tokens.size();
  const auto columns = static_cast<std::int64_t>(logProbs.columns());
  Tables tables{std::vector<std::vector<float>>(t + 1, std::vector<float>(n + 1, kLowest)),
                std::vector<std::vector<std::int64_t>>(t + 1, std::vector<std::int64_t>(n + 1, 0)),
                std::vector<std::vector<std::int64_t>>(t + 1, std::vector<std::int64_t>(n + 1, 0))};
  for (auto& row : tables.dp) row[0] = 0.0f;
  auto& dp = tables.dp;
  auto& back = tables.backtrack;
  auto& last = tables.lastMatch;
  for (std::size_t i = 1; i <= t; ++i) {
    const auto row = logProbs.row(i - 1);
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t id = tokens[j];
      if (id == ContextBiasingConstants::wildcardTokenId) {
        const float a = dp[i - 1][j];
        const float b = dp[i - 1][j + 1];
        dp[i][j + 1] = a <= b ? b : a;
        if (dp[i][j + 1] == a) {
          back[i][j + 1] = static_cast<std::int64_t>(i - 1);
          last[i][j + 1] = static_cast<std::int64_t>(i);
        } else {
          back[i][j + 1] = back[i - 1][j + 1];
          last[i][j + 1] = last[i - 1][j + 1];
        }
      } else if (id >= 0 && id < columns) {
        const float e = row[static_cast<std::size_t>(id)];
        const float advance = e + dp[i - 1][j];
        const float repeat = e + dp[i - 1][j + 1];
        const float candidate = advance <= repeat ? repeat : advance;
        if (dp[i - 1][j + 1] < candidate) {
          dp[i][j + 1] = candidate;
          back[i][j + 1] = static_cast<std::int64_t>(i - 1);
          last[i][j + 1] = static_cast<std::int64_t>(i);
        } else {
          dp[i][j + 1] = dp[i - 1][j + 1];
          back[i][j + 1] = back[i - 1][j + 1];
          last[i][j + 1] = last[i - 1][j + 1];
        }
      }
    }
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
  const std::int64_t start = std::max<std::int64_t>(0, searchStartFrame);
  const std::int64_t end = std::min(searchEndFrame, total);
  const auto n = static_cast<std::int64_t>(tokens.size());
  if (n == 0 || end <= start || end - start < n) return {kNegativeInfinity, start, start};
  const auto rows = static_cast<std::size_t>(end - start);
  const LastColumn column = fillLastColumn(logProbs, static_cast<std::size_t>(start), rows, tokens);
  float best = kLowest;
  std::size_t bestT = 0;
  for (std::size_t t = static_cast<std::size_t>(n); t <= rows; ++t) {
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
  return ctcWordSpotMultipleBatch(logProbs, {{tokens.begin(), tokens.end()}}, {minScore}, mergeOverlap).front();
}

std::vector<std::vector<CtcDPAlgorithm::SpotResult>> CtcDPAlgorithm::ctcWordSpotMultipleBatch(
    const LogProbMatrix& logProbs, const std::vector<std::vector<std::int64_t>>& keywords,
    const std::vector<float>& minScores, bool mergeOverlap) {
  std::vector<std::vector<SpotResult>> results(keywords.size());
  std::vector<MultipleSearch> searches;
  std::vector<std::size_t> owners;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const std::size_t n = keywords[k].size();
    if (n == 0 || logProbs.rows() == 0 || logProbs.rows() < n) continue;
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
