// The pre-tokenizers of a tokenizer folder.

#include <unicode/uchar.h>

#include <algorithm>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerText.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::pretrained {

namespace {

// Tests ASCII by range and the rest by Unicode category, because several ASCII characters that
// count here are symbols rather than punctuation in Unicode. '$' (36) passes through the first
// range although its category is a currency symbol, while '€', a symbol outside ASCII, is not
// punctuation.
bool isPunctuation(char32_t c) {
  const bool asciiPunctuation =
      (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return asciiPunctuation || (categoryMask(c) & U_GC_P_MASK);
}
// The mask covers the whole number category, so '½' and 'Ⅳ' count as well as '7'.
bool isNumeric(char32_t c) { return categoryMask(c) & U_GC_N_MASK; }

// Splitting with a delimiter behaviour

enum class SplitBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// The fallback applies only when "behavior" is absent or null. An unrecognised name ends in
// malformed, which throws, so no path runs off the end of the function.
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
  // Covers the piece from left to right: matches and the text between them alternate, and each
  // behaviour below only decides which neighbours are dropped or joined.
  std::vector<Segment> segments;
  std::size_t position = 0;
  const std::string& text = piece.text;
  for (const auto& [start, end] : matches) {
    // A range that starts before the text already consumed, or ends beyond the piece, is skipped.
    // This keeps the subtraction below from wrapping around and the segments in order.
    if (start < position || end > text.size()) continue;
    // Text between matches is a delimiter exactly when the split is inverted. With the
    // "Whitespace" pattern, "hi, you" has the matches "hi", "," and "you" as content, and the
    // space between them becomes the delimiter that is removed.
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
    // Joins a run of adjacent delimiters into one result, while content segments stay apart.
    // Splitting "a12b" at each digit gives "a", "12", "b".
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
    // A delimiter joins the result before it only if that result did not itself end a delimiter
    // run, so just the first of a run is attached: "a--b" split at "-" gives "a-", "-", "b". A
    // leading delimiter stands alone.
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
    // Walks backwards so that the following text already exists when a delimiter is reached, then
    // restores the order. Only the last delimiter of a run is attached: "a--b" gives "a", "-",
    // "-b".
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
  // The start mark goes to the first result that survives, not to the one at byte 0. With spaces
  // removed, " a" at the start of the text still yields "a" with atStart set.
  bool first = true;
  for (auto& result : results) {
    if (result.empty()) continue;
    out.push_back({std::move(result), piece.atStart && first});
    first = false;
  }
}

// Returns one byte range per matching scalar, in text order. Neighbouring matches are not merged,
// since that is left to the split behaviour. For digits in "é1" the range is [2, 3), because 'é'
// takes two bytes.
template <typename Predicate>
std::vector<std::pair<std::size_t, std::size_t>> scalarsWhere(std::string_view text,
                                                              Predicate predicate) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  forEachScalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
    if (predicate(c)) ranges.emplace_back(offset, offset + length);
  });
  return ranges;
}

// The order of the alternatives matters: contractions are tried before a lone apostrophe can match
// as a symbol. The lookahead makes a whitespace run give up its last character, so a space can
// lead the next word: "a  b" splits into "a", " ", " b".
constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Pre-tokenizers

class SequencePreTokenizer final : public PreTokenizer {
 public:
  // Takes ownership of the stages, which run in vector order.
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> stages)
      : stages_(std::move(stages)) {}
  void split(Piece piece, std::vector<Piece>& out) const override {
    std::vector<Piece> current{std::move(piece)};
    // Each stage sees the pieces the previous stage produced, with the start marks it left on
    // them. Without stages the piece passes through unchanged.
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
    // The match offsets refer to piece.text, so the piece must stay unmodified until splitAt has
    // cut it.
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
  // A plain function pointer carries no state. CharDelimiterPreTokenizer, which has to compare
  // with a stored scalar, passes a capturing lambda to scalarsWhere instead.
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

// Works in two passes: whitespace is removed first, then each word is cut around its punctuation,
// which is kept. "Hi, you!" gives "Hi", ",", "you", "!". Since splitAt hands on the mark of the
// word it receives, only "Hi" can be marked as the start.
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
  using Prepend = MetaspacePrepend;
  MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool splitWords)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(splitWords) {}
  void split(Piece piece, std::vector<Piece>& out) const override {
    // Spaces are replaced before the prefix test, so text that already begins with a space does
    // not receive a second mark. Only U+0020 is replaced; tabs and line breaks stay.
    piece.text = replaceAllLiteral(std::move(piece.text), " ", replacement_);
    const bool startsWithReplacement = piece.text.compare(0, replacement_.size(), replacement_) == 0;
    // With `first`, a piece cut from later in the text gets no mark. With `always`, each piece
    // gets one, and an empty piece turns into the mark alone.
    if (!startsWithReplacement &&
        (prepend_ == Prepend::always || (prepend_ == Prepend::first && piece.atStart))) {
      piece.text = replacement_ + piece.text;
    }
    if (!split_) {
      if (!piece.text.empty()) out.push_back(std::move(piece));
      return;
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // An empty replacement would be found at the same position again and again, because the step
    // would be zero, so it is ruled out before the search.
    for (std::size_t position = 0;
         !replacement_.empty() && (position = piece.text.find(replacement_, position)) != std::string::npos;
         position += replacement_.size()) {
      ranges.emplace_back(position, position + replacement_.size());
    }
    // Every mark opens the word after it: "▁Hello▁world" becomes "▁Hello" and "▁world", and in
    // "a▁▁b" the first mark becomes a piece of its own.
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
    // Without the regex, pattern_ stays empty and split maps the whole piece as a single word.
    if (useRegex) pattern_.emplace(context, Json{{"Regex", kGpt2Pattern}});
  }
  void split(Piece piece, std::vector<Piece>& out) const override {
    // This does not look at atStart, so the space is added to any piece lacking one, and an empty
    // piece becomes " ".
    if (addPrefixSpace_ && piece.text.compare(0, 1, " ") != 0) piece.text = " " + piece.text;
    std::vector<Piece> words;
    if (pattern_) {
      // Isolating keeps the text between matches too, so no byte is lost. The split must precede
      // the byte mapping, since the pattern looks for real spaces and letters.
      splitAt(piece, pattern_->matches(piece.text), SplitBehavior::isolated, words);
    } else if (!piece.text.empty()) {
      words.push_back(std::move(piece));
    }
    const auto& alphabet = byteAlphabet();
    for (auto& word : words) {
      std::string mapped;
      // The alphabet's scalars end at U+0143, so each byte maps to at most two UTF-8 bytes and
      // this capacity suffices.
      mapped.reserve(word.text.size() * 2);
      // The cast keeps bytes from 0x80 upwards from becoming negative indices where char is
      // signed. A space (0x20) maps to U+0120, so " a" becomes "Ġa".
      for (const char byte : word.text) mapped += alphabet.byteToText[static_cast<unsigned char>(byte)];
      out.push_back({std::move(mapped), word.atStart});
    }
  }

 private:
  bool addPrefixSpace_;
  std::optional<Pattern> pattern_;
};

}  // namespace

// "prepend_scheme" takes precedence, and "add_prefix_space" is read only when it is absent or
// null. With neither, the result is `always`.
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
  // Decoding the first scalar must consume the whole string: "▁" passes with 3 of 3 bytes, while
  // "▁▁" fails with 3 of 6. The default is U+2581 in UTF-8.
  if (replacement.empty() || utf8::decode(replacement, 0).length != replacement.size()) {
    malformed(context, "Metaspace replacement must be one character");
  }
  return replacement;
}

namespace {

// Maps a type name to its stage and reads the options that stage uses. An unknown name gives null,
// which makeComponent turns into an error in strict mode.
std::unique_ptr<PreTokenizer> makePreTokenizerOfType(const ParseContext& context, const Json& json,
                                                     const std::string& type) {
  if (type == "Sequence") {
    const Json& list = requiredMember(context, json, "pretokenizers");
    if (!list.is_array()) malformed(context, "\"pretokenizers\" is not an array");
    std::vector<std::unique_ptr<PreTokenizer>> stages;
    for (const auto& item : list) {
      // Entries that yield no stage, such as null ones, are left out, because SequencePreTokenizer
      // calls through every pointer it holds. Sequences may nest, since this goes back through
      // makePreTokenizer.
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
    // By default a number stays whole: "a12" gives "a", "12". With "individual_digits" it gives
    // "a", "1", "2".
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

}  // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(const ParseContext& context, const Json& json) {
  return makeComponent<PreTokenizer>(context, json, "pre_tokenizer", makePreTokenizerOfType);
}

}  // namespace sonmark::pretrained
