#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/WindowToken.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Platform/AsyncStream.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Streaming/SlidingWindowAsrTypes.h"
#include "Sonmark/Vocabulary/VocabularyBoosting.h"

namespace sonmark {

class AsrManager;
struct AsrModels;

// Transcribes one live audio source while it arrives: overlapping windows (left context, own
// chunk, right context) go through the Parakeet batch recogniser as soon as the audio completes
// them. Every window publishes an update whose text is volatile until a later window passes the
// confirmation test; the tokens of all windows are merged into the final transcript.
//
// Buffers are handed in without waiting; a background task converts them and recognises the
// windows. The state lock is never held across a recogniser call, so the transcripts can be
// read while a window is recognised. Made through `make`; dropping the last owner ends the
// input and cancels the task.
class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
 public:
  using UpdateStream = AsyncStream<SlidingWindowTranscriptionUpdate>;

  // Throws SlidingWindowAsrError.invalidConfiguration when the chunk is shorter than one
  // sample, a context is negative, or a length is not finite or beyond 2^53 samples.
  static std::shared_ptr<SlidingWindowAsrManager> make(
      SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  const SlidingWindowAsrConfig& config() const { return config_; }
  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  // The recogniser the windows go through; absent before start, replaced by a recovery rebuild.
  std::shared_ptr<AsrManager> recognizer() const;

  // Rescores the text of every confident window recognised afterwards against the vocabulary
  // with the CTC models (their tokenizer comes from the default folder of their variant); the
  // final transcript is then the confirmed and volatile texts. Before or after start. Throws the
  // tokenizer's loading error; the previous configuration then stays whole.
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);
  std::optional<VocabularyBoosting> vocabularyBoosting() const;

  // Downloads (when missing) and loads the default v3 models, then starts with them.
  void start(AudioSource source, std::stop_token token = {});
  // Builds a recogniser over the models and starts the recognition task. A manager starts
  // once: a second start throws streamAlreadyExists. A failing recogniser set-up is thrown
  // and starts nothing.
  void start(const AsrModels& models, AudioSource source);

  // Queues one buffer and returns at once; buffers after finish() or cancel() are dropped.
  void streamAudio(std::shared_ptr<const AudioPCMBuffer> buffer);

  // A new update stream; only the stream read last receives updates, and the one it replaces
  // ends. Updates of windows recognised while no stream is open are dropped.
  UpdateStream transcriptionUpdates();

  // Ends the input, waits until every window (the remainder included) is recognised and
  // returns the text of the merged tokens. The update stream stays open.
  std::string finish();
  // Starts a new transcript at sample 0 on the same source and recogniser; waits for a window
  // in flight. A failing decoder reset is thrown after the transcripts and the audio position
  // were cleared.
  void reset();
  // Ends the input and the update stream and cancels recognition without waiting.
  void cancel();

  // Joins the merged tokens with the newest window's, keeping the overlap's tokens once. A
  // token lasts its duration, at least one frame.
  static std::vector<TokenRecord> mergeTokenWindows(const std::vector<TokenRecord>& left,
                                                    const std::vector<TokenRecord>& right);
  // Puts window-relative frame indices on the stream's frame line.
  static std::vector<int64_t> applyGlobalFrameOffset(std::vector<int64_t> timestamps, int64_t windowStartSample);

 private:
  using BufferStream = AsyncStream<std::shared_ptr<const AudioPCMBuffer>>;

  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);

  bool isStartedOrStarting() const;
  void recognitionLoop(std::stop_token token);
  void appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token token);
  void flushRemaining(std::stop_token token);
  void processWindow(std::span<const float> window, int64_t windowStartSample, bool isLastChunk,
                     std::stop_token token);
  void trimSampleBuffer();
  double receivedSeconds() const;
  // The rescored text of a confident window, or nothing when rescoring is off or changes nothing.
  std::optional<std::string> applyVocabularyRescoring(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                                      std::span<const float> window, int64_t windowStartSample);
  void updateTranscriptionState(const std::string& text, float confidence, bool shouldConfirm, double received);
  void attemptErrorRecovery(const SlidingWindowAsrError& error, std::stop_token token);
  void resetDecoderForRecovery(std::stop_token token);
  void clearUpdateContinuation(std::uint64_t generation);

  const AppLogger logger_{"SlidingWindowASR"};
  const AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  // The configuration's lengths in samples: chunk, left and right context.
  int64_t chunkSamples_ = 0;
  int64_t leftSamples_ = 0;
  int64_t rightSamples_ = 0;
  BufferStream inputSequence_;
  BufferStream::Continuation inputBuilder_;

  // Held by whoever works on the audio position: the recognition task for one buffer or the
  // flush, and reset(), which so waits for the window in flight. Guards the audio fields below.
  std::mutex windowMutex_;
  std::vector<float> sampleBuffer_;
  int64_t bufferStartIndex_ = 0;
  int64_t nextWindowCenterStart_ = 0;

  // The state lock.
  mutable std::mutex mutex_;
  std::optional<UpdateStream::Continuation> updateContinuation_;
  // Counts update streams, so a replaced stream's end never clears a newer one's producer.
  std::uint64_t updateGeneration_ = 0;
  std::shared_ptr<AsrManager> asrManager_;
  Task<void> recognizerTask_;
  bool starting_ = false;
  AudioSource audioSource_ = AudioSource::microphone;
  std::vector<TokenRecord> accumulatedTokenWindows_;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  int64_t processedChunks_ = 0;
  std::optional<VocabularyBoosting> vocabularyBoosting_;
};

}  // namespace sonmark
