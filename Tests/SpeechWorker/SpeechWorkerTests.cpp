/*
 * Runs the worker program as a separate process and checks what it writes for given input. The
 * input is a series of frames, each a four-byte length followed by raw float samples. The output
 * is a ready line once the model set has loaded, then one JSON result line per frame, and an error
 * line with exit status 1 on failure. The tests share one model set on disk, and those that alter
 * its files work on a copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
namespace fs = std::filesystem;

namespace {

// Writes the value with its lowest byte first, whatever the byte order of the machine: 64 becomes
// the bytes 64, 0, 0, 0.
std::string lengthWord(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The length counts bytes, not samples, so one sample is announced as 4. The samples are copied as
// they lie in memory.
std::string frame(const std::vector<float>& samples) {
  std::string payload(samples.size() * 4, '\0');
  std::memcpy(payload.data(), samples.data(), payload.size());
  return lengthWord(static_cast<std::uint32_t>(payload.size())) + payload;
}

// Audio that the fixture set transcribes as `ids`.
std::vector<float> spoken(const std::vector<int64_t>& ids, int64_t totalSamples = 16000) {
  std::vector<parakeet::SpokenToken> tokens;
  for (auto id : ids) tokens.push_back({id, 1, 0.9f});
  return parakeet::speakTokens(tokens, totalSamples);
}

std::vector<float> spokenText(const std::string& text) { return spoken(parakeet::tokensForText(text)); }

const std::string kReady = "quenta-coreml {\"type\":\"ready\"}\n";
const std::string kError = "quenta-coreml {\"type\":\"error\"}\n";

class SpeechWorkerTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist before the model set is written, because modelFolder() reads this
    // pointer. It is created once for the whole suite.
    folder_ = new TemporaryDirectory();
    parakeet::SetOptions options;
    options.version = AsrModelVersion::tarnParakeetPro;
    parakeet::writeModelSet(modelFolder(), options);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path modelFolder() { return folder_->path() / "tarn-parakeet-pro-coreml"; }

  static ProcessResult runWorker(const std::string& input, std::vector<std::string> arguments = {}) {
    // An empty list means the shared model folder, so this helper cannot start the worker with no
    // argument at all.
    if (arguments.empty()) arguments = {modelFolder().string()};
    arguments.insert(arguments.begin(), (binaryDir() / "SpeechWorker").string());
    return runProcess(arguments, input);
  }

  // The texts of the result lines, after checking the lines' form.
  static std::vector<std::string> resultTexts(const std::string& output) {
    std::vector<std::string> texts;
    std::size_t start = kReady.size();
    // The ready line must come first. Each line after it is one result, so the number of texts
    // returned is also the number of result lines.
    EXPECT_EQ(output.substr(0, start), kReady);
    while (start < output.size()) {
      const auto end = output.find('\n', start);
      EXPECT_NE(end, std::string::npos);
      const std::string line = output.substr(start, end - start);
      EXPECT_EQ(line.rfind("quenta-coreml ", 0), 0u) << line;
      // 14 is the length of the prefix checked just above, and the rest of the line must be a JSON
      // object.
      const auto object = nlohmann::json::parse(line.substr(14));
      EXPECT_EQ(object["type"], "result");
      texts.push_back(object["text"]);
      start = end + 1;
    }
    return texts;
  }

  static TemporaryDirectory* folder_;
};

TemporaryDirectory* SpeechWorkerTests::folder_ = nullptr;

// The worker starts libgomp with the library's spin count: what libgomp says it read at its start.
TEST_F(SpeechWorkerTests, StartsLibgompWithTheLibrarysSpinCount) {
  // Both variables are cleared for this test, so that values inherited from the caller's
  // environment do not decide the spin count.
  const ScopedEnv count("GOMP_SPINCOUNT", std::nullopt);
  const ScopedEnv policy("OMP_WAIT_POLICY", std::nullopt);
  const ProcessResult result =
      runProcess({(binaryDir() / "SpeechWorker").string(), modelFolder().string()}, "", {{"OMP_DISPLAY_ENV", "VERBOSE"}});
  // With OMP_DISPLAY_ENV set to VERBOSE, libgomp prints its settings to standard error as it
  // starts, including this one, which the plain display leaves out.
  EXPECT_NE(result.standardError.find("GOMP_SPINCOUNT = '" + std::string(kOpenMPSpinCount) + "'"), std::string::npos)
      << result.standardError;
  EXPECT_EQ(result.standardOutput.substr(0, kReady.size()), kReady);
}

TEST_F(SpeechWorkerTests, FailuresEndWithOneErrorLineAndStatusOne) {
  // The ready field says whether the ready line is expected before the error line. It is true for
  // these cases, since the models load before the faulty input is reached.
  struct Case {
    const char* name;
    std::string input;
    bool ready;
  };
  const std::string payload(16, '\0');
  // A length must be a positive multiple of 4 and at most 960000 bytes, which is 240000 samples.
  // The wrong lengths are followed by data, so it is the length that is refused and not a missing
  // payload. The value with the top bit set would turn negative if read as signed.
  const std::vector<Case> cases = {
      {"two bytes of a length", std::string(2, '\x10'), true},
      {"length 0", lengthWord(0) + payload, true},
      {"length 3", lengthWord(3) + payload, true},
      {"length 960004", lengthWord(960004) + std::string(960004, '\0'), true},
      {"top bit set", lengthWord(0x80000010u) + payload, true},
      {"payload cut short", lengthWord(64) + std::string(10, '\0'), true},
  };
  for (const auto& testCase : cases) {
    const auto result = runWorker(testCase.input);
    EXPECT_EQ(result.exitStatus, 1) << testCase.name;
    EXPECT_EQ(result.standardOutput, (testCase.ready ? kReady : "") + kError) << testCase.name;
  }
}

TEST_F(SpeechWorkerTests, CleanEndOfInputAfterReady) {
  // Input that ends between frames is a normal finish with status 0, unlike input that stops
  // inside a length or payload.
  const auto result = runWorker("");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardOutput, kReady);
}

TEST_F(SpeechWorkerTests, StartUpFailuresGiveNoReadyLine) {
  const auto twoArguments = runWorker("", {modelFolder().string(), "extra"});
  EXPECT_EQ(twoArguments.exitStatus, 1);
  EXPECT_EQ(twoArguments.standardOutput, kError);

  TemporaryDirectory broken;
  fs::copy(modelFolder(), broken.path(), fs::copy_options::recursive);
  // The decoder is removed from a copy, so the shared set stays whole for the other tests.
  fs::remove_all(broken.path() / "Decoder.mlmodelc");
  const auto missingDecoder = runWorker("", {broken.path().string()});
  EXPECT_EQ(missingDecoder.exitStatus, 1);
  EXPECT_EQ(missingDecoder.standardOutput, kError);
}

TEST_F(SpeechWorkerTests, AVocabularyThatIsNotARegularFileFailsTheStart) {
  // A FIFO nobody writes to would hold the start for ever; /dev/zero would be read without end.
  for (const std::string kind : {"fifo", "link to /dev/zero"}) {
    TemporaryDirectory copy;
    fs::copy(modelFolder(), copy.path(), fs::copy_options::recursive);
    const fs::path vocabulary = copy.path() / "parakeet_vocab.json";
    // The copied file has to go first, since neither mkfifo nor create_symlink replaces an
    // existing path.
    fs::remove(vocabulary);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(vocabulary.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", vocabulary);
    }
    const auto result = runWorker("", {copy.path().string()});
    EXPECT_EQ(result.exitStatus, 1) << kind;
    EXPECT_EQ(result.standardOutput, kError) << kind;
  }
}

TEST_F(SpeechWorkerTests, FramesAreAnsweredInOrderEachFromAFreshState) {
  // A full 15 s frame, a one-sample silent frame and two spoken frames, sent back to back.
  std::vector<float> full = spokenText("one");
  // 240000 samples are 960000 bytes, the largest frame accepted, so this checks the limit from the
  // permitted side.
  full.resize(240000, 0.0f);
  const std::string input = frame(full) + frame({0.0f}) + frame(spokenText("hello world")) + frame(spokenText("hi"));
  const auto result = runWorker(input);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(resultTexts(result.standardOutput), (std::vector<std::string>{"one", "", "hello world", "hi"}));
  // A frame without speech still gets its line, with an empty text field, so a caller can pair
  // answers with frames by counting.
  EXPECT_NE(result.standardOutput.find("\"text\":\"\""), std::string::npos);
}

TEST_F(SpeechWorkerTests, UnknownMarksAreRemovedAndTextIsEscaped) {
  // The fixture vocabulary spells any piece through the ids of the set's own vocabulary file.
  auto vocabulary = nlohmann::json::parse(std::ifstream(modelFolder() / "parakeet_vocab.json"));
  TemporaryDirectory copy;
  const fs::path folder = copy.path() / "set";
  fs::copy(modelFolder(), folder, fs::copy_options::recursive);
  // The position in this array is the token id. The new entries put an unknown mark, a quote and a
  // line break into text the worker has to write.
  vocabulary[200] = "\xE2\x96\x81<unk>";
  vocabulary[201] = "\"";
  vocabulary[202] = "\n";
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before the worker reads it.
  std::ofstream(folder / "parakeet_vocab.json") << vocabulary.dump();

  auto ids = parakeet::tokensForText("a");
  ids.push_back(200);
  const auto b = parakeet::tokensForText(" b");
  ids.insert(ids.end(), b.begin(), b.end());
  ids.push_back(201);
  ids.push_back(202);
  ids.push_back(3);  // "c" inside a word
  const auto result = runWorker(frame(spoken(ids)), {folder.string()});
  EXPECT_EQ(result.exitStatus, 0);
  // The pieces join to "a <unk> b", and taking out the mark leaves the spaces on both sides of it,
  // hence two in a row.
  EXPECT_EQ(resultTexts(result.standardOutput), (std::vector<std::string>{"a  b\"\nc"}));
  // The two line breaks end the ready line and the result line. The one inside the text must be
  // escaped, or it would split the result in two.
  EXPECT_EQ(std::count(result.standardOutput.begin(), result.standardOutput.end(), '\n'), 2);
}

}  // namespace
