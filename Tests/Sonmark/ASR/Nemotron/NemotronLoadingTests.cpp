/*
 * Covers how NemotronStreamingAsrManager turns a folder into a loaded set of models: which models
 * each layout yields, how packages are compiled into a cache and reused, and what a failed load
 * leaves behind. Tests that alter a set work in a folder of their own under a scoped environment.
 * For the compile lock, a forked child holds the lock folder while a loader in this process has to
 * wait for it or take it over. The hub tests count requests to tell a download from a load out of
 * the local cache.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "NemotronTestSupport.h"
#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/ModelDownload/ModelFingerprint.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Layout = testing::nemotron::Layout;
using testing::nemotron::copyModelSet;
using testing::nemotron::modelSet;
using testing::nemotron::processingFailure;

// Sets the access and modification times alike, and follows a symbolic link because the flags are
// 0. ASSERT needs a void function and returns from this helper alone, so the calling test runs on
// after a failure.
void setModificationTime(const fs::path& item, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, 0), 0);
}

// The manager shares this object with the caller, so a test can see changes that loading makes to
// it.
std::shared_ptr<MLModelConfiguration> units(MLComputeUnits computeUnits) {
  auto configuration = std::make_shared<MLModelConfiguration>();
  configuration->computeUnits = computeUnits;
  return configuration;
}

// A folder that cannot be opened gives an empty list, because the iterator then equals the end.
// Sorting is needed since directory order is unspecified.
std::vector<fs::path> entriesOf(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

class NemotronLoadingTest : public ::testing::Test {
 protected:
  testing::ScopedTestEnvironment environment;
  testing::ScopedLogCapture log;
};

TEST_F(NemotronLoadingTest, EveryLayoutLoadsItsModels) {
  // The flags say which optional models must be present; split stands for both encoderInit and
  // encoderStep, which come as a pair.
  struct Row {
    Layout layout;
    NemotronModelLayout expected;
    bool split;
    bool joint;
    bool jointDecision;
  };
  for (const Row& row : {Row{Layout::legacy, NemotronModelLayout::legacy, false, true, false},
                         Row{Layout::legacyDefault, NemotronModelLayout::legacy, false, true, false},
                         Row{Layout::single, NemotronModelLayout::singleEncoder, false, true, true},
                         Row{Layout::split, NemotronModelLayout::splitEncoder, true, false, true},
                         Row{Layout::offline, NemotronModelLayout::offlineEncoder, false, true, false},
                         Row{Layout::stateful, NemotronModelLayout::singleEncoder, false, false, true}}) {
    SCOPED_TRACE(testing::nemotron::setName(row.layout));
    NemotronStreamingAsrManager manager(units(MLComputeUnits::cpuOnly), std::nullopt);
    manager.loadModels(modelSet(row.layout));
    const auto models = manager.models();
    EXPECT_EQ(manager.config().modelLayout, row.expected);
    EXPECT_NE(models.preprocessor, nullptr);
    ASSERT_NE(models.encoder, nullptr);
    EXPECT_NE(models.decoder, nullptr);
    EXPECT_EQ(models.encoderInit != nullptr, row.split);
    EXPECT_EQ(models.encoderStep != nullptr, row.split);
    if (row.split) {
      // In the split layout encoder is the same object as encoderInit, which keeps encoder
      // non-null in every layout.
      EXPECT_EQ(models.encoder, models.encoderInit);
    }
    EXPECT_EQ(models.joint != nullptr, row.joint);
    EXPECT_EQ(models.jointDecision != nullptr, row.jointDecision);
    EXPECT_EQ(manager.getPartialTranscript(), "");
  }
  // The capture spans all the loads above, so each text needs to have been logged by just one of
  // them.
  EXPECT_TRUE(log.sink().contains("Loaded config: 160ms chunks, 16 mel frames"));
  EXPECT_TRUE(log.sink().contains("Nemotron models loaded successfully (160ms shift, 160ms window)."));
  EXPECT_TRUE(log.sink().contains("Nemotron models loaded successfully (1120ms shift, 1120ms window)."));
}

TEST_F(NemotronLoadingTest, PackagesAreCompiledOnceAndCompiledBundlesComeFirst) {
  const fs::path folder = environment.root() / "single";
  copyModelSet(Layout::single, folder);
  const fs::path package = folder / "decoder.mlpackage";
  setModificationTime(package, 1'700'000'000, 500'000'000);
  const fs::path artifacts = NemotronStreamingAsrManager::compiledArtifactsDirectory(package);
  EXPECT_EQ(artifacts.parent_path(), Folders::caches() / "Sonmark" / "CompiledNemotronModels");
  // The hash covers the full path of the package, so packages of the same name in different
  // folders get separate artifact folders.
  EXPECT_EQ(artifacts.filename(), "decoder-" + CompiledModelCache::fnv1a64(folder.string() + "/decoder.mlpackage"));

  NemotronStreamingAsrManager first(nullptr, std::nullopt);
  first.loadModels(folder);
  // A compiled name is made of the package's stem, a tag for the compute units and the
  // fingerprint. Without a configuration the manager uses cpuAndNeuralEngine, whose tag is "ane".
  const fs::path compiled = artifacts / ("decoder_ane_" + modelFingerprint(package) + ".mlmodelc");
  EXPECT_EQ(first.models().decoder->url(), compiled);
  // The model is the sole entry, so neither a lock folder nor a half-built bundle stays behind.
  EXPECT_EQ(entriesOf(artifacts), std::vector<fs::path>{compiled});
  // Taken from the cache the second time: a marker left inside shows it was not rebuilt.
  std::ofstream(compiled / "marker") << "kept";
  NemotronStreamingAsrManager second(nullptr, std::nullopt);
  second.loadModels(folder);
  EXPECT_EQ(second.models().decoder->url(), compiled);
  EXPECT_TRUE(fs::exists(compiled / "marker"));

  // Other compute units get a model of their own.
  NemotronStreamingAsrManager cpu(units(MLComputeUnits::cpuOnly), std::nullopt);
  cpu.loadModels(folder);
  // Same artifact folder and same fingerprint; the tag alone keeps the two models apart.
  EXPECT_EQ(cpu.models().decoder->url(), artifacts / ("decoder_cpu_" + modelFingerprint(package) + ".mlmodelc"));

  // A compiled sibling wins over the package: nothing is compiled.
  fs::remove_all(Folders::caches());
  testing::writeModelBundle(folder, testing::nemotron::decoderFixture(testing::nemotron::geometry(Layout::single)));
  NemotronStreamingAsrManager sibling(nullptr, std::nullopt);
  sibling.loadModels(folder);
  EXPECT_EQ(sibling.models().decoder->url(), folder / "decoder.mlmodelc");
  // The caches were removed before this load, so the folder would be back if any package had been
  // compiled.
  EXPECT_FALSE(fs::exists(Folders::caches() / "Sonmark" / "CompiledNemotronModels"));
}

TEST_F(NemotronLoadingTest, BlanksStayInTheCompiledNameAndBecomeUnderscoresInTheFolder) {
  const fs::path folder = environment.root() / "with blanks";
  fs::create_directories(folder);
  const fs::path package =
      testing::writeModelPackage(folder, testing::nemotron::decoderFixture(testing::nemotron::geometry(Layout::single)));
  const fs::path named = folder / "my decoder.mlpackage";
  fs::rename(package, named);
  setModificationTime(named, 1'700'000'000, 500'000'000);
  // This call compiles as well as naming the result: the module identity is expected to exist
  // right after it.
  const fs::path compiled = NemotronStreamingAsrManager::compiledModelURL(named, MLComputeUnits::all);
  EXPECT_EQ(compiled.filename(), "my decoder_all_" + modelFingerprint(named) + ".mlmodelc");
  EXPECT_EQ(compiled.parent_path().filename().string().rfind("my_decoder-", 0), 0u);
  EXPECT_TRUE(fs::exists(mlmodel::moduleIdentity(compiled)));
}

TEST_F(NemotronLoadingTest, MissingFilesAreNamed) {
  const fs::path folder = environment.root() / "single";
  copyModelSet(Layout::single, folder);
  fs::remove_all(folder / "decoder.mlpackage");
  NemotronStreamingAsrManager manager(nullptr, std::nullopt);
  EXPECT_EQ(processingFailure([&] { manager.loadModels(folder); }),
            "Missing model file: decoder.mlmodelc or decoder.mlpackage");

  const fs::path split = environment.root() / "split";
  copyModelSet(Layout::split, split);
  fs::remove_all(split / "joint_decision.mlmodelc");
  // The split set has no logits joint, so removing joint_decision leaves it with neither kind.
  EXPECT_EQ(processingFailure([&] { manager.loadModels(split); }), "Missing model file: joint or joint_decision");
  // Two loads have failed on this manager by now, and neither has left a model in it.
  EXPECT_EQ(manager.models().preprocessor, nullptr);
}

TEST_F(NemotronLoadingTest, ReloadsReplaceEveryModelOrNothing) {
  auto manager = testing::nemotron::loadedManager(Layout::single);
  const auto before = manager->models();
  const auto config = manager->config();

  // A folder without any joint fails even though the loaded set has one, and changes nothing.
  const fs::path split = environment.root() / "split";
  copyModelSet(Layout::split, split);
  fs::remove_all(split / "joint_decision.mlmodelc");
  EXPECT_EQ(processingFailure([&] { manager->loadModels(split); }), "Missing model file: joint or joint_decision");
  // A failure after every model loaded (the tokenizer) changes nothing either.
  const fs::path offline = environment.root() / "offline";
  copyModelSet(Layout::offline, offline);
  // Valid JSON, but an array, which the tokenizer does not accept.
  std::ofstream(offline / "tokenizer.json") << "[]";
  EXPECT_ANY_THROW(manager->loadModels(offline));
  EXPECT_EQ(manager->config(), config);
  // These compare pointers: the manager must still hold the very same objects, not equal ones
  // loaded again.
  EXPECT_EQ(manager->models().encoder, before.encoder);
  EXPECT_EQ(manager->models().jointDecision, before.jointDecision);
  // A successful offline load would have moved the units to cpuAndGPU, so this shows that the move
  // is held back too when the load fails.
  EXPECT_EQ(manager->mlConfiguration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);

  // A successful reload leaves no model of the old set behind.
  manager->loadModels(modelSet(Layout::split));
  const auto after = manager->models();
  // The single set had both joints and the split set has one, so a logits joint carried over would
  // show here.
  EXPECT_EQ(after.joint, nullptr);
  EXPECT_NE(after.jointDecision, before.jointDecision);
  EXPECT_NE(after.encoderStep, nullptr);
  EXPECT_EQ(manager->config().modelLayout, NemotronModelLayout::splitEncoder);
}

TEST_F(NemotronLoadingTest, TheOfflineLayoutMovesFromTheNeuralEngineToTheGpu) {
  auto shared = units(MLComputeUnits::cpuAndNeuralEngine);
  NemotronStreamingAsrManager manager(shared, std::nullopt);
  manager.loadModels(modelSet(Layout::offline));
  // The change is made in the caller's own configuration object, not in a private copy.
  EXPECT_EQ(shared->computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(manager.models().decoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  // The message speaks of the encoder, yet the decoder and the preprocessor get the new units as
  // well.
  EXPECT_EQ(manager.models().preprocessor->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(log.sink().contains("Nemotron offline layout -> routing encoder to cpuAndGPU (ANE-hostile graph)"));

  auto cpu = units(MLComputeUnits::cpuOnly);
  NemotronStreamingAsrManager other(cpu, std::nullopt);
  other.loadModels(modelSet(Layout::offline));
  EXPECT_EQ(cpu->computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(NemotronLoadingTest, AFolderWithoutMetadataKeepsTheHeldConfiguration) {
  NemotronStreamingAsrManager manager(nullptr, std::nullopt);
  manager.loadModels(modelSet(Layout::legacyDefault));
  EXPECT_EQ(manager.config(), NemotronStreamingConfig());
  manager.loadModels(modelSet(Layout::legacy));
  EXPECT_EQ(manager.config().chunkMs, 160);
  // The tiny legacy set again, now without its metadata: the 160 ms geometry stays.
  const fs::path folder = environment.root() / "legacy";
  copyModelSet(Layout::legacy, folder);
  fs::remove(folder / "metadata.json");
  // Missing metadata does not bring the defaults back, so the result depends on what this manager
  // loaded before.
  manager.loadModels(folder);
  EXPECT_EQ(manager.config().chunkMs, 160);
}

// A child process that takes the compile lock the way CompiledModelLock does (the folder, then
// "owner" holding its pid) and holds it until killed. Everything it needs is made before the
// fork, so the child only makes system calls.
pid_t forkLockHolder(const fs::path& lockFolder) {
  const std::string folder = lockFolder.string();
  const std::string pending = folder + "/owner.pending";
  const std::string owner = (lockFolder / CompiledModelLock::ownerFile).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // mkdir fails if the folder already exists, so creating it is what claims the lock.
    if (::mkdir(folder.c_str(), 0755) != 0) ::_exit(1);
    char digits[24];
    int length = 0;
    // The pid is written out by hand because formatted printing is not safe in a child forked from
    // a process with threads. Digits come out last first: pid 4207 gives "7024", is turned round
    // to "4207" and, with the newline, makes 5 bytes.
    for (long value = ::getpid(); value > 0; value /= 10) digits[length++] = static_cast<char>('0' + value % 10);
    char text[25];
    for (int i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
    text[length] = '\n';
    const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(length + 1)) != length + 1) ::_exit(1);
    ::close(fd);
    // Renaming is atomic, so a reader sees either no owner file or one with the whole pid.
    if (::rename(pending.c_str(), owner.c_str()) != 0) ::_exit(1);
    // pause returns after a handled signal, hence the loop. The child must never return from here,
    // or it would run the rest of the tests as a second process.
    for (;;) ::pause();
  }
  while (!fs::exists(owner)) std::this_thread::sleep_for(5ms);
  // The owner file exists by now, so the caller starts with a complete lock.
  return pid;
}

// SIGKILL gives the child no chance to clean up, so its lock folder stays. Waiting for it matters:
// until it is reaped, its pid still belongs to an existing process and the owner would look alive.
void stopChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class NemotronCompileLockTest : public NemotronLoadingTest {
 protected:
  void SetUp() override {
    folder = environment.root() / "stateful";
    copyModelSet(Layout::stateful, folder);
    package = folder / "encoder.mlpackage";
    const fs::path artifacts = NemotronStreamingAsrManager::compiledArtifactsDirectory(package);
    // The holder's mkdir creates one level only, so the parent has to be there first.
    fs::create_directories(artifacts);
    // Must be the name the loader will work out itself, or the two would use different locks. It
    // contains the package's fingerprint, so the package has to stay unchanged after this, and the
    // units are those of a manager without a configuration.
    compiled = artifacts / CompiledModelCache::compiledModelName(package, MLComputeUnits::cpuAndNeuralEngine);
    lockFolder = compiled.string() + ".lock";
  }

  fs::path folder, package, compiled, lockFolder;
};

TEST_F(NemotronCompileLockTest, ALiveLockIsWaitedForAndItsModelReused) {
  // The lock is taken before the loader thread starts, so the loader cannot get in first.
  const pid_t holder = forkLockHolder(lockFolder);
  NemotronStreamingAsrManager manager(nullptr, std::nullopt);
  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    manager.loadModels(folder);
    loaded = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(loaded.load()) << "the loader did not wait for the lock";
  // The holder finishes: its model stands at the name, then its lock goes.
  const fs::path placed = compileModel(package);
  // The marker tells the holder's model from one the loader might have compiled itself.
  std::ofstream(placed / "placed-by-holder") << "1";
  // The model has to stand at its name before the lock goes; in the other order the loader could
  // wake, find nothing and compile.
  fs::rename(placed, compiled);
  fs::remove_all(placed.parent_path());
  fs::remove_all(lockFolder);
  // The holder is stopped after the join, so its pid is alive during the whole wait and the loader
  // cannot treat the lock as abandoned.
  loader.join();
  stopChild(holder);
  ASSERT_NE(manager.models().encoder, nullptr);
  EXPECT_EQ(manager.models().encoder->url(), compiled);
  EXPECT_TRUE(fs::exists(compiled / "placed-by-holder"));
  EXPECT_FALSE(fs::exists(lockFolder));
}

TEST_F(NemotronCompileLockTest, ADeadOwnersLockIsTakenOver) {
  // Leaves a lock folder whose owner file names a process that is gone.
  stopChild(forkLockHolder(lockFolder));
  ASSERT_TRUE(fs::exists(lockFolder));
  NemotronStreamingAsrManager manager(nullptr, std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  manager.loadModels(folder);
  // The bound makes sure the dead owner is noticed, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(manager.models().encoder->url(), compiled);
  EXPECT_TRUE(fs::exists(mlmodel::moduleIdentity(compiled)));
  EXPECT_FALSE(fs::exists(lockFolder));
}

class NemotronHubTest : public testing::HubTest {
 protected:
  static constexpr const char* kRepo = "Kestrane/nemotron-speech-streaming-en-0.6b-coreml";
  // Each chunk size has its own folder, so sets of different sizes never mix.
  static fs::path cacheFolder(const char* size) { return Folders::applicationSupport() / "Sonmark" / "Models" / "nemotron-streaming" / size; }
};

TEST_F(NemotronHubTest, DownloadsOnlyWithoutTheEightBitEncoder) {
  testing::nemotron::writeModelSet(hub.repoFolder(kRepo) / "nemotron_coreml_1120ms", Layout::legacy);
  testing::nemotron::writeModelSet(hub.repoFolder(kRepo) / "nemotron_coreml_560ms", Layout::legacy);

  // No chunk size asked for: the 1120 ms repository.
  NemotronStreamingAsrManager standard(nullptr, std::nullopt);
  standard.loadModels();
  EXPECT_GT(hub.requestCount("nemotron_coreml_1120ms"), 0u);
  EXPECT_EQ(hub.requestCount("nemotron_coreml_560ms"), 0u);
  EXPECT_TRUE(fs::exists(cacheFolder("1120ms") / "encoder" / "encoder_int8.mlmodelc"));

  hub.clearRequests();
  NemotronStreamingAsrManager small(nullptr, NemotronChunkSize::ms560);
  small.loadModels();
  EXPECT_GT(hub.requestCount("nemotron_coreml_560ms"), 0u);
  EXPECT_EQ(hub.requestCount("nemotron_coreml_1120ms"), 0u);
  // The settings come from the downloaded files, not from the size asked for: the 560 ms folder
  // holds the tiny legacy set, whose metadata says 160.
  EXPECT_EQ(small.config().chunkMs, 160);

  // With the encoder in place nothing is asked for, even when other files are missing.
  hub.clearRequests();
  // The load below still succeeds, since a new manager without metadata falls back on its default
  // configuration.
  fs::remove(cacheFolder("560ms") / "metadata.json");
  NemotronStreamingAsrManager again(nullptr, NemotronChunkSize::ms560);
  again.loadModels();
  EXPECT_EQ(hub.requests().size(), 0u);
}

}  // namespace
}  // namespace sonmark
