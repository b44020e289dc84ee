#pragma once

// The second form of every fixture: the same network as a compiled ML program, lowered from its
// TorchScript graph the way a converter traces a PyTorch model into MIL, with the same weights in
// a weight file. Values that only depend on constants are folded while tracing; everything that
// depends on an input becomes MIL operations, including sizes of flexible inputs and scalars read
// from tensors. A branch on an input-dependent condition becomes a `select` of both branches.

#include <filesystem>
#include <string>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing {

// Writes `<folder>/<name>.mlmodelc` as a compiled ML program (model.mil, weights/weight.bin,
// coremldata.bin with the fixture's description); returns its path. Throws std::runtime_error
// naming the fixture and the graph node when the network uses a construct the tracing cannot
// express (a loop or shape decided by input values, a branch whose sides differ in shape).
std::filesystem::path writeMLProgramBundle(const std::filesystem::path& folder, const FixtureModel& model);

// The same program as `<folder>/<name>.mlpackage` (Manifest.json, a Model protobuf and the
// weight file), as the hub serves the families that load packages; returns its path.
std::filesystem::path writeMLProgramPackage(const std::filesystem::path& folder, const FixtureModel& model);

// The model.mil text alone, for tests of the conversion.
std::string convertToMIL(const FixtureModel& model);

}  // namespace sonmark::testing
