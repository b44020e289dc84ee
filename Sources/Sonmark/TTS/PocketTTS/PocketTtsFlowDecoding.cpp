/*
 * Turns one transformer output into a latent vector of 32 values by starting from random noise and
 * moving it along velocities predicted by the flow decoder model. flowDecode owns the loop: it
 * draws the noise, flattens the transformer output once, and calls runFlowDecoderStep for each
 * time step. The generator is passed by reference and advances with each call, so the order of
 * calls affects the results.
 */
#include <cmath>
#include <stdexcept>

#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonmark {

namespace {
constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr std::size_t kLatent = PocketTtsConstants::latentDim;
}  // namespace

// Copies the first dim values into a {1, dim} float32 array. A longer source is accepted, a
// shorter one throws missingText.
std::shared_ptr<MLMultiArray> PocketTtsSynthesizer::reshapeToFlat(const MLMultiArray& source, std::size_t dim,
                                                                 const std::string& missingText) {
  if (source.count() < dim) throw PocketTTSError::processingFailed(missingText);
  auto flat = MLMultiArray::make({1, static_cast<int64_t>(dim)}, float32);
  float* out = flat->float32Pointer();
  // A raw copy is valid only for float32 data without gaps; otherwise values are fetched one by
  // one.
  if (source.dataType() == float32 && source.isContiguous()) {
    std::copy_n(source.float32Pointer(), dim, out);
  } else {
    for (std::size_t i = 0; i < dim; ++i) out[i] = source.floatAt(i);
  }
  return flat;
}

// Predicts the velocity for the interval from s to t. latent must hold at least 32 values.
std::vector<float> PocketTtsSynthesizer::runFlowDecoderStep(const std::shared_ptr<MLMultiArray>& transformerOut,
                                                            const std::vector<float>& latent, float s, float t,
                                                            const MLModel& model) {
  auto latentArray = MLMultiArray::make({1, static_cast<int64_t>(kLatent)}, float32);
  std::copy_n(latent.begin(), kLatent, latentArray->float32Pointer());
  auto sArray = MLMultiArray::make({1, 1}, float32);
  sArray->float32Pointer()[0] = s;
  auto tArray = MLMultiArray::make({1, 1}, float32);
  tArray->float32Pointer()[0] = t;

  const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"transformer_out", transformerOut}, {"latent", latentArray}, {"s", sArray}, {"t", tArray}}));
  const auto names = outputs->featureNames();
  // The output is taken by position, not by name, so the model's first listed feature must be the
  // velocity.
  const auto velocity = names.empty() ? nullptr : outputs->multiArray(*names.begin());
  if (!velocity || velocity->count() < kLatent) {
    throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
  }
  return readFloatArray(*velocity, kLatent);
}

std::vector<float> PocketTtsSynthesizer::flowDecode(const MLMultiArray& transformerOut, int numSteps,
                                                    float temperature, const MLModel& model, SeededRNG& rng) {
  if (numSteps < 0) throw std::invalid_argument("flowDecode needs a step count of 0 or more");

  std::vector<float> x(kLatent);
  {
    const ScopedSubnormals subnormals;
    // Scaling by the square root makes temperature the variance of the noise: 0.7 gives a factor
    // of about 0.837.
    const float scale = sqrtf(temperature);
    for (auto& value : x) value = PocketTtsNoise::gaussian(rng) * scale;
  }

  const auto flat = reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim,
                                  "Missing flowlm_step transformer output");
  // Zero steps return the bare noise, but only after the transformer output has passed its size
  // check.
  if (numSteps == 0) return x;

  // Euler integration from time 0 to 1. With 8 steps dt is 0.125, the first interval is 0 to 0.125
  // and the last 0.875 to 1.
  const float dt = 1.0f / static_cast<float>(numSteps);
  for (int k = 0; k < numSteps; ++k) {
    const float s = dt * static_cast<float>(k);
    const float t = dt * static_cast<float>(k + 1);
    const auto velocity = runFlowDecoderStep(flat, x, s, t, model);
    for (std::size_t i = 0; i < kLatent; ++i) x[i] = x[i] + velocity[i] * dt;
  }
  return x;
}

}  // namespace sonmark
