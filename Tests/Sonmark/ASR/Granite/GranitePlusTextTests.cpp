/*
 * Covers the text side of transcription, where no model or file is needed. The prompt builder
 * turns a task and a number of audio tokens into the full conversation text, the timestamp parser
 * turns marked output into words with end times and back, and the chunk merge joins plain
 * transcripts of overlapping windows. Timed words are merged by spelling and time, plain text by
 * repeated words at the seam, so the two paths have separate rules and tables here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GranitePlusChunkMerge.h"
#include "Sonmark/ASR/Granite/GranitePlusPromptBuilder.h"
#include "Sonmark/ASR/Granite/GranitePlusTimestampParser.h"

namespace sonmark {
namespace {

namespace parser = GranitePlusTimestampParser;
using Token = GranitePlusTimestampToken;
using Tokens = std::vector<Token>;

// Spelled out in full so that a changed character in the builder's text fails the comparison.
const std::string kSystemTurn =
    "<|start_of_role|>system<|end_of_role|>Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\n"
    "You are Granite, developed by IBM. You are a helpful AI assistant<|end_of_text|>\n";
const std::string kAsrInstruction = " can you transcribe the speech into a written format?";
const std::string kTimestampInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";

TEST(GranitePlusPromptBuilderTest, LengthsGrowByNineCharactersPerAudioToken) {
  for (const int64_t n : {0, 1, 3, 70}) {
    // Nine is the length of "<|audio|>". The fixed parts differ by 88 characters, which is the
    // difference between the two instructions, 141 − 53.
    EXPECT_EQ(GranitePlusPromptBuilder::prompt(GranitePlusTask::asr, n).size(), 333u + 9u * n);
    EXPECT_EQ(GranitePlusPromptBuilder::prompt(GranitePlusTask::timestamp, n).size(), 421u + 9u * n);
  }
}

TEST(GranitePlusPromptBuilderTest, TurnsInOrderWithThePlaceholdersTogether) {
  EXPECT_EQ(GranitePlusPromptBuilder::prompt(GranitePlusTask::asr, 3),
            kSystemTurn + "<|start_of_role|>user<|end_of_role|><|audio|><|audio|><|audio|>" + kAsrInstruction +
                "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>");
  EXPECT_EQ(GranitePlusPromptBuilder::prompt(GranitePlusTask::timestamp, 0),
            kSystemTurn + "<|start_of_role|>user<|end_of_role|>" + kTimestampInstruction +
                "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>");
  const std::string asr = GranitePlusPromptBuilder::prompt(GranitePlusTask::asr, 2);
  const std::string timestamp = GranitePlusPromptBuilder::prompt(GranitePlusTask::timestamp, 2);
  // 36 characters are the opening of the user turn, "<|start_of_role|>user<|end_of_role|>", and 18
  // are two placeholders. Up to this point the prompt does not depend on the task.
  const std::size_t common = kSystemTurn.size() + 36 + 18;
  EXPECT_EQ(asr.substr(0, common), timestamp.substr(0, common));
  EXPECT_NE(asr[common], timestamp[common + 1]);
}

TEST(GranitePlusPromptBuilderTest, TasksFromExactRawValuesOnly) {
  EXPECT_EQ(GranitePlusTask::fromRawValue("asr"), GranitePlusTask::asr);
  EXPECT_EQ(GranitePlusTask::fromRawValue("timestamp"), GranitePlusTask::timestamp);
  // Letter case, a trailing space, an empty string or a longer word all give no task; nothing is
  // trimmed or folded.
  for (const char* other : {"ASR", "asr ", "Timestamp", "", "timestamps"}) {
    EXPECT_FALSE(GranitePlusTask::fromRawValue(other).has_value()) << other;
  }
  EXPECT_STREQ(GranitePlusTask(GranitePlusTask::timestamp).rawValue(), "timestamp");
}

TEST(GranitePlusTimestampParserTest, ParsesMarksWithWrapsAndSkips) {
  struct Case {
    const char* text;
    // Seconds added to the parsed times, as for a window that starts later in the recording: mark
    // 45 with offset 10 gives 10.45.
    double offset;
    Tokens expected;
  };
  // A mark lower than the one before is raised by 1000 until it is not lower: after 990, 20
  // becomes 1020 or 10.2 s; after 900 and 100 (1100), 50 needs two steps and becomes 2050. Equal
  // marks stay equal. A mark without a word gives no token but still moves the clock, so "[T:45] b
  // [T:30]" puts b at 10.3. The text before a malformed or overflowing mark is dropped, as are
  // words after the last mark.
  const std::vector<Case> cases = {
      {"hello [T:45] world [T:82]", 10.0, {{"hello", 10.45}, {"world", 10.82}}},
      {"a [T:950] b [T:990] c [T:20]", 0.0, {{"a", 9.5}, {"b", 9.9}, {"c", 10.2}}},
      {"a [T:900] b [T:100] c [T:50]", 0.0, {{"a", 9.0}, {"b", 11.0}, {"c", 20.5}}},
      {"a [T:45] b [T:45]", 0.0, {{"a", 0.45}, {"b", 0.45}}},
      {"[T:45] b [T:30]", 0.0, {{"b", 10.3}}},
      {"good morning [T:120]", 0.0, {{"good morning", 1.2}}},
      {"new_york [T:100]", 0.0, {{"new york", 1.0}}},
      {"a [T:4x] b [T:60]", 0.0, {{"b", 0.6}}},
      {"a [T: 45]", 0.0, {}},
      {"a [T:45] b [T:6", 0.0, {{"a", 0.45}}},
      {"a [T:45] trailing words", 0.0, {{"a", 0.45}}},
      {"a [T:+45] b [T:99999999999999999999]", 0.0, {{"a", 0.45}}},
      {"no marks at all", 0.0, {}},
  };
  for (const auto& c : cases) {
    const Tokens tokens = parser::parse(c.text, c.offset);
    // Must stop the test here, since the loop reads both lists at the same index.
    ASSERT_EQ(tokens.size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].text, c.expected[i].text) << c.text;
      EXPECT_NEAR(tokens[i].endSeconds, c.expected[i].endSeconds, 1e-9) << c.text;
    }
  }
}

TEST(GranitePlusTimestampParserTest, MarksFarBackwardsEndTheirWrapping) {
  // These marks use the ends of the 64-bit range. Going from the lowest back to the highest in
  // steps of 1000 would take about 1.8 × 10^16 rounds, so the parser has to finish without walking
  // them all and without stepping back in time.
  const Tokens tokens = parser::parse("a [T:9223372036854775807] b [T:-9223372036854775808] c [T:-5000000]", 0.0);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_GE(tokens[2].endSeconds, tokens[1].endSeconds);
  const Tokens near = parser::parse("a [T:500000] b [T:-500000]", 0.0);
  ASSERT_EQ(near.size(), 2u);
  // A distance of 1000000 is exactly 1000 steps, which brings −500000 back to 500000, or 5000 s.
  EXPECT_NEAR(near[1].endSeconds, 5000.0, 1e-6);
}

TEST(GranitePlusTimestampParserTest, MergeDropsNearbyRepeatsIgnoringCaseAndDiacritics) {
  // World at 1.6 lies 0.1 s after world at 1.5, within the tolerance, so the later copy goes and
  // the first spelling and time remain.
  const std::vector<Tokens> overlap = {{{"hello", 1.0}, {"world", 1.5}}, {{"World", 1.6}, {"again", 2.0}}};
  EXPECT_EQ(parser::merge(overlap, 0.35), (Tokens{{"hello", 1.0}, {"world", 1.5}, {"again", 2.0}}));
  const std::vector<Tokens> accents = {{{"café", 1.0}}, {{"cafe", 1.2}}};
  EXPECT_EQ(parser::merge(accents, 0.35), (Tokens{{"café", 1.0}}));
  // 0.4 s apart is more than 0.35, so the word counts as spoken twice.
  const std::vector<Tokens> apart = {{{"word", 1.0}}, {{"word", 1.4}}};
  EXPECT_EQ(parser::merge(apart, 0.35), (Tokens{{"word", 1.0}, {"word", 1.4}}));
  // The tolerance is inclusive. 1.0 and 1.25 are exact in binary, so rounding cannot blur this
  // boundary.
  const std::vector<Tokens> edge = {{{"word", 1.0}}, {{"word", 1.25}}};
  EXPECT_EQ(parser::merge(edge, 0.25).size(), 1u);
  // Repeats are dropped inside a single window as well, so a word really said twice within the
  // tolerance appears once.
  const std::vector<Tokens> inOneWindow = {{{"yes", 1.0}, {"yes", 1.2}, {"no", 1.3}}};
  EXPECT_EQ(parser::merge(inOneWindow, 0.35), (Tokens{{"yes", 1.0}, {"no", 1.3}}));
  // Nine tokens at one time: the first lies beyond the last eight kept and is not recognised.
  Tokens many = {{"x", 1.0}};
  for (int i = 0; i < 8; ++i) many.push_back({std::string(1, static_cast<char>('a' + i)), 1.0});
  many.push_back({"x", 1.0});
  EXPECT_EQ(parser::merge(std::vector<Tokens>{many}, 0.35).size(), 10u);
  // Tokens are sorted by end time, and equal times keep their input order: b stays before d.
  const std::vector<Tokens> unsorted = {{{"b", 2.0}, {"c", 1.0}, {"d", 2.0}}};
  EXPECT_EQ(parser::merge(unsorted, 0.35), (Tokens{{"c", 1.0}, {"b", 2.0}, {"d", 2.0}}));
}

TEST(GranitePlusTimestampParserTest, PlainTextAndRendering) {
  EXPECT_EQ(parser::plainText("hello [T:45] world [T:82]"), "hello world");
  // A mark leaves a space behind, so words written directly against it do not run together.
  EXPECT_EQ(parser::plainText("hello[T:45]world[T:82]"), "hello world");
  // A mark without its closing bracket loses the "[T:" and its digits stay in the text.
  EXPECT_EQ(parser::plainText("hello [T:4"), "hello 4");
  EXPECT_EQ(parser::plainText("  new_york \n  city\t"), "new york city");
  EXPECT_EQ(parser::plainText(""), "");

  const Tokens tokens = {{"hello", 10.45}, {"world", 10.82}};
  EXPECT_EQ(parser::render(tokens), "hello [T:1045] world [T:1082]");
  // 0.125 s is exactly 12.5 centiseconds, and the half is rounded up to 13.
  EXPECT_EQ(parser::render(Tokens{{"a", 0.125}}), "a [T:13]");
  // Rendered marks already count from the start of the recording, so they are read back with
  // offset 0. They keep their full value, 1045 and not 45, and need no wrapping.
  const Tokens back = parser::parse(parser::render(tokens), 0.0);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_NEAR(back[0].endSeconds, 10.45, 1e-9);
  EXPECT_NEAR(back[1].endSeconds, 10.82, 1e-9);
}

TEST(GranitePlusChunkMergeTest, MergesTable) {
  struct Case {
    std::vector<std::string> chunks;
    std::string expected;
  };
  // Exact repeats need two words: "c d" is enough, while the single "end" is not. Case and
  // punctuation are ignored when comparing, and the left chunk's spelling stays, as in "Station.".
  // Chunks are trimmed at their ends but keep their inner spacing, and blank ones add nothing.
  // Merging runs from left to right, so in the last row "a b c d e" is the left side for "d e f".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"  only one \n"}, "only one"},
      {{"the cat sat on the mat", "on the mat and then"}, "the cat sat on the mat and then"},
      {{"we met at the Station.", "the station, and left"}, "we met at the Station. and left"},
      {{"see the end", "end of story"}, "see the end end of story"},
      {{"x alpha beta gamma delta epsilon", "alpha beta gamma delta epsilom zeta"},
       "x alpha beta gamma delta epsilon zeta"},
      {{"one two three four", "three four"}, "one two three four"},
      {{"wait , there", ", there now"}, "wait , there , there now"},
      {{"left  keeps   spacing", "   "}, "left  keeps   spacing"},
      {{"", " right  side "}, "right  side"},
      {{"no overlap here", "other  words"}, "no overlap here other  words"},
      {{"a b c d", "c d e", "d e f"}, "a b c d e f"},
  };
  for (const auto& c : cases) EXPECT_EQ(GranitePlusChunkMerge::mergeTranscriptChunks(c.chunks), c.expected);
}

// An inexact overlap is judged more strictly than an exact one: one-letter words are enough for
// the exact match "c d" in the table above, but not for the four equal pairs in the second case
// here.
TEST(GranitePlusChunkMergeTest, FuzzyOverlapsNeedEnoughLongEqualWords) {
  // Four equal pairs out of five, all long.
  EXPECT_EQ(GranitePlusChunkMerge::mergeTwo("q one two three four five", "one two three four fiv six"),
            "q one two three four five six");
  // Equal pairs made only of short words do not count as an overlap.
  EXPECT_EQ(GranitePlusChunkMerge::mergeTwo("q a b c d e", "a b c d x f"), "q a b c d e a b c d x f");
}

// "w<first> … w<last − 1>", one space between.
std::string numberedWords(int first, int last) {
  std::string text;
  for (int i = first; i < last; ++i) {
    if (!text.empty()) text.push_back(' ');
    text.push_back('w');
    text.append(std::to_string(i));
  }
  return text;
}

TEST(GranitePlusChunkMergeTest, OnlyEightyWordsTakePart) {
  // An 81-word repeat is too long to be found, and no shorter tail repeats the right's start.
  const std::string left = "start " + numberedWords(0, 81), right = numberedWords(0, 81) + " end";
  // The last 80 words on the left are w1 to w80, the first 80 on the right w0 to w79, so each pair
  // is off by one. Neither an exact nor an inexact overlap is found, and the texts are joined with
  // a space.
  EXPECT_EQ(GranitePlusChunkMerge::mergeTwo(left, right), left + " " + right);
  const std::string eighty = numberedWords(1, 81);
  // One word less, w1 to w80, is exactly the longest overlap that is still found.
  EXPECT_EQ(GranitePlusChunkMerge::mergeTwo("start " + eighty, eighty + " end"), "start " + eighty + " end");
}

}  // namespace
}  // namespace sonmark
