#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonmark {

enum class Base64Characters {
  // Any character outside the alphabet and the padding makes the text invalid.
  strict,
  // Characters outside the alphabet (line breaks, spaces, …) are skipped.
  skipUnknown,
};

// Decodes standard Base64 (with or without "=" padding) into raw bytes; nothing when the text is
// not Base64. Bits of a last incomplete byte are dropped.
std::optional<std::string> decodeBase64(std::string_view text, Base64Characters characters = Base64Characters::strict);

}  // namespace sonmark
