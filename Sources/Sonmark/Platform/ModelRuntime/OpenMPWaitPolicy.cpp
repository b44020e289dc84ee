#include "Sonmark/Platform/ModelRuntime/OpenMPWaitPolicy.h"

#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sonmark {

// BM_OpenMPSpinCounts, a 6-layer encoder of width 1024 at fixed teams, the fastest of two runs per
// count, as a fraction of libgomp's default (300000), on a machine that other builds kept at a
// load average of 18 to 25:
//   count        no busy processes: 7 threads, 15       7 busy processes: 7 threads, 15
//   0                               1.13        0.27                         0.45       0.26
//   1000                            1.02        0.24                         0.90       0.46
//   10000                           1.20        0.32                         0.79       0.33
//   30000                           2.94        0.85                         0.84       0.71
//   100000                          1.16        0.48                         2.28       1.13
// One thread took 0.46 to 0.59 s a window whatever the count. No spinning at all (the passive
// policy) made 8 threads on free cores 2.4 times slower where measured before; 10000 keeps most
// of the gain under load at a cost of up to a fifth at half the cores.
const char* const kOpenMPSpinCount = "10000";

namespace {

constexpr const char kSpinCountVariable[] = "GOMP_SPINCOUNT";
constexpr const char kWaitPolicyVariable[] = "OMP_WAIT_POLICY";
// Marks a process started again with the count, which it takes out once libgomp has read it.
constexpr const char kMarkerVariable[] = "SONMARK_OPENMP_SPIN_COUNT_SET";

// Whether `entry` ("NAME=value") sets the variable `name`.
bool sets(const char* entry, const char* name) {
  const std::size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

int isLibgomp(dl_phdr_info* info, std::size_t, void*) {
  return info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libgomp.so") != nullptr ? 1 : 0;
}

// Runs before glibc's initialisation: only the arguments given, system calls and plain string
// functions; no allocation, no getenv.
constexpr std::size_t kMaximumEnvironment = 8192;
char* startEnvironment[kMaximumEnvironment];
char spinCountEntry[64];
char markerEntry[] = "SONMARK_OPENMP_SPIN_COUNT_SET=1";

// After libgomp's initialisation (the program's constructors run after its libraries'), so that
// the program and its children see the environment the program was started with.
[[gnu::constructor]] void forgetSpinCount() {
  if (std::getenv(kMarkerVariable) == nullptr) return;
  unsetenv(kSpinCountVariable);
  unsetenv(kMarkerVariable);
}

}  // namespace

void startWithOpenMPWaitPolicy(int, char** argv, char** environment) noexcept {
  if (argv == nullptr || environment == nullptr) return;
  std::size_t count = 0;
  for (; environment[count] != nullptr; ++count) {
    if (sets(environment[count], kSpinCountVariable) || sets(environment[count], kWaitPolicyVariable) ||
        sets(environment[count], kMarkerVariable)) {
      return;
    }
  }
  if (count + 3 > kMaximumEnvironment || dl_iterate_phdr(isLibgomp, nullptr) == 0) return;
  const std::size_t name = std::strlen(kSpinCountVariable);
  if (name + 1 + std::strlen(kOpenMPSpinCount) + 1 > sizeof(spinCountEntry)) return;
  std::memcpy(spinCountEntry, kSpinCountVariable, name);
  spinCountEntry[name] = '=';
  std::strcpy(spinCountEntry + name + 1, kOpenMPSpinCount);
  std::memcpy(startEnvironment, environment, count * sizeof(char*));
  startEnvironment[count] = spinCountEntry;
  startEnvironment[count + 1] = markerEntry;
  startEnvironment[count + 2] = nullptr;
  execve("/proc/self/exe", argv, startEnvironment);
}

}  // namespace sonmark
