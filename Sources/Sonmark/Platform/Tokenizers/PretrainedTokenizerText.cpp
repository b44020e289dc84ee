// Normalizers, pre-tokenizers, decoders and post-processors of a tokenizer folder.

#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "Sonmark/Platform/Base64.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::pretrained {

// Errors and member access

void malformed(const ParseContext& context, std::string_view detail) {
  throw PretrainedTokenizerError(
      PretrainedTokenizerError::Reason::malformedFile,
      "Malformed tokenizer file '" + context.file + "': " + std::string(detail));
}

void unsupported(const ParseContext& context, std::string_view component, std::string_view type) {
  throw PretrainedTokenizerError(PretrainedTokenizerError::Reason::unsupportedComponent,
                                 "Unsupported tokenizer component in '" + context.file + "': " +
                                     std::string(component) + " type '" + std::string(type) + "'");
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string stringMember(const ParseContext& context, const Json& object, const char* key,
                         std::string fallback) {
  return optionalStringMember(context, object, key).value_or(std::move(fallback));
}

std::optional<std::string> optionalStringMember(const ParseContext& context, const Json& object,
                                                const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) malformed(context, std::string("\"") + key + "\" is not a string");
  return value->get<std::string>();
}

bool boolMember(const ParseContext& context, const Json& object, const char* key, bool fallback) {
  const Json* value = member(object, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) malformed(context, std::string("\"") + key + "\" is not a boolean");
  return value->get<bool>();
}

std::int64_t integerValue(const ParseContext& context, const Json& value, std::string_view what) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(unsignedValue);
    }
  }
  if (value.is_number_float()) {
    // Integral doubles (3.0) inside the range int64 holds.
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 &&
        number <= 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  malformed(context, std::string(what) + " is not an integer");
}

std::optional<std::int64_t> optionalIntegerMember(const ParseContext& context, const Json& object,
                                                  const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return integerValue(context, *value, std::string("\"") + key + "\"");
}

const Json& requiredMember(const ParseContext& context, const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) malformed(context, std::string("missing \"") + key + "\"");
  return *value;
}

std::string typeOf(const ParseContext& context, const Json& component, std::string_view what) {
  if (!component.is_object()) malformed(context, std::string(what) + " is not an object");
  const auto type = optionalStringMember(context, component, "type");
  if (!type) malformed(context, std::string(what) + " has no \"type\"");
  return *type;
}

namespace {

// Text helpers

icu::StringPiece stringPiece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = utf8::decode(text, i);
    visit(decoded.scalar, i, decoded.length);
    i += decoded.length;
  }
}

std::uint32_t categoryMask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }
bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isPunctuation(char32_t c) {
  const bool asciiPunctuation =
      (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return asciiPunctuation || (categoryMask(c) & U_GC_P_MASK);
}
bool isNumeric(char32_t c) { return categoryMask(c) & U_GC_N_MASK; }

std::string normalizeWith(const icu::Normalizer2* normalizer, const std::string& text) {
  if (normalizer == nullptr) return text;
  const std::string valid = utf8::replacingInvalid(text);
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, stringPiece(valid), sink, nullptr, status);
  return U_SUCCESS(status) ? out : valid;
}

std::string lowercase(const std::string& text) {
  const std::string valid = utf8::replacingInvalid(text);
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToLower("", 0, stringPiece(valid), sink, nullptr, status);
  return U_SUCCESS(status) ? out : valid;
}

std::string stripNonspacingMarks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
    if (!(categoryMask(c) & U_GC_MN_MASK)) utf8::append(out, c);
  });
  return out;
}

std::string replaceAllLiteral(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t position = 0;
  for (std::size_t found; (found = text.find(from, position)) != std::string::npos;) {
    out.append(text, position, found - position);
    out.append(to);
    position = found + from.size();
  }
  out.append(text, position);
  return out;
}

}  // namespace

std::string cleanUpTokenization(std::string text, bool expandDoNot) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> replacements{{
      {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"},
      {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}}};
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    text = replaceAllLiteral(std::move(text), replacements[i].first, replacements[i].second);
    // The decoders' clean-up also contracts "do not", right after "'m".
    if (expandDoNot && i == 6) text = replaceAllLiteral(std::move(text), " do not", " don't");
  }
  return text;
}

// Patterns

struct Pattern::Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Pattern::Pattern(const ParseContext& context, const Json& json) {
  if (!json.is_object()) malformed(context, "pattern is not an object");
  if (const auto literal = optionalStringMember(context, json, "String")) {
    literal_ = *literal;
    return;
  }
  const auto expression = optionalStringMember(context, json, "Regex");
  if (!expression) malformed(context, "pattern is neither \"String\" nor \"Regex\"");
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  const std::string valid = utf8::replacingInvalid(*expression);
  regex_ = std::make_unique<Regex>();
  regex_->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(stringPiece(valid)),
                                                   0, parseError, status));
  if (U_FAILURE(status) || !regex_->pattern) {
    malformed(context, "regular expression '" + valid + "' does not compile (" +
                           u_errorName(status) + ")");
  }
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;

std::vector<std::pair<std::size_t, std::size_t>> Pattern::matches(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!regex_) {
    if (literal_.empty()) return out;
    for (std::size_t position = 0;
         (position = text.find(literal_, position)) != std::string_view::npos;
         position += literal_.size()) {
      out.emplace_back(position, position + literal_.size());
    }
    return out;
  }
  // The regex runs on the UTF-8 text itself, so its indices are byte offsets. The pipeline
  // keeps its text well-formed; anything else has no scalar boundaries to split at.
  if (!utf8::isValid(text)) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText source = UTEXT_INITIALIZER;
  utext_openUTF8(&source, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::RegexMatcher> matcher;
  if (U_SUCCESS(status)) {
    matcher.reset(regex_->pattern->matcher(status));
    if (matcher) {
      matcher->reset(&source);
      // A pattern from a file must not stall encoding: a search that runs for about a second
      // ends with no further matches.
      matcher->setTimeLimit(1000, status);
    }
  }
  while (U_SUCCESS(status) && matcher && matcher->find(status) && U_SUCCESS(status)) {
    const auto start = static_cast<std::size_t>(matcher->start64(status));
    const auto end = static_cast<std::size_t>(matcher->end64(status));
    if (U_FAILURE(status)) break;
    if (end > start) out.emplace_back(start, end);
  }
  matcher.reset();
  utext_close(&source);
  return out;
}

std::string Pattern::replaceAll(std::string_view text, std::string_view content) const {
  std::string out;
  std::size_t position = 0;
  for (const auto& [start, end] : matches(text)) {
    if (start < position || end > text.size()) continue;
    out.append(text.substr(position, start - position));
    out.append(content);
    position = end;
  }
  out.append(text.substr(std::min(position, text.size())));
  return out;
}

namespace {

// Splitting with a delimiter behaviour

enum class SplitBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

SplitBehavior splitBehavior(const ParseContext& context, const Json& json, SplitBehavior fallback) {
  const auto name = optionalStringMember(context, json, "behavior");
  if (!name) return fallback;
  if (*name == "Removed") return SplitBehavior::removed;
  if (*name == "Isolated") return SplitBehavior::isolated;
  if (*name == "MergedWithPrevious") return SplitBehavior::mergedWithPrevious;
  if (*name == "MergedWithNext") return SplitBehavior::mergedWithNext;
  if (*name == "Contiguous") return SplitBehavior::contiguous;
  malformed(context, "unknown split behavior '" + *name + "'");
}

// Splits `piece` at the byte ranges `matches` (sorted, non-overlapping), which are the
// delimiters or, inverted, the content (each match then stays a piece of its own). Empty
// results are dropped; the first result keeps the piece's start mark.
void splitAt(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
             SplitBehavior behavior, std::vector<Piece>& out, bool invert = false) {
  struct Segment {
    std::string text;
    bool isDelimiter;
  };
  std::vector<Segment> segments;
  std::size_t position = 0;
  const std::string& text = piece.text;
  for (const auto& [start, end] : matches) {
    if (start < position || end > text.size()) continue;
    if (start > position) segments.push_back({text.substr(position, start - position), invert});
    segments.push_back({text.substr(start, end - start), !invert});
    position = end;
  }
  if (position < text.size()) segments.push_back({text.substr(position), invert});

  std::vector<std::string> results;
  switch (behavior) {
    case SplitBehavior::removed:
      for (auto& segment : segments) {
        if (!segment.isDelimiter) results.push_back(std::move(segment.text));
      }
      break;
    case SplitBehavior::isolated:
      for (auto& segment : segments) results.push_back(std::move(segment.text));
      break;
    case SplitBehavior::contiguous: {
      bool previousDelimiter = false;
      for (auto& segment : segments) {
        if (segment.isDelimiter && previousDelimiter && !results.empty()) {
          results.back() += segment.text;
        } else {
          results.push_back(std::move(segment.text));
        }
        previousDelimiter = segment.isDelimiter;
      }
      break;
    }
    case SplitBehavior::mergedWithPrevious: {
      bool previousDelimiter = false;
      for (auto& segment : segments) {
        if (segment.isDelimiter && !previousDelimiter && !results.empty()) {
          results.back() += segment.text;
        } else {
          results.push_back(std::move(segment.text));
        }
        previousDelimiter = segment.isDelimiter;
      }
      break;
    }
    case SplitBehavior::mergedWithNext: {
      bool nextDelimiter = false;
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->isDelimiter && !nextDelimiter && !results.empty()) {
          results.back() = it->text + results.back();
        } else {
          results.push_back(std::move(it->text));
        }
        nextDelimiter = it->isDelimiter;
      }
      std::reverse(results.begin(), results.end());
      break;
    }
  }
  bool first = true;
  for (auto& result : results) {
    if (result.empty()) continue;
    out.push_back({std::move(result), piece.atStart && first});
    first = false;
  }
}

template <typename Predicate>
std::vector<std::pair<std::size_t, std::size_t>> scalarsWhere(std::string_view text,
                                                              Predicate predicate) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  forEachScalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
    if (predicate(c)) ranges.emplace_back(offset, offset + length);
  });
  return ranges;
}

// Byte-level alphabet: every byte stands for one printable character.

struct ByteAlphabet {
  std::array<std::string, 256> byteToText;
  std::unordered_map<char32_t, unsigned char> scalarToByte;

  ByteAlphabet() {
    std::array<char32_t, 256> scalars{};
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) scalars[b] = printable[b] ? static_cast<char32_t>(b) : next++;
    for (int b = 0; b < 256; ++b) {
      utf8::append(byteToText[b], scalars[b]);
      scalarToByte[scalars[b]] = static_cast<unsigned char>(b);
    }
  }
};

const ByteAlphabet& byteAlphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Normalizers

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> stages)
      : stages_(std::move(stages)) {}
  std::string normalize(std::string text) const override {
    for (const auto& stage : stages_) text = stage->normalize(std::move(text));
    return text;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> stages_;
};

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(const icu::Normalizer2* normalizer) : normalizer_(normalizer) {}
  std::string normalize(std::string text) const override { return normalizeWith(normalizer_, text); }

 private:
  const icu::Normalizer2* normalizer_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override { return lowercase(text); }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string text) const override { return stripNonspacingMarks(text); }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(std::string text) const override {
    std::size_t start = 0;
    std::size_t end = text.size();
    if (left_) {
      while (start < end) {
        const auto decoded = utf8::decode(text, start);
        if (!isWhiteSpace(decoded.scalar)) break;
        start += decoded.length;
      }
    }
    if (right_) {
      // Scan forward so that ill-formed bytes keep their own boundaries.
      std::size_t lastKept = start;
      for (std::size_t i = start; i < end;) {
        const auto decoded = utf8::decode(text, i);
        i += decoded.length;
        if (!isWhiteSpace(decoded.scalar)) lastKept = i;
      }
      end = lastKept;
    }
    return text.substr(start, end - start);
  }

 private:
  bool left_;
  bool right_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::string normalize(std::string text) const override {
    return pattern_.replaceAll(text, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string normalize(std::string text) const override {
    return text.empty() ? text : prefix_ + text;
  }

 private:
  std::string prefix_;
};

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool cleanText, bool chineseCharacters, bool stripAccents, bool lowercase)
      : cleanText_(cleanText),
        chineseCharacters_(chineseCharacters),
        stripAccents_(stripAccents),
        lowercase_(lowercase) {}

  std::string normalize(std::string text) const override {
    std::string out;
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
      if (cleanText_) {
        if (c == 0 || c == 0xFFFD || isControl(c)) return;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || (categoryMask(c) & U_GC_ZS_MASK)) {
          out += ' ';
          return;
        }
      }
      if (chineseCharacters_ && isChineseCharacter(c)) {
        out += ' ';
        utf8::append(out, c);
        out += ' ';
        return;
      }
      utf8::append(out, c);
    });
    if (stripAccents_) {
      out = stripNonspacingMarks(normalizeWith(nfd(), out));
    }
    if (lowercase_) out = lowercase(out);
    return out;
  }

 private:
  static const icu::Normalizer2* nfd() {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFDInstance(status);
  }
  static bool isControl(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\r') return false;
    return categoryMask(c) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK);
  }
  static bool isChineseCharacter(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
  }

  bool cleanText_;
  bool chineseCharacters_;
  bool stripAccents_;
  bool lowercase_;
};

std::string decodeBase64(const ParseContext& context, std::string_view text) {
  if (auto bytes = sonmark::decodeBase64(text)) return std::move(*bytes);
  malformed(context, "precompiled_charsmap is not base64");
  return {};
}

// The SentencePiece character map: a double-array trie over UTF-8 prefixes whose values index
// NUL-terminated replacement texts. The longest prefix at each position is replaced.
class PrecompiledNormalizer final : public Normalizer {
 public:
  PrecompiledNormalizer(const ParseContext& context, std::string_view blob) {
    if (blob.empty()) return;
    if (blob.size() < 4) malformed(context, "precompiled_charsmap is truncated");
    std::uint32_t trieBytes = 0;
    for (int k = 3; k >= 0; --k) trieBytes = (trieBytes << 8) | static_cast<unsigned char>(blob[k]);
    if (trieBytes % 4 != 0 || trieBytes > blob.size() - 4) {
      malformed(context, "precompiled_charsmap has an invalid trie size");
    }
    units_.resize(trieBytes / 4);
    for (std::size_t u = 0; u < units_.size(); ++u) {
      std::uint32_t unit = 0;
      for (int k = 3; k >= 0; --k) {
        unit = (unit << 8) | static_cast<unsigned char>(blob[4 + u * 4 + static_cast<std::size_t>(k)]);
      }
      units_[u] = unit;
    }
    replacements_.assign(blob.substr(4 + trieBytes));
  }

  std::string normalize(std::string text) const override {
    if (units_.empty()) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t matchedLength = 0;
      std::uint32_t value = 0;
      longestPrefix(std::string_view(text).substr(i), matchedLength, value);
      if (matchedLength > 0 && value < replacements_.size()) {
        const std::size_t end = replacements_.find('\0', value);
        out.append(replacements_, value,
                   (end == std::string::npos ? replacements_.size() : end) - value);
        i += matchedLength;
        continue;
      }
      const auto decoded = utf8::decode(text, i);
      utf8::append(out, decoded.scalar);
      i += decoded.length;
    }
    // The map's texts come from the file: keep the pipeline's text well-formed.
    return utf8::replacingInvalid(out);
  }

 private:
  static bool hasLeaf(std::uint32_t unit) { return (unit >> 8) & 1; }
  static std::uint32_t valueOf(std::uint32_t unit) { return unit & 0x7FFFFFFFu; }
  static std::uint32_t labelOf(std::uint32_t unit) { return unit & (0x80000000u | 0xFFu); }
  static std::uint32_t offsetOf(std::uint32_t unit) {
    return (unit >> 10) << ((unit & (1u << 9)) >> 6);
  }

  void longestPrefix(std::string_view key, std::size_t& length, std::uint32_t& value) const {
    std::size_t node = offsetOf(units_[0]);
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto label = static_cast<unsigned char>(key[i]);
      node ^= label;
      if (node >= units_.size()) return;
      const std::uint32_t unit = units_[node];
      if (labelOf(unit) != label) return;
      node ^= offsetOf(unit);
      if (node >= units_.size()) return;
      if (hasLeaf(unit)) {
        length = i + 1;
        value = valueOf(units_[node]);
      }
    }
  }

  std::vector<std::uint32_t> units_;
  std::string replacements_;
};

std::unique_ptr<Normalizer> makeNormalizerOfType(const ParseContext& context, const Json& json,
                                                 const std::string& type) {
  UErrorCode status = U_ZERO_ERROR;
  if (type == "Sequence") {
    const Json& list = requiredMember(context, json, "normalizers");
    if (!list.is_array()) malformed(context, "\"normalizers\" is not an array");
    std::vector<std::unique_ptr<Normalizer>> stages;
    for (const auto& item : list) {
      if (auto stage = makeNormalizer(context, item)) stages.push_back(std::move(stage));
    }
    return std::make_unique<SequenceNormalizer>(std::move(stages));
  }
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(icu::Normalizer2::getNFCInstance(status));
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(icu::Normalizer2::getNFDInstance(status));
  if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(icu::Normalizer2::getNFKCInstance(status));
  if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(icu::Normalizer2::getNFKDInstance(status));
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip") {
    return std::make_unique<StripNormalizer>(boolMember(context, json, "strip_left", true),
                                             boolMember(context, json, "strip_right", true));
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceNormalizer>(Pattern(context, requiredMember(context, json, "pattern")),
                                               stringMember(context, json, "content"));
  }
  if (type == "Prepend") {
    return std::make_unique<PrependNormalizer>(stringMember(context, json, "prepend"));
  }
  if (type == "BertNormalizer") {
    const bool lowercaseText = boolMember(context, json, "lowercase", true);
    return std::make_unique<BertNormalizer>(
        boolMember(context, json, "clean_text", true),
        boolMember(context, json, "handle_chinese_chars", true),
        boolMember(context, json, "strip_accents", lowercaseText), lowercaseText);
  }
  if (type == "Precompiled") {
    const auto map = optionalStringMember(context, json, "precompiled_charsmap");
    return std::make_unique<PrecompiledNormalizer>(context, decodeBase64(context, map.value_or("")));
  }
  return nullptr;
}

// Pre-tokenizers

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> stages)
      : stages_(std::move(stages)) {}
  void split(Piece piece, std::vector<Piece>& out) const override {
    std::vector<Piece> current{std::move(piece)};
    for (const auto& stage : stages_) {
      std::vector<Piece> next;
      for (auto& item : current) stage->split(std::move(item), next);
      current = std::move(next);
    }
    for (auto& item : current) out.push_back(std::move(item));
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> stages_;
};

class PatternPreTokenizer final : public PreTokenizer {
 public:
  PatternPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void split(Piece piece, std::vector<Piece>& out) const override {
    splitAt(piece, pattern_.matches(piece.text), behavior_, out, invert_);
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// Splits at every scalar for which the predicate holds.
class ScalarPreTokenizer final : public PreTokenizer {
 public:
  using Predicate = bool (*)(char32_t);
  ScalarPreTokenizer(Predicate predicate, SplitBehavior behavior)
      : predicate_(predicate), behavior_(behavior) {}
  void split(Piece piece, std::vector<Piece>& out) const override {
    splitAt(piece, scalarsWhere(piece.text, predicate_), behavior_, out);
  }

 private:
  Predicate predicate_;
  SplitBehavior behavior_;
};

class CharDelimiterPreTokenizer final : public PreTokenizer {
 public:
  explicit CharDelimiterPreTokenizer(char32_t delimiter) : delimiter_(delimiter) {}
  void split(Piece piece, std::vector<Piece>& out) const override {
    splitAt(piece, scalarsWhere(piece.text, [this](char32_t c) { return c == delimiter_; }),
            SplitBehavior::removed, out);
  }

 private:
  char32_t delimiter_;
};

class BertPreTokenizer final : public PreTokenizer {
 public:
  void split(Piece piece, std::vector<Piece>& out) const override {
    std::vector<Piece> words;
    splitAt(piece, scalarsWhere(piece.text, isWhiteSpace), SplitBehavior::removed, words);
    for (const auto& word : words) {
      splitAt(word, scalarsWhere(word.text, isPunctuation), SplitBehavior::isolated, out);
    }
  }
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  enum class Prepend { always, first, never };
  MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool splitWords)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(splitWords) {}
  void split(Piece piece, std::vector<Piece>& out) const override {
    piece.text = replaceAllLiteral(std::move(piece.text), " ", replacement_);
    const bool startsWithReplacement = piece.text.compare(0, replacement_.size(), replacement_) == 0;
    if (!startsWithReplacement &&
        (prepend_ == Prepend::always || (prepend_ == Prepend::first && piece.atStart))) {
      piece.text = replacement_ + piece.text;
    }
    if (!split_) {
      if (!piece.text.empty()) out.push_back(std::move(piece));
      return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t position = 0;
         !replacement_.empty() && (position = piece.text.find(replacement_, position)) != std::string::npos;
         position += replacement_.size()) {
      ranges.emplace_back(position, position + replacement_.size());
    }
    splitAt(piece, ranges, SplitBehavior::mergedWithNext, out);
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(const ParseContext& context, bool addPrefixSpace, bool useRegex)
      : addPrefixSpace_(addPrefixSpace) {
    if (useRegex) pattern_.emplace(context, Json{{"Regex", kGpt2Pattern}});
  }
  void split(Piece piece, std::vector<Piece>& out) const override {
    if (addPrefixSpace_ && piece.text.compare(0, 1, " ") != 0) piece.text = " " + piece.text;
    std::vector<Piece> words;
    if (pattern_) {
      splitAt(piece, pattern_->matches(piece.text), SplitBehavior::isolated, words);
    } else if (!piece.text.empty()) {
      words.push_back(std::move(piece));
    }
    const auto& alphabet = byteAlphabet();
    for (auto& word : words) {
      std::string mapped;
      mapped.reserve(word.text.size() * 2);
      for (const char byte : word.text) mapped += alphabet.byteToText[static_cast<unsigned char>(byte)];
      out.push_back({std::move(mapped), word.atStart});
    }
  }

 private:
  bool addPrefixSpace_;
  std::optional<Pattern> pattern_;
};

MetaspacePreTokenizer::Prepend metaspacePrepend(const ParseContext& context, const Json& json) {
  if (const auto scheme = optionalStringMember(context, json, "prepend_scheme")) {
    if (*scheme == "always") return MetaspacePreTokenizer::Prepend::always;
    if (*scheme == "first") return MetaspacePreTokenizer::Prepend::first;
    if (*scheme == "never") return MetaspacePreTokenizer::Prepend::never;
    malformed(context, "unknown prepend_scheme '" + *scheme + "'");
  }
  return boolMember(context, json, "add_prefix_space", true) ? MetaspacePreTokenizer::Prepend::always
                                                             : MetaspacePreTokenizer::Prepend::never;
}

std::string metaspaceReplacement(const ParseContext& context, const Json& json) {
  std::string replacement = stringMember(context, json, "replacement", "\xE2\x96\x81");
  if (replacement.empty() || utf8::decode(replacement, 0).length != replacement.size()) {
    malformed(context, "Metaspace replacement must be one character");
  }
  return replacement;
}

std::unique_ptr<PreTokenizer> makePreTokenizerOfType(const ParseContext& context, const Json& json,
                                                     const std::string& type) {
  if (type == "Sequence") {
    const Json& list = requiredMember(context, json, "pretokenizers");
    if (!list.is_array()) malformed(context, "\"pretokenizers\" is not an array");
    std::vector<std::unique_ptr<PreTokenizer>> stages;
    for (const auto& item : list) {
      if (auto stage = makePreTokenizer(context, item)) stages.push_back(std::move(stage));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(stages));
  }
  if (type == "Whitespace") {
    return std::make_unique<PatternPreTokenizer>(
        Pattern(context, Json{{"Regex", R"(\w+|[^\w\s]+)"}}), SplitBehavior::removed, true);
  }
  if (type == "WhitespaceSplit") {
    return std::make_unique<ScalarPreTokenizer>(isWhiteSpace, SplitBehavior::removed);
  }
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Punctuation") {
    return std::make_unique<ScalarPreTokenizer>(
        isPunctuation, splitBehavior(context, json, SplitBehavior::isolated));
  }
  if (type == "Digits") {
    return std::make_unique<ScalarPreTokenizer>(
        isNumeric, boolMember(context, json, "individual_digits", false) ? SplitBehavior::isolated
                                                                          : SplitBehavior::contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const std::string delimiter = stringMember(context, json, "delimiter");
    if (delimiter.empty() || utf8::decode(delimiter, 0).length != delimiter.size()) {
      malformed(context, "CharDelimiterSplit delimiter must be one character");
    }
    return std::make_unique<CharDelimiterPreTokenizer>(utf8::decode(delimiter, 0).scalar);
  }
  if (type == "Metaspace") {
    return std::make_unique<MetaspacePreTokenizer>(metaspaceReplacement(context, json),
                                                   metaspacePrepend(context, json),
                                                   boolMember(context, json, "split", true));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelPreTokenizer>(context,
                                                   boolMember(context, json, "add_prefix_space", true),
                                                   boolMember(context, json, "use_regex", true));
  }
  if (type == "Split") {
    return std::make_unique<PatternPreTokenizer>(
        Pattern(context, requiredMember(context, json, "pattern")),
        splitBehavior(context, json, SplitBehavior::removed), boolMember(context, json, "invert", false));
  }
  return nullptr;
}

// Decoders

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> stages) : stages_(std::move(stages)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (const auto& stage : stages_) stage->decode(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> stages_;
};

class ByteLevelDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    const auto& alphabet = byteAlphabet();
    std::string bytes;
    for (const auto& token : tokens) {
      std::string mapped;
      bool allMapped = true;
      forEachScalar(token, [&](char32_t c, std::size_t, std::size_t) {
        const auto it = alphabet.scalarToByte.find(c);
        if (it == alphabet.scalarToByte.end()) {
          allMapped = false;
        } else {
          mapped += static_cast<char>(it->second);
        }
      });
      bytes += allMapped ? mapped : token;
    }
    tokens.assign(1, utf8::replacingInvalid(bytes));
  }
};

class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& token = tokens[i];
      if (i != 0) {
        if (!prefix_.empty() && token.compare(0, prefix_.size(), prefix_) == 0) {
          token.erase(0, prefix_.size());
        } else {
          token.insert(0, " ");
        }
      }
      if (cleanup_) token = cleanUpTokenization(std::move(token), true);
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool dropFirst)
      : replacement_(std::move(replacement)), dropFirst_(dropFirst) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      tokens[i] = replaceAllLiteral(std::move(tokens[i]), replacement_,
                                    i == 0 && dropFirst_ ? "" : " ");
    }
  }

 private:
  std::string replacement_;
  bool dropFirst_;
};

class BpeSuffixDecoder final : public Decoder {
 public:
  explicit BpeSuffixDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      tokens[i] = replaceAllLiteral(std::move(tokens[i]), suffix_, i + 1 == tokens.size() ? "" : " ");
    }
  }

 private:
  std::string suffix_;
};

class CtcDecoder final : public Decoder {
 public:
  CtcDecoder(std::string pad, std::string wordDelimiter, bool cleanup)
      : pad_(std::move(pad)), wordDelimiter_(std::move(wordDelimiter)), cleanup_(cleanup) {}
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string text = replaceAllLiteral(tokens[i], pad_, "");
      if (cleanup_) {
        text = replaceAllLiteral(cleanUpTokenization(std::move(text), true), wordDelimiter_, " ");
      }
      if (!text.empty()) out.push_back(std::move(text));
    }
    tokens = std::move(out);
  }

 private:
  std::string pad_;
  std::string wordDelimiter_;
  bool cleanup_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) token = pattern_.replaceAll(token, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class ByteFallbackDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    std::size_t byteCount = 0;
    auto flush = [&] {
      if (byteCount == 0) return;
      if (utf8::isValid(bytes)) {
        out.push_back(bytes);
      } else {
        for (std::size_t k = 0; k < byteCount; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      byteCount = 0;
    };
    for (auto& token : tokens) {
      if (const auto byte = byteToken(token)) {
        bytes += static_cast<char>(*byte);
        ++byteCount;
        continue;
      }
      flush();
      out.push_back(std::move(token));
    }
    flush();
    tokens = std::move(out);
  }

 private:
  static std::optional<unsigned char> byteToken(std::string_view token) {
    if (token.size() != 6 || token.substr(0, 3) != "<0x" || token[5] != '>') return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = hex(token[3]);
    const int low = hex(token[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
  }
};

class FuseDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    tokens.assign(1, std::move(joined));
  }
};

class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::int64_t start, std::int64_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  void decode(std::vector<std::string>& tokens) const override {
    if (content_.empty()) return;
    for (auto& token : tokens) {
      for (std::int64_t k = 0; k < start_ && token.compare(0, content_.size(), content_) == 0; ++k) {
        token.erase(0, content_.size());
      }
      for (std::int64_t k = 0; k < stop_ && token.size() >= content_.size() &&
                               token.compare(token.size() - content_.size(), content_.size(), content_) == 0;
           ++k) {
        token.erase(token.size() - content_.size());
      }
    }
  }

 private:
  std::string content_;
  std::int64_t start_;
  std::int64_t stop_;
};

std::unique_ptr<Decoder> makeDecoderOfType(const ParseContext& context, const Json& json,
                                           const std::string& type) {
  if (type == "Sequence") {
    const Json& list = requiredMember(context, json, "decoders");
    if (!list.is_array()) malformed(context, "\"decoders\" is not an array");
    std::vector<std::unique_ptr<Decoder>> stages;
    for (const auto& item : list) {
      if (auto stage = makeDecoder(context, item)) stages.push_back(std::move(stage));
    }
    return std::make_unique<SequenceDecoder>(std::move(stages));
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "WordPiece") {
    return std::make_unique<WordPieceDecoder>(stringMember(context, json, "prefix", "##"),
                                              boolMember(context, json, "cleanup", true));
  }
  if (type == "Metaspace") {
    return std::make_unique<MetaspaceDecoder>(
        metaspaceReplacement(context, json),
        metaspacePrepend(context, json) != MetaspacePreTokenizer::Prepend::never);
  }
  if (type == "BPEDecoder") {
    return std::make_unique<BpeSuffixDecoder>(stringMember(context, json, "suffix", "</w>"));
  }
  if (type == "CTC") {
    return std::make_unique<CtcDecoder>(stringMember(context, json, "pad_token", "<pad>"),
                                        stringMember(context, json, "word_delimiter_token", "|"),
                                        boolMember(context, json, "cleanup", true));
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceDecoder>(Pattern(context, requiredMember(context, json, "pattern")),
                                            stringMember(context, json, "content"));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    return std::make_unique<StripDecoder>(stringMember(context, json, "content", " "),
                                          optionalIntegerMember(context, json, "start").value_or(0),
                                          optionalIntegerMember(context, json, "stop").value_or(0));
  }
  return nullptr;
}

// Post-processors (applied only when special tokens are asked for)

class SequencePostProcessor final : public PostProcessor {
 public:
  explicit SequencePostProcessor(std::vector<std::unique_ptr<PostProcessor>> stages)
      : stages_(std::move(stages)) {}
  void process(std::vector<std::int64_t>& ids) const override {
    for (const auto& stage : stages_) stage->process(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> stages_;
};

// A fixed list of ids with the sequence ("$A") at one or more places.
class TemplatePostProcessor final : public PostProcessor {
 public:
  struct Item {
    bool isSequence;
    std::vector<std::int64_t> ids;
  };
  explicit TemplatePostProcessor(std::vector<Item> items) : items_(std::move(items)) {}
  void process(std::vector<std::int64_t>& ids) const override {
    std::vector<std::int64_t> out;
    for (const auto& item : items_) {
      if (item.isSequence) {
        out.insert(out.end(), ids.begin(), ids.end());
      } else {
        out.insert(out.end(), item.ids.begin(), item.ids.end());
      }
    }
    ids = std::move(out);
  }

 private:
  std::vector<Item> items_;
};

class NoPostProcessing final : public PostProcessor {
 public:
  void process(std::vector<std::int64_t>&) const override {}
};

std::int64_t pairId(const ParseContext& context, const Json& json, const char* key) {
  const Json& pair = requiredMember(context, json, key);
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
    malformed(context, std::string("\"") + key + "\" is not a [token, id] pair");
  }
  return integerValue(context, pair[1], std::string("\"") + key + "\" id");
}

std::vector<TemplatePostProcessor::Item> templateItems(const ParseContext& context, const Json& json) {
  const Json& single = requiredMember(context, json, "single");
  const Json* specialTokens = member(json, "special_tokens");
  auto specialIds = [&](const std::string& name) {
    const Json* entry = specialTokens ? member(*specialTokens, name.c_str()) : nullptr;
    if (entry == nullptr) malformed(context, "template names unknown special token '" + name + "'");
    const Json& ids = requiredMember(context, *entry, "ids");
    if (!ids.is_array()) malformed(context, "special token '" + name + "' has no id list");
    std::vector<std::int64_t> out;
    for (const auto& id : ids) out.push_back(integerValue(context, id, "special token id"));
    return out;
  };
  std::vector<TemplatePostProcessor::Item> items;
  auto addPiece = [&](std::string piece) {
    // Text form: "$A", "$B:1", "$0", "[CLS]:0".
    if (const auto colon = piece.rfind(':'); colon != std::string::npos && colon > 0) {
      piece.erase(colon);
    }
    if (!piece.empty() && piece[0] == '$') {
      items.push_back({true, {}});
    } else {
      items.push_back({false, specialIds(piece)});
    }
  };
  if (single.is_string()) {
    const std::string text = single.get<std::string>();
    std::size_t position = 0;
    while (position < text.size()) {
      const std::size_t end = std::min(text.find(' ', position), text.size());
      if (end > position) addPiece(text.substr(position, end - position));
      position = end + 1;
    }
    return items;
  }
  if (!single.is_array()) malformed(context, "\"single\" is not a template");
  for (const auto& item : single) {
    if (const Json* special = member(item, "SpecialToken")) {
      items.push_back({false, specialIds(stringMember(context, *special, "id"))});
    } else if (member(item, "Sequence") != nullptr) {
      items.push_back({true, {}});
    } else {
      malformed(context, "template item is neither \"SpecialToken\" nor \"Sequence\"");
    }
  }
  return items;
}

std::unique_ptr<PostProcessor> makePostProcessorOfType(const ParseContext& context, const Json& json,
                                                       const std::string& type) {
  if (type == "Sequence") {
    const Json& list = requiredMember(context, json, "processors");
    if (!list.is_array()) malformed(context, "\"processors\" is not an array");
    std::vector<std::unique_ptr<PostProcessor>> stages;
    for (const auto& item : list) {
      if (auto stage = makePostProcessor(context, item)) stages.push_back(std::move(stage));
    }
    return std::make_unique<SequencePostProcessor>(std::move(stages));
  }
  if (type == "TemplateProcessing") {
    return std::make_unique<TemplatePostProcessor>(templateItems(context, json));
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    return std::make_unique<TemplatePostProcessor>(std::vector<TemplatePostProcessor::Item>{
        {false, {pairId(context, json, "cls")}}, {true, {}}, {false, {pairId(context, json, "sep")}}});
  }
  // Byte-level post-processing only trims offsets, which this reader does not report.
  if (type == "ByteLevel") return std::make_unique<NoPostProcessing>();
  return nullptr;
}

template <typename Made, typename Factory>
std::unique_ptr<Made> makeComponent(const ParseContext& context, const Json& json,
                                    std::string_view what, Factory factory) {
  if (json.is_null()) return nullptr;
  const std::string type = typeOf(context, json, what);
  auto made = factory(context, json, type);
  if (!made && context.strict) unsupported(context, what, type);
  return made;
}

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const ParseContext& context, const Json& json) {
  return makeComponent<Normalizer>(context, json, "normalizer", makeNormalizerOfType);
}

std::unique_ptr<PreTokenizer> makePreTokenizer(const ParseContext& context, const Json& json) {
  return makeComponent<PreTokenizer>(context, json, "pre_tokenizer", makePreTokenizerOfType);
}

std::unique_ptr<Decoder> makeDecoder(const ParseContext& context, const Json& json) {
  return makeComponent<Decoder>(context, json, "decoder", makeDecoderOfType);
}

std::unique_ptr<PostProcessor> makePostProcessor(const ParseContext& context, const Json& json) {
  return makeComponent<PostProcessor>(context, json, "post_processor", makePostProcessorOfType);
}

}  // namespace sonmark::pretrained
