#pragma once

// Checked reads of manifest keys, shared by the Granite manifests. Every key is required; a
// missing key or a value of the wrong type throws GraniteManifestDecodingError naming it.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteAsrManifest.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark::GraniteJson {

inline const nlohmann::json& required(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw GraniteManifestDecodingError("expected an object holding '" + std::string(key) + "'");
  const auto found = object.find(key);
  if (found == object.end()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' not found");
  return *found;
}

// Integral numbers only: 3 and 3.0, not 3.5.
inline int64_t integer(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = required(object, key);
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

inline double real(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = required(object, key);
  if (!value.is_number()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be a number");
  return value.get<double>();
}

inline std::string text(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = required(object, key);
  if (!value.is_string()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be a string");
  return value.get<std::string>();
}

inline std::vector<std::string> texts(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = required(object, key);
  if (!value.is_array()) throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be an array of strings");
  std::vector<std::string> result;
  for (const nlohmann::json& element : value) {
    if (!element.is_string()) {
      throw GraniteManifestDecodingError("key '" + std::string(key) + "' must be an array of strings");
    }
    result.push_back(element.get<std::string>());
  }
  return result;
}

// The JSON of a manifest's text; a parse error is a decoding error, as is a number past the
// range of a double, which the parser reports as out of range.
inline nlohmann::json parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    throw GraniteManifestDecodingError(error.what());
  }
}

// A manifest file decoded with Manifest::decode: manifestMissing when there is no file,
// invalidManifest when it cannot be read or decoded.
template <class Manifest>
Manifest readManifest(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) throw GraniteAsrError::manifestMissing(file);
  try {
    return Manifest::decode(readModelFile(file));
  } catch (const ModelFileError& error) {
    if (error.reason() == ModelFileError::Reason::missing) throw GraniteAsrError::manifestMissing(file);
    throw GraniteAsrError::invalidManifest(file, error.what());
  } catch (const GraniteManifestDecodingError& error) {
    throw GraniteAsrError::invalidManifest(file, error.what());
  }
}

}  // namespace sonmark::GraniteJson
