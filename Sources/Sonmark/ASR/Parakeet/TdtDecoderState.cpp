#include "Sonmark/ASR/Parakeet/TdtDecoderState.h"

#include "Sonmark/Foundation/ANEMemoryUtils.h"

namespace sonmark {

TdtDecoderState::TdtDecoderState(int64_t decoderLayers) {
  const std::vector<int64_t> shape{decoderLayers, 1, ASRConstants::decoderHiddenSize};
  hiddenState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
  cellState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
  hiddenState->resetData(0);
  cellState->resetData(0);
}

void TdtDecoderState::update(const MLFeatureProvider& provider) {
  if (auto hidden = provider.multiArray("h_out")) hiddenState = std::move(hidden);
  if (auto cell = provider.multiArray("c_out")) cellState = std::move(cell);
}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& base) : config(base) { config.tdtConfig.blankId = 1024; }

}  // namespace sonmark
