#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"

#include <cmath>
#include <limits>

namespace sonmark {

namespace {

using Json = nlohmann::json;

const Json& required(const Json& object, const char* key) {
  if (!object.is_object()) throw GraniteManifestDecodingError("expected an object holding '" + std::string(key) + "'");
  const auto found = object.find(key);
  if (found == object.end()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' not found");
  return *found;
}

// Integral numbers only: 3 and 3.0, not 3.5.
int64_t integer(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value.get<int64_t>();
  } else if (value.is_number_integer()) {
    return value.get<int64_t>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && std::abs(number) < 9.2e18) return static_cast<int64_t>(number);
  }
  throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be an integer");
}

double real(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_number()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be a number");
  return value.get<double>();
}

std::string text(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_string()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be a string");
  return value.get<std::string>();
}

std::vector<std::string> texts(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_array()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be an array of strings");
  std::vector<std::string> result;
  for (const Json& element : value) {
    if (!element.is_string()) {
      throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be an array of strings");
    }
    result.push_back(element.get<std::string>());
  }
  return result;
}

}  // namespace

GraniteWindowMeta GraniteWindowMeta::fromJson(const Json& json) {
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
  if (!windows.is_object()) throw GraniteManifestDecodingError("key 'windows' must be an object");
  for (const auto& [key, entry] : windows.items()) {
    try {
      manifest.windows.emplace(key, GraniteWindowMeta::fromJson(entry));
    } catch (const GraniteManifestDecodingError& error) {
      throw GraniteManifestDecodingError("window '" + key + "': " + error.what());
    }
  }
  return manifest;
}

GraniteAsrManifest GraniteAsrManifest::decode(std::string_view text) {
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw GraniteManifestDecodingError(error.what());
  }
  return fromJson(json);
}

Json GraniteAsrManifest::toJson() const {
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

std::string GraniteAsrManifest::windowKey(int64_t seconds) { return std::to_string(seconds) + "s"; }

}  // namespace sonmark
