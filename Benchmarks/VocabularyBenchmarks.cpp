// Constrained word spotting of 1000 terms over a 10-minute matrix against a straightforward
// reference (full tables, term by term), the BK-tree against a brute-force scan, and
// pronunciation matching against a naive loop of dot products.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Sonmark/Vocabulary/BKTree.h"
#include "Sonmark/Vocabulary/CtcDPAlgorithm.h"
#include "Sonmark/Vocabulary/PronunciationMatching.h"

using namespace sonmark;

namespace {

// The ten minutes of audio at 7500 frames make 80 ms a frame (600 s / 7500).
constexpr std::size_t kFrames = 7500;
constexpr std::size_t kTokens = 1025;

// The matrix is built on the first call and then shared by the timed runs and the result check.
// The fixed seed gives both word spotters the same input in every run.
const LogProbMatrix& matrix() {
  static const LogProbMatrix logProbs = [] {
    std::mt19937 random(42);
    std::normal_distribution<float> logit(0.0f, 3.0f);
    LogProbMatrix out(kFrames, kTokens);
    for (std::size_t t = 0; t < kFrames; ++t) {
      auto row = out.row(t);
      float maximum = -std::numeric_limits<float>::infinity();
      // The row's maximum is found while drawing and subtracted before std::exp, so the largest
      // term is exp(0) = 1 and the sum cannot overflow.
      for (float& x : row) maximum = std::max(maximum, x = logit(random));
      float sum = 0.0f;
      for (const float x : row) sum += std::exp(x - maximum);
      const float logSum = std::log(sum);
      // Subtracting the logarithm of the sum makes this a log-softmax: the exponentials of a row
      // add up to 1, apart from rounding.
      for (float& x : row) x = x - maximum - logSum;
    }
    return out;
  }();
  return logProbs;
}

// A fixed set of 1000 random terms. The check compares results by position in this list, so its
// order must stay the same between calls.
const std::vector<std::vector<std::int64_t>>& terms() {
  static const std::vector<std::vector<std::int64_t>> list = [] {
    std::mt19937 random(7);
    std::vector<std::vector<std::int64_t>> out;
    for (int k = 0; k < 1000; ++k) {
      // The remainder is 0 to 3, so a term has 3 to 6 tokens.
      std::vector<std::int64_t> ids(3 + random() % 4);
      // Ids run from 0 to 1023; the last column of the matrix, 1024, is never drawn. An id may
      // repeat within a term.
      for (auto& id : ids) id = static_cast<std::int64_t>(random() % (kTokens - 1));
      out.push_back(ids);
    }
    return out;
  }();
  return list;
}

// The reference: the full tables of every term, then the search over the last column.
std::vector<CtcDPAlgorithm::SpotResult> referenceSpot(const LogProbMatrix& logProbs, const std::vector<std::int64_t>& tokens,
                                                      float minScore) {
  // Column n of the tables covers the whole term, so dp[t][n] is the score of a match that ends
  // with the first t frames. The tables have one row more than the matrix, which is why t may
  // equal rows.
  const auto tables = CtcDPAlgorithm::fillDPTable(logProbs, tokens);
  const std::size_t n = tokens.size();
  const std::size_t rows = logProbs.rows();
  // Dividing by this count turns the summed score into an average, so one minimum score can serve
  // terms of different lengths.
  const float c = static_cast<float>(CtcDPAlgorithm::nonWildcardCount(tokens));
  const float lowest = std::numeric_limits<float>::lowest();
  std::vector<CtcDPAlgorithm::SpotResult> results;
  // The search starts at n because a term of n tokens is not looked for in fewer than n frames.
  for (std::size_t t = n; t <= rows; ++t) {
    const float x = tables.dp[t][n] / c;
    // Beyond either end of the column the neighbour counts as the lowest float, so the first and
    // last positions can be peaks too.
    const float p = t > n ? tables.dp[t - 1][n] / c : lowest;
    const float q = t < rows ? tables.dp[t + 1][n] / c : lowest;
    // A result is a local peak. With <= on the left and < on the right, a plateau gives one
    // result, its last position: for scores -3, -2, -2, -3 the first -2 fails q < x and the second
    // passes.
    if (p <= x && q < x && x >= minScore) results.push_back({x, tables.backtrack[t][n], tables.lastMatch[t][n]});
  }
  return results;
}

void BM_WordSpotting_Sonmark(benchmark::State& state) {
  const auto& logProbs = matrix();
  for (auto _ : state) {
    // A threshold of -1e30 lets practically any peak through, so the work is not cut down by the
    // score.
    const std::vector<float> thresholds(terms().size(), -1e30f);
    benchmark::DoNotOptimize(CtcDPAlgorithm::ctcWordSpotMultipleBatch(logProbs, terms(), thresholds, true));
  }
}

void BM_WordSpotting_Reference(benchmark::State& state) {
  const auto& logProbs = matrix();
  for (auto _ : state) {
    std::size_t found = 0;
    // The results are reduced to a count that DoNotOptimize consumes, so the compiler cannot drop
    // the searches.
    for (const auto& tokens : terms()) found += referenceSpot(logProbs, tokens, -1e30f).size();
    benchmark::DoNotOptimize(found);
  }
}

// Pronounceable terms: consonant-vowel syllables.
std::string pronounceable(std::mt19937& random) {
  static const std::string consonants = "bcdfghjklmnprstvz";
  static const std::string vowels = "aeiou";
  std::string word;
  // Two to four syllables of two letters give words of 4 to 8 letters. There are 17 * 5 = 85
  // syllables and so only 7225 words of two syllables, which means that a large vocabulary holds
  // duplicates.
  const int syllables = 2 + static_cast<int>(random() % 3);
  for (int k = 0; k < syllables; ++k) {
    word += consonants[random() % consonants.size()];
    word += vowels[random() % vowels.size()];
  }
  return word;
}

struct TreeData {
  std::vector<CustomVocabularyTerm> vocabulary;
  std::vector<std::string> queries;
  // An empty tree holds the place until treeData() assigns the one built from the finished
  // vocabulary.
  BKTree tree{{}};
};

const TreeData& treeData() {
  static const TreeData data = [] {
    std::mt19937 random(11);
    TreeData out;
    // Vocabulary and queries come from one generator in this order, so changing the number of
    // terms changes the queries as well.
    for (int k = 0; k < 10000; ++k) out.vocabulary.emplace_back(pronounceable(random));
    for (int k = 0; k < 1000; ++k) out.queries.push_back(pronounceable(random));
    out.tree = BKTree(out.vocabulary);
    return out;
  }();
  return data;
}

void BM_BKTree_Search(benchmark::State& state) {
  const auto& data = treeData();
  for (auto _ : state) {
    std::size_t found = 0;
    // state.range(0) is the search radius given by Arg() at registration.
    for (const auto& query : data.queries) found += data.tree.search(query, state.range(0)).size();
    benchmark::DoNotOptimize(found);
  }
}

void BM_BKTree_BruteForce(benchmark::State& state) {
  const auto& data = treeData();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& query : data.queries) {
      for (const auto& term : data.vocabulary) {
        // The comparison adds 1 for a term within the radius and 0 otherwise. Every pair is
        // measured in full, 10 million distances per iteration.
        found += StringUtils::levenshteinDistance(query, term.textLowercased) <= state.range(0);
      }
    }
    benchmark::DoNotOptimize(found);
  }
}

// Pronunciation matching: 16 prototypes over 10 minutes of 1024-wide encoder frames.
struct MatcherData {
  EncoderFeatureSequence features;
  std::vector<PronunciationEmbedding> prototypes;
};

const MatcherData& matcherData() {
  static const MatcherData data = [] {
    std::mt19937 random(3);
    std::normal_distribution<float> value(0.0f, 1.0f);
    MatcherData out;
    out.features = {1024, 7500, 0.08, 0, 0, std::vector<float>(1024 * 7500)};
    for (float& x : out.features.values) x = value(random);
    // Prototypes pooled from stretches of the frames themselves, so some windows match.
    for (int k = 0; k < 16; ++k) {
      // Lengths cycle from 6 to 12 frames: k = 0 gives 6, k = 6 gives 12 and k = 7 gives 6 again.
      const std::int64_t length = 6 + k % 7;
      // The largest start is 7487, and with the longest stretch of 12 frames it ends at 7499,
      // inside the 7500 frames.
      const std::int64_t start = static_cast<std::int64_t>(random() % (7500 - 12));
      out.prototypes.push_back(*PronunciationEmbeddingMatcher::embedding(out.features, FrameRange{start, start + length}));
    }
    return out;
  }();
  return data;
}

// The timed runs and the comparison share this threshold; the two result lists can only agree when
// both sides use the same one.
constexpr float kMatchThreshold = 0.5f;

// The reference: every window pooled again for every prototype, one dot product each.
std::vector<std::vector<PronunciationEmbeddingMatch>> naiveMatches() {
  const auto& data = matcherData();
  const auto hidden = static_cast<std::size_t>(data.features.hiddenSize);
  std::vector<std::vector<PronunciationEmbeddingMatch>> out(data.prototypes.size());
  std::vector<float> window(hidden);
  for (std::size_t p = 0; p < data.prototypes.size(); ++p) {
    // The window lengths come from the matcher itself, so both sides search the same set of
    // lengths.
    for (const std::int64_t length : PronunciationEmbeddingMatcher::nearbyWindowCounts(data.prototypes[p].sourceFrameCount)) {
      // Ranges are half-open, so the last window ends exactly at frameCount. A length above
      // frameCount gives no window.
      for (std::int64_t start = 0; start + length <= data.features.frameCount; ++start) {
        std::fill(window.begin(), window.end(), 0.0f);
        for (std::int64_t f = start; f < start + length; ++f) {
          const auto frame = data.features.frame(f);
          // Frames are summed, not averaged: scaling the window to unit length afterwards cancels
          // any division by its length.
          for (std::size_t d = 0; d < hidden; ++d) window[d] += frame[d];
        }
        float norm = 0.0f;
        for (const float x : window) norm += x * x;
        // Written as a negation so that a NaN norm is skipped along with zero, which has no
        // direction to compare.
        if (!(norm > 0.0f)) continue;
        const float scale = 1.0f / std::sqrt(norm);
        float score = 0.0f;
        for (std::size_t d = 0; d < hidden; ++d) score += data.prototypes[p].values[d] * window[d] * scale;
        if (score >= kMatchThreshold) out[p].push_back({score, {start, start + length}});
      }
    }
    auto& list = out[p];
    // Best score first, then the earlier start, then the shorter window. The order decides which
    // of two overlapping windows survives below, so ties must be settled the same way on each run.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.frameRange.lower != b.frameRange.lower) return a.frameRange.lower < b.frameRange.lower;
      return a.frameRange.upper - a.frameRange.lower < b.frameRange.upper - b.frameRange.lower;
    });
    std::vector<PronunciationEmbeddingMatch> kept;
    // Greedy selection: a window stays only if it overlaps none of the better ones already kept.
    // Windows of all lengths compete within one prototype, while prototypes do not affect each
    // other. Touching ranges do not overlap: [10, 16) and [16, 22) both stay, but [15, 21) falls
    // to a better [10, 16).
    for (const auto& match : list) {
      const bool overlapping = std::any_of(kept.begin(), kept.end(), [&](const auto& other) {
        return match.frameRange.lower < other.frameRange.upper && other.frameRange.lower < match.frameRange.upper;
      });
      if (!overlapping) kept.push_back(match);
    }
    list = std::move(kept);
  }
  return out;
}

void BM_PronunciationMatches_Sonmark(benchmark::State& state) {
  const auto& data = matcherData();
  for (auto _ : state) {
    // The arguments are the same as in matcherResultsMatch(), so the work that is timed is also
    // the work that is checked.
    benchmark::DoNotOptimize(
        PronunciationEmbeddingMatcher::allMatches(data.prototypes, data.features, kMatchThreshold, std::nullopt, 1));
  }
}

void BM_PronunciationMatches_Naive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(naiveMatches());
}

// Compares the lists position by position, so the order of the matches must agree too. Frame
// ranges must be equal, while scores may differ by 1e-5 because summing floats in another order
// rounds differently.
bool matcherResultsMatch() {
  const auto& data = matcherData();
  const auto ours = PronunciationEmbeddingMatcher::allMatches(data.prototypes, data.features, kMatchThreshold, std::nullopt, 1);
  const auto naive = naiveMatches();
  for (std::size_t p = 0; p < ours.size(); ++p) {
    if (ours[p].size() != naive[p].size()) return false;
    for (std::size_t k = 0; k < ours[p].size(); ++k) {
      if (!(ours[p][k].frameRange == naive[p][k].frameRange) || std::fabs(ours[p][k].score - naive[p][k].score) > 1e-5f) {
        return false;
      }
    }
  }
  return true;
}

// Iterations() and Arg() become part of the reported name, as in
// "BM_BKTree_Search/2/iterations:3". main() looks the times up by these names, so a change here
// needs the same change there.
BENCHMARK(BM_PronunciationMatches_Sonmark)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PronunciationMatches_Naive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WordSpotting_Sonmark)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WordSpotting_Reference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BKTree_Search)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BKTree_BruteForce)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Prints to the console as usual and also keeps the time per iteration under each benchmark's
// name, for the ratios main() prints.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows such as means are left out, and a run without iterations would divide by
      // zero.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The accumulated time is in seconds whatever unit the benchmark displays, hence the
        // factor 1e3 in main() for milliseconds.
        seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }
  std::map<std::string, double> seconds;
};

// Results must be exactly equal, scores included, and in the same order; there is no tolerance
// here as there is for the pronunciation scores.
bool spottingResultsMatch() {
  const std::vector<float> thresholds(terms().size(), -1e30f);
  const auto ours = CtcDPAlgorithm::ctcWordSpotMultipleBatch(matrix(), terms(), thresholds, false);
  for (std::size_t k = 0; k < terms().size(); ++k) {
    if (ours[k] != referenceSpot(matrix(), terms()[k], -1e30f)) return false;
  }
  return true;
}

// Compares tree and scan for each query. visitedShare is set only when all queries agree; after a
// difference the caller's value stays as it was.
bool treeResultsMatch(std::int64_t radius, double& visitedShare) {
  const auto& data = treeData();
  std::size_t visited = 0;
  for (const auto& query : data.queries) {
    std::size_t nodes = 0;
    // Multisets ignore the order of results but count duplicates, so a repeated term that the tree
    // returns too few times shows up as a difference.
    std::multiset<std::string> fromTree, fromScan;
    for (const auto& result : data.tree.search(query, radius, &nodes)) fromTree.insert(result.normalizedText);
    visited += nodes;
    for (const auto& term : data.vocabulary) {
      if (StringUtils::levenshteinDistance(query, term.textLowercased) <= radius) fromScan.insert(term.textLowercased);
    }
    if (fromTree != fromScan) return false;
  }
  // The share is taken of all query and term pairs, 1000 * 10000: 2.5 million visited nodes would
  // give 0.25.
  visitedShare = static_cast<double>(visited) / static_cast<double>(data.queries.size() * data.vocabulary.size());
  return true;
}

}  // namespace

// Runs the benchmarks first and compares results afterwards, so the checks add nothing to the
// measured times.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  const std::string ours = "BM_WordSpotting_Sonmark/iterations:3";
  const std::string reference = "BM_WordSpotting_Reference/iterations:3";
  // A command-line filter may have left out either run. The count() tests also come before
  // operator[], which would insert a missing name with time 0.
  if (s.count(ours) && s.count(reference)) {
    std::printf("word spotting, 1000 terms x 7500 frames: ours %.1f ms, reference %.1f ms, %.2fx faster (goal 3x); "
                "results %s\n",
                s[ours] * 1e3, s[reference] * 1e3, s[reference] / s[ours],
                spottingResultsMatch() ? "identical" : "DIFFER");
  }
  if (s.count("BM_BKTree_BruteForce/1/iterations:1")) {
    // The scan is timed only at radius 1, and that time is the divisor for all three radii.
    const double brute = s["BM_BKTree_BruteForce/1/iterations:1"];
    for (int radius = 1; radius <= 3; ++radius) {
      const std::string name = "BM_BKTree_Search/" + std::to_string(radius) + "/iterations:3";
      double share = 0.0;
      // The call must come before printf because it fills share, which is printed along with its
      // result.
      const bool same = treeResultsMatch(radius, share);
      std::printf("BK-tree radius %d: %.3f of the brute-force time at radius 1 (goal at radius 1: at most 0.25), "
                  "%.3f of the nodes visited, results %s\n",
                  radius, s.count(name) ? s[name] / brute : 0.0, share, same ? "identical" : "DIFFER");
    }
  }
  const std::string matcher = "BM_PronunciationMatches_Sonmark/iterations:3";
  const std::string naive = "BM_PronunciationMatches_Naive/iterations:1";
  if (s.count(matcher) && s.count(naive)) {
    std::printf("pronunciation matches, 16 prototypes x 7500 frames: ours %.1f ms, naive %.1f ms, %.2fx faster "
                "(goal 3x); matches %s\n",
                s[matcher] * 1e3, s[naive] * 1e3, s[naive] / s[matcher], matcherResultsMatch() ? "identical" : "DIFFER");
  }
  benchmark::Shutdown();
  return 0;
}
