/*
 * Rewrites recognised text through C functions that may or may not be present in the running
 * process. The constructor looks them up once by name, and isNativeAvailable_ records whether the
 * three required ones were found. Without them the normalising methods return their input
 * unchanged. Sentence normalising first passes the text through filterAmbiguousWords and then
 * picks the most specific function available, while callNormalizing handles the returned memory.
 * The rule methods forward to the library and keep nothing in this object.
 */
#include "Sonmark/ASR/TextNormalizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace sonmark {
namespace {

// Compared with lowercased pieces of text, so entries must be lowercase.
constexpr std::array<std::string_view, 9> kAmbiguousWords = {
    "period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent"};

// Gives null when the symbol is absent. The cast is unchecked, so Fn must match the function's
// real signature.
template <class Fn>
Fn lookUp(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string sanitizedUTF8(const char* text) {
  // text must not be null, as its length is found by scanning for the terminator; callers test for
  // that first.
  const std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // Stays 0 for bytes that cannot start a sequence, such as a stray continuation byte or 0xC0,
    // which marks them invalid below.
    std::size_t length = 0;
    // The smallest code point that needs this length. It rejects overlong forms: E0 80 80 decodes
    // to 0, below 0x800.
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    bool valid = length > 0 && i + length <= in.size();
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. For
    // C3 A9 that gives 3, and then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t code = valid ? (c & (0x7F >> length)) : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Skip the lead byte and any continuation bytes that belonged to it.
      ++i;
      // At most length - 1 continuation bytes are skipped, so E2 82 followed by "A" gives one
      // replacement and keeps the "A". With a length of 0 nothing more is skipped, and each stray
      // byte gets its own replacement.
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 && length > 1) {
        ++i;
        --length;
      }
    }
  }
  return out;
}

std::string lowercasedASCII(std::string_view text) {
  std::string out(text);
  // The conversion to unsigned char is required: tolower is undefined for negative values other
  // than EOF.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

TextNormalizer::TextNormalizer() {
  // A null name searches the program and the libraries loaded with it, so no library file is
  // opened here.
  void* handle = ::dlopen(nullptr, RTLD_NOW);
  if (!handle) return;
  auto normalize = lookUp<NormalizeFn>(handle, "nemo_normalize");
  auto freeString = lookUp<FreeStringFn>(handle, "nemo_free_string");
  auto version = lookUp<VersionFn>(handle, "nemo_version");
  // The members are set only when all three functions exist, so a partial set counts as
  // unavailable.
  if (!normalize || !freeString || !version) return;
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  // The functions from here on are optional. Each may stay null while isNativeAvailable_ is true,
  // so callers must test them one by one.
  nemoNormalizeSentence_ = lookUp<NormalizeFn>(handle, "nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ =
      lookUp<NormalizeMaxSpanFn>(handle, "nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = lookUp<AddRuleFn>(handle, "nemo_add_rule");
  nemoRemoveRule_ = lookUp<RemoveRuleFn>(handle, "nemo_remove_rule");
  nemoClearRules_ = lookUp<ClearRulesFn>(handle, "nemo_clear_rules");
  nemoRuleCount_ = lookUp<RuleCountFn>(handle, "nemo_rule_count");
  isNativeAvailable_ = true;
  // The handle names the running program itself; it stays open for the process's lifetime.
}

TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer instance;
  return instance;
}

// call must return a string that nemoFreeString_ can release, or null, which yields the input
// text. Callers check nemoFreeString_ beforehand. The result is copied before the release, because
// the returned memory may not be read afterwards.
template <class Call>
std::string TextNormalizer::callNormalizing(const std::string& text, Call&& call) const {
  char* returned = call(text.c_str());
  if (!returned) return text;
  std::string result = sanitizedUTF8(returned);
  nemoFreeString_(returned);
  return result;
}

// Unlike normalizeSentence, this hands over the text without the filterAmbiguousWords step.
std::string TextNormalizer::normalize(const std::string& text) const {
  if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
  return callNormalizing(text, nemoNormalize_);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
  if (!isNativeAvailable_) return text;
  const std::string filtered = filterAmbiguousWords(text);
  if (!nemoFreeString_) return filtered;
  if (nemoNormalizeSentence_) return callNormalizing(filtered, nemoNormalizeSentence_);
  if (nemoNormalize_) return callNormalizing(filtered, nemoNormalize_);
  return filtered;
}

std::string TextNormalizer::normalizeSentence(const std::string& text,
                                              std::uint32_t maxSpanTokens) const {
  if (!isNativeAvailable_) return text;
  const std::string filtered = filterAmbiguousWords(text);
  if (!nemoFreeString_) return filtered;
  // Only this function takes the span limit; the fallbacks below run without maxSpanTokens.
  if (nemoNormalizeSentenceMaxSpan_) {
    return callNormalizing(filtered, [&](const char* input) {
      return nemoNormalizeSentenceMaxSpan_(input, maxSpanTokens);
    });
  }
  if (nemoNormalizeSentence_) return callNormalizing(filtered, nemoNormalizeSentence_);
  if (nemoNormalize_) return callNormalizing(filtered, nemoNormalize_);
  return filtered;
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  const std::string text = isNativeAvailable_ ? normalizeSentence(result.text) : result.text;
  // Unchanged text returns the result whole, including the field that the rebuilt one sets to
  // nullopt. Otherwise confidence and token timings are carried over as they are, not recomputed
  // for the new text.
  if (text == result.text) return result;
  return ASRResult(text, result.confidence, result.duration, result.processingTime,
                   result.tokenTimings, std::nullopt, result.ctcDetectedTerms,
                   result.ctcAppliedTerms);
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
  if (nemoAddRule_) nemoAddRule_(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
  // False can also mean that the library has no such function.
  return nemoRemoveRule_ ? nemoRemoveRule_(spoken.c_str()) != 0 : false;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_) nemoClearRules_();
}

// Zero stands both for no rules and for a missing count function.
std::int64_t TextNormalizer::ruleCount() const {
  return nemoRuleCount_ ? static_cast<std::int64_t>(nemoRuleCount_()) : 0;
}

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
  // The string is copied but not passed to nemoFreeString_, unlike the normalised text.
  const char* text = nemoVersion_();
  if (!text) return std::nullopt;
  return sanitizedUTF8(text);
}

// Keeps every word and changes spacing only. When a listed word occurs, the pieces are joined by
// single spaces, so "  a  dash " becomes "a dash"; otherwise the text comes back exactly as given.
std::string TextNormalizer::filterAmbiguousWords(const std::string& text) {
  std::vector<std::string_view> pieces;
  const std::string_view view(text);
  std::size_t start = 0;
  while (start <= view.size()) {
    const std::size_t space = view.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? view.size() : space;
    // Empty pieces from leading, trailing or repeated spaces are dropped here. Only the space
    // character separates, so tabs and line breaks stay inside a piece.
    if (end > start) pieces.push_back(view.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // A whole piece has to match, ignoring ASCII case: "Dash" counts, "dash," does not.
  const bool hasAmbiguous = std::any_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
    const std::string lower = lowercasedASCII(piece);
    return std::find(kAmbiguousWords.begin(), kAmbiguousWords.end(), lower) != kAmbiguousWords.end();
  });
  if (!hasAmbiguous) return text;
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined.append(pieces[i]);
  }
  return joined;
}

}  // namespace sonmark
