#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkLayout.h"
#include "Sonmark/ASR/WindowToken.h"
#include "Sonmark/Vocabulary/PronunciationMatching.h"

namespace sonmark {

class AsrManager;
struct PreparedParakeetPreprocessorHandle;
struct PreparedParakeetEncoderHandle;
struct TdtDecoderState;

// One chunk's audio: mel context in front of its own samples, and the same padded to one
// model window.
struct ParakeetChunkWork {
  std::vector<float> samples;
  std::vector<float> paddedSamples;
  int64_t contextSamples = 0;
  int64_t chunkStart = 0;
  int64_t chunkEnd = 0;
  bool isLastChunk = false;
};

// What a pronunciation refiner is given: one chunk in chunk-local frames.
struct PronunciationChunk {
  // The chunk's first own sample on the whole audio.
  int64_t sampleOffset = 0;
  // The chunk's own samples, without context or padding.
  std::vector<float> samples;
  // The chunk's encoder frames, numbered from 0.
  EncoderFeatureSequence features;
  // The chunk's provisional transcription.
  ASRResult result;
  std::vector<PronunciationWindowMatch> matches;
};

// May replace a chunk's matches (chunk-local frames); may fail. Called from any thread.
using PronunciationRefiner = std::function<std::vector<PronunciationWindowMatch>(const PronunciationChunk&)>;
// Whether pronunciation matching is on; absent counts as on. Read afresh where it matters.
using PronunciationSwitch = std::function<bool()>;

// The model work of one chunk, shared by the long-audio chunk processor and the incremental
// session.
namespace ParakeetChunkInference {

// Global samples [offset, offset + count).
using SampleReader = std::function<std::vector<float>(int64_t offset, int64_t count)>;

// The chunk starting at `chunkStart` of `totalSamples`: up to the layout's content samples,
// with one mel context in front of every chunk but the first, padded to one model window; last
// when its full content span reaches the end. Nothing at or past the end. The reader's errors
// are passed on.
std::optional<ParakeetChunkWork> makeChunkWork(const ParakeetChunkLayout& layout, int64_t totalSamples,
                                               int64_t chunkStart, int64_t chunkIndex, const SampleReader& read);

// Runs the preprocessor on the padded samples (valid length: the chunk's samples) and stores
// its output in the recogniser; `snapshot` copies the output out of the model's buffers. The
// pooled audio array goes back to the pool on failure. Throws notInitialized without a
// preprocessor, CancellationError, or the model's error.
PreparedParakeetPreprocessorHandle preprocess(AsrManager& manager, const ParakeetChunkWork& work, bool snapshot,
                                              std::stop_token token);

// Decodes the stored encoder output from `state`, which it updates. The decoder counts frames
// from the context frame: it starts after the context, runs to the last frame of the chunk's
// own samples, and its frame 0 lies at chunkStart − context on the whole audio's frame line, so
// the timestamps are global. Empty lists when nothing was decoded.
DecoderLists decode(AsrManager& manager, const ParakeetChunkWork& work, const PreparedParakeetEncoderHandle& encoder,
                    TdtDecoderState& state, std::stop_token token);

struct ChunkTranscription {
  TokenWindow window;
  // Global frame ranges.
  std::vector<PronunciationWindowMatch> matches;
};

// The whole model road of one chunk from `decoderState`, which the decoder continues and
// updates: preprocessor, encoder, a scan of the chunk's own frames for the prototypes (while
// the switch is on), decoder, and the refiner (given a refiner, the switch on and captured
// frames). The window's timestamps and the matches are global frames. Outputs still stored in
// the recogniser are discarded when a step fails; the refiner's failure is passed on.
ChunkTranscription transcribeWithPronunciation(const ParakeetChunkWork& work, AsrManager& manager,
                                               TdtDecoderState& decoderState,
                                               const std::vector<PronunciationEmbedding>& prototypes, float threshold,
                                               const PronunciationRefiner& pronunciationRefiner,
                                               const PronunciationSwitch& pronunciationEnabled, std::stop_token token);

// The transcript of the layout's chunk windows: merged, in time order, with text, timings and
// confidence; `totalSamples` of audio at the recogniser's rate.
ASRResult makeResult(const AsrManager& manager, const ParakeetChunkLayout& layout,
                     const std::vector<TokenWindow>& windows, int64_t totalSamples, double processingTime);

}  // namespace ParakeetChunkInference

}  // namespace sonmark
