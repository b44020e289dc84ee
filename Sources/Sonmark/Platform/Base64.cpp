/*
 * Decodes Base64 by shifting six bits per character into an accumulator and emitting a byte
 * whenever eight are waiting.
 */
#include "Sonmark/Platform/Base64.h"

#include <cstdint>

namespace sonmark {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, Base64Characters characters) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (const char c : text) {
    // Tested before sextet, which answers -1 for "=" and would make strict mode reject padded
    // text.
    if (c == '=') {
      padding = true;
      continue;
    }
    const int value = sextet(c);
    if (value < 0) {
      if (characters == Base64Characters::strict) return std::nullopt;
      continue;
    }
    // Data after the padding.
    if (padding) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // For "TQ", 19 and 16 give 1232 with 12 bits; shifting out the 4 left over yields 77, "M".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace sonmark
