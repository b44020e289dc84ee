/*
 * Tests the replacement of transcript words by vocabulary terms when the acoustic
 * log-probabilities favour the term. The tests first cover the text and timing helpers, then the
 * choice of candidates by string similarity, then the comparison of scores that accepts or
 * declines a candidate. Scenes pair a written transcript and its token times with a matrix in
 * which a slightly different phrase is spoken, so text and acoustics disagree at a known place.
 * The last test takes the whole path, from audio through the spotter's log-probabilities to the
 * rescored text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Sonmark/Platform/Tokenizers/PretrainedTokenizer.h"
#include "Sonmark/Vocabulary/VocabularyRescorer.h"
#include "Support/Fixtures/ASR/CtcFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace ctc = testing::ctc;
using R = VocabularyRescorer;

// Marks a token as the start of a word. It is kept in a string of its own because a hex escape has
// no fixed length: in one literal, an "a" or "f" straight after it would be read as another hex
// digit.
const std::string kMark = "\xE2\x96\x81";

std::shared_ptr<const CtcTokenizer> fixtureTokenizer() {
  return std::make_shared<const CtcTokenizer>(
      PretrainedTokenizer::fromJson(ctc::tokenizerJson(), ctc::tokenizerConfigJson(), {}));
}

CustomVocabularyTerm termWithIds(const std::string& text, std::optional<std::vector<std::string>> aliases = {}) {
  std::string lowered;
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values other than EOF, which bytes above 127 can be where char is signed.
  for (const char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The ids come from the lowered text while the term keeps its own spelling, so "Zephyr" is
  // scored as "zephyr" but written with its capital.
  return CustomVocabularyTerm(text, 10.0f, std::move(aliases), std::nullopt, ctc::tokenIds(lowered));
}

// The spotter gets empty models, so tests using this helper pass log-probabilities in themselves.
// Without a tokenizer the rescorer holds a null pointer, which the decline tests rely on.
R rescorer(std::vector<CustomVocabularyTerm> terms, bool withTokenizer = true) {
  CustomVocabularyContext vocabulary;
  vocabulary.terms = std::move(terms);
  return R(CtcKeywordSpotter(CtcModels{}, ctc::kBlankId), vocabulary, withTokenizer ? fixtureTokenizer() : nullptr,
           R::Config::defaultConfig());
}

// Log-probabilities in which each frame's listed token is near-certain, the rest blank.
LogProbMatrix spoken(const std::vector<std::int64_t>& frames) {
  LogProbMatrix matrix;
  for (const std::int64_t token : frames) {
    // A row has kBlankId + 1 columns, with blank as the last one. A negative entry in the frame
    // list stands for blank.
    std::vector<float> row(ctc::kBlankId + 1, -10.0f);
    row[static_cast<std::size_t>(token < 0 ? ctc::kBlankId : token)] = -0.01f;
    matrix.appendRow(row);
  }
  return matrix;
}

std::vector<TokenTiming> timings(const std::vector<std::tuple<std::string, double, double>>& tokens) {
  std::vector<TokenTiming> out;
  for (const auto& [text, start, end] : tokens) out.push_back(TokenTiming{text, 0, start, end, 0.9f});
  return out;
}

TEST(VocabularyRescorerTests, WordTimings) {
  // Blank, pad and empty tokens add neither text nor time: "world" ends at 0.6 although the pad
  // after it runs to 0.7. The lone mark at 0.8 opens a word, but its start is taken from the first
  // token with text, 0.9. An unknown token counts as ordinary text.
  const auto words = R::buildWordTimings(timings({{kMark + "Hel", 0.0, 0.2}, {"<blank>", 0.2, 0.2}, {"lo", 0.2, 0.3},
                                                  {"", 0.3, 0.3}, {" world", 0.4, 0.6}, {"<pad>", 0.6, 0.7},
                                                  {kMark, 0.8, 0.8}, {"x", 0.9, 1.0}, {"<unk>", 1.0, 1.1}}));
  EXPECT_EQ(words, (std::vector<R::WordTiming>{{"Hello", 0.0, 0.3}, {"world", 0.4, 0.6}, {"x<unk>", 0.9, 1.1}}));
  // A first token without a mark still opens a word, and the next unmarked one joins it.
  EXPECT_EQ(R::buildWordTimings(timings({{"a", 0.0, 0.1}, {"b", 0.1, 0.2}})), (std::vector<R::WordTiming>{{"ab", 0.0, 0.2}}));
}

TEST(VocabularyRescorerTests, TextHelpers) {
  // Case is folded, runs of whitespace become one space and the ends are trimmed. Punctuation
  // vanishes without leaving a space, except hyphens and apostrophes, which stay.
  EXPECT_EQ(R::normalizeForSimilarity("Hello,   World!! "), "hello world");
  EXPECT_EQ(R::normalizeForSimilarity("New-York's"), "new-york's");
  EXPECT_EQ(R::normalizeForSimilarity("a\tb\nc"), "a b c");
  EXPECT_EQ(R::normalizeForSimilarity("u.s.a."), "usa");
  EXPECT_EQ(R::normalizeForSimilarity("?!"), "");

  EXPECT_EQ(R::stringSimilarity("Zephyr", "zephyr"), 1.0f);
  EXPECT_EQ(R::stringSimilarity("", ""), 1.0f);
  EXPECT_EQ(R::stringSimilarity("abc", ""), 0.0f);
  // Similarity is 1 minus the edit distance over the longer length: one changed letter in three
  // gives 0.67.
  EXPECT_FLOAT_EQ(R::stringSimilarity("cat", "cut"), 1.0f - 1.0f / 3.0f);

  // The order of the arguments matters: the first is the inflected form and the second the base.
  // Equal words and phrases of several words do not count.
  EXPECT_TRUE(R::differsOnlyByInflection("Tokens", "token"));
  EXPECT_FALSE(R::differsOnlyByInflection("token", "tokens"));
  EXPECT_FALSE(R::differsOnlyByInflection("running shoes", "running shoe"));
  EXPECT_FALSE(R::differsOnlyByInflection("token", "token"));

  // The words must follow each other in the same order, and an empty phrase is contained in
  // nothing.
  EXPECT_TRUE(R::containsExactNormalizedPhrase("new york", "in new york city"));
  EXPECT_FALSE(R::containsExactNormalizedPhrase("york new", "new york"));
  EXPECT_FALSE(R::containsExactNormalizedPhrase("", "new york"));

  EXPECT_EQ(R::preserveCapitalization("Zephyr", "zephyr"), "Zephyr");
  EXPECT_EQ(R::preserveCapitalization("zephyr", "ZEPHYR"), "ZEPHYR");
  // A capital at the start of the original raises just the first letter of the replacement, and
  // the rest keeps its case, hence "IPhone".
  EXPECT_EQ(R::preserveCapitalization("Zephyr", "iPhone"), "IPhone");
  EXPECT_EQ(R::preserveCapitalization("", "iPhone"), "iPhone");
  // The upper-case form of this first letter is two letters long, so the result grows. The literal
  // is split before "e" because that letter is a hex digit.
  EXPECT_EQ(R::preserveCapitalization("Stra\xC3\x9F" "e", "\xC3\x9F" "x"), "SSx");

  const R::Config adaptive = R::Config::defaultConfig();
  EXPECT_EQ(adaptive.adaptiveCbw(3.0f, 3), 3.0f);
  // At count 3 the value stays 3.0, and at count 6 it grows by 30 percent to 3.9. With the switch
  // off, even 12 changes nothing.
  EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0f, 6), 3.9f);
  EXPECT_EQ((R::Config{false, 3}).adaptiveCbw(3.0f, 12), 3.0f);

  EXPECT_TRUE(isWordBoundary(kMark + "a"));
  EXPECT_EQ(stripWordBoundaryPrefix(" a"), "a");
  EXPECT_EQ(stripWordBoundaryPrefix("a"), "a");

  const R gpu = rescorer({CustomVocabularyTerm("GPU", std::nullopt, std::vector<std::string>{"G P U", "gpu"})});
  // The alias "gpu" normalizes to the same form as the term itself and is listed once. The number
  // is the form's word count.
  EXPECT_EQ(gpu.buildNormalizedForms(gpu.vocabulary.terms[0]),
            (std::vector<R::NormalizedForm>{{"gpu", 1}, {"g p u", 3}}));
  EXPECT_EQ(gpu.buildVocabularyNormalizedSet(), (std::unordered_set<std::string>{"gpu", "g p u"}));
  EXPECT_EQ(R::stopwords().size(), 122u);
}

// One written transcript with its token times in seconds and the log-probabilities of what was
// spoken. The times and the matrix rows must describe the same stretch of audio.
struct Scene {
  std::string transcript;
  std::vector<TokenTiming> tokens;
  LogProbMatrix logProbs;
};

// "a zefyr wind" written, "a zephyr wind" spoken; one frame is 0.08 s.
Scene zephyrScene() {
  std::vector<std::int64_t> frames(30, -1);
  const auto spokenIds = ctc::tokenIds("a zephyr wind");
  // The ids are one for "a", six for "zephyr" and four for "wind". Frames 8 to 13 cover 0.64 s to
  // 1.12 s, exactly the times of "ze" and "fyr" in the written tokens, so the scoring window meets
  // the spoken term.
  frames[3] = spokenIds[0];
  for (int k = 0; k < 6; ++k) frames[8 + k] = spokenIds[1 + k];
  for (int k = 0; k < 4; ++k) frames[18 + k] = spokenIds[7 + k];
  return {"a zefyr wind",
          timings({{kMark + "a", 0.24, 0.32}, {kMark + "ze", 0.64, 0.8}, {"fyr", 0.8, 1.12}, {kMark + "wind", 1.44, 1.76}}),
          spoken(frames)};
}

TEST(VocabularyRescorerTests, TermCentricReplacementWithItsReason) {
  const Scene scene = zephyrScene();
  const R zephyr = rescorer({termWithIds("Zephyr")});
  // "zefyr" is two edits from "zephyr", so the similarity is 1 - 2/6, about 0.67, and passes the
  // minimum of 0.6.
  const auto output = zephyr.ctcTokenRescore(scene.transcript, scene.tokens, scene.logProbs, 0.08, 3.0f, 0.5, 0.6f);
  ASSERT_TRUE(output.wasModified);
  EXPECT_EQ(output.text, "a Zephyr wind");
  ASSERT_EQ(output.replacements.size(), 1u);
  const auto& replacement = output.replacements[0];
  EXPECT_EQ(replacement.originalWord, "zefyr");
  EXPECT_EQ(replacement.replacementWord, "Zephyr");
  char expected[128];
  // The expected reason is built from the returned scores, so the wording and the two decimals are
  // fixed here but the score values are not.
  std::snprintf(expected, sizeof expected, "CTC-vs-CTC: 'Zephyr'=%.2f > 'zefyr'=%.2f", *replacement.replacementScore,
                replacement.originalScore);
  EXPECT_EQ(replacement.reason, expected);

  // Without frames or words nothing happens.
  EXPECT_FALSE(zephyr.ctcTokenRescore(scene.transcript, {}, scene.logProbs, 0.08, 3.0f, 0.5, 0.6f).wasModified);
  EXPECT_FALSE(zephyr.ctcTokenRescore(scene.transcript, scene.tokens, {}, 0.08, 3.0f, 0.5, 0.6f).wasModified);
  // A bad frame duration declines the replacement rather than computing a window.
  for (const double duration : {0.0, -0.08, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(zephyr.ctcTokenRescore(scene.transcript, scene.tokens, scene.logProbs, duration, 3.0f, 0.5, 0.6f).wasModified);
  }
}

TEST(VocabularyRescorerTests, ComparisonDeclines) {
  const Scene scene = zephyrScene();
  // Each step below changes this one candidate, so the order of the steps matters.
  R::CTCMatchCandidate candidate{"zefyr", "Zephyr", ctc::tokenIds("zephyr"), 0.67f, 1, {1}, 0.64, 1.12};
  const auto noTokenizer = rescorer({termWithIds("Zephyr")}, false).evaluateCTCMatch(candidate, scene.logProbs, 0.08, 3.0f, 0.5);
  EXPECT_FALSE(noTokenizer.shouldReplace);
  EXPECT_EQ(noTokenizer.reason, "No tokenizer available");
  candidate.originalPhrase = "";
  const auto empty = rescorer({termWithIds("Zephyr")}).evaluateCTCMatch(candidate, scene.logProbs, 0.08, 3.0f, 0.5);
  EXPECT_EQ(empty.reason, "Empty tokens for original phrase");
  candidate.originalPhrase = "zephyrs";
  // An empty vocabulary is enough, because the candidate carries the term and its ids. The word is
  // refused because "zephyrs" is an inflected form of the term.
  EXPECT_EQ(rescorer({}).evaluateCTCMatch(candidate, scene.logProbs, 0.08, 3.0f, 0.5).reason,
            "Protected inflected transcript word");
  // The phrase is put back first, so that the NaN start time is what the last check exercises.
  candidate.originalPhrase = "zefyr";
  candidate.spanStartTime = std::nan("");
  EXPECT_FALSE(rescorer({}).evaluateCTCMatch(candidate, scene.logProbs, 0.08, 3.0f, 0.5).shouldReplace);
}

TEST(VocabularyRescorerTests, TermCentricAnchors) {
  // A stopword is never replaced by a single word.
  Scene the = zephyrScene();
  the.tokens = timings({{kMark + "the", 0.24, 0.32}, {kMark + "zephyr", 0.64, 1.12}});
  // "the" and "thee" have similarity 0.75, well above the 0.5 passed in, so that minimum alone
  // would let the replacement through.
  EXPECT_FALSE(rescorer({termWithIds("Thee")}).ctcTokenRescore("the zephyr", the.tokens, the.logProbs, 0.08, 3.0f, 0.5, 0.5f).wasModified);

  // A short word needs 0.8: "zep" against "zephyr" (0.5) is not a candidate.
  Scene shortWord = zephyrScene();
  shortWord.tokens = timings({{kMark + "zep", 0.64, 1.12}});
  // The minimum passed in is 0.4, below the similarity of 0.5, so the stricter limit for short
  // words has to decline it.
  EXPECT_FALSE(rescorer({termWithIds("Zephyr")}).ctcTokenRescore("zep", shortWord.tokens, shortWord.logProbs, 0.08, 3.0f, 0.5, 0.4f).wasModified);

  // "zeph" "yr" compound to the term; "yr" disappears with its space.
  Scene compound = zephyrScene();
  compound.tokens = timings({{kMark + "a", 0.24, 0.32}, {kMark + "zeph", 0.64, 0.96}, {kMark + "yr", 0.96, 1.12},
                             {kMark + "wind", 1.44, 1.76}});
  const auto merged = rescorer({termWithIds("Zephyr")}).ctcTokenRescore("a zeph yr  wind", compound.tokens,
                                                                       compound.logProbs, 0.08, 3.0f, 0.5, 0.6f);
  // The transcript has two spaces before "wind" and the result must have one.
  EXPECT_EQ(merged.text, "a Zephyr wind");
  EXPECT_EQ(merged.replacements.at(0).originalWord, "zeph yr");
}

TEST(VocabularyRescorerTests, WordCentricCandidates) {
  R linear = rescorer({termWithIds("Zephyr"), termWithIds("New York")});
  // The second argument holds the words that follow. Joined without a space, "zeph" and "yr" equal
  // the term (span 2, similarity 1.0), while "zeph" alone reaches 1 - 2/6 and comes after it.
  const auto candidates = linear.findCandidateTermsForWord("zeph", {"yr"}, 0.5f);
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].term.text, "Zephyr");
  EXPECT_EQ(candidates[0].spanLength, 2);
  EXPECT_FLOAT_EQ(candidates[0].similarity, 1.0f);
  EXPECT_EQ(candidates[1].spanLength, 1);
  EXPECT_FLOAT_EQ(candidates[1].similarity, 1.0f - 2.0f / 6.0f);

  // The tree searches every step against every term: the phrase "zeph yr" finds the one-word
  // term as well.
  R tree = linear;
  tree.useBKTree = true;
  // The tree is built from the copy's own terms. Turning on the switch does not build one.
  tree.bkTree.emplace(tree.vocabulary.terms);
  const auto fromTree = tree.findCandidateTermsForWord("zeph", {"yr"}, 0.5f);
  ASSERT_EQ(fromTree.size(), 3u);
  EXPECT_EQ(fromTree[0].spanLength, 2);
  EXPECT_FLOAT_EQ(fromTree[0].similarity, 1.0f);
  EXPECT_EQ(fromTree[1].spanLength, 2);
  // With its space, "zeph yr" has seven characters and is one edit from "zephyr", which gives 1 -
  // 1/7.
  EXPECT_FLOAT_EQ(fromTree[1].similarity, 1.0f - 1.0f / 7.0f);
  EXPECT_EQ(fromTree[2].spanLength, 1);
  const Scene scene = zephyrScene();
  // At 0.5 the radius for the five letters of "zefyr" is 2.5, cut to 2, which just reaches
  // "zephyr".
  EXPECT_EQ(tree.ctcTokenRescore(scene.transcript, scene.tokens, scene.logProbs, 0.08, 3.0f, 0.5, 0.5f).text, "a Zephyr wind");
  // The radius is taken in 32-bit floats: (1 - 0.6) × 5 lands just below 2, so "zephyr" at
  // distance 2 is out of reach of "zefyr".
  EXPECT_FALSE(tree.ctcTokenRescore(scene.transcript, scene.tokens, scene.logProbs, 0.08, 3.0f, 0.5, 0.6f).wasModified);
}

}  // namespace
}  // namespace sonmark

namespace sonmark {
namespace {

TEST(VocabularyRescorerTests, BKTreeRadiusIsTruncated) {
  // "zefyr" (5 characters) at minSimilarity 0.5 is searched with radius 2: "zephyrs" at distance
  // 3 (similarity 0.57) is found by the scan but not by the tree.
  R linear = rescorer({termWithIds("Zephyrs")});
  // The scan divides by the longer length, 7, and gets 1 - 3/7. The tree's radius comes from the
  // five-letter query, so the two searches can disagree on the same pair.
  EXPECT_EQ(linear.findCandidateTermsForWord("zefyr", {}, 0.5f).size(), 1u);
  R tree = linear;
  tree.useBKTree = true;
  tree.bkTree.emplace(tree.vocabulary.terms);
  EXPECT_TRUE(tree.findCandidateTermsForWord("zefyr", {}, 0.5f).empty());
  // With the switch on but no tree, the scan is used.
  R noTree = linear;
  noTree.useBKTree = true;
  EXPECT_EQ(noTree.findCandidateTermsForWord("zefyr", {}, 0.5f).size(), 1u);
}

TEST(VocabularyRescorerTests, SpokenZephyrReplacesTheWrittenWordEndToEnd) {
  testing::TemporaryDirectory folder;
  ctc::writeRepository(folder.path());
  const CtcKeywordSpotter spotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), ctc::kBlankId);
  // "a zephyr wind" spoken, one token per 0.08 s block; "a zefyr wind" written.
  std::vector<std::int64_t> frames(30, -1);
  const auto spokenIds = ctc::tokenIds("a zephyr wind");
  frames[3] = spokenIds[0];
  for (int k = 0; k < 6; ++k) frames[8 + k] = spokenIds[1 + k];
  for (int k = 0; k < 4; ++k) frames[18 + k] = spokenIds[7 + k];
  const auto audio = ctc::speakTokens(frames);

  CustomVocabularyContext vocabulary;
  const auto tokenizer = CtcTokenizer::load(folder.path());
  // Here the ids come from the tokenizer loaded from the folder, the same folder that the rescorer
  // is created from.
  vocabulary.terms.emplace_back("Zephyr", 10.0f, std::nullopt, std::nullopt, tokenizer->encode("Zephyr"));
  const R rescorer = R::create(spotter, vocabulary, R::Config::defaultConfig(), folder.path());
  const auto logProbs = spotter.computeLogProbabilities(audio);
  // The frame duration is taken from the spotter's result, so the windows follow the matrix it
  // returned instead of a fixed 0.08.
  const auto output = rescorer.ctcTokenRescore(
      "a zefyr wind",
      timings({{kMark + "a", 0.24, 0.32}, {kMark + "ze", 0.64, 0.8}, {"fyr", 0.8, 1.12}, {kMark + "wind", 1.44, 1.76}}),
      logProbs.logProbs, logProbs.frameDuration, 3.0f, 0.5, 0.52f);
  EXPECT_TRUE(output.wasModified);
  EXPECT_EQ(output.text, "a Zephyr wind");

  // Spotting finds the term where it was spoken.
  const auto spotted = spotter.spotKeywordsWithLogProbs(audio, vocabulary);
  // The term is spoken once, so a second detection would be a duplicate.
  ASSERT_EQ(spotted.detections.size(), 1u);
  EXPECT_EQ(spotted.detections[0].startFrame, 13);
}

}  // namespace
}  // namespace sonmark
