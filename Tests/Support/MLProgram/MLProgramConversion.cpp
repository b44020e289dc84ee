/*
 * Turns a fixture's TorchScript network into ML program text and, for a bundle, adds the weight
 * file and feature description. convert() freezes and inlines the network, traces its graph with
 * two example values ("lanes") per input, and wraps the resulting statements in a signature and an
 * output list. Its text still holds a placeholder for each weight, because record offsets are
 * known only once weightFile() has laid out the blobs; withOffsets() then fills them in. Features
 * the program cannot express end in a ConversionError.
 */
#include "Support/MLProgram/MLProgramConversion.h"

#include "Support/MLProgram/MLProgramTracer.h"

#include <torch/csrc/jit/passes/freeze_module.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/script.h>

#include <algorithm>
#include <mutex>

#include "Support/CoreML/CoreMLBundleWriter.h"

namespace sonmark::testing {

namespace fs = std::filesystem;
using conversion::ConversionError;
using conversion::Traced;
using conversion::Tracer;

namespace {

// Element type of the example tensors, matching the MIL type that milTypeOf() declares for the
// same feature.
at::ScalarType exampleType(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return at::kHalf;
    case MLMultiArrayDataType::float32: return at::kFloat;
    case MLMultiArrayDataType::int32: return at::kInt;
    default: throw ConversionError("an ML program has no inputs of type float64");
  }
}

const char* milTypeOf(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "fp16";
    case MLMultiArrayDataType::float32: return "fp32";
    case MLMultiArrayDataType::int32: return "int32";
    default: throw ConversionError("an ML program has no values of type float64");
  }
}

// Unlike the two mappings above, this one does not throw: whatever is not listed is described as
// float64.
coreml::ArrayDataType arrayTypeOf(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return coreml::ArrayDataType::float16;
    case MLMultiArrayDataType::float32: return coreml::ArrayDataType::float32;
    case MLMultiArrayDataType::int32: return coreml::ArrayDataType::int32;
    default: return coreml::ArrayDataType::float64;
  }
}

// The second lane's shape: each flexible dimension half as large again and one more, or as near
// that as its bounds allow. Far from the first lane, so that sizes computed from it (a count of
// frames rounded up) differ between the lanes too, as they do between runs.
std::vector<int64_t> secondShape(const MLMultiArrayConstraint& array) {
  std::vector<int64_t> shape = array.shape;
  const auto& constraint = array.shapeConstraint;
  if (constraint.type == MLMultiArrayShapeConstraint::Type::range) {
    for (std::size_t d = 0; d < shape.size() && d < constraint.sizeRangeForDimension.size(); ++d) {
      const auto& range = constraint.sizeRangeForDimension[d];
      if (range.lower == range.upper) continue;
      // A size of 100 becomes 151 when the range allows it, and 120 under an upper bound of 120.
      // Already at an upper bound of 100, it shrinks to 49, or to the lower bound if that is
      // larger.
      const int64_t larger = shape[d] + shape[d] / 2 + 1;
      // A lower bound of 0 counts as 1, so shrinking never produces an empty dimension.
      const int64_t lowest = std::max<int64_t>(range.lower, 1);
      // A negative upper bound means that the dimension is unbounded.
      if (range.upper < 0 || larger <= range.upper) {
        shape[d] = larger;
      } else if (shape[d] < range.upper) {
        shape[d] = range.upper;
      } else if (shape[d] > lowest) {
        shape[d] = std::max(lowest, shape[d] - shape[d] / 2 - 1);
      }
    }
  } else if (constraint.type == MLMultiArrayShapeConstraint::Type::enumerated) {
    // The first listed shape that differs from the default serves as the second lane; if none
    // differs, both lanes get the same shape.
    for (const auto& other : constraint.enumeratedShapes) {
      if (other != shape) return other;
    }
  }
  return shape;
}

// Spells a feature's MIL type, with "?" where the two lanes differ: a float32 array of [1, 100]
// whose second size may vary gives "tensor<fp32, [1, ?]>". With `flexible` false every size stays
// a number, as the states need. The feature must have an array constraint, which callers check or
// rely on.
std::string declaredType(const MLFeatureDescription& feature, bool flexible) {
  const auto& array = *feature.multiArrayConstraint;
  const auto other = secondShape(array);
  std::string text = std::string("tensor<") + milTypeOf(array.dataType) + ", [";
  for (std::size_t d = 0; d < array.shape.size(); ++d) {
    const bool varies = flexible && other[d] != array.shape[d];
    text += (d > 0 ? ", " : "") + (varies ? std::string("?") : std::to_string(array.shape[d]));
  }
  return text + "]>";
}

// Translates a fixture's feature into the form the bundle writer stores, keeping its enumerated
// shapes or its size ranges so that the description allows the same shapes as the fixture.
coreml::FeatureDescription featureOf(const MLFeatureDescription& feature) {
  if (!feature.multiArrayConstraint) {
    throw ConversionError("the feature '" + feature.name + "' is not an array; ML programs take arrays");
  }
  const auto& array = *feature.multiArrayConstraint;
  auto described = bundle::arrayFeature(
      feature.name, arrayTypeOf(array.dataType), array.shape,
      feature.type == MLFeatureType::state ? coreml::FeatureKind::state : coreml::FeatureKind::multiArray);
  const auto& constraint = array.shapeConstraint;
  if (constraint.type == MLMultiArrayShapeConstraint::Type::enumerated) {
    described.array.enumeratedShapes = constraint.enumeratedShapes;
  } else if (constraint.type == MLMultiArrayShapeConstraint::Type::range) {
    for (const auto& range : constraint.sizeRangeForDimension) described.array.shapeRange.push_back({range.lower, range.upper});
  }
  return described;
}

// Binds `var` to a traced tensor with one example per lane. The lanes must follow declaredType()'s
// use of secondShape(), or the declared "?" sizes would not match those the tracer sees vary.
Traced inputTensor(Tracer& tracer, const MLFeatureDescription& feature, const std::string& var) {
  const auto& array = *feature.multiArrayConstraint;
  const auto type = exampleType(array.dataType);
  std::vector<c10::IValue> lanes{at::zeros(array.shape, type), at::zeros(secondShape(array), type)};
  // Integer inputs are lengths, counters and ids: the second lane tells sizes and branches
  // driven by them from constant ones.
  if (type == at::kInt) lanes[1] = at::ones(secondShape(array), type);
  return tracer.tensorResult(lanes, var);
}

// Result of one trace. `text` refers to weights by placeholder, and the index in "@BLOB<i>@" is
// the position in `blobs`, so that order must not change before the offsets are filled in.
struct Converted {
  std::string text;
  std::vector<at::Tensor> blobs;
  std::vector<std::string> omitted;  // optional outputs the network does not give
};

std::once_flag registered;

Converted convert(const FixtureModel& model) {
  // The lowerings go into a table shared by all conversions, so they are registered once per
  // process, even when tests convert from several threads.
  std::call_once(registered, [] { conversion::registerTensorLowerings(); });
  torch::jit::Module module = buildModule(model);
  // Evaluation mode has to be set before freezing, which turns the module's attributes, the
  // training flag included, into constants.
  module.eval();
  torch::jit::Module frozen = torch::jit::freeze_module(module);
  // Inlining rewrites the graph in place, so it works on a copy. Afterwards the bodies of called
  // methods stand in the one block that the tracer runs.
  auto graph = frozen.get_method("forward").graph()->copy();
  torch::jit::Inline(*graph);

  Tracer tracer(model.name);
  tracer.self = frozen._ivalue();
  const auto& description = model.description;
  std::string signature;
  // The network's forward takes a single dictionary, so inputs and states become entries of one
  // traced dictionary keyed by feature name.
  auto dict = Tracer::scalarResult({});
  dict.kind = Traced::Kind::dict;
  dict.entries = std::make_shared<std::vector<std::pair<c10::IValue, Traced>>>();
  for (const auto& input : description.inputs) {
    if (!input.multiArrayConstraint) throw ConversionError("the input '" + input.name + "' is not an array");
    signature += (signature.empty() ? "" : ", ") + declaredType(input, true) + " " + input.name;
    dict.entries->emplace_back(c10::IValue(input.name), inputTensor(tracer, input, input.name));
  }
  for (const auto& state : description.states) {
    signature += (signature.empty() ? "" : ", ") + std::string("state<") + declaredType(state, false) + "> " + state.name;
    // A state is a handle in the signature, not a tensor. It is read here, ahead of the network's
    // own statements, and the network sees the variable holding that read.
    const std::string read = tracer.emit("read_state", {{"input", state.name}}, declaredType(state, false));
    dict.entries->emplace_back(c10::IValue(state.name), inputTensor(tracer, state, read));
  }
  dict.ex = {};
  // Both lanes hold the same module object, so attributes read from it are equal in both and count
  // as constants.
  Traced self = Tracer::scalarResult({tracer.self, tracer.self});
  std::vector<Traced> results;
  try {
    // The arguments follow the order of the graph's inputs: the module first, then the dictionary.
    results = tracer.runBlock(graph->block(), {self, dict});
  } catch (const ConversionError&) {
    throw;
  } catch (const std::exception& error) {
    throw ConversionError("Cannot convert the fixture '" + model.name + "' into an ML program: " + error.what());
  }
  const Traced& outputs = results.at(0);
  if (outputs.kind != Traced::Kind::dict) throw ConversionError("the fixture '" + model.name + "' returns no dictionary");
  // Finds a returned value by name, or gives nullptr if the network returned none, which is an
  // error only for a required output.
  auto entry = [&](const std::string& name) -> const Traced* {
    for (const auto& [key, value] : *outputs.entries) {
      if (key.toStringRef() == name) return &value;
    }
    return nullptr;
  };
  std::vector<std::string> names;
  Converted converted;
  for (const auto& output : description.outputs) {
    const Traced* value = entry(output.name);
    if (value == nullptr && output.isOptional) {
      // An optional output the network never gives: the program does not give it either.
      converted.omitted.push_back(output.name);
      continue;
    }
    if (value == nullptr || !value->isTensor()) {
      throw ConversionError("the fixture '" + model.name + "' gives no tensor '" + output.name + "'");
    }
    const std::string source = tracer.var(*value);
    const std::string type = milTypeOf(output.multiArrayConstraint->dataType);
    if (description.input(output.name) != nullptr) {
      // An output named as an input can only be that input, unchanged.
      if (source != output.name || tracer.typeOf(*value).find(type) == std::string::npos) {
        throw ConversionError("the fixture '" + model.name + "' changes the input '" + output.name +
                              "' it gives under the same name");
      }
      names.push_back(output.name);
      continue;
    }
    std::string declared = tracer.typeOf(*value);
    // Only the element type is replaced: "tensor<fp32, [1, ?]>" declared as float16 becomes
    // "tensor<fp16, [1, ?]>". A type without a comma is a scalar and becomes plain "fp16".
    const auto comma = declared.find(',');
    declared = comma == std::string::npos ? type : "tensor<" + type + declared.substr(comma);
    // The cast is emitted even when the type already fits, because it also gives the value the
    // output's declared name, which the program's output list refers to.
    tracer.statements().push_back(declared + " " + output.name + " = cast(dtype = string(\"" + type + "\"), x = " + source +
                                  ")[name = string(\"" + output.name + "\")];");
    names.push_back(output.name);
  }
  for (const auto& state : description.states) {
    const Traced* value = entry(state.name);
    if (value == nullptr) continue;  // a state the model only reads
    // States are written back after the network's statements and the output casts, with a cast
    // first if the traced element type differs from the declared one.
    std::string source = tracer.var(*value);
    const std::string type = milTypeOf(state.multiArrayConstraint->dataType);
    if (tracer.typeOf(*value).find(type) == std::string::npos) {
      source = tracer.emit("cast", {{"dtype", "string(\"" + type + "\")"}, {"x", source}}, declaredType(state, false));
    }
    tracer.emit("write_state", {{"data", source}, {"input", state.name}}, "");
  }
  std::string outputList;
  // Outputs are listed in the description's order, whatever order the network's dictionary has.
  for (const auto& name : names) outputList += (outputList.empty() ? "" : ", ") + name;
  std::string text = "program(1.3)\n{\n    func main<ios18>(" + signature + ") {\n";
  for (const auto& statement : tracer.statements()) text += "            " + statement + "\n";
  text += "        } -> (" + outputList + ");\n}\n";
  // Copied in the tracer's order, which the placeholder numbers index.
  for (const auto& [name, tensor] : tracer.blobs()) converted.blobs.push_back(tensor);
  converted.text = std::move(text);
  return converted;
}

// Places the weight file's record offsets into the text.
std::string withOffsets(std::string text, const std::vector<uint64_t>& offsets) {
  // The closing "@" in the key keeps "@BLOB1@" from matching inside "@BLOB12@". The
  // test-then-decrement loop ends at index 0 without wrapping the unsigned counter, and does
  // nothing for an empty list.
  for (std::size_t i = offsets.size(); i-- > 0;) {
    const std::string key = "@BLOB" + std::to_string(i) + "@";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), std::to_string(offsets[i]));
    }
  }
  return text;
}

// Stores each tensor as float32, whatever its own type. contiguous() puts the elements in
// row-major order without gaps, so the flat range from data_ptr covers exactly numel() values. The
// returned offsets line up with `blobs` by index.
bundle::WeightFileImage weightFile(const std::vector<at::Tensor>& blobs) {
  std::vector<bundle::Blob> records;
  for (const auto& tensor : blobs) {
    const auto flat = tensor.to(at::kFloat).contiguous();
    records.push_back(bundle::float32Blob(std::vector<float>(flat.data_ptr<float>(), flat.data_ptr<float>() + flat.numel())));
  }
  return bundle::writeWeightFile(records);
}

}  // namespace

std::string convertToMIL(const FixtureModel& model) {
  const auto converted = convert(model);
  return withOffsets(converted.text, weightFile(converted.blobs).offsets);
}

fs::path writeMLProgramBundle(const fs::path& folder, const FixtureModel& model) {
  // Conversion and description come before anything on disk is touched, so a fixture that fails to
  // convert leaves an earlier bundle in place.
  const auto converted = convert(model);
  const auto weights = weightFile(converted.blobs);
  bundle::CompiledBundleContents contents;
  contents.modelMil = withOffsets(converted.text, weights.offsets);
  contents.weightFiles = {{"weights/weight.bin", weights.bytes}};
  for (const auto& input : model.description.inputs) contents.description.inputs.push_back(featureOf(input));
  for (const auto& output : model.description.outputs) {
    // An optional output that the program does not give is left out here too, so that the
    // description names just the outputs the program returns.
    if (std::find(converted.omitted.begin(), converted.omitted.end(), output.name) != converted.omitted.end()) continue;
    contents.description.outputs.push_back(featureOf(output));
  }
  for (const auto& state : model.description.states) contents.description.states.push_back(featureOf(state));
  for (const auto& [key, value] : model.description.metadata) contents.description.metadata.userDefined.emplace_back(key, value);
  const fs::path bundlePath = folder / (model.name + ".mlmodelc");
  // A bundle left from an earlier run is removed whole, so none of its files can mix with the new
  // ones.
  fs::remove_all(bundlePath);
  bundle::writeCompiledBundle(bundlePath, contents);
  return bundlePath;
}

}  // namespace sonmark::testing
