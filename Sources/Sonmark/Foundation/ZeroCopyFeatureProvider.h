#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// A fixed map of named values, so one model's output can feed the next model without copying.
class ZeroCopyFeatureProvider : public MLFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, MLFeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, MLFeatureValue>& features() const { return features_; }

  // A provider holding the one entry (inputName, provider's value under outputName), sharing the
  // value; null when the provider has no such value.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const MLFeatureProvider& provider,
                                                        const std::string& outputName,
                                                        const std::string& inputName);

 private:
  const std::map<std::string, MLFeatureValue> features_;
};

}  // namespace sonmark
