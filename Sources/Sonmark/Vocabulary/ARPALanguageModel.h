#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

class ARPAError : public Error {
 public:
  static ARPAError cannotOpen(const std::string& path) { return ARPAError("Cannot open ARPA file: " + path); }

 private:
  using Error::Error;
};

// A word unigram and bigram model read from an ARPA back-off file; higher orders are read past.
// Scores are natural logarithms. Immutable once loaded.
class ARPALanguageModel {
 public:
  struct Entry {
    float logProb = 0.0f;
    float backoff = 0.0f;
    bool operator==(const Entry&) const = default;
  };

  static constexpr float log10ToNat = 2.3025851f;
  static constexpr float unkLogProb = -23.026f;

  ARPALanguageModel() = default;

  // Throws ARPAError when the file cannot be opened or is not a regular file. Malformed lines
  // are logged and skipped.
  static ARPALanguageModel load(const std::filesystem::path& file);

  // ln P(word | prev): the bigram when listed, else prev's back-off plus the word's unigram.
  float score(std::string_view word, std::optional<std::string_view> prev = std::nullopt) const;

  std::unordered_map<std::string, Entry> unigrams;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;
};

// Reads a file line by line in chunks; lines are returned without surrounding white space and
// with ill-formed UTF-8 replaced by U+FFFD, along with whether they were well-formed.
class ARPALineReader {
 public:
  // Nothing when the file cannot be opened or is not a regular file.
  static std::optional<ARPALineReader> open(const std::filesystem::path& file);
  ARPALineReader(ARPALineReader&& other) noexcept;
  ARPALineReader& operator=(ARPALineReader&&) = delete;
  ~ARPALineReader();

  struct Line {
    std::string text;
    bool validUtf8;
  };
  std::optional<Line> readLine();

 private:
  explicit ARPALineReader(std::FILE* file) : fileHandle_(file) {}

  std::FILE* fileHandle_;
  std::string buffer_;
  std::size_t chunkSize_ = 65536;
  bool eof_ = false;
};

}  // namespace sonmark
