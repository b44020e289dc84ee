#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing {

// The fixture networks at the geometry of the public checkpoints, one per model the families
// load: what benchmarks time and what the converter's packages are written from.
struct RealGeometryNetwork {
  const char* name;
  std::function<FixtureModel()> make;
};

const std::vector<RealGeometryNetwork>& realGeometryNetworks();

// Writes <folder>/<network>/: its TorchScript bundle and forward.py (its source), from which tools
// outside C++ (Apple's converter) rebuild the same computation on the same weights.
void writeRealGeometryNetwork(const std::filesystem::path& folder, const RealGeometryNetwork& network);

}  // namespace sonmark::testing
