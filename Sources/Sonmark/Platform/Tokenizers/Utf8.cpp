/*
 * Decodes, encodes and checks UTF-8 one scalar at a time. isValid and replacingInvalid walk a text
 * by adding the length that decode returns, which is at least 1, so both loops end. An ill-formed
 * byte advances by one and decoding resumes at the byte after it. replacingInvalid feeds the
 * decoded scalars to append, which turns them back into bytes.
 */
#include "Sonmark/Platform/Tokenizers/Utf8.h"

namespace sonmark::utf8 {

DecodedScalar decode(std::string_view text, std::size_t offset) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = s[offset];
  if (c < 0x80) return {c, 1};
  std::size_t length;
  char32_t value;
  // Bounds for the second byte, narrowed below for four lead bytes. E0 needs A0 or more and F0
  // needs 90 or more, which rules out overlong forms; ED stops at 9F before the surrogates, and F4
  // stops at 8F, so the largest value is U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return {replacementCharacter, 1};
  }
  // A sequence cut off by the end of the text must be refused before its bytes are read.
  if (text.size() - offset < length) return {replacementCharacter, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = s[offset + k];
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
      return {replacementCharacter, 1};
    }
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

void append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacementCharacter;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode(text, i);
    // The length tells an error from a genuine U+FFFD in the text, which is encoded as EF BF BD
    // and decodes with length 3.
    if (decoded.scalar == replacementCharacter && decoded.length == 1) return false;
    i += decoded.length;
  }
  return true;
}

std::string replacingInvalid(std::string_view text) {
  if (isValid(text)) return std::string(text);
  std::string out;
  // A replaced byte grows from one to three, so the spare 8 cover four of them; beyond that the
  // string grows as needed.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode(text, i);
    append(out, decoded.scalar);
    i += decoded.length;
  }
  return out;
}

}  // namespace sonmark::utf8
