#pragma once

#include <filesystem>
#include <string>

#include "Sonmark/ASR/Cohere/CohereTranscribeAsrModels.h"
#include "Support/Fixtures/ASR/CohereFixtures.h"

namespace sonmark::testing::cohere {

// Writes the fixture bundle into root / name and loads it.
inline CohereTranscribeAsrModels loadBundle(const std::filesystem::path& root, const Options& options = {},
                                            const std::string& name = "bundle",
                                            const CohereTranscribeComputeConfiguration& configuration =
                                                CohereTranscribeComputeConfiguration(MLComputeUnits::cpuOnly)) {
  writeBundle(root / name, options);
  return CohereTranscribeAsrModels::load(root / name, configuration);
}

// What a call throws, as text; "" when it does not throw.
template <class F>
std::string errorText(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace sonmark::testing::cohere
