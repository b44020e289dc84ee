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

// The what() of the `Error` that `body` throws, or "no error" when it returns. Other exceptions
// pass through.
template <class Error, class F>
std::string errorText(F&& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace sonmark::testing
