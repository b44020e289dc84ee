#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ASR/Cohere/CohereAudioChunkPlanner.h"
#include "Sonmark/ASR/Cohere/CohereEncoderStage.h"
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrModels.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

enum class CohereTranscribeDecoderMode { cached, fullSequence };

// "cached", "fullSequence".
const char* rawValue(CohereTranscribeDecoderMode mode);
// Only the exact raw values name a mode.
std::optional<CohereTranscribeDecoderMode> cohereDecoderModeFromRawValue(std::string_view raw);

struct CohereTranscribeOptions {
  CohereTranscribeDecoderMode decoderMode = CohereTranscribeDecoderMode::cached;
  // Tokens generated per chunk at most; absent: the manifest's "default_max_new_tokens".
  std::optional<int64_t> maxNewTokens;
  // The decoder prompt of every chunk; absent: the manifest's "prompt_ids".
  std::optional<std::vector<int64_t>> promptIDs;
};

// Cohere transcription: audio of any length is cut at quiet points into chunks of the
// frontend's length, each chunk is encoded and decoded greedily, and the chunk texts are joined.
// The lock covers the bundle only: a call works on the bundle it found, with arrays of its own,
// so calls may run side by side and a reload never changes a call under way.
class CohereTranscribeAsrManager {
 public:
  CohereTranscribeAsrManager() = default;

  // Replaces the bundle on success; a failed load keeps the previous one and throws.
  void loadModels(const std::filesystem::path& folder, MLComputeUnits computeUnits);
  void loadModels(const std::filesystem::path& folder, const CohereTranscribeComputeConfiguration& configuration);

  // Mono samples at the manifest's sample rate. Throws generationFailed("Models not loaded")
  // before a successful load; errors of the models and decoders end the call.
  std::string transcribe(std::span<const float> audioSamples, const CohereTranscribeOptions& options = {}) const;
  // Any audio file, converted to mono at the manifest's rate first.
  std::string transcribe(const std::filesystem::path& audioFile, const CohereTranscribeOptions& options = {}) const;

 private:
  std::shared_ptr<const CohereTranscribeAsrModels> currentModels() const;

  Guarded<std::shared_ptr<const CohereTranscribeAsrModels>> models_;
};

namespace cohere {

// The text of a chunk's tokens: up to the end token, without padding, out-of-range ids and
// "<…>" pieces, with "▁" read as a space, trimmed.
std::string decodeTokens(const std::vector<int32_t>& tokens, const CohereTranscribeAsrManifest& manifest);

// Boundary search length in seconds: overlap_samples / sample_rate, else overlap_seconds, else 5.
double boundarySearchSeconds(const CohereTranscribeAsrManifest& manifest);

// Two or more chunks, cached mode, split compute units and a complete cached decoder and
// projector.
bool shouldUseAsyncOverlap(const CohereTranscribeAsrModels& models, CohereTranscribeDecoderMode mode,
                           std::size_t chunkCount);

using EncoderStageRunner =
    std::function<CohereTranscribeEncoderStageOutput(const MLFeatureProvider&, const CohereTranscribeAsrModels&)>;

// The texts of the chunks in order, each chunk's encoder stage running on the shared pool while
// the chunk before it decodes. An error ends the call only after the prefetch in flight ended.
std::vector<std::string> transcribeChunksWithAsyncOverlap(const std::vector<CohereAudioChunkPlanner::Chunk>& chunks,
                                                          std::span<const float> audioSamples,
                                                          const CohereTranscribeAsrModels& models,
                                                          const CohereTranscribeOptions& options,
                                                          const EncoderStageRunner& runStage = runEncoderStage);

}  // namespace cohere

}  // namespace sonmark
