#pragma once

// The third form of every fixture: the same network and weights written as an ML program package
// by Apple's converter (coremltools, run by scripts/python/fixture_converter.py in the tools'
// Python environment), then compiled by the library's compileModel, as a user's download is.
// It proves the runtime on what the hub's bundles are written by, not only on our own writer.
//
// The interpreter is the SONMARK_PYTHON environment variable. One converter process serves a
// test process. Packages are kept under the build folder, named by the digest of the TorchScript
// file and the conversion's options, so that a second run and the other shards convert nothing;
// a file lock beside each lets one process convert while the others wait.
// A fixture's description sets the options: fp16 compute when any feature is float16, states as
// fp16 `ct.StateType` (iOS 18), enumerated or ranged shapes where the contract has them.

#include <filesystem>
#include <stdexcept>

#include "Support/Fixtures/FixtureModels.h"

namespace sonmark::testing {

// The converter refused the fixture (a construct a trace cannot keep, a feature type an ML program
// has no place for); what() names the fixture and the converter's reason.
class FixtureNotConvertible : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `<folder>/<name>.mlpackage` as coremltools writes it; returns its path.
std::filesystem::path writeConverterPackage(const std::filesystem::path& folder, const FixtureModel& model);
// That package compiled by compileModel into `<folder>/<name>.mlmodelc`; returns its path.
std::filesystem::path writeConverterBundle(const std::filesystem::path& folder, const FixtureModel& model);

}  // namespace sonmark::testing
