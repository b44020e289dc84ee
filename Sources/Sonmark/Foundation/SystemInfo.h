#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark {

// Facts about the host and the running process, read from /proc and sysconf.
struct SystemInfo {
  // The library's processor family: true when built for 64-bit Arm.
  static bool isAppleSilicon();
  static bool isIntelMac() { return false; }

  static std::optional<std::uint64_t> availableMemoryBytes();
  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();

  // One line describing the host; never fails.
  static std::string summary();
  // Writes "Host environment: " + summary() once per process, on the first caller's logger.
  static void logOnce(const AppLogger& logger);

  // Parsing helpers, exposed so the fallbacks can be checked against fixed texts.
  static std::optional<std::string> cpuModelName(std::string_view cpuinfo);
  static std::optional<std::string> osPrettyName(std::string_view osRelease);
  static std::optional<std::uint64_t> kibibyteField(std::string_view procText, std::string_view key);
  // The byte count in the binary (1024-based) style: "512 bytes", "1.5 MB", "15.62 GB".
  static std::string formatByteCount(std::uint64_t bytes);
  // Chip text from the CPU model name, then the device-tree model, else "UnknownChip".
  static std::string chipName(std::optional<std::string> modelName,
                              std::optional<std::string> deviceModel);
};

// Remembers whether the host summary has been logged in this process.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();
  void logIfNeeded(const AppLogger& logger);

 private:
  SystemInfoReporter() = default;
  std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace sonmark
