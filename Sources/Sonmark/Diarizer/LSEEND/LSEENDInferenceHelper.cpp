/*
 * Loads an LS-EEND step model with its metadata and runs it one frame at a time for the sessions
 * it creates. The recurrent state is not kept here: a caller passes it to predictStep and gets the
 * following state back with the logits. The input arrays are shared, so a lock lets one step run
 * at a time. State names, shapes, arrays and output names are matched by index alone and must keep
 * one order. Models that are not yet compiled are loaded through an on-disk cache.
 */
#include "Sonmark/Diarizer/LSEEND/LSEENDInferenceHelper.h"

#include <algorithm>

#include "Sonmark/Diarizer/LSEEND/LSEENDStreamingSession.h"
#include "Sonmark/Foundation/ANEMemoryUtils.h"
#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/ModelDownload/ModelFingerprint.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& stateNames() { return LSEENDStateShapes::names(); }

// Copies element by position rather than as one block, because the source may be laid out with
// different strides from the new array.
std::shared_ptr<MLMultiArray> alignedCopy(const MLMultiArray& source) {
  auto copy = ANEMemoryUtils::createAlignedArray(source.shape(), MLMultiArrayDataType::float32, false);
  ANEMemoryUtils::strideAwareCopy(source, *copy);
  return copy;
}

}  // namespace

// Gives the result arrays of its own, so later writes to one state do not show in the other. Each
// slot must already hold an array, as it is dereferenced unchecked.
LSEENDModelState LSEENDModelState::copy() const {
  LSEENDModelState result;
  for (std::size_t i = 0; i < arrays.size(); ++i) result.arrays[i] = alignedCopy(*arrays[i]);
  return result;
}

// Construction

std::shared_ptr<LSEENDInferenceHelper> LSEENDInferenceHelper::create(const LSEENDModelDescriptor& descriptor,
                                                                    MLComputeUnits computeUnits) {
  // createSession calls shared_from_this, which works only on an object owned by a shared_ptr;
  // creating the helper here ensures that.
  return std::shared_ptr<LSEENDInferenceHelper>(new LSEENDInferenceHelper(descriptor, computeUnits));
}

LSEENDInferenceHelper::LSEENDInferenceHelper(const LSEENDModelDescriptor& descriptor, MLComputeUnits computeUnits)
    : descriptor_(descriptor), computeUnits_(computeUnits) {
  // A file that cannot be read fails with the file's own error, as text that does not decode
  // fails with the decoder's.
  metadata_ = LSEENDModelMetadata::fromJsonText(readModelFile(descriptor.metadataPath));
  // Must come before the sizes are resolved and the arrays are allocated, since both rely on the
  // metadata.
  metadata_.validate();
  featureConfig_ = LSEENDFeatureConfig(metadata_);
  targetSampleRate_ = metadata_.resolvedSampleRate();
  modelFrameHz_ = metadata_.frameHz;
  streamingLatencySeconds_ = metadata_.streamingLatencySeconds();
  decodeMaxSpeakers_ = metadata_.maxNspks;
  melSpectrogram_ = makeLSEENDSpectrogram(featureConfig_);

  MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  model_ = loadModel(descriptor.modelPath, configuration);

  frameArray_ = memoryOptimizer_.createAlignedArray({1, 1, metadata_.inputDim}, MLMultiArrayDataType::float32);
  ingestArray_ = memoryOptimizer_.createAlignedArray({1}, MLMultiArrayDataType::float32);
  decodeArray_ = memoryOptimizer_.createAlignedArray({1}, MLMultiArrayDataType::float32);
  // Built in the order of stateNames(), so that output i in predictStep is the next value of state
  // i.
  for (const auto& name : stateNames()) outputNames_.push_back(name + "_out");

  logger_.info("Loaded LS-EEND variant " + descriptor.variant.description() + " @ " + descriptor.modelPath.string());
}

LSEENDInferenceHelper::~LSEENDInferenceHelper() = default;

std::shared_ptr<LSEENDStreamingSession> LSEENDInferenceHelper::createSession(
    int64_t inputSampleRate, std::shared_ptr<AudioMelSpectrogram> melSpectrogram) {
  // Without a spectrogram of its own a session gets the helper's. Its scratch allows one call at a
  // time and stepLock_ does not cover it, so sessions that run in parallel need separate ones.
  return std::shared_ptr<LSEENDStreamingSession>(new LSEENDStreamingSession(
      shared_from_this(), inputSampleRate, melSpectrogram ? std::move(melSpectrogram) : melSpectrogram_));
}

// Steps

LSEENDModelState LSEENDInferenceHelper::initialState() {
  LSEENDModelState state;
  for (std::size_t i = 0; i < state.arrays.size(); ++i) {
    // Uses the same shapes that predictStep demands of the model's outputs, so first and later
    // states are interchangeable as inputs.
    state.arrays[i] = memoryOptimizer_.createAlignedArray(metadata_.stateShapes.shape(i), MLMultiArrayDataType::float32);
  }
  return state;
}

// Leaves the caller's state arrays unwritten and returns the new state separately, so a caller can
// keep an earlier state and step from it again.
LSEENDStepOutput LSEENDInferenceHelper::predictStep(std::span<const float> frame, const LSEENDModelState& state,
                                                    float ingest, float decode) {
  // The inputs below are shared by every session of this engine.
  std::lock_guard lock(stepLock_);
  // A longer frame is cut and a shorter one padded: 300 values for an input of 345 leave 45 zeros.
  // Without the fill, those places would still hold the previous step's values.
  const std::size_t width = std::min(frame.size(), frameArray_->count());
  float* frameValues = frameArray_->float32Pointer();
  std::copy_n(frame.begin(), width, frameValues);
  std::fill(frameValues + width, frameValues + frameArray_->count(), 0.0f);
  ingestArray_->setFloat(0, ingest);
  decodeArray_->setFloat(0, decode);

  MLDictionaryFeatureProvider inputs;
  inputs.set("frame", MLFeatureValue(frameArray_));
  for (std::size_t i = 0; i < state.arrays.size(); ++i) inputs.set(stateNames()[i], MLFeatureValue(state.arrays[i]));
  inputs.set("ingest", MLFeatureValue(ingestArray_));
  inputs.set("decode", MLFeatureValue(decodeArray_));
  const auto outputs = model_->prediction(inputs);

  LSEENDStepOutput result;
  const auto logits = outputs->multiArray("full_logits");
  if (!logits) throw LSEENDError::missingFeature("full_logits");
  const auto needed = static_cast<std::size_t>(metadata_.fullOutputDim);
  // Extra values are tolerated and ignored; too few would make the loop below read past the end.
  if (logits->count() < needed) {
    throw LSEENDError::modelPredictionFailed("full_logits holds " + std::to_string(logits->count()) + " values, " +
                                             std::to_string(needed) + " are needed.");
  }
  result.fullLogits.resize(needed);
  for (std::size_t i = 0; i < needed; ++i) result.fullLogits[i] = logits->floatAt(i);

  for (std::size_t i = 0; i < outputNames_.size(); ++i) {
    const auto output = outputs->multiArray(outputNames_[i]);
    if (!output) throw LSEENDError::missingFeature(outputNames_[i]);
    const auto& expected = metadata_.stateShapes.shape(i);
    // Checked exactly, unlike the logits, because this array is fed back as an input on the next
    // step.
    if (output->shape() != expected) {
      throw LSEENDError::modelPredictionFailed(outputNames_[i] + " has shape " +
                                               MLMultiArray::shapeDescription(output->shape()) + ", the state " +
                                               stateNames()[i] + " has " + MLMultiArray::shapeDescription(expected) + ".");
    }
    // Copies into a fresh float32 array, so the returned state does not depend on the model's
    // output object.
    result.state.arrays[i] = memoryOptimizer_.createAlignedArray(output->shape(), MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(*output, *result.state.arrays[i]);
  }
  return result;
}

// Compiled-model cache

namespace {

constexpr const char* kCompiledCacheFolder = "LS-EENDCompiledModels";

// The entry of a model to compile: <stem>-<fingerprint>.mlmodelc in the cache root, created.
fs::path compiledEntry(const fs::path& model) {
  fs::path root = Folders::caches();
  // Falls back to the temporary folder when the platform reports no cache folder.
  if (root.empty()) root = Folders::temporary();
  root /= kCompiledCacheFolder;
  fs::create_directories(root);
  const std::string stem = fs::path(CompiledModelCache::lastComponent(model)).stem().string();
  // With the fingerprint in the name, a model whose fingerprint changes gets a new entry instead
  // of being served the old compiled one.
  return root / (stem + "-" + modelFingerprint(model) + ".mlmodelc");
}

// Lock and staging on: a concurrent creator waits, an interrupted copy never stands at the entry.
const CompiledModelCache& compiledModelCache() {
  static const CompiledModelCache cache = [] {
    // Static because the callback below uses it without capturing it, long after this initialiser
    // has returned.
    static const AppLogger logger("LSEENDInference");
    CompiledModelCache::Options options;
    options.family = kCompiledCacheFolder;
    options.messages.rebuilding = [](const fs::path& compiled, const std::string& reason) {
      logger.warning("Compiling the LS-EEND model again: the compiled model at " + compiled.string() +
                     " does not load: " + reason);
    };
    return CompiledModelCache(std::move(options));
  }();
  return cache;
}

}  // namespace

fs::path LSEENDInferenceHelper::compiledModelURL(const fs::path& model) {
  // A model that is already compiled is used where it stands and never enters the cache, so no
  // fingerprint is computed for it.
  if (model.extension() == ".mlmodelc") return model;
  return compiledModelCache().compiledModel(model, compiledEntry(model));
}

std::shared_ptr<MLModel> LSEENDInferenceHelper::loadModel(const fs::path& model,
                                                          const MLModelConfiguration& configuration) {
  // Applies the same test as compiledModelURL, so a path returned by that method with the
  // .mlmodelc extension loads directly.
  if (model.extension() == ".mlmodelc") return MLModel::load(model, configuration);
  return compiledModelCache().loadCompiledModel(model, compiledEntry(model), configuration);
}

}  // namespace sonmark
