#include "Support/BusyProcesses.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

namespace sonmark::testing {

BusyProcesses::BusyProcesses(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      // Only async-signal-safe work after fork: spin, and leave on our own after a minute in
      // case the parent died without stopping us.
      const time_t end = time(nullptr) + 60;
      while (time(nullptr) < end) {
      }
      _exit(0);
    }
    if (child > 0) children_.push_back(child);
  }
}

BusyProcesses::~BusyProcesses() {
  for (const pid_t child : children_) kill(child, SIGKILL);
  for (const pid_t child : children_) waitpid(child, nullptr, 0);
}

}  // namespace sonmark::testing
