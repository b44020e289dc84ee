/*
 * Reads the bundle's JSON manifest into structs, writes it back, and uses it to load or look for
 * the model packages in a folder. load goes from the manifest to the tokenizer and then to the
 * three models, while modelsExist decodes the same manifest but only tests paths. featureManifest
 * translates the result for the feature extractor, which is built from the other manifest type.
 * The JSON keys are spelled out in both the reading and the writing functions and have to stay
 * equal in each pair.
 */
#include "Sonmark/ASR/Granite/GranitePlusAsrModels.h"

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteAsrModels.h"
#include "Sonmark/ASR/Granite/GraniteJson.h"
#include "Sonmark/Foundation/SystemLogger.h"

namespace sonmark {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace GraniteJson;

namespace {

const SystemLogger& logger() {
  static const SystemLogger instance("GranitePlusAsrModels");
  return instance;
}

}  // namespace

GranitePlusAudioWindowMeta GranitePlusAudioWindowMeta::fromJson(const Json& json) {
  // Values are assigned by position, in the order the struct declares its fields. Swapping two
  // integer fields there without changing this list would still compile and mix up their values.
  return {integer(json, "seconds"), integer(json, "samples"), integer(json, "frames"), integer(json, "audio_tokens"),
          text(json, "package"),    texts(json, "inputs"),    texts(json, "outputs")};
}

Json GranitePlusAudioWindowMeta::toJson() const {
  return {{"seconds", seconds}, {"samples", samples}, {"frames", frames}, {"audio_tokens", audioTokens},
          {"package", package}, {"inputs", inputs},   {"outputs", outputs}};
}

GranitePlusManifest GranitePlusManifest::fromJson(const Json& json) {
  GranitePlusManifest m;
  m.modelID = text(json, "model_id");
  m.sampleRate = integer(json, "sample_rate");
  m.nFFT = integer(json, "n_fft");
  m.winLength = integer(json, "win_length");
  m.hopLength = integer(json, "hop_length");
  m.nMels = integer(json, "n_mels");
  m.featureFramesPerSecond = integer(json, "feature_frames_per_second");
  m.melFilters = text(json, "mel_filters");
  m.tokenizer = text(json, "tokenizer");
  m.tokenEmbeddingPackage = text(json, "token_embedding_package");
  m.languageModelPackage = text(json, "language_model_package");
  m.maxSequenceLength = integer(json, "max_sequence_length");
  m.maxQueryLength = integer(json, "max_query_length");
  m.audioTokenID = integer(json, "audio_token_id");
  m.eosTokenID = integer(json, "eos_token_id");
  m.defaultWindowSeconds = integer(json, "default_window_seconds");
  const Json& windows = required(json, "windows");
  // items() also walks an array, with the indices as keys, so without this check a list would be
  // taken as windows named "0", "1" and so on.
  if (!windows.is_object()) throw GraniteManifestDecodingError("key 'windows' must be an object");
  for (const auto& [key, entry] : windows.items()) {
    try {
      m.windows.emplace(key, GranitePlusAudioWindowMeta::fromJson(entry));
    } catch (const GraniteManifestDecodingError& error) {
      // The inner error knows the key but not the window it belongs to; the prefix adds it, as in
      // "window '30s': ...".
      throw GraniteManifestDecodingError("window '" + key + "': " + error.what());
    }
  }
  return m;
}

GranitePlusManifest GranitePlusManifest::decode(std::string_view text) { return fromJson(parse(text)); }

Json GranitePlusManifest::toJson() const {
  // Starting from an explicit object makes an empty map serialise as {} and not as null, which
  // fromJson would reject.
  Json windowsJson = Json::object();
  for (const auto& [key, window] : windows) windowsJson[key] = window.toJson();
  // A braced list whose entries are all pairs starting with a string becomes a JSON object, not an
  // array.
  return {{"model_id", modelID},
          {"sample_rate", sampleRate},
          {"n_fft", nFFT},
          {"win_length", winLength},
          {"hop_length", hopLength},
          {"n_mels", nMels},
          {"feature_frames_per_second", featureFramesPerSecond},
          {"mel_filters", melFilters},
          {"tokenizer", tokenizer},
          {"token_embedding_package", tokenEmbeddingPackage},
          {"language_model_package", languageModelPackage},
          {"max_sequence_length", maxSequenceLength},
          {"max_query_length", maxQueryLength},
          {"audio_token_id", audioTokenID},
          {"eos_token_id", eosTokenID},
          {"default_window_seconds", defaultWindowSeconds},
          {"windows", windowsJson}};
}

// Fills a local bundle step by step and returns it at the end, so a throw on the way hands the
// caller no half-loaded models.
GranitePlusAsrModels GranitePlusAsrModels::load(const fs::path& folder, MLComputeUnits computeUnits) {
  GranitePlusAsrModels models;
  models.manifest = GraniteJson::readManifest<GranitePlusManifest>(folder / manifestFile);
  models.tokenizer = std::make_shared<const GraniteTokenizer>(folder);
  const std::string key = GraniteAsrManifest::windowKey(models.manifest.defaultWindowSeconds);
  const auto window = models.manifest.windows.find(key);
  // Checked before the first package is loaded, so a manifest without its default window fails
  // early, before the costly model loads.
  if (window == models.manifest.windows.end()) throw GraniteAsrError::modelNotFound("Granite Plus window " + key);
  // Only the default window's encoder is loaded; transcribeDetailed looks up the same key, so its
  // window sizes describe this model.
  models.audioModel = GraniteAsrModels::loadPackage(window->second.package, folder, computeUnits);
  models.tokenEmbeddingModel = GraniteAsrModels::loadPackage(models.manifest.tokenEmbeddingPackage, folder, computeUnits);
  models.languageModel = GraniteAsrModels::loadPackage(models.manifest.languageModelPackage, folder, computeUnits);
  // Kept because the feature extractor is later built from this directory as well.
  models.modelDirectory = folder;
  models.computeUnits = computeUnits;
  logger().info("Loaded Granite Plus CoreML models from " + folder.string());
  return models;
}

// Asks for more than load does in one respect: the packages of all listed windows must be present,
// not just the default one. It opens no model, so true does not promise that load will succeed.
bool GranitePlusAsrModels::modelsExist(const fs::path& folder) {
  GranitePlusManifest manifest;
  try {
    manifest = GranitePlusManifest::decode(readModelFile(folder / manifestFile));
  } catch (const std::exception&) {
    return false;
  }
  // This overload of exists reports file system errors through the code instead of throwing, and
  // returns false for them, so a path that cannot be examined counts as absent.
  std::error_code ignored;
  for (const std::string& name : {manifest.melFilters, manifest.tokenizer, manifest.tokenEmbeddingPackage,
                                  manifest.languageModelPackage}) {
    if (!fs::exists(folder / name, ignored)) return false;
  }
  for (const auto& [key, window] : manifest.windows) {
    if (!fs::exists(folder / window.package, ignored)) return false;
  }
  return true;
}

// Copies the audio settings one to one and fills the fields this manifest has no value for with
// constants.
GraniteAsrManifest GranitePlusAsrModels::featureManifest() const {
  GraniteAsrManifest m;
  m.modelID = manifest.modelID;
  m.sampleRate = manifest.sampleRate;
  m.nFFT = manifest.nFFT;
  m.winLength = manifest.winLength;
  m.hopLength = manifest.hopLength;
  m.nMels = manifest.nMels;
  m.featureFramesPerSecond = manifest.featureFramesPerSecond;
  m.bpePoolingWindow = 4;
  m.defaultWindowSeconds = manifest.defaultWindowSeconds;
  // Overlap is zero here because the manager cuts the audio itself, with its own overlap constant,
  // and passes the extractor one window at a time.
  m.defaultOverlapSeconds = 0.0;
  // This manifest names a single default window, so the speed setting repeats it.
  m.speedWindowSeconds = manifest.defaultWindowSeconds;
  m.speedOverlapSeconds = 0.0;
  m.melFilters = manifest.melFilters;
  m.tokenizer = manifest.tokenizer;
  for (const auto& [key, window] : manifest.windows) {
    // Positional again: the order must follow the field order of GraniteWindowMeta. Map keys are
    // kept, so a window is found under the same key in both manifests.
    m.windows.emplace(key, GraniteWindowMeta{window.seconds, window.samples, window.frames, window.audioTokens,
                                             window.package, window.inputs, window.outputs});
  }
  return m;
}

}  // namespace sonmark
