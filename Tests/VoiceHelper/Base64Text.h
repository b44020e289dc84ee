#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Sonmark/Platform/Base64.h"

namespace sonmark::voicehelper::testing {

// The bytes of standard base64 text; text that is not base64 fails the test.
inline std::string decodeBase64(std::string_view text) {
  auto bytes = sonmark::decodeBase64(text);
  if (!bytes) {
    ADD_FAILURE() << "not base64: " << text.substr(0, 40);
    return {};
  }
  return std::move(*bytes);
}

}  // namespace sonmark::voicehelper::testing
