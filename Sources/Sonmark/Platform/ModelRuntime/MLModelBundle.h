#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace torch::jit {
struct Module;
}

// What the model loader and its bundle reader share; only their sources include this.
namespace sonmark::mlmodel {

// Debug lines of the model layer.
void logDebug(std::string_view message);

// torch's load and graph passes share global state; one load at a time keeps them safe.
std::mutex& loadMutex();

[[noreturn]] void fail(MLModelErrorCode code, const std::string& text);

// The cause of a torch error without its C++ backtrace.
std::string torchMessage(const std::exception& error);

// The model's name: the bundle's file name without its extension.
std::string bundleName(const std::filesystem::path& url);

// Reads the bundle in `folder` as a load needs it, or fails naming `name` and the cause: a folder
// holding the module file, a compiled bundle's header naming this runtime's format at its
// version, the description, and a module whose forward takes one Dict[str, Tensor], which goes to
// `module`.
MLModelDescription readBundleFiles(const std::filesystem::path& folder, const std::string& name, bool compiled,
                                   torch::jit::Module& module);

}  // namespace sonmark::mlmodel
