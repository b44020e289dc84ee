// The normalizers of a tokenizer folder.

#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "Sonmark/Platform/Base64.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerText.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::pretrained {

namespace {

// Builds text normalizers from JSON; each takes a string and returns the rewritten one.
// makeNormalizer is the entry and hands makeNormalizerOfType to makeComponent, and a "Sequence"
// calls makeNormalizer again for each item, so sequences can nest. The helpers that call ICU
// replace ill-formed UTF-8 first and fall back to that repaired text if ICU reports an error.
// Settings are fixed at construction, and normalize is const.
std::string normalizeWith(const icu::Normalizer2* normalizer, const std::string& text) {
  // Covers an ICU instance that could not be obtained: the text then passes through unchanged and
  // is not repaired either.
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
  // The empty locale selects the root rules, so the result does not depend on the machine's
  // language. The byte length may change, which is why the output goes to a separate string.
  icu::CaseMap::utf8ToLower("", 0, stringPiece(valid), sink, nullptr, status);
  return U_SUCCESS(status) ? out : valid;
}

// Removes combining marks that stand as their own scalars and does not decompose anything. "e"
// followed by U+0301 becomes "e", while the single scalar U+00E9 stays unless NFD has run before.
std::string stripNonspacingMarks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
    if (!(categoryMask(c) & U_GC_MN_MASK)) utf8::append(out, c);
  });
  return out;
}

// Normalizers

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> stages)
      : stages_(std::move(stages)) {}
  std::string normalize(std::string text) const override {
    // Order matters, as each stage sees the previous one's output. An empty list returns the text
    // unchanged.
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
  // A shared instance owned by ICU; it must not be deleted here.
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
      // Text made only of white space moves start up to end, so the result is empty.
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
        // Remembers the end of the last character that is not white space. For "ab" followed by
        // two spaces it stops at 2, and inner spaces are kept because a later character moves it
        // on.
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
    // Empty text stays empty, so no prefix appears where there was nothing to mark.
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

  // Cleaning and spacing happen in one pass, then accents are removed, then case is lowered. The
  // later steps work on the rebuilt string.
  std::string normalize(std::string text) const override {
    std::string out;
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
      if (cleanText_) {
        // Runs before the white space test. Tab, newline and carriage return reach that test only
        // because isControl exempts them.
        if (c == 0 || c == 0xFFFD || isControl(c)) return;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || (categoryMask(c) & U_GC_ZS_MASK)) {
          out += ' ';
          return;
        }
      }
      // Surrounding each ideograph with spaces lets a later split on white space isolate it: "a中b"
      // becomes "a 中 b".
      if (chineseCharacters_ && isChineseCharacter(c)) {
        out += ' ';
        utf8::append(out, c);
        out += ' ';
        return;
      }
      utf8::append(out, c);
    });
    if (stripAccents_) {
      // NFD splits an accented letter into base and mark so that the mark can be dropped: U+00E9
      // becomes "e" and U+0301, then "e". The text is not composed again, so a Hangul syllable
      // stays split into its jamo.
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
    // Besides control characters this covers format, unassigned and private-use ones, so a
    // zero-width joiner is removed too. What counts as unassigned follows the Unicode data of the
    // ICU in use.
    return categoryMask(c) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK);
  }
  static bool isChineseCharacter(char32_t c) {
    // Covers ideographs and their compatibility forms. Kana and Hangul syllables lie outside these
    // ranges and get no spaces.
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
  // The qualification is needed: inside this namespace the plain name finds this two-argument
  // function and hides the outer one.
  if (auto bytes = sonmark::decodeBase64(text)) return std::move(*bytes);
  malformed(context, "precompiled_charsmap is not base64");
  return {};
}

// The SentencePiece character map: a double-array trie over UTF-8 prefixes whose values index
// NUL-terminated replacement texts. The longest prefix at each position is replaced.
class PrecompiledNormalizer final : public Normalizer {
 public:
  // The blob is a four-byte trie size, the trie's 32-bit units, then the replacement texts. An
  // empty blob leaves units_ empty, which normalize treats as no map.
  PrecompiledNormalizer(const ParseContext& context, std::string_view blob) {
    if (blob.empty()) return;
    if (blob.size() < 4) malformed(context, "precompiled_charsmap is truncated");
    std::uint32_t trieBytes = 0;
    // Reads little-endian by starting at the highest byte, whatever the machine's byte order.
    // Bytes 00 04 00 00 give 1024, which is 256 units.
    for (int k = 3; k >= 0; --k) trieBytes = (trieBytes << 8) | static_cast<unsigned char>(blob[k]);
    // The subtraction cannot wrap because shorter blobs were refused above. The size must be whole
    // units and fit in what follows the header.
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
    // Also protects longestPrefix, which reads units_[0] without a check.
    if (units_.empty()) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t matchedLength = 0;
      std::uint32_t value = 0;
      longestPrefix(std::string_view(text).substr(i), matchedLength, value);
      // An index past the texts counts as no match, and the character is copied instead.
      if (matchedLength > 0 && value < replacements_.size()) {
        // With texts "fi", NUL, "x", value 0 gives "fi" and value 3 gives "x". A value that points
        // at a NUL gives an empty text and so deletes the match; a text without a NUL runs to the
        // end.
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
  // Applies to the unit a leaf points to, not to the unit that was matched on a byte.
  static std::uint32_t valueOf(std::uint32_t unit) { return unit & 0x7FFFFFFFu; }
  // Bit 31 is kept on purpose: a unit with it set can never equal a byte label, so a value unit is
  // not mistaken for a transition.
  static std::uint32_t labelOf(std::uint32_t unit) { return unit & (0x80000000u | 0xFFu); }
  static std::uint32_t offsetOf(std::uint32_t unit) {
    // Bit 9 selects a larger scale: when set, the shift is 512 >> 6 = 8, so an upper field of 3
    // means offset 768 instead of 3.
    return (unit >> 10) << ((unit & (1u << 9)) >> 6);
  }

  // Leaves length and value untouched when nothing matches, so the caller has to set them to zero
  // first.
  void longestPrefix(std::string_view key, std::size_t& length, std::uint32_t& value) const {
    std::size_t node = offsetOf(units_[0]);
    for (std::size_t i = 0; i < key.size(); ++i) {
      const auto label = static_cast<unsigned char>(key[i]);
      node ^= label;
      // Both index checks keep a damaged trie from reading outside the array. Returning here still
      // keeps the longest match recorded so far.
      if (node >= units_.size()) return;
      const std::uint32_t unit = units_[node];
      if (labelOf(unit) != label) return;
      node ^= offsetOf(unit);
      if (node >= units_.size()) return;
      // The walk goes on after a match, and a longer one overwrites it.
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
      // Items that produce no normalizer are skipped, so SequenceNormalizer can call its stages
      // without null checks.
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
    // Also serves as the default for "strip_accents": a file that only sets "lowercase" to false
    // keeps its accents as well.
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
  // Null means that no type above matched.
  return nullptr;
}

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const ParseContext& context, const Json& json) {
  return makeComponent<Normalizer>(context, json, "normalizer", makeNormalizerOfType);
}

}  // namespace sonmark::pretrained
