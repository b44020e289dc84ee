/*
 * Checks how token ids become text: ids up to the first text start are dropped, the vocabulary
 * entries are turned from byte-level characters into bytes, and the joined bytes are read as UTF-8
 * and trimmed. The first test covers the mapping of single characters, the second the whole path.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3Detokenizer.h"

namespace sonmark {
namespace {

TEST(Qwen3DetokenizerTest, ByteLevelAlphabet) {
  struct Case {
    char32_t scalar;
    int byte;  // -1: stands for no byte
  };
  // Bytes 33 to 126, 161 to 172 and 174 to 255 stand for themselves. The others take scalars from
  // 0x100 upward in order: 0 to 32 end at 0x120, 127 to 160 at 0x142, and 173 comes last at 0x143,
  // so 0x144 stands for nothing.
  for (const Case c : {Case{U'!', 33}, Case{U'~', 126}, Case{0xA1, 161}, Case{0xAC, 172}, Case{0xAE, 174},
                       Case{0xFF, 255}, Case{0x100, 0}, Case{0x120, 32}, Case{0x121, 127}, Case{0x122, 128}, Case{0x143, 173},
                       Case{U' ', -1}, Case{0xAD, -1}, Case{0x144, -1}, Case{0x4E2D, -1}}) {
    const auto byte = Qwen3Detokenizer::byteForScalar(c.scalar);
    if (c.byte < 0) {
      EXPECT_FALSE(byte.has_value()) << std::hex << static_cast<uint32_t>(c.scalar);
    } else {
      EXPECT_EQ(byte, static_cast<uint8_t>(c.byte)) << std::hex << static_cast<uint32_t>(c.scalar);
    }
  }
}

TEST(Qwen3DetokenizerTest, DecodesTheTextAfterTheFirstTextStart) {
  const std::unordered_map<int64_t, std::string> vocabulary = {
      {1, "Hello"},          {2, "\u0120world"},    {3, "\u0120Hi"},
      {4, "caf\u00C3"},      {5, "\u00A9"},         {6, "ok\u0120"},
      {7, "\u0122x\u0120y"},  // byte 0x80 alone, "x", a space and "y"
      {8, "\u010A"},         {151704, "<asr_text>"},
  };
  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    std::string text;
  };
  // The split character has byte C3 in one token and A9 in the next, so bytes must be joined
  // before decoding. In the invalid UTF-8 case the expected text also loses the space between "x"
  // and "y".
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"text start last", {1, 151704}, ""},
      {"hello world", {151704, 1, 2}, "Hello world"},
      {"no text start keeps every id", {1, 2}, "Hello world"},
      {"ids before the text start never show", {3, 151704, 1}, "Hello"},
      {"a second text start is a vocabulary entry", {151704, 1, 151704, 2}, "Hello<asr_text> world"},
      {"leading byte-level space trimmed", {151704, 3}, "Hi"},
      {"a character split over two tokens comes out whole", {151704, 4, 5}, "caf\u00E9"},
      {"unknown ids contribute nothing", {151704, 1, 99, 2}, "Hello world"},
      {"trailing space and newline trimmed", {151704, 6, 8}, "ok"},
      {"invalid UTF-8 keeps the ASCII characters", {151704, 1, 7}, "Helloxy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Qwen3Detokenizer::decodeTokens(c.ids, vocabulary), c.text) << c.name;
  }
}

}  // namespace
}  // namespace sonmark
