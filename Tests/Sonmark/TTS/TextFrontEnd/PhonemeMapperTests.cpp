/*
 * Checks that phoneme tokens are mapped onto the set of symbols a voice allows. A token that is
 * allowed stays; otherwise joining with its neighbour or a rewrite is tried, and what still does
 * not fit is dropped.
 */
#include <gtest/gtest.h>

#include "Sonmark/TTS/TextFrontEnd/PhonemeMapper.h"

using sonmark::PhonemeMapper;
using Tokens = std::vector<std::string>;

TEST(PhonemeMapperTests, MapsOntoTheInventory) {
  struct Case {
    const char* name;
    Tokens tokens;
    std::set<std::string> allowed;
    Tokens expected;
  };
  const std::vector<Case> cases{
      {"tie bar joins a split symbol", {"t\u0361", "\u0283"}, {"\u02A7"}, {"\u02A7"}},
      {"single tokens win before pairs", {"t", "\u0283"}, {"t", "\u0283", "\u02A7"}, {"t", "\u0283"}},
      {"table rewrites", {"\u0279", "\u025B", "d"}, {"r", "\u025B", "d"}, {"r", "\u025B", "d"}},
      {"flap", {"\u027E"}, {"t"}, {"t"}},
      {"diphthong as one token", {"a\u026A"}, {"a"}, {"a"}},
      {"diphthong as two tokens", {"a", "\u026A"}, {"a", "\u026A"}, {"a", "\u026A"}},
      {"unplaceable dropped, last never paired", {"x", "\u0279"}, {"r"}, {"r"}},
      {"pair value missing keeps the second token", {"e", "\u026A"}, {"\u026A"}, {"\u026A"}},
      {"pair in the inventory", {"o", "\u028A"}, {"o\u028A"}, {"o\u028A"}},
      {"canonical equivalence", {"e\u0301"}, {"\u00E9"}, {"\u00E9"}},
      {"empty", {}, {"a"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PhonemeMapper::mapIPA(c.tokens, c.allowed), c.expected) << c.name;
}
