/*
 * Checks the state that carries speaker information from chunk to chunk: a FIFO of recent frames,
 * a speaker cache fed from it, and a silence embedding used as filler. The helpers build chunks
 * whose frames carry running ids and predictions with known speakers; feed passes them to
 * streamingUpdate, which appends the core frames to the FIFO, pops the oldest into the cache when
 * the FIFO overflows and compresses the cache when it outgrows 188 frames. The last test repeats
 * the compression in a plain form and demands identical results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerStreamingState.h"

namespace sonmark {
namespace {

constexpr std::int64_t D = 512;
constexpr std::int64_t N = 4;
constexpr float inf = std::numeric_limits<float>::infinity();

// Embeddings of `frames` frames whose element 0 is a running id (never 0).
std::vector<float> embeddings(std::int64_t frames, float& nextId) {
  std::vector<float> values(static_cast<std::size_t>(frames * D), 0.5f);
  for (std::int64_t f = 0; f < frames; ++f) values[static_cast<std::size_t>(f * D)] = nextId++;
  return values;
}

// Predictions for every row the model was given: speakers 0 … 2 take turns above 0.5, speaker 3
// stays at 0.3.
std::vector<float> predictions(std::int64_t rows, std::int64_t offset) {
  std::vector<float> values(static_cast<std::size_t>(rows * N), 0.1f);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Exactly one speaker is above 0.5 in each row, with values from 0.60 to 0.66. Row 4 with
    // offset 0 gives speaker 4 % 3 = 1 the value 0.64.
    values[static_cast<std::size_t>(r * N + (r + offset) % 3)] = 0.6f + 0.01f * static_cast<float>((r + offset) % 7);
    values[static_cast<std::size_t>(r * N + 3)] = 0.3f;
  }
  return values;
}

// A chunk has lc rows of left context, 6 core rows and 7 of right context. The model also predicts
// for what the state already holds, so the predictions cover cache, FIFO and chunk in that order,
// and their size has to be worked out from the state before the update changes it.
StreamingUpdateResult feed(SortformerStateUpdater& updater, SortformerStreamingState& state, float& nextId,
                           std::int64_t lc = 1) {
  const auto chunk = embeddings(lc + 6 + 7, nextId);
  const auto preds = predictions(state.spkcacheLength + state.fifoLength + lc + 13, static_cast<std::int64_t>(nextId));
  return updater.streamingUpdate(state, chunk, preds, lc, 7);
}

std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const SortformerError& error) {
    return error.what();
  }
  return "no error";
}

TEST(SortformerStreamingStateTest, FifoPopsIntoTheCacheWhichCompresses) {
  const SortformerConfig config = SortformerConfig::fastV2();
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 0.0f));
  float nextId = 1;

  // A fresh state reads nothing before the chunk's own rows.
  const auto first = feed(updater, state, nextId, 0);
  EXPECT_EQ(first.confirmedFrameCount(), 6);
  EXPECT_EQ(first.tentativeFrameCount(), 7);
  // The FIFO was empty, so its predictions are exactly those of the six confirmed frames.
  EXPECT_EQ(*state.fifoPreds, first.confirmed);
  // Six chunks of 6 frames make 36, still within the capacity of 40, so nothing has moved to the
  // cache yet.
  for (int chunk = 2; chunk <= 6; ++chunk) feed(updater, state, nextId);
  EXPECT_EQ(state.fifoLength, 36);
  EXPECT_EQ(state.spkcacheLength, 0);
  feed(updater, state, nextId);  // 42 frames: 31 popped
  EXPECT_EQ(state.fifoLength, 11);
  EXPECT_EQ(state.spkcacheLength, 31);
  // The cache has no predictions of its own until its first compression.
  EXPECT_FALSE(state.spkcachePreds);

  int pops = 1;
  std::int64_t previous = state.spkcacheLength;
  while (pops < 7) {
    feed(updater, state, nextId);
    EXPECT_LE(state.fifoLength, 40);
    // A change of the cache length reveals a pop, as the update does not report it. This also
    // holds for the seventh, where the length goes from 186 to 188.
    if (state.spkcacheLength != previous) ++pops;
    previous = state.spkcacheLength;
    // Six pops fill 31 × 6 = 186 of the 188 places. The seventh would make 217, so the cache is
    // compressed and the product no longer applies.
    if (pops < 7) {
      EXPECT_EQ(state.spkcacheLength, 31 * pops);
    }
  }
  ASSERT_EQ(state.spkcacheLength, 188);
  ASSERT_TRUE(state.spkcachePreds);
  ASSERT_EQ(state.spkcache.size(), static_cast<std::size_t>(188 * D));
  ASSERT_EQ(state.spkcachePreds->size(), static_cast<std::size_t>(188 * N));
  int silenceSlots = 0;
  for (std::int64_t row = 0; row < 188; ++row) {
    // No frame fed here is silent, so the mean silence embedding is still all zeros, and a 0 in
    // the id position marks a filler slot.
    const bool silence = state.spkcache[static_cast<std::size_t>(row * D)] == 0.0f;
    const auto predsRow = state.spkcachePreds->begin() + row * N;
    if (silence) {
      ++silenceSlots;
      EXPECT_TRUE(std::all_of(predsRow, predsRow + N, [](float p) { return p == 0.0f; })) << row;
    } else {
      // Frames are kept for a speaker above 0.5, so a real row has at least one such value.
      EXPECT_TRUE(std::any_of(predsRow, predsRow + N, [](float p) { return p > 0.5f; })) << row;
    }
  }
  // Three silence slots for each of four speakers are guaranteed; places that no frame could fill
  // may add more.
  EXPECT_GE(silenceSlots, 12);
}

TEST(SortformerStreamingStateTest, ASilentSpeakerKeepsOnlyItsSilenceSlots) {
  const SortformerConfig config = SortformerConfig::fastV2();
  SortformerStateUpdater updater(config);
  // 219 = 188 + 31, a full cache plus one pop.
  const std::int64_t frames = 219;
  const auto preds = predictions(frames, 0);
  auto scores = updater.getLogPredScores(preds, frames);
  // The share of one speaker is 188 / 4 − 3 = 44 frames. The limit of 22 here is half of it, and
  // the 33 boosted below are three quarters.
  updater.disableLowScores(preds, scores, frames, 22);
  // Speaker 3 stays at 0.3, so all its frames are ruled out. Minus infinity also survives the
  // boost, which adds a finite amount.
  for (std::int64_t t = 0; t < frames; ++t) EXPECT_EQ(scores[static_cast<std::size_t>(t * N + 3)], -inf);
  updater.boostTopKScores(scores, frames, 33, 2.0f);
  // Appends three frames that score infinity for all four speakers. They outrank the real frames,
  // so 3 × 4 = 12 slots are certain to be silence.
  scores.resize(static_cast<std::size_t>((frames + 3) * N), inf);
  const auto [indices, disabled] = updater.getTopKIndices(scores, frames + 3, 188);
  ASSERT_EQ(indices.size(), 188u);
  // Exactly 12, because speakers 0 to 2 offer 219 usable entries for the remaining 176 places and
  // none is left unfilled.
  EXPECT_EQ(std::count(disabled.begin(), disabled.end(), true), 12);
  // Speaker-major order: speaker 3's slots come last and are all silence.
  EXPECT_TRUE(disabled[185] && disabled[186] && disabled[187]);
  // Slots 182 to 184 are the silence of speaker 2, so slot 181 is the last of that speaker's real
  // frames.
  EXPECT_FALSE(disabled[181]);
}

TEST(SortformerStreamingStateTest, LearnedSilenceNeverChanges) {
  SortformerConfig config = SortformerConfig::fastV2();
  config.learnedSilenceEmbedding = std::vector<float>(D, 0.25f);
  SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  EXPECT_EQ(state.meanSilenceEmbedding, *config.learnedSilenceEmbedding);
  float nextId = 1;
  // Sixty chunks bring in 360 silent frames, enough to pop and compress many times, which gives
  // the embedding every chance to drift.
  for (int chunk = 0; chunk < 60; ++chunk) {
    const auto chunkEmbs = embeddings(14, nextId);
    // Every frame silent.
    const std::vector<float> preds(static_cast<std::size_t>((state.spkcacheLength + state.fifoLength + 14) * N), 0.01f);
    updater.streamingUpdate(state, chunkEmbs, preds, 1, 7);
  }
  EXPECT_EQ(state.meanSilenceEmbedding, *config.learnedSilenceEmbedding);
  EXPECT_EQ(state.silenceFrameCount, 0);

  // Without one, the silent frames are averaged.
  SortformerStateUpdater learning(SortformerConfig::fastV2());
  SortformerStreamingState learned(SortformerConfig::fastV2());
  nextId = 1;
  for (int chunk = 0; chunk < 7; ++chunk) {
    const auto chunkEmbs = embeddings(14, nextId);
    const std::vector<float> preds(static_cast<std::size_t>((learned.spkcacheLength + learned.fifoLength + 14) * N), 0.01f);
    learning.streamingUpdate(learned, chunkEmbs, preds, 1, 7);
  }
  // 42 frames arrived and 31 were popped: silence is counted when a frame leaves the FIFO, not
  // when it arrives.
  EXPECT_EQ(learned.silenceFrameCount, 31);
  EXPECT_FLOAT_EQ(learned.meanSilenceEmbedding[1], 0.5f);
  // The core ids of the first 31 FIFO frames: chunk c's core ids are 14c + 2 … 14c + 7.
  float sum = 0;
  // Five whole chunks and the first core frame of the sixth, whose id is 14 × 5 + 2 = 72. The ids
  // add up to 1047, a mean of about 33.77.
  for (int frame = 0; frame < 31; ++frame) sum += static_cast<float>(14 * (frame / 6) + 2 + frame % 6);
  EXPECT_NEAR(learned.meanSilenceEmbedding[0], sum / 31, 1e-3f);
}

TEST(SortformerStreamingStateTest, ChecksInOrder) {
  const SortformerConfig config = SortformerConfig::fastV2();
  SortformerStateUpdater updater(config);
  float nextId = 1;
  SortformerStreamingState state(config);
  feed(updater, state, nextId, 0);  // a FIFO of 6 frames
  // A copy to show afterwards which parts of the state the failing calls left alone.
  const SortformerStreamingState before = state;
  const auto chunk = embeddings(14, nextId);
  // Exactly the 6 FIFO rows and 14 chunk rows, 80 scalars, so the failures that use it have
  // another cause.
  const std::vector<float> enough(static_cast<std::size_t>((6 + 14) * N), 0.2f);

  EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, std::vector<float>(5), enough, 1, 7); }),
            "Insufficient chunk length: Chunk embedding buffer has 5 scalars, not a multiple of width 512");
  SortformerStreamingState broken = state;
  // Claims one frame more than the buffers hold.
  broken.fifoLength = 7;
  EXPECT_EQ(errorText([&] { updater.streamingUpdate(broken, chunk, enough, 1, 7); }),
            "Invalid state: Streaming state lengths do not match their embedding/prediction buffers");
  // Six FIFO frames need 6 × 4 = 24 scalars.
  EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, chunk, std::vector<float>(20), 1, 7); }),
            "Insufficient preds length: Not enough predictions for FIFO in streaming update: 24 > 20");
  // A left context of 7 and a right one of 7 use up all 14 rows and leave no core. The next case
  // has one row too many, giving a core of 7 where 6 is the maximum.
  EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, chunk, enough, 7, 7); }),
            "Insufficient chunk length: Invalid encoded chunk geometry: total=14, left=7, core=0, right=7, "
            "maximumCore=6");
  EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, embeddings(15, nextId), enough, 1, 7); }),
            "Insufficient chunk length: Invalid encoded chunk geometry: total=15, left=1, core=7, right=7, "
            "maximumCore=6");
  // FIFO, left context and core need (6 + 1 + 6) × 4 = 52 scalars; the 7 tentative rows bring the
  // total to 80, which the next case misses.
  EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, chunk, std::vector<float>(40), 1, 7); }),
            "Insufficient preds length: Not enough predictions for chunk in streaming update: 52 > 40");
  EXPECT_EQ(errorText([&] { updater.streamingUpdate(state, chunk, std::vector<float>(60), 1, 7); }),
            "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 80 > 60");
  // Only the fresh FIFO predictions were taken.
  EXPECT_EQ(state.fifo, before.fifo);
  EXPECT_EQ(state.fifoLength, before.fifoLength);
  EXPECT_EQ(state.spkcacheLength, 0);
  // The FIFO predictions are replaced as soon as enough of them are present, before the chunk
  // checks. The zeros come from the last failing calls, whose vectors were all zero.
  EXPECT_EQ(*state.fifoPreds, std::vector<float>(24, 0.0f));

  // The failed calls leave a state that still accepts a valid update.
  const auto result = updater.streamingUpdate(state, chunk, enough, 1, 7);
  EXPECT_EQ(result.tentativeFrameCount(), 7);
  EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 100.0f}), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
}

// The compression written the plain way: full scores, stable sorts.
struct ReferenceCache {
  std::vector<float> embeddings;
  std::vector<float> preds;
};

// Rebuilds the cache that streamingUpdate should leave behind, from the overlong cache, its
// predictions and the silence mean after the update. The scores come from the updater and are
// checked against the formula, but the later steps use them unchanged, so rounding cannot alter
// the ranking and the caller can compare for exact equality.
ReferenceCache referenceCompression(const SortformerConfig& config, const SortformerStateUpdater& updater,
                                    const std::vector<float>& cache, const std::vector<float>& preds,
                                    const std::vector<float>& mean) {
  const std::int64_t t = static_cast<std::int64_t>(preds.size()) / N;
  const std::int64_t l = config.spkcacheLen;
  const std::int64_t sigma = config.spkcacheSilFramesPerSpk;
  const std::int64_t budget = l / N - sigma;
  auto scores = updater.getLogPredScores(preds, t);
  // The formula, element by element.
  for (std::int64_t f = 0; f < t; ++f) {
    float sum = 0;
    for (std::int64_t k = 0; k < N; ++k) sum += std::log1p(-std::clamp(preds[f * N + k], 0.0f, 0.75f));
    for (std::int64_t s = 0; s < N; ++s) {
      const float p = preds[f * N + s];
      // A speaker's own log(1 − p) cancels out of the sum, so a frame scores high when this
      // speaker is likely and the others are quiet. For 0.9 beside three values of 0.05 the score
      // is about 0.43; with a second speaker at 0.9 it drops to about −0.90. The clamps keep the
      // logarithms finite at 0 and 1.
      const float expected = std::log(std::max(p, 0.25f)) - std::log1p(-std::clamp(p, 0.0f, 0.75f)) + sum + 0.6931472f;
      EXPECT_NEAR(scores[f * N + s], expected, 1e-5f);
    }
  }
  // Counted in a pass of its own, since the next loop overwrites scores that the count depends on.
  std::vector<std::int64_t> positive(N, 0);
  for (std::int64_t f = 0; f < t; ++f)
    for (std::int64_t s = 0; s < N; ++s)
      if (preds[f * N + s] > 0.5f && scores[f * N + s] > 0) ++positive[s];
  for (std::int64_t f = 0; f < t; ++f)
    for (std::int64_t s = 0; s < N; ++s) {
      float& score = scores[f * N + s];
      // A score of 0 or less is dropped when the speaker already has 22 positive frames (44 / 2);
      // a speaker with fewer keeps such frames rather than lose its place.
      if (preds[f * N + s] <= 0.5f || (score <= 0 && positive[s] >= budget / 2)) score = -inf;
    }
  // Frames from position 188 on are the ones just popped, and they get a small advantage over
  // older frames.
  for (std::int64_t f = l; f < t; ++f)
    for (std::int64_t s = 0; s < N; ++s) scores[f * N + s] += 0.05f;
  // The passes lift the best 33 frames of each speaker by 2 ln 2 and then the best 66 by ln 2. The
  // second ranks the scores already raised, so the top 33 receive both, about 2.08 in all.
  for (const auto& [k, factor] : {std::pair<std::int64_t, float>{budget * 3 / 4, 2.0f}, {budget * 3 / 2, 1.0f}}) {
    for (std::int64_t s = 0; s < N; ++s) {
      std::vector<std::int64_t> frames;
      for (std::int64_t f = 0; f < t; ++f)
        if (scores[f * N + s] != -inf) frames.push_back(f);
      // A stable sort lets the earlier frame win a tie, and ties are frequent with the few
      // prediction levels used by the test.
      std::stable_sort(frames.begin(), frames.end(),
                       [&](std::int64_t a, std::int64_t b) { return scores[a * N + s] > scores[b * N + s]; });
      for (std::size_t i = 0; i < frames.size() && static_cast<std::int64_t>(i) < std::min(k, t); ++i) {
        scores[frames[i] * N + s] += factor * 0.6931472f;
      }
    }
  }
  const std::int64_t m = t + sigma;
  std::vector<std::pair<float, std::int64_t>> flat;
  // Entries are numbered speaker by speaker over t + 3 frames. With t = 219, index 500 is speaker
  // 500 / 222 = 2, frame 500 % 222 = 56. Frames from t on are the silence slots, and infinity
  // ensures that they are picked.
  for (std::int64_t s = 0; s < N; ++s)
    for (std::int64_t f = 0; f < m; ++f) flat.push_back({f < t ? scores[f * N + s] : inf, s * m + f});
  std::stable_sort(flat.begin(), flat.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::int64_t> slots(l, config.maxIndex);
  for (std::int64_t i = 0; i < std::min<std::int64_t>(l, m * N); ++i)
    if (flat[i].first != -inf) slots[i] = flat[i].second;
  // Sorting by index restores speaker order and, within a speaker, time order. Unfilled places
  // hold maxIndex, which has to be larger than any real index to end up last.
  std::sort(slots.begin(), slots.end());
  ReferenceCache result{std::vector<float>(l * D, 0.0f), std::vector<float>(l * N, 0.0f)};
  for (std::int64_t j = 0; j < l; ++j) {
    // Unfilled places and silence slots both take the mean embedding, and their predictions stay
    // 0. A frame chosen for two speakers is copied twice.
    const bool disabled = slots[j] == config.maxIndex || slots[j] % m >= t;
    if (disabled) {
      std::copy_n(mean.begin(), D, result.embeddings.begin() + j * D);
    } else {
      const std::int64_t frame = slots[j] % m;
      std::copy_n(cache.begin() + frame * D, D, result.embeddings.begin() + j * D);
      std::copy_n(preds.begin() + frame * N, N, result.preds.begin() + j * N);
    }
  }
  return result;
}

TEST(SortformerStreamingStateTest, CompressionEqualsAPlainReference) {
  const SortformerConfig config = SortformerConfig::fastV2();
  std::mt19937 generator(11);
  // 0.5 and 0.51 lie on either side of the strict threshold, and 0.9 and 0.99 lie beyond the clamp
  // at 0.75.
  const float levels[] = {0.05f, 0.3f, 0.5f, 0.51f, 0.7f, 0.9f, 0.99f};
  std::uniform_int_distribution<int> pick(0, 6);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    float nextId = 1;
    state.spkcache = embeddings(188, nextId);
    // The cache starts full, so the 31 frames popped by a single update take it to 219 and force a
    // compression.
    state.spkcacheLength = 188;
    state.spkcachePreds.emplace(188 * N);
    for (auto& p : *state.spkcachePreds) p = levels[pick(generator)];
    state.fifo = embeddings(40, nextId);
    state.fifoLength = 40;
    // Deliberately stale zeros: the update has to replace them with the fresh rows before popping.
    state.fifoPreds.emplace(40 * N, 0.0f);
    // −1 differs from the 0.5 filling and the positive ids, so silence slots cannot pass for real
    // frames.
    state.meanSilenceEmbedding.assign(D, -1.0f);
    state.silenceFrameCount = 5;

    const auto chunk = embeddings(14, nextId);
    std::vector<float> preds((188 + 40 + 14) * N);
    for (auto& p : preds) p = levels[pick(generator)];
    // The model's fresh FIFO rows are what is popped; the silent ones join the mean first.
    std::vector<float> cache = state.spkcache;
    cache.insert(cache.end(), state.fifo.begin(), state.fifo.begin() + 31 * D);
    // Cache rows keep the predictions stored with them; the fresh ones for rows 0 to 187 are not
    // used. Popped rows take the fresh values.
    std::vector<float> cachePreds = *state.spkcachePreds;
    cachePreds.insert(cachePreds.end(), preds.begin() + 188 * N, preds.begin() + (188 + 31) * N);
    SortformerStreamingState copy = state;
    // A trial run on a copy supplies the silence mean as it stands after the popped frames have
    // joined it, which the reference needs as filler.
    SortformerStateUpdater(config).streamingUpdate(copy, chunk, preds, 1, 7);
    const auto reference = referenceCompression(config, updater, cache, cachePreds, copy.meanSilenceEmbedding);

    updater.streamingUpdate(state, chunk, preds, 1, 7);
    EXPECT_EQ(state.spkcacheLength, 188);
    // 40 + 6 − 31 = 15.
    EXPECT_EQ(state.fifoLength, 15);
    // Exact comparison is possible because rows are copied and not recalculated.
    EXPECT_EQ(state.spkcache, reference.embeddings);
    EXPECT_EQ(*state.spkcachePreds, reference.preds);
  }
}

}  // namespace
}  // namespace sonmark
