#pragma once

// The Kokoro data files that TtsResourceDownloader fetches, read as Kokoro reads them: the
// readers and the check a download passes before it is kept share these, so that nothing is
// stored that the reader would refuse.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonmark::TtsResourceFiles {

// The largest files the readers take.
inline constexpr std::size_t maximumVoiceEmbeddingBytes = std::size_t{64} << 20;
inline constexpr std::size_t maximumLexiconBytes = std::size_t{512} << 20;

// A voice file: JSON whose top level is an array or an object. Throws ModelFileError, the JSON
// parser's error, or TTSError::processingFailed "Voice embedding file <path> is not a JSON array
// or object".
nlohmann::json readVoiceEmbeddingFile(const std::filesystem::path& file);

// What a lexicon file holds out of place; what() names it.
class LexiconFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lexicon payload: an object whose members "lower" and "caseSensitive" are objects of
// word -> array of token strings. Throws ModelFileError, the JSON parser's error or
// LexiconFormatError.
nlohmann::json readLexiconFile(const std::filesystem::path& file);

// Walks both members of a payload, "lower" first, handing each word with its checked token array
// to `entry`; throws LexiconFormatError at the first thing out of place.
using LexiconEntry = std::function<void(bool caseSensitive, const std::string& word, const nlohmann::json& tokens)>;
void walkLexicon(const nlohmann::json& payload, const LexiconEntry& entry);

// Whole-file checks for the downloads; they throw what the reader would.
void checkVoiceEmbeddingFile(const std::filesystem::path& file);
void checkLexiconFile(const std::filesystem::path& file);

}  // namespace sonmark::TtsResourceFiles
