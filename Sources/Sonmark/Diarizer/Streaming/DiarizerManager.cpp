/*
 * Turns a recording into time-stamped speaker segments. The audio is cut into fixed-size chunks;
 * each one is segmented into per-frame speaker activity, gets one embedding per local track, and
 * has those embeddings matched against a speaker database that outlives the chunk, which is what
 * keeps ids consistent from chunk to chunk and from call to call. Activity runs of the matched
 * tracks then become segments. Models must be supplied through initialize before any audio is
 * processed.
 */
#include "Sonmark/Diarizer/Streaming/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Sonmark/Platform/Json.h"

namespace sonmark {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Whole seconds, halves away from zero; nothing for values without a usable whole number.
std::optional<int64_t> wholeSeconds(float seconds) {
  const double rounded = std::round(static_cast<double>(seconds));
  // The negated comparison also rejects NaN and infinities, for which the cast would be undefined.
  // Together with the sample rate limit in performCompleteDiarization, the bound keeps seconds ×
  // rate below 1e18, inside int64. Rounding turns 2.5 into 3 and 0.4 into 0.
  if (!(std::abs(rounded) < 1e9)) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

}  // namespace

// The default clusteringThreshold of 0.7 gives the database thresholds of about 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

std::shared_ptr<MLModel> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(DiarizerModels models) {
  logger_.info("Initializing diarization system");
  // Must come before the move below, which empties the parameter. If construction throws, models_
  // still holds its earlier value.
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = std::move(models);
}

void DiarizerManager::cleanup() {
  // Only the models are dropped: the speaker database keeps its entries, and processing throws
  // notInitialized until initialize runs again.
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
  return audioValidation_.validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
  return audioValidation_.validateAudio(samples);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
  speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// Treats the whole clip as one speaker: the mask has a single row of ones, as long as the frame
// axis (dimension 1) of the segmentation output. The segmentation model itself is not run, only
// its declared shape is read.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
  if (embeddingExtractor_ == nullptr || !models_) throw DiarizerError::notInitialized();
  const MLFeatureDescription* output = models_->segmentationModel->description().output("segments");
  if (output == nullptr || !output->multiArrayConstraint || output->multiArrayConstraint->shape.size() < 2) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  const int64_t frames = output->multiArrayConstraint->shape[1];
  // A negative dimension would become a huge vector size in the cast below.
  if (frames < 0) {
    throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
  }
  const std::vector<std::vector<float>> mask = {std::vector<float>(static_cast<std::size_t>(frames), 1.0f)};
  auto embeddings = embeddingExtractor_->getEmbeddings(audio, mask, 10.0f);
  if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
  return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> audio, int64_t sampleRate,
                                                              double atTime) {
  if (!models_) throw DiarizerError::notInitialized();
  const DiarizerModels models = *models_;

  // Settings without a forward step would never leave the first chunk: refuse them up front.
  const auto chunkSeconds = wholeSeconds(config_.chunkDuration);
  const auto overlapSeconds = wholeSeconds(config_.chunkOverlap);
  // Both optionals are tested before they are dereferenced, so the order of these conditions
  // matters. A chunkDuration of 0.4 rounds to 0 and is refused here.
  if (sampleRate <= 0 || sampleRate > 1'000'000'000 || !chunkSeconds || !overlapSeconds || *chunkSeconds <= 0 ||
      *overlapSeconds >= *chunkSeconds) {
    throw DiarizerError::processingFailed(
        "No chunk step: chunkDuration " + json::decimalText(config_.chunkDuration) + " s and chunkOverlap " +
        json::decimalText(config_.chunkOverlap) + " s (rounded to whole seconds) at " + std::to_string(sampleRate) +
        " Hz need a chunk of at least one second, an overlap shorter than the chunk and a positive sample rate");
  }
  // At 16000 Hz, a 10 s chunk with a 2 s overlap gives 160000 and 32000 samples, so the step is
  // 128000.
  const int64_t chunkSize = *chunkSeconds * sampleRate;
  const int64_t overlapSize = *overlapSeconds * sampleRate;
  const int64_t step = chunkSize - overlapSize;

  // One buffer serves every chunk of the run, which avoids an allocation per chunk.
  std::vector<float> chunkBuffer(static_cast<std::size_t>(std::max<int64_t>(chunkSize, 1)), 0.0f);
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings totals;
  const auto count = static_cast<int64_t>(audio.size());
  // With 400000 samples and chunk and step both 160000, chunks start at 0, 160000 and 320000, and
  // the last holds 80000 samples. Segments are appended as each chunk yields them; those of
  // neighbouring chunks are not merged.
  for (int64_t start = 0; start < count; start += step) {
    const int64_t length = std::min(chunkSize, count - start);
    const double chunkOffset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
    ChunkTimings timings;
    auto chunkSegments = processChunkWithSpeakerTracking(
        audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)), chunkOffset, models,
        chunkSize, chunkBuffer, timings);
    segments.insert(segments.end(), std::make_move_iterator(chunkSegments.begin()),
                    std::make_move_iterator(chunkSegments.end()));
    totals.segmentationTime += timings.segmentationTime;
    totals.embeddingTime += timings.embeddingTime;
    totals.clusteringTime += timings.clusteringTime;
    // Stops before start passes the end, so the addition in the loop header cannot overflow.
    if (step > count - start) break;
  }
  const auto postStart = Clock::now();
  const double postProcessing = secondsSince(postStart);

  DiarizationResult result{std::move(segments), std::nullopt, std::nullopt};
  if (!config_.debugMode) return result;
  // The embeddings are read inside the database's shared section, so no writer changes them
  // while they are copied.
  std::map<std::string, std::vector<float>> database;
  // The predicate serves as a visitor: it copies each entry it is shown and returns false, so that
  // no speaker counts as a match.
  speakerManager_.findSpeakers([&database](const Speaker& speaker) {
    database[speaker.id] = speaker.currentEmbedding;
    return false;
  });
  result.speakerDatabase = std::move(database);
  result.timings = PipelineTimings(models.compilationDuration, 0, totals.segmentationTime, totals.embeddingTime,
                                   totals.clusteringTime, postProcessing);
  return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, double chunkOffset, const DiarizerModels& models, int64_t chunkSize,
    std::vector<float>& chunkBuffer, ChunkTimings& timings) {
  const auto start = Clock::now();
  const auto size = static_cast<std::size_t>(chunkSize);
  const std::size_t length = std::min(size, chunk.size());
  if (chunkBuffer.size() != size) chunkBuffer.assign(size, 0.0f);
  // Clearing first pads a short last chunk with silence; otherwise samples of the previous chunk
  // would remain behind it.
  std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
  std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length), chunkBuffer.begin());
  const std::span<const float> buffer(chunkBuffer.data(), size);

  const auto segmentation = segmentationProcessor_.getSegments(buffer, *models.segmentationModel, modelChunkSize);
  const BinarizedSegments& binarized = segmentation.segments;
  timings.segmentationTime = secondsSince(start);

  const auto embeddingStart = Clock::now();
  if (embeddingExtractor_ == nullptr) throw DiarizerError::notInitialized();
  // A result without a batch or a frame has no speakers to follow.
  const std::vector<std::vector<float>> noFrames;
  const auto& frames = binarized.empty() ? noFrames : binarized.front();
  const std::size_t speakers = frames.empty() ? 0 : frames.front().size();
  // Transposes frame-by-speaker activity into one mask per speaker, using the first batch only. A
  // frame of [1, 0, 0] is copied to the masks, while [1, 1, 0] sums to 2 and stays zero in all of
  // them, so each embedding comes from speech without overlap.
  std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    float total = 0;
    for (float v : frames[f]) total += v;
    // Overlapped frames belong to nobody's mask.
    if (total >= 2.0f) continue;
    for (std::size_t k = 0; k < speakers && k < frames[f].size(); ++k) masks[k][f] = frames[f][k];
  }
  const auto embeddings = embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
  timings.embeddingTime = secondsSince(embeddingStart);

  const auto clusteringStart = Clock::now();
  const std::vector<float> activities = calculateSpeakerActivities(binarized);
  // An empty id marks a track without a speaker, and createTimedSegments emits nothing for it. Ids
  // stay empty when the track is too short, its embedding fails validation or the database returns
  // no speaker.
  std::vector<std::string> speakerIds(speakers);
  for (std::size_t k = 0; k < speakers && k < activities.size() && k < embeddings.size(); ++k) {
    if (!(activities[k] > config_.minActiveFramesCount) || !validateEmbedding(embeddings[k])) continue;
    // Activity is a sum over frames, so multiplying by the frame step gives seconds of speech.
    // Overlapped frames count here although the masks leave them out.
    const float duration = activities[k] * static_cast<float>(frameStep);
    if (auto speaker = speakerManager_.assignSpeaker(embeddings[k], duration)) speakerIds[k] = speaker->id;
  }
  timings.clusteringTime = secondsSince(clusteringStart);

  // Starting the window at the chunk's offset puts segment times on the caller's timeline instead
  // of the chunk's.
  return createTimedSegments(binarized, SlidingWindow{chunkOffset}, embeddings, speakerIds, activities);
}

// Sums each speaker's column over the first batch: frames [1, 0], [1, 1] and [0, 1] give [2, 2].
// The first frame sets the number of speakers.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const BinarizedSegments& segments) {
  if (segments.empty() || segments.front().empty()) return {};
  std::vector<float> activities(segments.front().front().size(), 0.0f);
  for (const auto& frame : segments.front()) {
    for (std::size_t k = 0; k < activities.size() && k < frame.size(); ++k) activities[k] += frame[k];
  }
  return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const BinarizedSegments& binarizedSegments, const SlidingWindow& window,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
  std::vector<TimedSpeakerSegment> segments;
  if (binarizedSegments.empty() || binarizedSegments.front().empty()) return segments;
  const auto& frames = binarizedSegments.front();
  const auto frameCount = static_cast<int64_t>(frames.size());
  const std::size_t speakers = frames.front().size();
  // The time of the index one past the last frame, used as the end of a run that is still open
  // there.
  const double chunkEnd = window.time(frameCount);

  for (std::size_t k = 0; k < speakers && k < speakerActivities.size(); ++k) {
    const float activity = speakerActivities[k];
    if (activity < config_.minActiveFramesCount) continue;
    // The end frame is exclusive and lies after the start frame, so the division below never has a
    // zero divisor. Runs without an id or shorter than minSpeechDuration are dropped.
    const auto emit = [&](int64_t startFrame, int64_t endFrame, double end) {
      if (k >= speakerIds.size() || speakerIds[k].empty() || k >= embeddings.size()) return;
      const double begin = window.time(startFrame);
      if (!(static_cast<float>(end - begin) >= config_.minSpeechDuration)) return;
      float energy = 0;
      for (float v : embeddings[k]) energy += v * v;
      // Activity per segment frame, scaled by the embedding's length, which stops counting at 10.
      // A track with activity 200 in a single run of 200 frames and an embedding of length 5
      // scores 1 × 0.5 = 0.5.
      const float quality = (activity / static_cast<float>(endFrame - startFrame)) * std::min(std::sqrt(energy) / 10.0f, 1.0f);
      segments.emplace_back(speakerIds[k], embeddings[k], static_cast<float>(begin), static_cast<float>(end), quality);
    };
    int64_t open = -1;  // first frame of the open segment
    for (int64_t f = 0; f < frameCount; ++f) {
      const auto& frame = frames[static_cast<std::size_t>(f)];
      bool othersActive = false;
      for (std::size_t j = 0; j < frame.size(); ++j) {
        if (j != k && frame[j] > 0.3f) othersActive = true;
      }
      const float own = k < frame.size() ? frame[k] : 0.0f;
      // The bar is lower while another speaker exceeds 0.3, so a weaker voice survives overlap:
      // 0.2 is active beside a 0.8 but inactive on its own.
      const bool active = othersActive ? own > 0.15f : own > 0.3f;
      if (active && open < 0) {
        open = f;
      } else if (!active && open >= 0) {
        // Frame f is the first inactive one: activity in frames 3 to 7 is emitted as 3 to 8.
        emit(open, f, window.time(f));
        open = -1;
      }
    }
    // Speech that lasts to the final frame has no inactive frame to close it. Runs do not carry
    // over, so speech across a chunk boundary gives two runs, each checked against the minimum
    // duration separately.
    if (open >= 0) emit(open, frameCount, chunkEnd);
  }
  // Segments were gathered speaker by speaker. The stable sort orders them by start time and keeps
  // track order for equal starts.
  std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
  return segments;
}

}  // namespace sonmark
