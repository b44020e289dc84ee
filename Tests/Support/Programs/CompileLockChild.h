#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>

#include "Support/TestEnvironment.h"

namespace sonmark::testing {

// Runs the compile-lock-child tool: the package's compiled model in the artifacts folder, in a
// process of its own; its output says "compiled=1" when it compiled.
ProcessResult runCompileChild(const std::string& family, const std::filesystem::path& package,
                              const std::filesystem::path& artifactsFolder);

// A process that holds a compile lock until it is killed.
class LockHoldingChild {
 public:
  // Returns once the child holds the lock. `scratch` is a folder for its announcement.
  LockHoldingChild(const std::filesystem::path& lockFolder, const std::filesystem::path& scratch);
  ~LockHoldingChild();
  LockHoldingChild(const LockHoldingChild&) = delete;
  LockHoldingChild& operator=(const LockHoldingChild&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the child and reaps it, so its pid is free afterwards.
  void kill();

 private:
  std::thread runner_;
  pid_t pid_ = 0;
};

}  // namespace sonmark::testing
