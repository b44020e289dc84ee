/*
 * Reduces runs of encoder frames to unit-length vectors and slides windows over a longer sequence
 * to find where stored vectors recur. One function pools a single range, another averages several
 * pooled vectors into a prototype, and both return nothing when the result has no usable
 * direction. The two searches share one scan, which reports each scored window through a callback,
 * and they differ in what that callback keeps. A score is a plain dot product. The scan normalises
 * the windows but not the prototypes, so scores are cosines as long as the prototypes passed in
 * have unit length.
 */
#include "Sonmark/Vocabulary/PronunciationMatching.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include "Sonmark/Platform/ModelRuntime/Kernels/LinearAlgebra.h"

namespace sonmark {

namespace {

// Scales in place by one over the root of the summed squares: {3, 4} sums to 25 and becomes {0.6,
// 0.8}. Returns false and leaves the values untouched when there is no direction to keep. The
// negated comparison also catches a NaN sum, and the finite check catches squares that overflow.
bool normalize(std::span<float> vector) {
  if (vector.empty()) return false;
  float sum = 0.0f;
  for (const float x : vector) sum += x * x;
  if (!(sum > 0.0f) || !std::isfinite(sum)) return false;
  const float scale = 1.0f / std::sqrt(sum);
  for (float& x : vector) x *= scale;
  return true;
}

// Row f + 1 is the sum of frames 0 … f; row 0 is zero. Left uninitialised before filling: the
// buffers of a scan are large, and zeroing them cost more than the sums.
std::unique_ptr<float[]> prefixSums(const EncoderFeatureSequence& features) {
  const auto hidden = static_cast<std::size_t>(features.hiddenSize);
  const auto frames = static_cast<std::size_t>(features.frameCount);
  std::unique_ptr<float[]> sums(new float[(frames + 1) * hidden]);
  // The buffer starts uninitialised, so row 0 has to be written before row 1 is built from it.
  std::fill_n(sums.get(), hidden, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* previous = sums.get() + f * hidden;
    const float* frame = features.values.data() + f * hidden;
    float* next = sums.get() + (f + 1) * hidden;
    for (std::size_t d = 0; d < hidden; ++d) next[d] = previous[d] + frame[d];
  }
  return sums;
}

using Visit = std::function<void(std::size_t prototypeIndex, const PronunciationEmbeddingMatch& match)>;

// Scores every window of every prototype's lengths; prototypes sharing a length are scored by
// one matrix product over the kept unit windows.
void scanMatches(const std::vector<PronunciationEmbedding>& prototypes, const EncoderFeatureSequence& features,
                 const PronunciationEmbeddingMatcher::WindowCounts& windowFrameCounts, std::int64_t stride,
                 const Visit& visit) {
  // With a stride of zero the window count below would divide by zero and the start loop would not
  // advance.
  if (stride < 1 || prototypes.empty()) return;
  const std::unique_ptr<float[]> sums = prefixSums(features);
  const auto hidden = static_cast<std::size_t>(features.hiddenSize);
  std::map<std::int64_t, std::vector<std::size_t>> byLength;
  for (std::size_t p = 0; p < prototypes.size(); ++p) {
    // A prototype of another width is skipped, so its slot in the callers' results stays empty.
    // The row copy further down relies on this check, since it writes exactly one row of the
    // hidden size per prototype.
    if (static_cast<std::int64_t>(prototypes[p].values.size()) != features.hiddenSize) continue;
    // The caller's lengths apply where the outer list has an entry for this prototype. An outer
    // list that is too short falls back to the nearby lengths for the remaining prototypes.
    std::vector<std::int64_t> lengths =
        windowFrameCounts && p < windowFrameCounts->size()
            ? (*windowFrameCounts)[p]
            : PronunciationEmbeddingMatcher::nearbyWindowCounts(prototypes[p].sourceFrameCount);
    std::sort(lengths.begin(), lengths.end());
    // A repeated length would enter the prototype twice in the same group and report each of its
    // windows twice.
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    for (const std::int64_t length : lengths) {
      if (length >= 1 && length <= features.frameCount) byLength[length].push_back(p);
    }
  }
  if (byLength.empty()) return;
  // One buffer holds the kept unit windows of a length, reused for every length.
  const auto maxWindows = static_cast<std::size_t>((features.frameCount - 1) / stride + 1);
  // Sized for windows of one frame, which have the most starts: 10 frames at stride 3 give (10 -
  // 1) / 3 + 1 = 4 starts, at 0, 3, 6 and 9. Longer windows have no more starts than that, so the
  // buffer fits each length.
  std::unique_ptr<float[]> windows(new float[maxWindows * hidden]);
  std::vector<std::int64_t> starts;
  std::vector<float> prototypeMatrix;
  std::vector<float> scores;
  for (const auto& [length, members] : byLength) {
    starts.clear();
    for (std::int64_t start = 0; start <= features.frameCount - length; start += stride) {
      // The slot follows the number of windows kept so far, so a rejected window is overwritten by
      // the next one and row w stays paired with starts[w].
      float* window = windows.get() + starts.size() * hidden;
      const float* top = sums.get() + static_cast<std::size_t>(start + length) * hidden;
      const float* bottom = sums.get() + static_cast<std::size_t>(start) * hidden;
      // The difference of two prefix rows is the sum over frames [start, start + length), at a
      // cost that does not depend on the length. Dividing by the length is unnecessary because
      // normalising removes any common factor.
      for (std::size_t d = 0; d < hidden; ++d) window[d] = top[d] - bottom[d];
      // Windows of silence (zero) or overflowing sums give no match; the rest are compacted.
      if (normalize(std::span<float>(window, hidden))) starts.push_back(start);
    }
    if (starts.empty()) continue;
    prototypeMatrix.resize(members.size() * hidden);
    for (std::size_t k = 0; k < members.size(); ++k) {
      std::copy(prototypes[members[k]].values.begin(), prototypes[members[k]].values.end(),
                prototypeMatrix.begin() + static_cast<std::ptrdiff_t>(k * hidden));
    }
    scores.assign(members.size() * starts.size(), 0.0f);
    // Multiplies the prototypes (members × hidden) by the transposed windows (starts × hidden).
    // Row k of the scores then holds one dot product per kept window for prototype members[k],
    // which is the layout the loop below reads.
    LinearAlgebra::multiply(LinearAlgebra::Transpose::no, LinearAlgebra::Transpose::yes, members.size(), starts.size(),
                            hidden, 1.0f, prototypeMatrix.data(), hidden, windows.get(), hidden, 0.0f, scores.data(),
                            starts.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      for (std::size_t w = 0; w < starts.size(); ++w) {
        visit(members[k], {scores[k * starts.size() + w], {starts[w], starts[w] + length}});
      }
    }
  }
}

// Ranges are half-open, so [0, 5) and [5, 8) do not overlap. An empty or reversed range overlaps
// nothing.
bool overlaps(const FrameRange& a, const FrameRange& b) {
  if (a.lower >= a.upper || b.lower >= b.upper) return false;
  return a.lower < b.upper && b.lower < a.upper;
}

}  // namespace

nlohmann::json toJson(const PronunciationEmbedding& embedding) {
  return {{"values", embedding.values}, {"sourceFrameCount", embedding.sourceFrameCount}};
}

PronunciationEmbedding pronunciationEmbeddingFromJson(const nlohmann::json& json) {
  return {json.at("values").get<std::vector<float>>(), json.at("sourceFrameCount").get<std::int64_t>()};
}

std::optional<PronunciationEmbedding> PronunciationEmbeddingMatcher::embedding(const EncoderFeatureSequence& features,
                                                                               std::optional<FrameRange> frameRange) {
  const FrameRange range = frameRange.value_or(FrameRange{0, features.frameCount});
  // Also rejects a sequence without frames, whose default range is the empty [0, 0), so the
  // division by the count below cannot be by zero.
  if (range.lower < 0 || range.lower >= range.upper || range.upper > features.frameCount) return std::nullopt;
  std::vector<float> sum(static_cast<std::size_t>(std::max<std::int64_t>(features.hiddenSize, 0)), 0.0f);
  for (std::int64_t f = range.lower; f < range.upper; ++f) {
    const auto frame = features.frame(f);
    for (std::size_t d = 0; d < sum.size(); ++d) sum[d] += frame[d];
  }
  const std::int64_t count = range.upper - range.lower;
  // The mean has the same direction as the sum. Its smaller size matters just for the zero and
  // overflow checks in normalize.
  const float scale = 1.0f / static_cast<float>(count);
  for (float& x : sum) x *= scale;
  if (!normalize(sum)) return std::nullopt;
  return PronunciationEmbedding{std::move(sum), count};
}

std::optional<PronunciationEmbedding> PronunciationEmbeddingMatcher::prototype(
    const std::vector<PronunciationEmbedding>& embeddings) {
  if (embeddings.empty()) return std::nullopt;
  const std::size_t dimension = embeddings.front().values.size();
  if (dimension == 0) return std::nullopt;
  std::vector<float> sum(dimension, 0.0f);
  double counts = 0.0;
  for (const auto& member : embeddings) {
    // One member of a different width fails the whole prototype instead of being left out of the
    // average.
    if (member.values.size() != dimension) return std::nullopt;
    for (std::size_t d = 0; d < dimension; ++d) sum[d] += member.values[d];
    counts += static_cast<double>(member.sourceFrameCount);
  }
  // Members weigh equally however many frames each came from. The frame counts are averaged
  // separately and rounded, so 10 and 13 give 11.5 and then 12.
  const float scale = 1.0f / static_cast<float>(embeddings.size());
  for (float& x : sum) x *= scale;
  if (!normalize(sum)) return std::nullopt;
  return PronunciationEmbedding{std::move(sum),
                                static_cast<std::int64_t>(std::round(counts / static_cast<double>(embeddings.size())))};
}

std::vector<std::int64_t> PronunciationEmbeddingMatcher::nearbyWindowCounts(std::int64_t frameCount) {
  // Offers the length itself and one step of a quarter either way, with a step of at least 2 and
  // no result below 2. A count of 20 gives 15, 20, 25 and a count of 4 gives 2, 4, 6. A count of 2
  // gives 2, 2, 4, which the final unique reduces to 2, 4.
  const auto delta = static_cast<std::int64_t>(std::round(static_cast<double>(frameCount) * 0.25));
  const std::int64_t step = std::max<std::int64_t>(delta, 2);
  std::vector<std::int64_t> counts;
  for (const std::int64_t candidate : {frameCount - step, frameCount, frameCount + step}) {
    counts.push_back(std::max<std::int64_t>(candidate, 2));
  }
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

std::optional<PronunciationEmbeddingMatch> PronunciationEmbeddingMatcher::bestMatch(
    const PronunciationEmbedding& prototype, const EncoderFeatureSequence& features,
    std::optional<std::vector<std::int64_t>> windowFrameCounts, std::int64_t stride) {
  WindowCounts counts;
  // The single list becomes the entry for prototype 0. If it is absent, counts stays empty and the
  // scan picks nearby lengths itself. The result has one slot per prototype, so front() below
  // exists even when nothing matched.
  if (windowFrameCounts) counts = std::vector<std::vector<std::int64_t>>{std::move(*windowFrameCounts)};
  return bestMatches({prototype}, features, counts, stride).front();
}

std::vector<std::optional<PronunciationEmbeddingMatch>> PronunciationEmbeddingMatcher::bestMatches(
    const std::vector<PronunciationEmbedding>& prototypes, const EncoderFeatureSequence& features,
    const WindowCounts& windowFrameCounts, std::int64_t stride) {
  std::vector<std::optional<PronunciationEmbeddingMatch>> best(prototypes.size());
  scanMatches(prototypes, features, windowFrameCounts, stride, [&](std::size_t p, const PronunciationEmbeddingMatch& match) {
    // The strict comparison keeps the first of equal scores. The scan goes through lengths in
    // ascending order and then through starts, so that is the shorter window, then the earlier
    // one.
    if (!best[p] || match.score > best[p]->score) best[p] = match;
  });
  return best;
}

std::vector<std::vector<PronunciationEmbeddingMatch>> PronunciationEmbeddingMatcher::allMatches(
    const std::vector<PronunciationEmbedding>& prototypes, const EncoderFeatureSequence& features, float threshold,
    const WindowCounts& windowFrameCounts, std::int64_t stride) {
  std::vector<std::vector<PronunciationEmbeddingMatch>> found(prototypes.size());
  if (!std::isfinite(threshold)) return found;
  scanMatches(prototypes, features, windowFrameCounts, stride, [&](std::size_t p, const PronunciationEmbeddingMatch& match) {
    if (std::isfinite(match.score) && match.score >= threshold) found[p].push_back(match);
  });
  for (auto& list : found) {
    // The tie-breaks, earlier start and then shorter window, decide which of several equal windows
    // survives the pruning below.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.frameRange.lower != b.frameRange.lower) return a.frameRange.lower < b.frameRange.lower;
      return a.frameRange.upper - a.frameRange.lower < b.frameRange.upper - b.frameRange.lower;
    });
    std::vector<PronunciationEmbeddingMatch> kept;
    for (const auto& match : list) {
      // Candidates are tested against kept windows and not against dropped ones. With [0, 10) at
      // 0.9, [8, 18) at 0.8 and [16, 26) at 0.75, the second falls to the first, and the third
      // stays because it touches nothing that was kept.
      if (std::none_of(kept.begin(), kept.end(),
                       [&](const auto& other) { return overlaps(other.frameRange, match.frameRange); })) {
        kept.push_back(match);
      }
    }
    list = std::move(kept);
  }
  return found;
}

}  // namespace sonmark
