#include "Sonmark/Foundation/Regex.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cctype>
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

// Pattern analysis for the start guard below. Each reader returns the offset after what it
// read, or npos for anything it does not know, which leaves the pattern unguarded.
constexpr std::size_t unknown = std::string_view::npos;

// "[...]" with nested sets and escapes. A "]" first in the set is left to ICU's reading.
std::size_t afterSet(std::string_view pattern, std::size_t i) {
  std::size_t j = i + 1;
  if (j < pattern.size() && pattern[j] == '^') ++j;
  if (j < pattern.size() && pattern[j] == ']') return unknown;
  for (int depth = 1; j < pattern.size(); ++j) {
    if (pattern[j] == '\\') {
      ++j;
    } else if (pattern[j] == '[') {
      ++depth;
    } else if (pattern[j] == ']' && --depth == 0) {
      return j + 1;
    }
  }
  return unknown;
}

// One item that matches exactly one character: a set, ".", "\d" and the other class escapes,
// "\p{...}", an escaped ASCII symbol or an ASCII letter, digit or symbol that is not an operator.
std::size_t afterCharacterItem(std::string_view pattern, std::size_t i) {
  if (i >= pattern.size()) return unknown;
  const char c = pattern[i];
  if (c == '[') return afterSet(pattern, i);
  if (c == '.') return i + 1;
  if (c == '\\') {
    if (i + 1 >= pattern.size()) return unknown;
    const char e = pattern[i + 1];
    if (std::string_view("dDwWsShH").find(e) != std::string_view::npos) return i + 2;
    if (e == 'p' || e == 'P') {
      if (i + 2 < pattern.size() && pattern[i + 2] == '{') {
        const std::size_t close = pattern.find('}', i + 3);
        return close == std::string_view::npos ? unknown : close + 1;
      }
      return i + 3 <= pattern.size() ? i + 3 : unknown;
    }
    const auto byte = static_cast<unsigned char>(e);
    return byte < 0x80 && !std::isalnum(byte) ? i + 2 : unknown;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80 || std::string_view("^$|?*+(){}").find(c) != std::string_view::npos) return unknown;
  return i + 1;
}

// The offset after "(", "(?:" or "(?<name>", or npos for any other opening.
std::size_t afterGroupOpening(std::string_view pattern, std::size_t i, bool lookaroundsToo) {
  const std::string_view rest = pattern.substr(i);
  if (!rest.starts_with("(?")) return i + 1;
  if (rest.starts_with("(?:")) return i + 3;
  if (lookaroundsToo) {
    for (const std::string_view opening : {"(?=", "(?!", "(?>", "(?<=", "(?<!"}) {
      if (rest.starts_with(opening)) return i + opening.size();
    }
  }
  if (rest.size() > 3 && rest[2] == '<' && std::isalpha(static_cast<unsigned char>(rest[3]))) {
    const std::size_t close = rest.find('>');
    return close == std::string_view::npos ? unknown : i + close + 1;
  }
  return unknown;
}

bool isQuantifier(std::string_view pattern, std::size_t i) {
  return i < pattern.size() && std::string_view("?*+{").find(pattern[i]) != std::string_view::npos;
}

// The character item C of a pattern that opens with "C+" (greedy, lazy or possessive), perhaps
// inside groups and after one optional character item "O?", and that holds no back reference,
// no alternative beside that run and no quantifier on a group around it; otherwise nothing.
// Such a pattern cannot match at a start inside a run of C where it failed at the start before:
// each way to match from there was tried one character earlier, with the run taking that
// character too, and whatever follows the run reads the text alone.
std::optional<std::string> leadingRunItem(std::string_view pattern) {
  std::size_t i = 0;
  std::size_t enclosing = 0;
  while (i < pattern.size() && pattern[i] == '(') {
    i = afterGroupOpening(pattern, i, false);
    if (i == unknown) return std::nullopt;
    ++enclosing;
  }
  std::size_t start = i;
  std::size_t end = afterCharacterItem(pattern, start);
  if (end == unknown) return std::nullopt;
  if (end < pattern.size() && pattern[end] == '?') {
    i = end + 1;
    if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == '+')) ++i;
    start = i;
    end = afterCharacterItem(pattern, start);
    if (end == unknown) return std::nullopt;
  }
  if (end >= pattern.size() || pattern[end] != '+') return std::nullopt;
  i = end + 1;
  if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == '+')) ++i;
  if (isQuantifier(pattern, i)) return std::nullopt;
  // A pattern that is the run alone matches at the run's first character: every start is cheap.
  if (pattern.find_first_not_of(')', i) == std::string_view::npos) return std::nullopt;

  std::size_t depth = enclosing;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      const char e = pattern[i + 1];
      if ((e >= '1' && e <= '9') || e == 'k' || e == 'Q') return std::nullopt;
      i += 2;
    } else if (c == '[') {
      i = afterSet(pattern, i);
      if (i == unknown) return std::nullopt;
    } else if (c == '(') {
      i = afterGroupOpening(pattern, i, true);
      if (i == unknown) return std::nullopt;
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      if (depth-- == enclosing) {
        --enclosing;
        if (isQuantifier(pattern, i + 1)) return std::nullopt;
      }
      ++i;
    } else if (c == '|') {
      if (depth == enclosing) return std::nullopt;
      ++i;
    } else {
      ++i;
    }
  }
  if (depth != 0) return std::nullopt;
  return std::string(pattern.substr(start, end - start));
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
  const auto compile = [&](std::string_view text, UErrorCode& status, UParseError& parseError) {
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    return std::unique_ptr<icu::RegexPattern>(
        icu::RegexPattern::compile(source, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  };
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  compiled_->pattern = compile(pattern, status, parseError);
  if (U_FAILURE(status) || !compiled_->pattern) {
    throw RegexError("Invalid regular expression \"" + pattern_ + "\": " + u_errorName(status) + " at offset " +
                     std::to_string(parseError.offset));
  }
  // ICU tries a failed pattern again from every start, so one that opens with a run of a class
  // took time quadratic in a long run without a match. Behind this guard a start inside such a
  // run is let through only where the previous match ended (\G): one character earlier was
  // tried, and failed, in the same search. Case-insensitive items may match more than one
  // character, so those patterns keep every start. The guard holds no group: numbers stay.
  if (caseInsensitive) return;
  const auto run = leadingRunItem(pattern);
  if (!run) return;
  const std::string guarded = "(?:\\G|(?<!" + *run + ")|(?!" + *run + "))(?:" + std::string(pattern) + ")";
  status = U_ZERO_ERROR;
  auto compiled = compile(guarded, status, parseError);
  if (U_SUCCESS(status) && compiled) compiled_->pattern = std::move(compiled);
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
