#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sonmark/ASR/ASRTypes.h"
#include "Sonmark/ASR/Nemotron/NemotronStreamingAsrManager.h"
#include "Support/Fixtures/ASR/NemotronFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {

// Reaches the recogniser's private state where a test must set up what no public path can.
struct NemotronTestAccess {
  static void setConfig(NemotronStreamingAsrManager& manager, const NemotronStreamingConfig& config) {
    std::lock_guard operation(manager.operationMutex_);
    std::lock_guard lock(manager.stateMutex_);
    manager.config_ = config;
  }
  static void setModels(NemotronStreamingAsrManager& manager, const NemotronStreamingAsrManager::Models& models) {
    std::lock_guard operation(manager.operationMutex_);
    manager.models_ = models;
  }
  static void setState(NemotronStreamingAsrManager& manager, const NemotronStreamingAsrManager::StreamingState& state) {
    std::lock_guard operation(manager.operationMutex_);
    manager.state_ = state;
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

// A layout's set with some models replaced, in `folder`.
inline void writeVariantSet(Layout layout, const std::filesystem::path& folder,
                            const std::vector<FixtureModel>& replacements) {
  copyModelSet(layout, folder);
  for (const auto& model : replacements) {
    std::filesystem::remove_all(folder / (model.name + ".mlpackage"));
    writeModelBundle(folder, model);
  }
}

// Tests that load a recogniser from a variant set of their own, a fresh folder per call.
class VariantSetTest : public ::testing::Test {
 protected:
  std::unique_ptr<NemotronStreamingAsrManager> manager(Layout layout, const std::vector<FixtureModel>& models = {}) {
    const std::filesystem::path folder = root.path() / std::to_string(sets++);
    writeVariantSet(layout, folder, models);
    auto loaded = std::make_unique<NemotronStreamingAsrManager>(nullptr, std::nullopt);
    loaded->loadModels(folder);
    return loaded;
  }

  TemporaryDirectory root;
  int sets = 0;
};

// The partial transcripts a recogniser reports, in order.
struct Partials {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      texts.push_back(text);
    };
  }
};

// An encoder output [1, D, frames] whose channel 0 holds the tokens (-1: silence).
inline std::shared_ptr<MLMultiArray> encodedFrames(const std::vector<int32_t>& tokens, int64_t dim = 8) {
  const auto frames = static_cast<int64_t>(tokens.size());
  auto array = MLMultiArray::make({1, dim, frames}, MLMultiArrayDataType::float32);
  for (int64_t t = 0; t < frames; ++t) array->setFloat(static_cast<std::size_t>(t), static_cast<float>(tokens[t]));
  return array;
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
