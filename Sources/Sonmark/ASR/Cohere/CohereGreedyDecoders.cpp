/*
 * Turns one chunk's encoder output into token IDs by taking the largest logit at each step. The
 * cached path feeds one token per call and carries the past in two cache sets that swap roles
 * after each call. The full-sequence path runs the encoder stage itself, then hands the decoder
 * the whole token row again for each new token. Both stop at the end token, at the token budget or
 * when the decoder's capacity is used up, and both build the same cross-attention mask.
 */
#include "Sonmark/ASR/Cohere/CohereGreedyDecoders.h"

#include <algorithm>

namespace sonmark::cohere {
namespace {

// The model arrays hold 32-bit tokens, so the IDs must fit that range.
std::vector<int32_t> narrowed(const std::vector<int64_t>& ids) {
  std::vector<int32_t> result;
  result.reserve(ids.size());
  for (const int64_t id : ids) result.push_back(static_cast<int32_t>(id));
  return result;
}

bool isEnd(int32_t token, const CohereTranscribeAsrManifest& manifest) {
  // Without an end token in the manifest no token counts as the end, and only the budget or the
  // capacity stops decoding.
  return manifest.eosTokenID && token == *manifest.eosTokenID;
}

// The usual name when the manifest lists it, else the entry at the fallback index, else the
// usual name anyway.
std::string inputName(const std::vector<std::string>& inputs, const char* usual, std::size_t fallback) {
  if (std::find(inputs.begin(), inputs.end(), usual) != inputs.end()) return usual;
  // For the usual name "input_id" with fallback 1, a list of {"encoder_hidden_states", "ids"}
  // gives "ids".
  return fallback < inputs.size() ? inputs[fallback] : usual;
}

}  // namespace

FastFeatureProvider::FastFeatureProvider(
    const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& arrays) {
  for (const auto& [name, array] : arrays) set(name, array);
}

std::optional<MLFeatureValue> FastFeatureProvider::featureValue(const std::string& name) const {
  const auto it = values_.find(name);
  // An unknown name gives an empty optional, not an exception.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FastFeatureProvider::set(const std::string& name, std::shared_ptr<MLMultiArray> array) {
  // Replaces the value of a known name; the name set grows only for new names, so both members
  // keep the same keys.
  values_[name] = MLFeatureValue(std::move(array));
  names_.insert(name);
}

// Cached decoding

std::vector<int32_t> runCachedDecoderOnly(const CohereTranscribeEncoderStageOutput& encoderStage,
                                          const CohereTranscribeAsrModels& models,
                                          std::optional<int64_t> maxNewTokens,
                                          const std::optional<std::vector<int64_t>>& promptIDs) {
  const auto& manifest = models.manifest;
  const auto& meta = manifest.decoderCached;
  // The two cache output names are optional in the manifest but are dereferenced below, so they
  // are checked along with the model.
  if (!meta || !models.cachedDecoder || !meta->cacheKOutput || !meta->cacheVOutput) {
    throw CohereTranscribeAsrError::generationFailed("Cached decoder is unavailable");
  }
  const std::vector<int32_t> prompt = narrowed(promptIDs ? *promptIDs : manifest.promptIDs);
  const int64_t budget = maxNewTokens.value_or(manifest.defaultMaxNewTokens);
  const int64_t maxLength = manifest.decoderMaxLen;
  const auto promptLength = static_cast<int64_t>(prompt.size());
  // Each prompt token takes a cache row; past the last row the model would write out of bounds.
  if (promptLength > maxLength) throw CohereTranscribeAsrError::generationFailed("Prompt longer than decoder capacity");

  // Every array of the chunk is made once; the model writes logits and caches in place.
  const bool half = manifest.isFp16();
  const auto type = half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
  // Both option sets share this one array, so the logits must be read before the next call
  // overwrites them.
  const auto logits = MLMultiArray::make({1, static_cast<int64_t>(manifest.idToToken.size())}, type);
  const std::vector<int64_t> cacheShape = {meta->numLayers, meta->numHeads, maxLength, meta->headDim};
  const auto keysA = MLMultiArray::make(cacheShape, type);
  const auto valuesA = MLMultiArray::make(cacheShape, type);
  const auto keysB = MLMultiArray::make(cacheShape, type);
  const auto valuesB = MLMultiArray::make(cacheShape, type);
  const auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  const auto step = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  const auto mask = makeCrossAttentionMask(encoderStage.encoderValid, manifest.maxEncoderFrames, half);
  // A call that reads set A writes set B, and the other way round.
  MLPredictionOptions readingA, readingB;
  readingA.outputBackings = {{meta->logitsOutput, logits}, {*meta->cacheKOutput, keysB}, {*meta->cacheVOutput, valuesB}};
  readingB.outputBackings = {{meta->logitsOutput, logits}, {*meta->cacheKOutput, keysA}, {*meta->cacheVOutput, valuesA}};

  const auto& inputs = meta->inputs;
  const std::string tokenName = inputName(inputs, "input_id", 1);
  const std::string keysName = inputName(inputs, "cache_k", 2);
  const std::string valuesName = inputName(inputs, "cache_v", 3);
  const std::string stepName = inputName(inputs, "step", 4);
  const std::string maskName = inputName(inputs, "cross_attention_mask", 5);
  std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> initial;
  // The projected keys and values are used only as a pair; with one missing, the decoder gets the
  // encoder's hidden states.
  if (encoderStage.crossK && encoderStage.crossV) {
    initial = {{inputName(inputs, "cross_k", 0), encoderStage.crossK}, {inputName(inputs, "cross_v", 1), encoderStage.crossV}};
  } else {
    initial = {{inputName(inputs, "encoder_hidden_states", 0), encoderStage.encoderHidden}};
  }
  initial.insert(initial.end(), {{tokenName, token}, {keysName, keysA}, {valuesName, valuesA}, {stepName, step}, {maskName, mask}});
  FastFeatureProvider provider(initial);

  bool readsA = true;
  // Runs the decoder on one token, with position as its step, then swaps the cache sets so that
  // the next call reads what this one wrote. A prompt of three tokens reads A, B, A and writes B,
  // A, B, so the first call after it reads B.
  const auto call = [&](int32_t tokenID, int64_t position) {
    token->int32Pointer()[0] = tokenID;
    step->int32Pointer()[0] = static_cast<int32_t>(position);
    provider.set(tokenName, token);
    provider.set(keysName, readsA ? keysA : keysB);
    provider.set(valuesName, readsA ? valuesA : valuesB);
    provider.set(stepName, step);
    provider.set(maskName, mask);
    models.cachedDecoder->prediction(provider, readsA ? readingA : readingB);
    readsA = !readsA;
  };

  std::vector<int32_t> tokens = prompt;
  // Feeds the prompt token by token to fill the cache. Only the logits of the last call are used;
  // the earlier ones are overwritten.
  for (int64_t j = 0; j < promptLength; ++j) call(prompt[j], j);
  if (promptLength > 0) {
    tokens.push_back(argmax1D(*logits));
    if (isEnd(tokens.back(), manifest)) return tokens;
  }
  // The token read after the prompt already counts against the budget: with a budget of 5, the
  // loop adds at most 4 more.
  int64_t remaining = budget - 1;
  int64_t position = promptLength;
  const int64_t limit = std::max(maxLength, promptLength);
  // Stopping at the limit keeps the step inside the cache. With a prompt of 10 and a capacity of
  // 108, the loop makes at most 98 calls, for positions 10 to 107. The last token made is returned
  // but never fed back.
  while (remaining > 0 && position != limit) {
    // An empty prompt has no token to continue from, so decoding starts from ID 0.
    call(tokens.empty() ? 0 : tokens.back(), position);
    tokens.push_back(argmax1D(*logits));
    --remaining;
    ++position;
    if (isEnd(tokens.back(), manifest)) break;
  }
  return tokens;
}

// Full-sequence decoding

std::vector<int32_t> runFullSequencePipeline(const MLFeatureProvider& frontInputs,
                                             const CohereTranscribeAsrModels& models,
                                             std::optional<int64_t> maxNewTokens,
                                             const std::optional<std::vector<int64_t>>& promptIDs) {
  const auto& manifest = models.manifest;
  const auto stage = runEncoderStage(frontInputs, models);
  const std::vector<int32_t> prompt = narrowed(promptIDs ? *promptIDs : manifest.promptIDs);
  int64_t budget = maxNewTokens.value_or(manifest.defaultMaxNewTokens);
  const int64_t maxLength = manifest.decoderMaxLen;
  const auto promptLength = static_cast<int64_t>(prompt.size());
  // The first token is read from the logits of the prompt's last position.
  if (prompt.empty()) throw CohereTranscribeAsrError::generationFailed("Prompt is empty");
  if (promptLength > maxLength) throw CohereTranscribeAsrError::generationFailed("Prompt longer than decoder capacity");

  // The decoder takes a row of fixed length: ids holds the tokens and then padding, filled marks
  // the real ones with 1. Both must be updated together for each new token.
  std::vector<int32_t> ids(static_cast<std::size_t>(maxLength), static_cast<int32_t>(manifest.padTokenID.value_or(0)));
  std::vector<int32_t> filled(static_cast<std::size_t>(maxLength), 0);
  std::copy(prompt.begin(), prompt.end(), ids.begin());
  std::fill_n(filled.begin(), promptLength, 1);
  // The encoder length doesn't change while decoding, so one mask serves all calls.
  const auto crossMask = makeCrossAttentionMask(stage.encoderValid, manifest.maxEncoderFrames, manifest.isFp16());
  const auto vocabSize = static_cast<int64_t>(manifest.idToToken.size());
  const auto& names = manifest.decoder.inputs;

  int64_t position = promptLength;
  const int64_t limit = std::max(promptLength, maxLength);
  for (;;) {
    // Tested before the call, so a budget of 0 returns the prompt alone and ids is never written
    // past its end.
    if (budget == 0 || position == limit) break;
    MLDictionaryFeatureProvider inputs;
    inputs.set(names.at(0), MLFeatureValue(stage.encoderHidden));
    // makeInt32Array copies, so a token added to ids or filled reaches the decoder only through an
    // array made anew in each round.
    inputs.set(names.at(1), MLFeatureValue(makeInt32Array({1, maxLength}, ids)));
    inputs.set(names.at(2), MLFeatureValue(makeInt32Array({1, maxLength}, filled)));
    inputs.set(names.at(3), MLFeatureValue(crossMask));
    const auto outputs = models.decoder->prediction(inputs);
    const auto logits = outputs->multiArray(manifest.decoder.outputs.at(0));
    if (!logits) throw CohereTranscribeAsrError::invalidOutput("Decoder logits missing");
    // The logits at the last filled position predict the token after it: a prompt of 10 is read at
    // position 9, and the result goes to ids[10].
    const int32_t next = argmaxSlice(*logits, position - 1, vocabSize);
    ids[static_cast<std::size_t>(position)] = next;
    filled[static_cast<std::size_t>(position)] = 1;
    ++position;
    --budget;
    if (isEnd(next, manifest)) break;
  }
  // Cuts off the padding, leaving the prompt and the generated tokens.
  ids.resize(static_cast<std::size_t>(position));
  return ids;
}

// Masks and arg-max

std::shared_ptr<MLMultiArray> makeCrossAttentionMask(int64_t validLength, int64_t totalLength, bool useFloat16) {
  std::vector<float> values(static_cast<std::size_t>(std::max<int64_t>(totalLength, 0)), -1.0e9f);
  // The clamp keeps the fill inside the mask whatever length is given. A valid length of 3 out of
  // 5 gives 0, 0, 0, -1e9, -1e9.
  std::fill_n(values.begin(), std::clamp<int64_t>(validLength, 0, static_cast<int64_t>(values.size())), 0.0f);
  const std::vector<int64_t> shape = {1, 1, 1, static_cast<int64_t>(values.size())};
  return useFloat16 ? makeFloat16Array(shape, values) : makeFloatArray(shape, values);
}

int32_t argmax1D(const MLMultiArray& array) {
  const std::size_t count = array.count();
  // An empty array gives token 0 and no error.
  if (count == 0) return 0;
  std::size_t best = 0;
  float bestValue = array.floatAt(0);
  for (std::size_t i = 1; i < count; ++i) {
    const float value = array.floatAt(i);
    // The strict comparison keeps the first index when values are equal.
    if (value > bestValue) {
      bestValue = value;
      best = i;
    }
  }
  return static_cast<int32_t>(best);
}

int32_t argmaxSlice(const MLMultiArray& logits, int64_t tokenIndex, int64_t vocabSize) {
  const auto& shape = logits.shape();
  // Makes sure that each index computed below lies inside the array. The vocabulary may be smaller
  // than the last logits dimension; the entries beyond it are then ignored.
  if (shape.size() < 3 || logits.count() == 0 || tokenIndex < 0 || tokenIndex >= shape[1] || vocabSize > shape[2]) {
    throw CohereTranscribeAsrError::invalidOutput("Decoder logits of shape " + MLMultiArray::shapeDescription(shape) +
                                                  " hold no " + std::to_string(vocabSize) + " logits at position " +
                                                  std::to_string(tokenIndex));
  }
  // Element [0, tokenIndex, v, 0, …] in row-major order.
  std::size_t trailing = 1;
  // Dimensions after the third are read at their index 0. For shape {1, 4, 10, 2}, position 2 and
  // v = 3 give (2 * 10 + 3) * 2 = 46.
  for (std::size_t d = 3; d < shape.size(); ++d) trailing *= static_cast<std::size_t>(shape[d]);
  const auto index = [&](int64_t v) {
    return (static_cast<std::size_t>(tokenIndex) * static_cast<std::size_t>(shape[2]) + static_cast<std::size_t>(v)) *
           trailing;
  };
  int32_t best = 0;
  double bestValue = vocabSize > 0 ? logits.doubleAt(index(0)) : 0.0;
  for (int64_t v = 1; v < vocabSize; ++v) {
    const double value = logits.doubleAt(index(v));
    if (value > bestValue) {
      bestValue = value;
      best = static_cast<int32_t>(v);
    }
  }
  return best;
}

}  // namespace sonmark::cohere
