/*
 * Turns a FixtureModel, which is TorchScript source with named tensors and a feature description,
 * into a model on disk or a loaded MLModel. The feature and constraint helpers build the
 * description, buildModule compiles the source, and the write functions save both in the form that
 * SONMARK_FIXTURE_FORM selects. That form is read once per process and also decides how closely
 * results are expected to match. The array helpers and two small models at the end serve tests
 * that need known inputs and outputs.
 */
#include "Support/Fixtures/FixtureModels.h"
#include "Support/Converter/FixtureConverter.h"
#include "Support/MLProgram/MLProgramConversion.h"
#include "Support/TestEnvironment.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace sonmark::testing {

namespace fs = std::filesystem;

MLFeatureDescription arrayFeature(const std::string& name, MLMultiArrayDataType dataType, std::vector<int64_t> shape,
                                  MLMultiArrayShapeConstraint constraint) {
  MLFeatureDescription feature;
  feature.name = name;
  feature.type = MLFeatureType::multiArray;
  feature.multiArrayConstraint = MLMultiArrayConstraint{std::move(shape), dataType, std::move(constraint)};
  return feature;
}

MLFeatureDescription int64Feature(const std::string& name) {
  MLFeatureDescription feature;
  feature.name = name;
  feature.type = MLFeatureType::int64;
  return feature;
}

MLFeatureDescription doubleFeature(const std::string& name) {
  MLFeatureDescription feature;
  feature.name = name;
  feature.type = MLFeatureType::float64;
  return feature;
}

// Reuses the array description and changes the type alone, so a state still carries its shape and
// data type in multiArrayConstraint.
MLFeatureDescription stateFeature(const std::string& name, MLMultiArrayDataType dataType, std::vector<int64_t> shape) {
  MLFeatureDescription feature = arrayFeature(name, dataType, std::move(shape));
  feature.type = MLFeatureType::state;
  return feature;
}

MLMultiArrayShapeConstraint enumeratedShapes(std::vector<std::vector<int64_t>> shapes) {
  MLMultiArrayShapeConstraint constraint;
  constraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
  constraint.enumeratedShapes = std::move(shapes);
  return constraint;
}

// Takes one range per dimension, in the order of the shape.
MLMultiArrayShapeConstraint sizeRanges(std::vector<MLMultiArrayShapeConstraint::SizeRange> ranges) {
  MLMultiArrayShapeConstraint constraint;
  constraint.type = MLMultiArrayShapeConstraint::Type::range;
  constraint.sizeRangeForDimension = std::move(ranges);
  return constraint;
}

// Holds the tensor through a shared pointer to const, so copies of a FixtureModel share one tensor
// instead of duplicating it.
FixtureParameter::FixtureParameter(std::string name, at::Tensor tensor)
    : name(std::move(name)), tensor(std::make_shared<const at::Tensor>(std::move(tensor))) {}

torch::jit::Module buildModule(const FixtureModel& model) {
  // The module's class is named after the bundle; bundle names such as
  // "silero-vad-unified-256ms-v6.0.0" need their dashes and dots replaced to be one.
  std::string className = model.name.empty() ? std::string("Fixture") : model.name;
  // For example "Sortformer_v2.1" becomes "Sortformer_v2_1". The cast is needed because
  // std::isalnum is undefined for negative char values.
  for (char& c : className) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  // An identifier cannot start with a digit. front() is valid here because an empty name was
  // replaced by "Fixture".
  if (std::isdigit(static_cast<unsigned char>(className.front()))) className.insert(0, "M");
  torch::jit::Module module(className);
  // Buffers come before define, which compiles the source and has to resolve references such as
  // self.scale.
  for (const auto& [name, tensor] : model.parameters) module.register_buffer(name, *tensor);
  module.define(model.source);
  return module;
}

namespace {

// A failed open leaves the stream in a failed state, so the check after the write reports that as
// well. Binary mode keeps line endings as given.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("Cannot write " + path.string());
}

// Replaces any bundle of the same name, so no file of an earlier write survives. Missing parent
// folders are created too, which loadFixtureModel relies on.
fs::path writeFolder(const fs::path& folder, const FixtureModel& model, const std::string& extension, bool header) {
  const fs::path bundle = folder / (model.name + extension);
  fs::remove_all(bundle);
  fs::create_directories(bundle);
  buildModule(model).save((bundle / kModelBundleModuleFile).string());
  writeText(bundle / kModelBundleDescriptionFile, serializeModelDescription(model.description));
  // The header file is what sets a .mlmodelc apart from a .mlpackage here, besides the extension.
  if (header) writeText(bundle / kModelBundleHeaderFile, kModelBundleHeader);
  return bundle;
}

}  // namespace

FixtureForm fixtureForm() {
  // Initialised on first use, safely across threads; changing the variable afterwards has no
  // effect. If the value is rejected, the exception leaves the static unset and the next call
  // tries again.
  static const FixtureForm form = [] {
    const char* value = std::getenv("SONMARK_FIXTURE_FORM");
    if (value == nullptr || std::string(value).empty() || std::string(value) == "torchscript") return FixtureForm::torchScript;
    if (std::string(value) == "mlprogram") return FixtureForm::mlProgram;
    if (std::string(value) == "converter") return FixtureForm::converter;
    throw std::invalid_argument("SONMARK_FIXTURE_FORM is \"" + std::string(value) +
                                "\"; it takes torchscript, mlprogram or converter");
  }();
  return form;
}

bool fixturesAreMLPrograms() { return fixtureForm() != FixtureForm::torchScript; }

double fixtureTolerance(double expected, bool halfCompute) {
  const double magnitude = std::max(std::abs(expected), 1e-30);
  if (fixtureForm() != FixtureForm::converter) return 4 * std::numeric_limits<float>::epsilon() * magnitude;
  return (halfCompute ? 1e-3 : 1e-6) * std::max(magnitude, 1.0);
}

// Follows the selected form, with TorchScript as the fallthrough, and returns the path of the
// bundle it wrote.
fs::path writeModelBundle(const fs::path& folder, const FixtureModel& model) {
  if (fixtureForm() == FixtureForm::mlProgram) return writeMLProgramBundle(folder, model);
  if (fixtureForm() == FixtureForm::converter) return writeConverterBundle(folder, model);
  return writeTorchScriptBundle(folder, model);
}

// Ignores the selected form, for callers that need a TorchScript bundle whatever the environment
// says.
fs::path writeTorchScriptBundle(const fs::path& folder, const FixtureModel& model) {
  return writeFolder(folder, model, ".mlmodelc", true);
}

fs::path writeModelPackage(const fs::path& folder, const FixtureModel& model) {
  if (fixtureForm() == FixtureForm::mlProgram) return writeMLProgramPackage(folder, model);
  if (fixtureForm() == FixtureForm::converter) return writeConverterPackage(folder, model);
  return writeFolder(folder, model, ".mlpackage", false);
}

namespace {
// Made before any test changes TMPDIR, so it outlives every test's private environment.
TemporaryDirectory loadedFixtures;
}  // namespace

// Uses a namespace-scope directory, so it must not be called while another source file's globals
// are still being initialised.
std::shared_ptr<MLModel> loadFixtureModel(const FixtureModel& model, const MLModelConfiguration& configuration) {
  const auto& folder = loadedFixtures;
  static std::atomic<int> counter{0};
  // Every call gets a numbered subfolder of its own, so loading two models of the same name, even
  // from different threads, never replaces files that the first one may still use.
  return MLModel::load(writeModelBundle(folder.path() / std::to_string(counter++), model), configuration);
}

// Values are given in the array's linear index order, and their count must equal the product of
// the shape; a mismatch throws rather than leaving elements unset.
std::shared_ptr<MLMultiArray> floatArray(std::vector<int64_t> shape, const std::vector<float>& values) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  if (values.size() != array->count()) throw std::invalid_argument("floatArray: value count differs from the shape");
  for (std::size_t i = 0; i < values.size(); ++i) array->setFloat(i, values[i]);
  return array;
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<int64_t> shape, const std::vector<int32_t>& values) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  if (values.size() != array->count()) throw std::invalid_argument("int32Array: value count differs from the shape");
  for (std::size_t i = 0; i < values.size(); ++i) array->setInt32(i, values[i]);
  return array;
}

// Reads in the same linear order in which floatArray writes, so the two round-trip.
std::vector<float> floatValues(const MLMultiArray& array) {
  std::vector<float> values(array.count());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = array.floatAt(i);
  return values;
}

// Four ones give y = 1.5, 2.5, 3.5, 4.5 and sum = 12. The batch may vary, but the width stays 4 to
// match the four scale values; keepdim makes the sum [B, 1], as declared.
FixtureModel affineFixture() {
  FixtureModel model;
  model.name = "Affine";
  model.parameters = {{"scale", torch::tensor({1.0f, 2.0f, 3.0f, 4.0f})}, {"bias", torch::tensor({0.5f})}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    y = x * self.scale + self.bias
    return {"y": y, "sum": y.sum(dim=1, keepdim=True)}
)";
  model.description.inputs = {arrayFeature("x", MLMultiArrayDataType::float32, {1, 4}, sizeRanges({{1, 8}, {4, 4}}))};
  model.description.outputs = {arrayFeature("y", MLMultiArrayDataType::float32, {1, 4}, sizeRanges({{1, 8}, {4, 4}})),
                               arrayFeature("sum", MLMultiArrayDataType::float32, {1, 1}, sizeRanges({{1, 8}, {1, 1}}))};
  model.description.metadata = {{"author", "Sonmark tests"}, {"purpose", "affine map"}};
  return model;
}

// States reach the source as ordinary inputs and leave under the same names, though they are
// declared under states and not among the inputs or outputs. From zeroed states, two calls with
// step 2.5 give calls = 2 and a total of 5. The clone gives "calls" storage separate from the
// state it copies.
FixtureModel counterFixture() {
  FixtureModel model;
  model.name = "Counter";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    count = inputs["count"] + 1
    total = inputs["total"] + inputs["step"]
    return {"count": count, "total": total, "calls": count.clone()}
)";
  model.description.inputs = {arrayFeature("step", MLMultiArrayDataType::float32, {1})};
  model.description.outputs = {arrayFeature("calls", MLMultiArrayDataType::int32, {1})};
  model.description.states = {stateFeature("count", MLMultiArrayDataType::int32, {1}),
                              stateFeature("total", MLMultiArrayDataType::float32, {1})};
  return model;
}

}  // namespace sonmark::testing
