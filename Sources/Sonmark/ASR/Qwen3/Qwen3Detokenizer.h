#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace sonmark::Qwen3Detokenizer {

// The byte a character of the GPT-2 byte-to-unicode alphabet stands for: the printable bytes
// 33–126, 161–172 and 174–255 by themselves, the other 68 bytes in order by U+0100 … U+0143.
std::optional<uint8_t> byteForScalar(char32_t scalar);

// The transcript of generated ids: what follows the first text-start token (151704), through
// the vocabulary's byte-level strings, as UTF-8. Ids missing from the vocabulary are skipped.
// When the bytes are not valid UTF-8 the ASCII characters of the strings are kept instead.
// White space at both ends is trimmed.
std::string decodeTokens(std::span<const int64_t> ids, const std::unordered_map<int64_t, std::string>& vocabulary);

}  // namespace sonmark::Qwen3Detokenizer
