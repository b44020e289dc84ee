#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// Greedy RNN-transducer decoding of one streaming chunk over a prediction network ("decoder",
// an LSTM of one layer and 640 units) and a joint network that names the chosen id. The
// vocabulary holds an end-of-utterance id besides the blank: when the joint picks it, the chunk
// stops at once. The LSTM state and last token carry from call to call; one recogniser uses the
// object at a time.
class RnntDecoder {
 public:
  static constexpr int32_t blankId = 1026;
  static constexpr int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int64_t hiddenSize = 640;
  static constexpr int64_t layers = 1;

  struct DecodeResult {
    // Neither blank nor end-of-utterance ids.
    std::vector<int64_t> tokenIds;
    bool eouDetected = false;
  };

  RnntDecoder(std::shared_ptr<MLModel> decoderModel, std::shared_ptr<MLModel> jointModel);

  // Zero LSTM state, last token the blank.
  void resetState();

  // Decodes frames skipFrames ..< min(T, validOutLen) of an encoder output [1, H, T].
  // `timeOffset` is accepted and not used. Throws ASRError.processingFailed for a negative
  // skipFrames, a malformed encoder output or a missing model output, and the models' errors;
  // emissions made before a failure keep their state updates.
  DecodeResult decodeWithEOU(const MLMultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                             std::optional<int64_t> validOutLen);
  std::vector<int64_t> decode(const MLMultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                              std::optional<int64_t> validOutLen);

  const std::shared_ptr<MLMultiArray>& hState() const { return hState_; }
  const std::shared_ptr<MLMultiArray>& cState() const { return cState_; }
  int32_t lastToken() const { return lastToken_; }

 private:
  std::shared_ptr<MLModel> decoderModel_;
  std::shared_ptr<MLModel> jointModel_;
  std::shared_ptr<MLMultiArray> hState_;
  std::shared_ptr<MLMultiArray> cState_;
  int32_t lastToken_ = blankId;
};

}  // namespace sonmark
