#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkInference.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderState.h"
#include "Sonmark/ASR/ProgressEmitter.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Vocabulary/PronunciationMatching.h"
#include "Sonmark/Vocabulary/VocabularyBoosting.h"

namespace sonmark {

// Names a preprocessor output the recogniser keeps between the stages of one window.
struct PreparedParakeetPreprocessorHandle {
  std::string id;
  bool operator==(const PreparedParakeetPreprocessorHandle&) const = default;
};

// Names an encoder output the recogniser keeps until the decode stage consumes it.
struct PreparedParakeetEncoderHandle {
  std::string id;
  bool operator==(const PreparedParakeetEncoderHandle&) const = default;
};

struct ParakeetPreprocessorOutput {
  std::shared_ptr<MLFeatureProvider> input;
  std::shared_ptr<MLFeatureProvider> output;
  // The pooled "audio_signal" array, returned to the pool when the entry ends.
  std::shared_ptr<MLMultiArray> audioArray;
};

struct ParakeetEncoderOutput {
  std::shared_ptr<MLFeatureProvider> encoderOutput;
  // Pooled arrays the encoder wrote into, returned to the pool when the entry ends.
  std::vector<std::shared_ptr<MLMultiArray>> ownedBackings;
};

// Raw tokens of one streaming window, seam duplicates removed.
struct StreamingChunkResult {
  std::vector<int64_t> tokens;
  std::vector<int64_t> timestamps;
  std::vector<float> confidences;
  std::vector<int64_t> durations;
  int64_t encoderSequenceLength = 0;
  // The leading entries removed as repeats of the previous tokens, in the same four lists: a
  // caller that aligns windows by time needs the overlap both windows decoded.
  struct Repeats {
    std::vector<int64_t> tokens;
    std::vector<int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<int64_t> durations;
  } repeats;
};

// The Parakeet TDT batch recogniser. It runs one operation at a time on its state, but never
// holds its lock across a model prediction, so overlapping calls each work from the state they
// found when they began: each decodes in arrays of its own, and a new state replaces the stored
// one under the lock rather than being written into arrays another call may read.
struct ParakeetChunkWork;
class ParakeetIncrementalSession;

class AsrManager : public std::enable_shared_from_this<AsrManager> {
 public:
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig());
  ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }

  // MARK: Lifecycle

  void initialize(const AsrModels& models);
  bool isAvailable() const;
  // 1 for the fused 110m set, 2 otherwise (also without models).
  int64_t getDecoderLayers() const;
  std::optional<AsrModels> asrModels() const;
  std::map<int64_t, std::string> vocabulary() const;

  // Zeroes the source's state and runs the Decoder once on token 0. Throws notInitialized
  // without a Decoder.
  void initializeDecoderState(AudioSource source);
  void resetDecoderState();
  void resetDecoderState(AudioSource source);
  // Fresh unprimed states and an emptied array pool.
  void resetState();
  void cleanup();

  // A copy of the source's current decoder state (its arrays are shared).
  TdtDecoderState decoderState(AudioSource source) const;

  // Shared options of predictions without output backings of their own.
  const MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
  ProgressEmitter::Stream transcriptionProgressStream();
  ProgressEmitter& progressEmitter() { return progressEmitter_; }

  // MARK: Token text and preprocessor input

  std::pair<std::string, std::vector<TokenTiming>> convertTokensWithExistingTimings(
      const std::vector<int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const;
  static std::string normalizedTimingToken(const std::string& piece);
  // "audio_signal" [1, n] float32 from the shared pool, "audio_length" [1] int32.
  std::shared_ptr<MLDictionaryFeatureProvider> preparePreprocessorInput(
      std::span<const float> samples, std::optional<int64_t> actualLength = std::nullopt) const;

  // MARK: Transcription

  ASRResult transcribe(std::span<const float> audioSamples, AudioSource source, std::stop_token token = {});
  // A PCM buffer of any rate and channel count the audio converter accepts.
  ASRResult transcribe(const AudioPCMBuffer& buffer, AudioSource source, std::stop_token token = {});
  // An audio file; with streaming enabled one estimated above the streaming threshold goes
  // through transcribeStreaming.
  ASRResult transcribe(const std::filesystem::path& url, AudioSource source, std::stop_token token = {});
  // Converts the file into a disk-backed sample source and transcribes it chunk by chunk; the
  // temporary file is removed before the call returns. `source` is not used.
  ASRResult transcribeStreaming(const std::filesystem::path& url, AudioSource source, std::stop_token token = {});
  ASRResult transcribeWithState(std::span<const float> audioSamples, AudioSource source, bool applyVocabularyBoosting,
                                bool isolatedDecoderState, std::stop_token token = {});
  // Consumes the stored encoder output of the handle and decodes it, updating decoderState;
  // `leftContextFrames` as TdtDecoderV3::decodeWithTimings takes it.
  std::pair<TdtHypothesis, int64_t> executeMLInferenceWithTimings(
      const PreparedParakeetEncoderHandle& preparedEncoder, std::span<const float> paddedAudio,
      std::optional<int64_t> originalLength, std::optional<int64_t> actualAudioFrames,
      TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
      std::stop_token token = {}, std::optional<int64_t> leftContextFrames = std::nullopt);
  // `leftContextSamples`: the window's leading samples the previous window already covered, so
  // that a continued window is decoded from its first frame of new audio when that lies within
  // the 2 s the decoder would otherwise skip.
  StreamingChunkResult transcribeStreamingChunk(std::span<const float> chunkSamples, AudioSource source,
                                                const std::vector<int64_t>& previousTokens, bool isLastChunk,
                                                std::stop_token token = {},
                                                std::optional<int64_t> leftContextSamples = std::nullopt);

  // A session for a recording that arrives in pieces, holding this recogniser, which must be
  // owned by a shared_ptr; every window is scanned for the prototypes (absent switch: on).
  // Throws notInitialized unless the recogniser is available.
  std::shared_ptr<ParakeetIncrementalSession> makeIncrementalSession(
      AudioSource source, std::vector<PronunciationEmbedding> pronunciationPrototypes = {},
      float pronunciationThreshold = PronunciationCustomizationDefaults::acceptanceThreshold,
      PronunciationRefiner pronunciationRefiner = {}, PronunciationSwitch pronunciationEnabled = {});

  // MARK: Prepared model outputs

  // Discards, when it ends, the stored outputs it still names: for calls whose steps may fail
  // between storing an output and its consumption (clear a handle once it was consumed).
  struct StoredOutputs {
    AsrManager& manager;
    std::optional<PreparedParakeetPreprocessorHandle> preprocessor;
    std::optional<PreparedParakeetEncoderHandle> encoder;
    ~StoredOutputs() {
      if (preprocessor) manager.discardParakeetPreprocessorOutput(*preprocessor);
      if (encoder) manager.discardParakeetEncoderOutput(*encoder);
    }
  };

  // Runs the preprocessor on a window padded to 240000 samples and stores its output. The
  // pooled "audio_signal" array goes back to the pool if this fails.
  PreparedParakeetPreprocessorHandle preparePreprocessorOutput(std::span<const float> paddedAudio,
                                                               int64_t windowLength, std::stop_token token = {});
  // The same; with `snapshotOutput` the stored output owns copies of the runtime's arrays.
  PreparedParakeetPreprocessorHandle preparePreprocessorOutput(std::span<const float> paddedAudio,
                                                               int64_t windowLength, bool snapshotOutput,
                                                               std::stop_token token = {});
  PreparedParakeetPreprocessorHandle storePreprocessorOutput(ParakeetPreprocessorOutput output);
  PreparedParakeetEncoderHandle prepareParakeetEncoderOutput(const PreparedParakeetPreprocessorHandle& preparedPreprocessor,
                                                             bool snapshotOutput, std::stop_token token = {});
  void discardParakeetPreprocessorOutput(const PreparedParakeetPreprocessorHandle& handle);
  void discardParakeetEncoderOutput(const PreparedParakeetEncoderHandle& handle);
  std::size_t preparedPreprocessorOutputCount() const;
  std::size_t preparedEncoderOutputCount() const;

  // The confidence of a transcript: 0.1 for blank text; else the mean token confidence, at most
  // 1 (1 when the mean is not a number) and at least 0.1; 0.5, with a warning on `logger`, when
  // the confidences do not pair up with the tokens.
  static float resultConfidence(const std::string& text, std::size_t tokenCount,
                                const std::vector<float>& confidences, const AppLogger& logger);

  // MARK: Token timings and seams

  std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& tokenIds,
                                              const std::vector<int64_t>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int64_t>& tokenDurations) const;
  std::pair<std::vector<int64_t>, int64_t> removeDuplicateTokenSequence(const std::vector<int64_t>& previous,
                                                                        const std::vector<int64_t>& current,
                                                                        int64_t maxOverlap) const;

  // MARK: Pronunciation capture

  void setPronunciationCustomizationEnabled(bool enabled);
  std::optional<EncoderFeatureSequence> consumePronunciationEncoderFeatures();

  // MARK: Pronunciation matching

  // The frames of a stored encoder output (left stored): `actualAudioFrames` from frame
  // `contextFrameAdjustment` on, numbered from `globalFrameOffset`; none when no frame qualifies.
  std::optional<EncoderFeatureSequence> pronunciationFeatures(const PreparedParakeetEncoderHandle& preparedEncoder,
                                                              int64_t actualAudioFrames, int64_t contextFrameAdjustment,
                                                              int64_t globalFrameOffset);
  struct PronunciationAnalysis {
    std::vector<PronunciationWindowMatch> matches;  // in stream frames, prototype by prototype
    std::optional<EncoderFeatureSequence> features;
  };
  // The chunk's own frames scanned for every prototype (stride 1, windows around each
  // prototype's length).
  PronunciationAnalysis pronunciationAnalysis(const PreparedParakeetEncoderHandle& preparedEncoder,
                                              const ParakeetChunkWork& work,
                                              const std::vector<PronunciationEmbedding>& prototypes, float threshold);
  // The embedding of samples [focalStart, focalEnd) of a reference recording of at most 15 s.
  PronunciationEmbedding pronunciationEmbedding(std::span<const float> audioSamples, int64_t focalStart,
                                                int64_t focalEnd, std::stop_token token = {});

  // MARK: Vocabulary boosting

  // Rescores later transcripts against the vocabulary with the CTC models (their tokenizer comes
  // from the default folder of their variant). Throws the tokenizer's loading error; the
  // previous configuration then stays whole.
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);
  void disableVocabularyBoosting();
  // The result rescored over the samples it came from, or unchanged when boosting is off, it has
  // no token timings, or the CTC pass fails or yields nothing. Never throws.
  ASRResult applyVocabularyRescoring(const ASRResult& result, std::span<const float> audioSamples) const;
  // Spotter, rescorer and vocabulary held: the hook acts.
  bool vocabBoostingEnabled() const;
  std::optional<VocabularyBoosting> vocabularyBoosting() const;

 private:
  struct Models {
    std::optional<AsrModels> asrModels;
    std::shared_ptr<MLModel> preprocessor;
    std::shared_ptr<MLModel> encoder;
    std::shared_ptr<ParakeetSplitEncoder> splitEncoder;
    std::shared_ptr<MLModel> decoder;
    std::shared_ptr<MLModel> joint;
  };

  Models modelsSnapshot() const;
  static int64_t decoderLayers(const std::optional<AsrModels>& models);
  TdtDecoderState& stateField(AudioSource source);
  // A copy of the source's state with arrays of its own, for one call to decode in.
  TdtDecoderState ownedDecoderState(AudioSource source) const;
  std::shared_ptr<MLFeatureProvider> prepareDecoderInput(const std::shared_ptr<MLMultiArray>& hiddenState,
                                                         const std::shared_ptr<MLMultiArray>& cellState) const;
  std::shared_ptr<MLFeatureProvider> prepareEncoderInput(const std::vector<std::string>& inputNames,
                                                         const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
                                                         const std::shared_ptr<MLFeatureProvider>& originalInput) const;
  std::map<std::string, std::shared_ptr<MLMultiArray>> makeOutputBackings(const MLModel& model) const;
  ASRResult transcribeLongAudio(std::span<const float> audioSamples, std::stop_token token);
  // One call's decode from `state`, which it updates.
  ASRResult transcribeFrom(std::span<const float> audioSamples, TdtDecoderState& state, std::stop_token token);
  static std::optional<EncoderFeatureSequence> encoderFeatures(const std::shared_ptr<MLMultiArray>& encoder,
                                                               int64_t validLength, int64_t hiddenSize,
                                                               int64_t actualAudioFrames, int64_t contextFrameAdjustment,
                                                               int64_t globalFrameOffset);
  void captureEncoderFrames(const std::shared_ptr<MLMultiArray>& encoder, int64_t encoderSequenceLength,
                            int64_t framesToDecode, int64_t hiddenSize, int64_t contextFrameAdjustment,
                            int64_t globalFrameOffset);

  const AppLogger logger_{"ASR"};
  const ASRConfig config_;
  const MLPredictionOptions predictionOptions_;
  ProgressEmitter progressEmitter_;

  mutable std::mutex mutex_;
  Models models_;
  std::map<int64_t, std::string> vocabulary_;
  TdtDecoderState microphoneDecoderState_;
  TdtDecoderState systemDecoderState_;
  std::map<std::string, ParakeetPreprocessorOutput> preparedPreprocessorOutputs_;
  std::map<std::string, ParakeetEncoderOutput> preparedEncoderOutputs_;
  std::optional<VocabularyBoosting> vocabularyBoosting_;
  bool pronunciationCustomizationEnabled_ = false;
  std::optional<EncoderFeatureSequence> lastPronunciationEncoderFeatures_;
};

}  // namespace sonmark
