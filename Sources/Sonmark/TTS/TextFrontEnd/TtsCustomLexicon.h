#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark {

// A user pronunciation dictionary: lines of "word = phonemes". Lookup tries the word as written,
// then lower-cased, then its normalised form. Keys compare by canonical equivalence (all keys
// are kept in NFC). Immutable once built.
class TtsCustomLexicon {
 public:
  using Tokens = std::vector<std::string>;
  using Entries = std::map<std::string, Tokens>;

  // The apostrophes that the normalised form writes as "'".
  static constexpr std::array<char32_t, 6> apostropheCharacters{U'\u0027', U'\u2019', U'\u02BC',
                                                                U'\u201B', U'\u2035', U'\u2032'};

  explicit TtsCustomLexicon(const Entries& entries = {});

  // Throws TTSError::processingFailed "Invalid lexicon format at line N: …" at the first bad line.
  static TtsCustomLexicon parse(std::string_view text);
  // Reads a UTF-8 file and parses it; a file that cannot be read throws its read error.
  static TtsCustomLexicon load(const std::filesystem::path& file);
  static TtsCustomLexicon empty() { return TtsCustomLexicon(); }

  // The other lexicon's entries added to these, replacing those of the same word.
  TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

  bool isEmpty() const { return entries_.empty(); }
  std::size_t count() const { return entries_.size(); }

  std::optional<Tokens> phonemes(std::string_view word) const;

  const Entries& entries() const { return entries_; }
  const Entries& lowercaseEntries() const { return lowercaseEntries_; }
  const Entries& normalizedEntries() const { return normalizedEntries_; }

  // Lower-cased, apostrophes unified, everything but letters, marks, decimal digits and "'" dropped.
  static std::string normalizeForLookup(std::string_view word);
  // Each non-white-space character is a token; each run of white space between two is " ".
  static Tokens parsePhonemes(std::string_view phonemes);

 private:
  Entries entries_;
  Entries lowercaseEntries_;
  Entries normalizedEntries_;
};

}  // namespace sonmark
