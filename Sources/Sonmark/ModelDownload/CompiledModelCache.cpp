#include "Sonmark/ModelDownload/CompiledModelCache.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/ModelDownload/ModelFingerprint.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

// A process id in decimal; anything that is not a small regular file counts as unreadable.
std::string readOwner(const fs::path& lockFolder) {
  try {
    return readModelFile(lockFolder / CompiledModelLock::ownerFile, 4096);
  } catch (const ModelFileError&) {
    return {};
  }
}

// True when the recorded owner no longer runs. A lock without a readable owner (just created,
// or written by an older version) is judged by its age alone.
bool ownerIsGone(const std::string& owner) {
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(owner.c_str(), &end, 10);
  if (end == owner.c_str() || errno != 0 || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool olderThan(const fs::path& folder, std::chrono::milliseconds age) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::now() - modified > age;
}

// Removes an abandoned lock. It is first renamed to a private name, so two waiters that judged
// the same lock stale cannot remove a lock that one of them has meanwhile retaken: whoever finds
// another owner inside the renamed folder puts it back.
// Returns false when the lock could not be moved away (say, for want of permission).
bool removeStaleLock(const fs::path& folder, const std::string& judgedOwner) {
  const fs::path aside = folder.string() + ".stale." + makeUUIDString();
  if (::rename(folder.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  std::error_code ignored;
  if (readOwner(aside) != judgedOwner && ::rename(aside.c_str(), folder.c_str()) == 0) return true;
  fs::remove_all(aside, ignored);
  return true;
}

void removeIgnoringErrors(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Removes a folder when the scope ends, whichever way it ends.
struct RemovedAtExit {
  fs::path path;
  ~RemovedAtExit() {
    if (!path.empty()) removeIgnoringErrors(path);
  }
};

bool isPresent(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Takes a compiled model away from its name in one step, so that no loader meets it half
// removed, then removes it.
void discard(const fs::path& compiled) {
  const fs::path aside = compiled.string() + ".discarded." + makeUUIDString();
  if (::rename(compiled.c_str(), aside.c_str()) == 0) {
    removeIgnoringErrors(aside);
  } else {
    removeIgnoringErrors(compiled);
  }
}

}  // namespace

CompiledModelCacheError CompiledModelCacheError::lockTimedOut(const fs::path& lockFolder) {
  return {Case::lockTimedOut, lockFolder, "Timed out waiting for the compile lock at " + lockFolder.string()};
}

// Locking

CompiledModelLock::CompiledModelLock(fs::path folder, const CompiledModelLockOptions& options)
    : folder_(std::move(folder)) {
  const auto deadline = std::chrono::steady_clock::now() + options.waitLimit;
  while (::mkdir(folder_.c_str(), 0755) != 0) {
    const int error = errno;
    if (error != EEXIST) {
      throw fs::filesystem_error("Cannot create the compile lock", folder_,
                                 std::error_code(error, std::generic_category()));
    }
    const std::string owner = readOwner(folder_);
    if ((ownerIsGone(owner) || olderThan(folder_, options.staleAge)) && removeStaleLock(folder_, owner)) {
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) throw CompiledModelCacheError::lockTimedOut(folder_);
    std::this_thread::sleep_for(options.retryInterval);
  }
  // Written beside the lock first, so a waiter never reads half a pid.
  const fs::path pending = folder_.string() + ".owner." + makeUUIDString();
  {
    std::ofstream stream(pending);
    stream << ::getpid() << '\n';
  }
  std::error_code ignored;
  fs::rename(pending, folder_ / ownerFile, ignored);
  if (ignored) fs::remove(pending, ignored);
}

CompiledModelLock::~CompiledModelLock() { removeIgnoringErrors(folder_); }

// Naming

CompiledModelCache::CompiledModelCache(Options options) : options_(std::move(options)) {}

std::string CompiledModelCache::fnv1a64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(hash));
  return buffer;
}

const char* CompiledModelCache::unitsTag(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpu";
    case MLComputeUnits::cpuAndGPU: return "gpu";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "ane";
  }
  return "unknown";
}

fs::path CompiledModelCache::normalPath(const fs::path& path) {
  std::error_code ignored;
  fs::path normal = fs::absolute(path, ignored).lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

std::string CompiledModelCache::lastComponent(const fs::path& path) {
  std::string last;
  for (const auto& component : path) {
    const std::string text = component.string();
    if (!text.empty() && text != "/") last = text;
  }
  return last;
}

std::string CompiledModelCache::compiledModelName(const fs::path& package, MLComputeUnits units) {
  const std::string fingerprint = modelFingerprint(package);
  const std::string stem = fs::path(lastComponent(package)).stem().string();
  return stem + "_" + unitsTag(units) + "_" + fingerprint + ".mlmodelc";
}

fs::path CompiledModelCache::artifactsDirectory(const fs::path& key, std::string_view leaf) const {
  fs::path base = Folders::caches();
  if (base.empty()) base = normalPath(key).parent_path();
  std::string name(leaf);
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return base / "Sonmark" / options_.family / (name + "-" + fnv1a64(normalPath(key).string()));
}

fs::path CompiledModelCache::artifactsDirectory(const fs::path& key) const {
  return artifactsDirectory(key, lastComponent(key));
}

// Compiling

fs::path CompiledModelCache::compiledModelURL(const fs::path& package, const fs::path& artifactsFolder,
                                              MLComputeUnits units) const {
  fs::create_directories(artifactsFolder);
  return obtain(package, artifactsFolder / compiledModelName(package, units));
}

fs::path CompiledModelCache::compiledModel(const fs::path& package, const fs::path& compiled) const {
  fs::create_directories(compiled.parent_path());
  return obtain(package, compiled);
}

fs::path CompiledModelCache::obtain(const fs::path& package, const fs::path& compiled) const {
  if (isPresent(compiled)) {
    if (options_.messages.reusing) options_.messages.reusing(compiled);
    return compiled;
  }

  std::optional<CompiledModelLock> lock;
  if (options_.lock) {
    lock.emplace(compiled.string() + ".lock", options_.lockOptions);
    // Another loader finished it while this one waited.
    if (isPresent(compiled)) return compiled;
  }
  return build(package, compiled);
}

fs::path CompiledModelCache::build(const fs::path& package, const fs::path& compiled) const {
  const Messages& messages = options_.messages;
  if (messages.compiling) messages.compiling(lastComponent(package), compiled);
  const fs::path output = compileModel(package);
  // compileModel leaves its output inside a fresh temporary folder of its own.
  const RemovedAtExit compilerOutput{output.parent_path()};

  if (options_.staging) {
    RemovedAtExit staging{compiled.string() + ".staging." + makeUUIDString()};
    removeIgnoringErrors(staging.path);
    fs::copy(output, staging.path, fs::copy_options::recursive);
    // A loader that takes no lock may have placed it meanwhile: the one in place stays.
    if (isPresent(compiled)) return compiled;
    if (::rename(staging.path.c_str(), compiled.c_str()) != 0) {
      const int error = errno;
      if ((error == ENOTEMPTY || error == EEXIST) && isPresent(compiled)) return compiled;
      throw fs::filesystem_error("Cannot move the compiled model into place", staging.path, compiled,
                                 std::error_code(error, std::generic_category()));
    }
    staging.path.clear();
  } else {
    removeIgnoringErrors(compiled);
    // A half-copied model at the final name would pass every later existence check.
    RemovedAtExit partial{compiled};
    fs::copy(output, compiled, fs::copy_options::recursive);
    partial.path.clear();
  }

  if (messages.ready) messages.ready(compiled);
  return compiled;
}

std::shared_ptr<MLModel> CompiledModelCache::loadCompiledModel(const fs::path& package, const fs::path& compiled,
                                                               const MLModelConfiguration& configuration) const {
  using DownloadUtils::detail::stampOf;
  fs::create_directories(compiled.parent_path());
  // What stood there before: a model another loader puts in its place is not taken away.
  const auto found = stampOf(compiled);
  obtain(package, compiled);
  try {
    return MLModel::load(compiled, configuration);
  } catch (const MLModelError& error) {
    // A model compiled just now that fails would fail again; one found in place may have been
    // damaged since it was made.
    if (!found) throw;
    if (options_.messages.rebuilding) options_.messages.rebuilding(compiled, error.what());
  }
  {
    std::optional<CompiledModelLock> lock;
    if (options_.lock) lock.emplace(compiled.string() + ".lock", options_.lockOptions);
    // Under the lock, a model that another loader has put in place meanwhile is the one to load.
    const auto now = stampOf(compiled);
    if (!now || *now == *found) {
      discard(compiled);
      build(package, compiled);
    }
  }
  return MLModel::load(compiled, configuration);
}

}  // namespace sonmark
