/*
 * Checks that a model package is compiled once, stored under a name that follows its state and
 * compute units, and then reused by later loads and by other processes. The fixture writes one
 * small package into a temporary environment and hands out caches whose callbacks feed a shared
 * set of counters. Tests judge which path the cache took by those counters and by the entries left
 * in the artifacts folder. They go from naming through reuse, changed packages, failed compiles
 * and damaged entries to the lock folder that keeps two compiles of one entry apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/ModelDownload/ModelFingerprint.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/MLProgram/MLProgramConversion.h"
#include "Support/Programs/CompileLockChild.h"
#include "Support/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace sonmark;
using namespace sonmark::testing;
using namespace std::chrono_literals;

namespace {

// Counts the cache's reports.
struct Recorder {
  // Zero at the start of each test, because gtest builds a new fixture per test, but added up over
  // all caches made within one. compiled counts attempts: a compile that fails raises it without
  // raising ready.
  std::atomic<int> reused{0}, compiled{0}, ready{0}, rebuilt{0};
  // The callbacks hold a pointer to this Recorder, so it must outlive the caches that use them.
  // They are given by position, and three of the four differ little or not at all in signature, so
  // a swap could still compile.
  CompiledModelCache::Messages messages() {
    return {[this](const fs::path&) { ++reused; },
            [this](const std::string&, const fs::path&) { ++compiled; },
            [this](const fs::path&) { ++ready; },
            [this](const fs::path&, const std::string&) { ++rebuilt; }};
  }
};

class CompiledModelCacheTests : public ::testing::Test {
 protected:
  // Leaves one package, Affine, in the bundle folder. Its folder time is fixed so that tests can
  // move it and later put back exactly the same value: 1,700,000,000 s and 500,000,000 ns, or
  // 1700000000500 in milliseconds.
  void SetUp() override {
    bundle_ = environment_.root() / "bundle";
    fs::create_directories(bundle_);
    package_ = writeModelPackage(bundle_, affineFixture());
    setModificationTime(package_, 1'700'000'000, 500'000'000);
  }

  // Each call makes a separate cache, but all report to the same recorder_. A test that makes
  // several must compare counts with an earlier reading or expect the sum.
  CompiledModelCache cache(bool lock = true, bool staging = true) {
    return CompiledModelCache({"CompiledTestModels", lock, staging, recorder_.messages(), {}});
  }

  // Declared first and therefore destroyed last, after the other members.
  ScopedTestEnvironment environment_;
  Recorder recorder_;
  fs::path bundle_;
  fs::path package_;
};

}  // namespace

TEST(CompiledModelCacheNaming, Fnv1a64OfKnownTexts) {
  // The hash is written as 16 lower-case hex digits and ends the name of each artifacts folder.
  // Changing the function would send existing bundles to new folders and compile their models
  // again.
  EXPECT_EQ(CompiledModelCache::fnv1a64(""), "cbf29ce484222325");
  EXPECT_EQ(CompiledModelCache::fnv1a64("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(CompiledModelCache::fnv1a64("foobar"), "85944171f73967e8");
}

TEST(CompiledModelCacheNaming, UnitsTags) {
  // Tags become part of the entry's file name, so two kinds of units must not share one, or a
  // model compiled for one would be found for the other.
  EXPECT_STREQ(CompiledModelCache::unitsTag(MLComputeUnits::cpuOnly), "cpu");
  EXPECT_STREQ(CompiledModelCache::unitsTag(MLComputeUnits::cpuAndGPU), "gpu");
  EXPECT_STREQ(CompiledModelCache::unitsTag(MLComputeUnits::all), "all");
  EXPECT_STREQ(CompiledModelCache::unitsTag(MLComputeUnits::cpuAndNeuralEngine), "ane");
  // A value outside the named cases gets a tag of its own instead of failing.
  EXPECT_STREQ(CompiledModelCache::unitsTag(static_cast<MLComputeUnits>(7)), "unknown");
}

TEST_F(CompiledModelCacheTests, ArtifactsFolderIsKeyedByTheNormalPath) {
  const auto c = cache();
  const fs::path x = environment_.root() / "x";
  const fs::path root = c.artifactsDirectory(x / "b");
  // The leaf is the folder's last component, a dash and the hash of the whole path, here b- and
  // the hash of .../x/b.
  EXPECT_EQ(root, environment_.home() / ".cache" / "Sonmark" / "CompiledTestModels" /
                      ("b-" + CompiledModelCache::fnv1a64((x / "b").string())));
  // x/./b/../b must reduce to x/b before hashing, and the trailing slash on the next line must go
  // too; otherwise one bundle would get several artifacts folders.
  EXPECT_EQ(c.artifactsDirectory(x / "." / "b" / ".." / "b"), root);
  EXPECT_EQ(c.artifactsDirectory(fs::path((x / "b").string() + "/")), root);
  // Same last component under another parent: the hash alone keeps the two apart.
  EXPECT_NE(c.artifactsDirectory(environment_.root() / "y" / "b"), root);
  // Asking for the path creates nothing on disk.
  EXPECT_FALSE(fs::exists(root));

  // A relative path is taken from the working folder.
  EXPECT_EQ(c.artifactsDirectory("b"), c.artifactsDirectory(fs::current_path() / "b"));

  const fs::path spaced = environment_.root() / "my models";
  // The blank becomes an underscore in the readable part, while the hash is taken from the path
  // with its blank.
  EXPECT_EQ(c.artifactsDirectory(spaced).filename(), "my_models-" + CompiledModelCache::fnv1a64(spaced.string()));
  // A package-keyed cache passes its own leaf: the stem, blanks replaced, hash of the package.
  const fs::path package = bundle_ / "pre processor.mlpackage";
  // The second argument replaces the readable part; the hash still covers the full package path
  // with its extension.
  EXPECT_EQ(c.artifactsDirectory(package, "pre processor").filename(),
            "pre_processor-" + CompiledModelCache::fnv1a64(package.string()));
}

TEST_F(CompiledModelCacheTests, CompiledModelNameCarriesStemUnitsAndFingerprint) {
  const std::string fingerprint = modelFingerprint(package_);
  EXPECT_EQ(fingerprint.size(), 16u);
  // Stem, units tag and fingerprint joined by underscores. A change in any of the three gives
  // another name, which is how a stale entry is passed over without being deleted.
  EXPECT_EQ(CompiledModelCache::compiledModelName(package_, MLComputeUnits::cpuAndNeuralEngine),
            "Affine_ane_" + fingerprint + ".mlmodelc");
  const fs::path spaced = bundle_ / "my pre.mlpackage";
  fs::create_directory(spaced);
  // Blanks stay as they are here, unlike in the artifacts folder's name. The package is an empty
  // folder, and that has a fingerprint too.
  EXPECT_EQ(CompiledModelCache::compiledModelName(spaced, MLComputeUnits::cpuAndGPU),
            "my pre_gpu_" + modelFingerprint(spaced) + ".mlmodelc");
  // A missing package has no state to take a fingerprint from, so asking for its name throws.
  EXPECT_THROW(CompiledModelCache::compiledModelName(bundle_ / "none.mlpackage", MLComputeUnits::all),
               fs::filesystem_error);
}

TEST_F(CompiledModelCacheTests, CompilesOnceThenReusesAndNamesByUnits) {
  const auto c = cache();
  const fs::path root = c.artifactsDirectory(bundle_);
  // Earlier versions named an entry by the package folder's time alone: no load looks for it.
  const std::string earlier = "Affine_ane_1700000000500.mlmodelc";
  fs::create_directories(root / earlier);
  const fs::path first = c.compiledModelURL(package_, root, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(first, root / CompiledModelCache::compiledModelName(package_, MLComputeUnits::cpuAndNeuralEngine));
  EXPECT_TRUE(fs::exists(first / "coremldata.bin"));
  EXPECT_EQ(recorder_.compiled, 1);
  EXPECT_EQ(recorder_.ready, 1);
  EXPECT_NO_THROW(MLModel::load(first));

  // Same package and units: the entry is found, so reused goes up and compiled stays at 1.
  EXPECT_EQ(c.compiledModelURL(package_, root, MLComputeUnits::cpuAndNeuralEngine), first);
  EXPECT_EQ(recorder_.compiled, 1);
  EXPECT_EQ(recorder_.reused, 1);

  // Other units mean another name, so this compiles a second entry beside the first and brings
  // compiled to 2.
  const fs::path gpu = c.compiledModelURL(package_, root, MLComputeUnits::cpuAndGPU);
  // The fingerprint is a digest, so where the earlier name sorts among the others is chance.
  std::vector<std::string> expected{earlier, first.filename(), gpu.filename()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedEntries(root), expected);

  // Touching the package folder changes nothing it holds: reused.
  setModificationTime(package_, 1'700'000'001, 0);
  EXPECT_EQ(c.compiledModelURL(package_, root, MLComputeUnits::cpuAndNeuralEngine), first);
  // Still the two compiles from before, one for each kind of units.
  EXPECT_EQ(recorder_.compiled, 2);
  // A file added inside, the folder's time put back: compiled again, beside the old one.
  std::ofstream(package_ / "extra.txt") << "x";
  // Adding a file moves the folder's own time. Putting it back leaves the contents as the
  // difference, so the new compile cannot be put down to the folder time.
  setModificationTime(package_, 1'700'000'000, 500'000'000);
  EXPECT_NE(c.compiledModelURL(package_, root, MLComputeUnits::cpuAndNeuralEngine), first);
  EXPECT_EQ(recorder_.compiled, 3);
  // The earlier-named folder, the first entry, the GPU entry and the one just compiled.
  EXPECT_EQ(sortedEntries(root).size(), 4u);  // no lock or staging folder left
}

TEST_F(CompiledModelCacheTests, APackageChangedInPlaceIsCompiledAgain) {
  // An ML program package as the hub serves it, and the network that subtracts its bias, whose
  // files have the same names and sizes.
  const fs::path package = writeMLProgramPackage(environment_.root() / "program", affineFixture());
  ASSERT_TRUE(fs::exists(package / "Data" / "com.apple.CoreML" / "model.mlmodel"));
  FixtureModel changedModel = affineFixture();
  // One character is swapped for another, so the source keeps its length; the check below confirms
  // that the written files keep theirs.
  const std::size_t plus = changedModel.source.find("+ self.bias");
  ASSERT_NE(plus, std::string::npos);
  changedModel.source[plus] = '-';
  const fs::path changed = writeMLProgramPackage(environment_.root() / "changed", changedModel);
  // Maps each file's path inside the package to its size. Relative keys let two packages in
  // different folders be compared.
  const auto filesOf = [](const fs::path& package) {
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& item : fs::recursive_directory_iterator(package)) {
      if (item.is_regular_file()) sizes[item.path().lexically_relative(package).string()] = item.file_size();
    }
    return sizes;
  };
  // Precondition of the test: were a name or size to differ, the cache could notice the change by
  // that alone.
  ASSERT_EQ(filesOf(changed), filesOf(package));

  const auto c = cache();
  const fs::path root = c.artifactsDirectory(package.parent_path());
  // Works out the entry name anew on each call, so a changed fingerprint leads to a new entry.
  // Running the model on four ones then shows which program was really loaded, which the counters
  // cannot.
  const auto y = [&] {
    const fs::path compiled = root / CompiledModelCache::compiledModelName(package, MLComputeUnits::cpuOnly);
    const auto model = c.loadCompiledModel(package, compiled, {});
    return floatValues(*predict(*model, {{"x", floatArray({1, 4}, {1, 1, 1, 1})}}).at("y"));
  };
  // Each file rewritten where it stands (the same inode) and the folders' times put back; when
  // `keepFileTimes`, the files' own times too, as cp -p or an archive would leave them, so that
  // only their change times tell the two programs apart.
  const auto replaceInPlace = [&](const fs::path& from, bool keepFileTimes) {
    // Taken before the first write, since writing alters the times to be put back. The package
    // folder is added by hand because the recursive iterator does not yield its own starting
    // point.
    std::map<fs::path, struct stat> before;
    for (const auto& item : fs::recursive_directory_iterator(package)) ::lstat(item.path().c_str(), &before[item.path()]);
    ::lstat(package.c_str(), &before[package]);
    for (const auto& [relative, size] : filesOf(from)) {
      std::ifstream in(from / relative, std::ios::binary);
      // Opening with both in and out neither truncates nor creates the file. As the sizes are
      // equal, the new bytes cover the old ones completely. The temporary stream closes at the end
      // of the statement, so the data is written before the times are reset.
      std::ofstream(package / relative, std::ios::binary | std::ios::in | std::ios::out) << in.rdbuf();
    }
    for (const auto& [item, info] : before) {
      if (S_ISDIR(info.st_mode) || keepFileTimes) setModificationTime(item, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    }
    // Confirms that the rewrite left inode, size and restored times as they were. A failed ASSERT
    // here returns from the lambda, not from the test.
    for (const auto& [item, info] : before) {
      struct stat now {};
      ::lstat(item.c_str(), &now);
      ASSERT_EQ(now.st_ino, info.st_ino) << item;
      ASSERT_EQ(now.st_size, info.st_size) << item;
      if (S_ISDIR(info.st_mode) || keepFileTimes) {
        ASSERT_EQ(now.st_mtim.tv_sec, info.st_mtim.tv_sec) << item;
        ASSERT_EQ(now.st_mtim.tv_nsec, info.st_mtim.tv_nsec) << item;
      }
    }
  };

  // With an input of ones the two results lie around 1, 2, 3 and 4: adding a bias of 0.5 gives 1.5
  // for the first element and subtracting it gives 0.5.
  const std::vector<float> original = {1.5f, 2.5f, 3.5f, 4.5f};
  const std::vector<float> subtracted = {0.5f, 1.5f, 2.5f, 3.5f};
  EXPECT_EQ(y(), original);
  EXPECT_EQ(y(), original);
  EXPECT_EQ(recorder_.compiled, 1);

  const fs::path kept = environment_.root() / "kept";
  // The copy must be made before the first replacement overwrites the original bytes.
  fs::copy(package, kept, fs::copy_options::recursive);
  replaceInPlace(changed, false);
  EXPECT_EQ(y(), subtracted);
  EXPECT_EQ(recorder_.compiled, 2);
  // Puts the first program's bytes back, yet a third compile follows. The fingerprint thus covers
  // more than contents, and an entry for equal bytes is not found again.
  replaceInPlace(kept, true);
  EXPECT_EQ(y(), original);
  EXPECT_EQ(recorder_.compiled, 3);
  // One entry per compile: replaced ones stay in the folder.
  EXPECT_EQ(sortedEntries(root).size(), 3u);
}

TEST_F(CompiledModelCacheTests, MissingPackageFailsBeforeAnyLock) {
  const auto c = cache();
  const fs::path root = c.artifactsDirectory(bundle_);
  EXPECT_THROW(c.compiledModelURL(bundle_ / "none.mlpackage", root, MLComputeUnits::all), fs::filesystem_error);
  // The artifacts folder itself is made before the package is found missing, but nothing is left
  // in it.
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(sortedEntries(root).empty());
  EXPECT_EQ(recorder_.compiled, 0);
}

TEST_F(CompiledModelCacheTests, FailedCompileLeavesNeitherLockNorModel) {
  // Runs once with lock and staging and once with neither. The recorder is shared, so ready must
  // stay at 0 over both rounds.
  for (const bool staging : {true, false}) {
    const auto c = cache(staging, staging);
    const fs::path broken = bundle_ / "Broken.mlpackage";
    fs::create_directories(broken);
    // A lone brace is not complete JSON, so the package exists and can be named but cannot be
    // compiled.
    std::ofstream(broken / "model.json") << "{";
    const fs::path root = c.artifactsDirectory(bundle_);
    EXPECT_ANY_THROW(c.compiledModelURL(broken, root, MLComputeUnits::all));
    // Covers the lock, the staging folder and a half-written entry at once. A leftover entry would
    // be taken for a finished model on the next call.
    EXPECT_TRUE(sortedEntries(root).empty()) << staging;
    EXPECT_EQ(recorder_.ready, 0);
  }
}

TEST_F(CompiledModelCacheTests, WithoutLockAndStagingCopiesStraightToTheName) {
  const auto c = cache(false, false);
  const fs::path root = c.artifactsDirectory(bundle_);
  // Ignored without the lock step.
  fs::create_directories(root / (CompiledModelCache::compiledModelName(package_, MLComputeUnits::cpuOnly) + ".lock"));
  const fs::path compiled = c.compiledModelURL(package_, root, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(fs::exists(compiled / "model.pt"));
  EXPECT_EQ(recorder_.compiled, 1);
}

TEST_F(CompiledModelCacheTests, NamedEntryForCachesWithNamesOfTheirOwn) {
  // The artifacts name is empty because the caller passes the full path of the entry and no
  // artifacts folder is asked for.
  const CompiledModelCache c({"", false, false, recorder_.messages(), {}});
  // The test does not create the folders above the entry; the call has to.
  const fs::path entry = environment_.root() / "cache" / "Own" / "Affine-0123456789abcdef.mlmodelc";
  EXPECT_EQ(c.compiledModel(package_, entry), entry);
  EXPECT_EQ(c.compiledModel(package_, entry), entry);
  EXPECT_EQ(recorder_.compiled, 1);
  EXPECT_EQ(recorder_.reused, 1);
  EXPECT_TRUE(fs::exists(entry / "coremldata.bin"));
}

TEST_F(CompiledModelCacheTests, ADamagedCompiledModelIsRebuiltOnceFromItsPackage) {
  // The name serves both as the failure message and as part of the cache folder's name.
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Damage> damages = {
      {"model.pt cut short", [](const fs::path& compiled) { fs::resize_file(compiled / "model.pt", 64); }},
      {"folder emptied",
       [](const fs::path& compiled) {
         // The folder itself stays, so a check that the entry exists still succeeds and the damage
         // shows on loading.
         for (const auto& entry : fs::directory_iterator(compiled)) fs::remove_all(entry.path());
       }},
      // What the load throws for this one comes from deep in it, and is the load's error all the same.
      {"a program whose const cannot take its reshape",
       [](const fs::path& compiled) {
         // The old files go first, so that the bundle written below is all the load finds. It is
         // well formed, but its four values cannot take a shape of three.
         for (const auto& entry : fs::directory_iterator(compiled)) fs::remove_all(entry.path());
         bundle::CompiledBundleContents contents;
         contents.modelMil = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [4]> x) {
            tensor<fp32, [4]> c = const()[name = string("c"), val = tensor<fp32, [4]>([1, 2, 3, 4])];
            tensor<fp32, [3]> y = reshape(x = c, shape = tensor<int32, [1]>([3]))[name = string("y")];
        } -> (y);
}
)";
         // The declared shapes agree with the program, four values in and three out.
         contents.description.inputs = {bundle::arrayFeature("x", coreml::ArrayDataType::float32, {4})};
         contents.description.outputs = {bundle::arrayFeature("y", coreml::ArrayDataType::float32, {3})};
         bundle::writeCompiledBundle(compiled, contents);
       }},
  };
  for (const bool lockAndStaging : {true, false}) {
    for (const auto& damage : damages) {
      const auto c = cache(lockAndStaging, lockAndStaging);
      // Each pair of damage and mode gets its own folder, so each round starts without an entry
      // and its first load compiles.
      const fs::path folder = environment_.root() / "cache" / (std::string(damage.name) + (lockAndStaging ? " staged" : ""));
      const fs::path compiled = folder / "Affine-entry.mlmodelc";
      ASSERT_NE(c.loadCompiledModel(package_, compiled, {}), nullptr);
      // The counter runs on through all rounds, so the rebuild is measured against this reading.
      const int compiles = recorder_.compiled;
      damage.apply(compiled);
      // Shows that the damage really makes a plain load fail; otherwise the next load would
      // succeed without a rebuild and prove nothing.
      EXPECT_THROW(MLModel::load(compiled), MLModelError) << damage.name;

      EXPECT_NE(c.loadCompiledModel(package_, compiled, {}), nullptr) << damage.name;
      EXPECT_EQ(recorder_.compiled, compiles + 1) << damage.name;
      EXPECT_NO_THROW(MLModel::load(compiled)) << damage.name;
      // The rebuilt entry has taken the damaged one's place under the same name, with no lock or
      // staging folder beside it.
      EXPECT_EQ(sortedEntries(folder), std::vector<std::string>{compiled.filename()}) << damage.name;
    }
  }
  // Three kinds of damage in two modes, one rebuild each.
  EXPECT_EQ(recorder_.rebuilt, 6);
}

TEST_F(CompiledModelCacheTests, ARebuildIsTriedOnce) {
  const auto c = cache();
  const fs::path compiled = environment_.root() / "cache" / "Affine-entry.mlmodelc";
  c.loadCompiledModel(package_, compiled, {});
  fs::resize_file(compiled / "model.pt", 64);
  // The package itself no longer compiles: one attempt, and its error.
  fs::resize_file(package_ / "model.pt", 64);
  EXPECT_THROW(c.loadCompiledModel(package_, compiled, {}), MLModelError);
  // The first load and the failed rebuild. A third would mean the rebuild was tried again.
  EXPECT_EQ(recorder_.compiled, 2);
  EXPECT_EQ(recorder_.rebuilt, 1);
  // The damaged entry is gone although nothing could replace it, so a later load starts with a
  // compile.
  EXPECT_FALSE(fs::exists(compiled));
}

TEST_F(CompiledModelCacheTests, WaiterTakesTheModelPlacedWhileItWaited) {
  const auto c = cache();
  const fs::path root = c.artifactsDirectory(bundle_);
  fs::create_directories(root);
  // The holder's lock must be this path with .lock added, as that is the folder the cache waits
  // on.
  const fs::path compiled = root / CompiledModelCache::compiledModelName(package_, MLComputeUnits::all);
  fs::path placed;
  // Set once the lock is held. Without it the main thread could get the lock first and compile the
  // model itself.
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    CompiledModelLock lock(compiled.string() + ".lock");
    holding = true;
    // Gives the main thread time to reach the lock and wait there.
    std::this_thread::sleep_for(300ms);
    placed = compileModel(package_);
    // Moved into place while the lock is still held; the lock's destructor frees it when the
    // lambda ends. The waiter must therefore look for the entry again after getting the lock.
    fs::rename(placed, compiled);
  });
  while (!holding) std::this_thread::yield();
  EXPECT_EQ(c.compiledModelURL(package_, root, MLComputeUnits::all), compiled);
  // Joined before placed is read, since the other thread writes it. The rename took the model out
  // of its temporary folder, whose remains are then removed.
  holder.join();
  fs::remove_all(placed.parent_path());
  // A model found after waiting is reported neither as reused nor as compiled or ready.
  EXPECT_EQ(recorder_.compiled + recorder_.reused + recorder_.ready, 0);
  EXPECT_EQ(sortedEntries(root), std::vector<std::string>{compiled.filename()});
}

TEST_F(CompiledModelCacheTests, StaleLocksAreTakenOver) {
  const fs::path lockFolder = environment_.root() / "m.lock";
  // An old lock is taken over even when its owner (this process) still runs.
  fs::create_directory(lockFolder);
  std::ofstream(lockFolder / CompiledModelLock::ownerFile) << ::getpid() << "\n";
  // One hour back. The owner is alive, so age alone must be what lets the lock be taken over.
  setModificationTime(lockFolder, std::time(nullptr) - 3600, 0);
  {
    CompiledModelLock lock(lockFolder);
    EXPECT_EQ(std::stoi([&] {
                std::ifstream in(lockFolder / CompiledModelLock::ownerFile);
                return std::string(std::istreambuf_iterator<char>(in), {});
              }()),
              ::getpid());
  }
  // Leaving the scope removes the whole lock folder, owner file included.
  EXPECT_FALSE(fs::exists(lockFolder));

  // A fresh lock of a live owner is waited for, up to the limit.
  CompiledModelLock held(lockFolder);
  CompiledModelLockOptions options;
  // Keeps the test short: the lock is held to the end of the test, so the second request must run
  // into the limit.
  options.waitLimit = 300ms;
  try {
    CompiledModelLock second(lockFolder, options);
    FAIL() << "the second lock was granted";
  } catch (const CompiledModelCacheError& error) {
    EXPECT_EQ(std::string(error.what()), "Timed out waiting for the compile lock at " + lockFolder.string());
  }
  // Giving up must not remove the lock, which still belongs to the first holder.
  EXPECT_TRUE(fs::exists(lockFolder));
}

TEST_F(CompiledModelCacheTests, LockCreationFailureIsThrown) {
  // The parent folder does not exist, so the lock folder cannot be made. This must come out as a
  // file system error and not be taken for a lock held by someone else.
  EXPECT_THROW(CompiledModelLock(environment_.root() / "no" / "parent.lock"), fs::filesystem_error);
}

TEST_F(CompiledModelCacheTests, DeadOwnersLockIsTakenOver) {
  const auto c = cache();
  const fs::path root = c.artifactsDirectory(bundle_);
  fs::create_directories(root);
  const fs::path compiled = root / CompiledModelCache::compiledModelName(package_, MLComputeUnits::cpuAndNeuralEngine);
  const fs::path lockFolder = compiled.string() + ".lock";
  {
    // Another process takes the lock, because a dead owner cannot be acted out with this process's
    // own id.
    LockHoldingChild holder(lockFolder, environment_.root());
    EXPECT_TRUE(fs::exists(lockFolder / CompiledModelLock::ownerFile));
    // Killed while it holds the lock, so the lock folder stays behind, as the check after this
    // block confirms.
    holder.kill();
  }
  EXPECT_TRUE(fs::exists(lockFolder));
  // The lock was made moments ago, so age does not free it; the owner's death does.
  EXPECT_EQ(c.compiledModelURL(package_, root, MLComputeUnits::cpuAndNeuralEngine), compiled);
  EXPECT_EQ(recorder_.compiled, 1);
  EXPECT_EQ(sortedEntries(root), std::vector<std::string>{compiled.filename()});
}

TEST_F(CompiledModelCacheTests, TwoProcessesCompileOnce) {
  const auto c = cache();
  const fs::path root = c.artifactsDirectory(bundle_);
  ProcessResult child;
  // The child is started from a thread so that both processes work on the same entry at about the
  // same time. Which one gets there first is left open.
  std::thread other([&] { child = runCompileChild("CompiledTestModels", package_, root); });
  c.compiledModelURL(package_, root, MLComputeUnits::cpuAndNeuralEngine);
  // Must come before child is read, and before the fatal check below: returning with the thread
  // unjoined would end the whole program.
  other.join();
  ASSERT_EQ(child.exitStatus, 0) << child.standardOutput << child.standardError;
  // The comparison counts as 0 or 1, so the sum is 1 when exactly one side compiled: 1 + 0 if this
  // process did, 0 + 1 if the child did.
  EXPECT_EQ(recorder_.compiled + (child.standardOutput == "compiled=1\n"), 1);
  EXPECT_EQ(sortedEntries(root), std::vector<std::string>{CompiledModelCache::compiledModelName(
                                     package_, MLComputeUnits::cpuAndNeuralEngine)});
}
