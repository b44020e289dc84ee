/*
 * Turns generated token ids back into readable text. The ids after the text marker are looked up
 * and their strings joined, then each scalar of the result is mapped back to the byte it
 * represents through a table built once, and the bytes are read as UTF-8.
 */
#include "Sonmark/ASR/Qwen3/Qwen3Detokenizer.h"

#include <algorithm>
#include <array>

#include "Sonmark/ASR/Qwen3/Qwen3AsrConfig.h"
#include "Sonmark/Foundation/UnicodeText.h"

namespace sonmark::Qwen3Detokenizer {

namespace {

constexpr bool standsForItself(unsigned byte) {
  return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
}

// Indexed by scalar 0 … 323; -1 where the scalar stands for no byte.
const std::array<int16_t, 324>& bpeUnicodeToByte() {
  static const std::array<int16_t, 324> table = [] {
    std::array<int16_t, 324> inverse;
    inverse.fill(-1);
    unsigned next = 256;
    for (unsigned byte = 0; byte < 256; ++byte) {
      // The 188 bytes that stand for themselves keep their own index; the other 68 take 256 to 323
      // in ascending order. Bytes 0 to 31 come first, so the space, byte 32, lands on 288.
      inverse[standsForItself(byte) ? byte : next++] = static_cast<int16_t>(byte);
    }
    return inverse;
  }();
  return table;
}

}  // namespace

std::optional<uint8_t> byteForScalar(char32_t scalar) {
  const auto& table = bpeUnicodeToByte();
  // The bound is tested before the table is indexed. Scalar 32 yields nothing, since the space
  // byte is represented by 288.
  if (scalar >= table.size() || table[scalar] < 0) return std::nullopt;
  return static_cast<uint8_t>(table[scalar]);
}

std::string decodeTokens(std::span<const int64_t> ids, const std::unordered_map<int64_t, std::string>& vocabulary) {
  const auto textStart = std::find(ids.begin(), ids.end(), Qwen3AsrConfig::asrTextTokenId);
  // Drops everything up to and including the first marker; without one, all ids are decoded.
  if (textStart != ids.end()) ids = ids.subspan(static_cast<std::size_t>(textStart - ids.begin()) + 1);

  std::string joined;
  for (const int64_t id : ids) {
    if (const auto entry = vocabulary.find(id); entry != vocabulary.end()) joined += entry->second;
  }

  // The bytes of all tokens are joined before decoding, so a character split over tokens
  // comes out whole.
  std::string bytes;
  bytes.reserve(joined.size());
  unicode::allScalars(joined, [&](char32_t scalar) {
    if (const auto byte = byteForScalar(scalar)) bytes.push_back(static_cast<char>(*byte));
    return true;
  });

  std::string text;
  if (unicode::isValidUtf8(bytes)) {
    text = std::move(bytes);
  } else {
    // Reached when the bytes are not valid UTF-8, for instance when output stops inside a
    // character. "ok" followed by the lone bytes E2 82 yields "ok".
    for (const std::string_view character : unicode::characters(joined)) {
      const bool ascii = (character.size() == 1 && static_cast<unsigned char>(character[0]) < 128) ||
                         character == "\r\n";
      if (ascii) text += character;
    }
  }
  return std::string(unicode::trimmed(text, unicode::isWhiteSpace));
}

}  // namespace sonmark::Qwen3Detokenizer
