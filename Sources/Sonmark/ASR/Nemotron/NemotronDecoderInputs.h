#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// The prediction network's input, made once per decode loop and refilled: the token is written
// into the same [1, 1] array, the LSTM states are swapped in by reference.
class MutableDecoderInput : public MLFeatureProvider {
 public:
  MutableDecoderInput(std::shared_ptr<MLMultiArray> token, std::shared_ptr<MLMultiArray> tokenLength,
                      std::shared_ptr<MLMultiArray> hIn, std::shared_ptr<MLMultiArray> cIn, std::string tokenName,
                      std::string tokenLengthName)
      : token(std::move(token)),
        tokenLength(std::move(tokenLength)),
        hIn(std::move(hIn)),
        cIn(std::move(cIn)),
        tokenName(std::move(tokenName)),
        tokenLengthName(std::move(tokenLengthName)) {}

  std::set<std::string> featureNames() const override { return {tokenName, tokenLengthName, "h_in", "c_in"}; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    if (name == tokenName) return MLFeatureValue(token);
    if (name == tokenLengthName) return MLFeatureValue(tokenLength);
    if (name == "h_in") return MLFeatureValue(hIn);
    if (name == "c_in") return MLFeatureValue(cIn);
    return std::nullopt;
  }

  std::shared_ptr<MLMultiArray> token;
  std::shared_ptr<MLMultiArray> tokenLength;
  std::shared_ptr<MLMultiArray> hIn;
  std::shared_ptr<MLMultiArray> cIn;
  std::string tokenName;
  std::string tokenLengthName;
};

// The joint network's input: the current encoder frame and the prediction for the current
// token, swapped in by reference.
class MutableJointInput : public MLFeatureProvider {
 public:
  MutableJointInput(std::shared_ptr<MLMultiArray> encoderStep, std::shared_ptr<MLMultiArray> decoderStep,
                    std::string encoderName, std::string decoderName)
      : encoderStep(std::move(encoderStep)),
        decoderStep(std::move(decoderStep)),
        encoderName(std::move(encoderName)),
        decoderName(std::move(decoderName)) {}

  std::set<std::string> featureNames() const override { return {encoderName, decoderName}; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    if (name == encoderName) return MLFeatureValue(encoderStep);
    if (name == decoderName) return MLFeatureValue(decoderStep);
    return std::nullopt;
  }

  std::shared_ptr<MLMultiArray> encoderStep;
  std::shared_ptr<MLMultiArray> decoderStep;
  std::string encoderName;
  std::string decoderName;
};

}  // namespace sonmark
