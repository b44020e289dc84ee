/*
 * Turns a stream of audio samples into speaker predictions on a timeline, one model chunk at a
 * time. Samples enter the mel front end, its rows collect in featureBuffer_, and slices of them go
 * through the model together with the speaker cache and FIFO held in state_. The state updater
 * splits the output into confirmed and tentative frames, which are then published to timeline_.
 * Models must be installed by initialize() before process() or finalizeSession(), which otherwise
 * throw notInitialized; audio may be added earlier. Methods ending in Locked expect the caller to
 * hold lock_.
 */
#include "Sonmark/Diarizer/Sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {
namespace {

// The model's speaker count overrides the one in the caller's timeline settings, so the timeline's
// rows are as wide as the predictions.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, std::int64_t numSpeakers) {
  config.numSpeakers = numSpeakers;
  return config;
}

std::size_t size(std::int64_t value) { return static_cast<std::size_t>(value); }

}  // namespace

// Initialisation order matters: timeline_ and state_ read the parameter and must come before the
// move into config_, while stateUpdater_ and frontend_ read the member and must come after it.
// Members initialise in their declaration order, so reordering them in the class can break this.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSpeakers(timelineConfig, config.numSpeakers))),
      state_(config),
      config_(std::move(config)),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config_),
      frontend_(config_.melFrontend) {
  featureBuffer_.reserve(size((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures()));
}

// Setup

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    const std::optional<MLModelConfiguration>& configuration, std::stop_token token) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  // Loading runs without the lock, so other calls are not blocked meanwhile. A failed load or a
  // cancellation seen just after it leaves the current models, state and buffers as they were.
  std::optional<SortformerModels> loaded = SortformerModels::load(config_, mainModelPath, configuration, token);
  checkCancellation(token);
  const double duration = loaded->compilationDuration();
  {
    std::lock_guard lock(lock_);
    models_ = std::move(loaded);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", duration);
  logger_.info(std::string("Sortformer initialized in ") + seconds + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  std::lock_guard lock(lock_);
  models_ = std::move(models);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard lock(lock_);
  return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard lock(lock_);
  return numFramesProcessed_;
}

// The reciprocal of the output frame's length: a frame of 0.08 s gives about 12.5 per second. It
// reads only config_, so it takes no lock.
std::optional<double> SortformerDiarizer::modelFrameHz() const {
  return 1.0 / static_cast<double>(config_.frameDurationSeconds());
}

SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard lock(lock_);
  return state_;
}

// Starts a new stream but keeps the loaded models, unlike cleanup().
void SortformerDiarizer::reset() {
  std::lock_guard lock(lock_);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::lock_guard lock(lock_);
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

// These fields must be cleared together: startFeat_ is an index into featureBuffer_, and
// numFramesProcessed_ places the next chunk on the timeline. Clearing one alone would misplace
// later rows or frames.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  frontend_.reset();
  featureBuffer_.clear();
  startFeat_ = 0;
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  timeline_->reset(keepingSpeakers);
}

// Audio and features

bool SortformerDiarizer::needsConversion(std::optional<double> sourceSampleRate) const {
  // An absent rate means the samples are already at the model's rate.
  return sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate());
}

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
  if (!needsConversion(sourceSampleRate)) return {samples.begin(), samples.end()};
  const AudioConverter converter(static_cast<double>(config_.sampleRate()));
  return converter.resample(std::vector<float>(samples.begin(), samples.end()), *sourceSampleRate);
}

// Division rounded up, so a partly filled last frame counts. With a hop of 160 and subsampling of
// 8 a frame spans 1280 samples: 1280 samples give 1 frame and 1281 give 2.
std::int64_t SortformerDiarizer::framesBeginningWithin(std::int64_t samples) const {
  const std::int64_t frameSamples = config_.melStride() * config_.subsamplingFactor;
  return samples <= 0 ? 0 : (samples - 1) / frameSamples + 1;
}

void SortformerDiarizer::addAudio(std::span<const float> samples) { addAudio(samples, std::nullopt); }

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Resampling happens before the lock is taken, so a long conversion does not hold up other
  // threads.
  if (needsConversion(sourceSampleRate)) {
    const auto converted = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard lock(lock_);
    addAudioLocked(converted);
    return;
  }
  std::lock_guard lock(lock_);
  addAudioLocked(samples);
}

void SortformerDiarizer::addAudioLocked(std::span<const float> samples) {
  if (samples.empty()) return;
  frontend_.append(samples);
  preprocessAudioToFeatureTargetLocked(startFeat_ + config_.coreFrames() +
                                       config_.chunkRightContext * config_.subsamplingFactor);
}

void SortformerDiarizer::preprocessAudioToFeatureTargetLocked(std::int64_t targetFrames) {
  const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / config_.melFeatures();
  if (targetFrames - available < 1) return;
  // Every row whose window has arrived: the audio buffer never holds more than a frame's worth
  // of finished audio, and one process() call can run every chunk that is ready.
  frontend_.computeRows(frontend_.availableRows(), featureBuffer_);
}

// Cuts the next core with its context, then drops rows no later chunk needs. With a core of 48
// rows, left context 8 and right context 56, the first chunk waits for 104 rows and takes rows 0
// to 103. startFeat_ becomes 48, 40 rows are erased and it drops to 8. The next chunk then needs
// 112 rows and has its full left context.
std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::getNextChunkFeaturesLocked() {
  const std::int64_t features = config_.melFeatures();
  const std::int64_t left = config_.chunkLeftContext * config_.subsamplingFactor;
  const std::int64_t right = config_.chunkRightContext * config_.subsamplingFactor;
  const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / features;
  const std::int64_t end = std::min(available, startFeat_ + config_.coreFrames());
  // The right context must be buffered in full; until then nothing is consumed and the same core
  // is tried again on the next call.
  if (startFeat_ >= end || available < end + right) return std::nullopt;
  const std::int64_t begin = startFeat_ - std::min(startFeat_, left);
  ChunkFeatures chunk;
  chunk.rows.assign(featureBuffer_.begin() + begin * features, featureBuffer_.begin() + (end + right) * features);
  chunk.length = end + right - begin;
  startFeat_ = end;
  // Exactly the left context stays in front of the next core. startFeat_ must shift by the number
  // of erased rows, since it counts from the start of the buffer.
  const std::int64_t excess = end - left;
  if (excess >= 1) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + excess * features);
    startFeat_ -= excess;
  }
  return chunk;
}

// Chunks

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> rows, std::int64_t length,
                                                         std::int64_t leftContext, std::int64_t rightContext) {
  // Dereferences models_ unchecked; makeStreamingChunkLocked() has tested it before calling.
  const auto output = models_->runMainModel(rows, length, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                            state_.fifoLength, config_);
  const std::int64_t dims = config_.preEncoderDims;
  const std::int64_t reported = output.chunkLength;
  const auto availableFrames = static_cast<std::int64_t>(output.chunkEmbeddings.size()) / dims;
  // Keeps the span below inside the embedding vector. The model may return more frames than it
  // reports, and the surplus is cut off; reporting more than it returned is an error.
  if (reported < 0 || availableFrames < reported) {
    throw SortformerError::inferenceFailed("Model reported invalid chunk embedding length " + std::to_string(reported) +
                                           " but " + std::to_string(availableFrames) + " available frames");
  }
  const std::span<const float> embeddings(output.chunkEmbeddings.data(), size(reported * dims));
  return stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, leftContext, rightContext);
}

// Runs every chunk that is ready and joins their confirmed frames into one result. Only the last
// chunk's tentative frames are kept, because each later chunk replaces the earlier guess. Nothing
// is returned when no frame was confirmed, even if tentative ones exist. The caller must publish
// the result, as numFramesProcessed_ does not move here.
std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked() {
  if (!models_) throw SortformerError::notInitialized();
  const std::int64_t speakers = config_.numSpeakers;
  std::vector<float> finalized;
  std::vector<float> tentative;
  const auto result = [&]() -> std::optional<DiarizerChunkResult> {
    if (finalized.empty()) return std::nullopt;
    // Both counts are taken before the vectors are moved from, as they would read zero afterwards.
    const auto finalizedFrames = static_cast<std::int64_t>(finalized.size()) / speakers;
    const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / speakers;
    return DiarizerChunkResult(numFramesProcessed_, std::move(finalized), finalizedFrames, std::move(tentative),
                               tentativeFrames);
  };
  try {
    while (auto chunk = getNextChunkFeaturesLocked()) {
      // The first chunk starts at row 0 and has no rows before it, so the updater must not skip
      // any frames as left context.
      const std::int64_t leftContext = diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext;
      auto update = runChunkLocked(chunk->rows, chunk->length, leftContext, config_.chunkRightContext);
      finalized.insert(finalized.end(), update.confirmed.begin(), update.confirmed.end());
      tentative = std::move(update.tentative);
      ++diarizerChunkIndex_;
    }
  } catch (...) {
    // The chunks before the failing one consumed their features and moved the state on: their
    // frames go to the timeline, or later frames would land early.
    if (auto done = result()) {
      // A failure while publishing is swallowed so that the caller receives the original error
      // from the rethrow below.
      try {
        publishLocked(*done);
      } catch (...) {
      }
    }
    throw;
  }
  return result();
}

// The chunk carries its start frame from numFramesProcessed_, so the counter advances only after
// the timeline has accepted it. Tentative frames are not counted, since they will be predicted
// again.
DiarizerTimelineUpdate SortformerDiarizer::publishLocked(const DiarizerChunkResult& chunk) {
  auto update = timeline_->addChunk(chunk);
  numFramesProcessed_ += chunk.finalizedFrameCount;
  return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
  auto chunk = makeStreamingChunkLocked();
  if (!chunk) return std::nullopt;
  return publishLocked(*chunk);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  std::lock_guard lock(lock_);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
  // Declared outside the condition because the span passed on below points into it.
  std::vector<float> converted;
  if (needsConversion(sourceSampleRate)) converted = normalizeSamples(samples, sourceSampleRate);
  // One lock covers both appending and processing, so no other thread's audio can slip in between.
  std::lock_guard lock(lock_);
  addAudioLocked(needsConversion(sourceSampleRate) ? std::span<const float>(converted) : samples);
  return processLocked();
}

// End of stream

std::int64_t SortformerDiarizer::finalizationPaddingSamplesLocked() const {
  const std::int64_t features = config_.melFeatures();
  const std::int64_t bufferedRows = static_cast<std::int64_t>(featureBuffer_.size()) / features;
  std::int64_t right = 0;
  if (__builtin_mul_overflow(config_.chunkRightContext, config_.subsamplingFactor, &right)) {
    throw SortformerError::invalidState("Finalization right-context expansion overflowed for " +
                                        std::to_string(config_.chunkRightContext) + " frames.");
  }
  // The rows a whole chunk needs after startFeat, as absolute row numbers of the stream.
  std::int64_t needed = 0;
  if (__builtin_add_overflow(startFeat_, config_.coreFrames(), &needed)) {
    throw SortformerError::invalidState("Finalization target feature frame calculation overflowed at startFeat=" +
                                        std::to_string(startFeat_) + ".");
  }
  // The front end's next row minus the buffered rows is the stream position of the buffer's first
  // row. With next row 100 and 60 rows buffered, the buffer starts at row 40, so a need of 112
  // buffer rows becomes 152 stream rows.
  if (__builtin_add_overflow(needed, right, &needed) ||
      __builtin_add_overflow(needed, frontend_.nextRow() - bufferedRows, &needed)) {
    throw SortformerError::invalidState(
        "Finalization target feature frame calculation overflowed after adding right context.");
  }
  const auto streamLength = frontend_.streamLengthForRows(needed);
  if (!streamLength) {
    throw SortformerError::invalidState("Finalization sample requirement overflowed for " + std::to_string(needed) +
                                        " feature frames.");
  }
  return std::max<std::int64_t>(0, *streamLength - frontend_.streamLength());
}

// Flushes the frames still held back for lack of right context by padding the stream, then closes
// the timeline. The return value is only the last chunk published; earlier ones are found on the
// timeline. Buffers, state and counters are not cleared, so a new recording needs reset().
std::optional<DiarizerChunkResult> SortformerDiarizer::finalizeSession() {
  std::lock_guard lock(lock_);
  if (!models_) throw SortformerError::notInitialized();
  const std::int64_t speakers = config_.numSpeakers;
  // Fixed before padding is added, so it covers the frames that begin within the audio received so
  // far.
  const std::int64_t target = framesBeginningWithin(frontend_.audioSamples());
  std::optional<DiarizerChunkResult> last;
  const auto publishUpToTarget = [&](DiarizerChunkResult chunk) {
    // Cuts off frames that lie wholly in padding: with target 10, 6 frames published and 6 newly
    // confirmed, 4 are kept. The clamp to zero below guards the resize against a negative count.
    const std::int64_t take = std::min(chunk.finalizedFrameCount, target - numFramesProcessed_);
    chunk.finalizedPredictions.resize(size(std::max<std::int64_t>(take, 0) * speakers));
    chunk.finalizedFrameCount = std::max<std::int64_t>(take, 0);
    chunk.tentativePredictions.clear();
    chunk.tentativeFrameCount = 0;
    publishLocked(chunk);
    last = std::move(chunk);
  };
  // Chunks that are already complete go first, before any padding is added.
  if (auto chunk = makeStreamingChunkLocked()) publishUpToTarget(std::move(*chunk));
  // Each pass pads just enough for one more whole chunk, and repeats because that chunk may
  // confirm fewer frames than are still owed.
  while (numFramesProcessed_ < target) {
    frontend_.appendPadding(finalizationPaddingSamplesLocked());
    frontend_.computeRows(frontend_.availableRows(), featureBuffer_);
    auto chunk = makeStreamingChunkLocked();
    // Without a confirmed frame the counter cannot advance, so stopping here prevents an endless
    // loop. The timeline is still finalized with what it has.
    if (!chunk || chunk->finalizedFrameCount < 1) {
      logger_.warning("Sortformer finalize could not emit enough confirmed frames (" +
                      std::to_string(numFramesProcessed_) + " / " + std::to_string(target) + " frames)");
      break;
    }
    publishUpToTarget(std::move(*chunk));
  }
  timeline_->finalize();
  return last;
}

}  // namespace sonmark
