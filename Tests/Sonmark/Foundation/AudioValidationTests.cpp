/*
 * Checks the verdicts on clips and embeddings, with the emphasis on values right at the limits.
 * Clips are judged on length, presence of data and RMS level, and the expected issue lists fix
 * both the wording and the order of the messages.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonmark/Foundation/AudioValidation.h"

using sonmark::AudioValidation;

// 16000 samples count as one second, so 15999 last 0.9999375 s and fail. An empty clip collects
// three issues at once, so one failed check does not stop the others.
TEST(AudioValidationTests, ClipVerdicts) {
  const AudioValidation validation;
  const struct {
    std::vector<float> samples;
    bool valid;
    float duration;
    std::vector<std::string> issues;
  } cases[] = {
      {{}, false, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
      {std::vector<float>(16000, 0.5f), true, 1.0f, {}},
      {std::vector<float>(15999, 0.5f), false, 0.9999375f, {"Audio too short (minimum 1 second)"}},
      {std::vector<float>(32000, 0.005f), false, 2.0f, {"Audio too quiet or silent"}},
  };
  for (const auto& c : cases) {
    const auto result = validation.validateAudio(c.samples);
    EXPECT_EQ(result.isValid, c.valid) << c.samples.size();
    EXPECT_EQ(result.durationSeconds, c.duration);
    EXPECT_EQ(result.issues, c.issues);
  }
}

TEST(AudioValidationTests, AnRmsOfExactlyTheThresholdPasses) {
  // One loud sample in a second of silence: its level moves the RMS in single-ulp steps, so
  // a level giving exactly 0.01 can be found.
  std::vector<float> clip(16000, 0.0f);
  // Writes the level into the shared clip, so the latest call also decides what validateAudio sees
  // afterwards.
  const auto rmsWith = [&](float level) {
    clip[0] = level;
    return AudioValidation::calculateRMSEnergy(clip);
  };
  float level = 1.2649f;
  // One sample among 16000 gives an RMS of level / sqrt(16000), so 0.01 needs about 1.26491. The
  // step limit ends the search if no float lands on it exactly.
  for (int step = 0; step < 10000 && rmsWith(level) != 0.01f; ++step) {
    level = std::nextafter(level, rmsWith(level) < 0.01f ? 2.0f : 0.0f);
  }
  ASSERT_EQ(rmsWith(level), 0.01f);
  EXPECT_TRUE(AudioValidation().validateAudio(clip).isValid);
  while (rmsWith(level) >= 0.01f) level = std::nextafter(level, 0.0f);
  // The loop above stops at the first level whose RMS is under 0.01 and leaves it in the clip.
  EXPECT_EQ(AudioValidation().validateAudio(clip).issues,
            std::vector<std::string>{"Audio too quiet or silent"});
}

TEST(AudioValidationTests, EmbeddingUsability) {
  const AudioValidation validation;
  // For a single element the magnitude is the value itself, so the limit lies between 0.1 and 0.2.
  EXPECT_FALSE(validation.validateEmbedding(std::vector<float>{0.1f}));
  EXPECT_TRUE(validation.validateEmbedding(std::vector<float>{0.2f}));
  EXPECT_FALSE(validation.validateEmbedding(std::vector<float>{1.0f, NAN}));
  EXPECT_FALSE(validation.validateEmbedding(std::vector<float>{1.0f, INFINITY}));
  EXPECT_FALSE(validation.validateEmbedding({}));
}
