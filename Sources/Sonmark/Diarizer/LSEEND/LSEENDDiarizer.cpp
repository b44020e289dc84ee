/*
 * Turns audio into speaker segments by queueing samples, pushing them through an engine session
 * and adding the resulting probabilities to a timeline as chunks. An initialize call must come
 * first; process then opens a session when needed, and finalizeSession flushes and closes it.
 * Whole recordings run through a session of their own, or through the stored one when enrolled
 * speakers are kept. Enrolment leaves its session open and records a frame offset, so that the
 * audio that follows counts from frame 0. One lock guards this state, and the methods ending in
 * Locked expect it to be held.
 */
#include "Sonmark/Diarizer/LSEEND/LSEENDDiarizer.h"

#include <cstdio>
#include <set>

#include "Sonmark/Foundation/AudioConverter.h"

namespace sonmark {

namespace {

LSEENDError notInitialized() {
  return LSEENDError::modelPredictionFailed("LS-EEND processor not initialized. Call initialize() first.");
}

std::string formatted(const char* format, double value) {
  // Longer text is cut to 63 characters plus the terminator. The format must take exactly one
  // double.
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The matrix's values when it has rows and columns, else nothing.
std::vector<float> predictions(const LSEENDMatrix& probabilities) {
  if (probabilities.rows() < 1 || probabilities.columns() < 1) return {};
  return probabilities.values();
}

// Empties the buffer on every way out, keeping its capacity.
struct ClearedAtExit {
  std::vector<float>& buffer;
  ~ClearedAtExit() { buffer.clear(); }
};

}  // namespace

// One slot and 0.1 s hold only until install writes the engine's own values.
LSEENDDiarizer::LSEENDDiarizer(MLComputeUnits computeUnits)
    : LSEENDDiarizer(computeUnits, DiarizerTimelineConfig::defaultConfig(1, 0.1f)) {}

LSEENDDiarizer::LSEENDDiarizer(MLComputeUnits computeUnits, DiarizerTimelineConfig timelineConfig)
    : computeUnits_(computeUnits),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)),
      timelineConfig_(timelineConfig) {}

// Initialisation

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant) {
  initialize(LSEENDModelDescriptor::loadFromHuggingFace(variant, std::nullopt, computeUnits_));
}

void LSEENDDiarizer::initialize(const LSEENDModelDescriptor& descriptor) {
  // The engine is created and the message composed before install takes the lock, so other calls
  // can go on with the previous engine in the meantime.
  auto engine = LSEENDInferenceHelper::create(descriptor, computeUnits_);
  const std::string message = "Initialized LS-EEND " + descriptor.variant.description() + ": " +
                              std::to_string(engine->metadata().realOutputDim) + " speakers, " +
                              formatted("%.1f", engine->modelFrameHz()) + " Hz, " +
                              formatted("%.2f", engine->streamingLatencySeconds()) + "s latency";
  install(std::move(engine), message);
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDInferenceHelper> engine) {
  install(std::move(engine), "Initialized LS-EEND with pre-loaded engine");
}

void LSEENDDiarizer::install(std::shared_ptr<LSEENDInferenceHelper> engine, const std::string& message) {
  // Built before the lock and before any member changes: if this throws, the previous engine,
  // session and timeline stay as they were.
  auto mel = makeLSEENDSpectrogram(engine->featureConfig());
  {
    std::lock_guard guard(lock_);
    // Only the slot count and frame duration come from the engine, so thresholds, pads and minima
    // given at construction survive. At 10 Hz a frame lasts 0.1 s. Both values are read before the
    // engine is moved away below.
    timelineConfig_.numSpeakers = engine->metadata().realOutputDim;
    timelineConfig_.frameDurationSeconds = static_cast<float>(1.0 / engine->modelFrameHz());
    engine_ = std::move(engine);
    melSpectrogram_ = std::move(mel);
    // A new object instead of a reset: callers holding the earlier timeline keep it, but it gets
    // no more chunks.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    // The old session was created by the previous engine and must not receive audio meant for the
    // new one.
    session_.reset();
    resetBuffersLocked();
  }
  logger_.info(message);
}

// Leaves session_ and timeline_ alone; callers deal with those themselves.
void LSEENDDiarizer::resetBuffersLocked() {
  pendingAudio_.clear();
  numFramesProcessed_ = 0;
  visibleStartFrameOffset_ = 0;
}

void LSEENDDiarizer::requireEngineLocked() const {
  if (!engine_) throw notInitialized();
}

// Properties

bool LSEENDDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return engine_ != nullptr;
}

// Counts finalized frames only, not previews. Enrolment and processComplete set it back to 0, so
// it is not a lifetime total.
int64_t LSEENDDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

std::optional<int64_t> LSEENDDiarizer::targetSampleRate() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->targetSampleRate();
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->modelFrameHz();
}

std::optional<int64_t> LSEENDDiarizer::numSpeakers() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->metadata().realOutputDim;
}

std::optional<double> LSEENDDiarizer::streamingLatencySeconds() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->streamingLatencySeconds();
}

std::optional<int64_t> LSEENDDiarizer::decodeMaxSpeakers() const {
  std::lock_guard guard(lock_);
  if (!engine_) return std::nullopt;
  return engine_->decodeMaxSpeakers();
}

// The caller shares the live object and sees later chunks in it until initialize puts another in
// its place. Reads through the pointer happen outside lock_.
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
  std::lock_guard guard(lock_);
  return timeline_;
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
  std::lock_guard guard(lock_);
  return timelineConfig_;
}

// Streaming

std::span<const float> LSEENDDiarizer::normalizeSamplesLocked(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::vector<float>& storage) const {
  // Without a given rate the samples are taken to be at the engine's rate already. Without an
  // engine there is no target rate, so they pass unchanged; install empties the queue, so audio
  // added before initialize never reaches a session.
  if (!engine_ || !sourceSampleRate) return samples;
  const auto target = static_cast<double>(engine_->targetSampleRate());
  if (*sourceSampleRate == target) return samples;
  storage.clear();
  if (!samples.empty()) {
    storage = AudioConverter(target).resample(std::vector<float>(samples.begin(), samples.end()), *sourceSampleRate);
  }
  // The returned span points into the caller's storage here, and at the caller's samples in the
  // early returns. Storage must therefore outlive the span.
  return storage;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples) {
  std::lock_guard guard(lock_);
  pendingAudio_.insert(pendingAudio_.end(), samples.begin(), samples.end());
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  std::vector<float> storage;
  const auto normalized = normalizeSamplesLocked(samples, sourceSampleRate, storage);
  pendingAudio_.insert(pendingAudio_.end(), normalized.begin(), normalized.end());
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
  std::lock_guard guard(lock_);
  std::vector<float> storage;
  const auto normalized = normalizeSamplesLocked(samples, sourceSampleRate, storage);
  // Goes behind anything addAudio queued, so the session gets the audio in the order of arrival.
  pendingAudio_.insert(pendingAudio_.end(), normalized.begin(), normalized.end());
  return processLocked();
}

// Needs engine_ to be set; its callers check that with requireEngineLocked first.
std::shared_ptr<LSEENDStreamingSession> LSEENDDiarizer::newSessionLocked() const {
  return engine_->createSession(engine_->targetSampleRate(), melSpectrogram_);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processLocked() {
  requireEngineLocked();
  // An empty queue returns before a session is opened.
  if (pendingAudio_.empty()) return std::nullopt;
  if (!session_) {
    session_ = newSessionLocked();
    // A new stream counts its frames from 0.
    visibleStartFrameOffset_ = 0;
  }
  std::optional<LSEENDStreamingUpdate> update;
  {
    // The guard empties the queue even when pushAudio throws, so the same samples are never pushed
    // twice.
    ClearedAtExit cleared{pendingAudio_};
    update = session_->pushAudio(pendingAudio_);
  }
  // No update is no error: the samples have been handed to the session and the queue is empty, but
  // there is no chunk to add yet.
  if (!update) return std::nullopt;
  return addUpdateLocked(*update);
}

DiarizerTimelineUpdate LSEENDDiarizer::addUpdateLocked(const LSEENDStreamingUpdate& update) {
  DiarizerChunkResult chunk;
  // The session numbers frames from its own start, enrolment included. With an offset of 50,
  // session frame 53 becomes visible frame 3; anything before the offset is clamped to 0.
  chunk.startFrame = std::max<int64_t>(0, update.startFrame - visibleStartFrameOffset_);
  chunk.finalizedPredictions = predictions(update.probabilities);
  chunk.finalizedFrameCount = update.probabilities.rows();
  chunk.tentativePredictions = predictions(update.previewProbabilities);
  chunk.tentativeFrameCount = update.previewProbabilities.rows();
  // Preview rows are left out because a later chunk may revise them.
  numFramesProcessed_ += update.probabilities.rows();
  return timeline_->addChunk(chunk);
}

// Adds the final rows only: the stream is ending, so a preview would have no later chunk to
// replace it. The start frame comes by value, so callers can pass numFramesProcessed_ although it
// grows in here.
DiarizerChunkResult LSEENDDiarizer::addFinalizedLocked(const LSEENDStreamingUpdate& update, int64_t startFrame) {
  DiarizerChunkResult chunk;
  chunk.startFrame = startFrame;
  chunk.finalizedPredictions = predictions(update.probabilities);
  chunk.finalizedFrameCount = update.probabilities.rows();
  numFramesProcessed_ += update.probabilities.rows();
  timeline_->addChunk(chunk);
  return chunk;
}

std::optional<DiarizerChunkResult> LSEENDDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  if (!engine_ || !session_) return std::nullopt;
  std::optional<DiarizerChunkResult> pushed;
  // Queued audio has to go in before the session is finalized, or the flush would miss it.
  if (!pendingAudio_.empty()) {
    ClearedAtExit cleared{pendingAudio_};
    if (const auto update = session_->pushAudio(pendingAudio_)) {
      // The running counter serves as start frame. With 120 frames counted, a push of 5 rows
      // starts at 120 and the tail below starts at 125.
      pushed = addFinalizedLocked(*update, numFramesProcessed_);
    }
  }
  std::optional<DiarizerChunkResult> tail;
  if (const auto update = session_->finalize()) tail = addFinalizedLocked(*update, numFramesProcessed_);
  // Comes after both chunks are in, so that closing the timeline covers the tail too.
  timeline_->finalize();
  session_.reset();
  // The next stream starts at frame 0, whatever enrolment left here.
  visibleStartFrameOffset_ = 0;
  // Both chunks are in the timeline by now; the caller gets the later one that exists.
  return tail ? tail : pushed;
}

// Whole recordings

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
  std::lock_guard guard(lock_);
  return processCompleteLocked(samples, sourceSampleRate, keepingEnrolledSpeakers, finalizeOnCompletion,
                               progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  ProgressCallback progressCallback) {
  std::lock_guard guard(lock_);
  requireEngineLocked();
  // The file is converted straight to the engine's rate, which is why no source rate is passed on
  // below.
  const auto samples =
      AudioConverter(static_cast<double>(engine_->targetSampleRate())).resampleAudioFile(audioFile);
  return processCompleteLocked(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion,
                               progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processCompleteLocked(std::span<const float> input,
                                                                        std::optional<double> sourceSampleRate,
                                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        const ProgressCallback& progressCallback) {
  std::vector<float> storage;
  const auto samples = normalizeSamplesLocked(input, sourceSampleRate, storage);
  requireEngineLocked();
  // Must be worked out before the counter and queue are cleared below. With no explicit choice,
  // speakers are kept when no frames have been counted and nothing is queued, which is the state a
  // successful enrolment leaves. An explicit value overrides this.
  const bool keep = keepingEnrolledSpeakers.value_or(numFramesProcessed_ == 0 && pendingAudio_.empty());
  timeline_->reset(keep);
  numFramesProcessed_ = 0;
  pendingAudio_.clear();

  std::shared_ptr<LSEENDStreamingSession> session;
  // The stored session has already heard the enrolment audio, so it is reused together with its
  // frame offset. The offset stays in force for this run and hides the enrolment frames.
  const bool usesStored = keep && session_;
  if (usesStored) {
    session = session_;
  } else {
    if (!keep) session_.reset();
    // A stream of its own counts from frame 0.
    visibleStartFrameOffset_ = 0;
    // Stays local and is not put in session_, so a finished recording leaves no open stream for
    // process to continue.
    session = newSessionLocked();
  }

  if (const auto update = session->pushAudio(samples)) addUpdateLocked(*update);
  const auto count = static_cast<int64_t>(samples.size());
  // Called once, with the full count, after the push but before the tail is flushed, and while
  // lock_ is held.
  if (progressCallback) progressCallback(count, count, 1);
  if (const auto update = session->finalize()) {
    // The tail's position comes from the session's own numbering, shifted like the chunks in
    // addUpdateLocked.
    addFinalizedLocked(*update, std::max<int64_t>(0, update->startFrame - visibleStartFrameOffset_));
  }
  if (usesStored) {
    // This session has been finalized, so the next process call must open a new one, whose frames
    // need no offset.
    session_.reset();
    visibleStartFrameOffset_ = 0;
  }
  if (finalizeOnCompletion) timeline_->finalize();
  // This is the live timeline, not a copy: the next processComplete or reset on this object clears
  // it for the caller as well.
  return timeline_;
}

// Life cycle

void LSEENDDiarizer::reset() {
  // Engine, spectrogram and settings stay, so audio can be processed again without another
  // initialize.
  std::lock_guard guard(lock_);
  session_.reset();
  timeline_->reset(false);
  resetBuffersLocked();
  logger_.debug("LS-EEND state reset");
}

void LSEENDDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  // From here on, calls that need the engine throw until initialize is called, while the property
  // getters that depend on it return nothing.
  engine_.reset();
  session_.reset();
  melSpectrogram_.reset();
  timeline_->reset(false);
  resetBuffersLocked();
  logger_.info("LS-EEND resources cleaned up");
}

// Enrolment

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
  std::lock_guard guard(lock_);
  return enrollSpeakerInternal(audio, sourceSampleRate, name, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeakerInternal(std::span<const float> audio,
                                                                       std::optional<double> sourceSampleRate,
                                                                       const std::optional<std::string>& name,
                                                                       bool overwritingAssignedSpeakerName) {
  requireEngineLocked();
  const std::string label = name ? "named '" + *name + "'" : "(no name)";
  std::vector<float> storage;
  const auto samples = normalizeSamplesLocked(audio, sourceSampleRate, storage);
  // Returns before any state is touched, so the timeline and queue survive an empty input.
  if (samples.empty()) {
    logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
    return nullptr;
  }
  if (timeline_->hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  timeline_->reset(true);
  // The slots that existed before this audio. Slots the audio adds are dropped again in keepKnown
  // unless one of them is enrolled.
  std::set<int64_t> known;
  for (const auto& [index, speaker] : timeline_->speakers()) known.insert(index);
  numFramesProcessed_ = 0;
  visibleStartFrameOffset_ = 0;
  pendingAudio_.clear();

  // A session left open by an earlier enrolment is continued, so one session hears all enrolled
  // speakers in turn. It stays open afterwards for process or processComplete.
  if (!session_) session_ = newSessionLocked();
  const auto update = session_->pushAudio(samples);
  // Preview rows alone are enough to go on; only an update with neither kind of row counts as too
  // little audio.
  if (!update || (update->probabilities.isEmpty() && update->previewProbabilities.isEmpty())) {
    logger_.warning("Failed to enroll speaker " + label + ": not enough audio was provided. " +
                    "Please provide at least " + formatted("%.2f", engine_->streamingLatencySeconds()) +
                    " seconds of speech.");
    return nullptr;
  }
  addUpdateLocked(*update);

  std::shared_ptr<DiarizerSpeaker> chosen;
  int64_t most = 0;
  for (const auto& [index, speaker] : timeline_->speakers()) {
    if (!speaker) continue;
    const int64_t frames = speaker->numSpeechFrames();
    // The slot with the most speech frames wins, and a tie stays with the one visited first: 12,
    // 40 and 40 frames choose the second. The first slot is taken even with 0 frames, hence the
    // separate hasSegments check below.
    if (!chosen || frames > most) {
      chosen = speaker;
      most = frames;
    }
  }

  // Hides the enrolment audio but keeps the session that heard it. If the session's snapshot holds
  // 50 rows, its frame 50 becomes visible frame 0. The lambda reads known by reference, so a slot
  // inserted before the call is kept too.
  const auto keepKnown = [&] {
    visibleStartFrameOffset_ = session_->snapshot().probabilities.rows();
    numFramesProcessed_ = 0;
    timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) { return known.contains(speaker.index()); });
    pendingAudio_.clear();
  };

  std::shared_ptr<DiarizerSpeaker> result;
  // With no speech found, known stays unchanged, so keepKnown drops the slots this audio added and
  // the result is null.
  if (!chosen || !chosen->hasSegments()) {
    logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
  } else {
    // A slot without a name is taken over without asking; only a named one needs
    // overwritingAssignedSpeakerName.
    if (const auto oldName = chosen->name()) {
      if (!overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + label + ": diarizer matched existing speaker '" + *oldName +
                        "' " + "at index " + std::to_string(chosen->index()) +
                        " and overwritingAssignedSpeakerName=false");
        // The refusal still has to clear the enrolment frames from the timeline and set the
        // offset; the existing speaker keeps its name.
        keepKnown();
        return nullptr;
      }
      logger_.warning("Newly-enrolled speaker " + label + " will overwrite the old one named " + *oldName +
                      " at index " + std::to_string(chosen->index()));
    }
    chosen->setName(name);
    // Must precede keepKnown, or a newly found speaker would be removed again.
    known.insert(chosen->index());
    result = chosen;
  }
  keepKnown();
  if (result) {
    // Counted after resampling, so the engine's rate is the right divisor: 32000 samples at 16000
    // Hz are 2.0 s.
    const float seconds = static_cast<float>(samples.size()) / static_cast<float>(engine_->targetSampleRate());
    logger_.info("Enrolled speaker " + label + " with " + std::to_string(samples.size()) + " samples " + "(" +
                 formatted("%.1f", seconds) + "s), " + "visible offset=" + std::to_string(visibleStartFrameOffset_));
  }
  return result;
}

}  // namespace sonmark
