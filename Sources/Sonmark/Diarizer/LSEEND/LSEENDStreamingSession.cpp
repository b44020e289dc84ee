/*
 * Feeds audio through the feature extractor and the step model, and collects the logit rows that
 * come out. Each push commits the rows that are final and adds a preview of the frames still
 * pending inside the model; finalize() turns that pending tail into committed rows and closes the
 * session. The frame counters, the recurrent state and the stored chunks advance together, so that
 * rows keep their place in the stream even when a step throws. The engine's whole-recording
 * functions at the end each drive one session in the order push, finalize, snapshot.
 */
#include "Sonmark/Diarizer/LSEEND/LSEENDStreamingSession.h"

#include <cmath>

#include "Sonmark/Foundation/AudioConverter.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {

namespace {

// Returning the rate lets the check run among the member initialisers, so a session with the wrong
// rate is never constructed.
int64_t checkedRate(const LSEENDInferenceHelper& engine, int64_t inputSampleRate) {
  if (inputSampleRate != engine.targetSampleRate()) {
    throw LSEENDError::unsupportedAudio("Stateful LS-EEND streaming expects " +
                                        std::to_string(engine.targetSampleRate()) + " Hz audio, received " +
                                        std::to_string(inputSampleRate) + " Hz.");
  }
  return inputSampleRate;
}

double seconds(int64_t samples, int64_t rate) {
  return static_cast<double>(samples) / static_cast<double>(std::max<int64_t>(rate, 1));
}

}  // namespace

// The initialisers read engine_ because the parameter has been moved from. engine_ must therefore
// stay declared ahead of the members built from it.
LSEENDStreamingSession::LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, int64_t inputSampleRate,
                                               std::shared_ptr<AudioMelSpectrogram> melSpectrogram)
    : engine_(std::move(engine)),
      inputSampleRate_(checkedRate(*engine_, inputSampleRate)),
      featureExtractor_(engine_->metadata(), std::move(melSpectrogram)),
      state_(engine_->initialState()),
      zeroFrame_(static_cast<std::size_t>(engine_->metadata().inputDim), 0.0f) {}

// An empty vector gives zero rows but keeps the width, so the result can still be joined to other
// rows.
LSEENDMatrix LSEENDStreamingSession::fullRows(std::vector<float> values) const {
  const int64_t width = engine_->decodeMaxSpeakers();
  const int64_t rows = static_cast<int64_t>(values.size()) / width;
  return LSEENDMatrix::validating(rows, width, std::move(values));
}

// The first convDelay frames are fed with decoding off and yield no row. With a delay of 9, frames
// 0 to 8 only fill the state and frame 9 brings the first row. Rows go into the caller's vector so
// that those finished before a throw are not lost.
void LSEENDStreamingSession::ingestFeatures(const LSEENDMatrix& features, std::vector<float>& committed) {
  const int64_t delay = engine_->metadata().convDelay;
  for (int64_t r = 0; r < features.rows(); ++r) {
    const bool decode = totalFeatureFrames_ >= delay;
    auto step = engine_->predictStep(features.row(r), state_, 1.0f, decode ? 1.0f : 0.0f);
    // Replaced only after the step has returned, so a throw leaves the state and both counters at
    // the last completed frame.
    state_ = std::move(step.state);
    ++totalFeatureFrames_;
    if (decode) {
      committed.insert(committed.end(), step.fullLogits.begin(), step.fullLogits.end());
      ++emittedFrames_;
    }
  }
}

// Used on the failure paths. emittedFrames_ already counts these rows, so dropping them would
// shift everything snapshot() returns after them.
void LSEENDStreamingSession::recordCommitted(std::vector<float> values) {
  if (!values.empty()) fullLogitChunks_.push_back(fullRows(std::move(values)));
}

// Draws out the pending rows by stepping with ingest off and decode on, one zero frame per row. It
// advances a local state and touches no counter, so the same code serves both the preview and the
// final tail.
LSEENDMatrix LSEENDStreamingSession::flushTail(const LSEENDModelState& from, int64_t pendingFrames) {
  std::vector<float> rows;
  if (pendingFrames < 1) return fullRows(std::move(rows));
  LSEENDModelState state = from;
  for (int64_t i = 0; i < pendingFrames; ++i) {
    auto step = engine_->predictStep(zeroFrame_, state, 0.0f, 1.0f);
    state = std::move(step.state);
    rows.insert(rows.end(), step.fullLogits.begin(), step.fullLogits.end());
  }
  return fullRows(std::move(rows));
}

// Removes the first and last column, so 10 columns become 8. Fewer than three leave nothing
// between them, and the result is a 0 × 0 matrix.
LSEENDMatrix LSEENDStreamingSession::cropRealTracks(const LSEENDMatrix& full) {
  if (full.columns() < 3) return LSEENDMatrix::validating(0, 0, {});
  const int64_t columns = full.columns() - 2;
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(full.rows() * columns));
  for (int64_t r = 0; r < full.rows(); ++r) {
    const auto row = full.row(r);
    values.insert(values.end(), row.begin() + 1, row.end() - 1);
  }
  return LSEENDMatrix::validating(full.rows(), columns, std::move(values));
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::buildUpdate(const LSEENDMatrix& committedFullLogits,
                                                                         bool includePreview) {
  LSEENDStreamingUpdate update;
  // emittedFrames_ must already include these rows: with 50 emitted and 5 committed now, the
  // update starts at frame 45.
  update.startFrame = emittedFrames_ - committedFullLogits.rows();
  update.logits = cropRealTracks(committedFullLogits);
  update.probabilities = cropRealTracks(committedFullLogits.applyingSigmoid());
  // Stored before the preview runs, so a preview step that throws does not lose committed rows.
  if (committedFullLogits.rows() > 0) fullLogitChunks_.push_back(committedFullLogits);

  LSEENDMatrix preview = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  // The preview starts from a copy and leaves the counters alone, so the next push continues as if
  // it had never run. The same frames are later committed from real audio.
  if (includePreview) preview = flushTail(state_.copy(), totalFeatureFrames_ - emittedFrames_);
  update.previewLogits = cropRealTracks(preview);
  update.previewProbabilities = cropRealTracks(preview.applyingSigmoid());
  // Happens, for example, when the audio so far is too short for a single feature frame.
  if (update.logits.isEmpty() && update.previewLogits.isEmpty()) return std::nullopt;

  update.previewStartFrame = emittedFrames_;
  update.frameHz = engine_->modelFrameHz();
  update.durationSeconds = seconds(totalInputSamples_, inputSampleRate_);
  update.totalEmittedFrames = emittedFrames_;
  return update;
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::pushAudio(std::span<const float> samples) {
  if (finalized_) throw LSEENDError::unsupportedAudio("Streaming session already finalized.");
  if (samples.empty()) return std::nullopt;
  // Counted before any step runs, because the duration and the final padding are measured from the
  // samples received.
  totalInputSamples_ += static_cast<int64_t>(samples.size());
  std::vector<float> committed;
  try {
    ingestFeatures(featureExtractor_.pushAudio(samples), committed);
  } catch (...) {
    recordCommitted(std::move(committed));
    throw;
  }
  return buildUpdate(fullRows(std::move(committed)), true);
}

// Returns the zeros needed to reach the end of the target frame. With a hop of 80 and subsampling
// of 10 a frame spans 800 samples, so 13 frames end at 10400 and 10000 samples need 400 more.
// Audio already past that point needs none.
int64_t LSEENDStreamingSession::exactFinalizationPaddingSamples(int64_t targetEndFrame) const {
  if (targetEndFrame < 1) return 0;
  const auto& metadata = engine_->metadata();
  const int64_t block = metadata.resolvedHopLength() * metadata.resolvedSubsampling();
  int64_t end = 0;
  if (__builtin_mul_overflow(targetEndFrame, block, &end)) {
    throw LSEENDError::unsupportedAudio("Finalization padding overflowed for " + std::to_string(targetEndFrame) +
                                        " frames at block size " + std::to_string(block) + ".");
  }
  return std::max<int64_t>(end - totalInputSamples_, 0);
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::finalize() {
  if (finalized_) return std::nullopt;
  // At 10 frames a second, 10000 samples at 8000 Hz last 1.25 seconds, and 12.5 frames round up to
  // 13.
  const double frames = std::round(engine_->modelFrameHz() * seconds(totalInputSamples_, inputSampleRate_));
  // Beyond int64 the padding cannot be formed either.
  const int64_t targetEndFrame = frames < 9.2e18 ? static_cast<int64_t>(frames) : INT64_MAX;
  const int64_t padding = exactFinalizationPaddingSamples(targetEndFrame);

  std::vector<float> committed;
  try {
    if (padding >= 1) {
      // The zeros go straight to the extractor, not through this class's pushAudio, so the
      // reported duration covers real audio only.
      const std::vector<float> zeros(static_cast<std::size_t>(padding), 0.0f);
      ingestFeatures(featureExtractor_.pushAudio(zeros), committed);
    }
    ingestFeatures(featureExtractor_.finalize(), committed);
  } catch (...) {
    recordCommitted(std::move(committed));
    throw;
  }
  LSEENDMatrix rows = fullRows(std::move(committed));
  LSEENDMatrix tail;
  try {
    // Must follow both ingest calls, since each of them can change the number of pending frames.
    tail = flushTail(state_, totalFeatureFrames_ - emittedFrames_);
  } catch (...) {
    recordCommitted(std::move(rows.values()));
    throw;
  }
  // flushTail does not count its rows, so they are added here, before buildUpdate subtracts the
  // joined row count to find the start frame.
  emittedFrames_ += tail.rows();
  finalized_ = true;
  return buildUpdate(rows.appendingRows(tail), false);
}

// Joins the committed chunks only, so a call in mid-stream leaves out the preview. With no rows
// yet, the empty matrix keeps its width.
LSEENDInferenceResult LSEENDStreamingSession::snapshot() const {
  LSEENDMatrix full = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  std::size_t total = 0;
  for (const auto& chunk : fullLogitChunks_) total += chunk.values().size();
  std::vector<float> values;
  values.reserve(total);
  for (const auto& chunk : fullLogitChunks_) values.insert(values.end(), chunk.values().begin(), chunk.values().end());
  if (!values.empty()) full = fullRows(std::move(values));

  LSEENDInferenceResult result;
  result.fullLogits = full;
  result.fullProbabilities = full.applyingSigmoid();
  result.logits = cropRealTracks(result.fullLogits);
  result.probabilities = cropRealTracks(result.fullProbabilities);
  result.frameHz = engine_->modelFrameHz();
  result.durationSeconds = seconds(totalInputSamples_, inputSampleRate_);
  return result;
}

// Whole recordings

std::vector<float> LSEENDInferenceHelper::resampleIfNeeded(std::span<const float> samples, int64_t sampleRate) const {
  if (sampleRate < 1) throw LSEENDError::unsupportedAudio("Invalid sample rate " + std::to_string(sampleRate) + ".");
  std::vector<float> copy(samples.begin(), samples.end());
  if (sampleRate == targetSampleRate_) return copy;
  return AudioConverter(static_cast<double>(targetSampleRate_)).resample(copy, static_cast<double>(sampleRate));
}

// The updates are ignored because the snapshot holds every committed row, including those from
// finalize().
LSEENDInferenceResult LSEENDInferenceHelper::infer(std::span<const float> samples, int64_t sampleRate) {
  const std::vector<float> audio = resampleIfNeeded(samples, sampleRate);
  auto session = createSession(targetSampleRate_);
  if (!audio.empty()) session->pushAudio(audio);
  session->finalize();
  return session->snapshot();
}

LSEENDInferenceResult LSEENDInferenceHelper::infer(const std::filesystem::path& audioFile) {
  const auto audio = AudioConverter(static_cast<double>(targetSampleRate_)).resampleAudioFile(audioFile);
  return infer(audio, targetSampleRate_);
}

LSEENDStreamingSimulationResult LSEENDInferenceHelper::simulateStreaming(const std::filesystem::path& audioFile,
                                                                         double chunkSeconds) {
  const double rounded = std::round(chunkSeconds * static_cast<double>(targetSampleRate_));
  // The bounds keep the cast below within int64_t; a NaN fails them as well.
  if (!std::isfinite(chunkSeconds) || !(rounded < 9.2e18 && rounded > -9.2e18)) {
    throw LSEENDError::unsupportedAudio("Chunk length of " + json::decimalText(chunkSeconds) +
                                        " seconds gives no whole sample count.");
  }
  // Zero, negative and tiny lengths all become one sample, so the loop always advances. At 8000
  // Hz, 0.1 seconds gives 800.
  const int64_t chunk = std::max<int64_t>(static_cast<int64_t>(rounded), 1);
  const auto audio = AudioConverter(static_cast<double>(targetSampleRate_)).resampleAudioFile(audioFile);
  auto session = createSession(targetSampleRate_);
  const auto bufferSeconds = [&](int64_t end) {
    return std::round(static_cast<double>(end) / static_cast<double>(targetSampleRate_) * 1000.0) / 1000.0;
  };

  LSEENDStreamingSimulationResult simulation;
  const auto total = static_cast<int64_t>(audio.size());
  int64_t index = 0;
  // Adding the smaller of chunk and remainder avoids overflow for a huge chunk. With 2000 samples
  // and chunks of 800, the ends are 800, 1600 and 2000.
  for (int64_t start = 0; start < total; start += std::min(chunk, total - start)) {
    const int64_t end = start + std::min(chunk, total - start);
    const auto update = session->pushAudio(std::span<const float>(audio).subspan(
        static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    // Each chunk gets an entry, with zero rows when the push gave no update, whereas the closing
    // entry appears only if finalize() returns one.
    simulation.updates.push_back({++index, bufferSeconds(end), update ? update->probabilities.rows() : 0,
                                  session->emittedFrames(), false});
  }
  if (const auto update = session->finalize()) {
    simulation.updates.push_back(
        {++index, bufferSeconds(total), update->probabilities.rows(), session->emittedFrames(), true});
  }
  simulation.result = session->snapshot();
  return simulation;
}

}  // namespace sonmark
