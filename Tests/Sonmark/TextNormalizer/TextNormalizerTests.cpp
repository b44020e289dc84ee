/*
 * Drives TextNormalizer against a fake library in the same process, which wraps its input in a
 * mark such as N[...] or S[...] and remembers the last function, input and span. The mark in the
 * result shows which function was chosen, and the text inside shows what the normalizer did
 * beforehand. The fake's state is shared by the whole process, so it is reset before each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "Sonmark/ASR/TextNormalizer.h"
#include "Sonmark/TextNormalizer/fixture/FakeNemo.h"

using sonmark::ASRPerformanceMetrics;
using sonmark::ASRResult;
using sonmark::TextNormalizer;
using sonmark::TokenTiming;

namespace {

class TextNormalizerWithLibrary : public ::testing::Test {
 protected:
  void SetUp() override { fake_nemo_reset(); }
  // Each string the library hands out has to be given back to it; this turns a forgotten release
  // into a failure of the test that caused it.
  void TearDown() override { EXPECT_EQ(fake_nemo_outstanding_strings(), 0); }
  TextNormalizer normalizer;
};

}  // namespace

TEST_F(TextNormalizerWithLibrary, FindsTheFunctionsInTheProcess) {
  EXPECT_TRUE(normalizer.isNativeAvailable());
  EXPECT_TRUE(TextNormalizer::shared().isNativeAvailable());
  EXPECT_EQ(normalizer.version(), "fake-nemo 1.2");
}

TEST_F(TextNormalizerWithLibrary, NormalizeForwardsTheTextUnfiltered) {
  EXPECT_EQ(normalizer.normalize("twenty  period"), "N[twenty  period]");
  EXPECT_STREQ(fake_nemo_last_function(), "nemo_normalize");
}

TEST_F(TextNormalizerWithLibrary, SentenceFilterTidiesSpacingOnlyAroundAmbiguousWords) {
  struct Case {
    std::string input, sent;
  };
  // A word such as "period", "dot" or "dash", in any case, switches the tidying on: runs of spaces
  // shrink to one and the ends are trimmed, but a tab stays. Without such a word even double
  // spaces pass unchanged.
  const Case cases[] = {
      {"two  spaces and  no symbol word", "two  spaces and  no symbol word"},
      {"two  spaces and a  Period here", "two spaces and a Period here"},
      {"a  dot  com", "a dot com"},
      {"  leading dash and\ttab  ", "leading dash and\ttab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Clears the record, so the function and input checked below come from this case and not the
    // one before.
    fake_nemo_reset();
    EXPECT_EQ(normalizer.normalizeSentence(c.input), "S[" + c.sent + "]") << c.input;
    EXPECT_STREQ(fake_nemo_last_function(), "nemo_normalize_sentence");
    EXPECT_EQ(fake_nemo_last_input(), c.sent);
  }
}

TEST_F(TextNormalizerWithLibrary, MaxSpanFormPassesTheSpan) {
  // The span selects another library function, but the text is still filtered first.
  EXPECT_EQ(normalizer.normalizeSentence("a  dot  com", 7), "M7[a dot com]");
  EXPECT_STREQ(fake_nemo_last_function(), "nemo_normalize_sentence_with_max_span");
  EXPECT_EQ(fake_nemo_last_span(), 7u);
}

TEST_F(TextNormalizerWithLibrary, NullAnswerLeavesTheFilteredText) {
  fake_nemo_set_return_null(1);
  // With no answer, the caller gets what was sent: the tidied text for sentences, the untouched
  // text for plain normalize.
  EXPECT_EQ(normalizer.normalizeSentence("a  dot  com"), "a dot com");
  EXPECT_EQ(normalizer.normalizeSentence("a  dot  com", 3), "a dot com");
  EXPECT_EQ(normalizer.normalize("x  y"), "x  y");
}

TEST_F(TextNormalizerWithLibrary, RulesGoToTheLibrary) {
  EXPECT_EQ(normalizer.ruleCount(), 0);
  normalizer.addRule("gee pee you", "GPU");
  normalizer.addRule("see pee you", "CPU");
  EXPECT_EQ(normalizer.ruleCount(), 2);
  EXPECT_TRUE(normalizer.removeRule("gee pee you"));
  // The first call already removed the rule, so the second finds none.
  EXPECT_FALSE(normalizer.removeRule("gee pee you"));
  normalizer.clearRules();
  EXPECT_EQ(normalizer.ruleCount(), 0);
}

TEST_F(TextNormalizerWithLibrary, ResultKeepsItsMetricsOnlyWhenTheTextIsUnchanged) {
  ASRPerformanceMetrics metrics;
  metrics.totalProcessingTime = 1.5;
  const std::vector<TokenTiming> timings = {TokenTiming("hi", 5, 0.0, 0.08, 0.9f)};
  const ASRResult result("hello", 0.9f, 2.0, 0.5, timings, metrics,
                         std::vector<std::string>{"x"}, std::vector<std::string>{"y"});

  const ASRResult changed = normalizer.normalize(result);
  EXPECT_EQ(changed.text, "S[hello]");
  EXPECT_EQ(changed.confidence, 0.9f);
  EXPECT_EQ(changed.duration, 2.0);
  EXPECT_EQ(changed.processingTime, 0.5);
  EXPECT_EQ(changed.tokenTimings, timings);
  // The metrics are dropped once the text differs; the other fields are carried over.
  EXPECT_FALSE(changed.performanceMetrics.has_value());
  EXPECT_EQ(changed.ctcDetectedTerms, std::vector<std::string>{"x"});
  EXPECT_EQ(changed.ctcAppliedTerms, std::vector<std::string>{"y"});

  // A null answer without ambiguous words gives the same text back: nothing changes.
  fake_nemo_set_return_null(1);
  // "hello" has nothing to tidy, so the text stays equal and the whole result, metrics included,
  // is kept.
  const ASRResult same = normalizer.normalize(result);
  EXPECT_EQ(same, result);
  EXPECT_TRUE(same.performanceMetrics.has_value());
}

TEST_F(TextNormalizerWithLibrary, InvalidUTF8FromTheLibraryIsReplaced) {
  // C3 opens a two-byte sequence, but "]" cannot continue it. Only that byte becomes U+FFFD, and
  // the bracket survives.
  EXPECT_EQ(normalizer.normalize("caf\xC3"), "N[caf\xEF\xBF\xBD]");
}
