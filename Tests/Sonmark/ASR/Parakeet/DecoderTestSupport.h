#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {

// Loads a fixture model from a folder that lives as long as the process.
inline std::shared_ptr<MLModel> loadFixture(const FixtureModel& model) { return loadFixtureModel(model); }

}  // namespace sonmark::testing
