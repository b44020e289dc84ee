/*
 * Runs DiarizerManager end to end on synthetic audio and small fixture models, from raw samples to
 * timed speaker segments. The fixture writes a model set into a temporary folder, loads it and
 * hands it to initialize(); a test then puts voice levels into a silent buffer, calls
 * performCompleteDiarization and compares ids and times. Known speakers live in the manager and
 * carry over from one call to the next, so the order of calls within a test matters. GoogleTest
 * builds a new fixture object for each test, so folder and log capture start afresh.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonmark/Diarizer/Streaming/DiarizerManager.h"
#include "Support/Fixtures/Diarizer/DiarizerFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

using testing::TemporaryDirectory;
namespace fixtures = testing::diarizer;
constexpr double kFrame = DiarizerManager::frameStep;

// Times are in seconds and include the start offset passed to performCompleteDiarization.
struct Expected {
  std::string speaker;
  double start;
  double end;
};

class DiarizerManagerTest : public ::testing::Test {
 protected:
  DiarizerModels models(const fixtures::Options& options = {}) {
    fixtures::writeModelSet(folder.path(), options);
    auto loaded = DiarizerModels::load(folder.path() / "pyannote_segmentation.mlmodelc",
                                       folder.path() / "wespeaker_v2.mlmodelc");
    // A fixed value in place of the measured one lets the debug report be compared exactly:
    // modelCompilationSeconds has to come back as 1.25.
    loaded.compilationDuration = 1.25;
    return loaded;
  }

  std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = {}) {
    auto diarizer = std::make_unique<DiarizerManager>(config);
    diarizer->initialize(models());
    return diarizer;
  }

  // A size mismatch ends only this helper, since ASSERT_EQ returns from the function it stands in;
  // a caller that goes on to use the segments has to wrap the call in ASSERT_NO_FATAL_FAILURE.
  // Times may be off by one frame because speech need not start on a frame border: 1.0 s is about
  // 59.26 frames.
  static void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Expected>& expected) {
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(segments[i].speakerId, expected[i].speaker) << i;
      EXPECT_NEAR(segments[i].startTimeSeconds, expected[i].start, kFrame) << i;
      EXPECT_NEAR(segments[i].endTimeSeconds, expected[i].end, kFrame) << i;
    }
  }

  TemporaryDirectory folder;
  testing::ScopedLogCapture log;
};

// Speaker activity of one local track over `frames` whole frames from frame `first`.
std::vector<float> framesOf(float level, int64_t first, int64_t frames, std::size_t total = 160000) {
  // The default total of 160000 samples is 10 s at 16 kHz. The caller must keep first + frames
  // inside it, because samples is indexed directly: 400 + 189 frames end at sample 159030.
  std::vector<float> samples(total, 0.0f);
  for (int64_t i = first * fixtures::kSamplesPerFrame; i < (first + frames) * fixtures::kSamplesPerFrame; ++i) {
    samples[static_cast<std::size_t>(i)] = level;
  }
  return samples;
}

TEST_F(DiarizerManagerTest, VoicesBecomePersistentSpeakers) {
  std::vector<float> audio(25 * 16000, 0.0f);
  fixtures::speak(audio, 1.0, 4.0, fixtures::kVoiceA);
  fixtures::speak(audio, 5.0, 8.5, fixtures::kVoiceB);
  fixtures::speak(audio, 11.0, 13.5, fixtures::kVoiceA);
  fixtures::speak(audio, 15.0, 19.0, fixtures::kVoiceB);
  // In the last stretch voice B speaks alone and must still be "2", so the id has to come from its
  // embedding and not from its place in the chunk.
  fixtures::speak(audio, 21.0, 23.0, fixtures::kVoiceB);
  auto diarizer = manager();
  EXPECT_TRUE(diarizer->isAvailable());

  // The third argument is the time at which the audio starts, so speech at 1.0 s is reported at
  // 101.0 s.
  const auto result = diarizer->performCompleteDiarization(audio, 16000, 100.0);
  ASSERT_NO_FATAL_FAILURE(expectSegments(result.segments, {{"1", 101.0, 104.0},
                                                           {"2", 105.0, 108.5},
                                                           {"1", 111.0, 113.5},
                                                           {"2", 115.0, 119.0},
                                                           {"2", 121.0, 123.0}}));
  // Speaker database and timings are filled in debug mode, which the default config leaves off.
  EXPECT_FALSE(result.speakerDatabase.has_value());
  EXPECT_FALSE(result.timings.has_value());
  const auto& first = result.segments.front();
  // Whole-chunk activity per frame of the segment (a stray boundary frame or two of the other
  // voice count for this track too), damped by nothing at an embedding norm of 10.
  EXPECT_NEAR(first.qualityScore, 1.0f, 0.02f);
  EXPECT_EQ(first.embedding[0], 10.0f);  // the model's output, not normalised

  // The same voices in a second call keep their ids.
  const auto again = diarizer->performCompleteDiarization(std::span(audio).first(10 * 16000));
  expectSegments(again.segments, {{"1", 1.0, 4.0}, {"2", 5.0, 8.5}});
  EXPECT_EQ(diarizer->speakerManager().speakerCount(), 2);
  // Two limits are scaled from one base value of 0.7: 0.84 for speakers and 0.56 for embeddings.
  // Changing the base moves both.
  EXPECT_FLOAT_EQ(diarizer->speakerManager().speakerThreshold(), 0.7f * 1.2f);
  EXPECT_FLOAT_EQ(diarizer->speakerManager().embeddingThreshold(), 0.7f * 0.8f);
}

// Steps through the limits a track has to pass: more than 10 active frames for a speaker lookup,
// then enough duration to found a new speaker. One manager serves all the cases, so a speaker
// created too early would still show up in a later count.
TEST_F(DiarizerManagerTest, QuietTracksGetNoSpeaker) {
  auto diarizer = manager();
  // Exactly 10 frames: no lookup at all.
  EXPECT_TRUE(diarizer->performCompleteDiarization(framesOf(fixtures::kVoiceA, 100, 10)).segments.empty());
  EXPECT_EQ(diarizer->speakerManager().speakerCount(), 0);
  // 50 frames: looked up, but 0.84375 s is too short for a new speaker.
  EXPECT_TRUE(diarizer->performCompleteDiarization(framesOf(fixtures::kVoiceA, 100, 50)).segments.empty());
  EXPECT_EQ(diarizer->speakerManager().speakerCount(), 0);
  // 50 frames of 0.016875 s make 0.84375 s. The log line proves that the track got as far as the
  // lookup, which the empty result alone can't tell apart from the 10-frame case.
  EXPECT_TRUE(log.sink().contains("Audio segment too short (0.8437500"));

  // Active until the last frame: the segment ends with the chunk's frame grid.
  const auto tail = diarizer->performCompleteDiarization(framesOf(fixtures::kVoiceA, 400, 189), 16000, 30);
  ASSERT_EQ(tail.segments.size(), 1u);
  // Activity starts and stops on frame borders here, so the tolerance can be far below one frame.
  // 400 frames are 6.75 s and 589 are 9.939375 s, which puts the end at 39.939375 s and not at 40.
  EXPECT_NEAR(tail.segments[0].startTimeSeconds, 30 + 400 * kFrame, 1e-4);
  EXPECT_NEAR(tail.segments[0].endTimeSeconds, 30 + 589 * kFrame, 1e-4);

  // Empty audio runs no chunk.
  EXPECT_TRUE(diarizer->performCompleteDiarization({}).segments.empty());
}

TEST_F(DiarizerManagerTest, OverlapAndDebugReports) {
  DiarizerConfig config;
  config.chunkOverlap = 0.5f;  // rounds to 1 s: chunks every 9 s
  config.debugMode = true;
  auto diarizer = manager(config);
  std::vector<float> audio(20 * 16000, 0.0f);
  // Chunks start at 0, 9 and 18 s. The voice lies whole in the second one, 9 to 19 s, and must
  // come out once although the first chunk also hears its beginning.
  fixtures::speak(audio, 9.5, 12.0, fixtures::kVoiceA);
  const auto result = diarizer->performCompleteDiarization(audio);
  // The first chunk sees only half a second of it: too short to create or emit.
  expectSegments(result.segments, {{"1", 9.5, 12.0}});
  // Has to be fatal, as the next lines dereference the optional.
  ASSERT_TRUE(result.speakerDatabase.has_value());
  EXPECT_EQ(result.speakerDatabase->size(), 1u);
  // The database keeps the embedding at unit length: the model gives 10 for this component, the
  // stored value is 1.
  EXPECT_EQ(result.speakerDatabase->at("1")[0], 1.0f);
  ASSERT_TRUE(result.timings.has_value());
  EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
  EXPECT_EQ(result.timings->modelCompilationSeconds, 1.25);
  EXPECT_GT(result.timings->segmentationSeconds, 0);
  EXPECT_LT(result.timings->postProcessingSeconds, 0.01);

  // Known speakers are reported too, and kept when already present.
  diarizer->initializeKnownSpeakers({std::make_shared<Speaker>("7", std::nullopt, std::vector<float>(256, 1.0f), 1.0f),
                                     std::make_shared<Speaker>("1", std::nullopt, std::vector<float>(256, 1.0f), 1.0f)});
  // Empty audio runs no chunk, yet the debug report is still filled, so this call reads the
  // database without adding speech to it.
  const auto withKnown = diarizer->performCompleteDiarization({});
  EXPECT_EQ(withKnown.speakerDatabase->size(), 2u);
  EXPECT_EQ(withKnown.speakerDatabase->at("1")[0], 1.0f);
}

TEST_F(DiarizerManagerTest, SettingsWithoutAChunkStepAreRefused) {
  struct Case {
    float duration;
    float overlap;
    int64_t rate;
  };
  const std::vector<float> audio(16000, fixtures::kVoiceA);
  // None of these gives a positive chunk step. 10 - 10 is 0, and an overlap of 9.5 s rounds to 10
  // s with the same result; 0.4 s is positive but too short; the rest are negative, zero or NaN.
  for (const auto& c : std::vector<Case>{{10, 10, 16000}, {10, 9.5f, 16000}, {0.4f, 0, 16000}, {-3, 0, 16000},
                                         {10, 0, 0}, {10, 0, -16000}, {NAN, 0, 16000}, {10, NAN, 16000}}) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    auto diarizer = manager(config);
    try {
      diarizer->performCompleteDiarization(audio, c.rate);
      // Reached only when the call returns normally; the printed values name the case. An
      // exception of another type isn't caught here and fails the test too.
      ADD_FAILURE() << c.duration << " " << c.overlap << " " << c.rate;
    } catch (const DiarizerError& error) {
      EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
      EXPECT_NE(std::string(error.what()).find("chunk"), std::string::npos) << error.what();
    }
  }
}

TEST_F(DiarizerManagerTest, LifecycleAndSingleEmbeddings) {
  DiarizerManager fresh;
  EXPECT_FALSE(fresh.isAvailable());
  EXPECT_EQ(fresh.segmentationModel(), nullptr);
  try {
    fresh.performCompleteDiarization(std::vector<float>(16000, 0.25f));
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_STREQ(error.what(), "Diarization system not initialized. Call initialize() first.");
  }
  EXPECT_THROW(fresh.extractSpeakerEmbedding(std::vector<float>(16000, 0.25f)), DiarizerError);

  auto diarizer = manager();
  EXPECT_NE(diarizer->segmentationModel(), nullptr);
  const auto embedding = diarizer->extractSpeakerEmbedding(std::vector<float>(3 * 16000, fixtures::kVoiceB));
  ASSERT_EQ(embedding.size(), 256u);
  // Voice B shows up in component 1, voice A in component 0, which is what tells the two apart.
  EXPECT_EQ(embedding[1], 10.0f);
  EXPECT_TRUE(diarizer->validateEmbedding(embedding));
  EXPECT_FALSE(diarizer->validateEmbedding(std::vector<float>(256, 0.0f)));
  EXPECT_FALSE(diarizer->validateAudio(std::vector<float>(100, 0.5f)).isValid);

  diarizer->cleanup();
  EXPECT_FALSE(diarizer->isAvailable());
  // cleanup() ends availability but keeps the extractor, so a non-null embeddingExtractor()
  // doesn't mean that the manager can be used.
  EXPECT_NE(diarizer->embeddingExtractor(), nullptr);
  EXPECT_THROW(diarizer->performCompleteDiarization(std::vector<float>(16000, 0.25f)), DiarizerError);
  EXPECT_TRUE(log.sink().contains("Diarization resources cleaned up"));

  // Apple's converter declares every output's shape itself.
  if (testing::fixtureForm() == testing::FixtureForm::converter) return;
  TemporaryDirectory other;
  // This model doesn't declare the shape of its segments output. load() and initialize() still
  // succeed; the frame count is missed only once an embedding is extracted.
  fixtures::writeModelSet(other.path(), {.undeclaredSegmentsShape = true});
  DiarizerManager undeclared;
  undeclared.initialize(DiarizerModels::load(other.path() / "pyannote_segmentation.mlmodelc",
                                             other.path() / "wespeaker_v2.mlmodelc"));
  try {
    undeclared.extractSpeakerEmbedding(std::vector<float>(16000, 0.25f));
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_STREQ(error.what(), "Processing failed: Cannot determine segmentation frame count from model output shape");
  }
}

}  // namespace
}  // namespace sonmark
