#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/Diarizer/LSEEND/LSEENDFeatures.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDInferenceHelper.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDTypes.h"

namespace sonmark {

// One stream through an LS-EEND engine: audio pieces in, committed speaker rows out, plus a
// preview of the conv_delay rows the model still owes, computed from a copy of the state.
// Used by one caller at a time; keeps its engine alive.
class LSEENDStreamingSession {
 public:
  int64_t inputSampleRate() const { return inputSampleRate_; }
  int64_t totalInputSamples() const { return totalInputSamples_; }
  int64_t totalFeatureFrames() const { return totalFeatureFrames_; }
  int64_t emittedFrames() const { return emittedFrames_; }
  bool isFinalized() const { return finalized_; }

  // Nothing for an empty piece or when neither committed nor preview rows exist. Throws
  // unsupportedAudio once finalized, and the front end's and the model's errors; rows
  // committed before a failing step still reach the snapshot.
  std::optional<LSEENDStreamingUpdate> pushAudio(std::span<const float> samples);
  // Pads to whole model frames, drains the front end and flushes the lag; nothing once done.
  std::optional<LSEENDStreamingUpdate> finalize();
  // Every committed row so far; previews never enter it.
  LSEENDInferenceResult snapshot() const;

  // The speaker tracks: each row without its first and last value; 0 × 0 below 3 columns.
  static LSEENDMatrix cropRealTracks(const LSEENDMatrix& full);

 private:
  friend class LSEENDInferenceHelper;
  LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, int64_t inputSampleRate,
                         std::shared_ptr<AudioMelSpectrogram> melSpectrogram);

  // Steps the model over the rows, appending committed logit rows to `committed`.
  void ingestFeatures(const LSEENDMatrix& features, std::vector<float>& committed);
  std::optional<LSEENDStreamingUpdate> buildUpdate(const LSEENDMatrix& committedFullLogits, bool includePreview);
  LSEENDMatrix flushTail(const LSEENDModelState& from, int64_t pendingFrames);
  int64_t exactFinalizationPaddingSamples(int64_t targetEndFrame) const;
  LSEENDMatrix fullRows(std::vector<float> values) const;
  // Keeps committed rows of a failing push, whose update is lost.
  void recordCommitted(std::vector<float> values);

  std::shared_ptr<LSEENDInferenceHelper> engine_;
  int64_t inputSampleRate_;
  LSEENDStreamingFeatureExtractor featureExtractor_;
  LSEENDModelState state_;
  std::vector<float> zeroFrame_;
  std::vector<LSEENDMatrix> fullLogitChunks_;
  bool finalized_ = false;
  int64_t totalInputSamples_ = 0;
  int64_t totalFeatureFrames_ = 0;
  int64_t emittedFrames_ = 0;
};

}  // namespace sonmark
