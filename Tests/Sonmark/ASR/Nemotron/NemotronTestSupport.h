#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Support/NemotronFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {

// Reaches the recogniser's private state where a test must set up what no public path can.
struct NemotronTestAccess {
  static void setConfig(NemotronStreamingAsrManager& manager, const NemotronStreamingConfig& config) {
    std::lock_guard operation(manager.operationMutex_);
    std::lock_guard lock(manager.stateMutex_);
    manager.config_ = config;
  }
};

namespace testing::nemotron {

// Made before any test changes TMPDIR, so it outlives every test's private environment.
inline TemporaryDirectory modelSetRoot;

// One folder per layout, written once per process.
inline const std::filesystem::path& modelSet(Layout layout) {
  const auto& root = modelSetRoot;
  static std::mutex mutex;
  static std::map<Layout, std::filesystem::path> folders;
  std::lock_guard lock(mutex);
  auto [it, inserted] = folders.try_emplace(layout, root.path() / setName(layout));
  if (inserted) writeModelSet(it->second, layout);
  return it->second;
}

// A copy of a layout's set that a test may change.
inline void copyModelSet(Layout layout, const std::filesystem::path& folder) {
  std::filesystem::copy(modelSet(layout), folder,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

inline std::unique_ptr<NemotronStreamingAsrManager> loadedManager(
    Layout layout, MLComputeUnits units = MLComputeUnits::cpuAndNeuralEngine) {
  auto configuration = std::make_shared<MLModelConfiguration>();
  configuration->computeUnits = units;
  auto manager = std::make_unique<NemotronStreamingAsrManager>(configuration, std::nullopt);
  manager->loadModels(modelSet(layout));
  return manager;
}

// The processingFailed detail of a call, or a failure when it does not throw one.
inline std::string processingFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed) << error.what();
    return error.message();
  }
  ADD_FAILURE() << "expected processingFailed";
  return {};
}

inline bool failsNotInitialized(const std::function<void()>& body) {
  try {
    body();
  } catch (const ASRError& error) {
    return error.errorCase() == ASRError::Case::notInitialized;
  }
  return false;
}

}  // namespace testing::nemotron
}  // namespace sonmark
