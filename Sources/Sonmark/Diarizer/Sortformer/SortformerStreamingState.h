#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// The memories a Sortformer model sees with every chunk: a speaker cache of frame embeddings
// that represent every speaker heard so far, and a FIFO of the most recent ones. Arrays are flat
// and frame-major: D values per embedding frame, N per prediction frame.
struct SortformerStreamingState {
  std::vector<float> spkcache;
  std::int64_t spkcacheLength = 0;
  // Absent until the cache first overflows; in step with the cache from then on.
  std::optional<std::vector<float>> spkcachePreds;
  // Oldest frame first.
  std::vector<float> fifo;
  std::int64_t fifoLength = 0;
  // Absent until the first update.
  std::optional<std::vector<float>> fifoPreds;
  // Mean embedding of the frames judged silent, or the configured learned one.
  std::vector<float> meanSilenceEmbedding;
  std::int64_t silenceFrameCount = 0;

  SortformerStreamingState() = default;
  // Empty, with room reserved for the largest sizes reached between compressions.
  explicit SortformerStreamingState(const SortformerConfig& config);

  // Empties everything, the silence embedding included (to zero length).
  void cleanup();
};

// What one update confirmed (the chunk's core frames) and left tentative (its right context).
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers = 0;

  std::int64_t confirmedFrameCount() const { return numSpeakers > 0 ? static_cast<std::int64_t>(confirmed.size()) / numSpeakers : 0; }
  std::int64_t tentativeFrameCount() const { return numSpeakers > 0 ? static_cast<std::int64_t>(tentative.size()) / numSpeakers : 0; }
};

// Moves each chunk's core frames into the FIFO, old FIFO frames into the speaker cache, keeps
// the silence profile and compresses the cache back to its size by scoring frames per speaker.
// Keeps scratch buffers between updates, so one updater serves one state at a time.
class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(SortformerConfig config);

  const SortformerConfig& config() const { return config_; }

  // `chunk`: the model's pre-encoder embeddings of the whole chunk (context included);
  // `preds`: its predictions for cache, FIFO and chunk rows, with the lengths the model saw.
  // Context counts are encoder frames. Throws SortformerError; a failed check leaves the state
  // untouched, except that a failure after the FIFO check leaves fresh FIFO predictions.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, std::int64_t leftContext,
                                        std::int64_t rightContext);

  // Element-wise logistic function.
  static std::vector<float> applySigmoid(std::span<const float> values);

  // The steps of the compression, open to tests. Scores are frame-major, T × N.
  std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                        std::int64_t minPosScores) const;
  void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
  // Sorted cache slots: frame indices and whether each slot holds silence instead.
  std::pair<std::vector<std::int64_t>, std::vector<bool>> getTopKIndices(std::span<const float> scores,
                                                                         std::int64_t frameCount,
                                                                         std::int64_t k) const;

 private:
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                            std::span<const float> preds, std::int64_t frameCount) const;
  void compressSpkcache(SortformerStreamingState& state);
  void logPredScores(std::span<const float> preds, std::int64_t frameCount, std::vector<float>& scores) const;
  void topKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k,
                   std::vector<std::int64_t>& indices, std::vector<bool>& disabled) const;

  AppLogger logger_;
  SortformerConfig config_;
  // Scratch of the compression, reserved once for the largest cache it sees, so compressing
  // allocates nothing.
  std::vector<float> scratchEmbeddings_;
  std::vector<float> scratchPreds_;
  mutable std::vector<float> scores_;
  mutable std::vector<float> logSilence_;
  mutable std::vector<std::int64_t> positives_;
  mutable std::vector<std::int64_t> chosen_;
  mutable std::vector<std::int64_t> indices_;
  std::vector<std::int64_t> slots_;
  std::vector<bool> disabled_;
};

}  // namespace sonmark
