// Fusing the token spans of a 60-minute recording (35 s windows overlapping by 5 s, one id per
// pooled frame at 12.5 frames a second) against a straightforward reference of the same rules:
// a vector-of-vectors table per overlap, qualities and midpoints recomputed in every
// comparison, a plain stable sort. Both must give identical spans; prints both times and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "AggregateReporter.h"
#include "Sonmark/ASR/Granite/GraniteChunking.h"

using namespace sonmark;

namespace {

// Measures how fast the library fuses the decoded spans of overlapping windows and first checks
// its answer. A seeded synthetic recording is built once and shared by both sides. The reference
// keeps what a single window heard, aligns the two readings of each overlap by their common ids,
// picks the better placed reading for everything in between, and sorts the result by time. The
// program compares both outputs before timing anything and stops with an error code if they
// differ.
struct Recording {
  std::vector<GraniteChunkWindow> chunks;
  std::vector<std::vector<GraniteTokenSpan>> decoded;
};

// Every window hears the same ids at the same times, except for a few frames it hears wrong.
Recording recording() {
  constexpr int64_t rate = 16000, windowSeconds = 35;
  constexpr double overlap = 5.0, frame = 1.0 / 12.5;
  Recording r;
  r.chunks = GraniteChunking::makeChunks(3600 * rate, rate, windowSeconds, overlap, 1.0);
  std::mt19937 generator(42);
  std::uniform_int_distribution<int64_t> token(1, 500);
  // The extra element leaves room for a window's start being rounded up to the next frame. The ids
  // are drawn before the windows are made, so all windows read from one shared truth.
  std::vector<int64_t> truth(static_cast<std::size_t>(3600.0 / frame) + 1);
  for (auto& id : truth) id = token(generator);
  std::bernoulli_distribution misheard(0.05);
  for (const auto& chunk : r.chunks) {
    std::vector<GraniteTokenSpan> spans;
    // Adding 0.5 rounds to the nearest frame instead of cutting down: a start of 30 s gives frame
    // 375 even if the division lands just below it.
    const auto first = static_cast<int64_t>(chunk.startSeconds() / frame + 0.5);
    // Cuts off a partial last frame: 35 s at 0.08 s a frame is 437.5, so the window gets 437
    // spans.
    const auto count = static_cast<int64_t>((chunk.endSeconds() - chunk.startSeconds()) / frame);
    for (int64_t k = 0; k < count; ++k) {
      // Errors are drawn separately for each window, so the two readings of an overlap disagree in
      // places and the alignment has real gaps to settle. The fixed seed makes them the same on
      // each run.
      const int64_t id = misheard(generator) ? token(generator) : truth[static_cast<std::size_t>(first + k)];
      const double start = chunk.startSeconds() + static_cast<double>(k) * frame;
      spans.push_back({id, id - 1, start, start + frame, chunk.index});
    }
    r.decoded.push_back(std::move(spans));
  }
  return r;
}

const Recording& data() {
  // Built on the first call, which main makes before any timing, and never deleted, so no
  // destructor runs at exit.
  static const Recording* instance = new Recording(recording());
  return *instance;
}

// The reference: the rules written the plain way.
namespace reference {

double midpoint(const GraniteTokenSpan& s) { return (s.startSeconds + s.endSeconds) * 0.5; }

// Rates how far a span's midpoint lies from the nearer window edge: 1 at the centre, 0 at an edge
// or outside. In a window from 0 to 35 s, a midpoint at 32.5 s gives 2.5 / 17.5 = 0.14. The lower
// bound on half avoids a division by zero for a window without length.
double quality(const GraniteTokenSpan& s, const GraniteChunkWindow& c) {
  const double half = std::max((c.endSeconds() - c.startSeconds()) * 0.5, 1e-6);
  return std::max(std::min(c.endSeconds() - midpoint(s), midpoint(s) - c.startSeconds()), 0.0) / half;
}

double average(const std::vector<GraniteTokenSpan>& spans, const GraniteChunkWindow& c) {
  if (spans.empty()) return 0.0;
  double sum = 0;
  for (const auto& s : spans) sum += quality(s, c);
  return sum / static_cast<double>(spans.size());
}

// Equal midpoints go to the lower chunk index, and spans equal in both keep the order they were
// inserted in. The comparison with the library's output depends on this order.
void sortSpans(std::vector<GraniteTokenSpan>& spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const GraniteTokenSpan& a, const GraniteTokenSpan& b) {
    return midpoint(a) < midpoint(b) || (midpoint(a) == midpoint(b) && a.chunkIndex < b.chunkIndex);
  });
}

// Finds a longest common subsequence of the two id lists and returns its index pairs, rising on
// both sides. table[i][j] holds the best length for the suffixes starting at i and j; the extra
// row and column of zeros stand for an empty suffix.
std::vector<std::pair<std::size_t, std::size_t>> anchors(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (a.empty() || b.empty()) return pairs;
  std::vector<std::vector<int>> table(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // Runs backwards because each cell reads the row below and the column to the right. Testing
  // before decrementing lets the unsigned index stop at 0 without wrapping.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      table[i][j] = a[i] == b[j] ? table[i + 1][j + 1] + 1 : std::max(table[i + 1][j], table[i][j + 1]);
    }
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      pairs.emplace_back(i++, j++);
    } else if (table[i + 1][j] < table[i][j + 1]) {
      // Skips in b only when that keeps a strictly longer match; a tie skips in a. For a = {1, 2}
      // and b = {2, 1} both choices are worth 1, so 1 is skipped and the pair is (1, 0). Changing
      // the tie rule changes which spans become anchors.
      ++j;
    } else {
      ++i;
    }
  }
  return pairs;
}

std::vector<GraniteTokenSpan> fuse(const std::vector<GraniteTokenSpan>& left, const std::vector<GraniteTokenSpan>& right,
                                   const GraniteChunkWindow& lc, const GraniteChunkWindow& rc) {
  // With one side empty the other is returned whole, without the 0.2 threshold that applies to
  // one-sided gaps below.
  if (left.empty()) return right;
  if (right.empty()) return left;
  std::vector<int64_t> a, b;
  for (const auto& s : left) a.push_back(s.decodeID);
  for (const auto& s : right) b.push_back(s.decodeID);
  std::vector<GraniteTokenSpan> out;
  // Settles the stretch between two anchors, given as half-open ranges. If both windows heard
  // something, the run with the higher average wins as a whole and a tie goes to the left. A run
  // heard by one window needs an average of 0.2, which in a 35 s window means 3.5 s from the edge.
  const auto gaps = [&](std::size_t l0, std::size_t l1, std::size_t r0, std::size_t r1) {
    const std::vector<GraniteTokenSpan> lg(left.begin() + l0, left.begin() + l1), rg(right.begin() + r0, right.begin() + r1);
    if (!lg.empty() && !rg.empty()) {
      const auto& pick = average(rg, rc) > average(lg, lc) ? rg : lg;
      out.insert(out.end(), pick.begin(), pick.end());
    } else if (!lg.empty() && average(lg, lc) >= 0.2) {
      out.insert(out.end(), lg.begin(), lg.end());
    } else if (!rg.empty() && average(rg, rc) >= 0.2) {
      out.insert(out.end(), rg.begin(), rg.end());
    }
  };
  std::size_t lc0 = 0, rc0 = 0;
  for (const auto& [l, r] : anchors(a, b)) {
    gaps(lc0, l, rc0, r);
    // Both windows agree on the id, so one copy is kept, from the window where it lies further
    // from an edge; a tie keeps the left one.
    out.push_back(quality(right[r], rc) > quality(left[l], lc) ? right[r] : left[l]);
    lc0 = l + 1;
    rc0 = r + 1;
  }
  // Handles what follows the last anchor, or both complete lists when no id matched.
  gaps(lc0, left.size(), rc0, right.size());
  sortSpans(out);
  return out;
}

// Needs one span list per window. With windows 0-35, 30-65 and 60-95, the middle one contributes
// midpoints in [35, 60) directly, while [30, 35) and [60, 65) go through fuse with its neighbours.
// Half-open bounds keep a midpoint at 35 from being taken twice.
std::vector<GraniteTokenSpan> merge(const std::vector<GraniteChunkWindow>& chunks,
                                    const std::vector<std::vector<GraniteTokenSpan>>& decoded) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<GraniteTokenSpan> merged;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Reads window k + 1, so k must not be the last index. Windows that do not overlap give a
    // first value not below the second, which the callers test for.
    const auto interval = [&](std::size_t k) {
      return std::make_pair(std::max(chunks[k].startSeconds(), chunks[k + 1].startSeconds()),
                            std::min(chunks[k].endSeconds(), chunks[k + 1].endSeconds()));
    };
    double lo = -inf, hi = inf;
    if (i > 0 && interval(i - 1).first < interval(i - 1).second) lo = interval(i - 1).second;
    if (i + 1 < chunks.size() && interval(i).first < interval(i).second) hi = interval(i).first;
    for (const auto& s : decoded[i]) {
      if (midpoint(s) >= lo && midpoint(s) < hi) merged.push_back(s);
    }
    // The index test has to come first, since interval would otherwise read past the last window.
    if (i + 1 == chunks.size() || !(interval(i).first < interval(i).second)) continue;
    const auto [start, end] = interval(i);
    std::vector<GraniteTokenSpan> left, right;
    for (const auto& s : decoded[i]) {
      if (midpoint(s) >= start && midpoint(s) < end) left.push_back(s);
    }
    for (const auto& s : decoded[i + 1]) {
      if (midpoint(s) >= start && midpoint(s) < end) right.push_back(s);
    }
    const auto fused = fuse(left, right, chunks[i], chunks[i + 1]);
    merged.insert(merged.end(), fused.begin(), fused.end());
  }
  sortSpans(merged);
  return merged;
}

}  // namespace reference

void BM_GraniteFusionOurs(benchmark::State& state) {
  const auto& r = data();
  for (auto _ : state) {
    auto merged = GraniteChunking::alignmentMergedSpans(r.chunks, r.decoded);
    benchmark::DoNotOptimize(merged.data());
  }
}

void BM_GraniteFusionReference(benchmark::State& state) {
  const auto& r = data();
  for (auto _ : state) {
    auto merged = reference::merge(r.chunks, r.decoded);
    benchmark::DoNotOptimize(merged.data());
  }
}

// The "min" statistic is added by name because main looks it up beside the library's own "median".
BENCHMARK(BM_GraniteFusionOurs)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
BENCHMARK(BM_GraniteFusionReference)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);

}  // namespace

int main(int argc, char** argv) {
  const auto& r = data();
  const auto ours = GraniteChunking::alignmentMergedSpans(r.chunks, r.decoded);
  const auto theirs = reference::merge(r.chunks, r.decoded);
  if (ours != theirs) {
    std::fprintf(stderr, "The fused spans differ from the reference (%zu against %zu)\n", ours.size(), theirs.size());
    return 1;
  }
  // The input total adds up all windows, so speech in an overlap is counted once for each window
  // that heard it.
  std::printf("%zu windows, %zu spans fused into %zu, identical to the reference\n", r.chunks.size(),
              [&] { std::size_t n = 0; for (const auto& d : r.decoded) n += d.size(); return n; }(), ours.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmarks::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* statistic : {"min", "median"}) {
    auto& times = reporter.seconds[statistic];
    const double a = times["BM_GraniteFusionOurs"], b = times["BM_GraniteFusionReference"];
    // Both times must be positive, so the ratio never divides by zero. 30 ms for the reference
    // against 12 ms gives 2.50.
    if (a > 0 && b > 0) {
      std::printf("Fusion (%s): ours %.3f ms, reference %.3f ms; reference / ours = %.2f (goal >= 1.5)\n", statistic,
                  a * 1e3, b * 1e3, b / a);
    }
  }
  benchmark::Shutdown();
  return 0;
}
