/*
 * Checks how the voice activity manager cuts audio into 4096-sample chunks, carries model state
 * between them and loads its model through a cache folder. The fixture model is predictable: its
 * probability is the mean of the chunk, its hidden state grows by one per step, and its cell state
 * repeats the context it was given, so expected values can be worked out by hand. Files and
 * buffers are first converted to samples, which then become chunk results and finally segments.
 * The loading tests share a local hub, and a bundle must be published there before a load can
 * succeed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Support/WavFile.h"
#include "VadTestSupport.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using testing::fixtureManager;
using testing::TemporaryDirectory;
using testing::vad::speakLevels;

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

// Returns the message of the VadError that body throws. If nothing is thrown, it records a failure
// and returns an empty string, so the caller carries on; an exception of another type is not
// caught here.
std::string vadErrorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const VadError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no VadError";
  return {};
}

// GoogleTest builds a new fixture object for each test, so the folder and captured log start
// fresh. The capture is already active when a test body creates its manager, which is how the
// initialization message can be found.
class VadManagerTest : public ::testing::Test {
 protected:
  TemporaryDirectory folder;
  testing::ScopedLogCapture log;
};

TEST_F(VadManagerTest, ChunksAreNormalisedToTheModelInput) {
  auto manager = fixtureManager(folder);
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_TRUE(log.sink().contains("VAD initialized with provided model"));

  // Empty audio gives an empty result list, unlike an empty chunk passed to processChunk, which
  // still yields one result with probability 0.
  EXPECT_TRUE(manager->processAudioSamples({}).empty());

  // 4097 samples: the second chunk is one sample repeated.
  auto samples = constant(4096, 0.25f);
  samples.push_back(0.75f);
  const auto two = manager->processAudioSamples(samples);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FLOAT_EQ(two[0].probability, 0.25f);
  EXPECT_FLOAT_EQ(two[1].probability, 0.75f);

  // A short chunk is extended with its last sample, which also fills the next context.
  std::vector<float> shortChunk(100, 0.0f);
  // Only index 99 is non-zero, so padding repeats it 3996 times. With the original that makes 3997
  // samples of 0.5, which is the 4096 - 99 in the expected mean.
  shortChunk.back() = 0.5f;
  const auto padded = manager->processChunk(shortChunk);
  EXPECT_FLOAT_EQ(padded.probability, (4096 - 99) * 0.5f / 4096);
  EXPECT_EQ(padded.outputState.context, constant(64, 0.5f));

  // A long chunk is cut to its first 4096 samples.
  auto longChunk = constant(4096, 0.5f);
  longChunk.insert(longChunk.end(), 904, 1.0f);
  // Index 4095 is the last sample kept from the 5000. Its distinct value shows that the next
  // context is taken from the end of the cut chunk, not from the discarded 1.0 samples.
  longChunk[4095] = 0.25f;
  const auto cut = manager->processChunk(longChunk);
  EXPECT_FLOAT_EQ(cut.probability, (4095 * 0.5f + 0.25f) / 4096);
  EXPECT_EQ(cut.outputState.context.back(), 0.25f);

  // Empty chunks are judged as silence.
  EXPECT_EQ(manager->processChunk({}).probability, 0.0f);
}

TEST_F(VadManagerTest, StateAndContextCarryBetweenSteps) {
  auto manager = fixtureManager(folder);
  std::vector<float> samples = speakLevels({0.1f, 0.2f, 0.3f});
  const auto results = manager->processAudioSamples(samples);
  ASSERT_EQ(results.size(), 3u);
  // The hidden state counts the steps; the cell state echoes the context each step was given.
  EXPECT_EQ(results[2].outputState.hiddenState, constant(128, 3.0f));
  // Only the first 64 of the 128 cell values hold the echoed context. The third step was given the
  // end of the second chunk, hence 0.2, while its own output context is already 0.3.
  std::vector<float> echoed(results[2].outputState.cellState.begin(), results[2].outputState.cellState.begin() + 64);
  EXPECT_EQ(echoed, constant(64, 0.2f));
  EXPECT_EQ(results[0].outputState.cellState, constant(128, 0.0f));
  EXPECT_EQ(results[2].outputState.context, constant(64, 0.3f));

  // No input state is the initial state; a given one is used as it is.
  const auto fresh = manager->processChunk(constant(4096, 0.4f));
  EXPECT_EQ(fresh.outputState.hiddenState, constant(128, 1.0f));
  EXPECT_EQ(manager->processChunk(constant(4096, 0.4f), VadState::initial()).outputState, fresh.outputState);
  const auto next = manager->processChunk(constant(4096, 0.4f), fresh.outputState);
  EXPECT_EQ(next.outputState.hiddenState, constant(128, 2.0f));
  EXPECT_EQ(std::vector<float>(next.outputState.cellState.begin(), next.outputState.cellState.begin() + 64),
            constant(64, 0.4f));

  // Short states are zero-extended, long ones cut.
  const VadState odd{constant(3, 5.0f), constant(200, 1.0f), constant(10, 0.5f)};
  // The step adds one to the hidden state, so the three given values go from 5 to 6 and the
  // zero-filled rest becomes 1. The incoming cell values do not survive, because the fixture
  // overwrites them with the context: ten values of 0.5, then zeros.
  const auto oddResult = manager->processChunk(constant(4096, 0.0f), odd);
  std::vector<float> expectedHidden = constant(128, 1.0f);
  std::fill(expectedHidden.begin(), expectedHidden.begin() + 3, 6.0f);
  EXPECT_EQ(oddResult.outputState.hiddenState, expectedHidden);
  std::vector<float> expectedCell = constant(128, 0.0f);
  std::fill(expectedCell.begin(), expectedCell.begin() + 10, 0.5f);
  EXPECT_EQ(oddResult.outputState.cellState, expectedCell);
}

TEST_F(VadManagerTest, ThresholdIsInclusive) {
  auto manager = fixtureManager(folder, VadConfig{0.5f, false, MLComputeUnits::cpuOnly});
  // The mean of 4096 samples of 0.5 is exactly representable in binary floating point, so this
  // compares true equality with the threshold and not a value beside it.
  EXPECT_TRUE(manager->processChunk(constant(4096, 0.5f)).isVoiceActive);
  EXPECT_FALSE(manager->processChunk(constant(4096, 0.25f)).isVoiceActive);
  EXPECT_EQ(manager->currentConfig().defaultThreshold, 0.5f);
  EXPECT_EQ(manager->config().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(VadManagerTest, DecoratedOutputNamesAreFound) {
  // The probability must be located although the output name carries mixed case and a numeric
  // suffix.
  auto manager = fixtureManager(folder, {}, {.probabilityOutput = "Final_VAD_Output_0"});
  EXPECT_FLOAT_EQ(manager->processChunk(constant(4096, 0.625f)).probability, 0.625f);
}

TEST_F(VadManagerTest, FailuresNameTheirCause) {
  VadManager empty;
  EXPECT_FALSE(empty.isAvailable());
  EXPECT_EQ(vadErrorText([&] { empty.processChunk(constant(4096, 0.5f)); }), "VAD system not initialized");
  EXPECT_EQ(vadErrorText([&] { empty.processAudioSamples(constant(10, 0.5f)); }), "VAD system not initialized");
  EXPECT_EQ(vadErrorText([&] { empty.processStreamingChunk(constant(10, 0.5f), VadManager::makeStreamState()); }),
            "VAD system not initialized");
  // Empty audio returns before the model is required, so even a manager without a model does not
  // throw here.
  EXPECT_TRUE(empty.processAudioSamples({}).empty());

  // No output of this model has a name the manager accepts. The lookup throws first, and its full
  // text then becomes the message of a second error, which is why the prefix appears twice in the
  // expected string.
  auto missing = fixtureManager(folder, {}, {.probabilityOutput = "speech_probability"});
  EXPECT_EQ(vadErrorText([&] { missing->processChunk(constant(4096, 0.5f)); }),
            "Model processing failed: Model processing failed: No VAD output");
  const auto errors = log.sink().entries();
  std::vector<std::string> errorLines;
  for (const auto& entry : errors) {
    // The exact comparison below also shows that the earlier "not initialized" failures logged no
    // errors under this category.
    if (entry.category == "VadManager" && entry.type == LogSink::Type::error) errorLines.push_back(entry.message);
  }
  EXPECT_EQ(errorLines, (std::vector<std::string>{"No vad output found",
                                                  "Model processing failed: Model processing failed: No VAD output"}));

  // Apple's converter is not given a network that reads a value into Python (the marker check).
  if (testing::fixtureForm() == testing::FixtureForm::converter) return;
  TemporaryDirectory other;
  auto raising = fixtureManager(other, {}, {.raiseOnMarker = true});
  // An ML program cannot raise on a value, so only the TorchScript form fails on the marker.
  if (!testing::fixturesAreMLPrograms()) {
    auto samples = speakLevels({0.5f, 0.5f});
    // Sample 5000 is index 904 of the second chunk, so the first chunk succeeds before the
    // failure. The call still throws as a whole and hands back no partial results.
    samples[5000] = testing::vad::kMarkerSample;
    try {
      raising->processAudioSamples(samples);
      ADD_FAILURE() << "no error";
    } catch (const VadError& error) {
      EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
      EXPECT_NE(error.message().find("marker sample in the chunk"), std::string::npos) << error.message();
    }
  }
  // The same manager must work again after a failed call, so an error may not leave it unusable.
  EXPECT_EQ(raising->processAudioSamples(speakLevels({0.5f})).size(), 1u);
}

TEST_F(VadManagerTest, FilesAndBuffersAreConvertedFirst) {
  auto manager = fixtureManager(folder);
  std::vector<float> levels(40, 0.1f);
  // Speech fills chunks 5-14 and 25-32. The ten silent chunks between them last 40960 samples, or
  // 2.56 s, long enough to split the pattern into two segments.
  std::fill(levels.begin() + 5, levels.begin() + 15, 0.9f);
  std::fill(levels.begin() + 25, levels.begin() + 33, 0.9f);
  const auto original = speakLevels(levels);
  const auto expected = manager->segmentSpeech(original);
  ASSERT_EQ(expected.size(), 2u);

  // The same pattern at 44.1 kHz in two channels: 40 chunks of 4096 samples are 451584 frames.
  std::vector<float> stereo;
  for (std::size_t n = 0; n < 451584; ++n) {
    // Maps a 44.1 kHz frame to its 16 kHz chunk. Multiplying first keeps the integer division
    // precise: the last frame, 451583, maps to sample 163839 and chunk 39, the last valid index.
    const float level = levels[n * 16000 / 44100 / 4096];
    stereo.push_back(level);
    stereo.push_back(level);
  }
  const fs::path file = folder.path() / "pattern.wav";
  testing::writeInterleavedWav(file, stereo, 44100, 2);
  const auto results = manager->process(file);
  ASSERT_EQ(results.size(), 40u);
  // The length of the original audio is passed so that both segmentations share the same end
  // limit, whatever small length difference resampling leaves.
  const auto segments = manager->segmentSpeech(results, static_cast<int64_t>(original.size()));
  ASSERT_EQ(segments.size(), expected.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The tolerance is four samples at 16 kHz, or 0.25 ms, far below the 256 ms of one chunk, so a
    // shift by a whole chunk would fail.
    EXPECT_NEAR(segments[i].startTime, expected[i].startTime, 4.0 / 16000) << i;
    EXPECT_NEAR(segments[i].endTime, expected[i].endTime, 4.0 / 16000) << i;
  }

  auto buffer = AudioPCMBuffer::make(*AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, false), 8192);
  ASSERT_NE(buffer, nullptr);
  // Capacity and valid length are set separately. A length of 8192 frames gives exactly the two
  // chunks expected below.
  buffer->setFrameLength(8192);
  std::fill(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + 8192, 0.75f);
  const auto fromBuffer = manager->process(*buffer);
  ASSERT_EQ(fromBuffer.size(), 2u);
  EXPECT_FLOAT_EQ(fromBuffer[1].probability, 0.75f);

  EXPECT_THROW(manager->process(folder.path() / "missing.wav"), std::exception);
}

// Loading through the catalogue.

class VadLoadingTest : public testing::HubTest {
 protected:
  void publish() { testing::writeModelBundle(hub.repoFolder(testing::vad::kRepoId), testing::vad::vadFixture()); }
  fs::path base() const { return environment.root() / "base"; }
  // This path must match the layout the loader creates below the base folder, since tests both
  // look for downloads here and plant broken files in it.
  fs::path cachedBundle() const {
    return base() / "Models" / "silero-vad-coreml" / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  }
};

TEST_F(VadLoadingTest, DownloadsLoadsAndUsesTheDefaultFolder) {
  publish();
  auto manager = VadManager::load({}, base());
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_TRUE(fs::exists(cachedBundle() / "coremldata.bin"));
  EXPECT_FLOAT_EQ(manager->processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);
  EXPECT_TRUE(log.sink().contains("VAD model loaded successfully"));
  EXPECT_TRUE(log.sink().contains("VAD system initialized in "));

  // The default folder lies inside the test environment's own home, so the second load fills a
  // separate cache from the one under base().
  EXPECT_EQ(VadManager::getDefaultBaseDirectory(), environment.root() / "home/.local/share" / "Sonmark");
  auto defaulted = VadManager::load();
  EXPECT_TRUE(fs::exists(VadManager::getDefaultBaseDirectory() / "Models" / "silero-vad-coreml"));
  EXPECT_TRUE(defaulted->isAvailable());
}

TEST_F(VadLoadingTest, ABrokenCacheIsDeletedAndDownloadedOnce) {
  publish();
  fs::create_directories(cachedBundle());
  // The planted bundle has a model.json but no coremldata.bin, so the first load fails and its log
  // line names the absent file.
  std::ofstream(cachedBundle() / "model.json") << "{}";
  std::ofstream(base() / "Models" / "silero-vad-coreml" / "stale.txt") << "old";

  auto manager = VadManager::load({}, base());
  EXPECT_TRUE(manager->isAvailable());
  // The unrelated file sits beside the bundle, so its disappearance proves that the whole
  // repository folder was deleted and not just the bundle.
  EXPECT_FALSE(fs::exists(base() / "Models" / "silero-vad-coreml" / "stale.txt"));
  std::vector<std::string> retryLines;
  for (const auto& entry : log.sink().entries()) {
    if (entry.category != "DownloadUtils") continue;
    if (entry.message.rfind("First load failed: ", 0) == 0 || entry.message == "Deleting cache and re-downloading\u2026") {
      retryLines.push_back(entry.message);
    }
  }
  // One failure line and one deletion line mean a single retry. A loop that retried more often
  // would leave further pairs.
  ASSERT_EQ(retryLines.size(), 2u);
  EXPECT_NE(retryLines[0].find("coremldata.bin"), std::string::npos) << retryLines[0];
  EXPECT_EQ(retryLines[1], "Deleting cache and re-downloading\u2026");
  EXPECT_GT(hub.fileRequestCount(), 0u);
}

TEST_F(VadLoadingTest, TheSecondFailureIsPassedOn) {
  // Nothing published: both attempts fail to find the repository.
  EXPECT_THROW(VadManager::load({}, base()), DownloadUtils::HuggingFaceDownloadError);
  // The log line proves that the retry did run before the error reached the caller.
  EXPECT_TRUE(log.sink().contains("Deleting cache and re-downloading\u2026"));
}

}  // namespace
}  // namespace sonmark
