// The bundle on disk: its files read and checked as a load needs them, and a package compiled
// into a bundle.

#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <fstream>
#include <limits>
#include <mutex>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelRuntime/LoweredProgramCache.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"
#include "Sonmark/Platform/ModelRuntime/MLProgramBundle.h"
#include "Sonmark/Platform/ModelRuntime/Torch/TorchErrors.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;
using mlmodel::bundleName;
using mlmodel::fail;
using mlmodel::loadMutex;
using mlmodel::MLProgramFiles;
using mlmodel::readBundleFiles;
using mlmodel::readMLProgramFiles;

constexpr const char* kBundleHeader = kModelBundleHeader;
// Ends in a space so that the version follows directly. readBundle tests this prefix before the
// whole header, which gives a foreign file and another version of the format different error
// texts.
constexpr const char* kBundleHeaderPrefix = "sonmark-mlmodelc ";

// A bundle file that is not a regular file, or is beyond the bound, fails the load like a
// missing one instead of blocking on a FIFO or reading a device without end.
std::string readBundleFile(const fs::path& folder, const char* fileName, const std::string& name) {
  try {
    return readModelFile(folder / fileName);
  } catch (const ModelFileError& error) {
    // Both outcomes are io errors: a missing file is reported with the folder it should be in,
    // while the other reasons pass on the text of the ModelFileError.
    if (error.reason() == ModelFileError::Reason::missing) {
      fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + fileName + " is missing from " +
                                     folder.string());
    }
    fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + error.what());
  }
}

// Checks the forward signature once, so a wrong module fails at load time, not per prediction.
void checkForwardSchema(const torch::jit::Module& module, const std::string& name) {
  auto method = module.find_method("forward");
  if (!method) fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: its module has no forward method");
  const auto& arguments = method->function().getSchema().arguments();
  // Compared by kind: building a DictType would need RTTI that libtorch does not export.
  const auto takesDict = [&] {
    // The schema counts the module's own self as the first argument, so a forward taking one
    // dictionary has two arguments and the dictionary sits at index 1.
    if (arguments.size() != 2 || arguments[1].type()->kind() != c10::TypeKind::DictType) return false;
    const auto contained = arguments[1].type()->containedTypes();
    return contained.size() == 2 && contained[0]->kind() == c10::TypeKind::StringType &&
           contained[1]->kind() == c10::TypeKind::TensorType;
  };
  if (!takesDict()) {
    fail(MLModelErrorCode::io, "Model '" + name +
                                   "' cannot be loaded: its forward must take one Dict[str, Tensor] of inputs, not " +
                                   c10::toString(method->function().getSchema()));
  }
}

torch::jit::Module loadModule(const fs::path& file, const std::string& name) {
  try {
    return torch::jit::load(file.string());
  } catch (const std::exception& error) {
    fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + file.filename().string() +
                                   " is not a readable TorchScript module: " + torchMessage(error));
  }
}

}  // namespace

// Charges the states in description order and fails at the first one that does not fit, by which
// time the earlier ones are already spent. States without a constraint have no shape to count and
// are skipped.
void mlmodel::spendOnStates(const MLModelDescription& description, LoadBudget& budget, const std::string& name) {
  for (const auto& state : description.states) {
    if (!state.multiArrayConstraint) continue;
    const auto& constraint = *state.multiArrayConstraint;
    const auto count = coreml::elementCount(constraint.shape);
    // Where elementCount gives no count, the largest int64 is charged instead, so that such a
    // state is not taken for a free one.
    const int64_t bytes = count ? saturatingBytes(*count, static_cast<int64_t>(elementByteSize(constraint.dataType)))
                                : std::numeric_limits<int64_t>::max();
    if (!budget.spend(bytes)) {
      fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: the state '" + state.name + "' of shape " +
                                     MLMultiArray::shapeDescription(constraint.shape) + " takes " +
                                     budget.exceeded(bytes));
    }
  }
}

std::string mlmodel::bundleName(const fs::path& url) {
  fs::path p = url;
  // A path with a trailing slash has an empty file name, so its parent is used: both
  // models/Voice.mlmodelc and models/Voice.mlmodelc/ give Voice. Only the last extension is
  // dropped, so A.b.mlmodelc gives A.b.
  if (!p.has_filename()) p = p.parent_path();
  return p.stem().string();
}

void mlmodel::failUnexpectedly(const std::string& name, const std::exception& error) {
  fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + torchMessage(error));
}

namespace {

// The kind of folder decides the path: ML programs and packages are lowered into `module`, neural
// networks and pipelines are refused, and any other folder must hold the runtime's own module
// file. A successful return has filled `module` and, where given, `budget`.
MLModelDescription readBundle(const fs::path& folder, const std::string& name, bool compiled,
                              const std::string& function, torch::jit::Module& module, LoadBudget* budget,
                              mlmodel::LoweredProgramSlot* lowered) {
  std::error_code ec;
  // With an error code passed, a path that cannot be examined counts as no folder and gets the
  // error below instead of a filesystem_error.
  if (!fs::is_directory(folder, ec)) {
    fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + folder.string() + " is not a folder");
  }
  const auto kind = coreml::detectBundleKind(folder);
  if (kind == coreml::BundleKind::mlProgram || kind == coreml::BundleKind::package) {
    MLProgramFiles files = readMLProgramFiles(folder, *kind, name, function);
    // The bundle is read and checked as ever; only its lowering may come from the cache.
    if (lowered != nullptr) {
      // The key is set before the lookup, so after a miss the caller still has it, with hit left
      // false, to store the newly lowered module under.
      lowered->key = loweredProgramKey(folder, files.function->name);
      if (const auto spent = readLoweredProgram(lowered->key, module)) {
        lowered->hit = true;
        // A hit skips the lowering that would have counted the budget, so the amount read with the
        // cached program takes its place.
        if (budget != nullptr) *budget = *spent;
        // The move has to be written out: a member of a local struct is not moved implicitly on
        // return and would be copied.
        return std::move(files.description);
      }
    }
    try {
      const LoadBudget spent = mlprogram::lowerFunction(files.bundle, *files.function, name, module);
      if (budget != nullptr) *budget = spent;
    } catch (const mlprogram::LoweringError& error) {
      fail(MLModelErrorCode::io, error.what());
    }
    return std::move(files.description);
  }
  if (kind == coreml::BundleKind::neuralNetwork || kind == coreml::BundleKind::pipeline) {
    fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + folder.string() + " is a " +
                                   coreml::bundleKindName(*kind) + ", which this runtime cannot run");
  }
  const fs::path modulePath = folder / kModelBundleModuleFile;
  if (!fs::is_regular_file(modulePath, ec)) {
    fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + kModelBundleModuleFile + " is missing from " +
                                   folder.string() + ", which holds no compiled ML program (model.mil) or package " +
                                   "(Manifest.json) either");
  }
  // Only a compiled bundle needs the header file. A package in the runtime's own form is read
  // without one, and compileModel adds it.
  if (compiled) {
    const std::string header = readBundleFile(folder, kModelBundleHeaderFile, name);
    if (header.rfind(kBundleHeaderPrefix, 0) != 0) {
      fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: " + kModelBundleHeaderFile +
                                     " does not name this runtime's bundle format");
    }
    // The whole text must match, the final newline included. A header with the right prefix and
    // the version 2 ends here and is reported as version 2.
    if (header != kBundleHeader) {
      fail(MLModelErrorCode::io, "Model '" + name + "' cannot be loaded: unsupported bundle format version " +
                                     header.substr(std::string(kBundleHeaderPrefix).size()));
    }
  }
  const std::string descriptionText = readBundleFile(folder, kModelBundleDescriptionFile, name);
  MLModelDescription description = parseModelDescription(descriptionText, name);
  LoadBudget account(saturatingBytes(1, static_cast<int64_t>(fs::file_size(modulePath, ec)),
                                     static_cast<int64_t>(descriptionText.size())));
  // The states are charged before the module is loaded, so a description that asks for too much
  // fails without the cost of torch::jit::load.
  mlmodel::spendOnStates(description, account, name);
  if (budget != nullptr) *budget = account;
  module = loadModule(modulePath, name);
  checkForwardSchema(module, name);
  return description;
}

}  // namespace

// Takes no lock here, so the caller must hold loadMutex around the call, as compileModel does.
MLModelDescription mlmodel::readBundleFiles(const fs::path& folder, const std::string& name, bool compiled,
                                            const std::string& function, torch::jit::Module& module,
                                            LoadBudget* budget, LoweredProgramSlot* lowered) {
  return loadStep(name, [&] { return readBundle(folder, name, compiled, function, module, budget, lowered); });
}

fs::path mlmodel::moduleIdentity(const fs::path& bundle) {
  // A folder of no recognised kind is treated as the runtime's own form and gets the path of its
  // module file, without a check that the file exists.
  switch (coreml::detectBundleKind(bundle).value_or(coreml::BundleKind::linuxForm)) {
    case coreml::BundleKind::mlProgram: return bundle / "model.mil";
    case coreml::BundleKind::package:
      try {
        return coreml::packageModelFile(bundle);
      } catch (const coreml::BundleError&) {
        // A package whose root model cannot be determined still gets an identity, its manifest, so
        // that BundleError does not reach the caller.
        return bundle / "Manifest.json";
      }
    default: return bundle / kModelBundleModuleFile;
  }
}

fs::path compileModel(const fs::path& package) {
  const std::string name = bundleName(package);
  if (coreml::detectBundleKind(package) == coreml::BundleKind::package) {
    // The UUID folder keeps compiles of equally named models apart, while the folder inside it
    // keeps the name that bundleName reads back on load.
    const fs::path target =
        Folders::temporary() / ("SonmarkCompiledModel-" + makeUUIDString()) / (name + ".mlmodelc");
    try {
      coreml::compilePackage(package, target);
    } catch (const coreml::BundleError& error) {
      std::error_code ignored;
      // Removes the UUID folder and not just the bundle inside it. An error of the removal is
      // dropped so that the cause of the failed compile is the one reported.
      fs::remove_all(target.parent_path(), ignored);
      fail(MLModelErrorCode::io, "Model '" + name + "' cannot be compiled: " + error.what());
    }
    return target;
  }
  {
    // The module is loaded only to validate the package. It is declared after the lock and so
    // destroyed before it, which keeps its release under the mutex too.
    std::lock_guard lock(loadMutex());
    torch::jit::Module module;
    readBundleFiles(package, name, false, {}, module);
  }
  const fs::path target = Folders::temporary() / ("SonmarkCompiledModel-" + makeUUIDString()) / (name + ".mlmodelc");
  std::error_code ec;
  fs::create_directories(target, ec);
  // Each step runs only while ec is clear, so the first failure skips the rest and its message
  // reaches the error below.
  if (!ec) fs::copy_file(package / kModelBundleModuleFile, target / kModelBundleModuleFile, ec);
  if (!ec) fs::copy_file(package / kModelBundleDescriptionFile, target / kModelBundleDescriptionFile, ec);
  if (!ec) {
    // Written last: if a copy fails, the folder has no header and would not load as a compiled
    // bundle.
    std::ofstream header(target / kModelBundleHeaderFile, std::ios::binary);
    header << kBundleHeader;
    // close flushes the buffered text, so a failed write shows in the stream's state only from
    // here on. Testing the stream earlier could miss it.
    header.close();
    if (!header) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove_all(target.parent_path(), ignored);
    fail(MLModelErrorCode::io, "Model '" + name + "' cannot be compiled into " + target.string() + ": " + ec.message());
  }
  return target;
}

}  // namespace sonmark
