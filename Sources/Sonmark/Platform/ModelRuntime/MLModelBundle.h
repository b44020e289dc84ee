#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/Memory/LoadBudget.h"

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

// Runs a step of loading the model `name`: its MLModelError passes as it is, and whatever else
// it throws (a library's error, a failed allocation) becomes the load's MLModelError naming the
// model, the cause kept in its text.
[[noreturn]] void failUnexpectedly(const std::string& name, const std::exception& error);
template <typename Step>
decltype(auto) loadStep(const std::string& name, Step&& step) {
  try {
    return step();
  } catch (const MLModelError&) {
    throw;
  } catch (const std::exception& error) {
    failUnexpectedly(name, error);
  }
}

// The model's name: the bundle's file name without its extension.
std::string bundleName(const std::filesystem::path& url);

// How a load of an ML program met the lowered-program cache.
struct LoweredProgramSlot {
  std::string key;   // what the load stores its lowered module under; empty: nothing
  bool hit = false;  // the module came from the cache
};

// Reads the bundle in `folder` as a load needs it, or fails naming `name` and the cause: a folder
// holding the module file, a compiled bundle's header naming this runtime's format at its
// version, the description, and a module whose forward takes one Dict[str, Tensor], which goes to
// `module`. A compiled ML program or package is read and its function (the named one, or the
// default) lowered into such a module. The load's budget goes to `budget` with what the bundle
// spent of it (its program's constants and decoded weights, its states); a bundle whose states
// or constants pass it fails. With `lowered`, an ML program's function comes from the lowered-
// program cache where it holds the bundle's, and `lowered` says how.
MLModelDescription readBundleFiles(const std::filesystem::path& folder, const std::string& name, bool compiled,
                                   const std::string& function, torch::jit::Module& module,
                                   LoadBudget* budget = nullptr, LoweredProgramSlot* lowered = nullptr);

// Counts the buffers makeState fills for the described states against the load's budget, or
// fails naming the state that does not fit.
void spendOnStates(const MLModelDescription& description, LoadBudget& budget, const std::string& name);

// The file a bundle's runtime form is remembered by: its module, its model.mil, or a package's
// root model.
std::filesystem::path moduleIdentity(const std::filesystem::path& bundle);

}  // namespace sonmark::mlmodel
