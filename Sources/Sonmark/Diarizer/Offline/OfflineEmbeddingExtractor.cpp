/*
 * Binds an FBANK model and an embedding model to fixed input shapes, then runs them to turn audio
 * and per-frame weights into embedding vectors. The constructor reads both model descriptions
 * once, refuses models that lack a needed feature, and stores the shapes and limits by which the
 * prepare methods size and trim their buffers. Audio goes through prepareFbankInput and
 * runFbankBatch, or its one-input wrapper runFbankModel; the resulting features then enter
 * runEmbeddingModel together with the array from prepareWeightsInput. The shape helpers are static
 * and depend on their arguments alone. An output missing from a prediction is raised as
 * processingFailed, not returned as null.
 */
#include "Sonmark/Diarizer/Offline/OfflineEmbeddingExtractor.h"

#include <algorithm>
#include <string>

#include "Sonmark/Diarizer/Offline/OfflineArrays.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonmark/Diarizer/Offline/OfflineProfiling.h"
#include "Sonmark/Diarizer/ZeroCopyDiarizerFeatureProvider.h"

namespace sonmark {

namespace {

constexpr auto float32 = MLMultiArrayDataType::float32;
// Frame count assumed when neither of the last two declared dimensions of the weights input is
// usable.
constexpr int64_t kDefaultWeightFrames = 589;

// Built on first use and shared, because emitProfileLog is static and has no instance logger to
// write through.
const AppLogger& profilingLogger() {
  static const AppLogger logger("OfflineEmbedding");
  return logger;
}

// Folds three cases into null: no such feature, a feature of another type, and an array without a
// constraint. The result points into the description, so it must not outlive it.
const MLMultiArrayConstraint* arrayConstraint(const MLFeatureDescription* feature) {
  if (feature == nullptr || feature->type != MLFeatureType::multiArray || !feature->multiArrayConstraint) {
    return nullptr;
  }
  return &*feature->multiArrayConstraint;
}

// Looser than arrayConstraint: an array without a constraint passes, which is enough for features
// whose shape the constructor never reads.
bool isArray(const MLFeatureDescription* feature) {
  return feature != nullptr && feature->type == MLFeatureType::multiArray;
}

// Needs at least one dimension, since back() on an empty vector is undefined; the callers floor
// the count at 3 or 2. For example, 3 dimensions and a last value of 160000 give {1, 1, 160000}.
std::vector<int64_t> fallbackShape(int64_t dimensions, int64_t last) {
  std::vector<int64_t> shape(static_cast<std::size_t>(dimensions), 1);
  shape.back() = last;
  return shape;
}

std::string joinedShape(const std::vector<int64_t>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += "\u00D7";
    text += std::to_string(shape[i]);
  }
  return text;
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<MLModel> fbankModel,
                                                     std::shared_ptr<MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Never returns, so the pointers tested just before a call may be dereferenced on the lines
  // after it.
  const auto refuse = [&](const std::string& message) {
    logger_.error(message);
    throw OfflineDiarizationError::processingFailed(message);
  };
  const auto& fbank = fbankModel_->description();
  const auto& embedding = embeddingModel_->description();

  const auto* audio = arrayConstraint(fbank.input(fbankInputName));
  if (audio == nullptr) refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  const int64_t expected = config_.samplesPerWindow();
  // The configured window caps the model's declared size: with 160000 expected, a declared 80000
  // gives 80000 and a declared 200000 gives 160000. The floor of 1 keeps later shapes valid.
  audioSampleCount_ = std::max<int64_t>(1, std::min(resolveElementCount(audio, expected), expected));
  // Must follow audioSampleCount_, which becomes the fallback's last dimension. A constraint that
  // declares no shape at all ends up as {1, 1, audioSampleCount_}.
  fbankInputShape_ =
      sanitizedShape(*audio, fallbackShape(std::max<int64_t>(dimensionHint(*audio), 3), audioSampleCount_));

  if (!isArray(fbank.output(fbankOutputName))) refuse("FBANK model missing `fbank_features` multiarray output");
  if (!isArray(embedding.input(fbankFeatureName))) refuse("Embedding model missing `fbank_features` multiarray input");
  const auto* weights = arrayConstraint(embedding.input(weightInputName));
  if (weights == nullptr) refuse("Embedding model missing `weights` multiarray input");
  // Unlike the audio length, this has no upper cap from the configuration; the model's declaration
  // decides.
  weightFrameCount_ = std::max<int64_t>(1, resolveElementCount(weights, kDefaultWeightFrames));
  weightInputShape_ =
      sanitizedShape(*weights, fallbackShape(std::max<int64_t>(dimensionHint(*weights), 2), weightFrameCount_));
  // Out-of-range settings are pulled in rather than refused: 0 becomes 1 and 64 becomes 32.
  modelBatchLimit_ = std::clamp<int64_t>(config_.embedding.batchSize, 1, 32);
  if (embedding.output(embeddingOutputName) == nullptr) refuse("Embedding model missing `embedding` multiarray output");

  logger_.debug(std::string("Offline embedding configured with FBANK input ") + fbankInputName + "[" +
                joinedShape(fbankInputShape_) + "] \u2192 " + fbankOutputName + "; embedding consumes " +
                fbankFeatureName + " + " + weightInputName + "[" + joinedShape(weightInputShape_) +
                "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                ", output=" + embeddingOutputName);
}

// Binding

int64_t OfflineEmbeddingExtractor::resolveElementCount(const MLMultiArrayConstraint* constraint, int64_t fallback) {
  // A shape of {1, 589} resolves to 589 and {160000, 0} to 160000, while {0, 0} resolves to the
  // fallback. The size test below keeps the second-to-last index from wrapping on a
  // one-dimensional shape.
  if (constraint == nullptr || constraint->shape.empty()) return fallback;
  const auto& shape = constraint->shape;
  if (shape.back() >= 1) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
  return fallback;
}

// Looks at the sources in the same order as the constraint overload of sanitizedShape, so the
// count describes the shape that will be repaired. It is 0 when nothing is declared, hence the
// floors in the constructor.
int64_t OfflineEmbeddingExtractor::dimensionHint(const MLMultiArrayConstraint& constraint) {
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<int64_t>(enumerated.front().size());
  if (!constraint.shape.empty()) return static_cast<int64_t>(constraint.shape.size());
  return static_cast<int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& values,
                                                               const std::vector<int64_t>& fallback) {
  // With both vectors empty the result is empty too; the constructor avoids this by passing a
  // fallback of at least two dimensions.
  if (values.empty()) {
    std::vector<int64_t> shape = fallback;
    for (auto& value : shape) value = std::max<int64_t>(value, 1);
    return shape;
  }
  std::vector<int64_t> shape = values;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] >= 1) continue;
    // Replacement goes by index: {0, 5, 0, 0} with fallback {1, 1, 7} becomes {1, 5, 7, 7}, the
    // last position reusing the fallback's final value.
    const int64_t replacement = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
    shape[i] = std::max<int64_t>(replacement, 1);
  }
  return shape;
}

std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const MLMultiArrayConstraint& constraint,
                                                               const std::vector<int64_t>& fallback) {
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
  if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
  const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
  if (!ranges.empty()) {
    // The lower bound is the smallest size the model accepts in that dimension; a bound of 0 is
    // still replaced from the fallback.
    std::vector<int64_t> lowerBounds;
    lowerBounds.reserve(ranges.size());
    for (const auto& range : ranges) lowerBounds.push_back(range.lower);
    return sanitizedShape(lowerBounds, fallback);
  }
  // The explicit vector type selects the overload above, which then copies the fallback with its
  // values raised to at least 1.
  return sanitizedShape(std::vector<int64_t>{}, fallback);
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
  offline::emitProfilingLine(message, profilingLogger());
}

// Model operations

std::vector<std::shared_ptr<MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<MLMultiArray>>& audioArrays) const {
  if (audioArrays.empty()) return {};
  std::vector<std::shared_ptr<MLFeatureProvider>> providers;
  providers.reserve(audioArrays.size());
  for (const auto& array : audioArrays) {
    providers.push_back(
        std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, MLFeatureValue>{
            {fbankInputName, MLFeatureValue(array)}}));
  }
  const auto results = fbankModel_->predictions(MLArrayBatchProvider(std::move(providers)));
  // Results are matched to inputs by index alone, so a differing count would attach features to
  // the wrong audio.
  if (results.count() != audioArrays.size()) {
    throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.count()) +
                                                    " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  }
  std::vector<std::shared_ptr<MLMultiArray>> features;
  features.reserve(results.count());
  for (std::size_t i = 0; i < results.count(); ++i) {
    auto array = results.features(i)->multiArray(fbankOutputName);
    // One missing output fails the whole batch, which keeps the returned vector free of null
    // entries.
    if (array == nullptr) {
      throw OfflineDiarizationError::processingFailed(std::string("FBANK model missing ") + fbankOutputName +
                                                      " output at batch index " + std::to_string(i));
    }
    features.push_back(std::move(array));
  }
  return features;
}

// Runs as a batch of one, so the count and missing-output checks of runFbankBatch apply here as
// well.
std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(
    const std::shared_ptr<MLMultiArray>& audioArray) const {
  auto features = runFbankBatch({audioArray});
  if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  return std::move(features.front());
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer,
                                                                           int64_t length) const {
  auto input = memoryOptimizer_->createAlignedArray(fbankInputShape_, float32);
  // Bounded by the buffer, the model's sample limit and the samples at hand. With room for 160000
  // and a length of 48000, 48000 are copied and the other 112000 stay zero as padding.
  const auto count = std::min({static_cast<int64_t>(input->count()), audioSampleCount_, length});
  // A zero or negative length leaves the input silent and the pointer unread; a negative count
  // cast to size_t would become huge.
  if (count > 0) {
    ANEMemoryOptimizer::optimizedCopy(std::span(chunkPointer, static_cast<std::size_t>(count)), *input, 0, false);
  }
  return input;
}

std::shared_ptr<MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(std::span<const float> weights) const {
  auto input = memoryOptimizer_->createAlignedArray(weightInputShape_, float32);
  // Surplus weights are cut off at the end and missing ones stay zero, so frames are never
  // resampled to fit the model.
  const auto count = std::min({input->count(), static_cast<std::size_t>(weightFrameCount_), weights.size()});
  if (count > 0) ANEMemoryOptimizer::optimizedCopy(weights.first(count), *input, 0, false);
  return input;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(
    const std::shared_ptr<MLMultiArray>& fbankFeatures, const std::shared_ptr<MLMultiArray>& weightsArray) const {
  const ZeroCopyDiarizerFeatureProvider input(
      {{fbankFeatureName, MLFeatureValue(fbankFeatures)}, {weightInputName, MLFeatureValue(weightsArray)}});
  const auto output = embeddingModel_->prediction(input);
  const auto embedding = output->multiArray(embeddingOutputName);
  if (embedding == nullptr) {
    throw OfflineDiarizationError::processingFailed(std::string("Embedding model missing ") + embeddingOutputName +
                                                    " output");
  }
  // The length follows the model's output and is not checked against an expected embedding size.
  std::vector<float> values(embedding->count());
  offline::readFloats(*embedding, 0, values.size(), values.data());
  return values;
}

// Takes the same route as real work, with FBANK output feeding the embedding model, so errors in
// either model surface here. The embedding itself is discarded.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
  // Nothing is written to this array; it counts as silence because new arrays start zeroed.
  const auto silence = memoryOptimizer_->createAlignedArray(fbankInputShape_, float32);
  const auto features = runFbankModel(silence);
  const std::vector<float> weights(static_cast<std::size_t>(weightFrameCount_), 0.0f);
  runEmbeddingModel(features, prepareWeightsInput(weights));
}

}  // namespace sonmark
