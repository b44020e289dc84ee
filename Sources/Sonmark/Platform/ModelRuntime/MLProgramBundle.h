#pragma once

// Compiled ML programs and packages as the model runtime loads them: the bundle read and checked
// by the CoreML reader, and its description in the form callers read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/CoreML/MILProgram.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark::mlmodel {

// The interface of one function of a bundle (the default one for an empty name) as an
// MLModelDescription. Features the runtime cannot hand over (images, dictionaries, sequences,
// strings, Int8 arrays) fail the load, naming the feature.
MLModelDescription describeFunction(const coreml::ModelDescription& description, std::string_view function,
                                    const std::string& name);

struct MLProgramFiles {
  coreml::MLProgramBundle bundle;
  const coreml::Function* function = nullptr;  // of bundle.program
  MLModelDescription description;              // of that function
};

// Reads a compiled ML program (or a package) in `folder` and picks its function: the named one,
// or the default one for an empty name. A reader's error becomes the load's, naming the model.
MLProgramFiles readMLProgramFiles(const std::filesystem::path& folder, coreml::BundleKind kind, const std::string& name,
                                  const std::string& function);

// What keeps the bundle's programs from running here, for the census: each op this runtime does
// not know ("op foo") with its count, and each case of a known op it refuses, as the load would
// name it.
std::vector<std::pair<std::string, int64_t>> unsupportedConstructs(const coreml::MLProgramBundle& bundle);

}  // namespace sonmark::mlmodel
