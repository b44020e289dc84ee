#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

// Declared only: the files that build fixtures include libtorch themselves, the tests that
// merely use them do not pay for its headers.
namespace at {
class Tensor;
}  // namespace at
namespace torch::jit {
struct Module;
}  // namespace torch::jit

namespace sonmark::testing {

// A named tensor a fixture model reads as an attribute of self.
struct FixtureParameter {
  FixtureParameter(std::string name, at::Tensor tensor);
  std::string name;
  std::shared_ptr<const at::Tensor> tensor;
};

// A tiny TorchScript model: `source` defines
//   def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]
// (and any helpers), and may read `parameters` as attributes of self.
struct FixtureModel {
  std::string name;  // bundle name without extension
  std::string source;
  std::vector<FixtureParameter> parameters;
  MLModelDescription description;
};

// Description entries.
MLFeatureDescription arrayFeature(const std::string& name, MLMultiArrayDataType dataType,
                                  std::vector<int64_t> shape, MLMultiArrayShapeConstraint constraint = {});
MLFeatureDescription int64Feature(const std::string& name);
MLFeatureDescription doubleFeature(const std::string& name);
MLFeatureDescription stateFeature(const std::string& name, MLMultiArrayDataType dataType, std::vector<int64_t> shape);
MLMultiArrayShapeConstraint enumeratedShapes(std::vector<std::vector<int64_t>> shapes);
MLMultiArrayShapeConstraint sizeRanges(std::vector<MLMultiArrayShapeConstraint::SizeRange> ranges);

// Builds the module from the source and parameters.
torch::jit::Module buildModule(const FixtureModel& model);

// The form fixture bundles are written in: the TorchScript form, the same networks converted
// into compiled ML programs by our own tracer when SONMARK_FIXTURE_FORM is "mlprogram", or
// written by Apple's converter and compiled by the library when it is "converter", so that every
// test that loads a fixture runs on each.
enum class FixtureForm { torchScript, mlProgram, converter };
FixtureForm fixtureForm();
// Whether the fixtures are ML programs (either writer): what a TorchScript module can do and a
// program cannot (raise on a value, give float64 outputs) is left out of those forms' tests.
bool fixturesAreMLPrograms();
// How far a fixture's float output may lie from `expected`, its TorchScript value: a few float
// ulps in our own forms; in the converter form, whose programs compute a fixture's float64
// arithmetic in float32 (or everything in float16 when the fixture asks), 1e-6 (1e-3) relative.
double fixtureTolerance(double expected, bool halfCompute = false);

// Writes `<folder>/<name>.mlmodelc` (coremldata.bin, model.pt, model.json, or the ML program of
// the fixture form); returns its path.
std::filesystem::path writeModelBundle(const std::filesystem::path& folder, const FixtureModel& model);
// The TorchScript form whatever the fixture form, for comparisons between the two.
std::filesystem::path writeTorchScriptBundle(const std::filesystem::path& folder, const FixtureModel& model);
// Writes `<folder>/<name>.mlpackage` (model.pt, model.json, or the ML program package of the
// fixture form); returns its path.
std::filesystem::path writeModelPackage(const std::filesystem::path& folder, const FixtureModel& model);

// Writes the model into a folder that lives as long as the process and loads it.
std::shared_ptr<MLModel> loadFixtureModel(const FixtureModel& model, const MLModelConfiguration& configuration = {});

// Arrays for tests.
std::shared_ptr<MLMultiArray> floatArray(std::vector<int64_t> shape, const std::vector<float>& values);
std::shared_ptr<MLMultiArray> int32Array(std::vector<int64_t> shape, const std::vector<int32_t>& values);
std::vector<float> floatValues(const MLMultiArray& array);  // by logical element

// A named group of fixture models that the `sonmark-fixtures` tool can write.
struct FixtureSet {
  std::string name;
  std::string summary;
  std::function<void(const std::filesystem::path& folder)> write;
};

// Every known set; later model families add theirs to the list in FixtureSets.cpp.
const std::vector<FixtureSet>& fixtureSets();

// The models of the "runtime" set.
FixtureModel affineFixture();   // "Affine": y = x * scale + bias, plus "sum"
FixtureModel counterFixture();  // "Counter": stateful, counts its calls

}  // namespace sonmark::testing
