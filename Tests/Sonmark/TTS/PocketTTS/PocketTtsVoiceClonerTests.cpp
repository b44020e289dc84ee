#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Sonmark/TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/TestEnvironment.h"
#include "Support/WavFile.h"

namespace sonmark {
namespace {

namespace fixtures = testing::pockettts;
using Cloner = PocketTtsVoiceCloner;

// Writes a mono 16-bit 440 Hz sine at half amplitude. With zero frames the loop does not run and
// the WAV holds no samples, which the empty recording case relies on.
void writeTone(const std::filesystem::path& path, int rate, std::size_t frames) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) samples[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / rate);
  testing::writeInterleavedWav(path, samples, rate, 1, SF_FORMAT_PCM_16);
}

// Searches the PATH folders in order and returns the first executable match, or an empty path. The
// end is clamped to the string's length so that the last folder, which has no colon after it, is
// still tried. For "/a::/b" the ranges are 0 to 2, 3 to 3 (empty, skipped) and 4 to 6; then start
// becomes 7, past the length 6, and the loop ends.
std::filesystem::path onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const auto end = std::min(folders.find(':', start), folders.size());
    const auto candidate = std::filesystem::path(folders.substr(start, end - start)) / program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// GoogleTest builds a new fixture object for each test, so log lines found by one test cannot come
// from another.
class VoiceClonerTest : public ::testing::Test {
 protected:
  std::shared_ptr<MLModel> encoder = testing::loadFixtureModel(fixtures::mimiEncoderFixture());
  testing::TemporaryDirectory folder;
  testing::ScopedLogCapture log;
};

TEST_F(VoiceClonerTest, DurationLimitsAndPadding) {
  // 12000 samples at 24 kHz are 0.5 s, half the minimum.
  testing::expectError<PocketTTSError>(
      [&] { Cloner::cloneVoice(std::vector<float>(12000, 0.1f), *encoder); },
      "Processing failed: Audio too short for voice cloning: 0.5s (minimum 1.0s required)");
  // One sample above the limit is refused although its length still prints as 30.0s, so the check
  // cannot rest on the rounded seconds.
  testing::expectError<PocketTTSError>(
      [&] { Cloner::cloneVoice(std::vector<float>(720001, 0.1f), *encoder); },
      "Processing failed: Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");

  // 24000 samples fill 12.5 blocks, so 960 zeros are added to reach 13 * 1920 = 24960.
  const auto second = Cloner::cloneVoice(std::vector<float>(24000, 0.25f), *encoder);
  EXPECT_EQ(second.promptLength, 13);  // 24960 padded samples
  EXPECT_EQ(second.audioPrompt.size(), 13u * 1024);
  EXPECT_EQ(second.audioPrompt[0], 0.25f);
  EXPECT_LT(second.audioPrompt.back(), 0.25f);  // the padded block holds zeros
  EXPECT_TRUE(log.sink().contains("Encoding 24960 samples (1.0s)"));
  EXPECT_TRUE(log.sink().contains("Encoded to 13 frames, using 13"));

  // Exactly 30 s is still accepted. 720000 is a multiple of 1920, so nothing is padded and the log
  // shows the count unchanged.
  const auto longest = Cloner::cloneVoice(std::vector<float>(720000, 0.1f), *encoder);
  EXPECT_EQ(longest.promptLength, 250);  // 375 frames, 250 kept
  EXPECT_TRUE(log.sink().contains("Encoding 720000 samples (30.0s)"));
}

TEST_F(VoiceClonerTest, EncoderOutputForms) {
  // 48000 samples would make only 25 blocks, yet this encoder returns 300 frames. The limit of 250
  // therefore has to apply to the encoder's output and not to the input length.
  const auto many = testing::loadFixtureModel(fixtures::mimiEncoderFixture({.threeHundredFrames = true}));
  const auto voice = Cloner::cloneVoice(std::vector<float>(48000, 0.1f), *many);
  EXPECT_EQ(voice.promptLength, 250);
  EXPECT_EQ(voice.audioPrompt.size(), 250u * 1024);
  // First value of the last kept frame. It equals the frame's index, which shows that frames are
  // cut from the end and not from the start.
  EXPECT_EQ(voice.audioPrompt[249 * 1024], 249.0f);
  EXPECT_TRUE(log.sink().contains("Encoded to 300 frames, using 250"));

  // Half-precision output must be widened to the same floats. The input 0.5 has an exact 16-bit
  // form, so exact comparison is possible.
  const auto half = testing::loadFixtureModel(fixtures::mimiEncoderFixture({.float16Conditioning = true}));
  EXPECT_EQ(Cloner::cloneVoice(std::vector<float>(38400, 0.5f), *half).audioPrompt,
            Cloner::cloneVoice(std::vector<float>(38400, 0.5f), *encoder).audioPrompt);

  // One output lacks the leading batch dimension, the other has the right shape but integer
  // values. Both must end in the same error.
  for (const char* source : {"torch.zeros([20, 1024])", "torch.zeros([1, 20, 1024]).int()"}) {
    auto odd = fixtures::mimiEncoderFixture();
    // The declared constraint is changed together with the source, so that the description agrees
    // with what the replaced forward function returns.
    odd.description.outputs[0].multiArrayConstraint = MLMultiArrayConstraint{{20, 1024}, MLMultiArrayDataType::float32, {}};
    if (std::string(source).find(".int()") != std::string::npos) {
      odd.description.outputs[0].multiArrayConstraint = MLMultiArrayConstraint{{1, 20, 1024}, MLMultiArrayDataType::int32, {}};
    }
    odd.source = std::string("\ndef forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n    return {\"conditioning\": ") +
                 source + "}\n";
    SCOPED_TRACE(source);
    const auto model = testing::loadFixtureModel(odd);
    testing::expectError<PocketTTSError>([&] { Cloner::cloneVoice(std::vector<float>(24000, 0.1f), *model); },
                                         "Processing failed: Failed to get conditioning output from encoder");
  }
}

TEST_F(VoiceClonerTest, SavedVoicesReadBack) {
  PocketTtsVoiceData voice;
  voice.promptLength = 250;
  voice.audioPrompt.resize(250 * 1024);
  // Neighbouring values differ, so a shifted or reordered read would break the comparison below.
  for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) voice.audioPrompt[i] = static_cast<float>(i) * 0.001f;
  const auto file = folder.path() / "cloned.bin";
  Cloner::saveVoice(voice, file);
  // The file is bare floats without a header: 250 * 1024 * 4 bytes = 1024000, or 1000 KB of 1024
  // bytes.
  EXPECT_EQ(std::filesystem::file_size(file), 1024000u);
  EXPECT_TRUE(log.sink().contains("Saved voice to cloned.bin (1000 KB)"));
  const auto loaded = Cloner::loadVoice(file);
  EXPECT_EQ(loaded.promptLength, 250);
  EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
  EXPECT_TRUE(log.sink().contains("Loaded voice from cloned.bin: 250 frames (1000 KB)"));

  struct Case {
    std::size_t bytes;
    std::string error;  // empty: one frame
  };
  // Sizes are judged in whole floats. 4100 bytes are 1025 floats and fail, while 4099 bytes round
  // down to 1024 floats, one frame, and load. Zero is refused with the same message although 1024
  // divides it. 1028096 / 4096 gives 251 frames, one too many.
  const Case cases[] = {
      {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
      {4100, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
      {4099, ""},
      {1028096, "Voice file too large: 251 frames (max 250)"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.bytes, '\0');
    if (c.error.empty()) {
      EXPECT_EQ(Cloner::loadVoice(file).promptLength, 1);
    } else {
      testing::expectError<PocketTTSError>([&] { Cloner::loadVoice(file); }, "Processing failed: " + c.error);
    }
  }
}

TEST_F(VoiceClonerTest, ClonesRecordings) {
  const auto empty = folder.path() / "empty.wav";
  writeTone(empty, 24000, 0);
  // The loader's own error text, prefix included, is nested inside the cloner's, hence the
  // repeated "Processing failed".
  testing::expectError<PocketTTSError>(
      [&] { Cloner::cloneVoice(empty, *encoder); },
      "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");

  const auto tone = folder.path() / "tone.wav";
  // 2 s become 48000 samples at 24 kHz, which is 25 blocks. Without resampling, 96000 samples
  // would give 50.
  writeTone(tone, 48000, 96000);  // 2 s
  EXPECT_EQ(Cloner::cloneVoice(tone, *encoder).promptLength, 25);

  const auto speech = folder.path() / "speech.wav";
  const auto program = onPath("espeak-ng");
  // Skipping leaves the test here, so the checks that need no outside program come first.
  if (program.empty()) GTEST_SKIP() << "espeak-ng is not installed";
  const auto result =
      testing::runProcess({program.string(), "-w", speech.string(), "The quick brown fox jumps over the lazy dog."});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  SF_INFO info{};
  SNDFILE* file = sf_open(speech.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  sf_close(file);
  EXPECT_EQ(info.samplerate, 22050);
  const auto resampled = Cloner::loadAudio(speech);
  const auto voice = Cloner::cloneVoice(speech, *encoder);
  // Adding 1919 before dividing rounds up to whole blocks: 48000 samples give 25, 48001 give 26.
  EXPECT_EQ(static_cast<std::size_t>(voice.promptLength), (resampled.size() + 1919) / 1920);
  // Resampling scales the frame count by 24000 / 22050; two samples of slack allow for rounding at
  // the ends.
  EXPECT_NEAR(static_cast<double>(resampled.size()), info.frames * 24000.0 / 22050.0, 2.0);
}

}  // namespace
}  // namespace sonmark
