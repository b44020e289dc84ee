#include "Sonmark/Streaming/StreamingAsrEngineFactory.h"

#include "Sonmark/Streaming/StreamingEouAsrManager.h"

namespace sonmark::StreamingAsrEngineFactory {

std::shared_ptr<StreamingAsrEngine> create(StreamingModelVariant variant,
                                           std::optional<MLModelConfiguration> configuration) {
  const auto chunkSize = variant.eouChunkSize();
  if (!chunkSize) return nullptr;  // the Nemotron engine
  return std::make_shared<StreamingEouAsrManager>(configuration.value_or(MLModelConfiguration{}), *chunkSize, 1280,
                                                  false);
}

}  // namespace sonmark::StreamingAsrEngineFactory
