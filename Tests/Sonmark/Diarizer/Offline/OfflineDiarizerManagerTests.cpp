/*
 * Runs the whole offline diarizer on synthetic recordings, with small fixture models in place of
 * real ones and a fake hub in place of the download server. Recordings are built from a list of
 * turns, and expectTurns checks the result against that same list. One group of tests hands the
 * models over directly and looks at segments, files, exports and errors; the other lets the
 * manager find, download, reload or replace them and follows its steps through the captured log
 * and the files on disk.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "OfflineDiarizerTestModels.h"
#include "OfflineTestSupport.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerManager.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/Platform/FileError.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/Hub/FakeHub.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using namespace testing::offline;

// One voice speaking from `start` to `end` seconds.
struct Turn {
  // An index into kPitches, so it must be 0, 1 or 2.
  int voice;
  double start;
  double end;
};

// Voice v is a tone of its own pitch at level class v + 1, so the segmentation fixture makes it
// local speaker v.
constexpr double kPitches[] = {300, 1800, 700};

// Tones are joined back to back, and a turn's start serves only to work out its length. Turns must
// therefore begin at 0 and follow each other without gaps, or the audio would no longer match the
// times that expectTurns looks for.
std::vector<float> recording(const std::vector<Turn>& turns, int64_t sampleRate = 16000) {
  std::vector<std::vector<float>> parts;
  for (const auto& turn : turns) {
    parts.push_back(tone(kPitches[turn.voice], turn.voice + 1, turn.end - turn.start, sampleRate));
  }
  return concatenated(parts);
}

// 22 s is longer than the default 10 s window, so one speaker has to be recognised across windows.
// Each voice also returns after the other has spoken.
const std::vector<Turn> kTwoVoices = {{0, 0, 6}, {1, 6, 12}, {0, 12, 16}, {1, 16, 22}};

// The ASSERT macros return from this helper only and need it to be void; the calling test carries
// on after a failure.
void writeWav(const fs::path& path, int rate, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // With one channel a frame is a single sample, so the number of frames written equals the size
  // of the vector.
  ASSERT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size())),
            static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

// Looks only at the top level of TMPDIR, which must be set when this is called.
std::size_t temporarySources() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(std::getenv("TMPDIR"))) {
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    if (entry.path().filename().string().rfind("sonmark-streaming-", 0) == 0) ++count;
  }
  return count;
}

// Every turn is covered by one segment of its voice's speaker, within 0.1 s at both ends.
void expectTurns(const DiarizationResult& result, const std::vector<Turn>& turns) {
  const auto& segments = result.segments;
  // Each segment must start no earlier than the previous one ended, which checks time order and
  // lack of overlap together.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    EXPECT_GE(segments[i].startTimeSeconds, segments[i - 1].endTimeSeconds) << "overlap at " << i;
  }
  std::map<int, std::string> speakerOf;
  for (const auto& turn : turns) {
    // The middle of a turn is far from both boundaries, so small shifts at the ends cannot select
    // the neighbouring segment; the ends are then checked on their own.
    const double middle = (turn.start + turn.end) / 2;
    const auto found = std::find_if(segments.begin(), segments.end(), [&](const auto& s) {
      return s.startTimeSeconds <= middle && middle < s.endTimeSeconds;
    });
    // Has to stop here on failure, since found is dereferenced below.
    ASSERT_NE(found, segments.end()) << "no segment at " << middle;
    EXPECT_NEAR(found->startTimeSeconds, turn.start, 0.1);
    EXPECT_NEAR(found->endTimeSeconds, turn.end, 0.1);
    // The first turn of a voice records its speaker. For a later turn try_emplace changes nothing
    // and returns the earlier entry, so the next line compares the two.
    const auto [known, inserted] = speakerOf.try_emplace(turn.voice, found->speakerId);
    EXPECT_EQ(known->second, found->speakerId) << "voice " << turn.voice;
  }
  std::set<std::string> distinct;
  for (const auto& [voice, speaker] : speakerOf) distinct.insert(speaker);
  // The set drops duplicates, so it is smaller than the map when two voices were given the same
  // speaker.
  EXPECT_EQ(distinct.size(), speakerOf.size());
}

class OfflineDiarizerManagerTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the base URL is reset when REGISTRY_URL
  // already points to the fake hub. The destructor body runs before they are destroyed and leaves
  // no override for the next test.
  OfflineDiarizerManagerTest() { ModelRegistry::resetBaseURL(); }
  ~OfflineDiarizerManagerTest() override { ModelRegistry::resetBaseURL(); }

  // The segmentation model can be replaced to provoke a failure. The final 0.5 is the compilation
  // time that later appears in the timings.
  static OfflineDiarizerModels fixtureModels(std::shared_ptr<MLModel> segmentation = segmentationModel()) {
    return OfflineDiarizerModels(std::move(segmentation), fbankModel(), embeddingModel(), pldaModel(), unitPsi(), 0.5);
  }
  static OfflineDiarizerManager readyManager(OfflineDiarizerConfig config = {}) {
    OfflineDiarizerManager manager(std::move(config));
    manager.initialize(fixtureModels());
    return manager;
  }
  fs::path root() const { return OfflineDiarizerModels::defaultModelsDirectory(); }
  fs::path repository() const { return root() / Repo(Repo::diarizer).folderName(); }
  // installRepository creates the repository folder inside the directory it is given, hence the
  // parent path.
  void serveRepository() { installRepository(hub.repoFolder(Repo(Repo::diarizer).remotePath()).parent_path()); }

  testing::ScopedTestEnvironment environment;
  testing::ScopedLogCapture log;
  testing::ScopedEnv hfToken{"HF_TOKEN", std::nullopt};
  testing::FakeHub hub;
  // Reads the address of hub and so must be declared after it. Destruction runs in reverse, which
  // restores the variable before the hub goes away.
  testing::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
};

TEST_F(OfflineDiarizerManagerTest, TwoVoicesBecomeTwoSpeakers) {
  auto manager = readyManager();
  const auto result = manager.process(recording(kTwoVoices));
  expectTurns(result, kTwoVoices);
  ASSERT_TRUE(result.speakerDatabase.has_value());
  ASSERT_EQ(result.speakerDatabase->size(), 2u);
  for (const auto& segment : result.segments) {
    // A segment carries the embedding of its speaker from the database, so all segments of one
    // speaker share the same vector.
    EXPECT_EQ(result.speakerDatabase->at(segment.speakerId), segment.embedding);
    EXPECT_EQ(segment.embedding.size(), 256u);
  }
  EXPECT_TRUE(result.speakerDatabase->count("S1") && result.speakerDatabase->count("S2"));
  ASSERT_TRUE(result.timings.has_value());
  const auto& timings = *result.timings;
  // This is the value passed in by fixtureModels, not a measured time. Loading takes 0 because the
  // samples were already in memory.
  EXPECT_EQ(timings.modelCompilationSeconds, 0.5);
  EXPECT_EQ(timings.audioLoadingSeconds, 0.0);
  EXPECT_GT(timings.segmentationSeconds, 0.0);
  EXPECT_GT(timings.embeddingExtractionSeconds, 0.0);
  EXPECT_GT(timings.speakerClusteringSeconds, 0.0);
  EXPECT_GE(timings.postProcessingSeconds, 0.0);
  EXPECT_TRUE(log.sink().contains("Clustering will use "));
  EXPECT_TRUE(log.sink().contains("centroids (assignment histogram: ["));

  // An exact count of one gives one speaker.
  auto single = readyManager(OfflineDiarizerConfig{}.withSpeakers(int64_t{1}));
  // The same two distinct voices are forced together: the exact count overrides what the
  // clustering would find.
  const auto one = single.process(recording(kTwoVoices));
  ASSERT_FALSE(one.segments.empty());
  for (const auto& segment : one.segments) EXPECT_EQ(segment.speakerId, "S1");
}

TEST_F(OfflineDiarizerManagerTest, ThreeVoicesBecomeThreeSpeakers) {
  // Voices 0 and 2 return at 15 s and 20 s and must get their earlier speakers back, so five turns
  // still give three.
  const std::vector<Turn> turns = {{0, 0, 5}, {1, 5, 10}, {2, 10, 15}, {0, 15, 20}, {2, 20, 25}};
  auto manager = readyManager();
  const auto result = manager.process(recording(turns));
  expectTurns(result, turns);
  EXPECT_EQ(result.speakerDatabase->size(), 3u);
}

TEST_F(OfflineDiarizerManagerTest, FilesAreConvertedAndTheirTemporaryFileRemoved) {
  const auto wav = environment.root() / "two.wav";
  // Written at 44100 samples per second, so the manager has to convert the rate. Turns are given
  // in seconds and stay valid as they are.
  writeWav(wav, 44100, recording(kTwoVoices, 44100));
  auto manager = readyManager();
  const auto result = manager.process(wav);
  expectTurns(result, kTwoVoices);
  EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
  EXPECT_EQ(temporarySources(), 0u);

  // A failing run removes it too, and returns nothing.
  OfflineDiarizerConfig config;
  // The folder "missing" is never created, so the run fails when it writes the export, after the
  // audio has been converted.
  config.exportOptions.embeddingsPath = (environment.root() / "missing" / "embeddings.json").string();
  auto exporting = readyManager(config);
  EXPECT_THROW(exporting.process(wav), FileError);
  EXPECT_EQ(temporarySources(), 0u);
  EXPECT_THROW(exporting.process(environment.root() / "absent.wav"), StreamingAudioError);
}

TEST_F(OfflineDiarizerManagerTest, ExportWritesEveryEmbedding) {
  OfflineDiarizerConfig config;
  const auto path = environment.root() / "embeddings.json";
  config.exportOptions.embeddingsPath = path.string();
  auto manager = readyManager(config);
  manager.process(recording(kTwoVoices));
  const auto records = nlohmann::json::parse(std::ifstream(path));
  ASSERT_TRUE(records.is_array());
  EXPECT_FALSE(records.empty());
  // Ties the number in the log to the number of records parsed back from the file.
  EXPECT_TRUE(log.sink().contains("Exported " + std::to_string(records.size()) + " embeddings to " + path.string()));
}

TEST_F(OfflineDiarizerManagerTest, Failures) {
  // An invalid configuration fails before any model is looked for.
  OfflineDiarizerConfig invalid;
  invalid.segmentation.windowDurationSeconds = 0;
  OfflineDiarizerManager unprepared(invalid);
  EXPECT_EQ(offlineError([&] { unprepared.process(recording(kTwoVoices)); }).errorCase(),
            OfflineDiarizationError::Case::invalidConfiguration);
  // No request reached the hub, which shows that validation came before any attempt to download.
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_FALSE(unprepared.models().has_value());

  // Silence has no speech.
  auto manager = readyManager();
  EXPECT_STREQ(offlineError([&] { manager.process(silence(12)); }).what(), "No speech detected in audio");

  // A failing segmentation model ends the embedding job too, and its error comes out. An ML
  // program cannot raise on a value, so only the TorchScript form fails on the marker.
  if (testing::fixturesAreMLPrograms()) return;
  OfflineDiarizerManager raising;
  raising.initialize(fixtureModels(loadFixtureModel(segmentationFixture({.raiseOnMarker = true}))));
  auto audio = recording(kTwoVoices);
  // The marker sits at sample 351900 of 352000. Windows start every 32000 samples and span 160000,
  // so the first to contain it starts at 192000; six earlier windows go through before the
  // failure.
  audio[audio.size() - 100] = kMarkerSample;
  EXPECT_THROW(raising.process(audio), MLModelError);
  // The manager stays usable.
  EXPECT_TRUE(raising.models().has_value());
}

TEST_F(OfflineDiarizerManagerTest, TheFirstProcessPreparesTheModelsOnce) {
  // The models lie in the default directory, and the manager is given none, so process has to load
  // them itself.
  installRepository(root());
  OfflineDiarizerManager manager;
  manager.process(recording(kTwoVoices));
  EXPECT_TRUE(log.sink().contains("Offline diarizer models loaded from " + root().string()));
  EXPECT_TRUE(log.sink().contains("Segmentation model prewarmed in "));
  EXPECT_TRUE(log.sink().contains("Embedding stack prewarmed in "));
  ASSERT_TRUE(manager.models().has_value());
  EXPECT_GT(manager.models()->compilationDuration(), 0.0);
  // Cleared so that the checks below see only what the second run logs.
  log.sink().clear();
  manager.process(recording(kTwoVoices));
  EXPECT_FALSE(log.sink().contains("Loading offline diarization models"));
  manager.prepareModels();
  EXPECT_TRUE(log.sink().contains("Offline diarizer models already prepared; skipping load"));
  // The complete local repository was enough for both runs.
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(OfflineDiarizerManagerTest, AForcedReloadDeletesTheRepositoryFirst) {
  serveRepository();
  // No folder yet: nothing to delete, the models come from the hub.
  OfflineDiarizerManager manager;
  manager.prepareModels(std::nullopt, std::nullopt, true);
  ASSERT_TRUE(manager.models().has_value());
  const auto first = manager.models()->segmentationModel();

  // The hub does not serve this file, so it can disappear only if the folder is deleted and not
  // merely overwritten.
  writeText(repository() / "stale.txt", "old");
  manager.prepareModels(std::nullopt, std::nullopt, true);
  EXPECT_FALSE(fs::exists(repository() / "stale.txt"));
  // A different model object shows that the forced call loaded again instead of stopping at the
  // models already prepared.
  EXPECT_NE(manager.models()->segmentationModel(), first);
}

TEST_F(OfflineDiarizerManagerTest, AFailedLoadPurgesAndDownloadsOnce) {
  installRepository(root());
  // The local copy lacks one file while the hub serves a complete one, so the first load fails and
  // the single retry can succeed.
  fs::remove(repository() / "plda-parameters.json");
  serveRepository();
  OfflineDiarizerManager manager;
  manager.prepareModels(root());
  ASSERT_TRUE(manager.models().has_value());
  EXPECT_TRUE(log.sink().contains("Initial offline diarizer model load failed: Processing failed: PLDA parameters "
                                  "file not found in " +
                                  root().string()));
  EXPECT_TRUE(log.sink().contains("Attempting fallback download and compilation"));
  EXPECT_TRUE(log.sink().contains("s at " + root().string()));
  EXPECT_TRUE(log.sink().contains("Fallback download + compile completed in "));
  EXPECT_TRUE(fs::exists(repository() / "plda-parameters.json"));
}

TEST_F(OfflineDiarizerManagerTest, TwoFailedLoadsThrowTheSecondAndKeepEarlierModels) {
  serveRepository();
  // The file is missing on the hub as well, so the retry after the purge fails in the same way.
  fs::remove(hub.repoFolder(Repo(Repo::diarizer).remotePath()) / "plda-parameters.json");
  auto manager = readyManager();
  const auto earlier = manager.models()->segmentationModel();
  const auto error = offlineError([&] { manager.prepareModels(root(), std::nullopt, true); });
  EXPECT_EQ(error.message(), "PLDA parameters file not found in " + root().string());
  EXPECT_TRUE(log.sink().contains("Fallback offline diarizer model load failed: "));
  // Models are replaced only after a successful load, so the manager keeps working with those it
  // had.
  EXPECT_EQ(manager.models()->segmentationModel(), earlier);
}

TEST_F(OfflineDiarizerManagerTest, AFailingPrewarmOnlyLogs) {
  const auto folder = installRepository(root());
  // The bundle has to go first, so that the fixture written next takes its place. That one still
  // loads, but the prewarm run fails on it, and such a failure must not reach the caller.
  fs::remove_all(folder / "PldaRho.mlmodelc");
  testing::writeModelBundle(folder, pldaFixture({.minBatch = 2}));
  OfflineDiarizerManager manager;
  manager.prepareModels();
  EXPECT_TRUE(manager.models().has_value());
  EXPECT_TRUE(log.sink().contains("Embedding prewarm skipped: "));
}

}  // namespace
}  // namespace sonmark
