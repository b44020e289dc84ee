/*
 * Takes one chunk from raw samples to the arrays the decoders read. buildChunkInputs copies, pads
 * and pre-emphasises the samples, then runEncoderStage passes them through the frontend, the
 * encoder and the optional cross-KV projector, each model fed from the outputs of the one before.
 * Inputs and outputs are found by their position in the manifest's name lists, so the order of
 * those lists matters. The array makers and the half-float conversion at the end serve the
 * decoders' masks and token arrays as well.
 */
#include "Sonmark/ASR/Cohere/CohereEncoderStage.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sonmark::cohere {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time can't distort a duration.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The array of a named output, null when the name is absent or holds no array.
std::shared_ptr<MLMultiArray> outputArray(const MLFeatureProvider& outputs, const std::vector<std::string>& names,
                                          std::size_t index) {
  return index < names.size() ? outputs.multiArray(names[index]) : nullptr;
}

std::shared_ptr<MLMultiArray> makeArray(std::vector<int64_t> shape, MLMultiArrayDataType type, std::size_t valueCount) {
  auto array = MLMultiArray::make(std::move(shape), type);
  // Checked before the callers copy, since they write one element per value and would otherwise
  // run past the array or leave part of it unset.
  if (array->count() != valueCount) {
    throw std::invalid_argument("array of " + std::to_string(array->count()) + " elements given " +
                                std::to_string(valueCount) + " values");
  }
  return array;
}

// Rounded to the nearest frame, halves away from zero, and held to 1 … maxEncoderFrames.
int64_t validEncoderFrames(double count, int64_t maxEncoderFrames) {
  const double rounded = std::round(count);
  if (!(rounded >= 1)) return 1;  // also NaN
  // Compared as a double, so an infinite or huge count is never converted to an integer. With a
  // maximum of 438, 437.5 rounds to 438 and returns here, while 12.4 goes on and gives 12.
  if (rounded >= static_cast<double>(maxEncoderFrames)) return std::max<int64_t>(maxEncoderFrames, 1);
  return static_cast<int64_t>(rounded);
}

}  // namespace

// Inputs

void applyPreemphasis(std::vector<float>& samples, int64_t rawLength, float coefficient) {
  const int64_t n = std::min(static_cast<int64_t>(samples.size()), rawLength);
  if (n < 1) return;
  // Going backwards keeps samples[i - 1] unfiltered until it has been used. With a coefficient of
  // 0.5, {1, 2, 3} becomes {1, 1.5, 2}; going forwards would give 2.25 at the end. The first
  // sample has no predecessor and stays as it is.
  for (int64_t i = n - 1; i >= 1; --i) samples[i] -= coefficient * samples[i - 1];
  std::fill(samples.begin() + n, samples.end(), 0.0f);
}

std::shared_ptr<MLDictionaryFeatureProvider> buildChunkInputs(const CohereAudioChunkPlanner::Chunk& chunk,
                                                              std::span<const float> audioSamples,
                                                              const CohereTranscribeAsrManifest& manifest) {
  const int64_t rawLength = chunk.endSample - chunk.startSample;
  // These bounds keep the copy below inside both the recording and the padded buffer.
  if (chunk.startSample < 0 || rawLength < 0 || chunk.endSample > static_cast<int64_t>(audioSamples.size()) ||
      rawLength > manifest.maxAudioSamples) {
    throw std::invalid_argument("chunk outside the samples or longer than max_audio_samples");
  }
  // Each chunk fills the same fixed input shape; the true length travels separately as the second
  // input.
  std::vector<float> audio(static_cast<std::size_t>(manifest.maxAudioSamples), 0.0f);
  std::copy_n(audioSamples.begin() + chunk.startSample, rawLength, audio.begin());
  applyPreemphasis(audio, rawLength, manifest.preemph.value_or(0.97f));

  const int32_t length = static_cast<int32_t>(rawLength);
  auto inputs = std::make_shared<MLDictionaryFeatureProvider>();
  inputs->set(manifest.frontend.inputs.at(0), MLFeatureValue(makeFloatArray({1, manifest.maxAudioSamples}, audio)));
  // The local length is copied into the new array, so the span over it need not outlive this call.
  inputs->set(manifest.frontend.inputs.at(1), MLFeatureValue(makeInt32Array({1}, std::span(&length, 1))));
  return inputs;
}

// Stage

CohereTranscribeEncoderStageOutput runEncoderStage(const MLFeatureProvider& frontInputs,
                                                   const CohereTranscribeAsrModels& models) {
  const auto& manifest = models.manifest;
  CohereTranscribeEncoderStageOutput output;

  auto start = Clock::now();
  const auto frontOutputs = models.frontend->prediction(frontInputs);
  output.frontMs = millisecondsSince(start);
  const auto features = outputArray(*frontOutputs, manifest.frontend.outputs, 0);
  const auto featureLength = outputArray(*frontOutputs, manifest.frontend.outputs, 1);
  // A missing output stops the chunk here, before a null array could reach the encoder.
  if (!features || !featureLength) throw CohereTranscribeAsrError::invalidOutput("Frontend outputs missing");

  MLDictionaryFeatureProvider encoderInputs;
  encoderInputs.set(manifest.encoder.inputs.at(0), MLFeatureValue(features));
  encoderInputs.set(manifest.encoder.inputs.at(1), MLFeatureValue(featureLength));
  start = Clock::now();
  const auto encoderOutputs = models.encoder->prediction(encoderInputs);
  output.encMs = millisecondsSince(start);
  const auto hidden = outputArray(*encoderOutputs, manifest.encoder.outputs, 0);
  const auto frameCount = outputArray(*encoderOutputs, manifest.encoder.outputs, 1);
  if (!hidden || !frameCount) throw CohereTranscribeAsrError::invalidOutput("Encoder outputs missing");
  // doubleAt(0) below needs at least one element.
  if (frameCount->count() < 1) throw CohereTranscribeAsrError::invalidOutput("Encoder frame count is empty");

  output.encoderHidden = toContiguous(hidden);
  output.encoderValid = validEncoderFrames(frameCount->doubleAt(0), manifest.maxEncoderFrames);

  const auto& cross = manifest.crossKVProjector;
  // Without a projector crossK and crossV stay null, and the cached decoder is then given the
  // encoder's hidden states instead.
  if (!cross || !models.crossKVProjector) return output;
  start = Clock::now();
  MLDictionaryFeatureProvider crossInputs;
  crossInputs.set(cross->inputs.empty() ? "encoder_hidden_states" : cross->inputs[0],
                  MLFeatureValue(output.encoderHidden));
  const auto crossOutputs = models.crossKVProjector->prediction(crossInputs);
  output.crossKVms = millisecondsSince(start);
  // An output named in the manifest wins over its position in the list, 0 for keys and 1 for
  // values. A missing array is no error here: it stays null, and if either one is null the cached
  // decoder falls back to the hidden states.
  output.crossK = cross->crossKOutput ? crossOutputs->multiArray(*cross->crossKOutput) : outputArray(*crossOutputs, cross->outputs, 0);
  output.crossV = cross->crossVOutput ? crossOutputs->multiArray(*cross->crossVOutput) : outputArray(*crossOutputs, cross->outputs, 1);
  return output;
}

// Arrays

std::shared_ptr<MLMultiArray> toContiguous(const std::shared_ptr<MLMultiArray>& array) {
  const auto& shape = array->shape();
  const auto& strides = array->strides();
  int64_t expected = 1;
  bool rowMajor = true;
  // Walks from the last dimension to the first, where a row-major stride equals the product of the
  // dimensions after it. Shape {1, 3, 4} needs strides {12, 4, 1}; strides {24, 8, 1}, with a gap
  // after each row, lead to a copy.
  for (std::size_t d = shape.size(); d-- > 0;) {
    if (strides[d] != expected) rowMajor = false;
    expected *= shape[d];
  }
  if (rowMajor) return array;

  auto copy = MLMultiArray::make(shape, array->dataType());
  // The block copy below is written for three dimensions; other ranks go through the general
  // element copy.
  if (shape.size() != 3) {
    MLMultiArray::copyElements(*array, *copy);
    return copy;
  }
  // Rows of the last dimension, as blocks where they are contiguous.
  const std::size_t size = elementByteSize(array->dataType());
  // Strides count elements, so offsets are multiplied by the element size to step through bytes.
  // The destination simply moves forward, which relies on the new array being row-major.
  const auto* source = static_cast<const unsigned char*>(array->dataPointer());
  auto* destination = static_cast<unsigned char*>(copy->dataPointer());
  for (int64_t i0 = 0; i0 < shape[0]; ++i0) {
    for (int64_t i1 = 0; i1 < shape[1]; ++i1) {
      const int64_t offset = i0 * strides[0] + i1 * strides[1];
      if (strides[2] == 1) {
        std::memcpy(destination, source + offset * size, static_cast<std::size_t>(shape[2]) * size);
        destination += static_cast<std::size_t>(shape[2]) * size;
      } else {
        for (int64_t i2 = 0; i2 < shape[2]; ++i2) {
          std::memcpy(destination, source + (offset + i2 * strides[2]) * size, size);
          destination += size;
        }
      }
    }
  }
  return copy;
}

std::shared_ptr<MLMultiArray> makeFloatArray(std::vector<int64_t> shape, std::span<const float> values) {
  auto array = makeArray(std::move(shape), MLMultiArrayDataType::float32, values.size());
  std::copy(values.begin(), values.end(), array->float32Pointer());
  return array;
}

std::shared_ptr<MLMultiArray> makeInt32Array(std::vector<int64_t> shape, std::span<const int32_t> values) {
  auto array = makeArray(std::move(shape), MLMultiArrayDataType::int32, values.size());
  std::copy(values.begin(), values.end(), array->int32Pointer());
  return array;
}

std::shared_ptr<MLMultiArray> makeFloat16Array(std::vector<int64_t> shape, std::span<const float> values) {
  auto array = makeArray(std::move(shape), MLMultiArrayDataType::float16, values.size());
  uint16_t* bits = array->float16Pointer();
  // Values beyond the half range turn into infinities here: the mask value -1e9 becomes 0xFC00,
  // negative infinity.
  for (std::size_t i = 0; i < values.size(); ++i) bits[i] = float16BitPattern(values[i]);
  return array;
}

uint16_t float16BitPattern(float value) {
  uint32_t x;
  std::memcpy(&x, &value, sizeof x);
  // Moves the sign from bit 31 to bit 15, where a half keeps it.
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t exponent = (x >> 23) & 0xFFu;
  const uint32_t mantissa = x & 0x7FFFFFu;
  // The exponent biases are 127 and 15, so a float exponent of 112 or less lies below the normal
  // halves and gives a subnormal or zero. At 102, which is 2^-25, the first shift gives 0 and the
  // rounding bit gives 1, the smallest subnormal. Anything smaller becomes a signed zero.
  if (exponent <= 112) {
    if (exponent < 102) return static_cast<uint16_t>(sign);
    const uint32_t v = mantissa | 0x800000u;
    // The carry of the rounding may reach the smallest normal value.
    return static_cast<uint16_t>(sign | ((v >> (126 - exponent)) + ((v >> (125 - exponent)) & 1u)));
  }
  // From 65536 up, and for infinity and NaN, whose exponent is 255.
  if (exponent >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
  // Below this bound, adding half a unit can't carry out of the mantissa. 1.0 has exponent 127 and
  // mantissa 0, which gives 15 << 10, or 0x3C00.
  if (mantissa < 0x7FF000u) return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | ((mantissa + 0x1000u) >> 13));
  // The mantissa now rounds up to the next power of two. At this exponent that is 65536, so values
  // from 65520 on become infinity; lower exponents take the next exponent with a zero mantissa.
  if (exponent == 142) return static_cast<uint16_t>(sign | 0x7C00u);
  return static_cast<uint16_t>(sign | ((exponent - 111) << 10));
}

}  // namespace sonmark::cohere
