#pragma once

#include <sys/types.h>

#include <vector>

namespace sonmark::testing {

// While alive, `count` child processes keep one core busy each, as other programs on a user's
// machine do. They are other processes, not threads, so the runtime sees them as foreign load.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count);
  ~BusyProcesses();
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> children_;
};

}  // namespace sonmark::testing
