#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "Sonmark/VAD/VadManager.h"
#include "Support/Fixtures/VAD/VadFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {

// A manager over a fixture model written to a private folder.
inline std::shared_ptr<VadManager> fixtureManager(const TemporaryDirectory& folder, VadConfig config = {},
                                                  const vad::Options& options = {}) {
  const auto bundle = writeModelBundle(folder.path(), vad::vadFixture(options));
  return std::make_shared<VadManager>(config, MLModel::load(bundle));
}

}  // namespace sonmark::testing
