#pragma once

#include <cstdint>

namespace sonmark {

// Tuning of the streaming diarizer and of the speaker database it builds.
struct DiarizerConfig {
  // The database joins at clusteringThreshold × 1.2 and refines embeddings below × 0.8.
  float clusteringThreshold = 0.7f;
  // Shortest segment emitted, and shortest speech that creates a speaker.
  float minSpeechDuration = 1.0f;
  float minEmbeddingUpdateDuration = 2.0f;
  // Kept for callers; nothing reads it.
  float minSilenceGap = 0.5f;
  // Kept for callers; -1 means no fixed count. Nothing reads it.
  int64_t numClusters = -1;
  // Segmentation frames a track needs for an embedding, a lookup and segments.
  float minActiveFramesCount = 10.0f;
  // Results carry the speaker database and the stage timings.
  bool debugMode = false;
  // Seconds, rounded to whole seconds before use; the overlap stays below the chunk.
  float chunkDuration = 10.0f;
  float chunkOverlap = 0.0f;

  static DiarizerConfig defaultConfig() { return {}; }
};

}  // namespace sonmark
