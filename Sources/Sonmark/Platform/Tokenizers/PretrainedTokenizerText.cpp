// What the stages of a tokenizer folder share: errors and checked member access, text helpers,
// patterns and the byte-level alphabet.

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerText.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::pretrained {

// Errors and member access

void malformed(const ParseContext& context, std::string_view detail) {
  // Always throws. Callers depend on this: requiredMember, for example, dereferences its pointer
  // right after the check.
  throw PretrainedTokenizerError(
      PretrainedTokenizerError::Reason::malformedFile,
      "Malformed tokenizer file '" + context.file + "': " + std::string(detail));
}

void unsupported(const ParseContext& context, std::string_view component, std::string_view type) {
  throw PretrainedTokenizerError(PretrainedTokenizerError::Reason::unsupportedComponent,
                                 "Unsupported tokenizer component in '" + context.file + "': " +
                                     std::string(component) + " type '" + std::string(type) + "'");
}

// Treats a missing key, an explicit null and a non-object alike, so the typed readers below see
// one "absent" case. The pointer refers into `object` and is valid only as long as that value is
// neither destroyed nor changed.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The fallback covers absence only; a value of the wrong type still throws.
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
    // Converting a double outside int64's range is undefined behaviour, so the bounds are tested
    // before the cast and lie slightly inside the limits. 3.0 gives 3, while 3.5 and 1e19 end in
    // the error below.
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

// Returns a reference into `object`, so the caller must keep that document alive. An explicit null
// counts as missing.
const Json& requiredMember(const ParseContext& context, const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) malformed(context, std::string("missing \"") + key + "\"");
  return *value;
}

// `what` serves only to name the component in the error text.
std::string typeOf(const ParseContext& context, const Json& component, std::string_view what) {
  if (!component.is_object()) malformed(context, std::string(what) + " is not an object");
  const auto type = optionalStringMember(context, component, "type");
  if (!type) malformed(context, std::string(what) + " has no \"type\"");
  return *type;
}

// Text helpers

icu::StringPiece stringPiece(std::string_view text) {
  // The result only views the characters, so the underlying text must outlive it.
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// Yields a mask with the single bit of the scalar's general category, to be tested against ICU
// masks such as U_GC_P_MASK.
std::uint32_t categoryMask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }
bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Scans once from left to right and never searches inserted text again: replacing "aa" by "b" in
// "aaa" gives "ba".
std::string replaceAllLiteral(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without advancing, so the loop would not end.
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
  // Exists only for "Regex" patterns; a null regex_ is how matches recognises a literal one.
  std::unique_ptr<icu::RegexPattern> pattern;
};

Pattern::Pattern(const ParseContext& context, const Json& json) {
  if (!json.is_object()) malformed(context, "pattern is not an object");
  // "String" is read first, so it wins if both keys are present, and its text is matched literally
  // without escaping.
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
  // Compiling here makes a bad expression fail when the description is read, not when text is
  // first split.
  if (U_FAILURE(status) || !regex_->pattern) {
    malformed(context, "regular expression '" + valid + "' does not compile (" +
                           u_errorName(status) + ")");
  }
}

// Defaulted here, where Regex is a complete type, as destroying it through regex_ requires.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;

// Returns non-empty byte ranges in ascending order without overlap, which is the form splitAt
// expects.
std::vector<std::pair<std::size_t, std::size_t>> Pattern::matches(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!regex_) {
    // An empty literal matches nothing; searching for it would never advance.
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
  // Running out of time sets a failure status, which ends the loop but keeps the ranges already
  // found.
  while (U_SUCCESS(status) && matcher && matcher->find(status) && U_SUCCESS(status)) {
    const auto start = static_cast<std::size_t>(matcher->start64(status));
    const auto end = static_cast<std::size_t>(matcher->end64(status));
    if (U_FAILURE(status)) break;
    // Zero-length matches are dropped, since they delimit no text: `a*` on "ba" reports only [1,
    // 2).
    if (end > start) out.emplace_back(start, end);
  }
  // The matcher reads through `source`, so it is released before that is closed.
  matcher.reset();
  utext_close(&source);
  return out;
}

// Inserts `content` literally, so a "$1" in it is not expanded to a group. Text without matches
// comes back unchanged.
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

// Byte-level alphabet

const ByteAlphabet& byteAlphabet() {
  // Built on the first call and shared from then on; C++ guarantees that concurrent first calls
  // initialise it once.
  static const ByteAlphabet alphabet;
  return alphabet;
}

}  // namespace sonmark::pretrained
