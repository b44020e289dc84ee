/*
 * Loads a recogniser bundle: it reads the manifest, brings each named package in through the
 * compiled-model cache, and checks the loaded models against the manifest before it returns them.
 * The frontend, encoder and decoder load as tasks while the optional projector and cached decoder
 * load on the calling thread. Those tasks refer to the manifest and the folder, so leaving early
 * has to wait for them. The final checks are what later code relies on when it picks feature names
 * by position. A lighter query tests only whether the needed packages are present on disk.
 */
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrModels.h"

#include <optional>
#include <vector>

#include "Sonmark/Foundation/SystemLogger.h"
#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using ModelTask = Task<std::shared_ptr<MLModel>>;

const SystemLogger& logger() {
  static const SystemLogger instance("CohereTranscribeAsrModels");
  return instance;
}

// One cache object serves the whole process and is built on first use. The callbacks only write
// log lines.
const CompiledModelCache& compiledModelCache() {
  static const CompiledModelCache cache({
      "CompiledCohereModels",
      true,
      true,
      {[](const fs::path& compiled) { logger().debug("Reusing compiled Cohere model at " + compiled.string()); },
       [](const std::string& package, const fs::path& compiled) {
         logger().info("Compiling Cohere package " + package + " into " + compiled.string());
       },
       [](const fs::path& compiled) { logger().info("Compiled Cohere package ready at " + compiled.string()); }},
      {},
  });
  return cache;
}

// Used by modelsExist when the manifest cannot be read and so cannot name the packages itself.
const std::vector<std::string> legacyRequiredFiles = {
    "coreml_manifest.json",
    "cohere_frontend.mlpackage",
    "cohere_encoder.mlpackage",
    "cohere_decoder_fullseq_masked.mlpackage",
    "cohere_cross_kv_projector.mlpackage",
    "cohere_decoder_cached.mlpackage",
};

bool itemExists(const fs::path& path) {
  std::error_code ignored;
  // This overload reports failure through the error code instead of throwing, so a path that
  // cannot be examined reads as absent.
  return fs::exists(path, ignored);
}

// The manifest names packages inside the bundle folder: a name that would lead elsewhere counts
// as missing.
bool isPlainFileName(const std::string& name) {
  // A slash is refused anywhere in the name: "sub/x" would leave the folder's top level, and with
  // an absolute path the join would drop the folder altogether.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

CohereTranscribeAsrManifest readManifest(const fs::path& manifestPath) {
  try {
    // A file that cannot be read and one that cannot be decoded end in the same error case, each
    // with its own reason in the message.
    return CohereTranscribeAsrManifest::decode(readModelFile(manifestPath));
  } catch (const ModelFileError& error) {
    throw CohereTranscribeAsrError::invalidManifest(manifestPath, error.what());
  } catch (const CohereManifestDecodingError& error) {
    throw CohereTranscribeAsrError::invalidManifest(manifestPath, error.what());
  }
}

std::shared_ptr<MLModel> loadPackage(const std::string& name, const fs::path& folder, MLComputeUnits units) {
  const fs::path package = folder / name;
  // The name is tested before the disk is touched, so a refused name is never looked up. The join
  // above only builds a path.
  if (!isPlainFileName(name) || !itemExists(package)) throw CohereTranscribeAsrError::modelNotFound(name);
  MLModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // The compiled copy goes under the folder's artifacts directory, with a name made from the
  // package path and the compute units.
  const fs::path compiled = CohereTranscribeAsrModels::compiledArtifactsDirectory(folder) /
                            CompiledModelCache::compiledModelName(package, units);
  logger().info("Loading Cohere package " + name + " from compiled cache " + compiled.string());
  return compiledModelCache().loadCompiledModel(package, compiled, configuration);
}

// Waits for the stage loads still running when the load leaves early, so none outlives the
// values it reads.
struct StageLoads {
  ModelTask frontend, encoder, decoder;
  ~StageLoads() {
    // The load tasks ignore their stop token, so cancelling does not cut short a load that has
    // begun. The wait is what keeps a task from using a destroyed manifest or folder path.
    for (const ModelTask* task : {&decoder, &encoder, &frontend}) {
      if (task->valid()) {
        task->cancel();
        task->wait();
      }
    }
  }
};

// Contract checks

[[noreturn]] void contractFailure(const std::string& detail) {
  // Since this never returns, callers can test a pointer, call it, and then use the pointer
  // without an else branch.
  throw CohereTranscribeAsrError::invalidModelContract(detail);
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // The separator goes in only once there is text before it: "a" and "b" give "a, b".
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string shapeText(const std::vector<int64_t>& shape) { return MLMultiArray::shapeDescription(shape); }

// A multi-array declared with dimensions: what a shape check and an output backing need.
bool isConstrainedMultiArray(const MLFeatureDescription& feature) {
  // The order matters: the constraint may be absent, so it is tested before its shape is read.
  return feature.type == MLFeatureType::multiArray && feature.multiArrayConstraint &&
         !feature.multiArrayConstraint->shape.empty();
}

void validateRequiredFeatureNames(const MLModel& model, const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs, const std::string& stage) {
  const auto& description = model.modelDescription();
  // Names are gathered before failing, so one message lists every missing input. Missing inputs
  // throw before the outputs are looked at, so the list is empty again by then and can serve both.
  std::vector<std::string> missing;
  for (const auto& name : inputs) {
    if (!description.input(name)) missing.push_back(name);
  }
  if (!missing.empty()) contractFailure(stage + " is missing manifest-declared inputs: " + joined(missing));
  for (const auto& name : outputs) {
    if (!description.output(name)) missing.push_back(name);
  }
  if (!missing.empty()) contractFailure(stage + " is missing manifest-declared outputs: " + joined(missing));
}

void validateMultiArrayShape(const MLModel& model, const std::string& name, const std::vector<int64_t>& expected,
                             const std::string& stage) {
  const MLFeatureDescription* feature = model.modelDescription().input(name);
  if (!feature) contractFailure(stage + " feature '" + name + "' is missing from the model description");
  if (!isConstrainedMultiArray(*feature)) {
    contractFailure(stage + " feature '" + name + "' is not a constrained MLMultiArray");
  }
  const auto& shape = feature->multiArrayConstraint->shape;
  // The comparison is exact, number of dimensions included: a shape of {480000} does not satisfy
  // {1, 480000}.
  if (shape != expected) {
    contractFailure(stage + " feature '" + name + "' has shape " + shapeText(shape) + ", expected " +
                    shapeText(expected));
  }
}

// Unlike the input check this compares no sizes; the output only has to declare its dimensions.
void validateOutputBackingFeature(const MLModel& model, const std::string& name, const std::string& stage) {
  const MLFeatureDescription* feature = model.modelDescription().output(name);
  if (!feature) contractFailure(stage + " output '" + name + "' is missing from the model description");
  if (!isConstrainedMultiArray(*feature)) {
    contractFailure(stage + " output '" + name + "' cannot be used with MLMultiArray output backing");
  }
}

// The positions and sizes the recogniser reads, so that nothing later indexes past a list or
// makes an empty cache.
void validateManifestLimits(const CohereTranscribeAsrManifest& manifest) {
  const auto atLeast = [](const std::string& stage, const char* what, std::size_t count, std::size_t needed) {
    // The noun takes an "s" unless the count is 1, as in "decoder lists 3 inputs, at least 4 are
    // needed" and "encoder lists 1 input, at least 2 are needed".
    if (count < needed) {
      contractFailure(stage + " lists " + std::to_string(count) + " " + what + (count == 1 ? "" : "s") +
                      ", at least " + std::to_string(needed) + " are needed");
    }
  };
  atLeast("frontend", "input", manifest.frontend.inputs.size(), 2);
  atLeast("frontend", "output", manifest.frontend.outputs.size(), 2);
  atLeast("encoder", "input", manifest.encoder.inputs.size(), 2);
  atLeast("encoder", "output", manifest.encoder.outputs.size(), 2);
  atLeast("decoder", "input", manifest.decoder.inputs.size(), 4);
  // Kept apart from the helper above, whose wording would not fit a minimum of one.
  if (manifest.decoder.outputs.empty()) contractFailure("decoder lists no outputs, at least 1 is needed");
  const auto positive = [](const std::string& what, int64_t value) {
    if (value < 1) contractFailure(what + " is " + std::to_string(value) + ", it must be at least 1");
  };
  positive("decoder_max_len", manifest.decoderMaxLen);
  // These sizes are checked for any manifest that declares a cached decoder; without one there is
  // nothing to test.
  if (const auto& cached = manifest.decoderCached) {
    positive("cached decoder num_layers", cached->numLayers);
    positive("cached decoder num_heads", cached->numHeads);
    positive("cached decoder head_dim", cached->headDim);
  }
}

void validateLoadedModelContracts(const CohereTranscribeAsrModels& models) {
  const auto& manifest = models.manifest;
  // Must come first: the checks below index the input lists at 0, 1 and 2 without a bounds test of
  // their own.
  validateManifestLimits(manifest);

  validateRequiredFeatureNames(*models.frontend, manifest.frontend.inputs, manifest.frontend.outputs, "frontend");
  validateMultiArrayShape(*models.frontend, manifest.frontend.inputs[0], {1, manifest.maxAudioSamples}, "frontend");
  validateMultiArrayShape(*models.frontend, manifest.frontend.inputs[1], {1}, "frontend");
  validateRequiredFeatureNames(*models.encoder, manifest.encoder.inputs, manifest.encoder.outputs, "encoder");
  validateRequiredFeatureNames(*models.decoder, manifest.decoder.inputs, manifest.decoder.outputs, "decoder");
  // Both inputs must have exactly the manifest's decoder length, so a decoder built for another
  // length is refused at load and not during the first transcription.
  validateMultiArrayShape(*models.decoder, manifest.decoder.inputs[1], {1, manifest.decoderMaxLen}, "decoder");
  validateMultiArrayShape(*models.decoder, manifest.decoder.inputs[2], {1, manifest.decoderMaxLen}, "decoder");

  // Each optional stage is checked only when its manifest entry and its model are both there.
  if (manifest.crossKVProjector && models.crossKVProjector) {
    validateRequiredFeatureNames(*models.crossKVProjector, manifest.crossKVProjector->inputs,
                                 manifest.crossKVProjector->outputs, "cross-kv projector");
  }
  if (manifest.decoderCached && models.cachedDecoder) {
    const auto& cached = *manifest.decoderCached;
    validateRequiredFeatureNames(*models.cachedDecoder, cached.inputs, cached.outputs, "cached decoder");
    validateOutputBackingFeature(*models.cachedDecoder, cached.logitsOutput, "cached decoder");
    // A missing cache output name is no contract failure. The bundle loads, and cached mode then
    // falls back to the full-sequence decoder.
    if (cached.cacheKOutput) validateOutputBackingFeature(*models.cachedDecoder, *cached.cacheKOutput, "cached decoder");
    if (cached.cacheVOutput) validateOutputBackingFeature(*models.cachedDecoder, *cached.cacheVOutput, "cached decoder");
  }
}

}  // namespace

CohereTranscribeAsrModels CohereTranscribeAsrModels::load(const fs::path& folder,
                                                          const CohereTranscribeComputeConfiguration& configuration) {
  const fs::path manifestPath = folder / manifestFile;
  // Tested apart from reading, so an absent manifest gets its own error case and is not reported
  // as invalid.
  if (!itemExists(manifestPath)) throw CohereTranscribeAsrError::manifestMissing(manifestPath);
  const CohereTranscribeAsrManifest manifest = readManifest(manifestPath);
  logger().info("Loading Cohere manifest [modelID=" + manifest.modelID +
                ", sampleRate=" + std::to_string(manifest.sampleRate) +
                ", decoderMaxLen=" + std::to_string(manifest.decoderMaxLen) +
                ", hasCachedDecoder=" + (manifest.decoderCached ? "true" : "false") +
                ", hasCrossKV=" + (manifest.crossKVProjector ? "true" : "false") + "]");

  const auto stage = [&](const CohereTranscribeStageMeta& meta, MLComputeUnits units) {
    // The task captures references to a stage entry inside the local manifest and to the caller's
    // folder, so both must outlive it.
    return ModelTask::run([&meta, &folder, units](std::stop_token) { return loadPackage(meta.package, folder, units); });
  };
  // Declared after the manifest and therefore destroyed before it: on an exception the waiting
  // destructor runs while the stage entries still exist.
  StageLoads loads;
  loads.frontend = stage(manifest.frontend, configuration.frontend);
  loads.encoder = stage(manifest.encoder, configuration.encoder);
  loads.decoder = stage(manifest.decoder, configuration.decoder);

  std::shared_ptr<MLModel> projector;
  std::shared_ptr<MLModel> cachedDecoder;
  // Runs here while the three tasks work. If this or the next load throws, the destructor of loads
  // holds the exception back until the tasks have ended.
  if (manifest.crossKVProjector) projector = loadPackage(manifest.crossKVProjector->package, folder, configuration.crossKV);
  // The cached decoder has no compute setting of its own and takes the decoder's.
  if (manifest.decoderCached) cachedDecoder = loadPackage(manifest.decoderCached->package, folder, configuration.decoder);

  // Collects the task results in the order frontend, encoder, decoder. The manifest is copied, not
  // moved, as it is const and the loads object outlives this line.
  CohereTranscribeAsrModels models{loads.frontend.value(), loads.encoder.value(), loads.decoder.value(),
                                   std::move(projector), std::move(cachedDecoder), manifest, configuration};
  // The last step before returning, so a bundle that breaks its contract throws and never reaches
  // the caller.
  validateLoadedModelContracts(models);
  return models;
}

CohereTranscribeAsrModels CohereTranscribeAsrModels::load(const fs::path& folder, MLComputeUnits computeUnits) {
  return load(folder, CohereTranscribeComputeConfiguration(computeUnits));
}

bool CohereTranscribeAsrModels::modelsExist(const fs::path& folder) {
  std::vector<std::string> required;
  try {
    const fs::path manifestPath = folder / manifestFile;
    if (!itemExists(manifestPath)) throw CohereTranscribeAsrError::manifestMissing(manifestPath);
    const auto manifest = readManifest(manifestPath);
    required = {manifest.frontend.package, manifest.encoder.package, manifest.decoder.package};
    if (manifest.crossKVProjector) required.push_back(manifest.crossKVProjector->package);
    if (manifest.decoderCached) required.push_back(manifest.decoderCached->package);
  } catch (...) {
    // A manifest that is missing or cannot be decoded does not throw out of this query. It
    // switches to the fixed list, which asks for the manifest file itself as well as the packages.
    required = legacyRequiredFiles;
  }
  for (const auto& name : required) {
    // Applies the same two tests as loadPackage, so a name refused there counts as absent here.
    // Only presence is tested: a damaged package is found when it is loaded.
    if (!isPlainFileName(name) || !itemExists(folder / name)) return false;
  }
  return true;
}

fs::path CohereTranscribeAsrModels::compiledArtifactsDirectory(const fs::path& folder) {
  // load asks this same function for its target directory, so the answer matches where its
  // compiled copies are kept.
  return compiledModelCache().artifactsDirectory(folder);
}

fs::path CohereTranscribeAsrModels::compiledModelURL(const fs::path& package, const fs::path& cacheRoot,
                                                     MLComputeUnits computeUnits) {
  return compiledModelCache().compiledModelURL(package, cacheRoot, computeUnits);
}

std::string CohereTranscribeAsrModels::fnv1a64(std::string_view text) { return CompiledModelCache::fnv1a64(text); }

}  // namespace sonmark
