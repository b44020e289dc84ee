#include "Sonmark/TTS/TextFrontEnd/TtsCustomLexicon.h"

#include <algorithm>

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/TTS/TTSError.h"

namespace sonmark {

namespace {

struct Candidate {
  std::string key;
  const TtsCustomLexicon::Tokens* phonemes;
  bool isCanonical;
};

// For each derived key: the canonical words when there are any, else all; the first by scalar
// order of the NFC keys (UTF-8 byte order is scalar order).
TtsCustomLexicon::Entries chooseEntries(std::map<std::string, std::vector<Candidate>>& candidates) {
  TtsCustomLexicon::Entries chosen;
  for (auto& [derived, list] : candidates) {
    const bool anyCanonical = std::any_of(list.begin(), list.end(), [](const auto& c) { return c.isCanonical; });
    const Candidate* best = nullptr;
    for (const auto& candidate : list) {
      if (anyCanonical && !candidate.isCanonical) continue;
      if (best == nullptr || candidate.key < best->key) best = &candidate;
    }
    chosen.emplace(derived, *best->phonemes);
  }
  return chosen;
}

std::string lowercasedKey(std::string_view word) { return unicode::nfc(unicode::lowercased(word)); }

[[noreturn]] void formatError(std::size_t line, const std::string& problem) {
  throw TTSError::processingFailed("Invalid lexicon format at line " + std::to_string(line) + ": " + problem);
}

// Every line-break character ends a line, so CR LF leaves an empty line between.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = unicode::decodeScalar(text, i);
    if (unicode::isLineBreak(decoded.scalar)) {
      lines.push_back(text.substr(start, i - start));
      start = i + decoded.length;
    }
    i += decoded.length;
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

TtsCustomLexicon::TtsCustomLexicon(const Entries& entries) {
  for (const auto& [word, tokens] : entries) entries_[unicode::nfc(word)] = tokens;
  std::map<std::string, std::vector<Candidate>> lower;
  std::map<std::string, std::vector<Candidate>> normalized;
  for (const auto& [word, tokens] : entries_) {
    std::string lowerKey = lowercasedKey(word);
    lower[lowerKey].push_back({word, &tokens, lowerKey == word});
    std::string normalizedKey = normalizeForLookup(word);
    if (!normalizedKey.empty()) normalized[normalizedKey].push_back({word, &tokens, normalizedKey == word});
  }
  lowercaseEntries_ = chooseEntries(lower);
  normalizedEntries_ = chooseEntries(normalized);
}

TtsCustomLexicon TtsCustomLexicon::parse(std::string_view text) {
  Entries entries;
  const auto lines = splitLines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::size_t lineNumber = index + 1;
    const std::string_view line = unicode::trimmingBlanks(lines[index]);
    if (line.empty()) continue;
    if (line.front() == '#' && unicode::characters(line).front() == "#") continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) formatError(lineNumber, "missing '=' separator");
    const std::string_view word = unicode::trimmingBlanks(line.substr(0, equals));
    if (word.empty()) formatError(lineNumber, "empty word");
    const std::string_view phonemes = unicode::trimmingBlanks(line.substr(equals + 1));
    if (phonemes.empty()) formatError(lineNumber, "empty phonemes for '" + std::string(word) + "'");
    entries[unicode::nfc(word)] = parsePhonemes(phonemes);
  }
  return TtsCustomLexicon(entries);
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& file) {
  const std::string text = readModelFile(file);
  if (!unicode::isValidUtf8(text)) {
    throw ModelFileError(ModelFileError::Reason::unreadable, file, "The file " + file.string() + " is not UTF-8 text.");
  }
  return parse(text);
}

TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
  Entries combined = entries_;
  for (const auto& [word, tokens] : other.entries_) combined[word] = tokens;
  return TtsCustomLexicon(combined);
}

std::optional<TtsCustomLexicon::Tokens> TtsCustomLexicon::phonemes(std::string_view word) const {
  if (const auto exact = entries_.find(unicode::nfc(word)); exact != entries_.end()) return exact->second;
  if (const auto lower = lowercaseEntries_.find(lowercasedKey(word)); lower != lowercaseEntries_.end()) {
    return lower->second;
  }
  const std::string normalized = normalizeForLookup(word);
  if (normalized.empty()) return std::nullopt;
  if (const auto found = normalizedEntries_.find(normalized); found != normalizedEntries_.end()) return found->second;
  return std::nullopt;
}

std::string TtsCustomLexicon::normalizeForLookup(std::string_view word) {
  const std::string lowered = unicode::lowercased(word);
  std::string out;
  for (const auto character : unicode::characters(lowered)) {
    const auto first = unicode::decodeScalar(character, 0);
    if (first.length == character.size() &&
        std::find(apostropheCharacters.begin(), apostropheCharacters.end(), first.scalar) !=
            apostropheCharacters.end()) {
      out += '\'';
      continue;
    }
    unicode::allScalars(character, [&](char32_t c) {
      if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c) || c == U'\'') {
        unicode::appendUtf8(out, c);
      }
      return true;
    });
  }
  return unicode::nfc(out);
}

TtsCustomLexicon::Tokens TtsCustomLexicon::parsePhonemes(std::string_view phonemes) {
  Tokens tokens;
  bool pendingSpace = false;
  for (const auto character : unicode::characters(phonemes)) {
    if (unicode::isWhiteSpace(unicode::decodeScalar(character, 0).scalar)) {
      pendingSpace = !tokens.empty();
      continue;
    }
    if (pendingSpace) tokens.emplace_back(" ");
    pendingSpace = false;
    tokens.emplace_back(character);
  }
  return tokens;
}

}  // namespace sonmark
