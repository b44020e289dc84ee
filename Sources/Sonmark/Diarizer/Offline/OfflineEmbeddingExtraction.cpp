/*
 * Turns segmentation chunks and the matching audio into one timed embedding per usable speaker of
 * each window. The streaming entry point pulls chunks and hands them to a Run, which holds all the
 * queues and counters of that call. Audio windows gather in an FBANK batch; when it runs, each
 * window's speakers are masked, resampled and embedded, and the embeddings gather in a second
 * batch for the PLDA transform, which produces the results. Both queues may be partly full when
 * the stream ends, so finish() has to be called last. The overload for in-memory audio feeds its
 * chunks through the same path.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Diarizer/Offline/WeightInterpolation.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

namespace {

using offline::Clock;
using offline::formatted;
using offline::secondsSince;

constexpr auto float32 = MLMultiArrayDataType::float32;
// A weight above this counts as activity.
constexpr float kActivityThreshold = 0.001f;
// How often a consumer waiting for the next chunk looks at its stop token.
constexpr auto kCancellationPoll = std::chrono::milliseconds(50);

// Adds in single precision; an empty span gives 0.
float sum(std::span<const float> values) { return std::accumulate(values.begin(), values.end(), 0.0f); }

// A window waiting for its FBANK batch.
struct ChunkBatchInfo {
  // Carried through to the result unchanged, so each embedding can be traced back to its chunk.
  int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;  // resolved
  double frameDuration = 0;       // resolved
  std::vector<std::vector<float>> speakerWeights;
};

// An embedding waiting for its PLDA batch.
struct PendingEmbedding {
  int64_t chunkIndex = 0;
  // Column of the speaker within this window's weights; it says nothing about speakers of other
  // windows.
  int64_t speakerIndex = 0;
  int64_t startFrame = 0;
  // Inclusive, unlike `endTime`, which is the moment this frame ends.
  int64_t endFrame = 0;
  std::vector<float> frameWeights;
  double startTime = 0;
  double endTime = 0;
};

double milliseconds(double seconds) { return seconds * 1000; }

// Guards the per-item figures in the log: a count of zero gives 0 instead of a division by zero.
double average(double total, int64_t count) { return count < 1 ? 0 : total / static_cast<double>(count); }

}  // namespace

// The state of one extraction call.
class OfflineEmbeddingExtractor::Run {
 public:
  // Members are initialised in declaration order, and `chunkBuffer_` is sized from
  // `chunkSamples_`, so that field must stay declared before it. The FBANK batch is capped at 32
  // and at the model's limit. The PLDA batch is the smaller of model limit and configured size,
  // but at least 1: limit 32 with a configured 0 gives 1.
  Run(const OfflineEmbeddingExtractor& extractor, const StreamingAudioSampleSource& source, std::stop_token token)
      : extractor_(extractor),
        config_(extractor.config_),
        source_(source),
        token_(std::move(token)),
        chunkSamples_(std::max<int64_t>(0, config_.samplesPerWindow())),
        total_(source.sampleCount()),
        fbankBatchSize_(std::min<int64_t>(extractor.modelBatchLimit_, 32)),
        pldaBatchSize_(std::max<int64_t>(1, std::min(extractor.modelBatchLimit_, config_.embedding.batchSize))),
        chunkBuffer_(static_cast<std::size_t>(chunkSamples_), 0.0f) {
    fbankInputs_.reserve(static_cast<std::size_t>(fbankBatchSize_));
    fbankInfos_.reserve(static_cast<std::size_t>(fbankBatchSize_));
    pending_.reserve(static_cast<std::size_t>(pldaBatchSize_));
    pendingEmbeddings_.reserve(static_cast<std::size_t>(pldaBatchSize_));
  }

  // A received chunk: read its window and queue it for the FBANK batch.
  void consume(const SegmentationChunk& chunk) {
    checkCancellation(token_);
    const auto frames = static_cast<int64_t>(chunk.speakerWeights.size());
    if (frames == 0) return;
    const double windowDuration = config_.segmentation.windowDurationSeconds;
    // A NaN or infinite offset is replaced by back-to-back windows: chunk 3 with 10-second windows
    // starts at 30 s.
    const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                              ? chunk.chunkOffsetSeconds
                              : windowDuration * static_cast<double>(chunk.chunkIndex);
    // A missing duration is derived from the window: 10 s over 500 frames gives 0.02 s. NaN fails
    // the comparison and takes the same route.
    const double frameDuration =
        chunk.frameDuration > 0 ? chunk.frameDuration : windowDuration / static_cast<double>(frames);

    // The bounds are compared as doubles before the cast, because converting a double outside the
    // int64_t range is undefined. An offset of 1.5 s at 16000 Hz gives sample 24000; a negative
    // one starts at 0, and one past the audio is set to its end and dropped below.
    const double startSample = std::round(offset * static_cast<double>(config_.segmentation.sampleRate));
    int64_t start = 0;
    if (startSample >= static_cast<double>(total_)) {
      start = total_;
    } else if (startSample > 0) {
      start = static_cast<int64_t>(startSample);
    }
    // Only samples that exist are counted: with 100000 in total and a 160000-sample window, a
    // start of 90000 leaves 10000.
    const int64_t end = std::min(total_, start + chunkSamples_);
    if (end <= start) return;

    // The buffer is reused, so it is cleared first; a part that copySamples() leaves unwritten is
    // then silence instead of audio from the previous window.
    std::fill(chunkBuffer_.begin(), chunkBuffer_.end(), 0.0f);
    source_.copySamples(chunkBuffer_.data(), start, chunkSamples_);
    fbankInputs_.push_back(extractor_.prepareFbankInput(chunkBuffer_.data(), end - start));
    ++windows_;
    // Must be pushed together with its input: runFbankBatch() pairs the two lists by index. The
    // weights are copied because the chunk belongs to the caller.
    fbankInfos_.push_back(ChunkBatchInfo{chunk.chunkIndex, offset, frameDuration, chunk.speakerWeights});
    if (static_cast<int64_t>(fbankInputs_.size()) >= fbankBatchSize_) runFbankBatch();
  }

  // Flushes what is left and hands over the results. Call it once, after the last consume(), since
  // it moves `results_` out.
  std::vector<TimedEmbedding> finish() {
    // The order matters: the last FBANK batch can add embeddings to `pending_`, which the PLDA
    // flush then has to pick up.
    if (!fbankInputs_.empty()) runFbankBatch();
    if (!pending_.empty()) runPldaBatch();

    const AppLogger& logger = extractor_.logger_;
    // Also keeps the mean below from dividing by zero.
    if (validMasks_ < 1) {
      logger.debug("Embedding extractor produced no valid speaker masks");
    } else {
      logger.debug("Embedding masks generated: " + std::to_string(results_.size()) + " (meanActiveFrames=" +
                   formatted("%.2f", activeWeightTotal_ / static_cast<double>(validMasks_)) +
                   ", fallbackMasks=" + std::to_string(fallbackMasks_) + ", emptyMasks=" + std::to_string(emptyMasks_) +
                   ")");
    }
    if (windows_ > 0 || evaluations_ > 0 || transformed_ > 0) {
      const double fbank = milliseconds(fbankSeconds_);
      const double mask = milliseconds(maskSeconds_);
      const double resample = milliseconds(resampleSeconds_);
      const double embedding = milliseconds(embeddingSeconds_);
      const double plda = milliseconds(pldaSeconds_);
      const std::string line =
          "Embedding timings: fbankTotal=" + formatted("%.2f", fbank) + "ms (perWindow=" +
          formatted("%.3f", average(fbank, windows_)) + "ms), maskPrepTotal=" + formatted("%.2f", mask) +
          "ms (perEval=" + formatted("%.3f", average(mask, evaluations_)) +
          "ms), resampleTotal=" + formatted("%.2f", resample) + "ms (perValid=" +
          formatted("%.3f", average(resample, validMasks_)) + "ms), embeddingTotal=" + formatted("%.2f", embedding) +
          "ms (perValid=" + formatted("%.3f", average(embedding, validMasks_)) + "ms), pldaTotal=" +
          formatted("%.2f", plda) + "ms (perValid=" + formatted("%.3f", average(plda, validMasks_)) +
          "ms), batches(fbank=" + std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) + ")";
      logger.debug(line);
      OfflineEmbeddingExtractor::emitProfileLog(line);
    }
    // A member is not moved implicitly on return, so without std::move the whole vector would be
    // copied.
    return std::move(results_);
  }

 private:
  void runFbankBatch() {
    const auto start = Clock::now();
    const auto features = extractor_.runFbankBatch(fbankInputs_);
    fbankSeconds_ += secondsSince(start);
    ++fbankBatches_;
    // Features are matched to windows by position, so a differing count would give speakers the
    // wrong audio.
    if (features.size() != fbankInfos_.size()) {
      throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                      std::to_string(features.size()) + " vs " +
                                                      std::to_string(fbankInfos_.size()) + ")");
    }
    for (std::size_t i = 0; i < features.size(); ++i) processChunk(fbankInfos_[i], features[i]);
    // Cleared only after every window has been processed, since processChunk() reads the infos by
    // reference.
    fbankInputs_.clear();
    fbankInfos_.clear();
  }

  // One embedding per usable local speaker of the window.
  void processChunk(const ChunkBatchInfo& info, const std::shared_ptr<MLMultiArray>& features) {
    const auto frameCount = info.speakerWeights.size();
    // The first frame sets the number of speakers for the whole window.
    const auto speakerCount = frameCount == 0 ? 0 : info.speakerWeights.front().size();
    if (frameCount == 0 || speakerCount == 0) return;
    const auto frames = static_cast<int64_t>(frameCount);
    const auto speakers = static_cast<int64_t>(speakerCount);
    const double frameDuration = info.frameDuration;
    // The least weight a mask without overlap must hold, in frames, rounded up: 0.25 s at 0.02 s
    // per frame is 12.5, so 13. It never falls below 1.
    const float minFrames =
        frameDuration > 0
            ? static_cast<float>(std::max(1.0, std::ceil(config_.embedding.minSegmentDurationSeconds / frameDuration)))
            : 1.0f;

    // Frame-major weights, then speaker-major: row j of the second is speaker j's mask. Frames
    // with fewer weights than the first read the missing ones as 0.
    auto& pool = extractor_.memoryOptimizer();
    // The shape is part of the buffer name, so windows of different shapes do not ask for the same
    // buffer. Only raw pointers are kept here, so the pool must hold on to the arrays until this
    // method ends.
    const std::string frameText = std::to_string(frames);
    const std::string speakerText = std::to_string(speakers);
    float* rowMajor = pool.getPooledBuffer("offline_embedding_row_major_" + frameText + "_" + speakerText,
                                           {frames, speakers}, float32)
                          ->float32Pointer();
    float* transposed = pool.getPooledBuffer("offline_embedding_transposed_" + speakerText + "_" + frameText,
                                             {speakers, frames}, float32)
                            ->float32Pointer();
    // Pooled memory may hold an earlier window's values, and rows shorter than the first leave
    // gaps that must read as 0.
    std::fill(rowMajor, rowMajor + frameCount * speakerCount, 0.0f);
    // Reset even when overlap is not excluded; all frames are then false and the clean mask equals
    // the full one.
    overlap_.assign(frameCount, false);
    for (std::size_t f = 0; f < frameCount; ++f) {
      const auto& row = info.speakerWeights[f];
      // Rows longer than the first are cut to its width.
      const std::size_t count = std::min(row.size(), speakerCount);
      std::copy_n(row.begin(), count, rowMajor + f * speakerCount);
      if (config_.embedding.excludeOverlap) {
        std::size_t active = 0;
        for (std::size_t s = 0; s < count; ++s) active += row[s] > kActivityThreshold ? 1 : 0;
        // Two or more active speakers make an overlap: weights 0.6, 0.5, 0 mark the frame, while
        // 0.6, 0.0005, 0 do not.
        overlap_[f] = active >= 2;
      }
    }
    for (std::size_t f = 0; f < frameCount; ++f) {
      // With 3 frames and 2 speakers, frame 1 of speaker 0 moves from index 2 to index 1. Each
      // mask becomes contiguous and can be viewed as a span.
      for (std::size_t s = 0; s < speakerCount; ++s) transposed[s * frameCount + f] = rowMajor[f * speakerCount + s];
    }

    const int64_t weightFrames = extractor_.weightFrameCount();
    // The coefficients are rebuilt only when the input length changes. Output length is not part
    // of the check, so it must stay constant during a run. When the lengths match nothing is
    // built, and the resampling step below skips the interpolation under the same condition.
    if (frames != weightFrames && (!interpolation_ || interpolationInput_ != frames)) {
      interpolation_.emplace(frames, weightFrames);
      interpolationInput_ = frames;
    }
    clean_.resize(frameCount);

    for (std::size_t j = 0; j < speakerCount; ++j) {
      const auto maskStart = Clock::now();
      const std::span<const float> full(transposed + j * frameCount, frameCount);
      const float fullSum = sum(full);
      // A speaker without weight in this window yields no embedding.
      if (fullSum <= 0) {
        ++emptyMasks_;
        maskSeconds_ += secondsSince(maskStart);
        continue;
      }
      for (std::size_t f = 0; f < frameCount; ++f) clean_[f] = overlap_[f] ? 0.0f : full[f];
      const float cleanSum = sum(clean_);
      // Only a view: `clean_` is overwritten for the next speaker, which is why the queued record
      // takes a copy.
      std::span<const float> chosen = clean_;
      double mass = cleanSum;
      // Too little speech outside overlaps, so the full mask is used instead. With a minimum of
      // 13, a speaker with 20 frames of weight 1, 9 of them overlapped, has 11 clean ones and
      // falls back to all 20. Short speakers are kept this way, not dropped. The negated
      // comparison sends a NaN sum to the full mask too.
      if (!(cleanSum >= minFrames)) {
        ++fallbackMasks_;
        chosen = full;
        mass = fullSum;
      }
      maskSeconds_ += secondsSince(maskStart);

      const auto resampleStart = Clock::now();
      // The embedding model expects its own number of weight frames; equal lengths are copied as
      // they are.
      std::vector<float> resampled =
          frames == weightFrames ? std::vector<float>(chosen.begin(), chosen.end()) : interpolation_->interpolate(chosen);
      // Checked again because resampling can leave a mask without weight even though the original
      // had some.
      const bool empty = sum(resampled) <= 0;
      resampleSeconds_ += secondsSince(resampleStart);
      if (empty) {
        ++emptyMasks_;
        continue;
      }

      const auto embeddingStart = Clock::now();
      // All speakers of a window share the same features; only the weights differ between calls.
      auto embedding = extractor_.runEmbeddingModel(features, extractor_.prepareWeightsInput(resampled));
      embeddingSeconds_ += secondsSince(embeddingStart);

      // First and last active frame, counted in segmentation frames and not in resampled ones.
      // With 10 frames and activity in 3 to 7, the reverse search stops at 2, giving 10 - 1 - 2 =
      // 7. If the weight is spread so thinly that no frame passes the threshold, both stay 0 and
      // the span covers the first frame.
      int64_t startFrame = 0;
      int64_t endFrame = 0;
      const auto first = std::find_if(chosen.begin(), chosen.end(), [](float w) { return w > kActivityThreshold; });
      if (first != chosen.end()) {
        startFrame = first - chosen.begin();
        const auto last = std::find_if(chosen.rbegin(), chosen.rend(), [](float w) { return w > kActivityThreshold; });
        endFrame = static_cast<int64_t>(chosen.size()) - 1 - (last - chosen.rbegin());
      }
      ++validMasks_;
      activeWeightTotal_ += mass;
      // The end time adds one frame because `endFrame` is inclusive: offset 30 s, 0.02 s per frame
      // and frames 3 to 7 give 30.06 to 30.16 s.
      pending_.push_back(PendingEmbedding{info.chunkIndex, static_cast<int64_t>(j), startFrame, endFrame,
                                          std::vector<float>(chosen.begin(), chosen.end()),
                                          info.chunkOffsetSeconds + frameDuration * static_cast<double>(startFrame),
                                          info.chunkOffsetSeconds + frameDuration * static_cast<double>(endFrame + 1)});
      pendingEmbeddings_.push_back(std::move(embedding));
      // The batch can fill in the middle of a window, so one PLDA batch may mix speakers of
      // several windows.
      if (static_cast<int64_t>(pending_.size()) >= pldaBatchSize_) runPldaBatch();
    }
    // Counts skipped speakers too, so the mask time is averaged over each speaker looked at.
    evaluations_ += speakers;
  }

  // Transforms the queued embeddings and joins each with its record by index. Results are appended
  // in the order they were queued: by arrival of the chunk, then by speaker.
  void runPldaBatch() {
    const auto start = Clock::now();
    auto rho = extractor_.pldaTransform_.transform(pendingEmbeddings_, token_);
    pldaSeconds_ += secondsSince(start);
    ++pldaBatches_;
    // Checked before anything is moved, as the loop below indexes `rho` by the record's position.
    if (rho.size() != pending_.size()) {
      throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                      std::to_string(pending_.size()) + ", got " +
                                                      std::to_string(rho.size()) + ")");
    }
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      auto& record = pending_[i];
      results_.push_back(TimedEmbedding{record.chunkIndex, record.speakerIndex, record.startFrame, record.endFrame,
                                        std::move(record.frameWeights), record.startTime, record.endTime,
                                        std::move(pendingEmbeddings_[i]), std::move(rho[i])});
    }
    transformed_ += static_cast<int64_t>(pending_.size());
    // Both lists are emptied together; their elements have been moved from and must not be used
    // again.
    pending_.clear();
    pendingEmbeddings_.clear();
  }

  // This and the two references below are not owned, so the extractor and the audio source must
  // outlive the run.
  const OfflineEmbeddingExtractor& extractor_;
  const OfflineDiarizerConfig& config_;
  const StreamingAudioSampleSource& source_;
  std::stop_token token_;
  const int64_t chunkSamples_;
  const int64_t total_;
  const int64_t fbankBatchSize_;
  const int64_t pldaBatchSize_;

  std::vector<float> chunkBuffer_;
  // Parallel to `fbankInfos_`: entry i of both belongs to the same window.
  std::vector<std::shared_ptr<MLMultiArray>> fbankInputs_;
  std::vector<ChunkBatchInfo> fbankInfos_;
  // Parallel to `pendingEmbeddings_`; both grow and are cleared together.
  std::vector<PendingEmbedding> pending_;
  std::vector<std::vector<float>> pendingEmbeddings_;
  std::vector<TimedEmbedding> results_;

  // Mask scratch, reused across windows.
  std::vector<bool> overlap_;
  std::vector<float> clean_;
  std::optional<WeightInterpolation::InterpolationCoefficients> interpolation_;
  // Input length that `interpolation_` was built for; meaningful only while that holds a value.
  int64_t interpolationInput_ = 0;

  // The counters and timings from here on feed only the log lines in finish(); no result depends
  // on them.
  int64_t windows_ = 0;
  int64_t evaluations_ = 0;
  int64_t validMasks_ = 0;
  int64_t fallbackMasks_ = 0;
  int64_t emptyMasks_ = 0;
  double activeWeightTotal_ = 0;
  int64_t fbankBatches_ = 0;
  int64_t pldaBatches_ = 0;
  int64_t transformed_ = 0;
  double fbankSeconds_ = 0;
  double maskSeconds_ = 0;
  double resampleSeconds_ = 0;
  double embeddingSeconds_ = 0;
  double pldaSeconds_ = 0;
};

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& audioSource, AsyncStream<SegmentationChunk> segmentationStream,
    std::stop_token token) const {
  Run run(*this, audioSource, token);
  // Warmup is optional: a failure is logged and extraction goes on.
  try {
    performEmbeddingWarmup();
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
  }
  // A timeout and the end of the stream both need telling apart from a chunk: after a timeout the
  // token is checked and the wait resumes, while no chunk without a timeout means the stream is
  // finished.
  while (true) {
    bool timedOut = false;
    auto chunk = segmentationStream.next(kCancellationPoll, &timedOut);
    if (timedOut) {
      checkCancellation(token);
      continue;
    }
    if (!chunk) break;
    run.consume(*chunk);
  }
  return run.finish();
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::vector<float> audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token token) const {
  // A local is enough here, because the call at the end returns only after the run has finished
  // reading it.
  const ArrayAudioSampleSource source(std::move(audio));
  auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
  // All chunks are queued before any is consumed. Entries without weights are skipped, but the
  // others keep their original index, so numbering still matches the segmentation.
  for (int64_t i = 0; i < segmentation.numChunks; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
    continuation.yield(SegmentationChunk{
        i,
        index < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[index]
                                                 : config_.segmentation.windowDurationSeconds * static_cast<double>(i),
        segmentation.frameDuration, index < segmentation.logProbs.size() ? segmentation.logProbs[index]
                                                                         : std::vector<std::vector<float>>{},
        segmentation.speakerWeights[index]});
  }
  // Must come before the call below: with the stream left open, its loop would go on polling after
  // the last chunk.
  continuation.finish();
  return extractEmbeddings(source, std::move(stream), std::move(token));
}

}  // namespace sonmark
