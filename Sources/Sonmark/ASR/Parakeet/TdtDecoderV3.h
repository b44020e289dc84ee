#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderState.h"
#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The joint model's input, refilled between runs: "encoder_step" and "decoder_step".
class ReusableJointInput : public MLFeatureProvider {
 public:
  ReusableJointInput(std::shared_ptr<MLMultiArray> encoderStep, std::shared_ptr<MLMultiArray> decoderStep)
      : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

  std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

  const std::shared_ptr<MLMultiArray>& encoderStep() const { return encoderStep_; }
  const std::shared_ptr<MLMultiArray>& decoderStep() const { return decoderStep_; }

 private:
  std::shared_ptr<MLMultiArray> encoderStep_;
  std::shared_ptr<MLMultiArray> decoderStep_;
};

// Greedy, frame-synchronous TDT decoding of one chunk of encoder output with token timings.
class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config, AppLogger logger = AppLogger("TDT"));

  // Where a continued chunk starts when neither its time jump nor its adjustment moves it: past
  // the 2 s of left context a sliding window usually repeats.
  static constexpr int64_t repeatedContextFrames = 25;

  // Decodes no frame beyond min(actualAudioFrames, encoderSequenceLength). Continues from and
  // updates `decoderState`. Timestamps are encoder frames plus `globalFrameOffset`.
  // `leftContextFrames`, when given, is the number of leading frames an earlier chunk already
  // heard: a continued chunk without a time jump or an adjustment then starts at the smaller of
  // it and repeatedContextFrames, so a shorter context never skips new audio. Throws
  // ASRError.processingFailed, the models' errors and CancellationError.
  TdtHypothesis decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput, int64_t encoderSequenceLength,
                                  int64_t actualAudioFrames, const MLModel& decoderModel, const MLModel& jointModel,
                                  TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk,
                                  int64_t globalFrameOffset, std::stop_token token = {},
                                  std::optional<int64_t> leftContextFrames = std::nullopt);

  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }
  const MLPredictionOptions& predictionOptions() const { return predictionOptions_; }

  // The named multi-array of a provider, or ASRError.processingFailed(errorMessage).
  static std::shared_ptr<MLMultiArray> extractFeatureValue(const MLFeatureProvider& provider, const std::string& key,
                                                           const std::string& errorMessage);
  // durationBins[index]; "Duration bin index out of range: " + index otherwise.
  static int64_t mapDurationBin(int64_t index, const std::vector<int64_t>& durationBins);
  // Copies the 640 values of a decoder projection ([1, 640, 1] or [1, 1, 640]) into the
  // [1, 640, 1] float32 destination, or into a new aligned array when none is given.
  static std::shared_ptr<MLMultiArray> normalizeDecoderProjection(const MLMultiArray& projection,
                                                                  std::shared_ptr<MLMultiArray> destination = nullptr);

 private:
  AppLogger logger_;
  ASRConfig config_;
  MLPredictionOptions predictionOptions_;
};

// "1x640x1".
std::string shapeString(const MLMultiArray& array);

}  // namespace sonmark
