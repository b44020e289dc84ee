/*
 * Gives the hub tests a fixture with its own server, environment and log, and a recorder for
 * progress reports. HubTest points REGISTRY_URL at its FakeHub and offers helpers that read back
 * log lines, files and leftover downloads. Tests pass ProgressRecorder's handler to a load and
 * compare the collected reports afterwards.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "Sonmark/ModelDownload/DownloadUtils.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Support/Hub/FakeHub.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {

// A private environment, a log capture, no hub token and REGISTRY_URL at a fresh FakeHub.
class HubTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so hub must stay declared above
  // registry_, which needs its address.
  HubTest() : registry_("REGISTRY_URL", hub.baseURL()) { ModelRegistry::resetBaseURL(); }
  ~HubTest() override { ModelRegistry::resetBaseURL(); }

  std::vector<std::string> logMessages(LogSink::Type type) {
    std::vector<std::string> out;
    for (const auto& entry : log.sink().entries()) {
      if (entry.type == type) out.push_back(entry.message);
    }
    return out;
  }
  std::vector<std::string> infoLines() { return logMessages(LogSink::Type::info); }
  // Warnings and errors share the sink type.
  std::vector<std::string> warningLines() { return logMessages(LogSink::Type::error); }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Leftover "SonmarkDownload-" files in the temporary folder.
  static std::size_t temporaryDownloads() {
    std::size_t count = 0;
    std::error_code error;
    // With the error code, a folder that cannot be opened counts as 0 instead of throwing. TMPDIR
    // itself must be set.
    for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR"), error)) {
      if (entry.path().filename().string().rfind("SonmarkDownload-", 0) == 0) ++count;
    }
    return count;
  }

  ScopedTestEnvironment environment;
  ScopedLogCapture log;
  // Unsets tokens of the machine running the tests, which would otherwise be sent.
  ScopedEnv hfToken{"HF_TOKEN", std::nullopt};
  ScopedEnv hubToken{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
  ScopedEnv apiToken{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
  ScopedEnv modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
  FakeHub hub;

 private:
  ScopedEnv registry_;
};

// Collects progress reports from any thread.
class ProgressRecorder {
 public:
  // The handler keeps a pointer to the recorder, which must outlive the load.
  DownloadUtils::ProgressHandler handler() {
    return [this](const DownloadUtils::DownloadProgress& progress) {
      std::lock_guard lock(mutex_);
      reports_.push_back(progress);
    };
  }
  std::vector<DownloadUtils::DownloadProgress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DownloadUtils::DownloadProgress> reports_;
};

}  // namespace sonmark::testing
