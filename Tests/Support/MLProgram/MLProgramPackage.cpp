// The package form of a converted fixture: the families that load `.mlpackage` folders get the
// same ML program as a Model protobuf, so that they run the program and not the TorchScript
// module when the fixtures are written as ML programs.

#include "Support/MLProgram/MLProgramConversion.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Support/CoreML/CoreMLBundleWriter.h"

namespace sonmark::testing {

namespace fs = std::filesystem;

namespace {

// A state type carries the type it holds in elements[0], so the recursion converts that one and
// sets the flag: a state around an fp16 tensor comes out as the same tensor type with isState set.
// Anything else that is no tensor throws. The cast carries the enum's number over unchanged, so
// coreml::DataType and bundle::MilDataType have to number their types alike.
bundle::MilType milTypeOf(const coreml::ValueType& type) {
  if (type.kind == coreml::ValueType::Kind::state) {
    auto wrapped = milTypeOf(type.elements.at(0));
    wrapped.isState = true;
    return wrapped;
  }
  if (!type.isTensor()) throw std::runtime_error("a converted fixture holds a value that is no tensor");
  std::vector<std::optional<int64_t>> dimensions;
  for (const auto& dimension : type.shape) dimensions.push_back(dimension.size);
  return bundle::MilType::tensor(static_cast<bundle::MilDataType>(type.dataType), std::move(dimensions));
}

// A blob stays a reference of path and offset, and no weights are read here. The offset keeps its
// meaning because writeMLProgramPackage copies the weight file whole. Inline tensors are copied
// into the storage that fits their element type.
bundle::MilValue milValueOf(const coreml::Value& value) {
  const auto type = milTypeOf(value.type);
  if (value.kind == coreml::Value::Kind::blob) return bundle::MilValue::blob(type, value.blob.path, value.blob.offset);
  if (value.kind != coreml::Value::Kind::tensor) throw std::runtime_error("a converted fixture holds a list or tuple");
  bundle::MilValue out;
  out.type = type;
  const auto dataType = value.type.dataType;
  using Storage = bundle::MilValue::Storage;
  if (dataType == coreml::DataType::string) {
    out.storage = Storage::strings;
    out.strings = value.tensor.strings;
  } else if (dataType == coreml::DataType::boolean) {
    out.storage = Storage::bools;
    out.integers = value.tensor.integers;
  } else if (dataType == coreml::DataType::float64) {
    // Taken out ahead of the general floating-point case, so that doubles land in their own
    // storage and not in floats.
    out.storage = Storage::doubles;
    out.doubles = value.tensor.floats;
  } else if (coreml::isFloatingPoint(dataType)) {
    out.storage = Storage::floats;
    out.floats.assign(value.tensor.floats.begin(), value.tensor.floats.end());
  } else {
    // The other integer types share ints; out.type still tells them apart.
    out.storage = dataType == coreml::DataType::int64 ? Storage::longInts : Storage::ints;
    out.integers = value.tensor.integers;
  }
  return out;
}

std::vector<std::pair<std::string, bundle::MilValue>> attributesOf(
    const std::vector<std::pair<std::string, coreml::Value>>& attributes) {
  std::vector<std::pair<std::string, bundle::MilValue>> out;
  for (const auto& [name, value] : attributes) out.emplace_back(name, milValueOf(value));
  return out;
}

bundle::MilFunction milFunctionOf(const coreml::Function& function) {
  bundle::MilFunction out;
  out.name = function.name;
  // The enum's number counts up from CoreML5, so a value of 3 gives "CoreML8".
  out.opset = "CoreML" + std::to_string(5 + static_cast<int>(function.opset));
  for (const auto& input : function.inputs) out.inputs.emplace_back(input.name, milTypeOf(input.type));
  out.outputs = function.outputs;
  out.attributes = attributesOf(function.attributes);
  for (const auto& operation : function.operations) {
    bundle::MilOperation op;
    op.type = operation.type;
    for (const auto& [name, arguments] : operation.inputs) {
      std::vector<bundle::MilArgument> bound;
      for (const auto& argument : arguments) {
        // An argument without a value of its own refers to another value by name and gets nullopt
        // here.
        bound.push_back({argument.name, argument.value ? std::optional(milValueOf(*argument.value)) : std::nullopt});
      }
      op.inputs.emplace_back(name, std::move(bound));
    }
    for (const auto& output : operation.outputs) op.outputs.emplace_back(output.name, milTypeOf(output.type));
    op.attributes = attributesOf(operation.attributes);
    out.operations.push_back(std::move(op));
  }
  return out;
}

// Gives an empty string when the file cannot be opened, so a compiled model without a weight file
// is packaged with empty weights. Binary mode matters, because the blob offsets count raw bytes.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

fs::path writeMLProgramPackage(const fs::path& folder, const FixtureModel& model) {
  // The compiled form first, read back as the runtime reads it: its program and description
  // are what the package holds.
  const fs::path scratch = folder / (model.name + ".mlpackage-compiled");
  // Clears what an earlier run that threw midway may have left.
  fs::remove_all(scratch);
  const fs::path compiled = writeMLProgramBundle(scratch, model);
  const auto read = coreml::readCompiledMLProgram(compiled);
  bundle::PackageContents contents;
  contents.specificationVersion = read.specificationVersion;
  contents.description = read.description;
  contents.program.attributes = attributesOf(read.program.attributes);
  for (const auto& function : read.program.functions) contents.program.functions.push_back(milFunctionOf(function));
  // Has to be read before the scratch folder goes. The bytes are taken unchanged, so the offsets
  // in the converted blob values still point at their data.
  contents.weights = fileBytes(compiled / "weights" / "weight.bin");
  fs::remove_all(scratch);
  const fs::path package = folder / (model.name + ".mlpackage");
  fs::remove_all(package);
  bundle::writePackage(package, contents);
  return package;
}

}  // namespace sonmark::testing
