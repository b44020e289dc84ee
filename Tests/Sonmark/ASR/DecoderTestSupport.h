#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sonmark/ASR/TdtDecoderV3.h"
#include "Support/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {

// Loads a fixture model once per process from a folder that lives as long as the process.
inline std::shared_ptr<MLModel> loadFixture(const FixtureModel& model) {
  static TemporaryDirectory folder;
  static int counter = 0;
  const auto subfolder = folder.path() / std::to_string(counter++);
  return MLModel::load(writeModelBundle(subfolder, model));
}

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
