#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sonmark/Foundation/ZeroCopyFeatureProvider.h"

namespace sonmark {

// The diarizers' input provider: wraps their pooled arrays without copying them.
class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
 public:
  using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;

  // `additionalFeatures` plus the provider's value of `outputName` under the name `to` (replacing
  // one of that name); null when the provider has no such value.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const MLFeatureProvider& from, const std::string& outputName, const std::string& to,
      std::map<std::string, MLFeatureValue> additionalFeatures = {});

  // One provider of "waveform" and "mask" per pair, stopping at the shorter list.
  static MLArrayBatchProvider batchProvider(const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
                                            const std::vector<std::shared_ptr<MLMultiArray>>& masks);
};

}  // namespace sonmark
