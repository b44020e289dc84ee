/*
 * Runs the compile-lock-child tool, either to completion or as a lock holder on a background
 * thread that waits for it. The constructor reads the holder's pid from an announce file, and
 * kill() needs that pid to end the child before joining the thread.
 */
#include "Support/Programs/CompileLockChild.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace sonmark::testing {

namespace fs = std::filesystem;

namespace {
fs::path tool() { return binaryDir() / "compile-lock-child"; }
}  // namespace

ProcessResult runCompileChild(const std::string& family, const fs::path& package, const fs::path& artifactsFolder) {
  return runProcess({tool().string(), "compile", family, package.string(), artifactsFolder.string()});
}

LockHoldingChild::LockHoldingChild(const fs::path& lockFolder, const fs::path& scratch) {
  const fs::path announce = scratch / "lock-holder.pid";
  // A leftover file would end the wait below at once.
  fs::remove(announce);
  runner_ = std::thread([lockFolder, announce] { runProcess({tool().string(), "hold", lockFolder.string(), announce.string()}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(announce)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // Destroying a joinable std::thread would terminate the process.
      runner_.detach();
      throw std::runtime_error("the lock-holding child did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream(announce) >> pid_;
}

LockHoldingChild::~LockHoldingChild() { kill(); }

void LockHoldingChild::kill() {
  // A repeated call stops here, so a reused pid is not signalled.
  if (!runner_.joinable()) return;
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  runner_.join();
}

}  // namespace sonmark::testing
