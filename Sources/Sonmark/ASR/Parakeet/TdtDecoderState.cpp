/*
 * Allocates, copies and refreshes the arrays the decoder carries from run to run. Copying the
 * record shares its arrays, ownedCopy separates them, and update swaps in the arrays a model run
 * returned.
 */
#include "Sonmark/ASR/Parakeet/TdtDecoderState.h"

#include <new>

#include "Sonmark/Foundation/ANEMemoryUtils.h"

namespace sonmark {
namespace {

std::shared_ptr<MLMultiArray> copyOf(const std::shared_ptr<MLMultiArray>& array) {
  // predictorOutput may be absent, and stays absent in the copy.
  if (!array) return nullptr;
  auto copy = ANEOptimizer::createANEAlignedArray(array->shape(), array->dataType());
  MLMultiArray::copyElements(*array, *copy);
  return copy;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int64_t decoderLayers) {
  const std::vector<int64_t> shape{decoderLayers, 1, ASRConstants::decoderHiddenSize};
  hiddenState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
  cellState = ANEOptimizer::createANEAlignedArray(shape, MLMultiArrayDataType::float32);
  // A new stream starts from zeros, whatever the allocated memory held.
  hiddenState->resetData(0);
  cellState->resetData(0);
}

TdtDecoderState TdtDecoderState::make(int64_t decoderLayers, const AppLogger& logger) {
  try {
    return TdtDecoderState(decoderLayers);
  } catch (const std::exception& error) {
    logger.fault(std::string("Failed to allocate decoder state: ") + error.what());
    throw std::bad_alloc();
  }
}

TdtDecoderState TdtDecoderState::ownedCopy() const {
  // The plain copy brings lastToken and timeJump along; the shared arrays are then replaced one by
  // one.
  TdtDecoderState copy = *this;
  try {
    copy.hiddenState = copyOf(hiddenState);
    copy.cellState = copyOf(cellState);
    copy.predictorOutput = copyOf(predictorOutput);
  } catch (const PlatformException&) {
    throw std::bad_alloc();
  }
  return copy;
}

void TdtDecoderState::update(const MLFeatureProvider& provider) {
  // An output the provider lacks leaves the present array in place. The pointer is replaced, so
  // other records sharing the old array do not follow.
  if (auto hidden = provider.multiArray("h_out")) hiddenState = std::move(hidden);
  if (auto cell = provider.multiArray("c_out")) cellState = std::move(cell);
}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& base) : config(base) { config.tdtConfig.blankId = 1024; }

}  // namespace sonmark
