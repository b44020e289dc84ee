// The models of a tokenizer folder: BPE, WordPiece, WordLevel and Unigram.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/UnigramLattice.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::pretrained {
namespace {

// Turns the "model" object of a tokenizer folder into one of four models that append token ids for
// a word to the caller's list. makeModel picks the kind, and each constructor loads its vocabulary
// and options up front, so the const tokenize methods only read them. ModelBase holds the
// text-to-id and id-to-text tables that the models share. What happens to text with no matching
// token differs by model: it can become byte tokens, an unknown id, or nothing. Malformed JSON is
// reported through the ParseContext while loading, not while tokenizing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    // Stored strings and string_view queries both pass through this one function, so equal text
    // hashes equally whichever type holds it.
    return std::hash<std::string_view>{}(text);
  }
};

// Token text to id and back. A text listed twice keeps its last id; an id listed twice keeps
// its first text for decoding.
class Vocabulary {
 public:
  void add(std::string token, std::int64_t id) {
    // The text is copied here first because the next line moves it away. After add("a", 1),
    // add("b", 1), add("a", 2), id("a") is 2, id("b") is 1 and token(1) is still "a".
    idToToken_.try_emplace(id, token);
    tokenToId_.insert_or_assign(std::move(token), id);
  }
  std::optional<std::int64_t> id(std::string_view token) const {
    const auto it = tokenToId_.find(token);
    if (it == tokenToId_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> token(std::int64_t id) const {
    const auto it = idToToken_.find(id);
    if (it == idToToken_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The hash and std::equal_to<> are both transparent, which lets find take a string_view without
  // building a std::string. Both are needed for that.
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> tokenToId_;
  std::unordered_map<std::int64_t, std::string> idToToken_;
};

// {"token": id, …}
Vocabulary readVocabularyObject(const ParseContext& context, const Json& json) {
  const Json& vocab = requiredMember(context, json, "vocab");
  if (!vocab.is_object()) malformed(context, "\"vocab\" is not an object");
  Vocabulary vocabulary;
  for (const auto& [token, id] : vocab.items()) {
    vocabulary.add(token, integerValue(context, id, "vocabulary id of '" + token + "'"));
  }
  return vocabulary;
}

std::string byteToken(unsigned char byte) {
  // The result takes six characters and a terminating NUL, so eight bytes are enough. Hex digits
  // are upper case and padded to two: byte 10 gives "<0x0A>".
  char text[8];
  std::snprintf(text, sizeof text, "<0x%02X>", byte);
  return text;
}

// The ids of a text's bytes as "<0xXX>" tokens, when the vocabulary has all of them.
std::optional<std::vector<std::int64_t>> byteFallbackIds(const Vocabulary& vocabulary,
                                                         std::string_view text) {
  std::vector<std::int64_t> ids;
  for (const char byte : text) {
    const auto id = vocabulary.id(byteToken(static_cast<unsigned char>(byte)));
    // One missing byte token rejects the whole text, so callers never receive part of a character.
    // "é" is the bytes C3 A9 and needs both "<0xC3>" and "<0xA9>".
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

class ModelBase : public Model {
 public:
  explicit ModelBase(Vocabulary vocabulary) : vocabulary_(std::move(vocabulary)) {}
  std::optional<std::int64_t> tokenToId(std::string_view token) const override {
    return vocabulary_.id(token);
  }
  std::optional<std::string> idToToken(std::int64_t id) const override {
    return vocabulary_.token(id);
  }

 protected:
  // Not const, because UnigramModel starts with an empty vocabulary and fills it in its
  // constructor body.
  Vocabulary vocabulary_;
};

// BPE: each word starts as its characters and the lowest-ranked adjacent pair is merged until
// no listed merge applies.
class BpeModel final : public ModelBase {
 public:
  // The base class is built first, so vocabulary_ is already loaded when the body resolves the
  // unknown token and the merges. Every merge is turned into ids here, and tokenize no longer
  // handles merge texts.
  BpeModel(const ParseContext& context, const Json& json)
      : ModelBase(readVocabularyObject(context, json)),
        prefix_(stringMember(context, json, "continuing_subword_prefix")),
        suffix_(stringMember(context, json, "end_of_word_suffix")),
        fuseUnknown_(boolMember(context, json, "fuse_unk", false)),
        byteFallback_(boolMember(context, json, "byte_fallback", false)),
        ignoreMerges_(boolMember(context, json, "ignore_merges", false)) {
    if (const auto unknown = optionalStringMember(context, json, "unk_token")) {
      // A named unknown token has to exist. WordPiece and WordLevel are more lenient and just go
      // without an unknown id.
      unknownId_ = vocabulary_.id(*unknown);
      if (!unknownId_) malformed(context, "BPE unk_token '" + *unknown + "' is not in the vocabulary");
    }
    const Json& merges = requiredMember(context, json, "merges");
    if (!merges.is_array()) malformed(context, "\"merges\" is not an array");
    std::int64_t rank = 0;
    for (const auto& merge : merges) {
      std::string left, right;
      if (merge.is_string()) {
        const std::string text = merge.get<std::string>();
        const std::size_t space = text.find(' ');
        // Exactly one space is accepted, since with two there would be no telling where the left
        // token ends.
        if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
          malformed(context, "merge '" + text + "' is not two tokens");
        }
        left = text.substr(0, space);
        right = text.substr(space + 1);
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
        left = merge[0].get<std::string>();
        right = merge[1].get<std::string>();
      } else {
        malformed(context, "a merge is neither \"a b\" nor [a, b]");
      }
      const auto leftId = vocabulary_.id(left);
      const auto rightId = vocabulary_.id(right);
      // The right side loses its continuation prefix before joining, because the prefix marks a
      // position inside a word and is not part of its text. With prefix "##", "un" and "##able"
      // merge into "unable", not "un##able".
      std::string rightRest = right;
      if (!prefix_.empty() && rightRest.compare(0, prefix_.size(), prefix_) == 0) {
        rightRest.erase(0, prefix_.size());
      }
      const auto mergedId = vocabulary_.id(left + rightRest);
      if (!leftId || !rightId || !mergedId) {
        malformed(context, "merge '" + left + " " + right + "' uses a token outside the vocabulary");
      }
      // A pair listed twice keeps its first and therefore lowest rank. The rank still advances for
      // the repeat, which leaves a gap but does not change the order.
      merges_.try_emplace(PairKey{*leftId, *rightId}, Merge{rank++, *mergedId});
    }
  }

  void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    if (word.empty()) return;
    // A word that is itself a token is taken whole, looked up without prefix or suffix. Other
    // words still go through the merges below.
    if (ignoreMerges_) {
      if (const auto id = vocabulary_.id(word)) {
        ids.push_back(*id);
        return;
      }
    }
    std::vector<std::int64_t> symbols;
    // Holds an unknown id that has not been written yet, so that a following unknown character can
    // join it. It must be flushed before any other symbol is added, or the order of symbols would
    // change.
    std::optional<std::int64_t> pendingUnknown;
    auto flushUnknown = [&] {
      if (pendingUnknown) symbols.push_back(*pendingUnknown);
      pendingUnknown.reset();
    };
    for (std::size_t i = 0; i < word.size();) {
      const std::size_t length = utf8::decode(word, i).length;
      std::string symbol(word.substr(i, length));
      // The symbol takes the form the vocabulary uses for its position. With prefix "##" and
      // suffix "</w>", the word "ab" starts as "a" and "##b</w>".
      if (i > 0 && !prefix_.empty()) symbol.insert(0, prefix_);
      i += length;
      // The index has already moved past the character, so equality with the size means this is
      // the last one. A one-character word gets the suffix but no prefix.
      if (i == word.size() && !suffix_.empty()) symbol += suffix_;
      if (const auto id = vocabulary_.id(symbol)) {
        flushUnknown();
        symbols.push_back(*id);
        continue;
      }
      if (byteFallback_) {
        if (const auto bytes = byteFallbackIds(vocabulary_, symbol)) {
          flushUnknown();
          symbols.insert(symbols.end(), bytes->begin(), bytes->end());
          continue;
        }
      }
      if (!unknownId_) continue;  // nothing to stand for the character: it is dropped
      // With fusing on, a pending unknown is kept and the new one replaces it, so three unknown
      // characters in a row give one id. With fusing off, the earlier one is written first and the
      // same run gives three.
      if (!(pendingUnknown && fuseUnknown_)) flushUnknown();
      pendingUnknown = unknownId_;
    }
    // A run of unknowns at the end of the word has no later symbol to flush it.
    flushUnknown();
    mergeAll(symbols);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
  }

 private:
  struct PairKey {
    std::int64_t left;
    std::int64_t right;
    bool operator==(const PairKey&) const = default;
  };
  struct PairHash {
    // Left and right are weighted differently so that a pair and its reverse usually hash apart.
    // Where std::hash returns the integer itself, (1, 2) gives 33 and (2, 1) gives 63.
    std::size_t operator()(const PairKey& key) const noexcept {
      return std::hash<std::int64_t>{}(key.left) * 31 + std::hash<std::int64_t>{}(key.right);
    }
  };
  struct Merge {
    std::int64_t rank;
    std::int64_t id;
  };

  // Each pass scans all adjacent pairs, applies one merge and shortens the list by one, so the
  // loop ends. With "u g" at rank 0 and "h ug" at rank 1, [h, u, g] becomes [h, ug] and then
  // [hug]. The time grows with the square of the word length.
  void mergeAll(std::vector<std::int64_t>& symbols) const {
    while (symbols.size() > 1) {
      std::size_t bestPosition = 0;
      const Merge* best = nullptr;
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        const auto it = merges_.find(PairKey{symbols[i], symbols[i + 1]});
        // The strict comparison keeps the leftmost of several equal pairs, since they share one
        // rank.
        if (it != merges_.end() && (best == nullptr || it->second.rank < best->rank)) {
          best = &it->second;
          bestPosition = i;
        }
      }
      if (best == nullptr) return;
      symbols[bestPosition] = best->id;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(bestPosition) + 1);
    }
  }

  std::string prefix_;
  std::string suffix_;
  bool fuseUnknown_;
  bool byteFallback_;
  bool ignoreMerges_;
  // Empty when the model names no unknown token.
  std::optional<std::int64_t> unknownId_;
  std::unordered_map<PairKey, Merge, PairHash> merges_;
};

// WordPiece: greedy longest match from the left; a word with any unmatched rest is unknown.
class WordPieceModel final : public ModelBase {
 public:
  // unknownId_ is looked up in vocabulary_, which works because the base class is initialized
  // before the members.
  WordPieceModel(const ParseContext& context, const Json& json)
      : ModelBase(readVocabularyObject(context, json)),
        prefix_(stringMember(context, json, "continuing_subword_prefix", "##")),
        maxCharacters_(optionalIntegerMember(context, json, "max_input_chars_per_word").value_or(100)),
        unknownId_(vocabulary_.id(stringMember(context, json, "unk_token", "[UNK]"))) {}

  void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    // Byte offsets where characters start, plus the word's end. Cutting only at these offsets
    // keeps a multi-byte character whole, and the count minus one is the length in characters that
    // the limit is compared with.
    std::vector<std::size_t> boundaries;
    for (std::size_t i = 0; i < word.size(); i += utf8::decode(word, i).length) boundaries.push_back(i);
    boundaries.push_back(word.size());
    if (static_cast<std::int64_t>(boundaries.size() - 1) > maxCharacters_) {
      if (unknownId_) ids.push_back(*unknownId_);
      return;
    }
    // Pieces are collected apart from ids, so a word that fails halfway leaves just the unknown id
    // and none of its earlier pieces.
    std::vector<std::int64_t> pieces;
    std::size_t start = 0;
    while (start + 1 < boundaries.size()) {
      std::optional<std::int64_t> found;
      std::size_t end = boundaries.size() - 1;
      // Tries the longest rest first and drops one character at a time. With "un", "##aff" and
      // "##able" in the vocabulary, "unaffable" matches up to 2, then up to 5, then up to 9.
      for (; end > start; --end) {
        std::string candidate(word.substr(boundaries[start], boundaries[end] - boundaries[start]));
        if (start > 0) candidate.insert(0, prefix_);
        if ((found = vocabulary_.id(candidate))) break;
      }
      if (!found) {
        if (unknownId_) ids.push_back(*unknownId_);
        return;
      }
      pieces.push_back(*found);
      // A match has end greater than start, so each round moves forward.
      start = end;
    }
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  }

 private:
  std::string prefix_;
  std::int64_t maxCharacters_;
  std::optional<std::int64_t> unknownId_;
};

class WordLevelModel final : public ModelBase {
 public:
  WordLevelModel(const ParseContext& context, const Json& json)
      : ModelBase(readVocabularyObject(context, json)),
        unknownId_(vocabulary_.id(stringMember(context, json, "unk_token", "<unk>"))) {}

  // The word is looked up whole and is not split. If it is missing and there is no unknown id,
  // nothing is appended.
  void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    if (word.empty()) return;
    if (const auto id = vocabulary_.id(word)) {
      ids.push_back(*id);
    } else if (unknownId_) {
      ids.push_back(*unknownId_);
    }
  }

 private:
  std::optional<std::int64_t> unknownId_;
};

// Unigram: the segmentation with the highest summed piece scores; characters no piece covers
// become one fused unknown piece scored below every real one, or their bytes with byte fallback.
class UnigramModel final : public ModelBase {
 public:
  UnigramModel(const ParseContext& context, const Json& json)
      : ModelBase({}), byteFallback_(boolMember(context, json, "byte_fallback", false)) {
    const Json& vocab = requiredMember(context, json, "vocab");
    if (!vocab.is_array()) malformed(context, "Unigram \"vocab\" is not an array");
    // Ids are the positions in this array and are narrowed to int for UnigramPiece below. This
    // limit keeps that cast exact.
    if (vocab.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      malformed(context, "Unigram vocabulary is too large");
    }
    float minScore = std::numeric_limits<float>::max();
    for (std::size_t id = 0; id < vocab.size(); ++id) {
      const Json& entry = vocab[id];
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        malformed(context, "Unigram vocabulary entry " + std::to_string(id) + " is not [piece, score]");
      }
      const std::string piece = entry[0].get<std::string>();
      const auto score = static_cast<float>(entry[1].get<double>());
      const auto numericId = static_cast<std::int64_t>(id);
      vocabulary_.add(piece, numericId);
      minScore = std::min(minScore, score);
      // An empty piece keeps its id for lookup and decoding but stays out of the segmentation,
      // where it would cover no text.
      if (!piece.empty()) {
        pieces_.insert_or_assign(piece, UnigramPiece{static_cast<int>(id), score});
        // Counted in characters rather than bytes, because tokenize hands the word to the
        // segmentation as character offsets.
        std::size_t scalars = 0;
        for (std::size_t i = 0; i < piece.size(); i += utf8::decode(piece, i).length) ++scalars;
        maxPieceScalars_ = std::max(maxPieceScalars_, scalars);
      }
    }
    // Ten below the lowest score in the file: if that is -12.5, an unknown character scores -22.5.
    // An empty vocabulary gives -10, as minScore would still be the largest float.
    unknownScore_ = (vocab.empty() ? 0.0f : minScore) - 10.0f;
    if (const auto unknown = optionalIntegerMember(context, json, "unk_id")) {
      if (*unknown < 0 || *unknown >= static_cast<std::int64_t>(vocab.size())) {
        malformed(context, "Unigram unk_id is outside the vocabulary");
      }
      unknownId_ = *unknown;
    }
  }

  void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
    if (word.empty()) return;
    // Segments come back as indexes into this list, not as byte positions. The word's end is added
    // so that the last segment has an end offset.
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < word.size(); i += utf8::decode(word, i).length) offsets.push_back(i);
    offsets.push_back(word.size());
    const auto lookup = [this](std::string_view piece) -> std::optional<UnigramPiece> {
      const auto it = pieces_.find(piece);
      if (it == pieces_.end()) return std::nullopt;
      return it->second;
    };
    const auto segments = unigramViterbi(word, offsets, maxPieceScalars_, lookup, unknownScore_);
    if (!segments) return;
    for (std::size_t k = 0; k < segments->size(); ++k) {
      const auto& segment = (*segments)[k];
      if (segment.id != unknownPieceId) {
        ids.push_back(segment.id);
        continue;
      }
      // Fuse a run of unknown characters into one piece.
      std::size_t end = segment.end;
      while (k + 1 < segments->size() && (*segments)[k + 1].id == unknownPieceId) end = (*segments)[++k].end;
      const std::string_view text = word.substr(offsets[segment.begin], offsets[end] - offsets[segment.begin]);
      if (byteFallback_) {
        // Tried on the whole run at once: if one byte token is missing, the entire run becomes a
        // single unknown id.
        if (const auto bytes = byteFallbackIds(vocabulary_, text)) {
          ids.insert(ids.end(), bytes->begin(), bytes->end());
          continue;
        }
      }
      if (unknownId_) ids.push_back(*unknownId_);
    }
  }

 private:
  bool byteFallback_;
  std::unordered_map<std::string, UnigramPiece, TextHash, std::equal_to<>> pieces_;
  std::size_t maxPieceScalars_ = 0;
  float unknownScore_ = 0.0f;
  std::optional<std::int64_t> unknownId_;
};

// Older files leave the model's type out; the fields tell the kind.
std::string inferredModelType(const Json& json) {
  // The form of "vocab" is checked first because only Unigram reads it as an array of scored
  // pieces.
  const Json* vocab = member(json, "vocab");
  if (vocab != nullptr && vocab->is_array()) return "Unigram";
  // Has to come before the prefix check, since a BPE model can also carry
  // "continuing_subword_prefix".
  if (member(json, "merges") != nullptr) return "BPE";
  if (member(json, "continuing_subword_prefix") != nullptr || member(json, "max_input_chars_per_word") != nullptr) {
    return "WordPiece";
  }
  return "WordLevel";
}

}  // namespace

std::unique_ptr<Model> makeModel(const ParseContext& context, const Json& json) {
  if (!json.is_object()) malformed(context, "\"model\" is not an object");
  // A type given in the file wins over what its fields suggest.
  const std::string type =
      member(json, "type") != nullptr ? typeOf(context, json, "model") : inferredModelType(json);
  if (type == "BPE") {
    // A dropout of zero changes nothing and is accepted. Outside strict mode a nonzero value is
    // ignored, as BpeModel does not read it.
    if (const Json* dropout = member(json, "dropout"); dropout != nullptr && dropout->is_number() &&
                                                       dropout->get<double>() != 0.0 && context.strict) {
      // Dropout makes encoding random; a reader that must be repeatable cannot honour it.
      unsupported(context, "model", "BPE with dropout");
    }
    return std::make_unique<BpeModel>(context, json);
  }
  if (type == "WordPiece") return std::make_unique<WordPieceModel>(context, json);
  if (type == "WordLevel") return std::make_unique<WordLevelModel>(context, json);
  if (type == "Unigram") return std::make_unique<UnigramModel>(context, json);
  unsupported(context, "model", type);
}

}  // namespace sonmark::pretrained
