/*
 * Checks the worker protocol's functions for reply encoding, mark removal, frame length checks and
 * payload decoding. The tests call them directly on values in memory, so no worker process runs
 * and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "SpeechWorker/WorkerProtocol.h"

using namespace sonmark::worker;

TEST(WorkerProtocolTests, ReplyLinesAreOneCompactJsonLineWithThePrefix) {
  EXPECT_EQ(encodeReplyLine({"ready", std::nullopt}), "quenta-coreml {\"type\":\"ready\"}\n");
  EXPECT_EQ(encodeReplyLine({"error", std::nullopt}), "quenta-coreml {\"type\":\"error\"}\n");
  // The quote, newline and backslash must come out escaped, so the one raw newline left is the
  // terminator. The prefix with its space is 14 characters, hence the parse from offset 14.
  const std::string line = encodeReplyLine({"result", std::string("say \"hi\"\nback\\slash")});
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto object = nlohmann::json::parse(line.substr(14));
  EXPECT_EQ(object["type"], "result");
  EXPECT_EQ(object["text"], "say \"hi\"\nback\\slash");
  EXPECT_NE(encodeReplyLine({"result", std::string()}).find("\"text\":\"\""), std::string::npos);
}

TEST(WorkerProtocolTests, UnknownMarksAreRemovedExactly) {
  // Removal is a single, case-sensitive pass: the mark that forms when "<un<unk>k>" closes up
  // stays, and so do the spaces around a removed mark.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a <unk> b", "a  b"},
      {"<unk><unk>x<unk>", "x"},
      {"<UNK> stays", "<UNK> stays"},
      {"<un<unk>k>", "<unk>"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(removeUnknownMarks(input), expected) << input;
}

TEST(WorkerProtocolTests, FrameLengthsOutsideTheRulesAreRejected) {
  auto word = [](std::uint32_t value) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  };
  // 3 and 6 are not whole four-byte floats, 960004 is one float over the limit, and 0x80000004
  // would turn negative if read as signed.
  for (std::uint32_t bad : {0u, 3u, 6u, 960004u, 0x80000004u}) {
    EXPECT_THROW(validatedFrameLength(word(bad).data()), WorkerException) << bad;
  }
  for (std::uint32_t good : {4u, 64000u, 960000u}) EXPECT_EQ(validatedFrameLength(word(good).data()), good);
}

TEST(WorkerProtocolTests, ShortPayloadsArePaddedToOneSecond) {
  const float sample = -0.5f;
  std::vector<std::uint8_t> payload(4);
  std::memcpy(payload.data(), &sample, 4);
  const auto samples = samplesFromPayload(payload);
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_EQ(samples[0], -0.5f);
  EXPECT_EQ(samples[15999], 0.0f);
  EXPECT_EQ(samplesFromPayload(std::vector<std::uint8_t>(960000)).size(), 240000u);
}
