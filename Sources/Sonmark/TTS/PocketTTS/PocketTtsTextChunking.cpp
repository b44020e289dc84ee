#include <algorithm>
#include <optional>
#include <utility>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Foundation/Regex.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonmark {

namespace {

using Characters = std::vector<std::string_view>;

char32_t firstScalar(std::string_view character) {
  return character.empty() ? 0 : unicode::decodeScalar(character, 0).scalar;
}
bool isNumberCharacter(std::string_view character) { return unicode::hasNumericType(firstScalar(character)); }
bool isLetterCharacter(std::string_view character) { return unicode::isAlphabetic(firstScalar(character)); }

bool fits(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
  return static_cast<long long>(tokenizer.encode(text).size()) <= maxTokens;
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string text;
  for (const auto word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// The walk shared by sentence and clause splitting: `ends(characters, i, open)` decides whether
// the character just appended closes the piece.
template <typename Ends>
std::vector<std::string> splitPieces(std::string_view text, Ends ends) {
  std::vector<std::string> pieces;
  std::string open;
  const auto finish = [&] {
    const auto piece = unicode::trimmingBlanks(open);
    if (!piece.empty()) pieces.emplace_back(piece);
    open.clear();
  };
  const Characters characters = unicode::characters(text);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    open += characters[i];
    if (ends(characters, i, open)) finish();
  }
  finish();
  return pieces;
}

// What the full-stop rule asks of the open sentence, kept up to date as the sentence grows so
// that each full stop costs the same however long the sentence is: trimming and splitting the
// whole sentence at every full stop took time quadratic in a sentence such as "1.1.1…".
class OpenSentence {
 public:
  // Takes in the bytes added to `open` since the last call.
  void extend(const std::string& open) {
    for (; scanned_ < open.size(); ++scanned_) {
      if (open[scanned_] != ' ') continue;
      if (scanned_ > wordStart_) lastWord_ = {wordStart_, scanned_};
      wordStart_ = scanned_ + 1;
    }
  }

  // For an open sentence that ends in its full stop: the sentence trimmed of blanks, less the
  // full stop, split at spaces; the last piece, or that whole remainder when it has none.
  std::string_view lastWord(std::string_view open) {
    const std::size_t stop = open.size() - 1;
    // Where the leading blanks end: fixed from the first full stop on, which is no blank.
    if (!trimmedStart_) trimmedStart_ = static_cast<std::size_t>(unicode::trimmingBlanks(open).data() - open.data());
    const std::size_t start = *trimmedStart_;
    if (const std::size_t begin = std::max(wordStart_, start); begin < stop) return open.substr(begin, stop - begin);
    if (lastWord_.second > start) {
      const std::size_t begin = std::max(lastWord_.first, start);
      return open.substr(begin, lastWord_.second - begin);
    }
    return open.substr(start, stop - start);
  }

  // Whether `word`, a view into the open sentence, is one character. Once a word has two, a
  // longer word from the same start has two as well, so it is not counted again.
  bool isOneCharacter(std::string_view open, std::string_view word) {
    const auto start = static_cast<std::size_t>(word.data() - open.data());
    if (start == longWordStart_) return false;
    const std::size_t count = unicode::characterCount(word);
    if (count > 1) longWordStart_ = start;
    return count == 1;
  }

 private:
  std::size_t scanned_ = 0;
  std::size_t wordStart_ = 0;                          // after the last space
  std::pair<std::size_t, std::size_t> lastWord_{0, 0};  // the last word that a space ended
  std::optional<std::size_t> trimmedStart_;
  std::size_t longWordStart_ = std::string::npos;
};

}  // namespace

const std::vector<std::string>& PocketTtsSynthesizer::abbreviations() {
  static const std::vector<std::string> list{
      "dr",  "mr",  "mrs", "ms",  "prof", "sr",  "jr",  "st",     "vs",  "etc", "inc", "ltd",
      "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
      "cpl", "pvt", "capt", "lt",  "col", "maj", "cmdr", "adm", "rev", "sen", "rep"};
  return list;
}

std::vector<std::string_view> PocketTtsSynthesizer::words(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text) {
  const auto& known = abbreviations();
  // Lower-casing maps each scalar to one or more, so a word of more scalars (of up to four bytes)
  // than the longest abbreviation has is none of them.
  static const std::size_t longestAbbreviation =
      std::max_element(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); })
          ->size();
  OpenSentence sentence;
  return splitPieces(text, [&](const Characters& characters, std::size_t i, const std::string& open) {
    sentence.extend(open);
    const auto character = characters[i];
    const auto ends = [&] {
      sentence = OpenSentence();
      return true;
    };
    if (character == "!" || character == "?") return ends();
    if (character != ".") return false;
    const std::string_view last = sentence.lastWord(open);
    if (last.size() <= 4 * longestAbbreviation &&
        std::find(known.begin(), known.end(), unicode::lowercased(last)) != known.end()) {
      return false;
    }
    if (isLetterCharacter(last) && sentence.isOneCharacter(open, last) && unicode::isUppercaseCharacter(last)) {
      return false;
    }
    if (i + 1 < characters.size() && isNumberCharacter(characters[i + 1])) return false;
    return ends();
  });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
  return splitPieces(text, [](const Characters& characters, std::size_t i, const std::string&) {
    const auto character = characters[i];
    if (character == ";" || character == ":") return true;
    if (character != ",") return false;
    const bool thousands = i > 0 && i + 1 < characters.size() && isNumberCharacter(characters[i - 1]) &&
                           isNumberCharacter(characters[i + 1]);
    return !thousands;
  });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens) {
  const auto all = words(text);
  if (all.size() < 2) return {std::string(text)};
  std::vector<std::string> pieces;
  std::vector<std::string_view> open;
  for (const auto word : all) {
    auto candidate = open;
    candidate.push_back(word);
    if (!fits(joined(candidate), tokenizer, maxTokens) && !open.empty()) {
      pieces.push_back(joined(open));
      open = {word};
    } else {
      open = std::move(candidate);
    }
  }
  if (!open.empty()) pieces.push_back(joined(open));
  return pieces;
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens) {
  std::vector<std::string> pieces;
  std::string open;
  for (const auto& clause : splitAtClauseBoundaries(sentence)) {
    const std::string candidate = open.empty() ? clause : open + " " + clause;
    if (fits(candidate, tokenizer, maxTokens)) {
      open = candidate;
      continue;
    }
    if (!open.empty()) pieces.push_back(open);
    if (fits(clause, tokenizer, maxTokens)) {
      open = clause;
    } else {
      for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
      open.clear();
    }
  }
  if (!open.empty()) pieces.push_back(open);
  if (pieces.empty()) pieces.emplace_back(sentence);
  return pieces;
}

std::vector<std::string> PocketTtsSynthesizer::chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                         int maxTokens) {
  const auto trimmed = unicode::trimmingBlanksAndLineBreaks(text);
  if (fits(trimmed, tokenizer, maxTokens)) return {std::string(trimmed)};

  std::vector<std::string> pieces;
  for (auto& sentence : splitSentences(trimmed)) {
    if (fits(sentence, tokenizer, maxTokens)) {
      pieces.push_back(std::move(sentence));
    } else {
      for (auto& piece : splitOversizedSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
    }
  }

  std::vector<std::string> chunks;
  std::string open;
  for (const auto& piece : pieces) {
    const std::string candidate = open.empty() ? piece : open + " " + piece;
    if (fits(candidate, tokenizer, maxTokens)) {
      open = candidate;
    } else {
      if (!open.empty()) chunks.push_back(open);
      open = piece;
    }
  }
  if (!open.empty()) chunks.push_back(open);
  if (chunks.empty()) chunks.emplace_back(trimmed);
  return chunks;
}

PocketTtsSynthesizer::NormalizedChunk PocketTtsSynthesizer::normalizeText(std::string_view text) {
  static const Regex whiteSpace("\\s+");
  std::string normalized = whiteSpace.replacingMatches(unicode::trimmingBlanksAndLineBreaks(text), " ");
  while (!normalized.empty() && (normalized.back() == ',' || normalized.back() == ';' || normalized.back() == ':')) {
    normalized.pop_back();
  }
  normalized = std::string(unicode::trimmingBlanks(normalized));

  const auto characters = unicode::characters(normalized);
  if (!characters.empty() && isLetterCharacter(characters.front())) {
    normalized = unicode::uppercased(characters.front()) + normalized.substr(characters.front().size());
  }
  if (!normalized.empty()) {
    const char last = normalized.back();
    if (last != '.' && last != '!' && last != '?') normalized += '.';
  }
  if (words(normalized).size() >= static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold)) {
    return {normalized, PocketTtsConstants::longTextExtraFrames};
  }
  return {"        " + normalized, PocketTtsConstants::shortTextPadFrames};
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& tokenIds,
                                                                  const PocketTtsConstantsBundle& constants) {
  constexpr std::size_t dim = PocketTtsConstants::embeddingDim;
  constexpr int lastId = PocketTtsConstants::vocabSize - 1;
  const std::size_t rows = constants.textEmbedTable.size() / dim;
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(tokenIds.size());
  for (int id : tokenIds) {
    if (static_cast<unsigned>(id) > static_cast<unsigned>(lastId)) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, 4001), clamping");
      id = std::clamp(id, 0, lastId);
    }
    // A table the loader did not check may be short: its missing rows read as zeros.
    std::vector<float> row(dim, 0.0f);
    if (static_cast<std::size_t>(id) < rows) {
      const auto begin = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(id * dim);
      std::copy(begin, begin + static_cast<std::ptrdiff_t>(dim), row.begin());
    }
    embeddings.push_back(std::move(row));
  }
  return embeddings;
}

}  // namespace sonmark
