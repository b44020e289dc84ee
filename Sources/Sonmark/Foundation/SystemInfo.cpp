/*
 * Collects facts about the host and the process from /proc, /etc/os-release, the device tree and
 * sysconf, and formats them as one line for the log. Reading is kept apart from parsing: the
 * parsers take plain text and return nullopt when the wanted entry is absent or malformed. The
 * summary replaces each fact it cannot get with a default, so one unreadable source does not spoil
 * the line. The reporter guards the only shared state, a flag that limits logging to once per
 * process.
 */
#include "Sonmark/Foundation/SystemInfo.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sonmark {
namespace {

// Streams to the end instead of asking for the size first, because files in /proc usually report a
// size of zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `visit(line)` for each line until it returns true.
template <class F>
void forEachLine(std::string_view text, F&& visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (visit(line)) return;
    // A last line without a newline has been visited by now; text that ends in a newline produces
    // no extra empty line.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Chosen at compile time, so it names the architecture of the build: a 32-bit x86 build says i386
// even on a 64-bit kernel.
const char* buildArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace

bool SystemInfo::isAppleSilicon() {
#if defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

// The first line with the key decides. "VmRSS:   2048 kB" with key "VmRSS" gives 2048 * 1024 =
// 2097152.
std::optional<std::uint64_t> SystemInfo::kibibyteField(std::string_view procText,
                                                       std::string_view key) {
  std::optional<std::uint64_t> result;
  forEachLine(procText, [&](std::string_view line) {
    // The size test guarantees that a character follows the key, and the colon test keeps "Mem"
    // from matching "MemTotal:".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ':') {
      return false;
    }
    auto value = trim(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // Returning true here ends the search with no result, so a malformed value is reported as
    // absent, not as zero.
    if (error != std::errc() || end == value.data()) return true;
    if (trim(std::string_view(end, value.data() + value.size() - end)) != "kB") return true;
    // Larger values would wrap around when multiplied by 1024.
    if (kib > UINT64_MAX / 1024) return true;
    result = kib * 1024;
    return true;
  });
  return result;
}

// The kernel's estimate of memory available without swapping: free pages plus the
// reclaimable part of the page cache, the closest match to free + inactive pages.
std::optional<std::uint64_t> SystemInfo::availableMemoryBytes() {
  const auto text = readFile("/proc/meminfo");
  if (!text) return std::nullopt;
  return kibibyteField(*text, "MemAvailable");
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  const auto text = readFile("/proc/self/status");
  if (!text) return std::nullopt;
  return kibibyteField(*text, "VmRSS");
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
  // The kernel tracks this peak itself, so no sampling is needed.
  const auto text = readFile("/proc/self/status");
  if (!text) return std::nullopt;
  return kibibyteField(*text, "VmHWM");
}

// /proc/cpuinfo repeats its block for each processor, and the first "model name" line ends the
// search even if its value is empty.
std::optional<std::string> SystemInfo::cpuModelName(std::string_view cpuinfo) {
  std::optional<std::string> result;
  forEachLine(cpuinfo, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name") {
      return false;
    }
    const auto value = trim(line.substr(colon + 1));
    if (!value.empty()) result = std::string(value);
    return true;
  });
  return result;
}

std::optional<std::string> SystemInfo::osPrettyName(std::string_view osRelease) {
  std::optional<std::string> result;
  forEachLine(osRelease, [&](std::string_view line) {
    line = trim(line);
    if (line.substr(0, 12) != "PRETTY_NAME=") return false;
    auto value = line.substr(12);
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it kept as it is; a backslash at the very
      // end stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    if (!unescaped.empty()) result = std::move(unescaped);
    return true;
  });
  return result;
}

// 1572864 bytes are 1536 KB, which one more division turns into "1.5 MB".
std::string SystemInfo::formatByteCount(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // The bound keeps `unit` inside the table; the largest 64-bit count is about 16 EB, so no bigger
  // unit is needed.
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  // Whole kilobytes, one decimal for megabytes, two above; trailing zeros dropped.
  const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string text = buffer;
  // Without this test, the zeros of a whole number would go too, and "100" would become "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + units[unit];
}

std::string SystemInfo::chipName(std::optional<std::string> modelName,
                                 std::optional<std::string> deviceModel) {
  if (modelName) return *modelName;
  if (deviceModel) return *deviceModel;
  return "UnknownChip";
}

std::string SystemInfo::summary() {
  std::string os = "Linux";
  if (const auto text = readFile("/etc/os-release")) {
    if (auto name = osPrettyName(*text)) os = std::move(*name);
  }

  std::optional<std::string> modelName;
  if (const auto text = readFile("/proc/cpuinfo")) modelName = cpuModelName(*text);
  std::optional<std::string> deviceModel;
  if (auto text = readFile("/proc/device-tree/model")) {
    // The device tree stores a zero-terminated string.
    text->resize(std::string_view(text->c_str()).size());
    const auto value = trim(*text);
    if (!value.empty()) deviceModel = std::string(value);
  }

  // sysconf returns -1 when it cannot tell. The line then shows 0 for that core count, and "Zero
  // KB" for memory if either factor is missing.
  const long active = sysconf(_SC_NPROCESSORS_ONLN);
  const long total = sysconf(_SC_NPROCESSORS_CONF);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::uint64_t memory = pages > 0 && pageSize > 0
                                   ? static_cast<std::uint64_t>(pages) *
                                         static_cast<std::uint64_t>(pageSize)
                                   : 0;

  std::string line = os;
  line += ", arch=";
  line += buildArchitecture();
  line += ", chip=" + chipName(std::move(modelName), std::move(deviceModel));
  line += ", cores=" + std::to_string(active > 0 ? active : 0) + "/" +
          std::to_string(total > 0 ? total : 0);
  line += ", mem=" + formatByteCount(memory);
  // No translation layer runs our binaries on Linux.
  line += ", rosetta=false";
  return line;
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

SystemInfoReporter& SystemInfoReporter::shared() {
  // Allocated once and never deleted, so code that logs during static destruction still finds a
  // live mutex.
  static SystemInfoReporter* reporter = new SystemInfoReporter();
  return *reporter;
}

// The flag is set under the lock before the summary is built, so concurrent callers cannot both
// log. The file reads and the logging run outside the lock; a second caller returns at once,
// perhaps before the line is written.
void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  {
    std::lock_guard lock(mutex_);
    if (didLog_) return;
    didLog_ = true;
  }
  logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace sonmark
