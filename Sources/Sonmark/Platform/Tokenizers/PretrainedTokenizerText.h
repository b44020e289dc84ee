#pragma once

// What the stages of a tokenizer folder share beyond PretrainedTokenizerComponents.h: text
// helpers, the byte-level alphabet, a Metaspace stage's settings and the factories' frame. For
// the reader's sources only.

#include <unicode/stringpiece.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizerComponents.h"
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::pretrained {

// Text helpers

icu::StringPiece stringPiece(std::string_view text);

template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = utf8::decode(text, i);
    visit(decoded.scalar, i, decoded.length);
    i += decoded.length;
  }
}

std::uint32_t categoryMask(char32_t c);
bool isWhiteSpace(char32_t c);
std::string replaceAllLiteral(std::string text, std::string_view from, std::string_view to);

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

const ByteAlphabet& byteAlphabet();

// A Metaspace stage's settings, which its pre-tokenizer and its decoder read alike.

enum class MetaspacePrepend { always, first, never };

MetaspacePrepend metaspacePrepend(const ParseContext& context, const Json& json);
std::string metaspaceReplacement(const ParseContext& context, const Json& json);

// Makes a stage of kind `what` through `factory`, which returns null for a type it does not know:
// null for a null description and, outside strict mode, for an unknown type.

template <typename Made, typename Factory>
std::unique_ptr<Made> makeComponent(const ParseContext& context, const Json& json,
                                    std::string_view what, Factory factory) {
  if (json.is_null()) return nullptr;
  const std::string type = typeOf(context, json, what);
  auto made = factory(context, json, type);
  if (!made && context.strict) unsupported(context, what, type);
  return made;
}

}  // namespace sonmark::pretrained
