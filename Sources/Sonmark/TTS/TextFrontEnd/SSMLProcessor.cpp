/*
 * Replaces phoneme, sub and say-as elements in a text and records a pronunciation override for
 * each phoneme element. The parser runs one regular expression per element kind and sorts the hits
 * by position; process then copies the text forward, putting the spoken form in place of each
 * element. Word indices refer to the finished text, so they are counted in a second walk, from
 * byte offsets noted during the copy.
 */
#include "Sonmark/TTS/TextFrontEnd/SSMLProcessor.h"

#include <algorithm>

#include "Sonmark/Foundation/Regex.h"
#include "Sonmark/Foundation/UnicodeText.h"
#include "Sonmark/TTS/TextFrontEnd/SayAsInterpreter.h"
#include "Sonmark/TTS/TextFrontEnd/WordRule.h"

namespace sonmark {

namespace {

// In the three element patterns group 1 is the attribute text and group 2 the content. Content may
// not hold "<", so when one element encloses another only the inner one can match, and the outer
// tags stay in the text.
struct Patterns {
  Regex phoneme{R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", true};
  Regex sub{R"(<sub\s+([^>]+)>([^<]*)</sub>)", true};
  Regex sayAs{R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", true};
  Regex ph{R"(\bph\s*=\s*["']([^"']*)["'])", true};
  Regex alphabet{R"(\balphabet\s*=\s*["']([^"']*)["'])", true};
  Regex alias{R"(\balias\s*=\s*["']([^"']*)["'])", true};
  Regex interpretAs{R"(\binterpret-as\s*=\s*["']([^"']*)["'])", true};
  Regex format{R"(\bformat\s*=\s*["']([^"']*)["'])", true};
};

const Patterns& patterns() {
  // Compiled on the first call and shared by later ones; the language makes this initialisation
  // thread-safe.
  static const Patterns compiled;
  return compiled;
}

// An absent attribute gives nothing, while one written with an empty value gives an empty string,
// so the builders can tell the two apart.
std::optional<std::string> attribute(const Regex& pattern, std::string_view attributes) {
  const auto match = pattern.firstMatch(attributes);
  if (!match) return std::nullopt;
  return std::string(match->group(attributes, 1));
}

using Builder = std::optional<SSMLParsedTag::TagType> (*)(std::string_view attributes, std::string_view content);

std::optional<SSMLParsedTag::TagType> buildPhoneme(std::string_view attributes, std::string_view content) {
  auto ph = attribute(patterns().ph, attributes);
  // Without its required attribute an element yields no tag, and process then copies its markup
  // through like plain text.
  if (!ph) return std::nullopt;
  return SSMLParsedTag::Phoneme{attribute(patterns().alphabet, attributes).value_or("ipa"), *std::move(ph),
                                std::string(content)};
}

std::optional<SSMLParsedTag::TagType> buildSub(std::string_view attributes, std::string_view content) {
  auto alias = attribute(patterns().alias, attributes);
  if (!alias) return std::nullopt;
  return SSMLParsedTag::Sub{*std::move(alias), std::string(content)};
}

std::optional<SSMLParsedTag::TagType> buildSayAs(std::string_view attributes, std::string_view content) {
  auto interpretAs = attribute(patterns().interpretAs, attributes);
  if (!interpretAs) return std::nullopt;
  return SSMLParsedTag::SayAs{*std::move(interpretAs), attribute(patterns().format, attributes), std::string(content)};
}

void enumerateMatches(const Regex& pattern, Builder build, std::string_view text, std::vector<SSMLParsedTag>& tags) {
  for (const auto& match : pattern.matches(text)) {
    if (auto type = build(match.group(text, 1), match.group(text, 2))) {
      // The range covers the whole element, tags included, because process skips exactly these
      // bytes.
      tags.push_back(SSMLParsedTag{*std::move(type), match.begin(), match.end()});
    }
  }
}

std::vector<std::string> scalarStrings(std::string_view text) {
  std::vector<std::string> out;
  unicode::allScalars(text, [&](char32_t c) {
    std::string scalar;
    unicode::appendUtf8(scalar, c);
    out.push_back(std::move(scalar));
    return true;
  });
  return out;
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view text) {
  std::vector<SSMLParsedTag> tags;
  enumerateMatches(patterns().phoneme, buildPhoneme, text, tags);
  enumerateMatches(patterns().sub, buildSub, text, tags);
  enumerateMatches(patterns().sayAs, buildSayAs, text, tags);
  // The three passes each add their own kind, so the list is in position order only after this
  // sort.
  std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.begin > b.begin; });
  return tags;
}

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
  const std::string_view trimmed = unicode::trimmingBlanks(ph);
  // Text without a space comes back as one token, and so does empty text, as one empty string.
  if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    const std::size_t end = std::min(trimmed.find(' ', start), trimmed.size());
    // A run of spaces gives no empty tokens: in "a  b" the second space has end equal to start and
    // is passed over.
    if (end > start) tokens.emplace_back(trimmed.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
  // No element can exist without "<", so such text skips the regular expressions.
  if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
  auto tags = SSMLTagParser::parse(text);
  // The copy below needs ascending positions; otherwise tag.begin - kept would wrap around.
  std::reverse(tags.begin(), tags.end());

  // Elements never overlap, so one forward pass gives what replacing from the last to the first
  // gives; each override remembers where its content starts in the result.
  std::string out;
  out.reserve(text.size());
  std::vector<TtsPhoneticOverride> overrides;
  std::vector<std::size_t> contentStarts;
  std::size_t kept = 0;
  for (const auto& tag : tags) {
    out.append(text.substr(kept, tag.begin - kept));
    kept = tag.end;
    if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
      // Noted before the content is appended, and pushed together with the override, so both lists
      // share their indices. A phoneme element around "hi" in "Say hi now" gets offset 4, whatever
      // its tags measured in the input.
      contentStarts.push_back(out.size());
      out += phoneme->content;
      // The index is 0 until the walk below sets it. A ph of "x y" gives the tokens "x" and "y",
      // but the scalar list keeps the space as a third item.
      overrides.push_back(TtsPhoneticOverride{0, tokenizePhonemes(phoneme->ph), scalarStrings(phoneme->ph), phoneme->ph,
                                              std::string(unicode::trimmingBlanks(phoneme->content))});
    } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
      out += sub->alias;
    } else {
      const auto& sayAs = std::get<SSMLParsedTag::SayAs>(tag.type);
      out += SayAsInterpreter::interpret(sayAs.content, sayAs.interpretAs, sayAs.format);
    }
  }
  out.append(text.substr(kept));

  // One walk over the result gives every override the words that end before its content.
  if (!overrides.empty()) {
    WordAccumulator words(false);
    std::size_t next = 0;
    std::size_t position = 0;
    for (const auto character : unicode::characters(out)) {
      // Offsets only grow, so one cursor is enough. The loop handles several overrides at one
      // offset, which happens when phoneme content is empty. It runs before the character is fed,
      // so an override's own content is not yet counted; offsets at the very end are left for the
      // loop after the walk.
      while (next < contentStarts.size() && contentStarts[next] <= position) {
        overrides[next++].wordIndex = words.count();
      }
      if (next == contentStarts.size()) break;
      words.feed(character);
      position += character.size();
    }
    while (next < contentStarts.size()) overrides[next++].wordIndex = words.count();
  }

  // Overrides were made from the last element to the first; among equal indices that order stays.
  std::reverse(overrides.begin(), overrides.end());
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
  return {std::move(out), std::move(overrides)};
}

}  // namespace sonmark
