#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/LSEEND/LSEENDInferenceHelper.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDStreamingSession.h"
#include "Support/Fixtures/Diarizer/LSEENDFixtures.h"
#include "Support/TestEnvironment.h"
#include "Support/WavFile.h"

namespace sonmark::testing::lseend {

// A private environment with the "ls-eend" fixture written under root/"models"/"ls-eend".
class LSEENDTest : public ::testing::Test {
 protected:
  std::filesystem::path repository() const { return environment.root() / "models" / "ls-eend"; }

  LSEENDModelDescriptor write(const Options& options = {}, bool package = false,
                              ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::Variant::dihard3) const {
    return writeVariant(repository(), variant, stepModel(options), metadataJson(), package);
  }
  std::shared_ptr<LSEENDInferenceHelper> engine(const Options& options = {}) const {
    return LSEENDInferenceHelper::create(write(options), MLComputeUnits::cpuOnly);
  }

  ScopedTestEnvironment environment;
  ScopedLogCapture log;
};

// The track with the largest probability in each row, -1 when none passes 0.5.
inline std::vector<int64_t> activeTracks(const LSEENDMatrix& probabilities) {
  std::vector<int64_t> tracks;
  for (int64_t r = 0; r < probabilities.rows(); ++r) {
    int64_t best = -1;
    float bestValue = 0.5f;
    for (int64_t c = 0; c < probabilities.columns(); ++c) {
      if (probabilities(r, c) > bestValue) {
        bestValue = probabilities(r, c);
        best = c;
      }
    }
    tracks.push_back(best);
  }
  return tracks;
}

// Silence, voice 0, silence, voice 1, silence: 3.5 s.
inline std::vector<Turn> conversation() { return {{-1, 0.5}, {0, 1.0}, {-1, 0.5}, {1, 1.0}, {-1, 0.5}}; }

// The text of what the action throws, "" when it does not.
inline std::string thrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace sonmark::testing::lseend
