#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Support/ExpectError.h"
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

}  // namespace sonmark::testing
