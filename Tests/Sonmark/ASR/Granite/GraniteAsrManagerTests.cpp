/*
 * Runs GraniteAsrManager from loading to text on a small bundle whose models recognise words
 * placed in synthetic audio at 1600 samples per second. A transcription picks a window and overlap
 * from the mode, cuts the audio into overlapping windows, turns each window's frame ids into timed
 * spans and joins them so that a word heard twice is written once. Models must be loaded before a
 * transcription, either from a folder or through the simulated hub. The tests also call the span
 * and window helpers directly with literal values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GraniteAsrManager.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"
#include "Support/WavFile.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace granite = testing::granite;
using Mode = GraniteAsrMode;

// Six words over three 2 s windows (starts 0, 1.5 and 3 s): the third and fifth lie in the
// overlaps [1.5, 2) and [3, 3.5), so both neighbours hear them.
const std::vector<granite::SpokenWord> kRecording = {{1, 0.3}, {2, 1.0}, {3, 1.6}, {4, 2.4}, {5, 3.1}, {6, 4.2}};
// Windows of 2 s every 1.5 s end at 2, 3.5 and 5 s, so three of them cover the recording exactly.
constexpr double kRecordingSeconds = 5.0;
const std::string kRecordingText = "orange yellow green blue indigo violet";

// Supplies the bundle folder and a way to see from outside whether the speed package was compiled,
// which the tests use as the sign that it was loaded.
class GraniteAsrManagerTest : public testing::HubTest {
 protected:
  fs::path bundle() const { return environment.root() / "granite"; }
  void writeBundle() const { granite::writeBundle(bundle()); }
  // Each call starts from the standard manifest, so earlier changes do not pile up. The bundle
  // must be written first, because opening the file does not create its folder.
  void writeManifest(const std::function<void(nlohmann::json&)>& change) const {
    auto json = granite::manifest().toJson();
    change(json);
    std::ofstream(bundle() / "granite_manifest.json", std::ios::trunc) << json.dump();
  }
  fs::path speedCache() const {
    return GraniteAsrModels::compiledArtifactsDirectory(bundle());
  }
  bool speedCompiled() const {
    // With an error code, a cache folder that does not exist is treated as empty and the answer is
    // false instead of an exception. The rfind call with position 0 is a prefix test.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(speedCache(), ignored)) {
      if (entry.path().filename().string().rfind("granite_bpe_greedy_60s_", 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(GraniteAsrManagerTest, ARecordingOfThreeWindowsReadsEachWordOnce) {
  writeBundle();
  GraniteAsrManager manager;
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(log.sink().contains("Granite NAR ASR models loaded"));
  const auto result = manager.transcribeDetailed(granite::speak(kRecording, kRecordingSeconds));
  EXPECT_EQ(result.text, kRecordingText);
  EXPECT_DOUBLE_EQ(result.durationSeconds, 5.0);
  EXPECT_EQ(result.windowSeconds, 2);
  EXPECT_EQ(result.overlapSeconds, 0.5);
  EXPECT_EQ(result.chunkCount, 3);
  EXPECT_GE(result.elapsedSeconds, 0.0);
  EXPECT_DOUBLE_EQ(result.realTimeFactor, result.elapsedSeconds / 5.0);
  ASSERT_EQ(result.overlaps.size(), 2u);
  // The word at 1.6 s lies in the overlap from 1.5 to 2 s. Both windows report one token for it,
  // yet the text above holds it once.
  EXPECT_EQ(result.overlaps[0], (GraniteOverlapDiagnostic{0, 1, 1.5, 2.0, 1, 1}));
  EXPECT_EQ(result.overlaps[1], (GraniteOverlapDiagnostic{1, 2, 3.0, 3.5, 1, 1}));
  EXPECT_TRUE(log.sink().contains("Granite transcribe start [duration=5.000000]"));
  EXPECT_TRUE(log.sink().contains("Granite chunking [window=2, overlap=0.500000, chunks=3]"));

  // The same audio as a 44.1 kHz stereo file.
  const fs::path wav = environment.root() / "recording.wav";
  // Same words at another rate and with two channels, so reading the file must mix it down and
  // resample it to give the same text.
  testing::writeWav(wav, granite::speak(kRecording, kRecordingSeconds, 44100.0), 44100, 2, SF_FORMAT_PCM_16);
  EXPECT_EQ(manager.transcribe(wav), kRecordingText);
}

TEST_F(GraniteAsrManagerTest, OnlyBlanksGiveNoTextButTheWindows) {
  writeBundle();
  GraniteAsrManager manager;
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
  // 8000 zeros last 5 s, so the window count is that of the recording above even though nothing is
  // heard.
  const auto result = manager.transcribeDetailed(std::vector<float>(8000, 0.0f));
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.chunkCount, 3);
  ASSERT_EQ(result.overlaps.size(), 2u);
  EXPECT_EQ(result.overlaps[0].leftTokenCount + result.overlaps[0].rightTokenCount, 0);
}

TEST_F(GraniteAsrManagerTest, LoadsFromTheHubIntoAnEmptyDataHome) {
  granite::writeBundle(hub.repoFolder(granite::kRepository));
  GraniteAsrManager manager;
  testing::ProgressRecorder progress;
  manager.loadModels(MLComputeUnits::cpuOnly, false, progress.handler());
  EXPECT_GT(hub.fileRequestCount(), 0u);
  EXPECT_FALSE(progress.reports().empty());
  EXPECT_TRUE(fs::exists(GraniteAsrModels::compiledArtifactsDirectory(GraniteAsrModels::defaultCacheDirectory())));
  EXPECT_EQ(manager.transcribe(granite::speak(kRecording, kRecordingSeconds)), kRecordingText);

  hub.clearRequests();
  GraniteAsrManager second;
  second.loadModels(MLComputeUnits::cpuOnly);
  // Once the bundle is cached, loading makes no request at all, not even a listing.
  EXPECT_EQ(hub.requestCount(), 0u);
  // One second of audio is shorter than a window and is still transcribed.
  EXPECT_EQ(second.transcribe(granite::speak({{4, 0.5}}, 1.0)), "blue");
}

// A span covers consecutive equal ids, and its decode id is the token id less one, as 0 is the
// blank. In {0, 5, 5, 0, 7} the 5 fills frames 1 and 2, which is 0.1 to 0.3 s, and the 7 fills
// frame 4, 0.4 to 0.5 s. A blank between two equal ids makes two spans. The valid length is held
// between 0 and the number of ids.
TEST_F(GraniteAsrManagerTest, SpansAreRunsOfEqualNonBlankIds) {
  const auto manifest = granite::manifest();  // one pooled frame: 5 / 50 = 0.1 s
  const GraniteChunkWindow atZero{0, 0, 3200, 3200, 1600};
  // This window starts at sample 1600, which is 1 s, so frame 1 is reported at 1.1 s rather than
  // 0.1 s.
  const GraniteChunkWindow atOne{4, 1600, 4800, 3200, 1600};
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    int64_t validLength;
    GraniteChunkWindow window;
    std::vector<GraniteTokenSpan> spans;
  };
  const std::vector<Case> cases = {
      {"blanks split", {0, 5, 5, 0, 7}, 5, atZero, {{5, 4, 0.1, 0.3, 0}, {7, 6, 0.4, 0.5, 0}}},
      {"same id twice", {5, 0, 5}, 3, atZero, {{5, 4, 0.0, 0.1, 0}, {5, 4, 0.2, 0.3, 0}}},
      {"one run", {5, 5}, 2, atZero, {{5, 4, 0.0, 0.2, 0}}},
      {"valid length cuts", {5, 6, 7}, 2, atZero, {{5, 4, 0.0, 0.1, 0}, {6, 5, 0.1, 0.2, 0}}},
      {"valid length beyond the ids", {5}, 9, atZero, {{5, 4, 0.0, 0.1, 0}}},
      {"no valid frames", {5, 6}, 0, atZero, {}},
      {"negative length", {5, 6}, -3, atZero, {}},
      {"window offset", {0, 3}, 2, atOne, {{3, 2, 1.1, 1.2, 4}}},
  };
  for (const auto& c : cases) {
    const auto spans = GraniteAsrManager::tokenSpans(c.ids, c.validLength, c.window, manifest);
    // Stops here on a wrong count, because the loop indexes the expected spans by the same
    // position.
    ASSERT_EQ(spans.size(), c.spans.size()) << c.name;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].tokenID, c.spans[i].tokenID) << c.name;
      EXPECT_EQ(spans[i].decodeID, c.spans[i].decodeID) << c.name;
      EXPECT_NEAR(spans[i].startSeconds, c.spans[i].startSeconds, 1e-12) << c.name;
      EXPECT_NEAR(spans[i].endSeconds, c.spans[i].endSeconds, 1e-12) << c.name;
      EXPECT_EQ(spans[i].chunkIndex, c.spans[i].chunkIndex) << c.name;
    }
  }
}

TEST_F(GraniteAsrManagerTest, ModesChooseTheirWindows) {
  const auto manifest = granite::manifest();  // default 2 s, speed 3 s, both overlapping by 0.5 s
  // Speed mode keeps the default window up to and including 300 s of audio; one sample more
  // switches it to the 3 s window. Balanced stays at 2 s for very long audio, and long-speed takes
  // 3 s even for a single second.
  EXPECT_EQ(GraniteAsrManager::windowAndOverlap(Mode::speed, 300 * 1600, manifest), std::make_pair(int64_t{2}, 0.5));
  EXPECT_EQ(GraniteAsrManager::windowAndOverlap(Mode::speed, 300 * 1600 + 1, manifest), std::make_pair(int64_t{3}, 0.5));
  EXPECT_EQ(GraniteAsrManager::windowAndOverlap(Mode::balanced, 1 << 30, manifest), std::make_pair(int64_t{2}, 0.5));
  EXPECT_EQ(GraniteAsrManager::windowAndOverlap(Mode::longSpeed, 1600, manifest), std::make_pair(int64_t{3}, 0.5));
  EXPECT_EQ(GraniteAsrMode::fromRawValue("long-speed"), GraniteAsrMode(Mode::longSpeed));
  // The raw value is the hyphenated text; the enumerator's own spelling is not accepted.
  EXPECT_FALSE(GraniteAsrMode::fromRawValue("longSpeed"));
  EXPECT_STREQ(GraniteAsrMode(Mode::speed).rawValue(), "speed");
}

TEST_F(GraniteAsrManagerTest, TheSpeedPackageIsLoadedOnDemandAndAgainAfterAnInstall) {
  writeBundle();
  GraniteAsrManager manager;
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly, /*loadSpeedModel=*/false);
  // Nothing compiled yet: the speed package waits for the first transcription that needs it.
  EXPECT_FALSE(speedCompiled());
  const auto second = granite::speak({{2, 0.4}}, 1.0);
  const auto result = manager.transcribeDetailed(second, Mode::longSpeed);
  EXPECT_EQ(result.windowSeconds, 3);
  EXPECT_EQ(result.text, "yellow");
  EXPECT_TRUE(speedCompiled());

  // Kept: a second speed transcription does not load it again.
  fs::remove_all(speedCache());
  EXPECT_EQ(manager.transcribe(second, Mode::longSpeed), "yellow");
  // Loading again would have filled the emptied cache, so its absence shows that the model in
  // memory was used.
  EXPECT_FALSE(speedCompiled());

  // A bundle without a speed model drops it; the next speed transcription loads it anew.
  manager.initialize(GraniteAsrModels::load(bundle(), MLComputeUnits::cpuOnly, false));
  EXPECT_FALSE(speedCompiled());
  EXPECT_EQ(manager.transcribe(second, Mode::longSpeed), "yellow");
  EXPECT_TRUE(speedCompiled());
}

TEST_F(GraniteAsrManagerTest, FailuresInOrder) {
  GraniteAsrManager empty;
  // The check for loaded models comes before those on the audio: neither the empty samples nor the
  // absent file is what gets reported.
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { empty.transcribe(std::vector<float>{}); }),
            "Invalid Granite model output: Granite models are not loaded");
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { empty.transcribe(environment.root() / "absent.wav"); }),
            "Invalid Granite model output: Granite models are not loaded");

  writeBundle();
  GraniteAsrManager manager;
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { manager.transcribe(std::vector<float>{}); }), "Invalid Granite audio: Audio is empty");

  // No window of 7 s exists in the bundle. Loading still succeeds, and the error appears when a
  // mode asks for that window.
  writeManifest([](auto& json) { json["speed_window_seconds"] = 7; });
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { manager.transcribe(std::vector<float>(1600, 0.0f), Mode::longSpeed); }),
            "Required Granite CoreML model not found: window 7s");

  // Rewriting from the standard manifest brings the 3 s speed window back. An overlap equal to the
  // 2 s default window would leave a step of 0, so the windows could not advance; long-speed mode
  // is not stopped by it.
  writeManifest([](auto& json) { json["default_overlap_seconds"] = 2.0; });
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { manager.transcribe(std::vector<float>(1600, 0.0f)); }),
            "Invalid Granite audio: Overlap must be smaller than window");
  // A failed transcription leaves the manager usable.
  EXPECT_EQ(manager.transcribe(std::vector<float>(1600, 0.0f), Mode::longSpeed), "");
}

TEST_F(GraniteAsrManagerTest, ModelOutputsAreReadWithinBounds) {
  writeBundle();
  const auto window = granite::manifest().windows.at("2s");
  auto model = granite::windowModel(window);
  // Every frame says id 3 and the length claims far more frames than the model has.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"bpe_token_ids": torch.zeros([1, 20]).int() + 3, "bpe_length": torch.zeros([1]).int() + 999}
)";
  testing::writeModelBundle(bundle(), model);
  GraniteAsrManager manager;
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
  // 3200 samples fill one window. The claimed 999 frames are cut to the 20 ids present, which form
  // a single run and so a single word: id 3 decodes as 2, "yellow".
  const auto result = manager.transcribeDetailed(std::vector<float>(3200, 0.1f));
  EXPECT_EQ(result.text, "yellow");

  // A token output that does not come back.
  if (testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "an ML program gives every output it declares";
  }
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"bpe_length": torch.zeros([1]).int() + 1}
)";
  // The new source no longer returns the token ids, so the description marks them as optional. The
  // model can then load and run, and the gap is found when the manager reads the outputs.
  model.description.outputs[0].isOptional = true;
  testing::writeModelBundle(bundle(), model);
  manager.loadModels(bundle(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(testing::errorText<GraniteAsrError>([&] { manager.transcribe(std::vector<float>(3200, 0.1f)); }),
            "Invalid Granite model output: Missing bpe_token_ids");
}

}  // namespace
}  // namespace sonmark
