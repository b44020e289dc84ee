/*
 * Runs the text side of the translation helper on literal input: Apertium's stream format, mode
 * file parsing, language codes and package names, and the JSON of requests and replies. The steps
 * are tested one by one, though they belong to one path: a request is decoded, its languages
 * become codes, its text is deformatted for a pipeline, and the output is reformatted into a
 * reply. Only the version test touches process-wide state, an environment variable that it
 * overrides for one scope at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TranslationHelper/ApertiumPipeline.h"
#include "TranslationHelper/TranslationHelper.h"
#include "TranslationHelper/TranslationService.h"
#include "Support/TestEnvironment.h"

namespace sonmark::translation {
namespace {

TEST(ApertiumTextFormat, DeformatsLikeTheTextDeformatter) {
  // Lone spaces stay bare, while longer runs, tabs, newlines and tildes go into brackets. The
  // inserted ".[]" marks a sentence end: a blank line gets one before it, and a single trailing
  // space ends up behind it, so "x " becomes "x.[] ". The NUL case needs its explicit length of 4,
  // since a plain literal would stop at "nu"; the NUL itself is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ".[]"},
      {"Hello world", "Hello world.[]"},
      {"x ", "x.[] "},
      {"a  b", "a[  ]b.[]"},
      {"tab\there", "tab[\t]here.[]"},
      {"one\ntwo", "one[\n]two.[]"},
      {"para\n\nnext", "para.[][\n\n]next.[]"},
      {"a~b", "a[~]b.[]"},
      {"[x] ^y$ a/b \\ @ <t> {c}", "\\[x\\] \\^y\\$ a\\/b \\\\ \\@ \\<t\\> \\{c\\}.[]"},
      {"  ", "[  ].[]"},
      {std::string("nu\0l", 4), "nul.[]"},
  };
  for (const auto& [text, stream] : cases) EXPECT_EQ(deformatText(text), stream) << text;
}

TEST(ApertiumTextFormat, ReformatUndoesDeformat) {
  // A NUL has no place in this list: deformatting drops it, so it could not come back.
  for (const std::string text : {"", "Hello world", "x ", "para\n\nnext\n", "[x] ^y$ a/b \\ @ <t> {c}",
                                 "Hi. There!\r\n", "tilde~ and\ttab", "día ñ €"}) {
    EXPECT_EQ(reformatText(deformatText(text)), text) << text;
  }
}

TEST(ApertiumTextFormat, ReformatDropsSuperblankBracketsAndInsertedSentenceEnds) {
  EXPECT_EQ(reformatText("Hola Mundo.[]"), "Hola Mundo");
  // Only the dot right before "[]" was inserted, so the text's own first dot survives.
  EXPECT_EQ(reformatText("x..[] y"), "x. y");
  // An escaped bracket does not close the block. It runs on to the next bare "]" and yields "ab]c"
  // between r and s.
  EXPECT_EQ(reformatText("r[ab\\]c]s"), "rab]cs");
  EXPECT_EQ(reformatText("e\\\\f"), "e\\f");
}

TEST(ApertiumModeFile, ReadsAPipelineAndAddsNullFlush) {
  // $1 turns into -n and $2 vanishes, quotes keep a path with a space in one word, and -z goes in
  // directly after the program name. The newline after the second pipe counts as plain space.
  const auto stages = parseModePipeline(
      "lt-proc '/usr/share/a b/x.bin' | apertium-tagger -g $2 \"/p/y.prob\" |\n lt-proc $1 /z.bin\n", true);
  const std::vector<Command> expected = {
      {"lt-proc", "-z", "/usr/share/a b/x.bin"},
      {"apertium-tagger", "-z", "-g", "/p/y.prob"},
      {"lt-proc", "-z", "-n", "/z.bin"},
  };
  EXPECT_EQ(stages, expected);
  EXPECT_EQ(parseModePipeline("cat", false), (std::vector<Command>{{"cat"}}));
}

TEST(ApertiumModeFile, RefusesWhatOnlyAShellWouldRun) {
  // A command is a list of words, so syntax that needs a shell must throw instead of slipping
  // through as a literal argument. $1 counts only as a word of its own, which is why "x$1" is
  // refused. Empty stages and blank files throw too.
  for (const char* mode : {"a; touch x", "a && b", "a > out", "a < in", "a $(id)", "a `id`", "a $HOME",
                           "a \"$HOME\"", "a 'unterminated", "a | | b", "| a", "", "  \n", "a &",
                           "x$1", "a \\| b", "a *.bin", "a ~/x"}) {
    EXPECT_THROW(parseModePipeline(mode, true), ApertiumError) << mode;
  }
}

TEST(LanguageIdentifiers, OnlyPlainIdentifiersAreValid) {
  for (const char* valid : {"en", "en-US", "en_US", "zh-Hans-CN", "es-419", "eng"}) {
    EXPECT_TRUE(isValidLanguageIdentifier(valid)) << valid;
  }
  // The last entry is 33 letters long and fails on length alone.
  for (const char* invalid : {"", "../en", "en/es", "en es", "en;rm", "$(id)", "en\n", "e.n", "é",
                              "abcdefghijklmnopqrstuvwxyzabcdefg"}) {
    EXPECT_FALSE(isValidLanguageIdentifier(invalid)) << invalid;
  }
}

TEST(LanguageIdentifiers, MapToApertiumCodes) {
  // A source drops its region, while a target tries the regional codes first: en-US gives eng_US
  // and en_US before eng and en. A script subtag such as Hans is dropped even for a target.
  EXPECT_EQ(apertiumSourceCodes("en"), (std::vector<std::string>{"eng", "en"}));
  EXPECT_EQ(apertiumSourceCodes("EN-gb"), (std::vector<std::string>{"eng", "en"}));
  EXPECT_EQ(apertiumSourceCodes("spa"), (std::vector<std::string>{"spa", "es"}));
  EXPECT_EQ(apertiumTargetCodes("en-US"), (std::vector<std::string>{"eng_US", "en_US", "eng", "en"}));
  EXPECT_EQ(apertiumTargetCodes("zh-Hans"), (std::vector<std::string>{"zh"}));
  EXPECT_TRUE(apertiumSourceCodes("x-private").empty());
  EXPECT_TRUE(apertiumSourceCodes("../en").empty());
}

TEST(LanguageIdentifiers, KnowTheDirectionsDebianPackages) {
  EXPECT_EQ(debianPackageForPair("en", "es"), "apertium-eng-spa");
  EXPECT_EQ(debianPackageForPair("es-MX", "en"), "apertium-eng-spa");
  EXPECT_EQ(debianPackageForPair("en", "ca"), "apertium-eng-cat");
  // The lookup has a direction: en to eo has a package, eo to en has none.
  EXPECT_EQ(debianPackageForPair("en", "eo"), "apertium-eo-en");
  EXPECT_EQ(debianPackageForPair("eo", "en"), std::nullopt);
  EXPECT_EQ(debianPackageForPair("en", "ja"), std::nullopt);
}

TEST(ReplyWriter, WritesSortedCompactJsonWithEscapedSolidus) {
  const Reply reply = {{"text", std::string("a/b \"q\" \\ \n\t\x01 ñ")}, {"ok", true}, {"id", std::int64_t{-7}}};
  EXPECT_EQ(serializeReply(reply), R"({"id":-7,"ok":true,"text":"a\/b \"q\" \\ \n\t\u0001 ñ"})");
  EXPECT_EQ(serializeReply(failure(messages::invalidRequest)),
            R"({"error":"Invalid translation request.","ok":false})");
}

TEST(ReplyWriter, ReplacesBrokenUtf8SoTheLineStaysJson) {
  // The literal is split because "\xffb" would be read as one hex escape. The stray FF and the
  // cut-off C3 each become U+FFFD, bytes EF BF BD.
  const Reply reply = {{"text", std::string("a\xff" "b\xc3")}};
  EXPECT_EQ(serializeReply(reply), "{\"text\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"}");
}

TEST(RequestDecoding, AcceptsOptionalKeysAsNull) {
  const auto request =
      Request::decode(R"({"id":null,"action":"translate","source":"en","target":"es","text":null,"x":1})");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->id);
  EXPECT_FALSE(request->text);
  const auto withId = Request::decode(R"({"id":9223372036854775807,"action":"a","source":"s","target":"t"})");
  ASSERT_TRUE(withId);
  EXPECT_EQ(withId->id, INT64_MAX);
  // One above INT64_MAX refuses the whole request instead of wrapping or clamping the id.
  // Fractions and booleans do the same.
  EXPECT_FALSE(Request::decode(R"({"id":9223372036854775808,"action":"a","source":"s","target":"t"})"));
  EXPECT_FALSE(Request::decode(R"({"id":7.5,"action":"a","source":"s","target":"t"})"));
  EXPECT_FALSE(Request::decode(R"({"id":true,"action":"a","source":"s","target":"t"})"));
}

TEST(SystemVersionGate, ReportsTheNewestLevelUnlessAnOlderOneIsInjected) {
  {
    testing::ScopedEnv unset("SONMARK_TRANSLATION_SYSTEM_VERSION", std::nullopt);
    EXPECT_TRUE(SystemVersion::current().isAtLeast(26));
  }
  {
    testing::ScopedEnv older("SONMARK_TRANSLATION_SYSTEM_VERSION", "14.6");
    EXPECT_FALSE(SystemVersion::current().isAtLeast(15));
    EXPECT_TRUE(SystemVersion::current().isAtLeast(14, 6));
  }
  // A value that does not parse as a whole counts as no override. "15x" is not read as 15, which
  // would fail the check for 26.
  for (const char* nonsense : {"banana", "15x", "-3", ""}) {
    testing::ScopedEnv bad("SONMARK_TRANSLATION_SYSTEM_VERSION", nonsense);
    EXPECT_TRUE(SystemVersion::current().isAtLeast(26)) << nonsense;
  }
}

}  // namespace
}  // namespace sonmark::translation
