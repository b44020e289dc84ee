#pragma once

#include <gtest/gtest.h>

#include <string>

namespace sonmark::testing {

// Expects `body` to throw `Error` whose what() equals `text`.
template <class Error, class F>
void expectError(F&& body, const std::string& text) {
  try {
    body();
    ADD_FAILURE() << "expected the error \"" << text << "\"";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), text);
  }
}

}  // namespace sonmark::testing
