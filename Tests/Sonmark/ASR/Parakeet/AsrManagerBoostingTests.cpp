/*
 * Drives vocabulary boosting through AsrManager with a recording that two model sets hear
 * differently: Parakeet reads "zefyr", CTC reads "zephyr". Configuring the manager with terms and
 * CTC models turns rescoring on, and transcripts then go from the Parakeet text through the CTC
 * evidence to the spelling of the matching term. The tests cover the choice of settings, the
 * rescoring hook, batch and session results, and a failed reconfiguration. The fixture must write
 * the CTC repository before loading from it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/LongAudioTestSupport.h"
#include "Sonmark/ASR/Parakeet/ParakeetIncrementalSession.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/ASR/CtcFixtures.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace ctc = testing::ctc;
namespace parakeet = testing::parakeet;

// The display text and the spelling that yields the token ids are separate, so "Zephyr" can be
// written with a capital while the ids come from lower-case "zephyr".
CustomVocabularyTerm term(const std::string& text, const std::string& spelling) {
  return CustomVocabularyTerm(text, 10.0f, std::nullopt, std::nullopt, ctc::tokenIds(spelling));
}

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
  CustomVocabularyContext vocabulary;
  vocabulary.terms = std::move(terms);
  return vocabulary;
}

// Two seconds in which the Parakeet set hears "a zefyr wind" and the CTC set, reading each
// block's last quarter, "a zephyr wind".
std::vector<float> zephyrRecording() {
  // 32000 samples are 25 blocks of 1280, and the highest block written below is 21, so no write
  // leaves the buffer.
  std::vector<float> samples(32000, 0.0f);
  // Puts one token into each block, starting at the given one; the later words start far enough on
  // to leave silence between them.
  const auto speak = [&](const std::string& text, int64_t frame) {
    for (const auto id : parakeet::tokensForText(text)) parakeet::writeFrame(samples, frame++, {id, 1, 0.9f});
  };
  speak("a", 3);
  speak("zefyr", 8);
  speak("wind", 18);
  const auto spoken = ctc::tokenIds("a zephyr wind");
  // One block per letter of the CTC text: 1 for "a", 6 for "zephyr" and 4 for "wind". The starts
  // match the Parakeet words, so both transcripts line up in time.
  std::vector<int64_t> frames = {3, 8, 9, 10, 11, 12, 13, 18, 19, 20, 21};
  for (std::size_t k = 0; k < frames.size(); ++k) {
    // The offset of one keeps token id 0 distinct from silence, and dividing by a power of two
    // keeps the level exact in a float.
    const auto level = static_cast<float>(spoken[k] + 1) / 16384.0f;
    // Samples 960 to 1279 are the last quarter of a block. They are written after the Parakeet
    // frames so that these levels stand whatever was there before.
    for (int64_t i = 960; i < 1280; ++i) samples[static_cast<std::size_t>(frames[k] * 1280 + i)] = level;
  }
  return samples;
}

class AsrManagerBoostingTest : public ::testing::Test {
 protected:
  // Order matters: the repository has to be on disk before loadDirect opens it, and the
  // fourthQuarter option matches where zephyrRecording places its CTC levels.
  AsrManagerBoostingTest() {
    // The tokenizer is always read from the default folder of the models' variant.
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    ctc::BundleOptions options;
    options.fourthQuarter = true;
    ctc::writeRepository(folder, options);
    ctcModels = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    manager->initialize(testing::longaudio::speakableModels());
  }

  // Declared first, so it is in place before the constructor body asks for the default cache
  // folder and is torn down after the manager and models are gone.
  testing::ScopedTestEnvironment environment;
  testing::ScopedLogCapture log;
  CtcModels ctcModels;
  std::shared_ptr<AsrManager> manager = std::make_shared<AsrManager>();
  const std::vector<float> recording = zephyrRecording();
};

// The cases sit on both sides of each threshold: up to 10 terms, 11 to 49, 50 to 99, and 100 or
// more. The large flag already turns on at 11. The same manager is reconfigured each time, so a
// new configuration must replace the old one.
TEST_F(AsrManagerBoostingTest, TheVocabularySizeChoosesTheSettings) {
  struct Case {
    std::size_t terms;
    ContextBiasingConstants::VocabSizeConfig row;
    const char* large;
  };
  const std::vector<Case> cases = {{10, {0.5f, 3.0f}, "false"}, {11, {0.6f, 2.5f}, "true"},
                                   {49, {0.6f, 2.5f}, "true"},  {50, {0.8f, 2.0f}, "true"},
                                   {99, {0.8f, 2.0f}, "true"},  {100, {0.85f, 1.75f}, "true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terms);
    std::vector<CustomVocabularyTerm> terms;
    // Only the number of terms matters here, so they share one spelling.
    for (std::size_t k = 0; k < c.terms; ++k) terms.push_back(term("Term" + std::to_string(k), "term"));
    manager->configureVocabularyBoosting(vocabularyOf(std::move(terms)), ctcModels);
    ASSERT_TRUE(manager->vocabBoostingEnabled());
    EXPECT_EQ(manager->vocabularyBoosting()->vocabSizeConfig, c.row);
    // The log is not cleared between cases; the term count in the message is what ties it to this
    // one.
    EXPECT_TRUE(log.sink().contains("Vocabulary boosting configured with " + std::to_string(c.terms) +
                                    " terms (isLargeVocab: " + c.large + ")"));
  }
  EXPECT_EQ(manager->vocabularyBoosting()->ctcSpotter->blankId(), ctc::kBlankId);
  manager->cleanup();
  EXPECT_FALSE(manager->vocabBoostingEnabled());
  EXPECT_TRUE(log.sink().contains("Vocabulary boosting disabled"));
}

TEST_F(AsrManagerBoostingTest, TheHookRescoresWhenItCanAndOtherwiseLeavesTheResult) {
  // The last two arguments give the raw Parakeet text, which the hook calls below start from.
  const auto spoken = manager->transcribeWithState(recording, AudioSource::microphone, false, true);
  ASSERT_EQ(spoken.text, "a zefyr wind");
  EXPECT_EQ(manager->applyVocabularyRescoring(spoken, recording), spoken);  // off

  manager->configureVocabularyBoosting(vocabularyOf({term("Zephyr", "zephyr")}), ctcModels);
  // The timing list is present but empty, which leaves nothing to align the term with, so the
  // result must come back unchanged.
  auto withoutTimings = spoken;
  withoutTimings.tokenTimings = std::vector<TokenTiming>{};
  EXPECT_EQ(manager->applyVocabularyRescoring(withoutTimings, recording), withoutTimings);
  // Empty audio produces no CTC log probabilities. That is logged and the input returned, not
  // thrown.
  EXPECT_EQ(manager->applyVocabularyRescoring(spoken, {}), spoken);
  EXPECT_TRUE(log.sink().contains("Vocabulary rescoring skipped: no log probs from CTC"));

  const auto rescored = manager->applyVocabularyRescoring(spoken, recording);
  EXPECT_EQ(rescored.text, "a Zephyr wind");
  EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"Zephyr"});
  EXPECT_EQ(rescored.ctcAppliedTerms, std::vector<std::string>{"Zephyr"});
  // Rescoring replaces the text alone; the timings still describe the tokens Parakeet emitted.
  EXPECT_EQ(rescored.tokenTimings, spoken.tokenTimings);
  EXPECT_TRUE(log.sink().contains("Vocabulary rescoring applied 1 replacement(s)"));
}

TEST_F(AsrManagerBoostingTest, BatchTranscriptsAndBoostedSessionsGiveTheTerm) {
  manager->configureVocabularyBoosting(vocabularyOf({term("Zephyr", "zephyr")}), ctcModels);
  EXPECT_EQ(manager->transcribe(recording, AudioSource::microphone).text, "a Zephyr wind");
  // Boosting is still configured, so this shows that the state-level call bypasses it while
  // transcribe applies it.
  EXPECT_EQ(manager->transcribeWithState(recording, AudioSource::microphone, false, true).text, "a zefyr wind");

  auto session = manager->makeIncrementalSession(AudioSource::microphone);
  session->append(recording);
  const std::string complete = "ASR processing failed: Vocabulary-boosted finalization requires the complete waveform";
  // Appended audio is not enough for a boosted session: finish needs the whole waveform passed
  // again. Half of it, 16000 of 32000 samples, is refused in the same way. Neither refusal uses up
  // the session, as the third call succeeds.
  testing::expectError<ASRError>([&] { session->finish(); }, complete);
  testing::expectError<ASRError>([&] { session->finish(std::span<const float>(recording).first(16000)); }, complete);
  const auto final = session->finish(std::span<const float>(recording));
  EXPECT_EQ(final.text, "a Zephyr wind");
  EXPECT_EQ(session->unboostedText(), "a zefyr wind");
}

TEST_F(AsrManagerBoostingTest, AFailedReconfigurationKeepsThePreviousOneWhole) {
  manager->configureVocabularyBoosting(vocabularyOf({term("Zephyr", "zephyr")}), ctcModels);
  // The other variant's default folder holds no tokenizer.
  auto otherVariant = ctcModels;
  // Changing the variant on a copy sends the tokenizer lookup to a folder the fixture never
  // filled.
  otherVariant.variant = CtcModelVariant::ctc06b;
  // Twenty terms would select the 0.6 and 2.5 settings, so a partly applied change would show in
  // the term count or the settings checked below.
  std::vector<CustomVocabularyTerm> many;
  for (int k = 0; k < 20; ++k) many.push_back(term("Term" + std::to_string(k), "term"));
  EXPECT_ANY_THROW(manager->configureVocabularyBoosting(vocabularyOf(many), otherVariant));

  const auto kept = manager->vocabularyBoosting();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->customVocabulary.terms.size(), 1u);
  EXPECT_EQ(kept->vocabSizeConfig, (ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));
  // Checks that the kept configuration still works, not merely that its fields survived.
  EXPECT_EQ(manager->transcribe(recording, AudioSource::microphone).text, "a Zephyr wind");
}

}  // namespace
}  // namespace sonmark
