/*
 * Runs display text through a fixed chain of rewrites, each taking the string the previous one
 * returned, and hands back the final text with the phoneme overrides found on the way. SSML goes
 * first and yields its own overrides; the bracket markup with phonemes goes last, and the two
 * lists are merged by word index. Alias replacement has to leave slash-delimited targets alone, or
 * the phonetic step would find nothing. That step looks spans up in a table built once per text
 * and counts words with WordAccumulator while it copies characters to the output.
 */
#include "Sonmark/TTS/TextFrontEnd/TtsTextPreprocessor.h"

#include "Sonmark/Foundation/Regex.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/TextFrontEnd/SSMLProcessor.h"
#include "Sonmark/TTS/TextFrontEnd/WordRule.h"

namespace sonmark {

// One parsed span. `word` is a view into the scanned text and must not outlive it; the phoneme
// strings are owned copies.
struct TtsTextPreprocessor::PhoneticSpan {
  std::string_view word;
  std::string raw;
  std::vector<std::string> tokens;
  std::vector<std::string> scalarTokens;
  std::size_t next = 0;  // the character after ")"
};

// The characters of a text with, for each position, where the next bracket and the next ")"
// stand, so that looking for spans stays linear however many "[" the text holds.
struct TtsTextPreprocessor::SpanScan {
  // Views into the scanned text, not copies: offsetOf subtracts their pointers to get byte
  // offsets.
  std::vector<std::string_view> characters;
  std::vector<std::size_t> nextBracket;      // "[" or "]"
  std::vector<std::size_t> nextParenthesis;  // ")"

  explicit SpanScan(std::string_view text) : characters(unicode::characters(text)) {
    const std::size_t count = characters.size();
    // The value `count` means "none further on". The two extra entries let callers look up the
    // position after the last character without a bounds check.
    nextBracket.assign(count + 2, count);
    nextParenthesis.assign(count + 2, count);
    // Runs backwards because each entry falls back on the one after it. For "a[b](c)", count is 7,
    // nextBracket[2] is 3, nextBracket[4] is 7 (none) and nextParenthesis[5] is 6.
    for (std::size_t i = count; i-- > 0;) {
      nextBracket[i] = characters[i] == "[" || characters[i] == "]" ? i : nextBracket[i + 1];
      nextParenthesis[i] = characters[i] == ")" ? i : nextParenthesis[i + 1];
    }
  }
};

namespace {

// Straightens curly quotes in one pass: ‘ and ’ become ', “ and ” become ".
std::string straightenQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // All four are E2 80 98/99/9C/9D in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80') {
      const char last = text[i + 2];
      if (last == '\x98' || last == '\x99') {
        out.push_back('\'');
        // Together with the loop's own step this passes all three bytes of the quote.
        i += 2;
        continue;
      }
      if (last == '\x9C' || last == '\x9D') {
        out.push_back('"');
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Drops commas in prose as well as in numbers: "1,234" becomes "1234" and "Hi, Bob" becomes "Hi
// Bob". Going byte by byte cannot damage UTF-8, since the comma's byte never occurs inside a
// multi-byte sequence.
std::string removingCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

// "([\$£€]?\d+)-([\$£€]?\d+)", linear on long runs of digits: a match takes whole runs on both
// sides, so a start right after a digit would fail as the start of its run did and is not tried,
// nor is a shorter run; trying them took time quadratic in the run.
const Regex& rangePattern() {
  static const Regex pattern(R"(([\$£€]?(?<!\d)\d++)-([\$£€]?\d++))");
  return pattern;
}

const Regex& aliasRegex() {
  // Group 1 is the target without the blanks before ")": it is lazy, so the trailing \s* takes
  // them. The bracketed part may hold no bracket and at most 256 characters, the target no ")" and
  // at most 512.
  static const Regex pattern(R"(\[[^\[\]]{1,256}\]\(\s*([^\)]{1,512}?)\s*\))");
  return pattern;
}

bool isWhiteSpaceCharacter(std::string_view character) {
  return !character.empty() && unicode::isWhiteSpace(unicode::decodeScalar(character, 0).scalar);
}

// `part` must be a view into `text`; for any other string the pointer difference has no meaning.
std::size_t offsetOf(std::string_view text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

}  // namespace

TtsPreprocessingResult TtsTextPreprocessor::preprocessDetailed(std::string_view input) {
  std::string text = straightenQuotes(input);
  auto ssml = SSMLProcessor::process(text);
  // Commas go before the number steps, so these see "1234" as one run of digits.
  text = removingCommas(ssml.text);
  // The currency signs lie inside the groups and survive for the next step: "$5-$10" becomes "$5
  // to $10".
  text = rangePattern().replacingMatches(text, "$1 to $2");
  text = processCurrencies(text);
  text = processTimes(text);
  text = processDecimalNumbers(text);
  for (const auto* units : {&weightUnits(), &volumeUnits(), &lengthUnits(), &temperatureUnits(), &timeUnits()}) {
    text = processUnits(text, *units);
  }
  text = processCommonAbbreviations(text);
  text = processAliasReplacement(text);
  text = spellOutWholeNumbers(text);
  // A step that changes the number of words has to run before this one, which records word
  // positions.
  auto [finalText, markdownOverrides] = processPhoneticReplacement(text);
  return {std::move(finalText), mergePhoneticOverrides(std::move(ssml.phoneticOverrides), std::move(markdownOverrides))};
}

std::string TtsTextPreprocessor::processAliasReplacement(std::string_view text) {
  // Both pieces are needed for a match, so text without them skips the regex.
  if (text.find('[') == std::string_view::npos || text.find("](") == std::string_view::npos) return std::string(text);
  return aliasRegex().replacingMatches(text, [](const RegexMatch& match, std::string_view searched) -> std::optional<std::string> {
    const std::string_view alias = unicode::trimmingBlanksAndLineBreaks(match.group(searched, 1));
    const auto characters = unicode::characters(alias);
    // A target in slashes holds phonemes and gets no replacement here; processPhoneticReplacement
    // handles it. The size test makes a lone "/", which is its own front and back, an ordinary
    // alias.
    if (characters.size() > 1 && characters.front() == "/" && characters.back() == "/") return std::nullopt;
    return std::string(alias);
  });
}

// Returns the phonemes split in two ways: at white space, and into single scalars with inner
// spaces kept. "h ə l" gives the tokens "h", "ə", "l" and five scalar tokens; "həl" gives one
// token and three scalar tokens. Blank input gives two empty lists.
std::pair<std::vector<std::string>, std::vector<std::string>> TtsTextPreprocessor::tokenizePhonemeString(
    std::string_view phonemes) {
  const std::string_view trimmed = unicode::trimmingBlanksAndLineBreaks(phonemes);
  std::vector<std::string> tokens;
  std::vector<std::string> scalarTokens;
  if (trimmed.empty()) return {tokens, scalarTokens};
  unicode::allScalars(trimmed, [&](char32_t c) {
    std::string scalar;
    unicode::appendUtf8(scalar, c);
    scalarTokens.push_back(std::move(scalar));
    return true;
  });
  std::string piece;
  for (const auto character : unicode::characters(trimmed)) {
    if (isWhiteSpaceCharacter(character)) {
      if (!piece.empty()) tokens.push_back(std::move(piece));
      // A moved-from string has unspecified contents, so it is cleared before the next piece.
      piece.clear();
    } else {
      piece += character;
    }
  }
  if (!piece.empty()) tokens.push_back(std::move(piece));
  // Non-empty input thus yields at least one token, the whole string if nothing splits it.
  if (tokens.size() < 2) tokens = {std::string(trimmed)};
  return {tokens, scalarTokens};
}

std::optional<TtsTextPreprocessor::PhoneticSpan> TtsTextPreprocessor::parsePhoneticSpan(
    std::string_view text, const SpanScan& scan, std::size_t start) {
  const auto& characters = scan.characters;
  const std::size_t close = scan.nextBracket[start + 1];
  // A "[" before any "]" rules this start out, but not the inner one: in "[a[b](/x/)" the span
  // starts at the second "[".
  if (close >= characters.size() || characters[close] == "[") return std::nullopt;
  const std::size_t open = close + 1;
  if (open >= characters.size() || characters[open] != "(") return std::nullopt;
  // The first ")" ends the span, so phonemes cannot contain one.
  const std::size_t end = scan.nextParenthesis[open + 1];
  if (end >= characters.size()) return std::nullopt;

  const std::size_t innerBegin = offsetOf(text, characters[open]) + 1;
  const std::string_view inner =
      unicode::trimmingBlanksAndLineBreaks(text.substr(innerBegin, offsetOf(text, characters[end]) - innerBegin));
  const auto innerCharacters = unicode::characters(inner);
  // Two characters are required so that a single "/" does not serve as both delimiters. "//"
  // passes here and is refused below for having no phonemes.
  if (innerCharacters.size() < 2 || innerCharacters.front() != "/" || innerCharacters.back() != "/") return std::nullopt;
  const std::size_t phonemesBegin = innerCharacters.front().size();
  const std::string_view phonemes = unicode::trimmingBlanksAndLineBreaks(
      inner.substr(phonemesBegin, inner.size() - phonemesBegin - innerCharacters.back().size()));
  if (phonemes.empty()) return std::nullopt;
  auto [tokens, scalarTokens] = tokenizePhonemeString(phonemes);
  if (tokens.empty() && scalarTokens.empty()) return std::nullopt;

  const std::size_t wordBegin = offsetOf(text, characters[start]) + characters[start].size();
  return PhoneticSpan{text.substr(wordBegin, offsetOf(text, characters[close]) - wordBegin), std::string(phonemes),
                      std::move(tokens), std::move(scalarTokens), end + 1};
}

std::pair<std::string, std::vector<TtsPhoneticOverride>> TtsTextPreprocessor::processPhoneticReplacement(
    std::string_view text) {
  if (text.find('[') == std::string_view::npos) return {std::string(text), {}};
  std::string out;
  out.reserve(text.size());
  std::vector<TtsPhoneticOverride> overrides;
  overrides.reserve(4);
  WordAccumulator words(true);
  const SpanScan scan(text);
  const auto& characters = scan.characters;
  std::size_t i = 0;
  while (i < characters.size()) {
    if (characters[i] == "[") {
      if (auto span = parsePhoneticSpan(text, scan, i)) {
        std::string word = unicode::nfc(unicode::trimmingBlanksAndLineBreaks(span->word));
        if (!word.empty()) {
          // Ends a word that touches the bracket, so that it is counted before the index is taken:
          // in "re[do](/d/)" the count goes from 0 to 1 and "do" gets index 1.
          words.endWord();
          const std::int64_t wordIndex = words.count();
          // Fed after the index is taken, so the override carries the index of the span's first
          // word, while later spans also count the others: "New York" moves the count on by two.
          for (const auto character : unicode::characters(word)) words.feed(character);
          out += word;
          overrides.push_back(TtsPhoneticOverride{wordIndex, std::move(span->tokens), std::move(span->scalarTokens),
                                                  std::move(span->raw), std::move(word)});
          i = span->next;
          continue;
        }
      }
    }
    // Reached for ordinary characters and for a "[" that opens no valid span or encloses only
    // blanks; such a bracket stays in the text.
    out += characters[i];
    words.feed(characters[i]);
    ++i;
  }
  return {std::move(out), std::move(overrides)};
}

// Merges two lists that must already ascend by wordIndex. Nothing is dropped, and on a tie the
// SSML entry comes first: 1, 4 and 2, 4 give 1, 2, 4 (SSML), 4 (markdown).
std::vector<TtsPhoneticOverride> TtsTextPreprocessor::mergePhoneticOverrides(
    std::vector<TtsPhoneticOverride> ssmlOverrides, std::vector<TtsPhoneticOverride> markdownOverrides) {
  if (ssmlOverrides.empty()) return markdownOverrides;
  if (markdownOverrides.empty()) return ssmlOverrides;
  std::vector<TtsPhoneticOverride> merged;
  merged.reserve(ssmlOverrides.size() + markdownOverrides.size());
  std::size_t s = 0;
  std::size_t m = 0;
  while (s < ssmlOverrides.size() && m < markdownOverrides.size()) {
    if (ssmlOverrides[s].wordIndex <= markdownOverrides[m].wordIndex) {
      merged.push_back(std::move(ssmlOverrides[s++]));
    } else {
      merged.push_back(std::move(markdownOverrides[m++]));
    }
  }
  for (; s < ssmlOverrides.size(); ++s) merged.push_back(std::move(ssmlOverrides[s]));
  for (; m < markdownOverrides.size(); ++m) merged.push_back(std::move(markdownOverrides[m]));
  return merged;
}

}  // namespace sonmark
