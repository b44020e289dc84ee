/*
 * Reads voice and lexicon JSON files, loading each under its byte limit, parsing it and checking
 * its shape. The two check functions run the same code and discard the result, so they throw where
 * a reader would. The lexicon check adds the full walk, because readLexiconFile alone looks only
 * at the top level.
 */
#include "Sonmark/TTS/TtsResourceFiles.h"

#include <nlohmann/json.hpp>

#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/TTS/TTSError.h"

namespace sonmark::TtsResourceFiles {

nlohmann::json readVoiceEmbeddingFile(const std::filesystem::path& file) {
  nlohmann::json json = nlohmann::json::parse(readModelFile(file, maximumVoiceEmbeddingBytes));
  if (!json.is_array() && !json.is_object()) {
    throw TTSError::processingFailed("Voice embedding file " + file.string() + " is not a JSON array or object");
  }
  return json;
}

nlohmann::json readLexiconFile(const std::filesystem::path& file) {
  nlohmann::json payload = nlohmann::json::parse(readModelFile(file, maximumLexiconBytes));
  if (!payload.is_object()) throw LexiconFormatError("the payload is not an object");
  return payload;
}

// Each word reaches `entry` once its own tokens have passed, but before later words are looked at.
// A payload {"lower": {"a": ["x"]}} calls `entry` for "a" and then throws because "caseSensitive"
// is missing, so a caller has to discard what it gathered when this throws.
void walkLexicon(const nlohmann::json& payload, const LexiconEntry& entry) {
  for (const bool caseSensitive : {false, true}) {
    const std::string key = caseSensitive ? "caseSensitive" : "lower";
    const auto member = payload.find(key);
    if (member == payload.end()) throw LexiconFormatError("key '" + key + "' not found");
    if (!member->is_object()) throw LexiconFormatError("'" + key + "' is not an object");
    for (auto it = member->begin(); it != member->end(); ++it) {
      if (!it.value().is_array()) throw LexiconFormatError("'" + key + "." + it.key() + "' is not an array");
      for (const auto& token : it.value()) {
        if (!token.is_string()) throw LexiconFormatError("'" + key + "." + it.key() + "' holds a non-string");
      }
      entry(caseSensitive, it.key(), it.value());
    }
  }
}

void checkVoiceEmbeddingFile(const std::filesystem::path& file) { readVoiceEmbeddingFile(file); }

void checkLexiconFile(const std::filesystem::path& file) {
  walkLexicon(readLexiconFile(file), [](bool, const std::string&, const nlohmann::json&) {});
}

}  // namespace sonmark::TtsResourceFiles
