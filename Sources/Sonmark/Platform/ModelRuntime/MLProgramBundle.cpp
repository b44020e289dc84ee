/*
 * Turns a model folder on disk into an MLProgramFiles: the parsed bundle, a description of one
 * function's inputs, outputs and states, and that function in the program itself.
 * readMLProgramFiles drives this, reading the bundle first, then describing the function, then
 * finding it in the program, since the later steps draw on the parsed bundle. Whatever the runtime
 * cannot represent ends in refuse, which reports an io error carrying the model's name.
 * unsupportedConstructs stands apart and tallies what lowering a bundle would fail on.
 */
#include "Sonmark/Platform/ModelRuntime/MLProgramBundle.h"

#include <map>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"
#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

namespace sonmark::mlmodel {

namespace {

// Because this never returns, callers can use a checked value right after the check without an
// else branch.
[[noreturn]] void refuse(const std::string& name, const std::string& cause) {
  fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + cause);
}

// Enumerated shapes win when a feature carries both forms. With neither, the constraint keeps its
// default type and both lists stay empty.
MLMultiArrayShapeConstraint shapeConstraint(const coreml::ArrayFeature& array) {
  MLMultiArrayShapeConstraint constraint;
  if (!array.enumeratedShapes.empty()) {
    constraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
    constraint.enumeratedShapes = array.enumeratedShapes;
  } else if (!array.shapeRange.empty()) {
    constraint.type = MLMultiArrayShapeConstraint::Type::range;
    for (const auto& range : array.shapeRange) constraint.sizeRangeForDimension.push_back({range.lower, range.upper});
  }
  return constraint;
}

// A flexible feature without a default shape takes its first allowed one.
std::vector<int64_t> defaultShape(const coreml::ArrayFeature& array) {
  if (!array.shape.empty()) return array.shape;
  if (!array.enumeratedShapes.empty()) return array.enumeratedShapes.front();
  std::vector<int64_t> shape;
  // Ranges 1 to 8 and 16 to 512 give the shape {1, 16}. Without any ranges the result is empty.
  for (const auto& range : array.shapeRange) shape.push_back(range.lower);
  return shape;
}

// Scalars return from the switch with no array constraint. Arrays and states break out of it and
// share the code below, so a state is described by its element type and shape just like an array.
MLFeatureDescription feature(const coreml::FeatureDescription& source, const char* role, const std::string& name) {
  MLFeatureDescription feature;
  feature.name = source.name;
  feature.isOptional = source.isOptional;
  switch (source.kind) {
    case coreml::FeatureKind::int64: feature.type = MLFeatureType::int64; return feature;
    case coreml::FeatureKind::float64: feature.type = MLFeatureType::float64; return feature;
    case coreml::FeatureKind::multiArray: feature.type = MLFeatureType::multiArray; break;
    case coreml::FeatureKind::state: feature.type = MLFeatureType::state; break;
    default:
      refuse(name, std::string(role) + " '" + source.name + "' is of a kind this runtime cannot hand over (feature kind " +
                       std::to_string(static_cast<int>(source.kind)) + ")");
  }
  const auto dataType = dataTypeFromRawValue(static_cast<int32_t>(source.array.dataType));
  if (!dataType) {
    refuse(name, std::string(role) + " '" + source.name + "' has element type " +
                     coreml::arrayDataTypeName(source.array.dataType) + ", which this runtime's arrays cannot hold");
  }
  feature.multiArrayConstraint = MLMultiArrayConstraint{defaultShape(source.array), *dataType, shapeConstraint(source.array)};
  return feature;
}

// Keeps the source order. One feature that cannot be described refuses the whole model.
std::vector<MLFeatureDescription> features(const std::vector<coreml::FeatureDescription>& sources, const char* role,
                                           const std::string& name) {
  std::vector<MLFeatureDescription> described;
  for (const auto& source : sources) described.push_back(feature(source, role, name));
  return described;
}

}  // namespace

MLModelDescription describeFunction(const coreml::ModelDescription& description, std::string_view function,
                                    const std::string& name) {
  const auto chosen = description.function(function);
  if (!chosen) refuse(name, "the bundle has no function '" + std::string(function) + "'");
  MLModelDescription described;
  described.inputs = features(chosen->inputs, "input", name);
  described.outputs = features(chosen->outputs, "output", name);
  described.states = features(chosen->states, "state", name);
  // A key already present would be overwritten, and only the user-defined metadata is carried
  // over.
  for (const auto& [key, value] : description.metadata.userDefined) described.metadata[key] = value;
  return described;
}

MLProgramFiles readMLProgramFiles(const std::filesystem::path& folder, coreml::BundleKind kind, const std::string& name,
                                  const std::string& function) {
  MLProgramFiles files;
  try {
    // Only a BundleError is reworded with the model's name; other exceptions pass through
    // unchanged.
    files.bundle = kind == coreml::BundleKind::package ? coreml::readPackage(folder) : coreml::readCompiledMLProgram(folder);
  } catch (const coreml::BundleError& error) {
    refuse(name, error.what());
  }
  // Receives the requested name as given, even when empty; the fallbacks below apply only to the
  // lookup in the program.
  files.description = describeFunction(files.bundle.description, function, name);
  // A description without functions describes the program's one function, "main".
  std::string chosen = function.empty() ? files.bundle.description.defaultFunctionName : function;
  // With no name from the caller or the description, a program holding just "predict" uses
  // "predict", while one holding two functions must have a "main".
  if (chosen.empty()) chosen = files.bundle.program.functions.size() == 1 ? files.bundle.program.functions[0].name : "main";
  files.function = files.bundle.program.function(chosen);
  if (files.function == nullptr) refuse(name, files.bundle.programFile + " has no function '" + chosen + "'");
  return files;
}

std::vector<std::pair<std::string, int64_t>> unsupportedConstructs(const coreml::MLProgramBundle& bundle) {
  std::map<std::string, int64_t> counts;
  for (const auto& function : bundle.program.functions) {
    for (const auto& failure : mlprogram::loweringFailures(bundle, function)) {
      // An unknown operation is counted by its name, any other failure by its cause. Two failures
      // on an unknown "foo" across different functions give one entry, "op foo" with 2.
      ++counts[failure.unknownOperation ? "op " + failure.operation : failure.cause];
    }
  }
  // The map leaves the pairs sorted by text, not by count.
  return {counts.begin(), counts.end()};
}

}  // namespace sonmark::mlmodel
