/*
 * Runs the manager end to end on small fixture models that answer "Hello world" to a tone and
 * "quiet" to silence. One loaded manager is shared by the main suite, and run() reads the prompt
 * length and token count back from the timing line in the log, since transcribe returns just the
 * text. The tests cover prompt arithmetic, cache and token limits, refused input, failed loads and
 * parallel calls. A second suite swaps in models with wrong outputs and compares the error texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrManager.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/ASR/Qwen3Fixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace qwen3 = testing::qwen3;
using Language = Qwen3AsrConfig::Language;
using Mel = Qwen3AsrManager::MelSpectrogram;

// The counts stay at -1 when no timing line was logged, which cannot be mistaken for a real count
// of 0.
struct Transcription {
  std::string text;
  int64_t prompt = -1;
  int64_t decoded = -1;
};

// The manager and its model folder are loaded once for the suite, so tests must not reload or
// otherwise change the shared manager; a test that needs to do so makes its own.
class Qwen3AsrManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TemporaryDirectory();
    qwen3::writeModelFolder(folder_->path());
    manager_ = new Qwen3AsrManager();
    manager_->loadModels(folder_->path(), MLComputeUnits::cpuOnly);
  }
  static void TearDownTestSuite() {
    // The manager goes before the folder, so the model files outlive the object that loaded them.
    delete manager_;
    delete folder_;
  }

  static Qwen3AsrManager& manager() { return *manager_; }
  static const fs::path& folder() { return folder_->path(); }

  // The transcript with the prompt length and token count of the timing line.
  template <class Transcribe>
  Transcription run(Transcribe&& transcribe) {
    // Clearing first keeps the timing line of an earlier transcription from being taken for this
    // one. It also drops messages logged before, so a test must check those before calling run().
    log.sink().clear();
    // The braces set the text alone; both counts keep their default of -1 until a timing line
    // matches.
    Transcription result{transcribe()};
    // The whole message has to match, so a change to the wording or order of the timing line
    // leaves both counts at -1. It is static so that the pattern is compiled once per
    // instantiation.
    static const std::regex timing(R"(^Timing: audio=\S+ embed=\S+ gen=\S+ total=\S+ prompt=(\d+) decoded=(\d+)$)");
    for (const auto& message : log.sink().messages()) {
      std::smatch match;
      if (std::regex_match(message, match, timing)) {
        result.prompt = std::stoll(match[1]);
        result.decoded = std::stoll(match[2]);
      }
    }
    return result;
  }

  // 128 rows of `frames` values at a level the fixture encoder reads as loud.
  static Mel loudMel(std::size_t frames) { return Mel(128, std::vector<float>(frames, 0.5f)); }

  // A member of the fixture object, so each test starts with its own capture, unlike the shared
  // manager.
  testing::ScopedLogCapture log;

 private:
  static inline testing::TemporaryDirectory* folder_ = nullptr;
  static inline Qwen3AsrManager* manager_ = nullptr;
};

TEST_F(Qwen3AsrManagerTest, ToneReadsHelloWorldAndSilenceTheOtherWordEveryTime) {
  const auto tone = qwen3::tone(1.0);
  const auto silence = qwen3::silence(1.0);
  // The second pass shows that a result does not depend on what the manager transcribed just
  // before.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(manager().transcribe(tone), "Hello world");
    EXPECT_EQ(manager().transcribe(silence), "quiet");
  }
}

TEST_F(Qwen3AsrManagerTest, PromptLengthFollowsTheAudioFramesAndTheLanguage) {
  struct Case {
    const char* name;
    std::function<std::string()> transcribe;
    int64_t prompt;
  };
  const auto second = qwen3::tone(1.0);
  const auto half = qwen3::tone(0.5);
  const auto hop = qwen3::tone(0.01);
  // Without a language the prompt is 15 ids plus one per audio frame: 13 + 15 = 28, 7 + 15 = 22
  // and 1 + 15 = 16. A language adds its task ids: 28 + 8 = 36 for English and 28 + 9 = 37 for
  // Cantonese. The three ways of asking for English must give the same length.
  const std::vector<Case> cases = {
      {"1 s: 13 frames", [&] { return manager().transcribe(second); }, 28},
      {"1 s in English", [&] { return manager().transcribe(second, std::optional<Language>(Language::english)); }, 36},
      {"\"English\"", [&] { return manager().transcribe(second, std::optional<std::string>("English")); }, 36},
      {"\"en\"", [&] { return manager().transcribe(second, std::optional<std::string>("en")); }, 36},
      {"Cantonese: nine task ids", [&] { return manager().transcribe(second, std::optional<Language>(Language::cantonese)); }, 37},
      {"0.5 s: 7 frames", [&] { return manager().transcribe(half); }, 22},
      {"160 samples: 1 frame", [&] { return manager().transcribe(hop); }, 16},
  };
  for (const auto& c : cases) {
    const Transcription result = run(c.transcribe);
    EXPECT_EQ(result.prompt, c.prompt) << c.name;
    EXPECT_EQ(result.text, "Hello world") << c.name;
    // Three tokens for two words: the text-start token is counted, the end token is not.
    EXPECT_EQ(result.decoded, 3) << c.name;
  }
}

TEST_F(Qwen3AsrManagerTest, UnknownLanguageIsLoggedAndIgnored) {
  const Transcription result = run([&] { return manager().transcribe(qwen3::tone(1.0), std::optional<std::string>("xx")); });
  // The same 28 as without a language, so no task ids were added for "xx".
  EXPECT_EQ(result.prompt, 28);
  EXPECT_EQ(result.text, "Hello world");
  bool logged = false;
  for (const auto& entry : log.sink().entries()) {
    logged = logged || (entry.type == LogSink::Type::error && entry.category == "Qwen3AsrManager" &&
                        entry.subsystem == "Sonmark" &&
                        entry.message == "Unknown language 'xx', using automatic detection");
  }
  EXPECT_TRUE(logged);
}

TEST_F(Qwen3AsrManagerTest, TheCacheBoundsPromptAndTokens) {
  // 38 s: 494 frames, L = 509, room for three tokens.
  const Transcription fits = run([&] { return manager().transcribe(loudMel(3800), std::nullopt); });
  // 3800 mel columns make 38 s at 13 frames per second: 38 × 13 + 15 = 509, and 512 - 509 leaves
  // exactly the three tokens that the answer needs.
  EXPECT_EQ(fits.prompt, 509);
  EXPECT_EQ(fits.decoded, 3);
  EXPECT_EQ(fits.text, "Hello world");
  // One second more gives 39 × 13 + 15 = 522, which is over 512 and refused before any token comes
  // out.
  EXPECT_EQ(testing::errorText<Qwen3AsrError>([&] { manager().transcribe(loudMel(3900), std::nullopt); }),
            "Generation failed: Prompt length 522 exceeds cache capacity 512");
}

TEST_F(Qwen3AsrManagerTest, TokenBudgetAndEndTokens) {
  const auto tone = qwen3::tone(1.0);
  // One token: only the prefill's, the text-start token.
  const Transcription one = run([&] { return manager().transcribe(tone, std::optional<std::string>(), 1); });
  EXPECT_EQ(one.decoded, 1);
  EXPECT_EQ(one.text, "");
  // The text-start token uses up one of the two, which leaves room for a single word.
  EXPECT_EQ(manager().transcribe(tone, std::optional<std::string>(), 2), "Hello");
  EXPECT_EQ(testing::errorText<Qwen3AsrError>([&] { manager().transcribe(tone, std::optional<std::string>(), 0); }),
            "Generation failed: maxNewTokens must be at least 1, got 0");

  // No audio frames: the decoder answers the end token first.
  const Transcription none = run([&] { return manager().transcribe(Mel(128), std::nullopt); });
  EXPECT_EQ(none.prompt, 15);
  EXPECT_EQ(none.decoded, 0);
  EXPECT_EQ(none.text, "");
  const Transcription noneEnglish = run([&] { return manager().transcribe(Mel(), std::optional<std::string>("en")); });
  EXPECT_EQ(noneEnglish.prompt, 23);
  EXPECT_EQ(noneEnglish.text, "");
}

TEST_F(Qwen3AsrManagerTest, RefusesWhatItCannotRead) {
  // 159 samples at 16000 per second, one short of the 160 samples that still give a frame in the
  // prompt length test.
  EXPECT_EQ(testing::errorText<Qwen3AsrError>([&] { manager().transcribe(qwen3::tone(159.0 / 16000.0)); }),
            "Generation failed: Audio too short to extract mel spectrogram");
  EXPECT_EQ(testing::errorText<Qwen3AsrError>([&] { manager().transcribe(Mel(127, std::vector<float>(100, 0.5f)), std::nullopt); }),
            "Generation failed: Mel spectrogram must have 128 rows");

  Qwen3AsrManager empty;
  // Short audio is reported even with no models loaded, so the audio check comes before the model
  // check. The 160-sample tone in the last line passes the first and fails the second.
  EXPECT_EQ(testing::errorText<Qwen3AsrError>([&] { empty.transcribe(qwen3::tone(159.0 / 16000.0)); }),
            "Generation failed: Audio too short to extract mel spectrogram");
  EXPECT_EQ(testing::errorText<Qwen3AsrError>([&] { empty.transcribe(qwen3::tone(0.01)); }), "Generation failed: Models not loaded");
}

TEST_F(Qwen3AsrManagerTest, AFailedLoadKeepsThePreviousBundle) {
  Qwen3AsrManager local;
  local.loadModels(folder(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(log.sink().contains("Qwen3-ASR models (2-model pipeline) loaded successfully"));
  testing::TemporaryDirectory emptyFolder;
  EXPECT_THROW(local.loadModels(emptyFolder.path()), Qwen3AsrError);
  // The failed load must leave the earlier models usable, so new ones may replace them only once
  // loading has succeeded.
  EXPECT_EQ(local.transcribe(qwen3::tone(1.0)), "Hello world");
}

TEST_F(Qwen3AsrManagerTest, OverlappingTranscriptionsKeepTheirOwnState) {
  const auto tone = qwen3::tone(1.0);
  const auto silence = qwen3::silence(1.0);
  // Declared after the audio vectors that the tasks refer to. Futures from std::async wait for
  // their task when destroyed, so on an early exit the tasks end before the audio is freed.
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop variable changes while the tasks run; the audio is
    // shared by reference and only read.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return manager().transcribe(i % 2 == 0 ? std::span<const float>(tone) : std::span<const float>(silence));
    }));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[i].get(), i % 2 == 0 ? "Hello world" : "quiet") << i;
}

// Models whose outputs break the contract.
class Qwen3AsrManagerContractTest : public ::testing::Test {
 protected:
  // Writes a complete, working model folder and then puts the replacement over one of its models,
  // so any error comes from that model alone. The order matters: writing the full folder last
  // would undo the replacement. Each call has its own folder and manager, which leaves the shared
  // ones of the other suite untouched.
  std::string failureWith(const testing::FixtureModel& replacement) {
    testing::TemporaryDirectory folder;
    qwen3::writeModelFolder(folder.path());
    testing::writeModelBundle(folder.path(), replacement);
    Qwen3AsrManager manager;
    manager.loadModels(folder.path(), MLComputeUnits::cpuOnly);
    try {
      manager.transcribe(qwen3::tone(1.0));
    } catch (const Qwen3AsrError& error) {
      return error.what();
    }
    // Returned when nothing is thrown, so that a missing error shows up as a plain text mismatch.
    return "no error";
  }
};

TEST_F(Qwen3AsrManagerContractTest, ShortOrMissingOutputsAreReported) {
  auto encoder = qwen3::audioEncoderFixture();
  encoder.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"audio_features": torch.zeros([1, 12, 1024])}
)";
  // The declared shape is changed along with the source, so that the model's description agrees
  // with what it really returns.
  encoder.description.outputs[0].multiArrayConstraint->shape = {1, 12, 1024};
  // 12 × 1024 = 12288 values, while 13 frames need 13 × 1024 = 13312.
  EXPECT_EQ(failureWith(encoder), "Audio encoder failed: audio_features has 12288 values, fewer than the 13 frames read");

  encoder.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"features": torch.zeros([1, 13, 1024])}
)";
  encoder.description.outputs[0].name = "features";
  encoder.description.outputs[0].multiArrayConstraint->shape = {1, 13, 1024};
  // The shape is right again here, so the missing name is the sole fault left.
  EXPECT_EQ(failureWith(encoder), "Audio encoder failed: No audio_features output");

  auto decoder = qwen3::decoderFixture();
  decoder.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"logits": torch.zeros([1, 1, 1000]), "calls": inputs["calls"], "audio": inputs["audio"], "length": inputs["length"]}
)";
  // The new source reads no parameters, so the fixture's are dropped. It hands calls, audio and
  // length back unchanged, which leaves logits as the faulty output.
  decoder.parameters.clear();
  decoder.description.outputs[0].multiArrayConstraint->shape = {1, 1, 1000};
  EXPECT_EQ(failureWith(decoder), "Decoder failed: logits has 1000 values, fewer than 151936");

  decoder.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"scores": torch.zeros([1, 1, 151936]), "calls": inputs["calls"], "audio": inputs["audio"], "length": inputs["length"]}
)";
  decoder.description.outputs[0].name = "scores";
  decoder.description.outputs[0].multiArrayConstraint->shape = {1, 1, 151936};
  // The size is now the full 151936, so the check that fails is the one for the output's name.
  EXPECT_EQ(failureWith(decoder), "Decoder failed: Missing logits from stateful decoder");
}

}  // namespace
}  // namespace sonmark
