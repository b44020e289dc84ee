#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 coding shared by every text layer. A byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) reads as U+FFFD on its own.
namespace sonmark::utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

struct DecodedScalar {
  char32_t scalar;
  std::size_t length;  // bytes consumed, at least 1
};

// The scalar starting at `offset` (< text.size()).
DecodedScalar decode(std::string_view text, std::size_t offset);
// Values that are not scalars (surrogates, above U+10FFFF) are written as U+FFFD.
void append(std::string& out, char32_t scalar);
bool isValid(std::string_view text);
// Every ill-formed byte replaced by U+FFFD.
std::string replacingInvalid(std::string_view text);

}  // namespace sonmark::utf8
