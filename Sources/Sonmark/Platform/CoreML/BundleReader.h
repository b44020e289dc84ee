#pragma once

// Whole bundles as the model hub serves them: which kind a folder holds, and an ML program's
// files (compiled `.mlmodelc` or `.mlpackage`) read and checked into one program, one
// description and the weight files the program names.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleMetadata.h"
#include "Sonmark/Platform/CoreML/MILProgram.h"
#include "Sonmark/Platform/CoreML/ModelDescription.h"
#include "Sonmark/Platform/CoreML/WeightFile.h"

namespace sonmark::coreml {

enum class BundleKind {
  linuxForm,      // this runtime's own TorchScript form (model.pt beside coremldata.bin)
  mlProgram,      // a compiled ML program (model.mil)
  package,        // a package (Manifest.json); what it holds is decided when it is read
  neuralNetwork,  // a compiled NeuralNetwork (model.espresso.net)
  pipeline,       // a compiled pipeline (modelNames/, model0/ …)
};

// "compiled ML program", "package", "compiled NeuralNetwork bundle", …
const char* bundleKindName(BundleKind kind);

// The kind by the first of these that a folder holds: this runtime's header or module, model.mil,
// model.espresso.net, a pipeline's model list, Manifest.json. Nothing for a folder that holds none.
std::optional<BundleKind> detectBundleKind(const std::filesystem::path& folder);

struct MLProgramBundle {
  BundleKind kind = BundleKind::mlProgram;  // mlProgram or package
  // How errors and the census name the file that holds the program.
  std::string programFile;  // "model.mil" or "Data/com.apple.CoreML/model.mlmodel"
  uint64_t programBytes = 0;  // that file's size
  int specificationVersion = 0;
  Program program;
  ModelDescription description;
  std::optional<BundleMetadata> metadata;  // compiled bundles that carry metadata.json
  // The weight files the program names, under the path as the program writes it
  // ("@model_path/weights/weight.bin"); every reference into them has been checked.
  std::vector<std::pair<std::string, std::shared_ptr<const WeightFile>>> weights;
  // The folder "@model_path" stands for.
  std::filesystem::path modelPath;

  // Null when the program names no such file.
  const WeightFile* weightFile(std::string_view path) const;
};

// Reads a compiled ML program: model.mil, coremldata.bin, metadata.json when present, and every
// weight file a BLOBFILE names. Checks that the files agree: every function the description
// lists exists with the inputs, states and outputs it describes, metadata.json repeats the
// description, every BLOBFILE names a record of the tensor's type and size in a file inside the
// bundle. Throws BundleError naming the file and the cause.
MLProgramBundle readCompiledMLProgram(const std::filesystem::path& folder);

// Reads a package: Manifest.json, its root model item (a Model protobuf), and the weights its ML
// program names, checked as above. A package that holds another kind of model is refused with a
// BundleError naming the kind.
MLProgramBundle readPackage(const std::filesystem::path& folder);

// The root model item a package's manifest names. Throws BundleError.
std::filesystem::path packageModelFile(const std::filesystem::path& package);

// Writes the package's program as a compiled ML program into `target` (a folder that does not
// exist yet, normally "<Name>.mlmodelc"): model.mil in the bare dialect, coremldata.bin holding
// the package's description, and the weight files the program names, so that
// readCompiledMLProgram reads back the same program and description.
void compilePackage(const std::filesystem::path& package, const std::filesystem::path& target);

// The bytes of coremldata.bin for a description message (as it stands on the wire) and its
// number of functions.
std::string compiledModelHeaderBytes(std::string_view descriptionMessage, int specificationVersion,
                                     std::size_t functionCount);

}  // namespace sonmark::coreml
