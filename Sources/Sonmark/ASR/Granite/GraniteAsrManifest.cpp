/*
 * Converts the bundle manifest between JSON and its structs. decode parses the text and passes it
 * to fromJson, which reads the top-level keys and then one GraniteWindowMeta per entry of
 * "windows". Both toJson methods write the same keys that the readers require, so their output can
 * be read back.
 */
#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"

#include "Sonmark/ASR/Granite/GraniteJson.h"


namespace sonmark {

using Json = nlohmann::json;
using namespace GraniteJson;

GraniteWindowMeta GraniteWindowMeta::fromJson(const Json& json) {
  // Filled by position, so the order must follow the member declarations. Two swapped integers,
  // such as samples and frames, would still compile.
  return {integer(json, "seconds"),  integer(json, "samples"), integer(json, "frames"), integer(json, "bpe_frames"),
          text(json, "package"),     texts(json, "inputs"),    texts(json, "outputs")};
}

Json GraniteWindowMeta::toJson() const {
  return {{"seconds", seconds}, {"samples", samples}, {"frames", frames}, {"bpe_frames", bpeFrames},
          {"package", package}, {"inputs", inputs},   {"outputs", outputs}};
}

GraniteAsrManifest GraniteAsrManifest::fromJson(const Json& json) {
  GraniteAsrManifest manifest;
  manifest.modelID = text(json, "model_id");
  manifest.sampleRate = integer(json, "sample_rate");
  manifest.nFFT = integer(json, "n_fft");
  manifest.winLength = integer(json, "win_length");
  manifest.hopLength = integer(json, "hop_length");
  manifest.nMels = integer(json, "n_mels");
  manifest.featureFramesPerSecond = integer(json, "feature_frames_per_second");
  manifest.bpePoolingWindow = integer(json, "bpe_pooling_window");
  manifest.defaultWindowSeconds = integer(json, "default_window_seconds");
  manifest.defaultOverlapSeconds = real(json, "default_overlap_seconds");
  manifest.speedWindowSeconds = integer(json, "speed_window_seconds");
  manifest.speedOverlapSeconds = real(json, "speed_overlap_seconds");
  manifest.melFilters = text(json, "mel_filters");
  manifest.tokenizer = text(json, "tokenizer");
  const Json& windows = required(json, "windows");
  // Checked first because items() also walks an array, where it would hand out the indices "0",
  // "1" as window keys.
  if (!windows.is_object()) throw GraniteManifestDecodingError("key 'windows' must be an object");
  for (const auto& [key, entry] : windows.items()) {
    try {
      manifest.windows.emplace(key, GraniteWindowMeta::fromJson(entry));
    } catch (const GraniteManifestDecodingError& error) {
      // Rethrown with the window's key in front, since the inner message names only the key inside
      // the entry and several windows share those names.
      throw GraniteManifestDecodingError("window '" + key + "': " + error.what());
    }
  }
  return manifest;
}

GraniteAsrManifest GraniteAsrManifest::decode(std::string_view text) { return fromJson(parse(text)); }

Json GraniteAsrManifest::toJson() const {
  // Starts as an object so that a manifest without windows writes {} and not null, which fromJson
  // would refuse.
  Json windowsJson = Json::object();
  for (const auto& [key, window] : windows) windowsJson[key] = window.toJson();
  return {{"model_id", modelID},
          {"sample_rate", sampleRate},
          {"n_fft", nFFT},
          {"win_length", winLength},
          {"hop_length", hopLength},
          {"n_mels", nMels},
          {"feature_frames_per_second", featureFramesPerSecond},
          {"bpe_pooling_window", bpePoolingWindow},
          {"default_window_seconds", defaultWindowSeconds},
          {"default_overlap_seconds", defaultOverlapSeconds},
          {"speed_window_seconds", speedWindowSeconds},
          {"speed_overlap_seconds", speedOverlapSeconds},
          {"mel_filters", melFilters},
          {"tokenizer", tokenizer},
          {"windows", windowsJson}};
}

// Has to match the keys in the manifest file exactly, as windows are looked up by this text.
std::string GraniteAsrManifest::windowKey(int64_t seconds) { return std::to_string(seconds) + "s"; }

}  // namespace sonmark
