/*
 * Checks the ways audio enters AsrManager: a file read into memory, a file converted through disk,
 * and a PCM buffer. Which of the file roads ran is told from the captured log, and the tokens are
 * compared with those the generated audio was built to contain. Failure cases check the error
 * type, that no streaming temporary file stays behind, and that a progress stream ends with the
 * error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/LongAudioTestSupport.h"
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"
#include "Sonmark/Platform/Audio/AudioFormat.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/PlatformError.h"

using namespace sonmark;
using namespace sonmark::testing::longaudio;
using sonmark::testing::ScopedEnv;
using sonmark::testing::ScopedLogCapture;
using sonmark::testing::ScopedTestEnvironment;

namespace {

// The road taken is not part of the result, so it is recognised by a log text of the conversion
// step. Rewording that message would break these tests.
bool tookDiskRoad(sonmark::testing::CapturingLogSink& sink) { return sink.contains("Streaming conversion "); }

}  // namespace

// The limit is a duration, not a sample count: 480000 / 16000 and 1440000 / 48000 are both exactly
// 30 seconds and stay in memory, while one frame more goes through disk.
TEST(AsrManagerEntryPoints, FileLengthChoosesTheRoad) {
  ScopedTestEnvironment env;
  ScopedEnv serial("SONMARK_FRONTEND_PIPELINE_MODE", "serial");
  auto manager = makeManager(speakableModels());
  struct Case {
    std::uint32_t rate;
    int64_t frames;
    bool disk;
  };
  const std::vector<Case> cases = {
      {16000, 480000, false}, {16000, 480001, true}, {48000, 1440000, false}, {48000, 1440001, true}};
  for (const auto& c : cases) {
    const auto path = env.root() / ("audio-" + std::to_string(c.rate) + "-" + std::to_string(c.frames) + ".wav");
    // The 48 kHz files are silent, so for them the road, the empty text and the duration are
    // checked instead of tokens.
    const auto samples = c.rate == 16000 ? spokenAudio(c.frames) : std::vector<float>(c.frames, 0.0f);
    writeFloatWav(path, samples, c.rate);
    // A fresh capture for each file, or the message from an earlier disk conversion would count
    // for the next one.
    ScopedLogCapture logs;
    const auto result = manager->transcribe(path, AudioSource::microphone);
    EXPECT_EQ(tookDiskRoad(logs.sink()), c.disk) << c.rate << " Hz, " << c.frames << " frames";
    if (c.rate == 16000) {
      // Both roads read the same tokens as the sample-list form.
      EXPECT_EQ(resultTokens(result), spokenTokens(c.frames)) << c.frames;
    } else {
      EXPECT_EQ(result.text, "");
      // The tolerance absorbs the extra frame of the longer file, about 0.00002 s.
      EXPECT_NEAR(result.duration, 30.0, 0.01);
    }
    EXPECT_TRUE(streamingTemporaryFiles().empty());
  }
}

// Uses the same 480001 samples that take the disk road under the default settings, so the flag
// alone accounts for the difference.
TEST(AsrManagerEntryPoints, StreamingDisabledReadsEveryFileIntoMemory) {
  ScopedTestEnvironment env;
  ASRConfig config = ASRConfig::defaultConfig();
  config.streamingEnabled = false;
  auto manager = makeManager(speakableModels(), config);
  const auto path = env.root() / "long.wav";
  writeFloatWav(path, spokenAudio(480001), 16000);
  ScopedLogCapture logs;
  const auto result = manager->transcribe(path, AudioSource::system);
  EXPECT_FALSE(tookDiskRoad(logs.sink()));
  EXPECT_EQ(resultTokens(result), spokenTokens(480001));
}

// At exactly 480000 samples transcribe would stay in memory; calling transcribeStreaming takes the
// disk road regardless of length.
TEST(AsrManagerEntryPoints, DiskRoadReportsProgressAndPrimesBothStates) {
  ScopedTestEnvironment env;
  auto manager = makeManager(speakableModels());
  const auto path = env.root() / "long.wav";
  writeFloatWav(path, spokenAudio(480000), 16000);
  // Obtained before the run, so that the initial 0.0 is among the values read afterwards.
  auto stream = manager->transcriptionProgressStream();
  const auto result = manager->transcribeStreaming(path, AudioSource::microphone);
  EXPECT_EQ(resultTokens(result), spokenTokens(480000));
  std::vector<double> values;
  while (auto value = stream.next()) values.push_back(*value);
  // Each value is a sample position over the total: 0.496 is 238080 / 480000. That position and
  // 444160 are whole multiples of 1280, 186 and 347 blocks. The loop above ends because a finished
  // stream yields an empty value.
  EXPECT_EQ(values, (std::vector<double>{0.0, 0.496, 444160.0 / 480000.0, 1.0}));
  EXPECT_TRUE(streamingTemporaryFiles().empty());
  // Both states were primed afresh: one decoder run since they were zeroed.
  for (const auto source : {AudioSource::microphone, AudioSource::system}) {
    // Only the microphone source was transcribed, yet the system state must have been reset and
    // primed as well.
    const auto state = manager->decoderState(source);
    EXPECT_EQ(state.hiddenState->doubleAt(0), 1.0);
    EXPECT_FALSE(state.lastToken.has_value());
  }
}

// The model check has to come before the conversion; otherwise a long file would be converted just
// to fail.
TEST(AsrManagerEntryPoints, StreamingWithoutModelsConvertsNothing) {
  ScopedTestEnvironment env;
  AsrManager manager;
  const auto path = env.root() / "long.wav";
  writeFloatWav(path, std::vector<float>(480001, 0.0f), 16000);
  ScopedLogCapture logs;
  try {
    manager.transcribeStreaming(path, AudioSource::microphone);
    FAIL() << "expected notInitialized";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
  }
  EXPECT_FALSE(tookDiskRoad(logs.sink()));
  EXPECT_TRUE(streamingTemporaryFiles().empty());
}

TEST(AsrManagerEntryPoints, FileShorterThanASecondIsInvalidAndLeavesNoTemporaryFile) {
  ScopedTestEnvironment env;
  auto manager = makeManager(speakableModels());
  const auto path = env.root() / "short.wav";
  // One sample short of a second at 16 kHz.
  writeFloatWav(path, std::vector<float>(15999, 0.0f), 16000);
  // Road 0 forces the disk conversion, where a temporary file may already exist when the length is
  // refused. Road 1 lets the length choose, which means memory for so short a file.
  for (int road = 0; road < 2; ++road) {
    try {
      if (road == 0) {
        manager->transcribeStreaming(path, AudioSource::microphone);
      } else {
        manager->transcribe(path, AudioSource::microphone);
      }
      FAIL() << "expected invalidAudioData";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
    }
    EXPECT_TRUE(streamingTemporaryFiles().empty());
  }
}

TEST(AsrManagerEntryPoints, DiskRoadFailureRemovesTheFileAndEndsTheProgressStream) {
  // The failure depends on a fixture model that reacts to the marker sample, which compiled
  // programs cannot do.
  if (sonmark::testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "a compiled program cannot fail on a marker input";
  }
  ScopedTestEnvironment env;
  auto manager = makeManager(modelsFailingOnMarker());
  auto samples = spokenAudio(480001);
  // Sample 470000 lies about 29.4 s in, so the failure comes late, after the progress stream has
  // started. The total of 480001 is what sends transcribe down the disk road.
  samples[470000] = 100.0f;
  const auto path = env.root() / "failing.wav";
  writeFloatWav(path, samples, 16000);
  auto stream = manager->transcriptionProgressStream();
  EXPECT_ANY_THROW(manager->transcribe(path, AudioSource::microphone));
  EXPECT_TRUE(streamingTemporaryFiles().empty());
  std::vector<double> values;
  // The stream hands over the values reported so far and then throws the transcription's own
  // error. Ending normally would leave this false and fail the test.
  bool failed = false;
  try {
    while (auto value = stream.next()) values.push_back(*value);
  } catch (const std::exception& error) {
    failed = std::string(error.what()).find("injected preprocessor failure") != std::string::npos;
  }
  EXPECT_TRUE(failed);
  // Stops here if nothing was reported, since front on an empty vector is undefined.
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), 0.0);
}

// The two entry points open the file by different means, so the same missing path surfaces as
// different exception types. Callers that catch one must not expect the other.
TEST(AsrManagerEntryPoints, MissingOrUnreadableFilesPassTheReadersErrors) {
  ScopedTestEnvironment env;
  auto manager = makeManager(speakableModels());
  EXPECT_THROW(manager->transcribe(env.root() / "missing.wav", AudioSource::microphone), PlatformException);
  EXPECT_THROW(manager->transcribeStreaming(env.root() / "missing.wav", AudioSource::microphone),
               StreamingAudioError);
  EXPECT_TRUE(streamingTemporaryFiles().empty());
}

TEST(AsrManagerEntryPoints, BufferIsConvertedAndTranscribed) {
  auto manager = makeManager(speakableModels());
  const auto samples = spokenAudio(64000);
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  // This sets the capacity; the number of valid frames is set separately once the samples have
  // been copied in.
  auto buffer = AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  const auto fromBuffer = manager->transcribe(*buffer, AudioSource::microphone);
  const auto fromSamples = manager->transcribe(std::span<const float>(samples), AudioSource::microphone);
  EXPECT_EQ(fromBuffer.text, fromSamples.text);
  EXPECT_EQ(fromBuffer.tokenTimings, fromSamples.tokenTimings);
  // Guards the comparisons above, which two empty transcripts would also satisfy.
  EXPECT_FALSE(fromBuffer.text.empty());
}
