#pragma once

// What the fuzz targets share: scratch files and folders under $TMPDIR for readers that take a
// path, and a log that keeps the system log out of millions of runs.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::filesystem::path scratchRoot() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

// A folder of the process's own, made on first use.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (scratchRoot() / "sonmark-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// `bytes` as the whole content of `file`, with its folders made first.
inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::FILE* handle = std::fopen(file.c_str(), "wb");
  if (!handle) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), handle) != bytes.size()) std::abort();
  if (std::fclose(handle) != 0) std::abort();
}

// The one scratch file of the process, holding `bytes`.
inline const std::filesystem::path& scratchFile(std::string_view bytes) {
  static const std::filesystem::path file = scratchFolder() / "input";
  writeFile(file, bytes);
  return file;
}

// Nothing reaches the system log; warnings still go to standard error, which scripts/fuzz.sh
// sends to /dev/null (-close_fd_mask).
inline void quietLog() {
  struct Silent : LogSink {
    bool isEnabled(Type) const override { return false; }
    void write(const std::string&, const std::string&, Type, const std::string&) override {}
  };
  static const bool installed = [] {
    AppLogger::setSink(std::make_shared<Silent>());
    return true;
  }();
  (void)installed;
}

}  // namespace sonmark::fuzz
