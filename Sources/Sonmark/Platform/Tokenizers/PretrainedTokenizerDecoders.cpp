// The decoders of a tokenizer folder.

#include <optional>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerText.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::pretrained {

namespace {

// Decoders

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> stages) : stages_(std::move(stages)) {}
  // Each stage sees the previous one's output, so the order matters: ByteFallback recognises only
  // whole tokens such as "<0xE2>" and finds none once Fuse has joined them. An empty list leaves
  // the tokens unchanged.
  void decode(std::vector<std::string>& tokens) const override {
    for (const auto& stage : stages_) stage->decode(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> stages_;
};

// Turns each character of a token back into the byte it stands for in the byte alphabet.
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
      // A single character outside the alphabet makes the whole token go in verbatim, as added
      // tokens may do; the partly mapped bytes are discarded.
      bytes += allMapped ? mapped : token;
    }
    // Validity is checked only after joining, because one character's bytes may be spread over
    // several tokens: C3 from one and A9 from the next form "é". The result is always one token,
    // empty if there were none.
    tokens.assign(1, utf8::replacingInvalid(bytes));
  }
};

// Joins continuation pieces to the word before them: with the prefix "##", the tokens "play",
// "##ing", "now" become "play", "ing", " now".
class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& token = tokens[i];
      // The first token stays as it is, even if it carries the prefix.
      if (i != 0) {
        if (!prefix_.empty() && token.compare(0, prefix_.size(), prefix_) == 0) {
          token.erase(0, prefix_.size());
        } else {
          token.insert(0, 1, ' ');  // insert(0, " ") draws a false -Wrestrict from GCC 12 here
        }
      }
      // Runs after the space is inserted, so that " ." is complete within one token and can shrink
      // to ".".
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
  // Every marker becomes a space, except that with dropFirst_ those in the first token vanish, so
  // the text does not begin with a space.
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
  // The suffix marks the end of a word and becomes a space, or nothing in the last token, to avoid
  // a trailing space: "lo", "w</w>", "er</w>" give "lo", "w ", "er".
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
      // Repeats are collapsed on the original tokens, before padding is removed, so padding keeps
      // true doubles apart: "h", "h", "<pad>", "l", "<pad>", "l" gives "h", "l", "l". The input
      // list must therefore stay unmodified until the loop ends.
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string text = replaceAllLiteral(tokens[i], pad_, "");
      // The word delimiter turns into a space only with cleanup on; otherwise it stays in the
      // text.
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
  // Works on one token at a time, so a match cannot span two tokens.
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) token = pattern_.replaceAll(token, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Collects runs of neighbouring byte tokens and turns each run into text; other tokens pass
// through unchanged.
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
        // One U+FFFD for each byte of the run, including bytes that would be valid by themselves:
        // "<0x41>", "<0xFF>" gives two replacement characters and no "A".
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
      // The pending run has to go out before this token to keep the order.
      flush();
      out.push_back(std::move(token));
    }
    // Without this a run at the end of the list would be lost.
    flush();
    tokens = std::move(out);
  }

 private:
  static std::optional<unsigned char> byteToken(std::string_view token) {
    // The length is tested first, which makes the fixed indexes below valid. "<0xE2>" has six
    // characters and gives 14 * 16 + 2 = 226.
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

// Leaves exactly one token, even from an empty list, so later stages work on the text as a whole;
// a Strip after it trims only the two ends of the text.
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
  // Removes at most start_ copies of the content from the front of each token and stop_ from its
  // end; zero or negative counts remove nothing. With " " and a start of 1, a token with two
  // leading spaces keeps one.
  void decode(std::vector<std::string>& tokens) const override {
    if (content_.empty()) return;
    for (auto& token : tokens) {
      for (std::int64_t k = 0; k < start_ && token.compare(0, content_.size(), content_) == 0; ++k) {
        token.erase(0, content_.size());
      }
      // The size test must come first: for a shorter token the subtraction would wrap and
      // compare() would throw.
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

// Returns null for a type it does not know. The defaults apply where the description omits a
// member.
std::unique_ptr<Decoder> makeDecoderOfType(const ParseContext& context, const Json& json,
                                           const std::string& type) {
  if (type == "Sequence") {
    const Json& list = requiredMember(context, json, "decoders");
    if (!list.is_array()) malformed(context, "\"decoders\" is not an array");
    std::vector<std::unique_ptr<Decoder>> stages;
    for (const auto& item : list) {
      // Stages that come back null are left out, as SequenceDecoder calls each one without a test.
      if (auto stage = makeDecoder(context, item)) stages.push_back(std::move(stage));
    }
    return std::make_unique<SequenceDecoder>(std::move(stages));
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "WordPiece") {
    return std::make_unique<WordPieceDecoder>(stringMember(context, json, "prefix", "##"),
                                              boolMember(context, json, "cleanup", true));
  }
  // The first token's marker is dropped unless the prepend scheme is "never", in which case
  // encoding added none and a leading marker stands for a real space.
  if (type == "Metaspace") {
    return std::make_unique<MetaspaceDecoder>(
        metaspaceReplacement(context, json),
        metaspacePrepend(context, json) != MetaspacePrepend::never);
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

}  // namespace

// Also called for each member of a Sequence, so sequences may be nested.
std::unique_ptr<Decoder> makeDecoder(const ParseContext& context, const Json& json) {
  return makeComponent<Decoder>(context, json, "decoder", makeDecoderOfType);
}

}  // namespace sonmark::pretrained
