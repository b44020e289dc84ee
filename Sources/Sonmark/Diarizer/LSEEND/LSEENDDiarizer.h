#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/Diarizer.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDInferenceHelper.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDModelMetadata.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDStreamingSession.h"
#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// The streaming diarizer on an LS-EEND step model: audio is resampled to the model's rate and
// buffered, pushed into one streaming session per stream, and its committed rows become the
// timeline's finalized predictions, its preview rows the tentative ones. One lock serialises
// every operation, model steps included; progress callbacks run under it and must not call
// back into the diarizer.
class LSEENDDiarizer : public Diarizer {
 public:
  // Until initialised, the timeline has one speaker and 0.1 s frames.
  explicit LSEENDDiarizer(MLComputeUnits computeUnits = MLComputeUnits::all);
  // The configuration's thresholds, pads, minimum lengths and storage limit stay; initialising
  // sets its speaker count and frame length from the model.
  LSEENDDiarizer(MLComputeUnits computeUnits, DiarizerTimelineConfig timelineConfig);

  // Finds the variant's files in the default model folder, downloading them when missing.
  void initialize(ModelNames::LSEEND::Variant variant);
  void initialize(const LSEENDModelDescriptor& descriptor);
  void initialize(std::shared_ptr<LSEENDInferenceHelper> engine);

  // Diarizer
  bool isAvailable() const override;
  int64_t numFramesProcessed() const override;
  std::optional<int64_t> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<int64_t> numSpeakers() const override;
  // Replaced by a new timeline on every initialisation.
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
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

  // Appends the samples as they are, taken to be at the model's rate.
  void addAudio(std::span<const float> samples);
  // Pushes what is pending and the session's tail, finalizes the timeline and ends the stream;
  // the last chunk added, if any.
  std::optional<DiarizerChunkResult> finalizeSession();

  std::optional<double> streamingLatencySeconds() const;
  std::optional<int64_t> decodeMaxSpeakers() const;
  MLComputeUnits computeUnits() const { return computeUnits_; }
  DiarizerTimelineConfig timelineConfig() const;

 private:
  void install(std::shared_ptr<LSEENDInferenceHelper> engine, const std::string& message);
  void resetBuffersLocked();
  // Samples at the model's rate: the input itself, or a resampled copy held in `storage`.
  std::span<const float> normalizeSamplesLocked(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                std::vector<float>& storage) const;
  std::shared_ptr<LSEENDStreamingSession> newSessionLocked() const;
  std::optional<DiarizerTimelineUpdate> processLocked();
  // Committed rows finalized, preview rows tentative.
  DiarizerTimelineUpdate addUpdateLocked(const LSEENDStreamingUpdate& update);
  // Committed rows only, at the given start frame.
  DiarizerChunkResult addFinalizedLocked(const LSEENDStreamingUpdate& update, int64_t startFrame);
  std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate,
                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                          bool finalizeOnCompletion,
                                                          const ProgressCallback& progressCallback);
  std::shared_ptr<DiarizerSpeaker> enrollSpeakerInternal(std::span<const float> audio,
                                                         std::optional<double> sourceSampleRate,
                                                         const std::optional<std::string>& name,
                                                         bool overwritingAssignedSpeakerName);
  void requireEngineLocked() const;

  mutable std::mutex lock_;
  AppLogger logger_{"LSEENDDiarizer"};
  const MLComputeUnits computeUnits_;
  std::shared_ptr<LSEENDInferenceHelper> engine_;
  std::shared_ptr<LSEENDStreamingSession> session_;
  std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  int64_t numFramesProcessed_ = 0;
  DiarizerTimelineConfig timelineConfig_;
  // The session frame the timeline counts as frame 0.
  int64_t visibleStartFrameOffset_ = 0;
  std::vector<float> pendingAudio_;
};

}  // namespace sonmark
