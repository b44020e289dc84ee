#pragma once

#include <memory>
#include <optional>

#include "Sonmark/ASR/StreamingAsrEngine.h"
#include "Sonmark/ASR/StreamingModelVariant.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// Builds the live recogniser of a ready-made variant, so host code can pick one without
// knowing its type. Keeps nothing.
namespace StreamingAsrEngineFactory {

// A new engine without models (loadModels() comes next). A given configuration is used as it
// is; without one, end-of-utterance engines keep the default compute units and Nemotron
// engines get the CPU and Neural Engine. End-of-utterance engines debounce for 1280 ms and
// write no debug features.
std::shared_ptr<StreamingAsrEngine> create(StreamingModelVariant variant,
                                           std::optional<MLModelConfiguration> configuration = std::nullopt);

}  // namespace StreamingAsrEngineFactory

}  // namespace sonmark
