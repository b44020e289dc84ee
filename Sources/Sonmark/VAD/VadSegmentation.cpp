// Speech segments of a whole recording from per-chunk probabilities.
#include <algorithm>
#include <cmath>

#include "Sonmark/VAD/VadManager.h"

namespace sonmark {

namespace {

constexpr double kRate = static_cast<double>(VadManager::sampleRate);

// A silence remembered as a place to split over-long speech.
struct CandidateSilence {
  // First sample of the silence; duration below is in samples too, and minProbability is the
  // lowest chunk probability recorded for it.
  int64_t start = 0;
  int64_t duration = 0;
  float minProbability = 1;
};

// Prefers the longest candidate that is quiet enough, even over a longer but louder one. With none
// quiet enough, it takes the longest or simply the latest, as the settings say. On equal length
// the earlier one wins. The result points into `candidates` and dies when that vector is cleared.
const CandidateSilence* chooseSplit(const std::vector<CandidateSilence>& candidates,
                                    const VadSegmentationConfig& config) {
  if (candidates.empty()) return nullptr;
  const auto longest = [](const CandidateSilence* best, const CandidateSilence& candidate) {
    return best == nullptr || candidate.duration > best->duration ? &candidate : best;
  };
  const CandidateSilence* quiet = nullptr;
  for (const auto& candidate : candidates) {
    if (candidate.minProbability <= config.silenceThresholdForSplit) quiet = longest(quiet, candidate);
  }
  if (quiet != nullptr) return quiet;
  if (!config.useMaxPossibleSilenceAtMaxSpeech) return &candidates.back();
  const CandidateSilence* any = nullptr;
  for (const auto& candidate : candidates) any = longest(any, candidate);
  return any;
}

}  // namespace

// Works in two phases. One pass over the chunks opens a range at `threshold` and closes it after
// enough silence below the lower `offset`, or when speech runs too long; a second pass adds
// padding and clamps the ranges to the recording.
std::vector<std::pair<int64_t, int64_t>> VadManager::detectSpeechSampleRanges(std::span<const float> p,
                                                                              int64_t audioLength, float threshold,
                                                                              const VadSegmentationConfig& config) {
  using Range = std::pair<int64_t, int64_t>;
  // Counts are held within [0, 2^60], so no sum below can overflow whatever the settings hold.
  const auto samples = [](double seconds) { return std::max<int64_t>(0, vadSampleCount(seconds, kRate)); };
  const int64_t L = std::max<int64_t>(audioLength, 0);
  const int64_t minSpeech = samples(config.minSpeechDuration);
  const int64_t pad = samples(config.speechPadding);
  const int64_t minSilence = samples(config.minSilenceDuration);
  const int64_t minSilenceAtMax = samples(config.minSilenceAtMaxSpeech);
  std::optional<int64_t> maxSpeech;
  if (!std::isinf(config.maxSpeechDuration)) {
    // Length is checked once per chunk, so an excess is noticed up to one chunk late, and padding
    // later adds to both ends. Taking both off first makes room for them: 14 s with 0.1 s padding
    // gives 224000 - 4096 - 3200 = 216704 samples.
    maxSpeech = std::max<int64_t>(0, samples(config.maxSpeechDuration) - chunkSize - 2 * pad);
  }
  const float offset = config.effectiveNegativeThreshold(threshold);

  std::vector<Range> ranges;
  if (p.empty()) return ranges;
  bool triggered = false;
  int64_t start = 0;
  std::optional<int64_t> tempEnd;
  // The lowest probability of the pending silence, set together with tempEnd.
  float minProbability = 1.0f;
  std::vector<CandidateSilence> candidates;
  const auto forgetSilence = [&] {
    tempEnd.reset();
    minProbability = 1.0f;
  };

  for (std::size_t i = 0; i < p.size(); ++i) {
    const int64_t cur = static_cast<int64_t>(i) * chunkSize;
    const float q = p[i];
    if (q >= threshold) {
      // Speech has resumed before the silence was long enough to close the range. If it lasted
      // longer than minSilenceAtMax, it is kept as a possible split point.
      if (tempEnd && cur - *tempEnd > minSilenceAtMax) {
        candidates.push_back({*tempEnd, cur - *tempEnd, minProbability});
      }
      forgetSilence();
      if (!triggered) {
        triggered = true;
        start = cur;
        continue;
      }
    } else if (!triggered) {
      continue;
    }

    if (maxSpeech && cur - start > *maxSpeech) {
      const CandidateSilence* chosen = chooseSplit(candidates, config);
      // Copied, because clearing the candidates below would leave `chosen` dangling.
      const std::optional<CandidateSilence> split = chosen ? std::optional(*chosen) : std::nullopt;
      const int64_t cut = split ? split->start : cur;
      if (start < cut && cut - start >= minSpeech) ranges.emplace_back(start, std::min(cut, L));
      candidates.clear();
      forgetSilence();
      // Without a split, the range ends at `cur` and a later chunk has to reach `threshold` to
      // open a new one.
      if (!split || cur <= split->start + split->duration) {
        triggered = false;
        continue;
      }
      // Speech resumed after that silence and still goes on.
      start = split->start + split->duration;
    }

    // A probability from `offset` up to `threshold` neither starts a silence nor ends a pending
    // one. With 0.5 and 0.35, the chunks 0.8, 0.2, 0.4, 0.2 hold one silence that began at chunk
    // 1.
    if (q >= offset) continue;
    if (!tempEnd) {
      tempEnd = cur;
      minProbability = q;
    } else {
      minProbability = std::min(minProbability, q);
    }
    // Silence is measured between chunk starts, so it is 0 at its first chunk. A minimum of 12000
    // samples is met three chunks later, at 12288.
    if (cur - *tempEnd < minSilence) continue;
    if (start < *tempEnd && *tempEnd - start >= minSpeech) ranges.emplace_back(start, std::min(*tempEnd, L));
    triggered = false;
    forgetSilence();
    candidates.clear();
  }
  // Speech still open at the end runs to the end of the recording, including any pending silence
  // too short to close it.
  if (triggered && start < L && L - start >= minSpeech) ranges.emplace_back(start, L);

  if (ranges.empty()) return ranges;
  ranges.front().first = std::max<int64_t>(0, ranges.front().first - pad);
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    const int64_t gap = ranges[i + 1].first - ranges[i].second;
    // Neighbours share a gap too small for both paddings, so they meet but do not overlap. A gap
    // of 4096 with padding 3200 widens each by 2048; with padding 1600 each gets 1600 and 896
    // samples stay between them.
    const int64_t widen = gap < 2 * pad ? gap / 2 : pad;
    ranges[i].second = std::min(ranges[i].second + widen, L);
    ranges[i + 1].first = std::max<int64_t>(0, ranges[i + 1].first - widen);
  }
  ranges.back().second = std::min(ranges.back().second + pad, L);
  // More probabilities than the audio covers can put a start past L. With L = 10000, a range
  // starting at 12288 collapses to (10000, 10000) and is dropped.
  std::vector<Range> clamped;
  for (auto [first, second] : ranges) {
    first = std::clamp<int64_t>(first, 0, L);
    second = std::clamp<int64_t>(second, first, L);
    if (first < second) clamped.emplace_back(first, second);
  }
  return clamped;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& vadResults, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  if (vadResults.empty() || totalSamples < 1) return {};
  std::vector<float> probabilities;
  probabilities.reserve(vadResults.size());
  for (const auto& result : vadResults) probabilities.push_back(result.probability);
  // A negative threshold in `config` replaces the manager's default onset: 0.35 with an offset of
  // 0.15 gives about 0.5, capped at 1.
  const float onset = config.negativeThreshold
                          ? std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f)
                          : config_.defaultThreshold;
  std::vector<VadSegment> segments;
  for (auto [start, end] : detectSpeechSampleRanges(probabilities, totalSamples, onset, config)) {
    start = std::clamp<int64_t>(start, 0, totalSamples);
    end = std::clamp<int64_t>(end, start, totalSamples);
    segments.push_back({static_cast<double>(start) / kRate, static_cast<double>(end) / kRate});
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
  return segmentSpeech(processAudioSamples(samples), static_cast<int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
  const auto count = static_cast<int64_t>(samples.size());
  std::vector<std::vector<float>> pieces;
  for (const auto& segment : segmentSpeech(samples, config)) {
    // Segments come back in seconds, so the sample positions are recomputed; the clamps keep both
    // iterators inside `samples` whatever the rounding does.
    const int64_t start = std::clamp<int64_t>(segment.startSample(sampleRate), 0, count);
    const int64_t end = std::clamp<int64_t>(segment.endSample(sampleRate), start, count);
    pieces.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return pieces;
}

}  // namespace sonmark
