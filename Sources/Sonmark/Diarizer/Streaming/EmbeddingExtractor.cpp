#include "Sonmark/Diarizer/Streaming/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>

#include "Sonmark/Diarizer/DiarizerTypes.h"
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"

namespace sonmark {

namespace {

// Repeats data[0 … filled) until `length` values are filled, doubling the copied block.
void repeatToFill(float* data, std::size_t filled, std::size_t length) {
  while (filled > 0 && filled < length) {
    const std::size_t n = std::min(length - filled, filled);
    std::memcpy(data + filled, data, n * sizeof(float));
    filled += n;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
  std::vector<std::vector<float>> embeddings;
  if (masks.empty()) return embeddings;
  const auto frames = static_cast<int64_t>(masks.front().size());
  auto waveform = memoryOptimizer_.createAlignedArray({3, waveformLength}, MLMultiArrayDataType::float32);
  auto maskBuffer = memoryOptimizer_.createAlignedArray({3, frames}, MLMultiArrayDataType::float32);

  // The audio as a dense run from the start (longer audio runs on into rows 1 and 2, never
  // read), repeated to fill row 0.
  ANEMemoryOptimizer::optimizedCopy(audio, *waveform, 0, false);
  float* samples = waveform->float32Pointer();
  const std::size_t copied = std::min<std::size_t>(audio.size(), waveform->count());
  repeatToFill(samples, copied, static_cast<std::size_t>(waveformLength));

  // Mask frames that cover real audio, rounded to the nearest frame.
  const auto audioCount = static_cast<int64_t>(audio.size());
  const int64_t validFrames =
      audioCount > 0 ? std::min<int64_t>(frames, (frames * audioCount + waveformLength / 2) / waveformLength) : 0;

  float* maskRow = maskBuffer->float32Pointer();
  const std::size_t maskLength = static_cast<std::size_t>(frames);
  for (const auto& mask : masks) {
    float activity = 0;
    for (float v : mask) activity += v;
    if (activity < minActivityThreshold || (mask.empty() && minActivityThreshold > 0)) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    // Row 0 only: a longer mask is cut to the first mask's length, a shorter one zero-filled.
    std::fill(maskRow, maskRow + maskBuffer->storageSpan(), 0.0f);
    const std::size_t n = std::min({static_cast<std::size_t>(validFrames), mask.size(), maskLength});
    std::copy(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n), maskRow);
    if (n >= 1 && n < std::min(mask.size(), maskLength)) repeatToFill(maskRow, n, std::min(mask.size(), maskLength));

    const ZeroCopyDiarizerFeatureProvider input(std::map<std::string, MLFeatureValue>{
        {"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(maskBuffer)}});
    ANEOptimizer::prefetchToNeuralEngine(*waveform);
    ANEOptimizer::prefetchToNeuralEngine(*maskBuffer);
    const auto output = wespeakerModel_->prediction(input);

    const auto embedding = output->multiArray("embedding");
    if (embedding == nullptr) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    if (embedding->count() < static_cast<std::size_t>(embeddingSize)) {
      throw DiarizerError::processingFailed("Embedding output \"embedding\" has shape " +
                                            MLMultiArray::shapeDescription(embedding->shape()) +
                                            "; expected at least 256 values");
    }
    // The first 256 values by logical element, whatever the element type and strides.
    std::vector<float> values(embeddingSize);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = embedding->floatAt(i);
    embeddings.push_back(std::move(values));
  }
  return embeddings;
}

}  // namespace sonmark
