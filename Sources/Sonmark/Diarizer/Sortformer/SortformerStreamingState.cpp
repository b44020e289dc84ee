/*
 * Maintains the memory of streaming diarization: new chunk embeddings enter a FIFO, its oldest
 * frames move on to the speaker cache, and an overfull cache is compressed to a fixed length by
 * keeping its best-scored frames. streamingUpdate drives this and feeds the silence profile with
 * the frames leaving the FIFO. Compression passes one score array through scoring, disabling,
 * boosting and selection, in that order. The const methods write to scratch buffers held by the
 * updater, so one updater must not be used from two threads at once.
 */
#include "Sonmark/Diarizer/Sortformer/SortformerStreamingState.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sonmark {
namespace {

// Adding ln 2 to a log score doubles the likelihood it stands for.
constexpr float ln2 = 0.6931472f;
// Marks a speaker's frame as not selectable. Adding a finite boost leaves it unchanged, so the
// equality tests further down still recognise it.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// The value must not be negative, since the cast would wrap it to a huge size.
std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

// The product of a budget and a rate as an integer, truncated; 0 when not representable.
std::int64_t truncatedCount(float budget, float rate) {
  const float product = budget * rate;
  // The limits lie just inside the int64 range of about 9.22e18, because converting a float beyond
  // it is undefined.
  if (!std::isfinite(product) || product >= 9.2e18f || product <= -9.2e18f) return 0;
  return static_cast<std::int64_t>(product);
}

}  // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config) {
  const std::int64_t d = config.preEncoderDims;
  // Room for a full cache plus one usual update, which is its size just before compression. This
  // is a reservation, not a limit: a larger update makes the vector grow.
  spkcache.reserve(size((config.spkcacheLen + config.spkcacheUpdatePeriod) * d));
  // The FIFO ends an update with at most fifoLen frames and gains at most chunkLen in the next, so
  // this covers its peak.
  fifo.reserve(size((config.fifoLen + config.chunkLen) * d));
  if (config.learnedSilenceEmbedding) {
    // A learned embedding stays fixed, while the zeros of the other branch are the start of a
    // running mean.
    meanSilenceEmbedding = *config.learnedSilenceEmbedding;
  } else {
    meanSilenceEmbedding.assign(size(d), 0.0f);
  }
}

void SortformerStreamingState::cleanup() {
  spkcache.clear();
  spkcacheLength = 0;
  // Absent differs from empty here: it makes the next overflow seed the cache predictions from the
  // model's output again.
  spkcachePreds.reset();
  fifo.clear();
  fifoLength = 0;
  fifoPreds.reset();
  meanSilenceEmbedding.clear();
  silenceFrameCount = 0;
}

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {
  // Read from config_, because the parameter has already been moved from.
  const std::int64_t rows = config_.spkcacheLen + config_.spkcacheUpdatePeriod;
  // Scoring also covers the artificial silence rows that compression appends, so its buffers need
  // more frames than the cache does.
  const std::int64_t frames = rows + std::max<std::int64_t>(config_.spkcacheSilFramesPerSpk, 0);
  // Compression swaps the scratch buffers with those of the state, so they get the same capacity
  // as the cache itself.
  scratchEmbeddings_.reserve(size(rows * config_.preEncoderDims));
  scratchPreds_.reserve(size(rows * config_.numSpeakers));
  scores_.reserve(size(frames * config_.numSpeakers));
  logSilence_.reserve(size(frames * config_.numSpeakers));
  positives_.reserve(size(config_.numSpeakers));
  chosen_.reserve(size(frames));
  indices_.reserve(size(config_.spkcacheLen));
  slots_.reserve(size(config_.spkcacheLen));
  disabled_.reserve(size(config_.spkcacheLen));
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> result(values.size());
  // Maps 0 to 0.5. For a very negative input exp overflows to infinity and the result is 0.
  for (std::size_t i = 0; i < values.size(); ++i) result[i] = 1.0f / (1.0f + std::exp(-values[i]));
  return result;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t lc,
                                                              std::int64_t rc) {
  const std::int64_t d = config_.preEncoderDims;
  const std::int64_t n = config_.numSpeakers;
  const auto chunkCount = static_cast<std::int64_t>(chunk.size());
  const auto predsCount = static_cast<std::int64_t>(preds.size());
  // Testing the width first keeps the remainder from dividing by zero.
  if (d < 1 || chunkCount % d != 0) {
    throw SortformerError::insufficientChunkLength("Chunk embedding buffer has " + std::to_string(chunkCount) +
                                                   " scalars, not a multiple of width " + std::to_string(d));
  }
  const std::int64_t s = state.spkcacheLength;
  const std::int64_t f = state.fifoLength;
  // Missing predictions are accepted because the cache has none before its first overflow and a
  // new FIFO has none before its first chunk.
  const bool consistent =
      s >= 0 && f >= 0 && static_cast<std::int64_t>(state.spkcache.size()) == s * d &&
      static_cast<std::int64_t>(state.fifo.size()) == f * d &&
      (!state.spkcachePreds || static_cast<std::int64_t>(state.spkcachePreds->size()) == s * n) &&
      (!state.fifoPreds || static_cast<std::int64_t>(state.fifoPreds->size()) == f * n);
  if (!consistent) {
    throw SortformerError::invalidState("Streaming state lengths do not match their embedding/prediction buffers");
  }
  if (f > 0) {
    if (predsCount < n * (s + f)) {
      throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                     std::to_string(n * (s + f)) + " > " + std::to_string(predsCount));
    }
    // Rows in preds run cache, FIFO, chunk. The FIFO's stored predictions are replaced by this
    // call's, which were made with more context. Their size still equals f rows, so a throw
    // further down leaves the state consistent.
    state.fifoPreds.emplace(preds.begin() + s * n, preds.begin() + (s + f) * n);
  }
  const std::int64_t k = chunkCount / d;
  // The core is what remains without the context on both sides: 8 encoded frames with lc = 1 and
  // rc = 1 leave 6.
  const std::int64_t core = k - lc - rc;
  if (lc < 0 || rc < 0 || core < 1 || core > config_.chunkLen) {
    throw SortformerError::insufficientChunkLength(
        "Invalid encoded chunk geometry: total=" + std::to_string(k) + ", left=" + std::to_string(lc) + ", " +
        "core=" + std::to_string(core) + ", right=" + std::to_string(rc) +
        ", maximumCore=" + std::to_string(config_.chunkLen));
  }
  // First core row in preds. With s = 188, f = 40 and lc = 1 it is 229, so 6 core frames cover
  // rows 229 to 234 and the right context starts at 235.
  const std::int64_t base = s + f + lc;
  if (predsCount < n * (base + core)) {
    throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                   std::to_string(n * (base + core)) + " > " +
                                                   std::to_string(predsCount));
  }
  // This bound includes the previous one; the separate tests tell the caller which part was short.
  if (predsCount < n * (base + core + rc)) {
    throw SortformerError::insufficientPredsLength(
        "Not enough predictions for tentative predictions in streaming update: " +
        std::to_string(n * (base + core + rc)) + " > " + std::to_string(predsCount));
  }

  StreamingUpdateResult result;
  result.numSpeakers = n;
  result.confirmed.assign(preds.begin() + base * n, preds.begin() + (base + core) * n);
  result.tentative.assign(preds.begin() + (base + core) * n, preds.begin() + (base + core + rc) * n);

  // Storing just the core keeps FIFO embeddings and confirmed predictions paired row for row.
  state.fifo.insert(state.fifo.end(), chunk.begin() + lc * d, chunk.begin() + (lc + core) * d);
  state.fifoLength = f + core;
  if (!state.fifoPreds) state.fifoPreds.emplace();
  state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

  if (state.fifoLength > config_.fifoLen) {
    // Removes at least a full update period, if available, so that the cache is not compressed for
    // each small excess. With fifoLen 40, period 30 and 46 frames, the excess is 6 but 30 frames
    // leave and 16 stay.
    const std::int64_t pop =
        std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    // Both spans point into the FIFO vectors, so they must be used up before the erase calls
    // below.
    const std::span<const float> poppedEmbs(state.fifo.data(), size(pop * d));
    const std::span<const float> poppedPreds(state.fifoPreds->data(), size(pop * n));
    updateSilenceProfile(state, poppedEmbs, poppedPreds, pop);

    state.spkcache.insert(state.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
    state.spkcacheLength += pop;
    // Once the cache has predictions, they are carried along with its rows and not refreshed from
    // later model output.
    if (state.spkcachePreds) {
      state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
    } else if (state.spkcacheLength > config_.spkcacheLen) {
      // The first overflow: the model's own predictions for the cache rows it was given.
      std::vector<float> cachePreds;
      cachePreds.reserve(size((config_.spkcacheLen + config_.spkcacheUpdatePeriod) * n));
      // s is the cache length from before the insertion, so s rows plus the popped ones match the
      // new spkcacheLength.
      cachePreds.assign(preds.begin(), preds.begin() + s * n);
      cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
      state.spkcachePreds = std::move(cachePreds);
    }
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + pop * n);
    state.fifoLength -= pop;

    // Comes last, when cache embeddings, predictions and length agree again.
    if (state.spkcacheLength > config_.spkcacheLen) compressSpkcache(state);
  }
  return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
  if (config_.learnedSilenceEmbedding) return;
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t d = config_.preEncoderDims;
  auto& mean = state.meanSilenceEmbedding;
  for (std::int64_t i = 0; i < frameCount; ++i) {
    // Sums the probabilities of the speakers, so a frame is silent when their total is below the
    // threshold.
    float total = 0.0f;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::size_t at = size(i * n + k);
      if (at < preds.size()) total += preds[at];
    }
    // Written as a negated comparison so that a NaN total is skipped too and cannot spoil the
    // mean.
    if (!(total < config_.silenceThreshold)) continue;
    const auto count = static_cast<float>(state.silenceFrameCount);
    // The mean may be empty after cleanup, so the width is limited to what it holds.
    const std::int64_t width = std::min<std::int64_t>(d, static_cast<std::int64_t>(mean.size()));
    for (std::int64_t j = 0; j < width; ++j) {
      const std::size_t at = size(i * d + j);
      if (at >= embs.size()) break;
      // Incremental mean: an average of 2 over 3 frames and a new value of 6 give (2 × 3 + 6) / 4
      // = 3.
      mean[size(j)] = (mean[size(j)] * count + embs[at]) / (count + 1.0f);
    }
    state.silenceFrameCount += 1;
  }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
  std::vector<float> scores;
  logPredScores(preds, frameCount, scores);
  return scores;
}

// The score is log(2 · p · product of (1 − q) over the other speakers q), positive when that
// product with p exceeds one half. For two speakers at 0.9 and 0.1, the first scores log 1.62 ≈
// 0.48; if both are at 0.9, each gets log 0.18 ≈ −1.71. Clear single-speaker frames thus rank
// above overlaps. preds must hold frameCount rows.
void SortformerStateUpdater::logPredScores(std::span<const float> preds, std::int64_t frameCount,
                                           std::vector<float>& scores) const {
  const std::int64_t n = config_.numSpeakers;
  const float theta = config_.predScoreThreshold;
  const std::size_t count = size(frameCount * n);
  // log(1 − clip(p, 0, 1 − θ)) and log(clip(p, θ, max)) as whole-array passes.
  logSilence_.resize(count);
  scores.resize(count);
  const float upper = 1.0f - theta;
  // The upper clip keeps a probability of 1 from producing log 0.
  for (std::size_t i = 0; i < count; ++i) logSilence_[i] = std::log1p(-std::clamp(preds[i], 0.0f, upper));
  for (std::size_t i = 0; i < count; ++i) {
    scores[i] = std::log(std::clamp(preds[i], theta, std::numeric_limits<float>::max()));
  }
  for (std::int64_t t = 0; t < frameCount; ++t) {
    float frameSum = 0.0f;
    for (std::int64_t k = 0; k < n; ++k) frameSum += logSilence_[size(t * n + k)];
    for (std::int64_t k = 0; k < n; ++k) {
      const std::size_t at = size(t * n + k);
      // Subtracting the speaker's own term removes it from frameSum, leaving the silence of the
      // others.
      scores[at] = scores[at] - logSilence_[at] + frameSum + ln2;
    }
  }
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPosScores) const {
  const std::int64_t n = config_.numSpeakers;
  auto& positives = positives_;
  positives.assign(size(n), 0);
  for (std::int64_t t = 0; t < frameCount; ++t) {
    for (std::int64_t k = 0; k < n; ++k) {
      const std::size_t at = size(t * n + k);
      // This count must be complete before the second pass, which uses it to decide whether a
      // speaker can spare its weaker frames.
      if (preds[at] > 0.5f && scores[at] > 0.0f) ++positives[size(k)];
    }
  }
  for (std::int64_t t = 0; t < frameCount; ++t) {
    for (std::int64_t k = 0; k < n; ++k) {
      const std::size_t at = size(t * n + k);
      // Frames without speech are dropped regardless of the count. Speech with a score of 0 or
      // less, typically overlap, goes only if the speaker has enough better frames: with a minimum
      // of 22, a speaker with 10 keeps it and one with 22 loses it.
      if (preds[at] <= 0.5f) {
        scores[at] = negativeInfinity;
      } else if (scores[at] <= 0.0f && positives[size(k)] >= minPosScores) {
        scores[at] = negativeInfinity;
      }
    }
  }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
  const std::int64_t n = config_.numSpeakers;
  if (k < 1) return;
  const float boost = scaleFactor * ln2;
  auto& chosen = chosen_;
  for (std::int64_t s = 0; s < n; ++s) {
    chosen.clear();
    // Insertion into a small array sorted by score, highest first; equal scores keep time order.
    for (std::int64_t t = 0; t < frameCount; ++t) {
      const float value = scores[size(t * n + s)];
      // Disabled frames take no place, so a speaker may have fewer than k frames boosted.
      if (value == negativeInfinity) continue;
      const auto full = static_cast<std::int64_t>(chosen.size()) == k;
      // The last entry is the weakest kept. With k = 2 and scores 1, 3, 2, the list goes from
      // frame 0 to frames 1, 0 and then to 1, 2.
      if (full && !(value > scores[size(chosen.back() * n + s)])) continue;
      std::size_t position = chosen.size();
      while (position > 0 && scores[size(chosen[position - 1] * n + s)] < value) --position;
      if (full) chosen.pop_back();
      chosen.insert(chosen.begin() + static_cast<std::ptrdiff_t>(std::min(position, chosen.size())), t);
    }
    // Added after the selection, so ranking compares scores without this boost.
    for (std::int64_t t : chosen) scores[size(t * n + s)] += boost;
  }
}

std::pair<std::vector<std::int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(
    std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const {
  std::vector<std::int64_t> indices;
  std::vector<bool> disabled;
  // Works on vectors of its own, so the result does not alias the slots and flags used by
  // compression.
  topKIndices(scores, frameCount, k, indices, disabled);
  return {std::move(indices), std::move(disabled)};
}

void SortformerStateUpdater::topKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k,
                                         std::vector<std::int64_t>& slots, std::vector<bool>& disabled) const {
  const std::int64_t n = config_.numSpeakers;
  slots.clear();
  disabled.clear();
  if (k < 1 || n < 1) return;
  const std::int64_t entries = frameCount * n;
  const std::int64_t take = std::min(entries, k);
  // Translates a speaker-major index into the frame-major array: with 5 frames and 2 speakers,
  // index 7 is frame 2 of speaker 1, stored at 2 × 2 + 1 = 5.
  const auto valueOf = [&](std::int64_t flat) { return scores[size((flat % frameCount) * n + flat / frameCount)]; };
  // Flat indices speaker-major (s × M + t), highest value first, earlier index first on ties.
  auto& selected = indices_;
  selected.clear();
  for (std::int64_t flat = 0; flat < entries; ++flat) {
    const float value = valueOf(flat);
    const auto full = static_cast<std::int64_t>(selected.size()) == take;
    if (full && !(value > valueOf(selected.back()))) continue;
    std::size_t position = selected.size();
    while (position > 0 && valueOf(selected[position - 1]) < value) --position;
    if (full) selected.pop_back();
    selected.insert(selected.begin() + static_cast<std::ptrdiff_t>(std::min(position, selected.size())), flat);
  }
  // Slots without a selectable entry keep maxIndex, which must exceed every real index to sort
  // behind them.
  slots.assign(size(k), config_.maxIndex);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (valueOf(selected[i]) != negativeInfinity) slots[i] = selected[i];
  }
  // Sorting the flat indices groups the slots by speaker and by time within each. It must precede
  // the modulo below, which discards the speaker.
  std::sort(slots.begin(), slots.end());
  disabled.assign(size(k), false);
  const std::int64_t padding = config_.spkcacheSilFramesPerSpk;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == config_.maxIndex) {
      disabled[i] = true;
    } else {
      slots[i] %= frameCount;
      // The last padding frames are artificial silence. With 203 frames and padding 3, index 404
      // becomes frame 201 and is disabled, while 210 becomes frame 7.
      disabled[i] = slots[i] >= frameCount - padding;
    }
    // Merely a placeholder, so callers must read the flag before using the index. A real frame can
    // appear twice if it was picked for two speakers.
    if (disabled[i]) slots[i] = 0;
  }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) {
  if (!state.spkcachePreds) return;
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t d = config_.preEncoderDims;
  const std::int64_t cacheLen = config_.spkcacheLen;
  const std::int64_t frames = state.spkcacheLength;
  const std::int64_t sigma = config_.spkcacheSilFramesPerSpk;
  // Slots per speaker after reserving silence, using integer division: 188 / 4 − 3 = 44. A rate of
  // 0.75 then gives a count of 33.
  const auto budget = static_cast<float>(cacheLen / n - sigma);
  const std::int64_t strong = truncatedCount(budget, config_.strongBoostRate);
  const std::int64_t weak = truncatedCount(budget, config_.weakBoostRate);
  const std::int64_t minPositive = truncatedCount(budget, config_.minPosScoresRate);
  // Refers to the state's own vector, so it must be read before the swap at the end.
  const std::vector<float>& preds = *state.spkcachePreds;

  std::vector<float>& scores = scores_;
  logPredScores(preds, frames, scores);
  disableLowScores(preds, scores, frames, minPositive);
  // Rows from cacheLen on are the newest arrivals and get a head start over those already cached.
  for (std::size_t i = size(cacheLen * n); i < scores.size(); ++i) scores[i] += config_.scoresBoostLatest;
  if (n >= 1 && frames >= 1) {
    // The weak pass ranks scores already raised by the strong one, so a frame in both gains 3 ln
    // 2. Boosting per speaker helps quieter speakers hold their share of the cache.
    if (strong >= 1) boostTopKScores(scores, frames, std::min(frames, strong), 2.0f);
    if (weak >= 1) boostTopKScores(scores, frames, std::min(frames, weak), 1.0f);
  }
  // Infinite scores make the silence rows win first. With 3 rows and 4 speakers they take 12 of
  // 188 slots, leaving 176, or 44 per speaker. Standing last in each speaker's range, they end up
  // after that speaker's frames.
  scores.resize(size((frames + sigma) * n), std::numeric_limits<float>::infinity());
  topKIndices(scores, frames + sigma, cacheLen, slots_, disabled_);
  const auto& indices = slots_;
  const auto& disabled = disabled_;

  scratchEmbeddings_.assign(size(cacheLen * d), 0.0f);
  scratchPreds_.assign(size(cacheLen * n), 0.0f);
  const std::size_t silenceWidth = std::min(size(d), state.meanSilenceEmbedding.size());
  for (std::int64_t j = 0; j < cacheLen; ++j) {
    float* embedding = scratchEmbeddings_.data() + j * d;
    if (disabled[size(j)]) {
      // The predictions of a silence slot remain at the zeros assigned above.
      std::copy_n(state.meanSilenceEmbedding.begin(), silenceWidth, embedding);
      continue;
    }
    const std::int64_t source = indices[size(j)];
    std::copy_n(state.spkcache.begin() + source * d, d, embedding);
    std::copy_n(preds.begin() + source * n, n, scratchPreds_.begin() + j * n);
  }
  // Swapping avoids a copy and leaves the old buffer as scratch space for the next compression.
  state.spkcache.swap(scratchEmbeddings_);
  state.spkcachePreds->swap(scratchPreds_);
  state.spkcacheLength = cacheLen;
}

}  // namespace sonmark
