/*
 * Runs whole syntheses on fixture models and checks frame counts, end of speech, seeding,
 * streaming and errors. Text is split into chunks, each chunk generates latents step by step until
 * the end is detected or a frame cap is reached, and the Mimi decoder turns each latent into 1920
 * samples. The model store is not a parameter: withModelStore makes it current while a callback
 * runs, and synthesis started outside one fails. Loaded stores are shared between tests, while the
 * log capture is new for each test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <map>
#include <thread>

#include "Sonmark/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace fixtures = testing::pockettts;
using Synth = PocketTtsSynthesizer;
using Frame = Synth::AudioFrame;

// Given to the fixture repository as bosOffset. With the first the end of speech is detected at
// step 0, with the second at step 1; kNoEos runs each chunk to its frame cap.
constexpr float kEosAtStep0 = -3.5f;
constexpr float kEosAtStep1 = -4.5f;

// Two-word sentences of 42 characters: each is a chunk of its own when there are two or more.
const std::string kSentence = std::string(20, 'a') + " " + std::string(20, 'b') + ".";
// Two sentences make 85 characters, 86 tokens with the fixture tokenizer, which is more than one
// chunk takes.
const std::string kTwoChunks = kSentence + " " + kSentence;
const std::string kThreeChunks = kTwoChunks + " " + kSentence;

// One loaded store per repository form, shared by the tests.
class PocketTtsSynthesisTest : public ::testing::Test {
 protected:
  // Stores are kept by both arguments, so tests asking for the same form load it once. The folder
  // is declared before the map and so is destroyed after it, when the stores have already gone.
  static std::shared_ptr<PocketTtsModelStore> store(float bosOffset = fixtures::kNoEos, int omitFromFrame = -1) {
    static testing::TemporaryDirectory folder;
    static std::map<std::pair<float, int>, std::shared_ptr<PocketTtsModelStore>> stores;
    // The lookup adds an empty entry at once, so stores.size() below already counts it and every
    // form gets its own folder: "1", then "2". Later insertions into a std::map do not move the
    // entry.
    auto& entry = stores[{bosOffset, omitFromFrame}];
    if (!entry) {
      const auto root = folder.path() / std::to_string(stores.size());
      fixtures::RepositoryOptions options;
      options.bosOffset = bosOffset;
      options.mimi.omitFromFrame = omitFromFrame;
      fixtures::writeRepository(root / "Models" / "pocket-tts", options);
      entry = std::make_shared<PocketTtsModelStore>(root);
      entry->loadIfNeeded();
    }
    return entry;
  }

  static Synth::SynthesisResult synthesize(const std::string& text, float bosOffset = fixtures::kNoEos,
                                           std::optional<std::uint64_t> seed = 7, bool deEss = false) {
    return Synth::withModelStore(store(bosOffset), [&] { return Synth::synthesize(text, "alba", 0.7f, seed, deEss); });
  }

  static std::vector<Frame> collect(AsyncStream<Frame> stream) {
    std::vector<Frame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
  }

  testing::ScopedLogCapture log;
};

TEST_F(PocketTtsSynthesisTest, ASeedFixesTheSamples) {
  const auto first = synthesize("Hi", kEosAtStep0, 42);
  const auto second = synthesize("Hi", kEosAtStep0, 42);
  EXPECT_EQ(first.samples, second.samples);
  EXPECT_NE(synthesize("Hi", kEosAtStep0, std::nullopt).samples, synthesize("Hi", kEosAtStep0, std::nullopt).samples);
}

TEST_F(PocketTtsSynthesisTest, FrameCountsAndEndOfSpeech) {
  struct Case {
    std::string text;
    float bos;
    int frames;
    std::optional<int> eosStep;
  };
  // The cap is (words + 2) × 12.5 rounded down: 10 words give 150, one gives 37, none gives 25,
  // and two chunks of two words give 2 × 50. After a detection the count is the step plus 5 for a
  // short chunk or plus 3 for a longer one, so step 1 gives 6 frames per chunk and 12 for two.
  const Case cases[] = {
      {"a b c d e f g h i j", fixtures::kNoEos, 150, std::nullopt},  // the frame cap of 10 words
      {"a b c d e", kEosAtStep0, 3, 0},                               // 1 + 2 frames after the detection
      {"Hi", kEosAtStep0, 5, 0},                                      // 3 + 2 for a short chunk
      {"Hi", fixtures::kNoEos, 37, std::nullopt},
      {"", fixtures::kNoEos, 25, std::nullopt},
      {kTwoChunks, kEosAtStep1, 12, 1},  // frames of steps 0…5 in each chunk
      {kTwoChunks, fixtures::kNoEos, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = synthesize(c.text, c.bos);
    EXPECT_EQ(result.frameCount, c.frames);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 1920);
    EXPECT_EQ(result.eosStep, c.eosStep);
    // A 44-byte WAV header, then two bytes for each sample.
    EXPECT_EQ(result.audio.size(), 44 + result.samples.size() * 2);
  }
  EXPECT_TRUE(log.sink().contains("Chunk 1/1: '        Hi.'"));
  EXPECT_TRUE(log.sink().contains("Chunk 1/1: '        '"));
  EXPECT_TRUE(log.sink().contains("Split into 2 chunk(s)"));
  EXPECT_TRUE(log.sink().contains("Chunk 2 EOS at step 1"));
}

TEST_F(PocketTtsSynthesisTest, FramesCarryTheLatentAndTheDecoderState) {
  const auto result = synthesize(kTwoChunks, kEosAtStep1);
  // The Mimi state runs on across chunks: its frame counter reaches 11 in the last frame.
  EXPECT_EQ(result.samples[11 * 1920 + 32], 11.0f);
  const auto deEssed = synthesize(kTwoChunks, kEosAtStep1, 7, true).samples;
  EXPECT_EQ(deEssed.size(), result.samples.size());
  EXPECT_NE(deEssed, result.samples);
}

TEST_F(PocketTtsSynthesisTest, FailsWithoutAStoreOrWithShortVoiceData) {
  const std::string text = "Processing failed: PocketTtsSynthesizer requires a model store context.";
  testing::expectError<PocketTTSError>([] { Synth::synthesize("Hi", "alba", 0.7f, 1, false); }, text);
  // The error comes from the call itself, not from the first next(), so a caller learns of it
  // before reading the stream.
  testing::expectError<PocketTTSError>([] { Synth::synthesizeStreaming("Hi", "alba", 0.7f, 1); }, text);
  EXPECT_FALSE(log.sink().contains("PocketTTS synthesizing"));

  PocketTtsVoiceData voice{std::vector<float>(100), 1};
  Synth::withModelStore(store(), [&] {
    testing::expectError<PocketTTSError>([&] { Synth::synthesize("Hi", voice, 0.7f, 1, false); },
                                         "Processing failed: Voice prompt holds 100 values; expected 1 × 1024");
    testing::expectError<PocketTTSError>([&] { Synth::synthesizeStreaming("Hi", voice, 0.7f, 1); },
                                         "Processing failed: Voice prompt holds 100 values; expected 1 × 1024");
    return 0;
  });
  EXPECT_EQ(Synth::currentModelStore(), nullptr);
}

TEST_F(PocketTtsSynthesisTest, StreamedFramesMatchTheWholeSynthesis) {
  const auto whole = synthesize(kThreeChunks, kEosAtStep1, 99);
  // The frames are read after withModelStore has returned, so the stream has to keep hold of the
  // store it was started with.
  const auto frames = collect(
      Synth::withModelStore(store(kEosAtStep1), [] { return Synth::synthesizeStreaming(kThreeChunks, "alba", 0.7f, 99); }));
  ASSERT_EQ(frames.size(), 18u);
  std::vector<float> joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Each chunk has 6 frames and the frame index starts again with each one: frame 7 of the
    // stream is frame 1 of chunk 1.
    EXPECT_EQ(frames[i].frameIndex, static_cast<int>(i % 6));
    EXPECT_EQ(frames[i].chunkIndex, static_cast<int>(i / 6));
    EXPECT_EQ(frames[i].chunkCount, 3);
    joined.insert(joined.end(), frames[i].samples.begin(), frames[i].samples.end());
  }
  EXPECT_EQ(joined, whole.samples);
  EXPECT_TRUE(log.sink().contains("Streaming 3 chunk(s)"));
  EXPECT_TRUE(log.sink().contains("Stream chunk 3 EOS at step 1"));

  // Without this the last check would find the "Streaming 3 chunk(s)" line of the first run.
  log.sink().clear();
  const auto voice = store()->voiceData("alba");
  const auto custom = collect(
      Synth::withModelStore(store(kEosAtStep1), [&] { return Synth::synthesizeStreaming(kThreeChunks, voice, 0.7f, 99); }));
  EXPECT_EQ(custom.size(), 18u);
  EXPECT_TRUE(log.sink().contains("PocketTTS streaming synthesis with custom voice: '" + kThreeChunks + "'"));
  EXPECT_FALSE(log.sink().contains("Streaming 3 chunk(s)"));
}

TEST_F(PocketTtsSynthesisTest, DroppingTheStreamStopsGeneration) {
  const auto models = store();
  // Read through the same accessor as the later counts, so a reference held by the returned value
  // itself adds equally to both sides.
  const auto baseline = models->condStep().use_count();
  {
    auto stream = Synth::withModelStore(models, [] { return Synth::synthesizeStreaming(kThreeChunks, "alba", 0.7f, 5); });
    ASSERT_TRUE(stream.next().has_value());
    ASSERT_TRUE(stream.next().has_value());
  }
  // The task lets go of the models once it has stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (models->condStep().use_count() > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(models->condStep().use_count(), baseline);
  // Checked after the models are released, so no later line can appear. A chunk here runs to 50
  // frames, and only two were read.
  EXPECT_FALSE(log.sink().contains("Stream chunk 2/3"));
}

TEST_F(PocketTtsSynthesisTest, AMissingStateOutputEndsTheStreamWithItsError) {
  if (testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "an ML program gives its outputs on every frame, it cannot drop one from a later frame";
  }
  // The state output is dropped from frame 2 on, so frames 0 and 1 still reach the reader and the
  // third next() throws.
  auto stream = Synth::withModelStore(store(fixtures::kNoEos, 2),
                                      [] { return Synth::synthesizeStreaming("Hi", "alba", 0.7f, 5); });
  EXPECT_TRUE(stream.next().has_value());
  EXPECT_TRUE(stream.next().has_value());
  testing::expectError<PocketTTSError>([&] { stream.next(); },
                                       "Processing failed: Missing Mimi state output: var_82 (for upsample_partial)");
}

TEST(PocketTtsInputBuildersTest, Shapes) {
  EXPECT_EQ(Synth::estimateMaxFrames(""), 25);
  EXPECT_EQ(Synth::estimateMaxFrames("Hi"), 37);
  EXPECT_EQ(Synth::estimateMaxFrames("a  b c d e f g h i j"), 150);
  const auto nan = Synth::createNaNSequence();
  EXPECT_EQ(nan->shape(), (std::vector<int64_t>{1, 1, 32}));
  // Compared as bits because a NaN is not equal even to itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->float32Pointer()[31]), 0x7FC00000u);
  EXPECT_EQ(Synth::createBosEmbedding(std::vector<float>(32, 2.0f))->shape(), (std::vector<int64_t>{32}));
  EXPECT_EQ(Synth::createSequenceFromLatent(std::vector<float>(32, 1.5f))->floatAt(31), 1.5f);
}

}  // namespace
}  // namespace sonmark
