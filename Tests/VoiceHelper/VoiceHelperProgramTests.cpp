#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Support/TestEnvironment.h"
#include "Base64Text.h"

namespace {

using nlohmann::json;
using sonmark::testing::binaryDir;
using sonmark::testing::runProcess;
using sonmark::voicehelper::testing::decodeBase64;

// espeak-ng renders every voice at this rate.
constexpr std::uint32_t kEngineRate = 22050;

struct HelperRun {
  int exitStatus;
  std::vector<std::string> lines;
  std::string standardError;
};

HelperRun runHelper(const std::string& input) {
  sonmark::testing::ScopedTestEnvironment environment;
  const auto result = runProcess({(binaryDir() / "VoiceHelper").string()}, input);
  HelperRun run{result.exitStatus, {}, result.standardError};
  std::istringstream stream(result.standardOutput);
  for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
  EXPECT_TRUE(result.standardOutput.empty() || result.standardOutput.back() == '\n');
  return run;
}

std::vector<json> replies(const HelperRun& run) {
  std::vector<json> parsed;
  for (std::size_t i = 1; i < run.lines.size(); ++i) parsed.push_back(json::parse(run.lines[i]));
  return parsed;
}

template <class T>
T readLE(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST(VoiceHelperProgramTest, ReadyLineComesFirstAndEndOfInputExitsCleanly) {
  const HelperRun run = runHelper("");
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], R"({"type":"ready","engine":"AVSpeechSynthesizer"})");
  EXPECT_EQ(run.standardError, "");
}

TEST(VoiceHelperProgramTest, EngineNoticesStayOffStandardError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer builds keep standard error for their reports";
#endif
  // espeak-ng complains on standard error that the Belarusian dictionary is incomplete.
  const HelperRun run = runHelper("{\"id\":1,\"text\":\"1 2 3\",\"language\":\"be\"}\n");
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(json::parse(run.lines[1])["type"], "result");
  EXPECT_EQ(run.standardError, "");
}

TEST(VoiceHelperProgramTest, ListsEnglishVoices) {
  const HelperRun run = runHelper("{\"id\":1,\"voices\":true,\"language\":\"EN_gb\"}\n");
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], R"({"type":"ready","engine":"AVSpeechSynthesizer"})");
  const json reply = json::parse(run.lines[1]);
  EXPECT_EQ(reply["type"], "voices");
  EXPECT_EQ(reply["id"], 1);
  ASSERT_FALSE(reply["voices"].empty());
  for (const auto& voice : reply["voices"]) {
    EXPECT_EQ(voice.size(), 4u);
    EXPECT_EQ(voice["language"].get<std::string>().substr(0, 2), "en") << voice.dump();
    EXPECT_EQ(voice["quality"], "default");
    EXPECT_FALSE(voice["id"].get<std::string>().empty());
    EXPECT_FALSE(voice["name"].get<std::string>().empty());
  }
}

TEST(VoiceHelperProgramTest, ListsEveryVoiceWithoutLanguageAndNoneForUnknownOne) {
  const HelperRun run = runHelper("{\"id\":2,\"voices\":true}\n{\"id\":3,\"voices\":true,\"language\":\"xx\"}\n");
  const auto all = replies(run);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_GT(all[0]["voices"].size(), 50u);
  EXPECT_EQ(all[1], (json{{"type", "voices"}, {"id", 3}, {"voices", json::array()}}));
}

TEST(VoiceHelperProgramTest, SpeaksTextAsMonoSixteenBitWav) {
  const HelperRun run = runHelper("{\"id\":2,\"text\":\" hello world \",\"language\":\"en\"}\n");
  EXPECT_EQ(run.exitStatus, 0);
  const auto all = replies(run);
  ASSERT_EQ(all.size(), 1u);
  const json& reply = all[0];
  ASSERT_EQ(reply["type"], "result") << reply.dump();
  EXPECT_EQ(reply["id"], 2);
  EXPECT_EQ(reply["quality"], "default");
  EXPECT_NE(reply["voice"].get<std::string>().find("English"), std::string::npos);

  const std::string encoded = reply["audio"].get<std::string>();
  EXPECT_EQ(encoded.size() % 4, 0u);
  const std::string wav = decodeBase64(encoded);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(readLE<std::uint32_t>(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(readLE<std::uint16_t>(wav, 20), 1);   // integer PCM
  EXPECT_EQ(readLE<std::uint16_t>(wav, 22), 1);   // mono
  EXPECT_EQ(readLE<std::uint32_t>(wav, 24), kEngineRate);
  EXPECT_EQ(readLE<std::uint32_t>(wav, 28), 2 * kEngineRate);
  EXPECT_EQ(readLE<std::uint16_t>(wav, 34), 16);  // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  const std::uint32_t dataSize = readLE<std::uint32_t>(wav, 40);
  ASSERT_EQ(dataSize, wav.size() - 44);

  const std::size_t count = dataSize / 2;
  EXPECT_GE(count, kEngineRate * 3 / 10) << "shorter than 0.3 s";
  double energy = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double sample = readLE<std::int16_t>(wav, 44 + 2 * i);
    energy += sample * sample;
  }
  EXPECT_GT(std::sqrt(energy / static_cast<double>(count)), 300.0);
}

TEST(VoiceHelperProgramTest, BadRequestsAreRepliesNotExits) {
  const std::string input =
      "{\"id\":3,\"text\":\"   \",\"language\":\"en\"}\n"
      "{\"id\":4,\"text\":\"hi\",\"language\":\"xx\"}\n"
      "{\"id\":1.5,\"text\":\"\",\"language\":\"en\"}\n"
      "this is not json\n"
      "[\"an\",\"array\"]\n"
      "\n" +
      // A NUL byte ends what a JSON parser reads; the line is still invalid as a whole.
      std::string("{\"voices\":true}\0{\"x\":1}\n", 24);
  const HelperRun run = runHelper(input);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardError, "");
  ASSERT_EQ(run.lines.size(), 8u);
  const auto all = replies(run);
  EXPECT_EQ(all[0], (json{{"type", "error"}, {"id", 3}, {"error", "Nothing to read aloud."}}));
  EXPECT_EQ(all[1]["id"], 4);
  const std::string noVoice = all[1]["error"].get<std::string>();
  EXPECT_EQ(noVoice.rfind("No system voice is installed for xx.", 0), 0u) << noVoice;
  EXPECT_EQ(all[2]["id"], 0);
  EXPECT_EQ(all[2]["error"], "Nothing to read aloud.");
  for (std::size_t i = 4; i < 8; ++i) {
    EXPECT_EQ(run.lines[i], R"({"type":"error","error":"Invalid request"})");
  }
}

TEST(VoiceHelperProgramTest, RequestsSentAtOnceAreAnsweredInOrder) {
  std::string input;
  for (int id = 1; id <= 10; ++id) {
    if (id % 3 == 0) {
      input += "{\"id\":" + std::to_string(id) + ",\"voices\":true,\"language\":\"de\"}\n";
    } else if (id % 3 == 1) {
      input += "{\"id\":" + std::to_string(id) + ",\"text\":\"number " + std::to_string(id) +
               "\",\"language\":\"en-US\"}\n";
    } else {
      input += "{\"id\":" + std::to_string(id) + ",\"text\":\"\"}\n";
    }
  }
  input.pop_back();  // the last request ends with the input, without a line feed
  const HelperRun run = runHelper(input);
  EXPECT_EQ(run.exitStatus, 0);
  const auto all = replies(run);
  ASSERT_EQ(all.size(), 10u);
  for (int id = 1; id <= 10; ++id) {
    const json& reply = all[id - 1];
    EXPECT_EQ(reply["id"], id);
    const char* expected = id % 3 == 0 ? "voices" : id % 3 == 1 ? "result" : "error";
    EXPECT_EQ(reply["type"], expected) << reply.dump().substr(0, 200);
  }
}

}  // namespace
