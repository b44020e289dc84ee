/*
 * Checks that a normalizer without its native library hands text and results back unchanged,
 * reports no version and no rules, and accepts rule edits without effect.
 */
#include <gtest/gtest.h>

#include "Sonmark/ASR/TextNormalizer.h"

using sonmark::ASRPerformanceMetrics;
using sonmark::ASRResult;
using sonmark::TextNormalizer;

// No normalisation library is loaded into this process.
TEST(TextNormalizerUnavailable, EveryOperationReturnsItsInput) {
  const TextNormalizer normalizer;
  EXPECT_FALSE(normalizer.isNativeAvailable());
  EXPECT_FALSE(normalizer.version().has_value());
  EXPECT_EQ(normalizer.ruleCount(), 0);
  EXPECT_FALSE(normalizer.removeRule("x"));
  normalizer.addRule("x", "y");
  normalizer.clearRules();
  // Repeated spaces, a capital and spoken words such as "dot" would expose trimming, space
  // collapsing or rewriting by a fallback path.
  for (const std::string text : {"", "  a  dot  com  ", "twenty  Period"}) {
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 5), text);
  }
  ASRResult result("a  dot  com", 0.5f, 1.0, 0.1, std::nullopt, ASRPerformanceMetrics{});
  EXPECT_EQ(normalizer.normalize(result), result);
  EXPECT_FALSE(TextNormalizer::shared().isNativeAvailable());
}
