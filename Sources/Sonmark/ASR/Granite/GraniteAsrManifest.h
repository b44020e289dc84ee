#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark {

// A manifest that does not decode: a key missing, a value of the wrong type, or no JSON at all.
class GraniteManifestDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One window model of a Granite NAR bundle. Every key is required.
struct GraniteWindowMeta {
  int64_t seconds = 0;
  int64_t samples = 0;
  // Encoder frames the model takes.
  int64_t frames = 0;
  // Output positions of the model.
  int64_t bpeFrames = 0;
  // File name of the window's package in the model folder.
  std::string package;
  // Features first, mask second.
  std::vector<std::string> inputs;
  // Token ids first, their count second.
  std::vector<std::string> outputs;

  static GraniteWindowMeta fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
  bool operator==(const GraniteWindowMeta&) const = default;
};

// "granite_manifest.json": the front end and the window models of a Granite NAR bundle. Every
// key is required; there are no defaults.
struct GraniteAsrManifest {
  std::string modelID;
  int64_t sampleRate = 0;
  int64_t nFFT = 0;
  int64_t winLength = 0;
  int64_t hopLength = 0;
  int64_t nMels = 0;
  int64_t featureFramesPerSecond = 0;
  int64_t bpePoolingWindow = 0;
  int64_t defaultWindowSeconds = 0;
  double defaultOverlapSeconds = 0;
  int64_t speedWindowSeconds = 0;
  double speedOverlapSeconds = 0;
  // File name of the mel filter bank, relative to the model folder.
  std::string melFilters;
  // Path of the tokenizer file relative to the model folder; read only by the presence check.
  std::string tokenizer;
  // By window key: whole seconds followed by "s" ("35s").
  std::map<std::string, GraniteWindowMeta> windows;

  // Throws GraniteManifestDecodingError naming the key.
  static GraniteAsrManifest fromJson(const nlohmann::json& json);
  // Parses the text first; a parse error is a decoding error too.
  static GraniteAsrManifest decode(std::string_view text);
  nlohmann::json toJson() const;

  // "35s" for 35.
  static std::string windowKey(int64_t seconds);
  bool operator==(const GraniteAsrManifest&) const = default;
};

}  // namespace sonmark
