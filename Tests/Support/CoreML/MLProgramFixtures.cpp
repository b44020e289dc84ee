/*
 * Turns MIL program text into a compiled bundle on disk and, when asked, into a loaded model. The
 * text is parsed by the library's own reader, and the parsed functions supply the feature
 * descriptions, so a test states names, types and shapes once, in the text. Those descriptions,
 * the untouched text and the weight files then go to the bundle writer, whose folder the model
 * loader opens. Smaller helpers compose the program text beforehand and collect the output arrays
 * of a prediction afterwards.
 */
#include "Support/CoreML/MLProgramFixtures.h"

#include <atomic>
#include <stdexcept>

#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {

namespace {

namespace fs = std::filesystem;

// Element types outside these four throw, so a program with, say, a boolean input or output fails
// here before anything is written.
coreml::ArrayDataType arrayTypeOf(coreml::DataType type) {
  switch (type) {
    case coreml::DataType::float16: return coreml::ArrayDataType::float16;
    case coreml::DataType::float64: return coreml::ArrayDataType::float64;
    case coreml::DataType::int32: return coreml::ArrayDataType::int32;
    case coreml::DataType::float32: return coreml::ArrayDataType::float32;
    default: throw std::invalid_argument(std::string("no array type for ") + coreml::dataTypeName(type));
  }
}

coreml::FeatureDescription featureOf(const std::string& name, const coreml::ValueType& type,
                                     const MILFlexibleShape* flexible = nullptr) {
  const bool state = type.kind == coreml::ValueType::Kind::state;
  // A state carries its tensor as its first element; data type and shape come from that tensor,
  // while the kind still records that it is a state.
  const coreml::ValueType& tensor = state ? type.elements.at(0) : type;
  // A given `flexible` takes precedence over the shape in the type, which is how a type with
  // unknown dimensions gets past the check below.
  const auto shape = flexible != nullptr ? flexible->shape : tensor.fixedShape();
  if (!shape) throw std::invalid_argument("the feature '" + name + "' needs a fixed shape");
  auto feature = bundle::arrayFeature(name, arrayTypeOf(tensor.dataType), *shape,
                                      state ? coreml::FeatureKind::state : coreml::FeatureKind::multiArray);
  if (flexible != nullptr) {
    feature.array.enumeratedShapes = flexible->enumerated;
    for (const auto& [lower, upper] : flexible->ranges) feature.array.shapeRange.push_back({lower, upper});
  }
  return feature;
}

// Derives a function's interface from its parsed form. States are declared among the inputs in the
// text but listed apart in the description, so they are split by kind.
coreml::FunctionDescription describe(const coreml::Function& function, const MILFlexibleInputs& flexible) {
  coreml::FunctionDescription description;
  description.name = function.name;
  for (const auto& input : function.inputs) {
    const auto shapes = flexible.find(input.name);
    auto feature = featureOf(input.name, input.type, shapes == flexible.end() ? nullptr : &shapes->second);
    (feature.kind == coreml::FeatureKind::state ? description.states : description.inputs).push_back(feature);
  }
  for (const auto& output : function.outputs) {
    // Outputs are bare names, so the type is looked up among inputs and operation results. The
    // scan does not stop at a match: if an input `x` is followed by an operation result `x`, the
    // result's type is used.
    const coreml::ValueType* type = nullptr;
    for (const auto& input : function.inputs) {
      if (input.name == output) type = &input.type;
    }
    for (const auto& operation : function.operations) {
      for (const auto& result : operation.outputs) {
        if (result.name == output) type = &result.type;
      }
    }
    if (type == nullptr) throw std::invalid_argument("the output '" + output + "' names no value");
    // As compilers describe an output whose shape is known only when the program runs: no shape.
    static const MILFlexibleShape dynamic;
    description.outputs.push_back(featureOf(output, *type, type->fixedShape() ? nullptr : &dynamic));
  }
  return description;
}

}  // namespace

fs::path writeMILBundle(const fs::path& folder, const std::string& name, const std::string& modelMil,
                        const MILWeightFiles& weights, const std::string& defaultFunction,
                        const MILFlexibleInputs& flexible) {
  const coreml::Program program = coreml::readMILText(modelMil);
  bundle::CompiledBundleContents contents;
  contents.modelMil = modelMil;
  contents.weightFiles = weights;
  contents.writeMetadata = false;
  // The features of a lone function go at the top level of the description, and `defaultFunction`
  // is not used. Otherwise each function keeps its own entry, and the same `flexible` map applies
  // to all of them by input name.
  if (program.functions.size() == 1) {
    const auto description = describe(program.functions.front(), flexible);
    contents.description.inputs = description.inputs;
    contents.description.outputs = description.outputs;
    contents.description.states = description.states;
  } else {
    for (const auto& function : program.functions) contents.description.functions.push_back(describe(function, flexible));
    contents.description.defaultFunctionName = defaultFunction;
  }
  const fs::path bundlePath = folder / (name + ".mlmodelc");
  bundle::writeCompiledBundle(bundlePath, contents);
  return bundlePath;
}

std::shared_ptr<MLModel> loadMILProgram(const std::string& modelMil, const MILWeightFiles& weights,
                                        const MLModelConfiguration& configuration, const MILFlexibleInputs& flexible) {
  // Never deleted, so the destructor does not run at exit and the folder object outlasts every
  // model loaded from it.
  static TemporaryDirectory* folder = new TemporaryDirectory();
  // Gives each call its own bundle name, Program0, Program1 and so on, even when tests load from
  // several threads.
  static std::atomic<int> counter{0};
  const std::string name = "Program" + std::to_string(counter++);
  return MLModel::load(writeMILBundle(folder->path(), name, modelMil, weights, {}, flexible), configuration);
}

// Statements are inserted as given, so each must bring its own semicolon. The function is always
// `main`.
std::string milFunction(const std::string& signature, const std::vector<std::string>& body, const std::string& outputs,
                        const std::string& opset) {
  std::string text = "program(1.3)\n{\n    func main<" + opset + ">(" + signature + ") {\n";
  for (const auto& statement : body) text += "            " + statement + "\n";
  return text + "        } -> (" + outputs + ");\n}\n";
}

// For example, "fp16" with {1, 3} gives `tensor<fp16, [1, 3]>`, and an empty shape gives
// `tensor<fp16, []>`.
std::string milTensorType(const std::string& dtype, const std::vector<int64_t>& shape) {
  std::string text = "tensor<" + dtype + ", [";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  return text + "]>";
}

std::map<std::string, std::shared_ptr<MLMultiArray>> predict(
    const MLModel& model, const std::map<std::string, std::shared_ptr<MLMultiArray>>& inputs) {
  const auto output = model.prediction(MLDictionaryFeatureProvider(inputs));
  std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
  // Every output is read as a multi-array; the shared pointers keep the arrays alive after
  // `output` is gone.
  for (const auto& name : output->featureNames()) arrays[name] = output->multiArray(name);
  return arrays;
}

}  // namespace sonmark::testing
