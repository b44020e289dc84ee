#pragma once

// The pipeline stages of a tokenizer folder, shared by the reader's sources only.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonmark::pretrained {

using Json = nlohmann::json;

// Where a component is read from, for error texts, and whether unknown types fail.
struct ParseContext {
  std::string file;
  bool strict = true;
};

[[noreturn]] void malformed(const ParseContext& context, std::string_view detail);
[[noreturn]] void unsupported(const ParseContext& context, std::string_view component,
                              std::string_view type);

// Checked member access. Absent and null members give the default; a member of the wrong kind
// is a malformed file naming the key.
const Json* member(const Json& object, const char* key);
std::string stringMember(const ParseContext& context, const Json& object, const char* key,
                         std::string fallback = {});
std::optional<std::string> optionalStringMember(const ParseContext& context, const Json& object,
                                                const char* key);
bool boolMember(const ParseContext& context, const Json& object, const char* key, bool fallback);
// Integral numbers only (3 and 3.0, not 3.5).
std::int64_t integerValue(const ParseContext& context, const Json& value, std::string_view what);
std::optional<std::int64_t> optionalIntegerMember(const ParseContext& context, const Json& object,
                                                  const char* key);
const Json& requiredMember(const ParseContext& context, const Json& object, const char* key);
std::string typeOf(const ParseContext& context, const Json& component, std::string_view what);

// A literal or ICU-regex pattern ({"String": …} or {"Regex": …}).
class Pattern {
 public:
  Pattern(const ParseContext& context, const Json& json);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  // Non-overlapping, non-empty matches, left to right, as byte ranges.
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const;
  std::string replaceAll(std::string_view text, std::string_view content) const;

  struct Regex;

 private:
  std::string literal_;
  std::unique_ptr<Regex> regex_;
};

// Stages

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string text) const = 0;
};

// A piece of pre-tokenized text; `atStart` marks the piece that begins the whole input.
struct Piece {
  std::string text;
  bool atStart = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void split(Piece piece, std::vector<Piece>& out) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const = 0;
  virtual std::optional<std::int64_t> tokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> idToToken(std::int64_t id) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode(std::vector<std::string>& tokens) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void process(std::vector<std::int64_t>& ids) const = 0;
};

// Each factory returns null for a null description and, outside strict mode, for an unknown
// type; an unknown model fails in either mode.
std::unique_ptr<Normalizer> makeNormalizer(const ParseContext& context, const Json& json);
std::unique_ptr<PreTokenizer> makePreTokenizer(const ParseContext& context, const Json& json);
std::unique_ptr<Model> makeModel(const ParseContext& context, const Json& json);
std::unique_ptr<Decoder> makeDecoder(const ParseContext& context, const Json& json);
std::unique_ptr<PostProcessor> makePostProcessor(const ParseContext& context, const Json& json);

// The text clean-up of decoded WordPiece and CTC output (" ." to "." and the like).
std::string cleanUpTokenization(std::string text, bool expandDoNot);

}  // namespace sonmark::pretrained
