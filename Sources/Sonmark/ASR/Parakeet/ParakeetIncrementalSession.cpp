/*
 * Grows a transcript window by window as audio arrives. append, preview and finish first claim the
 * session through an Operation and do their model work inside its work(), where a throw makes the
 * session unusable. Windows the audio has completed go from state_ through transcribeWindow into
 * the stored list, while makePreview transcribes the open tail afresh and merges it with them. The
 * operation in flight reads state_ without the mutex, since no other thread writes it then, and
 * takes the mutex for its updates, so readers are not held up while a model runs.
 */
#include "Sonmark/ASR/Parakeet/ParakeetIncrementalSession.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/ParakeetChunkInference.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderState.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {
namespace {

constexpr int64_t kWindowSamples = ASRConstants::maxModelSamples;
constexpr int64_t kFrameSamples = ASRConstants::samplesPerEncoderFrame;
// One second at 16 kHz; preview and finish refuse a shorter recording.
constexpr int64_t kMinimumSamples = 16000;

}  // namespace

std::shared_ptr<ParakeetIncrementalSession> AsrManager::makeIncrementalSession(
    AudioSource source, std::vector<PronunciationEmbedding> pronunciationPrototypes, float pronunciationThreshold,
    PronunciationRefiner pronunciationRefiner, PronunciationSwitch pronunciationEnabled) {
  if (!isAvailable()) throw ASRError::notInitialized();
  // shared_from_this requires the manager to be owned by a shared_ptr already, and the session
  // then keeps it alive. The boosting switch is read once here, so a later change to it does not
  // reach this session.
  return std::make_shared<ParakeetIncrementalSession>(
      shared_from_this(), source, vocabBoostingEnabled(),
      ParakeetIncrementalSession::PronunciationSettings{std::move(pronunciationPrototypes), pronunciationThreshold,
                                                        std::move(pronunciationRefiner),
                                                        std::move(pronunciationEnabled)});
}

class ParakeetIncrementalSession::Operation {
 public:
  // A refused claim throws from the constructor, so the destructor does not run and the flag of
  // the operation already in flight stays set.
  explicit Operation(ParakeetIncrementalSession& session) : session_(session) {
    std::lock_guard lock(session_.mutex_);
    if (session_.lifecycle_ == Lifecycle::finished) {
      throw ASRError::processingFailed("Incremental session is already finalized");
    }
    if (session_.lifecycle_ == Lifecycle::failed) {
      throw ASRError::processingFailed("Incremental session is invalid after a previous failure");
    }
    if (session_.operationInFlight_) throw ASRError::processingFailed("Incremental operation already in progress");
    session_.operationInFlight_ = true;
  }
  ~Operation() {
    // Releases the claim and leaves the lifecycle alone. A precondition that throws outside
    // work(), such as too little audio, therefore leaves the session usable.
    std::lock_guard lock(session_.mutex_);
    session_.operationInFlight_ = false;
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Runs the operation's work; any failure of it leaves the session failed for good.
  template <class F>
  decltype(auto) work(F&& body) {
    try {
      return body();
    } catch (...) {
      // Unwinding has already released a lock taken inside the body, so the non-recursive mutex
      // can be locked here. Cancellation arrives as an exception too and ends the session like
      // other failures.
      std::lock_guard lock(session_.mutex_);
      session_.lifecycle_ = Lifecycle::failed;
      session_.pronunciationWindows_ = {};
      throw;
    }
  }

 private:
  ParakeetIncrementalSession& session_;
};

ParakeetIncrementalSession::ParakeetIncrementalSession(std::shared_ptr<AsrManager> manager, AudioSource source,
                                                       bool appliesVocabularyBoosting,
                                                       PronunciationSettings pronunciation)
    : manager_(std::move(manager)),
      source_(source),
      appliesVocabularyBoosting_(appliesVocabularyBoosting),
      pronunciation_(std::move(pronunciation)) {}

std::optional<std::string> ParakeetIncrementalSession::unboostedText() const {
  std::lock_guard lock(mutex_);
  if (!lastPreviewResult_) return std::nullopt;
  return lastPreviewResult_->text;
}

std::vector<PronunciationWindowMatch> ParakeetIncrementalSession::pronunciationMatches() const {
  // The switch is caller code, so it is asked before the mutex is taken; a switch that reads this
  // session's properties would deadlock otherwise. An empty switch counts as on.
  if (pronunciation_.enabled && !pronunciation_.enabled()) return {};
  std::lock_guard lock(mutex_);
  auto matches = pronunciationWindows_.stable;
  matches.insert(matches.end(), pronunciationWindows_.tail.begin(), pronunciationWindows_.tail.end());
  return matches;
}

int64_t ParakeetIncrementalSession::acceptedSampleCount() const {
  std::lock_guard lock(mutex_);
  return state_.totalSampleCount();
}

int64_t ParakeetIncrementalSession::finalizedWindowCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(state_.finalizedWindows().size());
}

int64_t ParakeetIncrementalSession::retainedSampleCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(state_.retainedSamples().size());
}

// Operations

void ParakeetIncrementalSession::append(std::span<const float> samples, std::stop_token token) {
  Operation operation(*this);
  // Checked after the claim, so an empty append to a finished session still throws, while one to
  // an active session keeps the cached preview.
  if (samples.empty()) return;
  operation.work([&] {
    checkCancellation(token);
    // In slices of one model window, so windows are finalised as the audio completes them.
    for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(kWindowSamples)) {
      const auto slice = samples.subspan(at, std::min(samples.size() - at, static_cast<std::size_t>(kWindowSamples)));
      {
        // The new audio and the reset of what was derived from the old tail share one lock, so a
        // reader cannot see the new count with outdated matches. Until the next preview,
        // unboostedText has nothing to return.
        std::lock_guard lock(mutex_);
        state_.appendSamples(slice);
        pronunciationWindows_.tail.clear();
        lastPreviewResult_.reset();
        lastPreviewSampleCount_ = -1;
      }
      // Called after the lock's scope has ended, because it locks the same mutex itself.
      processStableWindows(token);
      checkCancellation(token);
    }
  });
}

ASRResult ParakeetIncrementalSession::preview(std::stop_token token) {
  Operation operation(*this);
  if (state_.totalSampleCount() < kMinimumSamples) throw ASRError::invalidAudioData();
  return operation.work([&] { return makePreview(token); });
}

ASRResult ParakeetIncrementalSession::finish(std::optional<std::span<const float>> finalAudioSamples,
                                             std::stop_token token) {
  Operation operation(*this);
  const int64_t total = state_.totalSampleCount();
  if (total < kMinimumSamples) throw ASRError::invalidAudioData();
  // Checked before work(), so a wrong waveform leaves the session active and finish can be called
  // again.
  if (appliesVocabularyBoosting_ &&
      (!finalAudioSamples || static_cast<int64_t>(finalAudioSamples->size()) != total)) {
    throw ASRError::processingFailed("Vocabulary-boosted finalization requires the complete waveform");
  }
  return operation.work([&] {
    auto result = makePreview(token);
    // result is a copy, so the cached preview keeps the text from before rescoring and
    // unboostedText goes on returning it.
    if (appliesVocabularyBoosting_) result = manager_->applyVocabularyRescoring(result, *finalAudioSamples);
    checkCancellation(token);
    std::lock_guard lock(mutex_);
    lifecycle_ = Lifecycle::finished;
    return result;
  });
}

// Windows

ASRResult ParakeetIncrementalSession::makePreview(std::stop_token token) {
  checkCancellation(token);
  const int64_t total = state_.totalSampleCount();
  if (lastPreviewSampleCount_ == total && lastPreviewResult_) return *lastPreviewResult_;
  const auto start = std::chrono::steady_clock::now();
  ASRResult result;
  // Prototypes force the window path even for short audio, because that is where the matches are
  // collected.
  if (total <= kWindowSamples && pronunciation_.prototypes.empty()) {
    // At this size the retained audio is the whole recording.
    result = manager_->transcribeWithState(state_.retainedSamples(), source_, false, true, token);
  } else {
    processStableWindows(token);
    // A copy, so the provisional tail never enters the stored windows and can be transcribed anew
    // once more audio has come.
    auto windows = state_.finalizedWindows();
    windows.push_back(transcribeTailWindow(token));
    result = ParakeetChunkInference::makeResult(
        *manager_, state_.layout(), windows, total, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  checkCancellation(token);
  std::lock_guard lock(mutex_);
  lastPreviewSampleCount_ = total;
  lastPreviewResult_ = result;
  return result;
}

void ParakeetIncrementalSession::processStableWindows(std::stop_token token) {
  const int64_t total = state_.totalSampleCount();
  if (total <= kWindowSamples) return;
  // The comparison is strict: a window whose content ends exactly at the last sample stays open
  // and is left to the tail.
  while (state_.nextChunkStart() + state_.layout().contentSamples() < total) {
    checkCancellation(token);
    const auto work = state_.makeWork(state_.nextChunkStart(), state_.nextChunkIndex());
    if (!work) return;
    auto transcribed = transcribeWindow(*work, token);
    checkCancellation(token);
    // The lock starts after the model run. Matches and window are stored under it together, so
    // readers see both or neither.
    std::lock_guard lock(mutex_);
    auto& stable = pronunciationWindows_.stable;
    stable.insert(stable.end(), transcribed.matches.begin(), transcribed.matches.end());
    pronunciationWindows_.tail.clear();
    // Moves nextChunkStart on, which lets the loop end, and frees audio, so it has to follow the
    // transcription of this window.
    state_.recordFinalizedWindow(std::move(transcribed.window));
  }
}

TokenWindow ParakeetIncrementalSession::transcribeTailWindow(std::stop_token token) {
  const int64_t total = state_.totalSampleCount();
  std::optional<ParakeetChunkWork> work;
  if (total > kWindowSamples) {
    work = state_.makeWork(state_.nextChunkStart(), state_.nextChunkIndex());
    if (!work) return {};
  } else {
    // The whole recording is one window, rounded up to whole frames.
    const int64_t span = std::min((total + kFrameSamples - 1) / kFrameSamples * kFrameSamples, kWindowSamples);
    work.emplace();
    // Nothing has been finalised at this length, so no audio has been trimmed and the buffer
    // starts at sample 0.
    work->samples = state_.retainedSamples();
    // Zeros fill the last partial frame: with 1280 samples per frame, 16000 samples are 12.5
    // frames and become 13 frames, or 16640 samples.
    work->samples.resize(static_cast<std::size_t>(span), 0.0f);
    work->paddedSamples = work->samples;
    work->paddedSamples.resize(static_cast<std::size_t>(kWindowSamples), 0.0f);
  }
  auto transcribed = transcribeWindow(*work, token);
  checkCancellation(token);
  std::lock_guard lock(mutex_);
  // Replaced rather than appended, so repeated previews do not pile up matches of the same tail.
  pronunciationWindows_.tail = std::move(transcribed.matches);
  // Returning a member of a local is not an implicit move, hence the explicit one.
  return std::move(transcribed.window);
}

ParakeetChunkInference::ChunkTranscription ParakeetIncrementalSession::transcribeWindow(const ParakeetChunkWork& work,
                                                                                      std::stop_token token) {
  // No decoder context is carried from one window to the next.
  std::optional<TdtDecoderState> state;
  // The optional lets the state be built inside the try and still be used after it, so errors of
  // the transcription below do not get the allocation message.
  try {
    state.emplace(manager_->getDecoderLayers());
  } catch (const std::exception& error) {
    throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + error.what());
  }
  return ParakeetChunkInference::transcribeWithPronunciation(work, *manager_, *state, pronunciation_.prototypes,
                                                             pronunciation_.threshold, pronunciation_.refiner,
                                                             pronunciation_.enabled, token);
}

}  // namespace sonmark
