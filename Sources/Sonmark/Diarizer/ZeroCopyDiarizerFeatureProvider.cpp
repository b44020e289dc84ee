/*
 * Builds model inputs for the diarizers by handing over shared arrays, either feeding one model's
 * output into the next input or pairing waveforms with masks for a batch.
 */
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>

namespace sonmark {

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const MLFeatureProvider& from, const std::string& outputName, const std::string& to,
    std::map<std::string, MLFeatureValue> additionalFeatures) {
  auto value = from.featureValue(outputName);
  if (!value) return nullptr;
  // The map was taken by value, so replacing an entry here leaves the caller's map unchanged.
  additionalFeatures[to] = std::move(*value);
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

MLArrayBatchProvider ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<MLMultiArray>>& masks) {
  // Three waveforms and two masks give two providers; the third waveform is ignored without an
  // error.
  const std::size_t count = std::min(waveforms.size(), masks.size());
  std::vector<std::shared_ptr<MLFeatureProvider>> providers;
  providers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, MLFeatureValue>{
        {"waveform", MLFeatureValue(waveforms[i])}, {"mask", MLFeatureValue(masks[i])}}));
  }
  return MLArrayBatchProvider(std::move(providers));
}

}  // namespace sonmark
