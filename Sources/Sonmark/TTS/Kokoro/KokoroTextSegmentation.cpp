/*
 * Prepares text for chunking by joining its lines and cutting it into sentences, clauses at
 * commas, colons and semicolons, or single words and marks. The splitters work on views of the
 * input and hand back owned strings, so their results outlive the text. No state is kept between
 * calls. Word atoms come from one scanner, forEachAtom, which reports to callbacks and can be
 * stopped early; tokenizeAtoms runs it to the end and collects the output.
 */
#include <algorithm>
#include <array>

#include "Sonmark/Foundation/TextSegmentation.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/Kokoro/KokoroChunker.h"

namespace sonmark {

namespace {

constexpr std::array<char32_t, 6> kApostrophes{U'\u0027', U'\u2019', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};

// A character made of more than one scalar, such as an apostrophe with a combining mark, does not
// count.
bool isApostropheCharacter(std::string_view character) {
  const auto scalars = unicode::scalars(character);
  return scalars.size() == 1 && std::find(kApostrophes.begin(), kApostrophes.end(), scalars[0]) != kApostrophes.end();
}

char32_t firstScalar(std::string_view character) {
  return character.empty() ? 0 : unicode::decodeScalar(character, 0).scalar;
}

bool isLineBreakCharacter(std::string_view character) {
  switch (firstScalar(character)) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029: return true;
    default: return false;
  }
}

std::string trimmedText(std::string_view text) { return std::string(unicode::trimmingBlanksAndLineBreaks(text)); }

}  // namespace

// Gathers text between breaks in `piece` and joins the pieces with one space, so "a\n\nb" becomes
// "a b" and breaks at either end leave no space. Spaces already in the text are kept as they are.
std::string KokoroChunker::collapseNewlines(std::string_view text) {
  const auto characters = unicode::characters(text);
  if (std::none_of(characters.begin(), characters.end(), isLineBreakCharacter)) return std::string(text);
  std::string result;
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!result.empty()) result += ' ';
    result += piece;
    piece.clear();
  };
  for (const auto character : characters) {
    if (isLineBreakCharacter(character)) {
      flush();
    } else {
      piece += character;
    }
  }
  flush();
  return result;
}

// The language is detected once on the whole text, guides the sentence ranges and is returned with
// them.
std::pair<std::vector<std::string>, std::string> KokoroChunker::splitIntoSentences(std::string_view text) {
  const std::string language = unicode::dominantLanguage(text);
  std::vector<std::string> sentences;
  for (const auto& range : unicode::sentenceRanges(text, language)) {
    std::string sentence = trimmedText(text.substr(range.begin, range.end - range.begin));
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
  }
  // Blank input comes back untrimmed as one sentence, so callers get at least one element.
  if (sentences.empty()) sentences.emplace_back(text);
  return {std::move(sentences), language};
}

// Each piece keeps its closing mark: in "one, two; three" the first cut falls at byte 4, giving
// "one,", then "two;", and the tail after the last cut gives "three".
std::vector<std::string> KokoroChunker::splitByPunctuation(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  static constexpr std::array<std::string_view, 3> closers{": ", "; ", ", "};
  std::size_t cutStart = 0;
  for (const auto& segment : unicode::wordSegments(text)) {
    if (!segment.isPunctuation) continue;
    const std::string_view token = text.substr(segment.range.begin, segment.range.end - segment.range.begin);
    if (token.find_first_of(",;:") == std::string_view::npos) continue;
    std::size_t cutEnd = segment.range.end;
    for (const auto closer : closers) {
      if (text.substr(cutEnd).starts_with(closer)) {
        cutEnd += closer.size();
        break;
      }
    }
    // A closer may have run past segments already looked at: never cut backwards.
    if (cutEnd <= cutStart) continue;
    std::string piece = trimmedText(text.substr(cutStart, cutEnd - cutStart));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    cutStart = cutEnd;
  }
  if (cutStart < text.size()) {
    std::string rest = trimmedText(text.substr(cutStart));
    if (!rest.empty()) pieces.push_back(std::move(rest));
  }
  if (pieces.empty()) pieces.emplace_back(text);
  return pieces;
}

bool KokoroChunker::isWordCharacter(std::string_view character) {
  if (character.empty()) return false;
  const char32_t first = firstScalar(character);
  if (unicode::isAlphabetic(first) || unicode::hasNumericType(first) || isApostropheCharacter(character)) return true;
  return unicode::anyScalar(character, [](char32_t c) { return unicode::isEmoji(c) || unicode::isEmojiPresentation(c); });
}

// Letters, digits and emoji grow `word`; white space or a mark ends it. `atom` returns false to
// stop the scan. `rest` gets the byte offset just past a space or mark once the atoms before it
// are delivered: "ok, no" reports 3 and 4.
void KokoroChunker::forEachAtom(std::string_view text, const std::function<bool(AtomToken)>& atom,
                                const std::function<void(std::size_t)>& rest) {
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return true;
    const bool more = atom({std::move(word), AtomKind::word});
    word.clear();
    return more;
  };
  for (const auto character : unicode::characters(text)) {
    if (unicode::isWhiteSpace(firstScalar(character))) {
      if (!flush()) return;
    } else if (isWordCharacter(character)) {
      if (isApostropheCharacter(character)) {
        // Apostrophe variants become the ASCII one, so differently typed spellings of "it's" yield
        // the same word.
        word += '\'';
      } else {
        word += character;
      }
      continue;
    } else if (!flush() || !atom({std::string(character), AtomKind::punctuation})) {
      return;
    }
    if (rest) rest(static_cast<std::size_t>(character.data() - text.data()) + character.size());
  }
  flush();
}

std::vector<KokoroChunker::AtomToken> KokoroChunker::tokenizeAtoms(std::string_view text) {
  std::vector<AtomToken> atoms;
  forEachAtom(text, [&](AtomToken atom) {
    atoms.push_back(std::move(atom));
    return true;
  });
  return atoms;
}

}  // namespace sonmark
