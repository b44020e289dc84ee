#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/Diarizer.h"
#include "Sonmark/Diarizer/Sortformer/SortformerConfig.h"
#include "Sonmark/Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "Sonmark/Diarizer/Sortformer/SortformerModels.h"
#include "Sonmark/Diarizer/Sortformer/SortformerStreamingState.h"
#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// The streaming speaker diarizer on a Sortformer model. Audio of any rate arrives in pieces of
// any size, becomes log-mel rows, and is cut into chunks of core frames with left and right
// context; each chunk runs through the model with the speaker cache and FIFO of the streaming
// state, and its per-frame speaker probabilities go to the timeline: core frames finalized, the
// right context tentative until the next chunk replaces it.
class SortformerDiarizer : public Diarizer {
 public:
  // The timeline takes the configuration's speaker count; everything else as passed.
  explicit SortformerDiarizer(SortformerConfig config,
                              DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());

  // Loads the model outside the lock; a stop request ends the load with CancellationError and
  // installs nothing. Replaces model, state, buffers and speakers.
  void initialize(const std::filesystem::path& mainModelPath,
                  const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                  std::stop_token token = {});
  void initialize(SortformerModels models);

  bool isAvailable() const override;
  int64_t numFramesProcessed() const override;
  // Always present.
  std::optional<int64_t> targetSampleRate() const override { return config_.sampleRate(); }
  std::optional<double> modelFrameHz() const override;
  std::optional<int64_t> numSpeakers() const override { return config_.numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
  const SortformerConfig& config() const { return config_; }
  // A copy of the model state.
  SortformerStreamingState state() const;

  // Samples at the configuration's rate.
  void addAudio(std::span<const float> samples);
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  // Runs every chunk that is ready and publishes them; absent when none was.
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  // The end of the stream: pads with silence until every model frame that begins within the
  // audio is final, drops frames made only of padding, and finalizes the timeline. Returns the
  // last chunk handed to the timeline. A new stream starts with reset().
  std::optional<DiarizerChunkResult> finalizeSession();

  // A whole recording: every model frame that begins within it ends up on the timeline. Those of
  // chunks whose right context lies within the recording are finalized; the rest stay tentative
  // unless finalizeOnCompletion.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    ProgressCallback progressCallback) override;
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    ProgressCallback progressCallback) override;

  void reset() override;
  void cleanup() override;

  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> name,
                                                 bool overwritingAssignedSpeakerName) override;

 private:
  struct ChunkFeatures {
    std::vector<float> rows;
    std::int64_t length = 0;
  };

  // Everything below runs with lock_ held.
  void resetBuffersLocked(bool keepingSpeakers);
  void addAudioLocked(std::span<const float> samples);
  void preprocessAudioToFeatureTargetLocked(std::int64_t targetFrames);
  std::optional<ChunkFeatures> getNextChunkFeaturesLocked();
  // One model call and state update; the embeddings' frame count is checked first.
  StreamingUpdateResult runChunkLocked(std::span<const float> rows, std::int64_t length, std::int64_t leftContext,
                                       std::int64_t rightContext);
  // Every ready chunk. When a later chunk fails, the ones before it are published first.
  std::optional<DiarizerChunkResult> makeStreamingChunkLocked();
  DiarizerTimelineUpdate publishLocked(const DiarizerChunkResult& chunk);
  std::optional<DiarizerTimelineUpdate> processLocked();
  // Zero samples to append so that a whole chunk can be cut after the buffered rows.
  std::int64_t finalizationPaddingSamplesLocked() const;
  std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::span<const float> samples,
                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                          bool finalizeOnCompletion,
                                                          const ProgressCallback& progressCallback);
  std::shared_ptr<DiarizerSpeaker> enrollSpeakerLocked(std::span<const float> samples, const std::string& description,
                                                       const std::optional<std::string>& name, bool overwrite);

  // Resamples to the configuration's rate with a converter of its own.
  std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  bool needsConversion(std::optional<double> sourceSampleRate) const;
  // Model frames that begin within `samples` samples.
  std::int64_t framesBeginningWithin(std::int64_t samples) const;

  // Held for each whole operation, model calls included: a prediction reads and writes the
  // streaming state, the shared input arrays and the buffers, which must move together.
  mutable std::mutex lock_;
  const std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  const SortformerConfig config_;
  AppLogger logger_;
  SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  // Log-mel rows of the stream, computed once each, as its audio arrives.
  SortformerMelFrontend frontend_;
  // Frame-major rows: the retained left context, the next core and anything beyond.
  std::vector<float> featureBuffer_;
  std::int64_t startFeat_ = 0;
  std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonmark
