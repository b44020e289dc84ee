/*
 * Finds the phoneme tokens of a single word. resolvePhonemes tries the lexicons, then suffix rules
 * on a base word, the grapheme-to-phoneme model, the spelled-out form of a number and last the
 * name of a letter, and returns only allowed tokens. A lexicon entry left empty by the filter ends
 * that search at once and reports the word as missing. Phonetic overrides take their own path
 * through resolveOverride. Apart from constant tables, nothing is kept here between calls.
 */
#include <algorithm>
#include <charconv>
#include <map>

#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/Kokoro/KokoroChunker.h"
#include "Sonmark/TTS/TextFrontEnd/G2PModel.h"
#include "Sonmark/TTS/TextFrontEnd/PhonemeMapper.h"
#include "Sonmark/TTS/TextFrontEnd/SpellOut.h"

namespace sonmark {

namespace {

using Tokens = KokoroChunker::Tokens;

// Names of the letters a to z, keyed in lower case; the lists are unfiltered, so callers pass them
// through `filtered`.
const std::map<std::string, Tokens, std::less<>>& letterPronunciations() {
  static const std::map<std::string, Tokens, std::less<>> letters = {
      {"a", {"e", "\u026A"}}, {"b", {"b", "i"}},       {"c", {"s", "i"}},      {"d", {"d", "i"}},
      {"e", {"i"}},           {"f", {"\u025B", "f"}},  {"g", {"\u02A4", "i"}}, {"h", {"e", "\u026A", "\u02A7"}},
      {"i", {"a", "\u026A"}}, {"j", {"\u02A4", "e"}},  {"k", {"k", "e"}},      {"l", {"\u025B", "l"}},
      {"m", {"\u025B", "m"}}, {"n", {"\u025B", "n"}},  {"o", {"o"}},           {"p", {"p", "i"}},
      {"q", {"k", "j", "u"}}, {"r", {"\u0251", "r"}},  {"s", {"\u025B", "s"}}, {"t", {"t", "i"}},
      {"u", {"j", "u"}},      {"v", {"v", "i"}},       {"w", {"d", "\u028C", "b", "\u0259l", "j", "u"}},
      {"x", {"\u025B", "k", "s"}}, {"y", {"w", "a", "\u026A"}}, {"z", {"z", "i"}}};
  return letters;
}

// Compares whole first characters, not bytes: "tʃ" matches "t", but a t with a combining mark does
// not.
bool firstCharacterIn(const std::string& token, std::initializer_list<std::string_view> set) {
  if (token.empty()) return false;
  const auto characters = unicode::characters(token);
  return std::find(set.begin(), set.end(), characters.front()) != set.end();
}

// Tells whether the token before the last starts with one of the listed sounds; after these a
// final t turns into "ɾ" before an ending. A listed sound carrying a combining mark does not
// count.
bool followsTau(const Tokens& tokens) {
  if (tokens.size() < 2) return false;
  static const std::u32string taus = U"AIOWYiu\u00E6\u0251\u0259\u025B\u026A\u0279\u028A\u028C";
  const std::string& before = tokens[tokens.size() - 2];
  return !before.empty() && taus.find(unicode::decodeScalar(before, 0).scalar) != std::u32string::npos &&
         unicode::characters(before).front().size() == unicode::decodeScalar(before, 0).length;
}

Tokens filtered(const Tokens& tokens, const KokoroChunker::Allowed& allowed) {
  Tokens result;
  for (const auto& token : tokens) {
    if (allowed.count(token)) result.push_back(token);
  }
  return result;
}

std::vector<std::string_view> characters(std::string_view word) { return unicode::characters(word); }

// The word without its last `count` characters.
std::string dropLast(std::string_view word, std::size_t count) {
  const auto parts = characters(word);
  if (count >= parts.size()) return {};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i + count < parts.size(); ++i) bytes += parts[i].size();
  return std::string(word.substr(0, bytes));
}

// A base found in the lexicon: its filtered entry, then the ending; an empty entry ends the rule.
std::optional<std::optional<Tokens>> tryBase(const std::string& base, const KokoroChunker::Lexicon& lexicon,
                                             const KokoroChunker::Allowed& allowed, Tokens (*ending)(Tokens)) {
  const auto found = lexicon.find(base);
  if (found == lexicon.end()) return std::nullopt;
  Tokens tokens = filtered(found->second, allowed);
  // The outer optional is set and the inner one empty: the caller's `return *result` then ends its
  // rule, unlike the nullopt above, which sends it on to the next base.
  if (tokens.empty()) return std::optional<Tokens>();
  return std::optional<Tokens>(ending(std::move(tokens)));
}

// Errors of the models pass through. The list can be empty when the filter removes everything, so
// callers check for that as well as for nullopt.
std::optional<Tokens> modelTokens(const std::string& word, const KokoroChunker::Resolution& resolution) {
  if (!resolution.multilingualLanguage) {
    auto tokens = G2PModel::shared().phonemize(word);
    if (!tokens) return std::nullopt;
    return filtered(*tokens, resolution.allowed);
  }
  auto tokens = MultilingualG2PModel::shared().phonemize(word, *resolution.multilingualLanguage);
  if (!tokens) return std::nullopt;
  return filtered(PhonemeMapper::mapIPA(*tokens, resolution.allowed), resolution.allowed);
}

}  // namespace

// The first character of the last token picks the ending: "k", "æ", "t" gains "s"; "b", "ɑ", "k",
// "s" gains "ᵻ", "z"; a final "n" gains "z". Without a last sound the tokens come back unchanged.
Tokens KokoroChunker::appendSSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  const std::string& last = tokens.back();
  if (firstCharacterIn(last, {"p", "t", "k", "f", "\u03B8"})) {
    tokens.push_back("s");
  } else if (firstCharacterIn(last, {"s", "z", "\u0283", "\u0292", "\u02A7", "\u02A4"})) {
    tokens.insert(tokens.end(), {"\u1D7B", "z"});
  } else {
    tokens.push_back("z");
  }
  return tokens;
}

// The flap test has to precede the plain t test, or it would never be reached: "h", "i", "t"
// becomes "h", "i", "ɾ", "ᵻ", "d", while "l", "æ", "s", "t" keeps its t and gains "ᵻ", "d".
Tokens KokoroChunker::appendEdSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  const std::string last = tokens.back();
  if (firstCharacterIn(last, {"p", "k", "f", "\u03B8", "\u0283", "s", "\u02A7"})) {
    tokens.push_back("t");
  } else if (firstCharacterIn(last, {"d"})) {
    tokens.insert(tokens.end(), {"\u1D7B", "d"});
  } else if (firstCharacterIn(last, {"t"}) && followsTau(tokens)) {
    tokens.pop_back();
    tokens.insert(tokens.end(), {"\u027E", "\u1D7B", "d"});
  } else if (firstCharacterIn(last, {"t"})) {
    tokens.insert(tokens.end(), {"\u1D7B", "d"});
  } else {
    tokens.push_back("d");
  }
  return tokens;
}

Tokens KokoroChunker::appendIngSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  if (firstCharacterIn(tokens.back(), {"t"}) && followsTau(tokens)) {
    tokens.pop_back();
    tokens.insert(tokens.end(), {"\u027E", "\u026A", "\u014B"});
  } else {
    tokens.insert(tokens.end(), {"\u026A", "\u014B"});
  }
  return tokens;
}

std::optional<Tokens> KokoroChunker::stemS(std::string_view word, const Lexicon& lexicon, const Allowed& allowed) {
  const std::size_t length = characters(word).size();
  if (length <= 2 || !word.ends_with("s")) return std::nullopt;
  // Words in "ss" skip the one-letter cut, so "glass" is not read as "glas" plus an ending.
  if (!word.ends_with("ss")) {
    if (auto result = tryBase(dropLast(word, 1), lexicon, allowed, appendSSuffix)) return *result;
  }
  // "boxes" and "dog's" lose two characters here once "boxe" and "dog'" have missed above. Words
  // in "ies" wait for the next rule.
  if (word.ends_with("'s") || (length > 4 && word.ends_with("es") && !word.ends_with("ies"))) {
    if (auto result = tryBase(dropLast(word, 2), lexicon, allowed, appendSSuffix)) return *result;
  }
  // "cities" gives "city" here; "ties", with four letters, can only match through "tie" above.
  if (length > 4 && word.ends_with("ies")) {
    if (auto result = tryBase(dropLast(word, 3) + "y", lexicon, allowed, appendSSuffix)) return *result;
  }
  return std::nullopt;
}

std::optional<Tokens> KokoroChunker::stemEd(std::string_view word, const Lexicon& lexicon, const Allowed& allowed) {
  if (characters(word).size() <= 4 || !word.ends_with("ed")) return std::nullopt;
  // The base with its e comes first: "liked" finds "like", while "walked" misses "walke" and finds
  // "walk" below.
  if (auto result = tryBase(dropLast(word, 1), lexicon, allowed, appendEdSuffix)) return *result;
  // "agreed" has its chance with "agree" above; cutting two letters from such words would leave a
  // stump like "agre".
  if (word.ends_with("eed")) return std::nullopt;
  if (auto result = tryBase(dropLast(word, 2), lexicon, allowed, appendEdSuffix)) return *result;
  return std::nullopt;
}

std::optional<Tokens> KokoroChunker::stemIng(std::string_view word, const Lexicon& lexicon, const Allowed& allowed) {
  const std::size_t length = characters(word).size();
  if (length <= 4 || !word.ends_with("ing")) return std::nullopt;
  const std::string stem = dropLast(word, 3);
  // The bare stem needs at least three letters and goes before the stem plus e, so "singing" is
  // read from "sing" and not from "singe"; "making" misses "mak" and finds "make".
  if (length >= 6) {
    if (auto result = tryBase(stem, lexicon, allowed, appendIngSuffix)) return *result;
  }
  if (auto result = tryBase(stem + "e", lexicon, allowed, appendIngSuffix)) return *result;
  if (length < 6) return std::nullopt;
  const auto parts = characters(stem);
  if (parts.size() < 2) return std::nullopt;
  static constexpr std::string_view doubled = "bcdgklmnprstvxz";
  const std::string_view last = parts.back();
  const std::string_view before = parts[parts.size() - 2];
  // If the bases above missed, "running" leaves "runn", whose double n is cut to give "run", and
  // "picnicking" leaves "picnick", whose k after c is cut to give "picnic".
  const bool doubledConsonant = last == before && last.size() == 1 && doubled.find(last[0]) != std::string_view::npos;
  if (doubledConsonant || (last == "k" && before == "c")) {
    if (auto result = tryBase(dropLast(stem, 1), lexicon, allowed, appendIngSuffix)) return *result;
  }
  return std::nullopt;
}

// With a formatter that turns 42 into "forty-two", "42" yields "forty" and "two". Leading zeros
// vanish because the digits go through an integer: "007" is spoken as 7.
std::optional<std::vector<std::string>> KokoroChunker::spelledOutTokens(std::string_view word) {
  if (word.empty() || !unicode::allScalars(word, unicode::isDecimalDigit)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Decimal digits outside ASCII pass the test above but not from_chars, and values over
  // 9223372036854775807 do not fit; both yield nothing.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  const auto text = spellOutFormatter().string(value);
  if (!text) return std::nullopt;
  std::vector<std::string> words;
  std::string current;
  for (const char32_t c : unicode::scalars(unicode::lowercased(*text))) {
    if (unicode::isWhiteSpace(c) || c == U'-') {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      unicode::appendUtf8(current, c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  if (words.empty()) return std::nullopt;
  return words;
}

std::optional<Tokens> KokoroChunker::resolvePhonemes(std::string_view word, std::string_view normalized,
                                                     const Resolution& resolution, std::set<std::string>& missing) {
  const std::string n(normalized);
  const auto reportMissing = [&]() -> std::optional<Tokens> {
    missing.insert(n);
    return std::nullopt;
  };

  // Lexicon entry: case-sensitive as written, then normalised, then the lower-case lexicon.
  const Tokens* entry = nullptr;
  if (auto found = resolution.caseSensitiveLexicon.find(std::string(word)); found != resolution.caseSensitiveLexicon.end()) {
    entry = &found->second;
  } else if (auto byNormal = resolution.caseSensitiveLexicon.find(n); byNormal != resolution.caseSensitiveLexicon.end()) {
    entry = &byNormal->second;
  } else if (auto lower = resolution.lexicon.find(n); lower != resolution.lexicon.end()) {
    entry = &lower->second;
  }
  if (entry) {
    Tokens tokens = filtered(*entry, resolution.allowed);
    if (tokens.empty()) return reportMissing();
    return tokens;
  }

  // Suffix rules.
  std::optional<Tokens> stemmed = stemS(n, resolution.lexicon, resolution.allowed);
  if (!stemmed) stemmed = stemEd(n, resolution.lexicon, resolution.allowed);
  if (!stemmed) stemmed = stemIng(n, resolution.lexicon, resolution.allowed);
  if (stemmed) {
    // Endings were added after the base was filtered, so tokens such as "ɾ" still have to be
    // checked here.
    Tokens tokens = filtered(*stemmed, resolution.allowed);
    if (tokens.empty()) return reportMissing();
    return tokens;
  }

  // Grapheme-to-phoneme model.
  if (auto tokens = modelTokens(n, resolution); tokens && !tokens->empty()) return tokens;

  // Spelled-out number.
  if (const auto words = spelledOutTokens(n)) {
    Tokens joined;
    bool complete = true;
    for (const auto& spoken : *words) {
      Tokens tokens;
      if (const auto found = resolution.lexicon.find(spoken); found != resolution.lexicon.end()) {
        tokens = filtered(found->second, resolution.allowed);
      } else if (auto fromModel = modelTokens(spoken, resolution); fromModel && !fromModel->empty()) {
        tokens = std::move(*fromModel);
      } else if (const auto letter = letterPronunciations().find(spoken); letter != letterPronunciations().end()) {
        tokens = filtered(letter->second, resolution.allowed);
      }
      // One part without tokens rejects the whole number, so it is never spoken in fragments.
      if (tokens.empty()) {
        complete = false;
        break;
      }
      // "42" becomes the tokens of "forty", then " ", then those of "two"; the filter below drops
      // the spaces if " " is not allowed.
      if (!joined.empty()) joined.push_back(" ");
      joined.insert(joined.end(), tokens.begin(), tokens.end());
    }
    if (complete) {
      Tokens tokens = filtered(joined, resolution.allowed);
      if (!tokens.empty()) return tokens;
    }
  }

  // Letter name.
  if (const auto letter = letterPronunciations().find(n); letter != letterPronunciations().end()) {
    Tokens tokens = filtered(letter->second, resolution.allowed);
    if (!tokens.empty()) return tokens;
  }
  return reportMissing();
}

Tokens KokoroChunker::resolveOverride(const TtsPhoneticOverride& phoneticOverride, const Allowed& allowed) {
  // One surviving token is enough for this source to win: the others are dropped and no mapping is
  // tried.
  if (Tokens tokens = filtered(phoneticOverride.tokens, allowed); !tokens.empty()) return tokens;
  if (Tokens tokens = PhonemeMapper::mapIPA(phoneticOverride.tokens, allowed); !tokens.empty()) return tokens;
  if (!phoneticOverride.scalarTokens.empty()) {
    if (Tokens tokens = PhonemeMapper::mapIPA(phoneticOverride.scalarTokens, allowed); !tokens.empty()) return tokens;
  }
  return {};
}

}  // namespace sonmark
