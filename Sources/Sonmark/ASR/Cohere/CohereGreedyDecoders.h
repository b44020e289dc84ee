#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/ASR/Cohere/CohereEncoderStage.h"

// Greedy decoding of one Cohere chunk, with the cached decoder or the full-sequence decoder.
// Both return the prompt followed by the generated tokens, the end token included when made.
namespace sonmark::cohere {

// Model inputs from named arrays; values are replaced between calls under the same names, so
// one provider serves every call of a chunk.
class FastFeatureProvider : public MLFeatureProvider {
 public:
  explicit FastFeatureProvider(const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>& arrays);

  std::set<std::string> featureNames() const override { return names_; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
  void set(const std::string& name, std::shared_ptr<MLMultiArray> array);

 private:
  std::map<std::string, MLFeatureValue> values_;
  std::set<std::string> names_;
};

// The prompt (the caller's, else the manifest's) is fed first; at most the budget (the
// caller's, else "default_max_new_tokens") of tokens follows. Prompts longer than
// "decoder_max_len" are refused.
std::vector<int32_t> runCachedDecoderOnly(const CohereTranscribeEncoderStageOutput& encoderStage,
                                          const CohereTranscribeAsrModels& models,
                                          std::optional<int64_t> maxNewTokens,
                                          const std::optional<std::vector<int64_t>>& promptIDs);

// The encoder stage, then one full-sequence decoder call per token. The prompt must hold 1 to
// "decoder_max_len" tokens.
std::vector<int32_t> runFullSequencePipeline(const MLFeatureProvider& frontInputs,
                                             const CohereTranscribeAsrModels& models,
                                             std::optional<int64_t> maxNewTokens,
                                             const std::optional<std::vector<int64_t>>& promptIDs);

// [1, 1, 1, totalLength]: 0 for the first validLength entries, -1e9 (-inf in half) after.
std::shared_ptr<MLMultiArray> makeCrossAttentionMask(int64_t validLength, int64_t totalLength, bool useFloat16);

// The first index of the largest element, in logical order.
int32_t argmax1D(const MLMultiArray& array);
// The first index v < vocabSize of the largest logits[0, tokenIndex, v]; throws invalidOutput
// when the logits are not that large.
int32_t argmaxSlice(const MLMultiArray& logits, int64_t tokenIndex, int64_t vocabSize);

}  // namespace sonmark::cohere
