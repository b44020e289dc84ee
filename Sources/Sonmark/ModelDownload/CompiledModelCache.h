#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"

namespace sonmark {

// A failure of the cache itself; file-system and compiler errors pass through unchanged.
class CompiledModelCacheError : public Error {
 public:
  enum class Case { lockTimedOut };

  // "Timed out waiting for the compile lock at <path>"
  static CompiledModelCacheError lockTimedOut(const std::filesystem::path& lockFolder);

  Case kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  CompiledModelCacheError(Case kind, std::filesystem::path path, const std::string& description)
      : Error(description), kind_(kind), path_(std::move(path)) {}
  Case kind_;
  std::filesystem::path path_;
};

// How long a compile lock may be waited for, and when a lock counts as abandoned.
struct CompiledModelLockOptions {
  // A lock folder older than this is taken over even when its owner still runs.
  std::chrono::milliseconds staleAge = std::chrono::minutes(10);
  // Waiting longer than this for a lock that is neither released nor stale is an error.
  std::chrono::milliseconds waitLimit = std::chrono::minutes(15);
  std::chrono::milliseconds retryInterval = std::chrono::milliseconds(100);
};

// A lock folder taken with mkdir(2), so it works between threads and processes sharing the
// folder. The owner's pid is recorded inside; a lock whose owner has exited (or that is older
// than `staleAge`) is removed and retaken. The destructor releases it.
class CompiledModelLock {
 public:
  // Blocks until the folder is created; throws the creation error when it fails for another
  // reason than the folder existing, and CompiledModelCacheError after `waitLimit`.
  explicit CompiledModelLock(std::filesystem::path folder, const CompiledModelLockOptions& options = {});
  ~CompiledModelLock();
  CompiledModelLock(const CompiledModelLock&) = delete;
  CompiledModelLock& operator=(const CompiledModelLock&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The file inside a lock folder that names its owner ("<pid>\n").
  static constexpr const char* ownerFile = "owner";

 private:
  std::filesystem::path folder_;
};

// Compiles model packages once per user and finds the compiled copy again on later loads, by a
// name made from the package's name, the fingerprint of what it holds and the compute units.
// Compiled models sit in one artifacts folder per keyed path (a bundle folder or a package) under
// Caches/"Sonmark"/<family>. Optionally a lock folder admits one compiler at a time, across
// processes, and a staging copy moved into place with rename(2) keeps half-copied models from
// ever standing at the final name. A compiled model is replaced only when it fails to load; a
// changed package or other compute units make a new one beside the old, and the old ones stay,
// as do entries named by earlier versions, which no load looks for.
class CompiledModelCache {
 public:
  // Log hooks; each is optional. Nothing is reported on failure.
  struct Messages {
    // A compiled model found by the first existence check.
    std::function<void(const std::filesystem::path& compiled)> reusing;
    // About to compile: the package's file name and the compiled model's path.
    std::function<void(const std::string& packageName, const std::filesystem::path& compiled)> compiling;
    // A freshly compiled model in place.
    std::function<void(const std::filesystem::path& compiled)> ready;
    // A compiled model found in place failed to load and is compiled again: its path and the
    // load's error. Initialised here, so that callers that list the hooks above may leave it out.
    std::function<void(const std::filesystem::path& compiled, const std::string& reason)> rebuilding = {};
  };

  struct Options {
    // The folder under Caches/"Sonmark", e.g. "CompiledNemotronModels".
    std::string family;
    bool lock = true;
    bool staging = true;
    Messages messages;
    CompiledModelLockOptions lockOptions;
  };

  explicit CompiledModelCache(Options options);
  const Options& options() const { return options_; }

  // Caches/"Sonmark"/family/(leaf "-" hash), where the hash is fnv1a64 of the keyed path made
  // absolute and lexically normal, without a trailing separator, and every blank of the leaf is
  // an underscore. The keyed path's parent takes the Caches folder's place when there is none.
  // Creates nothing.
  std::filesystem::path artifactsDirectory(const std::filesystem::path& key, std::string_view leaf) const;
  // The same with the leaf taken from the key's last non-empty component as passed.
  std::filesystem::path artifactsDirectory(const std::filesystem::path& key) const;

  // The compiled model of the package in the artifacts folder, named
  // compiledModelName(package, units); compiled first when absent. Creates the artifacts folder.
  // Blocks while waiting for the lock and while compiling.
  std::filesystem::path compiledModelURL(const std::filesystem::path& package,
                                         const std::filesystem::path& artifactsFolder,
                                         MLComputeUnits units) const;

  // The compiled model of the package at a path the caller named, compiled first when nothing
  // stands there; for caches with names of their own. Creates the parent folder.
  std::filesystem::path compiledModel(const std::filesystem::path& package,
                                      const std::filesystem::path& compiled) const;

  // compiledModel(package, compiled), loaded with `configuration`. A compiled model that was in
  // place already and fails to load (a file cut short, a folder emptied) is removed and compiled
  // once more from the package, then loaded again; that load's error is thrown. One that fails
  // right after compiling is not compiled again.
  std::shared_ptr<MLModel> loadCompiledModel(const std::filesystem::path& package, const std::filesystem::path& compiled,
                                             const MLModelConfiguration& configuration) const;

  // stem "_" unitsTag "_" modelFingerprint(package) ".mlmodelc"; throws when the package or an
  // item in it cannot be read.
  static std::string compiledModelName(const std::filesystem::path& package, MLComputeUnits units);
  // FNV-1a 64 of the UTF-8 bytes, lower-case hex without leading zeros.
  static std::string fnv1a64(std::string_view text);
  // "cpu", "gpu", "all", "ane", else "unknown".
  static const char* unitsTag(MLComputeUnits units);
  // The absolute, lexically normal path without a trailing separator.
  static std::filesystem::path normalPath(const std::filesystem::path& path);
  // The last non-empty component, "" for an empty path.
  static std::string lastComponent(const std::filesystem::path& path);

 private:
  std::filesystem::path obtain(const std::filesystem::path& package, const std::filesystem::path& compiled) const;
  // Compiles the package into `compiled`; the caller holds the lock when there is one.
  std::filesystem::path build(const std::filesystem::path& package, const std::filesystem::path& compiled) const;

  Options options_;
};

}  // namespace sonmark
