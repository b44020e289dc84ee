#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/ANEMemoryOptimizer.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDFeatures.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDModelMetadata.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDTypes.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

class LSEENDStreamingSession;

// The six recurrent state tensors of one stream, in the metadata's order. Never modified once
// made: each step returns a new state.
struct LSEENDModelState {
  std::array<std::shared_ptr<MLMultiArray>, 6> arrays;

  // A deep copy into new aligned arrays.
  LSEENDModelState copy() const;
};

struct LSEENDStepOutput {
  std::vector<float> fullLogits;  // full_output_dim values
  LSEENDModelState state;
};

// Runs one LS-EEND step model: loads the metadata and the model (compiling a package once into
// a fingerprinted cache), then steps frame by frame with six state tensors. Every session of an
// engine shares its input arrays, so each step holds the engine's lock.
class LSEENDInferenceHelper : public std::enable_shared_from_this<LSEENDInferenceHelper> {
 public:
  // Throws the file's own ModelFileError for a metadata file that cannot be read, nlohmann's for one that does
  // not decode, LSEENDError::invalidMetadata for unusable values, and the cache's and the
  // model's own errors.
  static std::shared_ptr<LSEENDInferenceHelper> create(const LSEENDModelDescriptor& descriptor,
                                                      MLComputeUnits computeUnits = MLComputeUnits::all);
  ~LSEENDInferenceHelper();

  const LSEENDModelDescriptor& descriptor() const { return descriptor_; }
  MLComputeUnits computeUnits() const { return computeUnits_; }
  const LSEENDModelMetadata& metadata() const { return metadata_; }
  const LSEENDFeatureConfig& featureConfig() const { return featureConfig_; }
  const std::shared_ptr<MLModel>& model() const { return model_; }
  int64_t targetSampleRate() const { return targetSampleRate_; }
  double modelFrameHz() const { return modelFrameHz_; }
  double streamingLatencySeconds() const { return streamingLatencySeconds_; }
  int64_t decodeMaxSpeakers() const { return decodeMaxSpeakers_; }
  const std::shared_ptr<AudioMelSpectrogram>& melSpectrogram() const { return melSpectrogram_; }

  // A stream at the engine's rate (unsupportedAudio otherwise). Without a spectrogram of its own
  // the session shares the engine's, so such sessions must not extract features at once.
  std::shared_ptr<LSEENDStreamingSession> createSession(
      int64_t inputSampleRate, std::shared_ptr<AudioMelSpectrogram> melSpectrogram = nullptr);

  // Whole recordings, run through one session (defined beside the session).
  LSEENDInferenceResult infer(std::span<const float> samples, int64_t sampleRate);
  LSEENDInferenceResult infer(const std::filesystem::path& audioFile);
  // Pushes chunks of chunkSeconds (at least one sample each); unsupportedAudio for a length
  // that is not finite or whose sample count does not fit 64 bits.
  LSEENDStreamingSimulationResult simulateStreaming(const std::filesystem::path& audioFile, double chunkSeconds);

  // One model step. The given state is only read. Throws the model's error, missingFeature for
  // an absent output, modelPredictionFailed for outputs smaller or shaped otherwise than the
  // metadata says.
  LSEENDStepOutput predictStep(std::span<const float> frame, const LSEENDModelState& state, float ingest,
                               float decode);
  // Zero-filled state arrays of the metadata's shapes.
  LSEENDModelState initialState();

  // A compiled bundle as given; anything else compiled once into
  // Caches/"LS-EENDCompiledModels"/<stem>-<modelFingerprint(model)>.mlmodelc.
  static std::filesystem::path compiledModelURL(const std::filesystem::path& model);
  // The model at compiledModelURL(model), loaded; a cache entry that fails to load is compiled
  // once more from the model and loaded again.
  static std::shared_ptr<MLModel> loadModel(const std::filesystem::path& model, const MLModelConfiguration& configuration);

 private:
  LSEENDInferenceHelper(const LSEENDModelDescriptor& descriptor, MLComputeUnits computeUnits);
  std::vector<float> resampleIfNeeded(std::span<const float> samples, int64_t sampleRate) const;

  AppLogger logger_{"LSEENDInference"};
  LSEENDModelDescriptor descriptor_;
  MLComputeUnits computeUnits_;
  LSEENDModelMetadata metadata_;
  LSEENDFeatureConfig featureConfig_;
  std::shared_ptr<MLModel> model_;
  int64_t targetSampleRate_ = 0;
  double modelFrameHz_ = 0;
  double streamingLatencySeconds_ = 0;
  int64_t decodeMaxSpeakers_ = 0;
  std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<MLMultiArray> frameArray_;
  std::shared_ptr<MLMultiArray> ingestArray_;
  std::shared_ptr<MLMultiArray> decodeArray_;
  std::vector<std::string> outputNames_;  // "<state>_out", in state order
  // Held for the whole of each step: every session writes the same three input arrays.
  std::mutex stepLock_;
};

}  // namespace sonmark
