#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteFeatureExtractor.h"
#include "Sonmark/ASR/Granite/GranitePlusAsrModels.h"
#include "Sonmark/ASR/Granite/GranitePlusPromptBuilder.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

struct GranitePlusTranscriptionResult {
  // For the timestamp task, the words without their marks.
  std::string text;
  // asr: the merged raw window transcripts; timestamp: "word [T:cs] …" over the whole recording.
  std::string rawText;
  double durationSeconds = 0;
  double elapsedSeconds = 0;
  double realTimeFactor = 0;
  int64_t windowSeconds = 0;
  // 5.0 with more than one window, else 0.0.
  double overlapSeconds = 0;
  int64_t chunkCount = 0;
  // Over all windows; an end-of-sequence token is not counted.
  int64_t generatedTokens = 0;
  // Every window ended on the end-of-sequence token.
  bool stoppedOnEOS = false;
  GranitePlusTask task = GranitePlusTask::asr;
};

// The Granite Plus recogniser. Windows of the manifest's length overlapping by 5 s each go
// through the audio encoder; the audio rows replace the placeholders of a chat prompt whose
// embeddings a stateful language model reads once, then generates greedily. Windows are joined
// by word overlap (asr) or by merging their timed words (timestamp).
//
// The feature extractor's arrays are shared, so a window's features and its audio-model call
// run under the manager's lock; the token-embedding and language-model calls run outside it,
// each window with its own state. A transcription keeps the bundle and extractor it started
// with; a load in between only empties the position and mask caches.
class GranitePlusAsrManager {
 public:
  struct ChunkResult {
    std::string text;
    std::string rawText;
    int64_t generatedTokens = 0;
    bool stoppedOnEOS = false;
  };

  GranitePlusAsrManager();
  ~GranitePlusAsrManager();
  GranitePlusAsrManager(const GranitePlusAsrManager&) = delete;
  GranitePlusAsrManager& operator=(const GranitePlusAsrManager&) = delete;

  // Loads the bundle and builds its extractor; a failure leaves the previous ones in place.
  void loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits);

  // Mono samples at the manifest's rate; at most `maxNewTokens` tokens per window (a negative
  // budget counts as 0).
  GranitePlusTranscriptionResult transcribeDetailed(std::span<const float> audioSamples, GranitePlusTask task,
                                                    int64_t maxNewTokens);
  std::string transcribe(std::span<const float> audioSamples, GranitePlusTask task, int64_t maxNewTokens);
  GranitePlusTranscriptionResult transcribeDetailed(const std::filesystem::path& audioFile, GranitePlusTask task,
                                                    int64_t maxNewTokens);
  std::string transcribe(const std::filesystem::path& audioFile, GranitePlusTask task, int64_t maxNewTokens);

  // ⌈validEncoderFrames / 15⌉ × 3, at most audioTokens and at least 1.
  static int64_t audioTokenCount(int64_t validEncoderFrames, int64_t audioTokens);
  // Cached int32 [1, count]: start … start + count − 1.
  std::shared_ptr<MLMultiArray> positionIDs(int64_t start, int64_t count);
  // Cached float32 [1, 1, q, p + q]: −10000 where column j > p + row i, else 0.
  std::shared_ptr<MLMultiArray> causalMask(int64_t queryLength, int64_t pastLength);

 private:
  struct Loaded {
    std::shared_ptr<const GranitePlusAsrModels> models;
    std::shared_ptr<GraniteFeatureExtractor> extractor;
  };
  using ArrayCache = std::map<std::pair<int64_t, int64_t>, std::shared_ptr<MLMultiArray>>;

  ChunkResult decodeWindow(const Loaded& loaded, const GranitePlusAudioWindowMeta& meta,
                           std::span<const float> samples, GranitePlusTask task, int64_t maxNewTokens);
  std::vector<int64_t> promptTokenIDs(const GranitePlusAsrModels& models, GranitePlusTask task,
                                      int64_t audioTokenCount) const;
  std::shared_ptr<MLMultiArray> runTokenEmbedding(const MLModel& model, std::span<const int64_t> tokenIDs) const;
  std::shared_ptr<MLMultiArray> runLanguageModel(const MLModel& model, MLState& state,
                                                 const std::shared_ptr<MLMultiArray>& embeddings, int64_t startPosition);

  std::mutex mutex_;
  Loaded loaded_;
  Guarded<ArrayCache> positionCache_;
  Guarded<ArrayCache> causalMaskCache_;
};

}  // namespace sonmark
