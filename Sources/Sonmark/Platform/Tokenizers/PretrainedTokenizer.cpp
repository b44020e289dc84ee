/*
 * Loads a tokenizer from its two JSON texts and turns text into ids and back. Loading builds the
 * pipeline stages and sorts the added tokens into two matchers, one searched in the raw text and
 * one in the normalized text. Encoding cuts the text at raw added tokens, normalizes what lies
 * between, cuts again at normalized ones, and sends the remaining pieces through the pre-tokenizer
 * and the model; the post-processor runs once over the finished id list. Decoding maps ids to
 * token strings, added tokens first, and lets the decoder reshape them before they are joined.
 * Everything is held in one constant Components object.
 */
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark {

using pretrained::Json;
using pretrained::ParseContext;

namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kConfigFile = "tokenizer_config.json";

struct AddedToken {
  std::string content;
  std::int64_t id = 0;
  // The match counts only if no letter, digit or underscore touches it on either side.
  bool singleWord = false;
  // With lstrip or rstrip the match also swallows the white space before or after it, so that
  // space never reaches the model.
  bool lstrip = false;
  bool rstrip = false;
  // Chooses the matcher: true searches the normalized text, false the raw input.
  bool normalized = false;
  bool special = false;
};

// The id comes from the caller because the two files keep it in different places: a member "id" in
// one, the object key in the other.
AddedToken readAddedToken(const ParseContext& context, const Json& json, std::int64_t id) {
  if (!json.is_object()) malformed(context, "an added token is not an object");
  AddedToken token;
  token.id = id;
  token.content = pretrained::stringMember(context, json, "content");
  if (token.content.empty()) malformed(context, "an added token has no content");
  token.singleWord = pretrained::boolMember(context, json, "single_word", false);
  token.lstrip = pretrained::boolMember(context, json, "lstrip", false);
  token.rstrip = pretrained::boolMember(context, json, "rstrip", false);
  token.special = pretrained::boolMember(context, json, "special", false);
  // Special tokens are matched in the raw text unless the file says otherwise.
  token.normalized = pretrained::boolMember(context, json, "normalized", !token.special);
  return token;
}

// Letters and numbers of any script count, by Unicode general category; combining marks do not.
bool isWordCharacter(char32_t c) {
  return c == '_' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK));
}

bool isWhiteSpace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Needs a non-empty text, as size() - 1 would wrap. Steps back over continuation bytes, at most to
// the fourth byte from the end, then decodes forward. For the bytes 61 E3 80 80 it stops at index
// 1, decodes three bytes and ends exactly at 4, so the result is U+3000. If the decoded length
// misses the end, the tail is ill-formed and the replacement character is returned, which is
// neither a word character nor white space.
char32_t lastScalar(std::string_view text) {
  std::size_t begin = text.size() - 1;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && text.size() - begin < 4) {
    --begin;
  }
  const auto decoded = utf8::decode(text, begin);
  return begin + decoded.length == text.size() ? decoded.scalar : utf8::replacementCharacter;
}

// A text cut into runs of ordinary text and added tokens.
struct Segment {
  // For an added token this includes any white space taken by lstrip or rstrip.
  std::string text;
  // Empty for ordinary text.
  std::optional<std::int64_t> id;
  // Byte offset in the text given to split(), which encode() uses to recognise the start of the
  // input.
  std::size_t begin = 0;
};

// Finds added tokens leftmost first and, at one position, longest first.
class AddedTokenMatcher {
 public:
  // The pattern must not be empty: it is filed under its first byte, and a zero-length match would
  // not move split() forward. readAddedToken() rejects empty content and fromJson() skips patterns
  // that normalize to nothing.
  void add(AddedToken token, std::string pattern) {
    const auto first = static_cast<unsigned char>(pattern[0]);
    auto& bucket = buckets_[first];
    bucket.push_back({std::move(token), std::move(pattern)});
    // Longest first, so that "<a><b>" is tried before "<a>". The stable sort keeps patterns of
    // equal length in the order they were added.
    std::stable_sort(bucket.begin(), bucket.end(), [](const Entry& a, const Entry& b) {
      return a.pattern.size() > b.pattern.size();
    });
    empty_ = false;
  }

  // The segments cover the text without gaps or overlaps. With a token "<m>" that strips both
  // sides, "a <m> b" matches at 2 to 5, widens to 1 to 6, and gives "a" at 0, the token at 1 and
  // "b" at 6.
  std::vector<Segment> split(std::string_view text) const {
    std::vector<Segment> segments;
    std::size_t textStart = 0;  // start of the ordinary text not yet emitted
    for (std::size_t position = 0; position < text.size();) {
      const Entry* found = empty_ ? nullptr : match(text, position);
      if (found == nullptr) {
        ++position;
        continue;
      }
      std::size_t start = position;
      std::size_t stop = position + found->pattern.size();
      if (found->token.lstrip) {
        // Stops at textStart, since anything before it already belongs to an emitted segment. The
        // same bound keeps the text given to lastScalar() non-empty.
        while (start > textStart && isWhiteSpace(lastScalar(text.substr(0, start)))) {
          start -= scalarLengthBefore(text, start);
        }
      }
      if (found->token.rstrip) {
        while (stop < text.size()) {
          const auto decoded = utf8::decode(text, stop);
          if (!isWhiteSpace(decoded.scalar)) break;
          stop += decoded.length;
        }
      }
      if (start > textStart) {
        segments.push_back({std::string(text.substr(textStart, start - textStart)), std::nullopt, textStart});
      }
      segments.push_back({std::string(text.substr(start, stop - start)), found->token.id, start});
      // The search resumes behind the stripped white space, so the next token's lstrip cannot
      // claim it again.
      textStart = position = stop;
    }
    if (textStart < text.size()) {
      segments.push_back({std::string(text.substr(textStart)), std::nullopt, textStart});
    }
    return segments;
  }

 private:
  struct Entry {
    AddedToken token;
    std::string pattern;
  };

  // Walks back just as lastScalar() does, so both agree on where the scalar begins; an ill-formed
  // tail counts as one byte.
  static std::size_t scalarLengthBefore(std::string_view text, std::size_t end) {
    std::size_t begin = end - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    return begin + utf8::decode(text, begin).length == end ? end - begin : 1;
  }

  const Entry* match(std::string_view text, std::size_t position) const {
    for (const auto& entry : buckets_[static_cast<unsigned char>(text[position])]) {
      if (text.compare(position, entry.pattern.size(), entry.pattern) != 0) continue;
      if (entry.token.singleWord) {
        const std::size_t end = position + entry.pattern.size();
        const bool wordBefore = position > 0 && isWordCharacter(lastScalar(text.substr(0, position)));
        const bool wordAfter = end < text.size() && isWordCharacter(utf8::decode(text, end).scalar);
        if (wordBefore || wordAfter) return nullptr;
      }
      return &entry;
    }
    return nullptr;
  }

  // Indexed by the pattern's first byte, so a position is compared only with tokens that can start
  // there.
  std::array<std::vector<Entry>, 256> buckets_;
  bool empty_ = true;
};

// Parsing runs with exceptions off: a syntax error yields a discarded value, which is reported as
// a malformed file instead of escaping as a JSON library exception.
Json parseJson(const ParseContext& context, std::string_view text) {
  Json json = Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) pretrained::malformed(context, "not valid JSON");
  if (!json.is_object()) pretrained::malformed(context, "not a JSON object");
  return json;
}

}  // namespace

// A null normalizer, pre-tokenizer, post-processor or decoder means the stage is absent, and
// encode() and decode() test for it. The model is used without a test and has to be set.
struct PretrainedTokenizer::Components {
  std::unique_ptr<pretrained::Normalizer> normalizer;
  std::unique_ptr<pretrained::PreTokenizer> preTokenizer;
  std::unique_ptr<pretrained::Model> model;
  std::unique_ptr<pretrained::PostProcessor> postProcessor;
  std::unique_ptr<pretrained::Decoder> decoder;
  std::unordered_map<std::int64_t, AddedToken> addedById;
  std::unordered_map<std::string, std::int64_t> addedByContent;
  AddedTokenMatcher rawMatcher;
  AddedTokenMatcher normalizedMatcher;
  bool cleanUpSpaces = false;
};

PretrainedTokenizer::PretrainedTokenizer(std::unique_ptr<const Components> components)
    : components_(std::move(components)) {}

// Defined here because destroying the unique_ptr needs the complete Components type, which the
// header only declares.
PretrainedTokenizer::~PretrainedTokenizer() = default;

std::shared_ptr<const PretrainedTokenizer> PretrainedTokenizer::load(
    const std::filesystem::path& folder, Options options) {
  std::array<std::string, 2> contents;
  const std::array<const char*, 2> names{kTokenizerFile, kConfigFile};
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto file = folder / names[k];
    std::error_code error;
    // The error_code overload returns false when the check itself fails, so such a failure is
    // reported as a missing file too.
    if (!std::filesystem::exists(file, error)) {
      throw PretrainedTokenizerError(PretrainedTokenizerError::Reason::missingFile,
                                     std::string("Missing tokenizer file '") + names[k] + "' in " +
                                         folder.string());
    }
    try {
      contents[k] = readModelFile(file);
    } catch (const ModelFileError& failure) {
      throw PretrainedTokenizerError(PretrainedTokenizerError::Reason::unreadableFile,
                                     std::string("Cannot read tokenizer file '") + names[k] +
                                         "': " + failure.what());
    }
  }
  return fromJson(contents[0], contents[1], options);
}

std::shared_ptr<const PretrainedTokenizer> PretrainedTokenizer::fromJson(
    std::string_view tokenizerJson, std::string_view configJson, Options options) {
  const ParseContext context{kTokenizerFile, options.strict};
  const ParseContext configContext{kConfigFile, options.strict};
  const Json description = parseJson(context, tokenizerJson);
  const Json config = parseJson(configContext, configJson);

  auto components = std::make_unique<Components>();
  components->model = pretrained::makeModel(context, pretrained::requiredMember(context, description, "model"));
  auto componentJson = [&](const char* key) -> const Json& {
    // Static, because the lambda returns a reference that has to outlive the call.
    static const Json null;
    const Json* value = pretrained::member(description, key);
    return value != nullptr ? *value : null;
  };
  components->normalizer = pretrained::makeNormalizer(context, componentJson("normalizer"));
  components->preTokenizer = pretrained::makePreTokenizer(context, componentJson("pre_tokenizer"));
  components->postProcessor = pretrained::makePostProcessor(context, componentJson("post_processor"));
  components->decoder = pretrained::makeDecoder(context, componentJson("decoder"));

  std::vector<AddedToken> added;
  if (const Json* list = pretrained::member(description, "added_tokens")) {
    if (!list->is_array()) pretrained::malformed(context, "\"added_tokens\" is not an array");
    for (const auto& item : *list) {
      const std::int64_t id =
          pretrained::integerValue(context, pretrained::requiredMember(context, item, "id"), "added token id");
      added.push_back(readAddedToken(context, item, id));
    }
  }
  // The configuration may list more added tokens, keyed by id.
  if (const Json* decoderTable = pretrained::member(config, "added_tokens_decoder")) {
    if (!decoderTable->is_object()) pretrained::malformed(configContext, "\"added_tokens_decoder\" is not an object");
    for (const auto& [key, item] : decoderTable->items()) {
      std::int64_t id = 0;
      const auto* end = key.data() + key.size();
      const auto parsed = std::from_chars(key.data(), end, id);
      // The whole key must be a number in range: "12a" leaves a rest and fails, as does a value
      // too large for 64 bits.
      if (key.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        pretrained::malformed(configContext, "added token key '" + key + "' is not an id");
      }
      // An id already listed keeps its first definition, so tokenizer.json wins over the
      // configuration.
      if (std::none_of(added.begin(), added.end(), [&](const AddedToken& t) { return t.id == id; })) {
        added.push_back(readAddedToken(configContext, item, id));
      }
    }
  }
  components->cleanUpSpaces = pretrained::boolMember(configContext, config, "clean_up_tokenization_spaces", false);

  for (auto& token : added) {
    components->addedById.insert_or_assign(token.id, token);
    components->addedByContent.insert_or_assign(token.content, token.id);
    // Without a normalizer both texts are the same, so the raw matcher takes every token.
    if (!token.normalized || !components->normalizer) {
      components->rawMatcher.add(token, token.content);
      continue;
    }
    // The pattern has to pass through the same normalizer as the text it is searched in: if that
    // lowercases, "New" must be looked for as "new". A token whose pattern becomes empty is never
    // matched in text but can still be looked up by id or content.
    std::string pattern = components->normalizer->normalize(token.content);
    if (!pattern.empty()) components->normalizedMatcher.add(token, std::move(pattern));
  }
  return std::make_shared<const PretrainedTokenizer>(std::move(components));
}

std::vector<std::int64_t> PretrainedTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
  const Components& c = *components_;
  std::vector<std::int64_t> ids;
  const std::string input = utf8::replacingInvalid(text);
  for (const auto& raw : c.rawMatcher.split(input)) {
    if (raw.id) {
      ids.push_back(*raw.id);
      continue;
    }
    const std::string normalized = c.normalizer ? c.normalizer->normalize(raw.text) : raw.text;
    for (const auto& segment : c.normalizedMatcher.split(normalized)) {
      if (segment.id) {
        ids.push_back(*segment.id);
        continue;
      }
      // Both offsets must be zero: the first is within the input, the second within this
      // normalized run. In "<s>hi" with "<s>" as an added token, "hi" begins at 3 and is not at
      // the start.
      pretrained::Piece piece{segment.text, raw.begin == 0 && segment.begin == 0};
      std::vector<pretrained::Piece> words;
      if (c.preTokenizer) {
        c.preTokenizer->split(std::move(piece), words);
      } else {
        words.push_back(std::move(piece));
      }
      for (const auto& word : words) c.model->tokenize(word.text, ids);
    }
  }
  // Runs after all segments, since it has to see the complete sequence.
  if (addSpecialTokens && c.postProcessor) c.postProcessor->process(ids);
  return ids;
}

std::string PretrainedTokenizer::decode(std::span<const std::int64_t> ids, bool skipSpecialTokens) const {
  const Components& c = *components_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // Added tokens take precedence over the model's vocabulary. An id known to neither is dropped
    // without an error.
    if (const auto added = c.addedById.find(id); added != c.addedById.end()) {
      if (!(skipSpecialTokens && added->second.special)) tokens.push_back(added->second.content);
      continue;
    }
    if (auto token = c.model->idToToken(id)) tokens.push_back(std::move(*token));
  }
  std::string text;
  if (c.decoder) {
    // The decoder may change the number of tokens as well as their text. It is also responsible
    // for the spaces, as its output is joined without a separator; only without a decoder are
    // tokens joined by single spaces.
    c.decoder->decode(tokens);
    for (const auto& token : tokens) text += token;
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) text += ' ';
      text += tokens[i];
    }
  }
  return c.cleanUpSpaces ? pretrained::cleanUpTokenization(std::move(text), false) : text;
}

std::optional<std::int64_t> PretrainedTokenizer::tokenToId(std::string_view token) const {
  if (const auto it = components_->addedByContent.find(std::string(token)); it != components_->addedByContent.end()) {
    return it->second;
  }
  return components_->model->tokenToId(token);
}

std::optional<std::string> PretrainedTokenizer::idToToken(std::int64_t id) const {
  if (const auto it = components_->addedById.find(id); it != components_->addedById.end()) {
    return it->second.content;
  }
  return components_->model->idToToken(id);
}

// Only added tokens can be special; an id from the model's vocabulary alone, or an unknown one,
// gives false.
bool PretrainedTokenizer::isSpecialToken(std::int64_t id) const {
  const auto it = components_->addedById.find(id);
  return it != components_->addedById.end() && it->second.special;
}

}  // namespace sonmark
