/*
 * Cuts a live audio stream into overlapping windows, has each recognised, and joins the results
 * into one transcript. Callers queue buffers; a single background task resamples them into
 * sampleBuffer_, decodes a window whenever its right context has arrived, and decodes the
 * remainder once the input ends. Every window's tokens are shifted to stream time and merged into
 * accumulatedTokenWindows_, while its text moves through the volatile and confirmed transcripts
 * and out as an update. Two locks split the state: windowMutex_ covers the audio position, mutex_
 * the transcripts, recogniser and task handle. Where both are needed, windowMutex_ is taken first,
 * and mutex_ is released before calling the recogniser.
 */
#include "Sonmark/Streaming/SlidingWindowAsrManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "Sonmark/ASR/AsrChunkTokenMerger.h"
#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {
namespace {

// Turns seconds into samples and back. applyVocabularyRescoring writes the same rate out as a
// literal, so a change here has to be made there too.
constexpr int64_t kSampleRate = 16000;
constexpr int64_t kFrameSamples = ASRConstants::samplesPerEncoderFrame;
// Lengths beyond this many samples (thousands of years) cannot be scheduled exactly.
constexpr double kMaxSamples = 9007199254740992.0;  // 2^53

// Converts a configured length to whole samples, dropping any fraction: 0.00005 s gives 0.8 and so
// 0 samples, which a context may have but a chunk may not.
int64_t sampleCount(double seconds, const char* field, bool allowZero) {
  const double product = seconds * static_cast<double>(kSampleRate);
  // Checked before the cast, because converting a NaN or an out-of-range double to int64_t is
  // undefined. isfinite has to be there: a NaN would pass both comparisons.
  if (!std::isfinite(product) || product < 0 || product > kMaxSamples) {
    throw SlidingWindowAsrError::invalidConfiguration(std::string(field) +
                                                      " must be a finite, non-negative length within range");
  }
  const auto samples = static_cast<int64_t>(product);
  if (!allowZero && samples < 1) {
    throw SlidingWindowAsrError::invalidConfiguration(std::string(field) + " must cover at least one sample");
  }
  return samples;
}

// Rounded text for the log lines, for example fixed(1.23456, 3) gives "1.235".
std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// The separating space appears only between two non-empty texts, so an empty transcript leaves no
// stray blank at either end.
std::string joinedNonEmpty(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + " " + second;
}

// Token records position by position, as many as the shortest list; durations only when there
// is one per token, else zero.
std::vector<TokenRecord> tokenRecords(const std::vector<int64_t>& tokens, const std::vector<int64_t>& timestamps,
                                      const std::vector<float>& confidences, const std::vector<int64_t>& durations) {
  // Five tokens with five timestamps and four confidences give four records; the fifth token is
  // left out.
  const std::size_t count = std::min({tokens.size(), timestamps.size(), confidences.size()});
  // Compared with the token list, not with count: in the case of five tokens and four confidences,
  // five durations are still used, whereas four would set every duration to zero.
  const bool timed = durations.size() == tokens.size();
  std::vector<TokenRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back({tokens[i], timestamps[i], confidences[i], timed ? durations[i] : 0});
  }
  return records;
}

// The frame a token ends at, as the merge reads it: at least one frame after its start.
int64_t tokenEndFrame(const TokenRecord& record) { return record.timestamp + std::max<int64_t>(record.duration, 1); }

std::vector<int64_t> tokenIds(const std::vector<TokenRecord>& records) {
  std::vector<int64_t> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.push_back(record.token);
  return ids;
}

}  // namespace

// Uses new because the constructor is private and make_shared could not reach it. The object has
// to be owned by a shared_ptr, since transcriptionUpdates relies on weak_from_this.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::make(SlidingWindowAsrConfig config) {
  return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config)));
}

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config) : config_(std::move(config)) {
  // At least one sample per chunk is what makes the window loops end: each pass advances the
  // position by chunkSamples_, and a zero would repeat the same window forever. A bad length
  // throws here, before any stream exists.
  chunkSamples_ = sampleCount(config_.chunkSeconds, "chunkSeconds", false);
  leftSamples_ = sampleCount(config_.leftContextSeconds, "leftContextSeconds", true);
  rightSamples_ = sampleCount(config_.rightContextSeconds, "rightContextSeconds", true);
  auto [stream, continuation] = BufferStream::makeStream();
  inputSequence_ = std::move(stream);
  inputBuilder_ = std::move(continuation);
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + json::decimalText(config_.chunkSeconds) +
               "s left=" + json::decimalText(config_.leftContextSeconds) +
               "s right=" + json::decimalText(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  // Ending the input wakes a recognition task that is blocked waiting for its next buffer;
  // otherwise the wait below might not return.
  inputBuilder_.finish();
  Task<void> task;
  std::optional<UpdateStream::Continuation> updates;
  {
    std::lock_guard lock(mutex_);
    task = recognizerTask_;
    updates = std::move(updateContinuation_);
  }
  // Waited for without mutex_, because the task locks it for each window and the two would block
  // each other.
  if (task.valid()) {
    task.cancel();
    task.wait();
  }
  // Nobody can publish any more; a consumer waiting for updates is let go.
  if (updates) updates->finish();
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

// The caller shares ownership, so the recogniser it got stays alive even if a recovery rebuild
// puts another in its place.
std::shared_ptr<AsrManager> SlidingWindowAsrManager::recognizer() const {
  std::lock_guard lock(mutex_);
  return asrManager_;
}

// Starting

bool SlidingWindowAsrManager::isStartedOrStarting() const {
  std::lock_guard lock(mutex_);
  return starting_ || recognizerTask_.valid();
}

// The check here is only an early exit. No lock is held during the download, so another start may
// get ahead, and the overload taking models repeats the check under the lock.
void SlidingWindowAsrManager::start(AudioSource source, std::stop_token token) {
  logger_.info(std::string("Starting sliding-window ASR engine for source: ") + audioSourceName(source) + "...");
  // The input has one consumer; refuse before fetching models for nothing.
  if (isStartedOrStarting()) throw SlidingWindowAsrError::streamAlreadyExists(source);
  const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, {}, token);
  const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, {}, token);
  start(models, source);
}

void SlidingWindowAsrManager::start(const AsrModels& models, AudioSource source) {
  logger_.info(std::string("Starting sliding-window ASR engine with pre-loaded models for source: ") +
               audioSourceName(source) + "...");
  auto recognizer = std::make_shared<AsrManager>(config_.asrConfig());
  {
    std::lock_guard lock(mutex_);
    if (starting_ || recognizerTask_.valid()) throw SlidingWindowAsrError::streamAlreadyExists(source);
    // Reserves the manager while the recogniser is set up outside the lock. A concurrent start
    // sees the flag and is refused, although no task exists yet.
    starting_ = true;
    audioSource_ = source;
    asrManager_ = recognizer;
  }
  try {
    recognizer->initialize(models);
    recognizer->initializeDecoderState(source);
  } catch (...) {
    // Gives the reservation back, so that start can be tried again after a failed set-up.
    std::lock_guard lock(mutex_);
    starting_ = false;
    throw;
  }
  {
    // The task handle is stored and starting_ cleared under one lock, so no other thread can find
    // both unset and start a second task. The new task may run at once, but its first window has
    // to wait for this lock before it reads the state. The handle is not cleared later, which is
    // why a manager starts once.
    std::lock_guard lock(mutex_);
    accumulatedTokenWindows_.clear();
    // The task never outlives the manager: the destructor cancels it and waits.
    recognizerTask_ = Task<void>::run([this](std::stop_token token) { recognitionLoop(token); });
    starting_ = false;
  }
  logger_.info("Sliding-window ASR engine started successfully");
}

// Input and updates

void SlidingWindowAsrManager::streamAudio(std::shared_ptr<const AudioPCMBuffer> buffer) {
  // Takes neither lock of this class, so a window being recognised does not hold up the audio
  // source. The input stream exists from construction, before any start.
  inputBuilder_.yield(std::move(buffer));
}

SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
  auto [stream, continuation] = UpdateStream::makeStream();
  std::optional<UpdateStream::Continuation> replaced;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(updateContinuation_, continuation);
    generation = ++updateGeneration_;
  }
  // The replaced stream gets nothing more; ending it lets its consumer go.
  if (replaced) replaced->finish();
  // Holds only a weak pointer, so an open stream does not keep the manager alive. The handler
  // posts the clean-up instead of doing it, so mutex_ is not locked on the thread that ends the
  // stream, whatever that thread holds.
  continuation.setOnTermination([weak = weak_from_this(), generation](UpdateStream::Termination) {
    ThreadPool::shared().post([weak, generation] {
      if (const auto self = weak.lock()) self->clearUpdateContinuation(generation);
    });
  });
  return stream;
}

void SlidingWindowAsrManager::clearUpdateContinuation(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Suppose stream 1 is replaced by stream 2: ending stream 1 posts a call with generation 1,
  // which meets updateGeneration_ 2 and leaves the new continuation in place.
  if (updateGeneration_ == generation) updateContinuation_.reset();
}

// Recognition loop

void SlidingWindowAsrManager::recognitionLoop(std::stop_token token) {
  logger_.info("Recognition task started, waiting for audio...");
  while (!token.stop_requested()) {
    auto buffer = inputSequence_.next();
    // Stop is tested again because the request may have come while next() was waiting.
    if (!buffer || token.stop_requested()) break;
    std::vector<float> samples;
    try {
      // A null buffer leaves samples empty, which adds nothing to the audio. Conversion runs
      // before windowMutex_ is taken, so reset() does not wait for it.
      if (*buffer) samples = audioConverter_.resampleBuffer(**buffer);
    } catch (...) {
      const auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
      logger_.error(std::string("Audio buffer processing error: ") + error.what());
      attemptErrorRecovery(error, token);
      // The failed buffer is dropped and the loop goes on. Positions count converted samples only,
      // so later audio follows directly on what came before the gap.
      continue;
    }
    // Held for all windows this buffer completes, so reset() cannot move the position between two
    // of them.
    std::lock_guard window(windowMutex_);
    appendSamplesAndProcess(samples, token);
  }
  // A cancelled stream has nobody left to read its remainder.
  if (!token.stop_requested()) {
    std::lock_guard window(windowMutex_);
    flushRemaining(token);
  }
  logger_.info("Recognition task completed");
}

// Decodes every window the buffered audio completes; one large buffer may complete several. With
// chunk 100, left 20 and right 10 samples, the first window needs 110 samples and spans 0 to 110.
// The position then moves to 100 and the buffer is trimmed to start at 80, so the second window
// waits for sample 210 and spans 80 to 210. The caller holds windowMutex_.
void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token token) {
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  while (!token.stop_requested()) {
    const auto buffered = static_cast<int64_t>(sampleBuffer_.size());
    if (bufferStartIndex_ + buffered < nextWindowCenterStart_ + chunkSamples_ + rightSamples_) return;
    const int64_t start = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const int64_t end = nextWindowCenterStart_ + chunkSamples_ + rightSamples_;
    // Stream positions become buffer indices here. In the example the second window has start 80
    // and bufferStartIndex_ 80, hence from 0 and to 130.
    const int64_t from = std::max<int64_t>(0, start - bufferStartIndex_);
    const int64_t to = end - bufferStartIndex_;
    if (to > buffered || from >= to) return;
    // The span points into sampleBuffer_, so the trim must come after this call. processWindow
    // handles recognition errors itself, so a failed window is passed over and the position still
    // advances.
    processWindow(std::span<const float>(sampleBuffer_).subspan(static_cast<std::size_t>(from),
                                                                 static_cast<std::size_t>(to - from)),
                  start, false, token);
    // Has to precede the trim, which works out what to keep from the new position.
    nextWindowCenterStart_ += chunkSamples_;
    trimSampleBuffer();
  }
}

// Decodes what is left after the input ends, in chunks of at most chunkSamples_. With chunk 100,
// left 20 and right 10, and the position at 200 of 305 samples, the first pass spans 180 to 300
// and is not the last; the second spans 280 to 305 and is. The audio an earlier window heard only
// as right context gets its own chunk here.
void SlidingWindowAsrManager::flushRemaining(std::stop_token token) {
  while (!token.stop_requested()) {
    const auto buffered = static_cast<int64_t>(sampleBuffer_.size());
    const int64_t available = bufferStartIndex_ + buffered;
    // Reached at once when nothing is left, as with no audio, or with no right context and a
    // length that is a whole number of chunks. No window is then marked as last.
    if (nextWindowCenterStart_ >= available) return;
    // Flush windows have no right context.
    const int64_t n = std::min(available - nextWindowCenterStart_, chunkSamples_);
    const int64_t start = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples_);
    const int64_t end = nextWindowCenterStart_ + n;
    const int64_t from = std::max<int64_t>(0, start - bufferStartIndex_);
    const int64_t to = end - bufferStartIndex_;
    if (from >= to || to > buffered) return;
    processWindow(std::span<const float>(sampleBuffer_).subspan(static_cast<std::size_t>(from),
                                                                 static_cast<std::size_t>(to - from)),
                  start, end >= available, token);
    nextWindowCenterStart_ += n;
    trimSampleBuffer();
  }
}

// Keeps only the audio from the next window's left context on.
void SlidingWindowAsrManager::trimSampleBuffer() {
  // While the position is still within the left context of the stream's start, keep is 0 and
  // nothing is dropped.
  const int64_t keep = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples_);
  const int64_t drop = keep - bufferStartIndex_;
  if (drop > 0 && static_cast<int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    // Moves by exactly what was erased, so bufferStartIndex_ plus the buffer's size stays the
    // total number of samples received.
    bufferStartIndex_ += drop;
  }
}

// Length of all audio since the start or the last reset, trimmed samples included: 48000 dropped
// and 160000 buffered give 208000 / 16000 = 13 s. It reads the audio fields, so the caller must
// hold windowMutex_.
double SlidingWindowAsrManager::receivedSeconds() const {
  return static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) /
         static_cast<double>(kSampleRate);
}

std::vector<int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int64_t> timestamps,
                                                                     int64_t windowStartSample) {
  // Whole frames only: a window starting three and a half frames into the stream shifts its
  // timestamps by 3.
  const int64_t offset = windowStartSample / kFrameSamples;
  if (timestamps.empty() || offset == 0) return timestamps;
  for (auto& timestamp : timestamps) timestamp += offset;
  return timestamps;
}

// Takes one window from samples to a published update: decode, merge the tokens, test for
// confirmation, rescore, update the transcripts, publish. Called with windowMutex_ held; mutex_ is
// taken only in short stretches between the steps.
void SlidingWindowAsrManager::processWindow(std::span<const float> window, int64_t windowStartSample,
                                            bool isLastChunk, std::stop_token token) {
  std::shared_ptr<AsrManager> recognizer;
  AudioSource source;
  std::vector<int64_t> previousTokens;
  {
    // Copies what the decode needs, so that the lock can go before the slow recogniser call and
    // readers of the transcripts are not kept waiting.
    std::lock_guard lock(mutex_);
    recognizer = asrManager_;
    source = audioSource_;
    previousTokens = tokenIds(accumulatedTokenWindows_);
  }
  if (!recognizer) return;

  const auto started = std::chrono::steady_clock::now();
  StreamingChunkResult chunk;
  try {
    // Every window is decoded from a blank state, as a batch chunk is, and the merge joins what
    // windows repeat. The state an earlier window leaves has run past this window's start (over
    // its right context) and is fed that window's last token again; after a sentence end the
    // real model then hears nothing for a while, and the later window rules the overlap, so
    // words went missing ("Apartment 3B." where batch goes on "After three long").
    recognizer->initializeDecoderState(source);
    // A blank state starts at the window's first frame, so no left context is handed on.
    chunk = recognizer->transcribeStreamingChunk(window, source, previousTokens, isLastChunk, token);
  } catch (...) {
    const auto error = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
    logger_.error(std::string("Model processing error: ") + error.what());
    attemptErrorRecovery(error, token);
    return;
  }

  // Shifted before the merge, because accumulatedTokenWindows_ is on the stream's frame line and
  // window-relative frames could not be compared with it.
  const auto timestamps = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
  const std::size_t tokenCount = chunk.tokens.size();
  auto records = tokenRecords(chunk.tokens, timestamps, chunk.confidences, chunk.durations);
  const auto repeats =
      tokenRecords(chunk.repeats.tokens, applyGlobalFrameOffset(chunk.repeats.timestamps, windowStartSample),
                   chunk.repeats.confidences, chunk.repeats.durations);

  int64_t chunkNumber = 0;
  {
    // For the test below, a last merged token at frame 130 with duration 0 ends at 131: repeats
    // starting at 130 are put in front of the new records, repeats starting at 131 are not.
    // Reading the list and replacing it happen under one lock, so finish() and reset() see it
    // either before or after the merge.
    std::lock_guard lock(mutex_);
    // Repeats that begin within the merged list's time are the overlap both windows decoded:
    // without them the merge has nothing to align, and an end-of-window guess of the earlier
    // window (a full stop where the speech goes on) stays beside the later window's reading.
    // Repeats after its end have no counterpart in time and stay dropped.
    if (!repeats.empty() && !accumulatedTokenWindows_.empty() &&
        repeats.front().timestamp < tokenEndFrame(accumulatedTokenWindows_.back())) {
      records.insert(records.begin(), repeats.begin(), repeats.end());
    }
    accumulatedTokenWindows_ = mergeTokenWindows(accumulatedTokenWindows_, records);
    chunkNumber = ++processedChunks_;
  }

  // Built from chunk.tokens alone, without the repeats added for the merge, so the window's text
  // does not take them in.
  const auto text = recognizer->convertTokensWithExistingTimings(chunk.tokens, {}).first;
  auto timings = recognizer->createTokenTimings(chunk.tokens, timestamps, chunk.confidences, {});
  const float confidence =
      AsrManager::resultConfidence(text, tokenCount, chunk.confidences, recognizer->logger());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger_.debug("Chunk " + std::to_string(chunkNumber) + ": '" + text + "', time: " + fixed(elapsed, 3) + "s)");

  const double received = receivedSeconds();
  // Both conditions are inclusive: a confidence equal to the threshold passes, as does received
  // audio equal to the minimum context.
  const bool passed = static_cast<double>(confidence) >= config_.confirmationThreshold &&
                      config_.minContextForConfirmation <= received;
  std::string windowText = text;
  if (passed) {
    // Only the text is replaced; the tokens and timings in the update stay as decoded.
    if (auto rescored = applyVocabularyRescoring(text, timings, window, windowStartSample)) windowText = std::move(*rescored);
  }
  // Done before the update is published, so a consumer that reacts to it finds the transcripts
  // already changed.
  updateTranscriptionState(windowText, confidence, passed, received);

  // The text, tokens and timings are moved out here, so nothing after this line may read them.
  SlidingWindowTranscriptionUpdate update(std::move(windowText), passed, confidence, std::chrono::system_clock::now(),
                                          std::move(chunk.tokens), std::move(timings));
  // Yielding under the lock keeps the choice of stream stable: transcriptionUpdates cannot swap
  // the continuation between the test and the yield.
  std::lock_guard lock(mutex_);
  if (updateContinuation_) updateContinuation_->yield(std::move(update));
}

// A passing window confirms the text before it, not its own. With "A" volatile, a passing "B"
// leaves "A" confirmed and "B" volatile. A window that does not pass replaces the volatile text
// and leaves the confirmed one alone.
void SlidingWindowAsrManager::updateTranscriptionState(const std::string& text, float confidence,
                                                       bool shouldConfirm, double received) {
  std::lock_guard lock(mutex_);
  if (shouldConfirm) {
    if (!volatileTranscript_.empty()) confirmedTranscript_ = joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = text;
    logger_.debug("CONFIRMED (" + json::decimalText(confidence) + ", " + fixed(received, 1) +
                  "s context): promoted to confirmed; new volatile '" + text + "'");
  } else {
    volatileTranscript_ = text;
    // If both conditions fail, the log names the missing context only.
    const std::string reason = received < config_.minContextForConfirmation
                                   ? "insufficient context (" + fixed(received, 1) + "s)"
                                   : std::string("low confidence");
    logger_.debug("VOLATILE (" + json::decimalText(confidence) + "): " + reason + " - updated volatile '" + text +
                  "'");
  }
}

// Finishing, resetting, cancelling

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                         const CtcModels& ctcModels,
                                                         std::optional<VocabularyRescorer::Config> config) {
  // Stored only once whole: a failed set-up keeps the previous one.
  auto boosting = VocabularyBoosting::make(std::move(vocabulary), ctcModels, config, logger_);
  // The set-up above runs without the lock, so windows go on being recognised meanwhile; only the
  // swap is guarded.
  std::lock_guard lock(mutex_);
  vocabularyBoosting_ = std::move(boosting);
}

// Returns a copy, so a rescoring under way keeps its configuration when a new one is stored.
std::optional<VocabularyBoosting> SlidingWindowAsrManager::vocabularyBoosting() const {
  std::lock_guard lock(mutex_);
  return vocabularyBoosting_;
}

// Locks mutex_ through vocabularyBoosting(), also from the callback below, so it must not be
// called with that lock held: std::mutex is not recursive.
std::optional<std::string> SlidingWindowAsrManager::applyVocabularyRescoring(const std::string& text,
                                                                             const std::vector<TokenTiming>& tokenTimings,
                                                                             std::span<const float> window,
                                                                             int64_t windowStartSample) {
  const auto boosting = vocabularyBoosting();
  if (!boosting || tokenTimings.empty()) return std::nullopt;

  // The CTC frames count from the window's first sample, the timings from the stream's.
  const double windowStart = static_cast<double>(windowStartSample) / 16000.0;
  // Shifts a copy, since the caller still publishes the originals on stream time. For a window
  // starting at sample 128000 the shift is 8 s, and a token at 9.5 s becomes 1.5 s.
  std::vector<TokenTiming> windowTimings = tokenTimings;
  for (auto& timing : windowTimings) {
    timing.startTime -= windowStart;
    timing.endTime -= windowStart;
  }
  // The callback looks the configuration up anew when called, so it reports the one stored at that
  // moment, which may be newer than the copy in boosting.
  const auto output = boosting->rescore(text, windowTimings, window, [this] {
    const auto current = vocabularyBoosting();
    return current ? std::optional(current->vocabSizeConfig) : std::nullopt;
  }, logger_);
  if (!output || !output->wasModified) return std::nullopt;

  logger_.info("Vocabulary rescoring applied " + std::to_string(output->replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& decision : output->replacements) {
    if (decision.shouldReplace) {
      logger_.debug("  '" + decision.originalWord + "' \u2192 '" + decision.replacementWord.value_or("") + "'");
    }
  }
  return output->text;
}

// Closing the input lets the task drain the queued buffers and flush the remainder before it ends.
// The handle is copied so that the wait happens without mutex_, which the task needs for each
// window.
std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  inputBuilder_.finish();
  Task<void> task;
  {
    std::lock_guard lock(mutex_);
    task = recognizerTask_;
  }
  if (task.valid()) {
    try {
      task.value();
    } catch (...) {
      logger_.error("Recognition task failed: " + ASRError::describe(std::current_exception()));
      throw;
    }
  }

  std::shared_ptr<AsrManager> recognizer;
  std::vector<int64_t> ids;
  std::string result;
  {
    std::lock_guard lock(mutex_);
    recognizer = asrManager_;
    ids = tokenIds(accumulatedTokenWindows_);
    // The fallback text, used when there are no merged tokens, no recogniser, or when boosting is
    // on. Without any start it is simply empty.
    result = joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
    // With boosting the transcripts carry the replacements the merged tokens lack.
    if (vocabularyBoosting_) ids.clear();
  }
  // Converts the whole merged list in one go instead of joining window texts, so overlaps that the
  // merge resolved do not show up twice.
  if (recognizer && !ids.empty()) result = recognizer->convertTokensWithExistingTimings(ids, {}).first;
  logger_.info("Final transcription: " + std::to_string(unicode::characterCount(result)) + " characters");
  return result;
}

// Takes windowMutex_ for the whole reset, and mutex_ inside it in two stretches, with the
// recogniser call between them. The update stream, the vocabulary boosting and the running task
// are left as they are.
void SlidingWindowAsrManager::reset() {
  std::lock_guard window(windowMutex_);
  sampleBuffer_.clear();
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  std::shared_ptr<AsrManager> recognizer;
  AudioSource source;
  {
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    recognizer = asrManager_;
    source = audioSource_;
  }
  if (recognizer) recognizer->initializeDecoderState(source);
  {
    std::lock_guard lock(mutex_);
    accumulatedTokenWindows_.clear();
  }
  logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + audioSourceName(source));
}

// Closing the input wakes a task waiting for audio, and the stop request makes it leave without
// flushing. The continuation is copied under the lock and finished outside it.
void SlidingWindowAsrManager::cancel() {
  inputBuilder_.finish();
  std::optional<UpdateStream::Continuation> updates;
  {
    std::lock_guard lock(mutex_);
    recognizerTask_.cancel();
    updates = updateContinuation_;
  }
  if (updates) updates->finish();
  logger_.info("SlidingWindowAsrManager cancelled");
}

// Error recovery

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error, std::stop_token token) {
  logger_.warning(std::string("Attempting error recovery for: ") + error.what());
  switch (error.errorCase()) {
    case SlidingWindowAsrError::Case::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      break;
    case SlidingWindowAsrError::Case::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      break;
    case SlidingWindowAsrError::Case::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      break;
    case SlidingWindowAsrError::Case::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery(token);
      break;
    case SlidingWindowAsrError::Case::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      break;
    case SlidingWindowAsrError::Case::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      break;
    case SlidingWindowAsrError::Case::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      break;
  }
}

// Tries the cheap step first, a fresh decoder state, and builds a new recogniser only if that
// fails. Both failures are logged, not thrown, so the recognition loop carries on with the next
// window.
void SlidingWindowAsrManager::resetDecoderForRecovery(std::stop_token token) {
  std::shared_ptr<AsrManager> recognizer;
  AudioSource source;
  {
    std::lock_guard lock(mutex_);
    recognizer = asrManager_;
    source = audioSource_;
  }
  if (!recognizer) return;
  try {
    recognizer->initializeDecoderState(source);
    logger_.info("Successfully reset decoder state during error recovery");
    return;
  } catch (...) {
    logger_.error("Failed to reset decoder state during recovery: " + ASRError::describe(std::current_exception()));
  }
  try {
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, {}, token);
    const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, {}, token);
    auto rebuilt = std::make_shared<AsrManager>(config_.asrConfig());
    // Initialised before it is stored, so a failed load leaves the existing recogniser in place.
    // Its decoder state needs no set-up here, because processWindow does that before each window.
    rebuilt->initialize(models);
    {
      std::lock_guard lock(mutex_);
      asrManager_ = std::move(rebuilt);
    }
    logger_.info("Successfully reinitialized ASR manager during error recovery");
  } catch (...) {
    logger_.error("Failed to reinitialize ASR manager during recovery: " +
                  ASRError::describe(std::current_exception()));
  }
}

// Token-window merging

std::vector<TokenRecord> SlidingWindowAsrManager::mergeTokenWindows(const std::vector<TokenRecord>& left,
                                                                    const std::vector<TokenRecord>& right) {
  // 2 s seams, 1 s matching tolerance; tokens last their decoded duration.
  return AsrChunkTokenMerger::mergePair(left, right, kSampleRate, 2.0,
                                        AsrChunkTokenMerger::TokenEnd::durationOrOneFrame);
}

}  // namespace sonmark
