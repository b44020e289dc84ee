/*
 * Loads unigram and bigram log probabilities from an ARPA text file and scores words with them.
 * The reader hands out trimmed lines from a chunked buffer, and the loader keeps the current
 * section heading to decide which table an entry goes to. Values are converted from base 10 to
 * natural logarithms on insertion, so scoring is just lookups and one addition.
 */
#include "Sonmark/Vocabulary/ARPALanguageModel.h"

#include <cstdlib>
#include <locale.h>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark {

namespace {

// A whole-field decimal number in the C locale, whatever the process locale is.
std::optional<float> parseNumber(const std::string& field) {
  // Created once and kept for the life of the process. Were creation to fail, the null value would
  // stay and every field would count as unparsable.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // An empty field needs its own test, because strtod_l would stop at its start, which is also its
  // end, and it would pass as 0.
  if (field.empty() || cLocale == static_cast<locale_t>(0)) return std::nullopt;
  char* end = nullptr;
  const double value = strtod_l(field.c_str(), &end, cLocale);
  // The whole field must be consumed: "-1.5x" stops at the x and is refused.
  if (end != field.c_str() + field.size()) return std::nullopt;
  return static_cast<float>(value);
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    const std::size_t start = position;
    while (position < line.size() && line[position] != ' ' && line[position] != '\t') ++position;
    if (position > start) out.push_back(line.substr(start, position - start));
  }
  return out;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// Line reader

std::optional<ARPALineReader> ARPALineReader::open(const std::filesystem::path& file) {
  // Only a regular file is opened: a FIFO would block the load and a device never end it.
  try {
    return ARPALineReader(openModelFileStream(file));
  } catch (const ModelFileError&) {
    return std::nullopt;
  }
}

ARPALineReader::ARPALineReader(ARPALineReader&& other) noexcept
    : fileHandle_(other.fileHandle_), buffer_(std::move(other.buffer_)), chunkSize_(other.chunkSize_), eof_(other.eof_) {
  // Only one reader may own the handle; without this both destructors would close it.
  other.fileHandle_ = nullptr;
}

ARPALineReader::~ARPALineReader() {
  if (fileHandle_ != nullptr) std::fclose(fileHandle_);  // an error from closing is of no use here
}

std::optional<ARPALineReader::Line> ARPALineReader::readLine() {
  std::size_t newline;
  // The buffer is searched before eof_ is looked at, so lines already buffered are still delivered
  // after the file has ended.
  while ((newline = buffer_.find('\n')) == std::string::npos && !eof_) {
    std::vector<char> chunk(chunkSize_);
    const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), fileHandle_);
    // A read error also yields zero bytes and is treated as the end of the file.
    if (read == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk.data(), read);
    }
  }
  std::string bytes;
  // The file has ended without a final line break: what is left is the last line, and the call
  // after it returns nothing. A blank line, in contrast, returns a Line with empty text, so it
  // does not end the caller's loop.
  if (newline == std::string::npos) {
    if (buffer_.empty()) return std::nullopt;
    bytes = std::move(buffer_);
    buffer_.clear();
  } else {
    bytes = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
  }
  const bool valid = unicode::isValidUtf8(bytes);
  const std::string text = valid ? bytes : unicode::replacingInvalidUtf8(bytes);
  return Line{std::string(unicode::trimmingBlanksAndLineBreaks(text)), valid};
}

// Model

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
  static const AppLogger logger("ARPALanguageModel");
  auto reader = ARPALineReader::open(file);
  if (!reader) throw ARPAError::cannotOpen(file.string());
  ARPALanguageModel model;
  std::string section;
  while (auto line = reader->readLine()) {
    const std::string& text = line->text;
    // A line that is not UTF-8 is skipped rather than ending the load early.
    if (!line->validUtf8) {
      logger.warning("Skipping malformed ARPA line: " + text);
      continue;
    }
    if (text.empty() || startsWith(text, "\\data\\")) continue;
    if (text == "\\end\\") break;
    // Any other heading becomes the section too, so entries under "\3-grams:" match neither table
    // below and are dropped.
    if (startsWith(text, "\\")) {
      section = text;
      continue;
    }
    // Count lines such as "ngram 1=5000" do not start with a number and would otherwise be logged
    // as malformed.
    if (startsWith(text, "ngram ")) continue;
    const auto parts = fields(text);
    const auto logProb = parts.empty() ? std::nullopt : parseNumber(parts[0]);
    if (!logProb) {
      logger.warning("Skipping malformed ARPA line: " + text);
      continue;
    }
    // A missing or unreadable back-off counts as 0, a factor of 1 in probability.
    auto backoffAt = [&](std::size_t index) {
      return index < parts.size() ? parseNumber(parts[index]).value_or(0.0f) : 0.0f;
    };
    if (section == "\\1-grams:" && parts.size() >= 2) {
      // A repeated word replaces its earlier entry. A listed -2 is stored as about -4.605.
      model.unigrams.insert_or_assign(parts[1], Entry{*logProb * log10ToNat, backoffAt(2) * log10ToNat});
    } else if (section == "\\2-grams:" && parts.size() >= 3) {
      model.bigrams[parts[1]].insert_or_assign(parts[2], Entry{*logProb * log10ToNat, backoffAt(3) * log10ToNat});
    }
  }
  return model;
}

// With no bigram for the pair, a previous word whose back-off is -0.5 and a word whose unigram is
// -4.0 give -4.5. An unlisted previous word adds 0, and an unlisted word takes unkLogProb in place
// of its unigram.
float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
  const std::string key(word);
  float backoff = 0.0f;
  if (prev) {
    const std::string previous(*prev);
    if (const auto pairs = bigrams.find(previous); pairs != bigrams.end()) {
      // A listed bigram is the complete answer; no back-off is added to it.
      if (const auto entry = pairs->second.find(key); entry != pairs->second.end()) return entry->second.logProb;
    }
    if (const auto entry = unigrams.find(previous); entry != unigrams.end()) backoff = entry->second.backoff;
  }
  const auto entry = unigrams.find(key);
  return backoff + (entry == unigrams.end() ? unkLogProb : entry->second.logProb);
}

}  // namespace sonmark
