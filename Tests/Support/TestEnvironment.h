#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"

namespace sonmark::testing {

// A fresh temporary folder, removed with everything inside when the object goes away.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME, the XDG folders and TMPDIR at a private temporary folder, restoring them after.
class ScopedTestEnvironment {
 public:
  ScopedTestEnvironment();
  ~ScopedTestEnvironment();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }

 private:
  TemporaryDirectory dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Collects log entries in place of the system log.
class CapturingLogSink : public LogSink {
 public:
  struct Entry {
    std::string subsystem;
    std::string category;
    Type type;
    std::string message;
  };
  bool enableDebug = true;
  bool enableAll = true;

  bool isEnabled(Type type) const override {
    return enableAll && (type != Type::debug || enableDebug);
  }
  void write(const std::string& subsystem, const std::string& category, Type type,
             const std::string& message) override;
  std::vector<Entry> entries() const;
  std::vector<std::string> messages() const;
  bool contains(const std::string& fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs a capturing sink for its lifetime.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  CapturingLogSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
};

// Redirects a standard stream's file descriptor to a temporary file and gives back what was
// written.
class StreamCapture {
 public:
  explicit StreamCapture(std::FILE* stream);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  // Restores the stream; later calls give the same text.
  std::string finish();

 private:
  std::FILE* stream_;
  int savedFd_ = -1;
  std::FILE* file_ = nullptr;
  bool finished_ = false;
  std::string text_;
};

class StderrCapture : public StreamCapture {
 public:
  StderrCapture() : StreamCapture(stderr) {}
};

class StdoutCapture : public StreamCapture {
 public:
  StdoutCapture() : StreamCapture(stdout) {}
};

// Caps the size of the files this process writes (RLIMIT_FSIZE) with SIGXFSZ ignored, so that a
// write past the cap fails part-way with EFBIG, as on a full disk. Both are restored when the
// scope ends. The cap holds for every thread: keep the scope to the write under test.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit savedLimit_{};
  struct sigaction savedAction_ {};
};

// Runs a program with arguments, feeding `input` to its stdin; returns its exit status and output.
struct ProcessResult {
  int exitStatus = -1;
  std::string standardOutput;
  std::string standardError;
};
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& input = {},
                         const std::vector<std::pair<std::string, std::string>>& extraEnv = {});

// Sets an item's access and modification times (seconds and nanoseconds since 1970); throws on
// failure.
void setModificationTime(const std::filesystem::path& item, time_t seconds, long nanoseconds = 0);
// The names of a folder's entries, sorted; empty when it cannot be read.
std::vector<std::string> sortedEntries(const std::filesystem::path& folder);

// The build folder, for finding programs built beside the tests.
std::filesystem::path binaryDir();

}  // namespace sonmark::testing
