#pragma once

#include <string_view>
#include <vector>

namespace sonmark::testing {

// Bytes written out as hex pairs; spaces, line breaks and "//" comments between them are
// there for the reader.
inline std::vector<unsigned char> hexBytes(std::string_view text) {
  std::vector<unsigned char> bytes;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "//") {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<unsigned char>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

}  // namespace sonmark::testing
