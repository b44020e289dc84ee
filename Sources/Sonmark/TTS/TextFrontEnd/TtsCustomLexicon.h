#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

  // The three maps, each built afresh by the call: the lexicon keeps its entries packed.
  Entries entries() const;
  Entries lowercaseEntries() const;
  Entries normalizedEntries() const;

  // Lower-cased, apostrophes unified, everything but letters, marks, decimal digits and "'" dropped.
  static std::string normalizeForLookup(std::string_view word);
  // Each non-white-space character is a token; each run of white space between two is " ".
  static Tokens parsePhonemes(std::string_view phonemes);

 private:
  class Builder;

  // A word and its tokens stand together in `store_`: the word's bytes, then each token as its
  // length (7 bits a byte, low bits first) and its bytes. One string per token and a map node
  // per word in three maps took about 120 times the size of the file they came from. Offsets
  // are 32 bits, and a lexicon past 4 GiB throws std::length_error; a file is read only up to
  // 256 MiB.
  struct Entry {
    std::uint32_t offset = 0;
    std::uint32_t keyBytes : 30 = 0;
    // Whether the word is its own lower-case or normalised form, and so that map's entry for it.
    std::uint32_t isLowercase : 1 = 0;
    std::uint32_t isNormalized : 1 = 0;
    std::uint32_t tokenBytes = 0;
  };
  // A lower-case or normalised form, in `forms_`, that no word is, with the entry chosen for it.
  struct DerivedKey {
    std::uint32_t offset = 0;
    std::uint32_t keyBytes = 0;
    std::uint32_t entry = 0;
  };
  enum class Form { lowercase, normalized };

  static Builder parsedEntries(std::string_view text);

  std::string_view key(const Entry& entry) const;
  std::string_view key(const DerivedKey& derived) const;
  Tokens tokens(const Entry& entry) const;
  const Entry* find(std::string_view key) const;
  // The entry that the lower-case or normalised map holds under `key`.
  const Entry* findDerived(std::string_view key, Form form) const;
  Entries derivedEntries(Form form) const;
  const std::vector<DerivedKey>& derivedKeys(Form form) const;
  static bool isOwnForm(const Entry& entry, Form form);

  std::string store_;
  std::string forms_;
  std::vector<Entry> entries_;  // by word, in byte order
  std::vector<DerivedKey> lowercaseKeys_;
  std::vector<DerivedKey> normalizedKeys_;
};

}  // namespace sonmark
