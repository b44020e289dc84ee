#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"

#include <link.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace sonmark {

// Chosen on the speech worker's whole loop (SpeechWorkerBenchmark, frames/s, runs alternating)
// and on the encoder at fixed teams (BM_OpenMPSpinCounts, 6 layers of width 1024, the faster of
// two runs as a fraction of libgomp's default, 300000), on 15 cores, with OpenMP's teams held to
// the free cores:
//   count     loop: idle    7 busy                 15 busy      encoder: idle 7, 15   7 busy 7, 15
//   10000     12.4, 12.7    4.9 to 8.2 (5 runs)    1.53, 1.54   0.91  0.77            0.85  0.96
//   30000                   8.7, 8.9                            1.12  0.98            0.86  0.98
//   100000    13.9, 17.7    6.4 to 12.2 (7 runs)   1.42, 1.46   1.04  0.76            0.87  0.98
//   200000                  7.4, 7.6
//   300000    15.1, 18.9    7.3 to 11.1 (7 runs)   1.43, 1.65   1.00  1.00            1.00  1.00
// At half the cores busy the medians were 8.2 at 100000 and 8.5 at the default, within this
// host's noise. At 30000 rounds or fewer the decoder's one-row products take the work pool, and
// the loop lost a fifth to a third at half load. 100000 keeps the default's speed while spinning
// a third as long on cores that other processes (the host's, its other helpers) need. The count
// no longer decides fixed teams beside busy processes.
const char* const kOpenMPSpinCount = "100000";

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

const char* skipSpaces(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text)) != 0) ++text;
  return text;
}

// Whether `text` is `word`, in any case, between spaces.
bool isWord(const char* text, const char* word) {
  text = skipSpaces(text);
  const std::size_t length = std::strlen(word);
  return strncasecmp(text, word, length) == 0 && *skipSpaces(text + length) == '\0';
}

// A GOMP_SPINCOUNT value, none where libgomp would refuse it.
std::optional<std::uint64_t> parsedSpinCount(const char* text) {
  constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
  if (isWord(text, "infinite") || isWord(text, "infinity")) return kLargest;
  text = skipSpaces(text);
  // As libgomp reads it, with strtoull: a minus sign wraps the count round to a huge one.
  const bool sign = *text == '+' || *text == '-';
  if (std::isdigit(static_cast<unsigned char>(text[sign ? 1 : 0])) == 0) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0) return std::nullopt;
  std::uint64_t scale = 1;
  const char* rest = skipSpaces(end);
  if (*rest != '\0') {
    switch (std::tolower(static_cast<unsigned char>(*rest))) {
      case 'k': scale = 1000; break;
      case 'm': scale = 1000 * 1000; break;
      case 'g': scale = 1000 * 1000 * 1000; break;
      case 't': scale = 1000ULL * 1000 * 1000 * 1000; break;
      default: return std::nullopt;
    }
    if (*skipSpaces(rest + 1) != '\0') return std::nullopt;
  }
  return value > kLargest / scale ? kLargest : value * scale;
}

// The environment the process was started with, "NAME=value" entries each ended by a NUL:
// /proc/self/environ keeps it whatever setenv and unsetenv did since. Empty where it cannot be read.
std::string startEnvironmentEntries() {
  std::ifstream file("/proc/self/environ", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The value of `name` in `entries`, or from getenv when there are none to read.
std::optional<std::string> startValueOf(const std::string& entries, const char* name) {
  if (entries.empty()) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  for (std::size_t start = 0; start < entries.size();) {
    const std::size_t end = std::min(entries.find('\0', start), entries.size());
    if (sets(entries.c_str() + start, name)) {
      const std::size_t value = start + std::strlen(name) + 1;
      return entries.substr(value, end - value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t libgompSpinCount(const char* spinCount, const char* waitPolicy) {
  if (spinCount != nullptr) {
    if (const auto count = parsedSpinCount(spinCount)) return *count;
  }
  if (waitPolicy != nullptr && isWord(waitPolicy, "passive")) return 0;
  if (waitPolicy != nullptr && isWord(waitPolicy, "active")) return 30'000'000'000ULL;
  return 300000;
}

std::uint64_t openMPSpinCount() {
  static const std::uint64_t count = [] {
    const std::string entries = startEnvironmentEntries();
    const auto spinCount = startValueOf(entries, kSpinCountVariable);
    const auto waitPolicy = startValueOf(entries, kWaitPolicyVariable);
    return libgompSpinCount(spinCount ? spinCount->c_str() : nullptr, waitPolicy ? waitPolicy->c_str() : nullptr);
  }();
  return count;
}

bool openMPSpinsLongerThanThePool() {
  // libgomp's default, 300000 rounds, spun some 9 ms on this 15-core machine's free cores.
  constexpr std::uint64_t kPoolSpinRounds = 30000;
  return openMPSpinCount() > kPoolSpinRounds;
}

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
