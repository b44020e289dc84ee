#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

// Builders of model inputs and copies out of model outputs for the Nemotron recogniser. Model
// outputs are read through their own strides as 32-bit floats, and every copy checks the source
// against what it reads first: an output smaller than the configuration says fails with
// ASRError.processingFailed naming it, before anything is written.
namespace sonmark::NemotronArrays {

// [1, n] float32 holding the samples.
std::shared_ptr<MLMultiArray> createAudioArray(std::span<const float> samples);
// [1] int32 holding `value` (audio, mel and encoder lengths).
std::shared_ptr<MLMultiArray> createLengthArray(int64_t value);
// A cache output, when the model gave one as an array, replaces `state` as it is.
void adoptOutput(const MLFeatureProvider& output, const char* name, std::shared_ptr<MLMultiArray>& state);
// [1, count] float32: the first min(count, n) samples, then zeros.
std::shared_ptr<MLMultiArray> createPaddedAudioArray(std::span<const float> samples, int64_t count);

// The frames of "encoded" ([1, D, frames]) that count: "encoded_len" when the outputs hold it,
// never more than the array has and never fewer than 0.
int64_t validEncoderFrameCount(const MLFeatureProvider& outputs, const MLMultiArray& encoded);

// A new array for every output of the description that has an array constraint.
std::map<std::string, std::shared_ptr<MLMultiArray>> makeOutputBackings(const MLModel& model);

// Frame `timeIndex` of "encoded" into the first D elements of `target`'s storage. Fails with
// "Encoder step backing is too small" when the target holds fewer than D elements.
void copyEncoderStep(const MLMultiArray& encoded, int64_t timeIndex, MLMultiArray& target,
                     const std::string& name = "encoded");
// The same into a new [1, D, 1] array.
std::shared_ptr<MLMultiArray> extractEncoderStep(const MLMultiArray& encoded, int64_t timeIndex,
                                                 const std::string& name = "encoded");
// Frame 0 of a decoder output [1, H, frames] as a new [1, H, 1] array.
std::shared_ptr<MLMultiArray> sliceDecoderOutput(const MLMultiArray& output, const std::string& name = "decoder_out");

// The index of the largest element in one pass, the first on ties; "logits" must not be empty.
int64_t argMax(const MLMultiArray& logits);

// Mel arrays are [1, bins, frames].
int64_t melFrameCount(const MLMultiArray& mel);
// Fails unless `mel` has rank 3 and at least `melFeatures` bins.
void requireMelBins(const MLMultiArray& mel, int64_t melFeatures, const std::string& name);
// Copies frames [sourceStart, sourceStart + count) of bins 0 ..< melFeatures of `source` to
// frames from `targetStart` of `target` (float32). Checks both arrays' frames and bins first.
void copyMelFrames(const MLMultiArray& source, int64_t sourceStart, MLMultiArray& target, int64_t targetStart,
                   int64_t count, int64_t melFeatures, const std::string& name = "mel");

}  // namespace sonmark::NemotronArrays

namespace sonmark {
using NemotronArrays::copyMelFrames;
using NemotronArrays::melFrameCount;
using NemotronArrays::requireMelBins;
}  // namespace sonmark
