/*
 * Recognises what kind of model bundle a folder holds and loads ML programs, compiled or packaged,
 * into one MLProgramBundle. Both loaders fill the program, the description and modelPath first,
 * then compare the program with the description, and open the weight files last, because that step
 * resolves paths against modelPath. The compiled route takes its parts from separate files and
 * also cross-checks metadata.json when it is present; the package route finds a single model file
 * through Manifest.json and decodes both parts from it. Compiling a package runs the package route
 * in full before it writes anything to the target folder.
 */
#include "Sonmark/Platform/CoreML/BundleReader.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/CompiledModelHeader.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Sonmark/Platform/CoreML/MILTextWriter.h"
#include "Sonmark/Platform/CoreML/ModelSpecification.h"
#include "Sonmark/Platform/CoreML/ProtobufWire.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark::coreml {

namespace {

namespace fs = std::filesystem;

// The trailing space is part of the match: detectBundleKind compares exactly this many leading
// bytes of coremldata.bin.
constexpr const char* kLinuxHeaderPrefix = "sonmark-mlmodelc ";
constexpr const char* kModelPathPrefix = "@model_path/";
constexpr const char* kPackageData = "Data";
// Far above any real description, manifest or header; a hostile file fails instead of filling
// memory. model.mil keeps the model files' own bound.
constexpr std::size_t kMaximumHeaderBytes = std::size_t{64} << 20;
constexpr std::size_t kMaximumManifestBytes = std::size_t{1} << 20;

// Looks at the entry itself without following links, so a dangling link still counts as present. A
// path whose status cannot be read counts as absent instead of throwing.
bool isPresent(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Unlike isPresent this follows links, so a link to a folder counts as a folder and a dangling
// link does not.
bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The first bytes of a file, or nothing when it cannot be read as a regular file.
std::optional<std::string> leadingBytes(const fs::path& file, std::size_t count) {
  std::error_code error;
  // Tested before opening, so that a folder or a pipe of this name is never opened as a stream.
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // Trims the buffer to what was really read. A 5-byte file yields 5 characters, which cannot
  // equal the 17-character header prefix.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// A model-folder file as text, its failures as BundleError naming the file.
std::string readBundleText(const fs::path& file, std::string_view displayName, std::size_t maxBytes) {
  try {
    return readModelFile(file, maxBytes);
  } catch (const ModelFileError& error) {
    // A missing file gets its own short message; other reasons keep the reader's explanation after
    // the file name.
    if (error.reason() == ModelFileError::Reason::missing) {
      throw BundleError(std::string(displayName) + " is missing");
    }
    throw BundleError(std::string(displayName) + ": " + error.what());
  }
}

// A view only: the string must outlive the span, so callers pass a named string and not a
// temporary.
std::span<const unsigned char> bytesOf(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Gives 'a', 'b' for two names and an empty text for none. The emptiness of the text so far
// decides whether a separator comes before the opening quote.
std::string joinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// Calls `visit` with every value a function holds: attributes, immediate inputs, and the
// members of tuples and lists among them.
template <typename Visit>
void forEachValue(const Value& value, const Visit& visit) {
  // The enclosing value is visited before its members, at any depth of nesting.
  visit(value);
  for (const auto& element : value.elements) forEachValue(element, visit);
}

// Walks the function's attributes first, then its operations in order, attributes before inputs.
// Arguments without an immediate value are passed over.
template <typename Visit>
void forEachValue(const Function& function, const Visit& visit) {
  for (const auto& attribute : function.attributes) forEachValue(attribute.second, visit);
  for (const auto& operation : function.operations) {
    for (const auto& attribute : operation.attributes) forEachValue(attribute.second, visit);
    for (const auto& input : operation.inputs) {
      for (const auto& argument : input.second) {
        if (argument.value) forEachValue(*argument.value, visit);
      }
    }
  }
}

// Where a BLOBFILE path lies: only under "@model_path/", and strictly inside that folder, also
// once links on the way are followed.
fs::path weightFilePath(const fs::path& modelPath, const std::string& written, std::string& displayName,
                        const std::string& programFile, const std::string& modelPathName) {
  // Declared to return a path although it always throws, so that the checks below can be written
  // as return statements.
  const auto refuse = [&](const std::string& why) -> fs::path {
    throw BundleError(programFile + ": the weight file \"" + written + "\" " + why);
  };
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (written.rfind(kModelPathPrefix, 0) != 0) return refuse("does not lie under @model_path");
  // Normalising folds inner steps before the test: "@model_path/a/../w.bin" becomes "w.bin" and
  // passes, while "@model_path/../w.bin" becomes "../w.bin" and is refused. A doubled slash after
  // the prefix leaves an absolute path, which must be refused because joining it would replace
  // modelPath altogether.
  const fs::path relative = fs::path(written.substr(std::string(kModelPathPrefix).size())).lexically_normal();
  if (relative.empty() || relative.is_absolute() || relative == "." || *relative.begin() == ".." ||
      written.find('\0') != std::string::npos) {
    return refuse("would lie outside the bundle");
  }
  const fs::path file = modelPath / relative;
  std::error_code error;
  // The test above sees only the spelling; this one follows links. Both sides are resolved, so a
  // bundle that is itself reached through a link still compares correctly. With the root at /b, a
  // file resolving to /b/weights/w.bin gives "weights/w.bin", and one resolving to /tmp/w.bin
  // gives "../tmp/w.bin" and is refused. The weak form accepts paths that do not exist, which
  // leaves a missing file to be reported when it is opened.
  const fs::path root = fs::weakly_canonical(modelPath, error);
  const fs::path resolved = fs::weakly_canonical(file, error);
  const fs::path within = resolved.lexically_relative(root);
  if (error || within.empty() || *within.begin() == "..") return refuse("would lie outside the bundle");
  displayName = modelPathName.empty() ? relative.string() : modelPathName + "/" + relative.string();
  return file;
}

// Opens every weight file the program names and checks each reference into them.
void openWeights(MLProgramBundle& bundle, const std::string& modelPathName) {
  for (const auto& function : bundle.program.functions) {
    // Keeps the first type failure found in this function. Later values are then skipped and the
    // error is thrown once the walk is over; path failures throw from inside the walk.
    std::string failure;
    forEachValue(function, [&](const Value& value) {
      if (value.kind != Value::Kind::blob || !failure.empty()) return;
      // The element count must be known to check the size of the record, so a value that is no
      // tensor, or has an open dimension, cannot be read from a weight file.
      const auto shape = value.type.isTensor() ? value.type.fixedShape() : std::nullopt;
      const auto count = shape ? elementCount(*shape) : std::nullopt;
      if (!count) {
        failure = bundle.programFile + ": function " + function.name + " reads " + value.blob.path +
                  " into a value of type " + typeDescription(value.type) + ", which is no tensor of a fixed shape";
        return;
      }
      // A file is opened at its first reference and reused for later ones. The key is the path as
      // written, so two spellings of one file get two entries.
      const WeightFile* file = bundle.weightFile(value.blob.path);
      if (file == nullptr) {
        std::string displayName;
        const fs::path path =
            weightFilePath(bundle.modelPath, value.blob.path, displayName, bundle.programFile, modelPathName);
        auto opened = std::make_shared<const WeightFile>(path, displayName);
        // Taken before the pointer is moved into the bundle. It stays valid as the list grows,
        // since the list holds shared pointers and the WeightFile itself does not move.
        file = opened.get();
        bundle.weights.emplace_back(value.blob.path, std::move(opened));
      }
      // Called for its checks alone; the returned data is dropped.
      file->data(value.blob.offset, value.type.dataType, *count);
    });
    if (!failure.empty()) throw BundleError(failure);
  }
}

// The program must offer what the description promises: the functions, their inputs and states
// (model.mil sorts them by name; the description's order holds), and their outputs.
void checkAgainstDescription(const MLProgramBundle& bundle, const std::string& descriptionFile) {
  // A copy, because the fallback below may add an entry that the bundle's own description must not
  // gain.
  std::vector<FunctionDescription> described = bundle.description.functions;
  if (described.empty()) {
    auto own = bundle.description.function();
    if (!own) throw BundleError(descriptionFile + " describes no function");
    // A single-function description names no function: it describes "main".
    if (own->name.empty()) own->name = "main";
    described.push_back(std::move(*own));
  }
  // The lookup runs from the description to the program, so functions that only the program has
  // are not reported.
  for (const auto& description : described) {
    const Function* function = bundle.program.function(description.name);
    if (function == nullptr) {
      throw BundleError(descriptionFile + " describes function '" + description.name + "', which " +
                        bundle.programFile + " lacks");
    }
    // Inputs are compared as sets in both directions, so order does not matter but a name missing
    // on either side is an error.
    std::set<std::string> taken;
    for (const auto& input : function->inputs) taken.insert(input.name);
    std::set<std::string> describedInputs;
    // The description lists states apart from inputs, while the program's function takes both as
    // inputs, so the two lists are merged for the comparison.
    for (const auto* features : {&description.inputs, &description.states}) {
      for (const auto& feature : *features) {
        describedInputs.insert(feature.name);
        if (!taken.count(feature.name)) {
          throw BundleError(descriptionFile + " describes input '" + feature.name + "', which function " +
                            function->name + " of " + bundle.programFile + " does not take");
        }
      }
    }
    for (const auto& input : function->inputs) {
      if (!describedInputs.count(input.name)) {
        throw BundleError("function " + function->name + " of " + bundle.programFile + " takes input '" + input.name +
                          "', which " + descriptionFile + " does not describe");
      }
    }
    // Outputs are checked one way only: the function may return more than the description lists.
    const std::set<std::string> returned(function->outputs.begin(), function->outputs.end());
    for (const auto& output : description.outputs) {
      if (!returned.count(output.name)) {
        throw BundleError(descriptionFile + " describes output '" + output.name + "', which function " +
                          function->name + " of " + bundle.programFile + " does not return (it returns " +
                          joinNames(function->outputs) + ")");
      }
    }
  }
}

// The model message's description field, as it stands on the wire.
std::span<const unsigned char> descriptionMessage(std::span<const unsigned char> model, std::string_view fileName) {
  ProtobufReader reader(model, fileName);
  std::span<const unsigned char> found;
  while (const auto field = reader.next()) {
    if (field->number == 2) found = reader.bytesValue(*field);
  }
  return found;
}

struct PackageRoot {
  fs::path modelFile;       // the root model item
  std::string displayName;  // its path from the package
};

// Follows the manifest in two steps: rootModelIdentifier gives a key, and that key in
// itemInfoEntries gives an item with a path. A path of "com.apple.CoreML/model.mlmodel" ends up as
// Data/com.apple.CoreML/model.mlmodel inside the package. Whether the file exists is left to the
// caller.
PackageRoot packageRoot(const fs::path& folder) {
  const std::string text = readBundleText(folder / "Manifest.json", "Manifest.json", kMaximumManifestBytes);
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    throw BundleError(std::string("Manifest.json is not valid JSON: ") + error.what());
  }
  const auto refuse = [](const std::string& why) -> PackageRoot { throw BundleError("Manifest.json " + why); };
  if (!manifest.is_object()) return refuse("is not a JSON object");
  const auto root = manifest.find("rootModelIdentifier");
  const auto entries = manifest.find("itemInfoEntries");
  if (root == manifest.end() || !root->is_string()) return refuse("names no rootModelIdentifier");
  if (entries == manifest.end() || !entries->is_object()) return refuse("has no itemInfoEntries");
  const auto item = entries->find(root->get<std::string>());
  if (item == entries->end() || !item->is_object()) {
    return refuse("lists no item " + root->get<std::string>() + ", which rootModelIdentifier names");
  }
  const auto path = item->find("path");
  if (path == item->end() || !path->is_string()) return refuse("gives the root model item no path");
  const std::string written = path->get<std::string>();
  const fs::path relative = fs::path(written).lexically_normal();
  // The empty test must stay ahead of the last one, since an empty path has no first component to
  // look at.
  if (written.empty() || written.find('\0') != std::string::npos || relative.is_absolute() || relative == "." ||
      *relative.begin() == "..") {
    return refuse("places the root model at \"" + written + "\", outside the package's data");
  }
  return {folder / kPackageData / relative, std::string(kPackageData) + "/" + relative.generic_string()};
}

// Leaves modelPath, programBytes and weights unset; readPackage fills them in afterwards.
MLProgramBundle fromSpecification(ModelSpecification specification, const std::string& programFile) {
  switch (specification.type) {
    case ModelType::mlProgram: break;
    case ModelType::neuralNetwork:
      throw BundleError(programFile + " holds a NeuralNetwork model, which this runtime cannot run");
    case ModelType::pipeline:
      throw BundleError(programFile + " holds a pipeline of models, which this runtime cannot run");
    case ModelType::other:
      throw BundleError(programFile + " holds a model of kind " + std::to_string(specification.typeFieldNumber) +
                        ", which this runtime cannot run");
  }
  if (!specification.program) throw BundleError(programFile + " holds no ML program");
  MLProgramBundle bundle;
  bundle.kind = BundleKind::package;
  bundle.programFile = programFile;
  bundle.specificationVersion = specification.specificationVersion;
  bundle.program = std::move(*specification.program);
  bundle.description = std::move(specification.description);
  return bundle;
}

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the stream is tested only afterwards; a full disk may show up
  // no earlier than this.
  out.close();
  if (!out) throw BundleError("cannot write " + file.string());
}

// Lowest byte first, whatever the host's byte order: 502 (0x1F6) becomes F6 01 00 00.
void appendU32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Same order over eight bytes: 300 becomes 2C 01 and six zero bytes.
void appendU64(std::string& bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

const char* bundleKindName(BundleKind kind) {
  switch (kind) {
    case BundleKind::linuxForm: return "TorchScript bundle";
    case BundleKind::mlProgram: return "compiled ML program";
    case BundleKind::package: return "package";
    case BundleKind::neuralNetwork: return "compiled NeuralNetwork bundle";
    case BundleKind::pipeline: return "compiled pipeline";
  }
  // Reached only by a value outside the enumeration; the switch has no default case.
  return "unknown bundle";
}

std::optional<BundleKind> detectBundleKind(const fs::path& folder) {
  // The file name alone decides nothing, because compiled ML programs carry a coremldata.bin too;
  // only its leading bytes tell the two apart. This comes first, so a folder holding both model.pt
  // and model.mil counts as linuxForm.
  const auto header = leadingBytes(folder / "coremldata.bin", std::string(kLinuxHeaderPrefix).size());
  if ((header && *header == kLinuxHeaderPrefix) || isPresent(folder / "model.pt")) return BundleKind::linuxForm;
  if (isPresent(folder / "model.mil")) return BundleKind::mlProgram;
  if (isPresent(folder / "model.espresso.net")) return BundleKind::neuralNetwork;
  if (isPresent(folder / "modelNames" / "coremldata.bin") || isDirectory(folder / "model0")) return BundleKind::pipeline;
  if (isPresent(folder / "Manifest.json")) return BundleKind::package;
  return std::nullopt;
}

// Matches the path exactly as the program writes it, with the "@model_path/" prefix and without
// normalising.
const WeightFile* MLProgramBundle::weightFile(std::string_view path) const {
  for (const auto& [written, file] : weights) {
    if (written == path) return file.get();
  }
  return nullptr;
}

MLProgramBundle readCompiledMLProgram(const fs::path& folder) {
  MLProgramBundle bundle;
  bundle.kind = BundleKind::mlProgram;
  bundle.programFile = "model.mil";
  bundle.modelPath = folder;
  const std::string text = readBundleText(folder / "model.mil", "model.mil", defaultModelFileLimit);
  bundle.programBytes = text.size();
  bundle.program = readMILText(text);
  const std::string headerBytes = readBundleText(folder / "coremldata.bin", "coremldata.bin", kMaximumHeaderBytes);
  CompiledModelHeader header = readCompiledModelHeader(bytesOf(headerBytes));
  bundle.specificationVersion = header.specificationVersion;
  bundle.description = std::move(header.description);
  if (isPresent(folder / "metadata.json")) {
    bundle.metadata = readBundleMetadata(folder / "metadata.json");
    // A description of a single function has an empty function list; the empty name then selects
    // the default function on both sides.
    if (bundle.description.functions.empty()) {
      crossCheck(bundle.description, *bundle.metadata, {});
    } else {
      for (const auto& function : bundle.description.functions) crossCheck(bundle.description, *bundle.metadata, function.name);
    }
  }
  checkAgainstDescription(bundle, "coremldata.bin");
  // With no folder name given, errors call a weight file by its path inside the bundle, such as
  // "weights/weight.bin".
  openWeights(bundle, {});
  return bundle;
}

fs::path packageModelFile(const fs::path& package) { return packageRoot(package).modelFile; }

MLProgramBundle readPackage(const fs::path& folder) {
  const PackageRoot root = packageRoot(folder);
  // Held by pointer so that the mapping can be created inside the try block and still be used
  // after it.
  std::unique_ptr<MappedModelFile> model;
  try {
    model = std::make_unique<MappedModelFile>(root.modelFile);
  } catch (const ModelFileError& error) {
    if (error.reason() == ModelFileError::Reason::missing) throw BundleError(root.displayName + " is missing");
    throw BundleError(root.displayName + ": " + error.what());
  }
  MLProgramBundle bundle =
      fromSpecification(decodeModel({model->data(), model->size()}, root.displayName), root.displayName);
  // Weights lie beside the root model: "@model_path" is its folder.
  bundle.modelPath = root.modelFile.parent_path();
  bundle.programBytes = model->size();
  checkAgainstDescription(bundle, root.displayName);
  // The folder name goes in front of weight file names in errors, giving for instance
  // "Data/com.apple.CoreML/weights/weight.bin".
  openWeights(bundle, fs::path(root.displayName).parent_path().generic_string());
  return bundle;
}

// The fixed part is 83 bytes: the description's length sits at offset 75 and the message starts at
// 83. One 16-byte record per function follows, so a 100-byte message with two functions gives 83 +
// 100 + 32 = 215 bytes. Changing any padding shifts everything after it.
std::string compiledModelHeaderBytes(std::string_view descriptionMessage, int specificationVersion,
                                     std::size_t functionCount) {
  constexpr uint32_t kMLProgramField = 502;
  std::string bytes;
  appendU32(bytes, kMLProgramField);
  appendU32(bytes, static_cast<uint32_t>(specificationVersion));
  bytes.append(20, '\0');
  appendU32(bytes, 7);
  bytes.append(4, '\0');
  bytes += "generic";
  // Only the low byte of the version fits here; the second word above holds it in full.
  bytes.push_back(static_cast<char>(specificationVersion & 0xFF));
  bytes.append(31, '\0');
  appendU64(bytes, descriptionMessage.size());
  bytes += descriptionMessage;
  // A single-function description lists no functions and arrives as a count of 0, yet still needs
  // one record.
  for (std::size_t i = 0; i < std::max<std::size_t>(functionCount, 1); ++i) {
    appendU32(bytes, kMLProgramField);
    bytes.append(12, '\0');
  }
  return bytes;
}

void compilePackage(const fs::path& package, const fs::path& target) {
  const MLProgramBundle bundle = readPackage(package);
  const PackageRoot root = packageRoot(package);
  // Mapped again because the bundle keeps only the decoded description, while the header needs its
  // raw bytes. The mapping must live until coremldata.bin is written.
  const MappedModelFile model(root.modelFile);
  const auto description = descriptionMessage({model.data(), model.size()}, root.displayName);

  std::error_code error;
  fs::create_directories(target, error);
  // The error code is tested and not the return value, which is also false when the folder already
  // exists.
  if (error) throw BundleError("cannot create " + target.string() + ": " + error.message());
  writeFile(target / "model.mil", writeMILText(bundle.program));
  writeFile(target / "coremldata.bin",
            compiledModelHeaderBytes({reinterpret_cast<const char*>(description.data()), description.size()},
                                     bundle.specificationVersion, bundle.description.functions.size()));
  for (const auto& [written, file] : bundle.weights) {
    // Repeats the normalisation of weightFilePath, which has already refused paths leading
    // outside, so "@model_path/weights/weight.bin" lands in weights/weight.bin under the target.
    // Two spellings of one file share a destination, and overwriting lets the second copy succeed.
    const fs::path relative = fs::path(written.substr(std::string(kModelPathPrefix).size())).lexically_normal();
    const fs::path destination = target / relative;
    fs::create_directories(destination.parent_path(), error);
    // Skipped when the folder could not be made, so that the copy does not replace that error; the
    // single test below covers both steps.
    if (!error) fs::copy_file(bundle.modelPath / relative, destination, fs::copy_options::overwrite_existing, error);
    if (error) throw BundleError("cannot copy " + file->displayName() + " into " + target.string() + ": " + error.message());
  }
}

}  // namespace sonmark::coreml
