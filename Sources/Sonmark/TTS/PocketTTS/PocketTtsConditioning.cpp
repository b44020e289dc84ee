/*
 * Runs the two transformer models that share one key-value cache: the conditioning model, which
 * fills it with the voice prompt and then the text, and the flow step model, which continues from
 * it. The cache travels as a KVCacheState of array pointers. Before a prediction cacheInputs adds
 * them to the model's inputs, and afterwards readLayers replaces them with the model's outputs.
 * Each step therefore depends on the one before it, and steps on one state must run in sequence.
 */
#include <array>
#include <cmath>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonmark {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr std::size_t kDim = PocketTtsConstants::embeddingDim;

// Output names of one layer. Both models use the same cache name but differ in the position name,
// hence the two position fields.
struct LayerOutputs {
  const char* cache;
  const char* condPosition;
  const char* stepPosition;
};

// Layer 5's cache output carries no number.
constexpr std::array<LayerOutputs, PocketTtsConstants::kvCacheLayers> kLayerOutputs{{
    {"new_cache_1_internal_tensor_assign_2", "var_445", "var_458"},
    {"new_cache_3_internal_tensor_assign_2", "var_864", "var_877"},
    {"new_cache_5_internal_tensor_assign_2", "var_1283", "var_1296"},
    {"new_cache_7_internal_tensor_assign_2", "var_1702", "var_1715"},
    {"new_cache_9_internal_tensor_assign_2", "var_2121", "var_2134"},
    {"new_cache_internal_tensor_assign_2", "var_2365", "var_2553"},
}};

// Adds "cache0", "position0" and so on to the inputs given. Only pointers are stored, so the cache
// tensors are not copied here. state.positions must be at least as long as state.caches.
MLDictionaryFeatureProvider cacheInputs(std::map<std::string, std::shared_ptr<MLMultiArray>> inputs,
                                        const PocketTtsSynthesizer::KVCacheState& state) {
  for (std::size_t layer = 0; layer < state.caches.size(); ++layer) {
    inputs["cache" + std::to_string(layer)] = state.caches[layer];
    inputs["position" + std::to_string(layer)] = state.positions[layer];
  }
  return MLDictionaryFeatureProvider(std::move(inputs));
}

// Moves the state on by one step, taking position names from the column that flowStep selects. The
// row index in kLayerOutputs is the layer number, so the table order must match the numbering in
// cacheInputs. state must already hold an entry for each row, since entries are assigned and not
// appended.
void readLayers(const MLFeatureProvider& outputs, PocketTtsSynthesizer::KVCacheState& state, bool flowStep) {
  const std::string model = flowStep ? "flowlm_step" : "cond_step";
  for (std::size_t layer = 0; layer < kLayerOutputs.size(); ++layer) {
    const auto& names = kLayerOutputs[layer];
    auto cache = outputs.multiArray(names.cache);
    if (!cache) throw PocketTTSError::processingFailed("Missing " + model + " cache output: " + names.cache);
    const char* positionName = flowStep ? names.stepPosition : names.condPosition;
    auto position = outputs.multiArray(positionName);
    if (!position) throw PocketTTSError::processingFailed("Missing " + model + " position output: " + positionName);
    state.caches[layer] = std::move(cache);
    state.positions[layer] = std::move(position);
  }
}

}  // namespace

// The starting state, with one cache and one single-value position per layer. The last two cache
// dimensions multiply to 16 × 64 = 1024 values for each of the 512 slots.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState() {
  KVCacheState state;
  for (int layer = 0; layer < PocketTtsConstants::kvCacheLayers; ++layer) {
    state.caches.push_back(MLMultiArray::make({2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64}, float32));
    state.positions.push_back(MLMultiArray::make({1}, float32));
  }
  return state;
}

// Makes sure the frame loop in prefillKVCache stays inside audioPrompt. A promptLength of 125
// needs 125 × 1024 = 128000 values; surplus values pass and are not read.
void PocketTtsSynthesizer::checkVoiceData(const PocketTtsVoiceData& voiceData) {
  const auto length = static_cast<long long>(voiceData.promptLength);
  // The sign is tested first because the cast to size_t would turn -1 into a huge count.
  if (length < 0 || voiceData.audioPrompt.size() < static_cast<std::size_t>(length) * kDim) {
    throw PocketTTSError::processingFailed("Voice prompt holds " + std::to_string(voiceData.audioPrompt.size()) +
                                           " values; expected " + std::to_string(length) + " × 1024");
  }
}

// Copies dim values into a fresh {1, 1, dim} array. There is no range check here: the caller must
// ensure that offset + dim does not exceed values.size().
std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& values,
                                                                           std::size_t offset, std::size_t dim) {
  auto token = MLMultiArray::make({1, 1, static_cast<int64_t>(dim)}, float32);
  std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(offset), dim, token->float32Pointer());
  return token;
}

// Feeds one token and leaves the updated cache in state, ready for the next token.
void PocketTtsSynthesizer::runCondStep(const std::shared_ptr<MLMultiArray>& conditioning, KVCacheState& state,
                                       const MLModel& model) {
  const auto outputs = model.prediction(cacheInputs({{"conditioning", conditioning}}, state));
  readLayers(*outputs, state, false);
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings, const MLModel& model) {
  // All input is checked before the first prediction, so a malformed text row is reported without
  // running the model. Rows longer than 1024 values pass, and only their first 1024 are used.
  checkVoiceData(voiceData);
  for (std::size_t row = 0; row < textEmbeddings.size(); ++row) {
    if (textEmbeddings[row].size() < kDim) {
      throw PocketTTSError::processingFailed("Text embedding row " + std::to_string(row) + " holds " +
                                             std::to_string(textEmbeddings[row].size()) + " values; expected 1024");
    }
  }

  KVCacheState state = emptyKVCacheState();
  // The voice frames go in before the text rows, and the cache depends on that order. Frame 2
  // starts at value 2 × 1024 = 2048.
  for (int frame = 0; frame < voiceData.promptLength; ++frame) {
    runCondStep(createConditioningToken(voiceData.audioPrompt, static_cast<std::size_t>(frame) * kDim, kDim), state,
                model);
  }
  for (const auto& row : textEmbeddings) runCondStep(createConditioningToken(row, 0, kDim), state, model);

  const double position = state.positions[0]->count() > 0 ? state.positions[0]->doubleAt(0) : 0.0;
  // Converting NaN or infinity to an integer is undefined in C++, so such a position is printed as
  // a double instead.
  const std::string shown = std::isfinite(position) ? std::to_string(static_cast<long long>(std::trunc(position)))
                                                    : std::to_string(position);
  logger().info("KV cache prefilled to position " + shown);
  return state;
}

// Runs one generation step and returns the transformer output with the raw EOS logit; comparing it
// with a threshold is left to the caller.
PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const std::shared_ptr<MLMultiArray>& sequence,
                                                                          const std::shared_ptr<MLMultiArray>& bosEmb,
                                                                          KVCacheState& state, const MLModel& model) {
  const auto outputs = model.prediction(cacheInputs({{"sequence", sequence}, {"bos_emb", bosEmb}}, state));
  FlowLMStepResult result;
  // The model's transformer output really is called "input".
  result.transformerOut = outputs->multiArray("input");
  if (!result.transformerOut || result.transformerOut->count() < static_cast<std::size_t>(PocketTtsConstants::transformerDim)) {
    throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  }
  const auto eos = outputs->multiArray("var_2582");
  if (!eos || eos->count() == 0) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  result.eosLogit = eos->floatAt(0);
  // Done last, so a missing transformer output or logit throws while state still holds the
  // previous step.
  readLayers(*outputs, state, true);
  return result;
}

}  // namespace sonmark
