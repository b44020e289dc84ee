#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Sonmark/ASR/Cohere/CohereAudioChunkPlanner.h"
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrModels.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

// The stages of one Cohere chunk before decoding, and the array makers of the recogniser.
// Stateless: the overlap pipeline runs the encoder stage on another thread.
namespace sonmark::cohere {

struct CohereTranscribeEncoderStageOutput {
  double frontMs = 0;
  double encMs = 0;
  double crossKVms = 0;  // 0 when there is no projector
  std::shared_ptr<MLMultiArray> encoderHidden;  // row-major
  int64_t encoderValid = 1;  // 1 … maxEncoderFrames
  std::shared_ptr<MLMultiArray> crossK;  // null when the projector gave none
  std::shared_ptr<MLMultiArray> crossV;
};

// The frontend inputs of a chunk: its samples zero-padded to maxAudioSamples and pre-emphasised
// ("preemph", else 0.97), and the sample count before padding. The chunk must lie within the
// samples and hold at most maxAudioSamples of them, as the planner's chunks do.
std::shared_ptr<MLDictionaryFeatureProvider> buildChunkInputs(const CohereAudioChunkPlanner::Chunk& chunk,
                                                              std::span<const float> audioSamples,
                                                              const CohereTranscribeAsrManifest& manifest);

// x[i] -= coefficient * x[i - 1] over the first rawLength samples, from the back; zeroes the rest.
void applyPreemphasis(std::vector<float>& samples, int64_t rawLength, float coefficient);

// Frontend, encoder and, when the bundle has one, the cross-KV projector of one chunk.
CohereTranscribeEncoderStageOutput runEncoderStage(const MLFeatureProvider& frontInputs,
                                                   const CohereTranscribeAsrModels& models);

// The array itself when it is row-major, else a row-major copy.
std::shared_ptr<MLMultiArray> toContiguous(const std::shared_ptr<MLMultiArray>& array);

// New row-major arrays holding exactly shape-product values.
std::shared_ptr<MLMultiArray> makeFloatArray(std::vector<int64_t> shape, std::span<const float> values);
std::shared_ptr<MLMultiArray> makeInt32Array(std::vector<int64_t> shape, std::span<const int32_t> values);
std::shared_ptr<MLMultiArray> makeFloat16Array(std::vector<int64_t> shape, std::span<const float> values);

// Half-precision bits that round halves away from zero; NaN and overflow become infinity.
uint16_t float16BitPattern(float value);

}  // namespace sonmark::cohere
