#include "Sonmark/Foundation/Regex.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <limits>

namespace sonmark {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

constexpr std::uint32_t insideScalar = std::numeric_limits<std::uint32_t>::max();

// The text as UTF-16 with the byte offset of every code unit; a low surrogate has no offset of
// its own. Invalid UTF-8 reads as U+FFFD per bad sequence, so kept text still copies its bytes.
struct Utf16Text {
  std::vector<char16_t> buffer;
  std::vector<std::uint32_t> offsets;
  icu::UnicodeString units;  // a read-only alias of `buffer`

  explicit Utf16Text(std::string_view text) {
    buffer.reserve(text.size());
    offsets.reserve(text.size() + 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
      const auto start = static_cast<std::uint32_t>(i);
      if (bytes[i] < 0x80) {
        buffer.push_back(bytes[i++]);
        offsets.push_back(start);
        continue;
      }
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) c = 0xFFFD;
      if (c > 0xFFFF) {
        buffer.push_back(static_cast<char16_t>(U16_LEAD(c)));
        buffer.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        offsets.push_back(start);
        offsets.push_back(insideScalar);
      } else {
        buffer.push_back(static_cast<char16_t>(c));
        offsets.push_back(start);
      }
    }
    offsets.push_back(static_cast<std::uint32_t>(text.size()));
    units.setTo(false, buffer.data(), static_cast<std::int32_t>(buffer.size()));
  }
};

[[noreturn]] void matchFailed(const std::string& pattern, UErrorCode status) {
  throw RegexError("Cannot match \"" + pattern + "\": " + u_errorName(status));
}

template <typename Visit>
void forEachMatch(const icu::RegexPattern& pattern, const std::string& source, std::string_view text, Visit&& visit) {
  const Utf16Text utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(utf16.units, status));
  // ICU keeps a state for every step of a repetition that it may go back to, and by default
  // stops at 8 MB of them, which one repetition over a long text reaches: find() then failed as
  // though no match followed. Without the limit the states take memory in proportion to the text.
  if (U_SUCCESS(status)) matcher->setStackLimit(0, status);
  if (U_FAILURE(status)) matchFailed(source, status);
  const auto groupCount = static_cast<std::size_t>(matcher->groupCount());
  std::vector<std::optional<RegexMatch::Range>> groups(groupCount + 1);
  while (matcher->find(status)) {
    bool mapped = true;
    for (std::size_t g = 0; g <= groupCount; ++g) {
      const std::int32_t start = matcher->start(static_cast<std::int32_t>(g), status);
      const std::int32_t end = matcher->end(static_cast<std::int32_t>(g), status);
      if (start < 0) {
        groups[g].reset();
        continue;
      }
      const std::uint32_t byteStart = utf16.offsets[static_cast<std::size_t>(start)];
      const std::uint32_t byteEnd = utf16.offsets[static_cast<std::size_t>(end)];
      if (byteStart == insideScalar || byteEnd == insideScalar) {
        mapped = false;
        break;
      }
      groups[g] = RegexMatch::Range{byteStart, byteEnd};
    }
    if (mapped && !visit(RegexMatch(groups))) return;
  }
  if (U_FAILURE(status)) matchFailed(source, status);
}

std::string expandTemplate(std::string_view replacementTemplate, const RegexMatch& match, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < replacementTemplate.size(); ++i) {
    const char c = replacementTemplate[i];
    if (c == '\\' && i + 1 < replacementTemplate.size()) {
      out.push_back(replacementTemplate[++i]);
    } else if (c == '$' && i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
               replacementTemplate[i + 1] <= '9') {
      // As many digits as still name a group, like ICU's own templates.
      std::size_t group = static_cast<std::size_t>(replacementTemplate[++i] - '0');
      while (i + 1 < replacementTemplate.size() && replacementTemplate[i + 1] >= '0' &&
             replacementTemplate[i + 1] <= '9') {
        const std::size_t longer = group * 10 + static_cast<std::size_t>(replacementTemplate[i + 1] - '0');
        if (longer > match.groupCount()) break;
        group = longer;
        ++i;
      }
      if (group <= match.groupCount()) out += match.group(text, group);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view RegexMatch::group(std::string_view text, std::size_t group) const {
  const auto& range = groups_[group];
  if (!range) return {};
  return text.substr(range->first, range->second - range->first);
}

Regex::Regex(std::string_view pattern, bool caseInsensitive)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size())));
  compiled_->pattern.reset(
      icu::RegexPattern::compile(source, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  if (U_FAILURE(status) || !compiled_->pattern) {
    throw RegexError("Invalid regular expression \"" + pattern_ + "\": " + u_errorName(status) + " at offset " +
                     std::to_string(parseError.offset));
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::vector<RegexMatch> Regex::matches(std::string_view text) const {
  std::vector<RegexMatch> found;
  forEachMatch(*compiled_->pattern, pattern_, text, [&](RegexMatch match) {
    found.push_back(std::move(match));
    return true;
  });
  return found;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
  std::optional<RegexMatch> found;
  forEachMatch(*compiled_->pattern, pattern_, text, [&](RegexMatch match) {
    found = std::move(match);
    return false;
  });
  return found;
}

std::string Regex::replacingMatches(std::string_view text, const Replacer& replacer) const {
  std::string out;
  std::size_t kept = 0;
  bool replaced = false;
  forEachMatch(*compiled_->pattern, pattern_, text, [&](const RegexMatch& match) {
    if (auto replacement = replacer(match, text)) {
      if (!replaced) out.reserve(text.size() + replacement->size());
      replaced = true;
      out.append(text.substr(kept, match.begin() - kept));
      out += *replacement;
      kept = match.end();
    }
    return true;
  });
  if (!replaced) return std::string(text);
  out.append(text.substr(kept));
  return out;
}

std::string Regex::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
  return replacingMatches(text, [&](const RegexMatch& match, std::string_view searched) {
    return std::optional<std::string>(expandTemplate(replacementTemplate, match, searched));
  });
}

std::string Regex::escapedPattern(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (const char c : literal) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

bool Regex::isWordCharacter(char32_t scalar) {
  const auto c = static_cast<UChar32>(scalar);
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int32_t category = u_charType(c);
  return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK ||
         category == U_DECIMAL_DIGIT_NUMBER || category == U_CONNECTOR_PUNCTUATION;
}

}  // namespace sonmark
