/*
 * Tests how the inference engine loads its model and runs single steps. A compiled bundle is
 * loaded where it lies, while a package is compiled into a cache entry named after its
 * fingerprint, which later engines reuse until the package changes. The cache tests damage that
 * entry or leave debris from an interrupted compile and expect the next engine to recover. The
 * remaining tests cover prediction: a step must not alter its input state, and outputs or metadata
 * that break the contract must give specific errors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "LSEENDTestSupport.h"
#include "Sonmark/ModelDownload/ModelFingerprint.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelFile.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"
#include "Support/Programs/CompileLockChild.h"

namespace sonmark::testing::lseend {
namespace {

namespace fs = std::filesystem;

// Seconds from 1970 to 2001-01-01.
constexpr long kReference = 978307200;

// Sets access and modification time to the same moment, given relative to 2001. A symbolic link is
// changed itself, not its target.
void setModificationTime(const fs::path& item, long secondsSince2001, long nanoseconds) {
  const timespec times[2] = {{kReference + secondsSince2001, nanoseconds}, {kReference + secondsSince2001, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << item;
}

// Lists file names in sorted order, because directory iteration has no fixed order. A folder that
// does not exist gives an empty list instead of an exception.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

using LSEENDEngineTests = LSEENDTest;

TEST_F(LSEENDEngineTests, ACompiledBundleNeverTouchesTheCache) {
  const auto descriptor = write();
  const auto engine = LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly);
  // Not even the cache folder may be created when there is nothing to compile.
  EXPECT_FALSE(fs::exists(Folders::caches() / "LS-EENDCompiledModels"));
  EXPECT_EQ(engine->model()->url(), descriptor.modelPath);
  EXPECT_EQ(engine->targetSampleRate(), 8000);
  EXPECT_DOUBLE_EQ(engine->modelFrameHz(), 10.0);
  EXPECT_EQ(engine->decodeMaxSpeakers(), 6);
  EXPECT_EQ(engine->model()->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(engine->model()->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(log.sink().contains("Loaded LS-EEND variant DIHARD III @ " + descriptor.modelPath.string()));
}

TEST_F(LSEENDEngineTests, APackageCompilesOnceIntoItsFingerprintedEntry) {
  // The second argument asks for an uncompiled package instead of a compiled bundle.
  const auto descriptor = write({}, true);
  const fs::path package = descriptor.modelPath;
  const fs::path root = Folders::caches() / "LS-EENDCompiledModels";
  // The name is worked out before the package is touched below, since the fingerprint changes with
  // it.
  const std::string entry = "ls_eend_dih3_step-" + modelFingerprint(package) + ".mlmodelc";

  const auto first = LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly);
  // The folder holds exactly the finished entry, so no lock file or staging folder may remain
  // beside it.
  EXPECT_EQ(entries(root), std::vector<fs::path>{entry});
  EXPECT_EQ(first->model()->url(), root / entry);

  // Hidden files change nothing; a second engine reuses the entry without compiling.
  std::ofstream(package / ".DS_Store") << "hidden";
  fs::create_directories(package / ".hidden");
  std::ofstream(package / ".hidden" / "x") << "hidden";
  // An unchanged modification time shows that the entry was reused and not written again.
  const auto before = fs::last_write_time(root / entry);
  const auto second = LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly);
  EXPECT_EQ(second->model()->url(), root / entry);
  EXPECT_EQ(fs::last_write_time(root / entry), before);
  EXPECT_EQ(entries(root), std::vector<fs::path>{entry});

  // A touched file makes a second entry beside the first.
  setModificationTime(mlmodel::moduleIdentity(package), 99, 0);
  const auto touched = LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly);
  // The older entry is not removed, so the cache grows by one with each changed package here.
  EXPECT_NE(touched->model()->url(), root / entry);
  EXPECT_EQ(entries(root).size(), 2u);
}

TEST_F(LSEENDEngineTests, ADamagedCompiledEntryIsRebuiltFromThePackage) {
  const auto descriptor = write({}, true);
  const fs::path root = Folders::caches() / "LS-EENDCompiledModels";
  const fs::path entry = root / ("ls_eend_dih3_step-" + modelFingerprint(descriptor.modelPath) +
                                 ".mlmodelc");
  // Fills the cache; the engine itself is not kept, since the test goes on to damage the files on
  // disk.
  LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly);
  const fs::path module = mlmodel::moduleIdentity(entry);
  const auto size = fs::file_size(module);
  // Cut short, then emptied: each time the next engine compiles the entry again and loads it.
  fs::resize_file(module, size / 2);
  EXPECT_EQ(LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly)->model()->url(), entry);
  // A return to the full size shows that the entry was compiled again and not just loaded in part.
  EXPECT_EQ(fs::file_size(module), size);
  // Leaves the entry's folder in place but empty, so finding the folder is not proof of a usable
  // model.
  for (const auto& item : fs::directory_iterator(entry)) fs::remove_all(item.path());
  EXPECT_EQ(LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly)->model()->url(), entry);
  EXPECT_EQ(fs::file_size(module), size);
  EXPECT_EQ(entries(root), std::vector<fs::path>{entry.filename()});
  const auto messages = log.sink().messages();
  // The message ends with the loader's own reason, which varies, so the test compares just the
  // beginning: rfind with position 0 matches a prefix. One message is expected for each of the two
  // kinds of damage.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& message) {
                            return message.rfind("Compiling the LS-EEND model again: the compiled model at " +
                                                     entry.string() + " does not load: ",
                                                 0) == 0;
                          }),
            2);
}

TEST_F(LSEENDEngineTests, ADeadLockHolderAndALeftoverStagingFolderDoNotBlock) {
  const auto descriptor = write({}, true);
  const fs::path root = Folders::caches() / "LS-EENDCompiledModels";
  const fs::path entry = root / ("ls_eend_dih3_step-" + modelFingerprint(descriptor.modelPath) +
                                 ".mlmodelc");
  fs::create_directories(root);
  // Imitates a compile that was interrupted: a staging folder with a partial file next to where
  // the entry belongs.
  fs::create_directories(entry.string() + ".staging.leftover");
  std::ofstream(entry.string() + ".staging.leftover/model.pt") << "partial";
  {
    // The inner block ends the holder before the engine is created, so the test covers a lock
    // whose holder is gone, not waiting for a live one.
    LockHoldingChild holder(entry.string() + ".lock", environment.root());
  }
  const auto engine = LSEENDInferenceHelper::create(descriptor, MLComputeUnits::cpuOnly);
  EXPECT_EQ(engine->model()->url(), entry);
  EXPECT_TRUE(fs::exists(entry / "coremldata.bin"));
}

TEST_F(LSEENDEngineTests, AStepLeavesItsStateUnchanged) {
  const auto engine = this->engine();
  auto state = engine->initialState();
  const std::vector<float> frame(345, 0.0f);
  // One step is taken first so that the state under test is one the model has produced, not the
  // initial one.
  state = engine->predictStep(frame, state, 1, 0).state;
  // The state holds its arrays through pointers, so a separate copy is needed to notice values
  // being overwritten in place.
  const auto before = state.copy();
  const auto output = engine->predictStep(frame, state, 1, 1);
  for (std::size_t i = 0; i < state.arrays.size(); ++i) {
    EXPECT_EQ(floatValues(*state.arrays[i]), floatValues(*before.arrays[i])) << i;
  }
  // The new state has counted two steps, while the loop above showed that the input state kept its
  // earlier values.
  EXPECT_EQ(floatValues(*output.state.arrays[1]), std::vector<float>(2, 2.0f));
  // One logit for each of the 6 slots the model decodes.
  EXPECT_EQ(output.fullLogits.size(), 6u);
}

TEST_F(LSEENDEngineTests, OutputsBreakingTheContract) {
  struct Case {
    Variant variant;
    LSEENDError::Case kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Variant::withoutTopBufferOut, LSEENDError::Case::missingFeature, "Missing CoreML feature: top_buffer_out"},
      {Variant::shortLogits, LSEENDError::Case::modelPredictionFailed,
       "LS-EEND CoreML prediction failed: full_logits holds 4 values, 6 are needed."},
      {Variant::misshapenState, LSEENDError::Case::modelPredictionFailed,
       "LS-EEND CoreML prediction failed: enc_ret_scale_out has shape [1, 3], the state enc_ret_scale has [1, 2]."},
  };
  // These models load without complaint; the fault shows when the first step checks the outputs.
  // ADD_FAILURE lets the remaining cases run, where FAIL would end the test.
  for (const auto& c : cases) {
    const auto engine = this->engine({c.variant});
    const auto state = engine->initialState();
    try {
      engine->predictStep(std::vector<float>(345, 0.0f), state, 1, 1);
      ADD_FAILURE() << c.message;
    } catch (const LSEENDError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(LSEENDEngineTests, UnreadableOrInvalidMetadata) {
  auto descriptor = write();
  // A metadata file that cannot be read fails with the file's own error, not a path error.
  const auto readFailure = [&] {
    try {
      LSEENDInferenceHelper::create(descriptor);
    } catch (const ModelFileError& error) {
      EXPECT_EQ(error.file(), descriptor.metadataPath);
      return error.reason();
    }
    ADD_FAILURE() << "created";
    return ModelFileError::Reason::unreadable;
  };
  fs::remove(descriptor.metadataPath);
  EXPECT_EQ(readFailure(), ModelFileError::Reason::missing);
  // A folder in the file's place exists but cannot be read as metadata, and it is told apart from
  // a missing file.
  fs::create_directory(descriptor.metadataPath);
  EXPECT_EQ(readFailure(), ModelFileError::Reason::notRegularFile);
  fs::remove(descriptor.metadataPath);
  auto metadata = metadataJson();
  // Valid JSON with an impossible value is refused as invalid metadata.
  metadata["hop_length"] = 0;
  std::ofstream(descriptor.metadataPath) << metadata.dump();
  try {
    LSEENDInferenceHelper::create(descriptor);
    FAIL();
  } catch (const LSEENDError& error) {
    EXPECT_EQ(error.kind(), LSEENDError::Case::invalidMetadata);
  }
  // Opening the stream replaces the previous contents. Broken JSON reaches the caller as the
  // parser's own exception, not as an LSEENDError.
  std::ofstream(descriptor.metadataPath) << "{";
  EXPECT_THROW(LSEENDInferenceHelper::create(descriptor), nlohmann::json::exception);
}

}  // namespace
}  // namespace sonmark::testing::lseend
