/*
 * Loads the diarizer models and runs the pipeline from audio to labelled speaker segments.
 * Segmentation and embedding extraction run as two tasks joined by a stream of chunks, so
 * extraction can start before segmentation ends; clustering, reconstruction and the optional
 * export follow on the calling thread once both have finished. The models are kept in models_, and
 * process loads them itself when they are absent. The overloads for a float array and for a file
 * both forward to the one that takes a sample source.
 */
#include "Sonmark/Diarizer/Offline/OfflineDiarizerManager.h"

#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "Sonmark/Diarizer/Offline/AHCClustering.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Diarizer/Offline/OfflineReconstruction.h"
#include "Sonmark/Diarizer/Offline/OfflineSegmentation.h"
#include "Sonmark/Diarizer/Offline/OfflineStageOperations.h"
#include "Sonmark/Diarizer/Offline/PLDATransform.h"
#include "Sonmark/Diarizer/Offline/SpeakerCountConstraints.h"
#include "Sonmark/Diarizer/Offline/VBxClustering.h"
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/ModelDownload/Repo.h"
#include "Sonmark/Platform/AsyncStream.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Json.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;
using offline::Clock;
using offline::secondsSince;

struct SegmentationJob {
  SegmentationOutput output;
  double seconds = 0;
};

struct EmbeddingJob {
  std::vector<TimedEmbedding> embeddings;
  // Wall time of the extraction call, including any wait for chunks, so it can overlap the seconds
  // of SegmentationJob.
  double seconds = 0;
};

// Removes the file behind a disk-backed source on every path out of a scope.
class CleanupGuard {
 public:
  // Shares ownership, so the source stays alive until its cleanup has run; a null source is
  // accepted and ignored.
  explicit CleanupGuard(std::shared_ptr<DiskBackedAudioSampleSource> source) : source_(std::move(source)) {}
  ~CleanupGuard() {
    if (source_) source_->cleanup();
  }
  // A copy would run the cleanup a second time, possibly while the source is still in use.
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  std::shared_ptr<DiskBackedAudioSampleSource> source_;
};

// Rethrowing is how the type behind an exception_ptr can be examined. The pointer must not be
// null, so the caller tests it first.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The braces pick the iterator-range constructor, because float iterators can't form a list of
// doubles.
std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

// Stores the models without prewarming them, unlike install.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// Prewarms the stored models; a standard exception from prewarming is only logged, so it doesn't
// undo the installation.
void OfflineDiarizerManager::install(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
  prewarmModelsIfNeeded(*models_);
}

// Makes up to two load attempts: one from the directory as it stands, and one after trying to
// delete the diarizer folder, so that damaged files there don't spoil the second as well. Only the
// failure of the second load reaches the caller. Models already in models_ stay there until a load
// succeeds, so a failed forced reload doesn't drop them.
void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<MLModelConfiguration>& /*configuration*/,
                                           bool forceRedownload) {
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  // Made absolute and normalised once, so the purge and both loads work on the same path.
  const fs::path root = fs::absolute(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory())).lexically_normal();
  if (forceRedownload) {
    try {
      purgeDiarizerRepo(root);
    } catch (const std::exception& error) {
      // Not fatal, as the load below may still succeed with the files that are left.
      logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
    }
  }

  try {
    install(OfflineDiarizerModels::load(root));
    logger_.info("Offline diarizer models loaded from " + root.string());
    return;
  } catch (const std::exception& error) {
    logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
  }
  logger_.info("Attempting fallback download and compilation");
  try {
    purgeDiarizerRepo(root);
  } catch (const std::exception& error) {
    logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
  }
  try {
    auto models = OfflineDiarizerModels::load(root);
    // Read before models is moved from on the next line.
    const double duration = models.compilationDuration();
    install(std::move(models));
    logger_.info("Fallback download + compile completed in " + offline::formatted("%.2f", duration) + "s at " +
                 root.string());
  } catch (const std::exception& error) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
    // A bare throw passes on the original exception with its own type.
    throw;
  }
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& root) const {
  const fs::path folder = root / Repo(Repo::diarizer).folderName();
  std::error_code error;
  // Looks at the folder entry itself without following a link, so a link whose target is gone
  // still counts as present and is removed.
  const auto status = fs::symlink_status(folder, error);
  if (error || !fs::exists(status)) return;
  // This overload throws on failure, which is why prepareModels wraps each purge in a try block.
  fs::remove_all(folder);
}

// Runs each model once ahead of real work. The two halves have separate try blocks, so a failure
// in segmentation still leaves the embedding models to be warmed.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  auto start = Clock::now();
  try {
    prewarmSegmentationModel(*models.segmentationModel());
    logger_.debug("Segmentation model prewarmed in " + offline::formatted("%.3f", secondsSince(start)) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
  }
  // Restarted so that the second log line doesn't include the time of the first half.
  start = Clock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug("Embedding stack prewarmed in " + offline::formatted("%.3f", secondsSince(start)) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
  }
}

// Uses one window of the configured length as input, 160000 samples by default, and discards the
// prediction.
void OfflineDiarizerManager::prewarmSegmentationModel(const MLModel& model) const {
  const int64_t samples = config_.samplesPerWindow();
  auto audio = MLMultiArray::make({1, 1, samples}, MLMultiArrayDataType::float32);
  const ZeroCopyDiarizerFeatureProvider input({{"audio", MLFeatureValue(audio)}});
  ANEOptimizer::prefetchToNeuralEngine(*audio);
  model.prediction(input);
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  const PLDATransform transform(models.pldaRhoModel(), models.pldaPsi());
  const OfflineEmbeddingExtractor extractor(models.fbankModel(), models.embeddingModel(), transform, config_);
  // The smallest segmentation that still describes a speaker: one chunk holding one frame of one
  // speaker at full weight, placed at the start of the audio.
  SegmentationOutput silence;
  silence.logProbs = {{{0.0f}}};
  silence.speakerWeights = {{{1.0f}}};
  silence.numChunks = 1;
  silence.numFrames = 1;
  silence.numSpeakers = 1;
  silence.chunkOffsets = {0.0};
  // The single frame spans the whole window; the lower limit keeps its duration above zero when
  // the configured window is zero or negative.
  silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f), silence);
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio) {
  // The samples are already in memory, so the loading time is reported as 0.
  return process(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0.0);
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& url) {
  const StreamingAudioSourceFactory factory;
  const auto converted =
      factory.makeDiskBackedSource(url, static_cast<double>(config_.segmentation.sampleRate));
  // Declared before the pipeline runs, so the file is removed only after process has returned or
  // thrown.
  const CleanupGuard guard(converted.source);
  return process(converted.source, converted.loadDuration);
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const StreamingAudioSampleSource> audioSource,
                                                  double audioLoadingSeconds) {
  // Comes first because the window sizes, thresholds and batch sizes used below are taken from
  // this configuration.
  config_.validate();
  if (!models_) prepareModels();
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  // The tasks capture this local copy rather than reading models_ from their own threads.
  const OfflineDiarizerModels models = *models_;
  // Taken after the models are loaded, so loading doesn't count towards the elapsed time.
  const auto pipelineStart = Clock::now();

  auto channel = AsyncStream<SegmentationChunk>::makeStream();
  AsyncStream<SegmentationChunk> stream = std::move(channel.first);
  // The producer gets a copy of the continuation, while this one lets the calling thread end the
  // stream if segmentation fails.
  const AsyncStream<SegmentationChunk>::Continuation continuation = channel.second;
  const auto segmentationTask = Task<SegmentationJob>::run(
      [config = config_, models, audioSource, continuation](std::stop_token token) {
        const OfflineSegmentationProcessor processor;
        const auto start = Clock::now();
        try {
          auto output = processor.process(
              *audioSource, *models.segmentationModel(), config,
              [&](SegmentationChunk chunk) {
                // The consumer is gone once the stream refuses a chunk.
                return continuation.yield(std::move(chunk)) ? SegmentationChunkContinuation::proceed
                                                             : SegmentationChunkContinuation::stop;
              },
              token);
          // Tells the consumer that no more chunks will come; without it extraction would go on
          // waiting.
          continuation.finish();
          return SegmentationJob{std::move(output), secondsSince(start)};
        } catch (...) {
          // Hands the error to the consumer as well, so that extraction ends too, then rethrows it
          // for whoever waits on this task.
          continuation.finish(std::current_exception());
          throw;
        }
      });
  // The stream moves into the consumer, so its end is the consumer's end.
  const auto embeddingTask = Task<EmbeddingJob>::run(
      [config = config_, models, audioSource, stream = std::move(stream),
       segmentationTask](std::stop_token token) mutable {
        try {
          const PLDATransform transform(models.pldaRhoModel(), models.pldaPsi());
          const OfflineEmbeddingExtractor extractor(models.fbankModel(), models.embeddingModel(), transform, config);
          const auto start = Clock::now();
          auto embeddings = extractor.extractEmbeddings(*audioSource, std::move(stream), token);
          return EmbeddingJob{std::move(embeddings), secondsSince(start)};
        } catch (...) {
          // Segmentation need not run on for nobody.
          segmentationTask.cancel();
          throw;
        }
      });

  SegmentationJob segmentation;
  EmbeddingJob extraction;
  std::exception_ptr failure;
  try {
    // Segmentation is awaited first. If it fails, extraction is cancelled and the stream is
    // closed, so that the wait for extraction below can end.
    segmentation = segmentationTask.value();
  } catch (...) {
    failure = std::current_exception();
    embeddingTask.cancel();
    continuation.finish(failure);
  }
  try {
    // Awaited even after segmentation has failed, so the extraction task is finished before this
    // call leaves.
    extraction = embeddingTask.value();
  } catch (...) {
    // A segmentation cancelled because extraction failed reports extraction's error.
    if (!failure || isCancellation(failure)) failure = std::current_exception();
  }
  if (failure) {
    segmentationTask.cancel();
    embeddingTask.cancel();
    continuation.finish(failure);
    // Neither job outlives the call.
    segmentationTask.wait();
    std::rethrow_exception(failure);
  }

  logger_.debug("Segmentation completed in " + json::decimalText(segmentation.seconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(extraction.embeddings.size()) + " vectors in " +
                json::decimalText(extraction.seconds) + "s (async)");

  const PLDATransform vbxTransform(models.pldaRhoModel(), models.pldaPsi());
  const auto& timedEmbeddings = extraction.embeddings;
  // A run without a single embedding is reported as an error, not as an empty result.
  if (timedEmbeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

  // Both lists keep the order of timedEmbeddings, so one index refers to the same item in all
  // three.
  std::vector<std::vector<double>> embeddings;
  std::vector<std::vector<double>> rho;
  embeddings.reserve(timedEmbeddings.size());
  rho.reserve(timedEmbeddings.size());
  for (const auto& timed : timedEmbeddings) {
    embeddings.push_back(widened(timed.embedding256));
    rho.push_back(timed.rho128);
  }

  const auto clusteringStart = Clock::now();
  // Holds indices into the lists above. Only these rows shape the clusters, while the assignment
  // further down covers every embedding.
  const auto training = OfflineStages::selectTrainingEmbeddings(timedEmbeddings);
  std::vector<std::vector<double>> trainingEmbeddings;
  std::vector<std::vector<double>> trainingRho;
  trainingEmbeddings.reserve(training.size());
  trainingRho.reserve(training.size());
  for (const std::size_t index : training) {
    trainingEmbeddings.push_back(embeddings[index]);
    trainingRho.push_back(rho[index]);
  }
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" +
                std::to_string(timedEmbeddings.size()) + " embeddings (NaN filtered)");

  std::vector<int64_t> initialClusters;
  // Linkage needs at least two rows. A single row forms cluster 0 by itself, and with no rows the
  // initial clusters stay empty.
  if (trainingEmbeddings.size() >= 2) {
    initialClusters = AHCClustering().cluster(trainingEmbeddings, config_.clustering.threshold);
  } else if (trainingEmbeddings.size() == 1) {
    initialClusters = {0};
  }

  std::optional<SpeakerCountConstraints> constraints;
  const auto& clustering = config_.clustering;
  // Without any speaker count set, constraints stays absent and is passed on that way.
  if (clustering.numSpeakers || clustering.minSpeakers || clustering.maxSpeakers) {
    constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(trainingEmbeddings.size()),
                                                   clustering.numSpeakers, clustering.minSpeakers,
                                                   clustering.maxSpeakers);
  }

  const VBxClustering vbx(config_, vbxTransform);
  const auto vbxOutput = vbx.refineWithConstraints(trainingRho, trainingEmbeddings, initialClusters, constraints);
  auto centroids = OfflineStages::computeCentroids(trainingEmbeddings, vbxOutput, initialClusters).centroids;
  // The fallback is computed from the full set of embeddings, not only the training rows.
  if (centroids.empty()) centroids = OfflineStages::computeFallbackCentroids(embeddings);
  const auto assignments = OfflineStages::assignEmbeddings(embeddings, centroids);
  // Joins the per-embedding assignments back to the chunks they came from, so it needs
  // timedEmbeddings and assignments in the same order.
  const auto chunkTable = OfflineStages::buildChunkAssignments(segmentation.output, timedEmbeddings, assignments,
                                                               static_cast<int64_t>(centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);

  if (assignments.empty()) {
    logger_.debug("Clustering completed in " + json::decimalText(clusteringSeconds) + "s with no assignments");
  } else {
    // An ordered map lists the clusters by index: assignments 0, 0, 1 are logged as "0: 2, 1: 1".
    std::map<int64_t, int64_t> histogram;
    for (const int64_t assignment : assignments) ++histogram[assignment];
    std::string text;
    for (const auto& [index, count] : histogram) {
      if (!text.empty()) text += ", ";
      text += std::to_string(index) + ": " + std::to_string(count);
    }
    logger_.debug("Clustering completed in " + json::decimalText(clusteringSeconds) + "s with " +
                  std::to_string(centroids.size()) + " centroids (assignment histogram: [" + text + "])");
  }

  const OfflineReconstruction reconstruction(config_);
  auto segments = reconstruction.buildSegments(segmentation.output, chunkTable, centroids);
  // Built from the finished segments, so it has to run before they are moved into the result.
  auto speakerDatabase = reconstruction.buildSpeakerDatabase(segments);

  // Runs before the elapsed time is read, so writing the file counts as post-processing.
  if (const auto& path = config_.exportOptions.embeddingsPath) {
    OfflineStages::exportEmbeddings(timedEmbeddings, assignments, *path, logger_);
  }

  const double elapsed = secondsSince(pipelineStart);
  // Segmentation and extraction overlap in time, so their sum can exceed the elapsed time. With 10
  // s elapsed and stages of 6, 7 and 1 s, the remainder is -4 and is reported as 0.
  double postProcessing = elapsed - segmentation.seconds - extraction.seconds - clusteringSeconds;
  if (!(postProcessing >= 0)) postProcessing = 0;
  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(speakerDatabase);
  // Compilation and audio loading are reported separately, as neither is part of the elapsed time.
  result.timings = PipelineTimings(models.compilationDuration(), audioLoadingSeconds, segmentation.seconds,
                                   extraction.seconds, clusteringSeconds, postProcessing);
  return result;
}

}  // namespace sonmark
