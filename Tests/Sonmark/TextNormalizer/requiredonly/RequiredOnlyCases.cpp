/*
 * Covers a library that lacks the sentence and rule functions: sentence calls fall back to plain
 * normalize, and rule calls quietly have no effect.
 */
#include <gtest/gtest.h>

#include "Sonmark/ASR/TextNormalizer.h"
#include "Sonmark/TextNormalizer/fixture/FakeNemo.h"

using sonmark::TextNormalizer;

// Only nemo_normalize, nemo_free_string and nemo_version are in the process.
TEST(TextNormalizerRequiredOnly, SentenceFormsFallBackToNormalize) {
  fake_nemo_reset();
  const TextNormalizer normalizer;
  ASSERT_TRUE(normalizer.isNativeAvailable());
  EXPECT_EQ(normalizer.normalizeSentence("a  dot  com"), "N[a dot com]");
  EXPECT_STREQ(fake_nemo_last_function(), "nemo_normalize");
  // The text is still tidied, but the span is dropped, as the same plain function is called as
  // without one.
  EXPECT_EQ(normalizer.normalizeSentence("a  dot  com", 4), "N[a dot com]");
  EXPECT_STREQ(fake_nemo_last_function(), "nemo_normalize");
  EXPECT_EQ(fake_nemo_outstanding_strings(), 0);
}

TEST(TextNormalizerRequiredOnly, MissingRuleFunctionsDoNothing) {
  const TextNormalizer normalizer;
  normalizer.addRule("a", "b");
  // The added rule is not stored on this side either.
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_FALSE(normalizer.removeRule("a"));
  normalizer.clearRules();
  EXPECT_EQ(normalizer.version(), "fake-nemo 1.2");
}
