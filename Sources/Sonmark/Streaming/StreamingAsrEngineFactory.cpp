/*
 * Picks the engine type by asking the variant for its chunk size in each family, Nemotron first,
 * and hands the engine back behind the common interface.
 */
#include "Sonmark/Streaming/StreamingAsrEngineFactory.h"

#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Sonmark/Streaming/StreamingEouAsrManager.h"

namespace sonmark::StreamingAsrEngineFactory {

std::shared_ptr<StreamingAsrEngine> create(StreamingModelVariant variant,
                                           std::optional<MLModelConfiguration> configuration) {
  if (variant.nemotronChunkSize()) {
    // The engine keeps its own copy, so the caller's configuration is never changed.
    auto copy = configuration ? std::make_shared<MLModelConfiguration>(*configuration) : nullptr;
    return NemotronStreamingAsrManager::forVariant(variant, std::move(copy));
  }
  const auto chunkSize = variant.eouChunkSize();
  // A variant of neither family gives null instead of an exception, so callers must check; the
  // session's createEngine turns it into an error.
  if (!chunkSize) return nullptr;
  return std::make_shared<StreamingEouAsrManager>(configuration.value_or(MLModelConfiguration{}), *chunkSize, 1280,
                                                  false);
}

}  // namespace sonmark::StreamingAsrEngineFactory
