/*
 * Checks Kokoro synthesis from text clean-up to the saved WAV file, first through static
 * KokoroSynthesizer calls and then through KokoroTtsManager. The fixture models speak one
 * 600-sample frame per input id at a level of (id + 1) / 1000, so a test can read the ids back out
 * of the audio. Failures are compared by their message text and side effects by counting log lines
 * or hub requests. The array pool and the chunk job hooks are reached through static calls and
 * outlive a single test, so tests compare against earlier pool counts and clear the hooks they
 * set.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "Sonmark/TTS/Kokoro/KokoroTestSupport.h"
#include "Sonmark/TTS/Kokoro/KokoroTtsManager.h"
#include "Sonmark/TTS/TTSError.h"

namespace {

using namespace sonmark;
using namespace sonmark::testing;
namespace fs = std::filesystem;
using Samples = std::vector<float>;
using Capacities = KokoroSynthesizer::TokenCapacities;

// Input preparation

TEST(KokoroSanitizeTests, Cases) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Brackets are deleted without leaving a space, so "d{e}" becomes "de", while a run of
  // whitespace shrinks to one space. Blank input and input that is blank only once its brackets
  // are gone give different messages.
  const std::vector<Case> cases = {
      {"  \n\t ", "Processing failed: Input text is empty"},
      {" ()[]{} ", "Processing failed: Input text is empty after stripping parentheses"},
      {"( ) \n [ ]", "Processing failed: Input text is empty after stripping parentheses"},
      {" a (b)\t\n[c]   d{e} ", "a b c de"},
  };
  for (const auto& c : cases) {
    std::string result;
    try {
      result = KokoroSynthesizer::sanitizeInput(c.text);
    } catch (const std::exception& error) {
      // The message goes into the same string as a normal result, so one table can hold both
      // outcomes.
      result = error.what();
    }
    EXPECT_EQ(result, c.result) << c.text;
  }
}

class KokoroLoopTest : public KokoroTest {};

TEST_F(KokoroLoopTest, VariantChoice) {
  const Capacities usual{124, 248};
  struct Case {
    std::int64_t count;
    std::optional<KokoroVariant> preference;
    Capacities capacities;
    std::string result;
  };
  // Without a preference the limit for 5s is the smaller of 71 and the short capacity: 71 tokens
  // stay short and 72 are promoted, but with a short capacity of 60 the switch comes at 61. A
  // stated preference skips that limit and is held to its own capacity, so 124 tokens still fit 5s
  // and 125 throw instead of moving to 15s.
  const std::vector<Case> cases = {
      {71, std::nullopt, usual, "5s"},
      {72, std::nullopt, usual, "15s"},
      {248, std::nullopt, usual, "15s"},
      {249, std::nullopt, usual, "Processing failed: Chunk token count 249 exceeds supported capacities (short=124, long=248)"},
      {60, std::nullopt, {60, 248}, "5s"},
      {61, std::nullopt, {60, 248}, "15s"},
      {124, KokoroVariant::fiveSecond, {124, 124}, "5s"},
      {125, KokoroVariant::fiveSecond, {124, 124}, "Processing failed: Chunk token count 125 exceeds 5s capacity 124"},
      {249, KokoroVariant::fifteenSecond, {248, 248}, "Processing failed: Chunk token count 249 exceeds 15s capacity 248"},
  };
  for (const auto& c : cases) {
    std::string result;
    try {
      result = variantLabel(KokoroSynthesizer::selectVariant(c.count, c.preference, c.capacities));
    } catch (const std::exception& error) {
      result = error.what();
    }
    EXPECT_EQ(result, c.result) << c.count;
  }
  EXPECT_EQ(linesContaining("Promoting chunk to Kokoro 15s variant: token count 72 exceeds short threshold=71 (short "
                            "capacity=124, long capacity=248)"),
            1u);
  // Of the two cases with a short capacity of 60, just the one with 61 tokens is promoted and
  // logged.
  EXPECT_EQ(linesContaining("exceeds short threshold=60"), 1u);
}

TEST_F(KokoroLoopTest, InputIdsAndEntries) {
  const KokoroVocabulary::Map vocabulary{{"a", 5}, {" ", 16}};
  // The id 0 is put at both ends of the sequence, so {"a", " ", "a"} becomes five ids.
  EXPECT_EQ(KokoroSynthesizer::phonemesToInputIds({"a", " ", "a"}, vocabulary), (std::vector<std::int32_t>{0, 5, 16, 5, 0}));
  // Unknown phonemes are dropped, which leaves the two end ids. The warning is per occurrence, so
  // the repeated "x" logs twice.
  EXPECT_EQ(KokoroSynthesizer::phonemesToInputIds({"x", "y", "x"}, vocabulary), (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(linesContaining("Missing phoneme in vocab: 'x'"), 2u);
  TextChunk chunk;
  chunk.words = {"a"};
  chunk.phonemes = {"a"};
  chunk.text = "a";
  const auto entries = KokoroSynthesizer::buildChunkEntries({chunk}, vocabulary, std::nullopt, {124, 248});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].info.variant, KokoroVariant::fiveSecond);
  EXPECT_EQ(entries[0].info.targetTokens, 124);
  // One phoneme plus the two end ids makes 3. The target is the variant's capacity, not this
  // count.
  EXPECT_EQ(entries[0].info.tokenCount, 3);
  EXPECT_EQ(linesContaining("Text fits in single chunk"), 1u);
}

// Pool

TEST(MultiArrayPoolTests, LastInFirstOutZeroFillAndPreallocation) {
  MultiArrayPool pool;
  const std::vector<std::int64_t> shape{1, 4};
  auto first = pool.rent(shape, MLMultiArrayDataType::float32, false);
  auto second = pool.rent(shape, MLMultiArrayDataType::float32, false);
  first->setFloat(0, 7);
  second->setFloat(0, 9);
  // The order of these two calls decides the next rents: the array given back last comes out
  // first.
  pool.recycle(first, false);
  pool.recycle(second, false);
  auto again = pool.rent(shape, MLMultiArrayDataType::float32, false);
  EXPECT_EQ(again.get(), second.get());
  // Without zero fill a reused array still holds its old values, so a caller that skips the fill
  // must write each element it relies on.
  EXPECT_EQ(again->floatAt(0), 9);
  auto cleared = pool.rent(shape, MLMultiArrayDataType::float32, true);
  EXPECT_EQ(cleared.get(), first.get());
  EXPECT_EQ(cleared->floatAt(0), 0);
  auto half = pool.rent({2}, MLMultiArrayDataType::float16, false);
  half->float16Pointer()[1] = 0x3C00;
  // Here the clearing happens on the way in. The rent below asks for no fill, so a zero there can
  // come only from this recycle.
  pool.recycle(half, true);
  EXPECT_EQ(pool.rent({2}, MLMultiArrayDataType::float16, false)->float16Pointer()[1], 0);

  const MultiArrayKey key(MLMultiArrayDataType::int32, {1, 3});
  pool.preallocate({1, 3}, MLMultiArrayDataType::int32, 3, false);
  EXPECT_EQ(pool.idleCount(key), 3u);
  // The count is a level to reach, not a number to add: asking for 2 or 0 while 3 are idle neither
  // adds nor removes arrays.
  pool.preallocate({1, 3}, MLMultiArrayDataType::int32, 2, false);
  EXPECT_EQ(pool.idleCount(key), 3u);
  pool.preallocate({1, 3}, MLMultiArrayDataType::int32, 0, false);
  EXPECT_EQ(pool.idleCount(key), 3u);
}

// Output

TEST(KokoroOutputTests, VoiceSpeed) {
  const Samples samples{1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    float factor;
    Samples result;
  };
  // Factors below 1 repeat samples and factors of 2 or more skip them: 0.5 doubles each sample and
  // 2.0 keeps the first, third and fifth. 1.005 and 1.5 leave the five samples as they are, as do
  // NaN and both infinities. The lower bound is 0.1, ten copies of each sample, and a huge factor
  // still keeps the first sample.
  const std::vector<Case> cases = {
      {"1.005", 1.005f, samples},
      {"0.5", 0.5f, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
      {"1.5", 1.5f, samples},
      {"2.0", 2.0f, {1, 3, 5}},
      {"0.05 counts as 0.1", 0.05f, Samples(10, 1.0f)},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), samples},
      {"infinity", std::numeric_limits<float>::infinity(), samples},
      {"minus infinity", -std::numeric_limits<float>::infinity(), samples},
      {"huge", 1e30f, {1}},
  };
  for (const auto& c : cases) {
    auto result = KokoroSynthesizer::adjustSamples(samples, c.factor);
    // Only the ten copies of the first sample are compared here. The full length, 5 samples times
    // 10, is checked after the loop.
    if (std::string(c.name) == "0.05 counts as 0.1") result.resize(std::min<std::size_t>(result.size(), 10));
    EXPECT_EQ(result, c.result) << c.name;
  }
  EXPECT_EQ(KokoroSynthesizer::adjustSamples(samples, 0.05f).size(), 50u);
}

class KokoroAssemblyTest : public KokoroTest {
 protected:
  // Entries carry just their index, which matches the index given to the chunk results in
  // assemble.
  static std::vector<KokoroSynthesizer::ChunkEntry> entries(std::size_t count) {
    std::vector<KokoroSynthesizer::ChunkEntry> result(count);
    for (std::size_t i = 0; i < count; ++i) result[i].info.index = static_cast<std::int64_t>(i);
    return result;
  }
  // Gives each chunk a prediction time of 0.5 s, so the logged total is half the number of chunks.
  // The pair {3, 10} is the lexicon size that the diagnostics report back.
  static KokoroSynthesizer::SynthesisResult assemble(std::vector<Samples> chunks, float speed = 1.0f) {
    std::vector<KokoroSynthesizer::ChunkSynthesisResult> results;
    for (std::size_t i = 0; i < chunks.size(); ++i) results.push_back({static_cast<std::int64_t>(i), chunks[i], 0.5});
    return KokoroSynthesizer::assembleOutput(results, entries(chunks.size()), {3, 10}, speed, false);
  }
  // Takes off the 44-byte WAV header and counts two bytes per 16-bit mono sample. The size must be
  // at least 44, or the unsigned subtraction wraps.
  static std::size_t wavSamples(const std::vector<std::uint8_t>& wav) { return (wav.size() - 44) / 2; }
};

TEST_F(KokoroAssemblyTest, CrossfadesAndNormalises) {
  auto result = assemble({Samples(50, 0.5f), Samples(100, 0.25f)});
  // The overlap can't be longer than the shorter chunk: 50 + 100 samples with 50 shared give 100.
  EXPECT_EQ(wavSamples(result.audio), 100u);
  // The peak is 0.5 and one gain of 2 applies to both chunks, so their relative loudness survives:
  // 0.5 becomes 1.0 and 0.25 becomes 0.5.
  EXPECT_EQ(result.chunks[0].samples, Samples(50, 1.0f));
  EXPECT_EQ(result.chunks[1].samples, Samples(100, 0.5f));
  // Counted as 4-byte floats before the conversion to 16 bits: 100 samples make 400 bytes.
  EXPECT_EQ(result.diagnostics->audioSampleBytes, 400);
  EXPECT_EQ(result.diagnostics->outputWavBytes, static_cast<std::int64_t>(result.audio.size()));
  EXPECT_EQ(result.diagnostics->lexiconEntryCount, 3);
  EXPECT_EQ(result.diagnostics->lexiconEstimatedBytes, 20);
  // Onto one sample: the chunk's first sample replaces it.
  result = assemble({Samples{0.1f}, Samples(100, 0.8f)});
  EXPECT_EQ(wavSamples(result.audio), 100u);
  // Both assemblies above log this same line, since 100 samples are less than one 600-sample frame
  // and count as 0.
  EXPECT_EQ(linesContaining("Total model prediction time: 1.000s for 2 chunk(s), 0 total frames"), 2u);
}

TEST_F(KokoroAssemblyTest, SilenceIsNotNormalisedAndSpeedConcatenates) {
  const auto silent = assemble({Samples(600, 0.0f)});
  // The peak is 0 here, so scaling by it would divide by zero. The samples must come back
  // unchanged.
  EXPECT_EQ(silent.chunks[0].samples, Samples(600, 0.0f));
  EXPECT_EQ(linesContaining("0.600s for 1 chunk(s), 1 total frame"), 0u);
  EXPECT_EQ(linesContaining("for 1 chunk(s), 1 total frame"), 1u);
  const auto faster = assemble({Samples(300, 0.5f), Samples(300, 0.25f)}, 1.5f);
  // With a changed speed the chunks are joined end to end: 300 + 300 samples with no overlap. At
  // 0.5 each chunk is first stretched to 600, giving 1200.
  EXPECT_EQ(wavSamples(faster.audio), 600u);
  EXPECT_EQ(faster.diagnostics->audioSampleBytes, 2400);
  const auto slower = assemble({Samples(300, 0.5f), Samples(300, 0.25f)}, 0.5f);
  EXPECT_EQ(wavSamples(slower.audio), 1200u);
  EXPECT_EQ(slower.chunks[1].samples.size(), 600u);
  // NaN counts as normal speed, so the crossfade applies again. Its full overlap is 192 samples, 8
  // ms at 24 kHz.
  const auto crossfaded = assemble({Samples(300, 0.5f), Samples(300, 0.25f)}, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(wavSamples(crossfaded.audio), 600u - 192u);
  EXPECT_THROW(assemble({Samples{}, Samples{}}), TTSError);
}

// Chunk synthesis

class KokoroChunkTest : public KokoroTest {
 protected:
  // Runs one chunk against a model preloaded into a private cache. synthesizeChunk takes no cache
  // argument, so the call has to happen inside withModelCache. The text "one two" matters because
  // it shows up in the expected messages.
  std::pair<Samples, double> run(const FixtureModel& model, KokoroVariant variant, std::vector<std::int32_t> ids,
                                 std::int64_t target) {
    auto cache = std::make_shared<KokoroModelCache>();
    cache->registerPreloadedModels(TtsModels({{variant, loadFixtureModel(model)}}));
    TextChunk chunk;
    chunk.words = {"one", "two"};
    chunk.text = "one two";
    return KokoroSynthesizer::withModelCache(cache, [&] {
      return KokoroSynthesizer::synthesizeChunk(chunk, ids, variant, target, kokoro::voiceVector(1.0f));
    });
  }
};

TEST_F(KokoroChunkTest, DurationCutAndShortVariantGuard) {
  struct Case {
    std::optional<double> frames;
    KokoroVariant variant;
    std::size_t length;
  };
  // One sample expressed in frames, used to land just beside a boundary.
  const double perSample = 1.0 / 600;
  // A duration of n frames cuts the audio to n * 600 samples, and 0, a negative value or one past
  // the end keeps the whole 248 * 600 = 148800. The 5s variant then loses another 2400 samples
  // when the length lies strictly between 2400 and 108000: 2401 leaves 1 and 107999 leaves 105599,
  // while 2400 and 108000 stay whole. The 15s variant is not shortened, so 100 frames give 60000.
  const std::vector<Case> cases = {
      {4, KokoroVariant::fiveSecond, 2400},
      {4 + perSample, KokoroVariant::fiveSecond, 1},
      {180 - perSample, KokoroVariant::fiveSecond, 105599},
      {180, KokoroVariant::fiveSecond, 108000},
      {0, KokoroVariant::fiveSecond, 148800},
      {-3, KokoroVariant::fiveSecond, 148800},
      {1000, KokoroVariant::fiveSecond, 148800},
      {100, KokoroVariant::fifteenSecond, 60000},
  };
  for (const auto& c : cases) {
    kokoro::ModelOptions options;
    options.name = c.variant == KokoroVariant::fiveSecond ? "kokoro_21_5s" : "kokoro_21_15s";
    options.inputIdsShape = {1, 248};
    options.sourceNoiseFrames = std::nullopt;
    options.durationFrames = c.frames;
    const auto [samples, time] = run(kokoro::kokoroModel(options), c.variant, {0, 5, 0}, 248);
    EXPECT_EQ(samples.size(), c.length) << (c.frames ? *c.frames : -1);
    EXPECT_GE(time, 0);
  }
}

TEST_F(KokoroChunkTest, FitsIdsToTheTargetAndFeedsNoise) {
  const auto [samples, time] = run(kokoro::fiveSecondModel(), KokoroVariant::fiveSecond, {0, 9, 19, 0}, 124);
  // Four ids: 2400 samples, not shortened by the guard.
  ASSERT_EQ(samples.size(), 2400u);
  // The model takes float16 noise, so the converter computes it in float16.
  EXPECT_NEAR(samples[600], 10.0f / 1000, fixtureTolerance(10.0 / 1000, true));
  EXPECT_NEAR(samples[1200], 20.0f / 1000, fixtureTolerance(20.0 / 1000, true));
  // The lowest level comes from id 0 and the highest from id 19, so the padding up to 124 ids does
  // not widen the range.
  EXPECT_EQ(linesContaining("Audio range: [0.0010, 0.0200]"), 1u);
  EXPECT_EQ(linesContaining("input_ids length (4) below targetTokens=124 for chunk 'one two' \u2014 padding with zeros"), 1u);
  kokoro::ModelOptions small;
  small.inputIdsShape = {1, 2};
  small.sourceNoiseFrames = std::nullopt;
  const auto cut = run(kokoro::kokoroModel(small), KokoroVariant::fifteenSecond, {0, 9, 19, 0}, 2);
  // Truncating to two ids leaves two frames of 600 samples.
  EXPECT_EQ(cut.first.size(), 1200u);
  EXPECT_EQ(linesContaining("input_ids length (4) exceeds targetTokens=2 for chunk 'one two' \u2014 truncating"), 1u);
}

TEST_F(KokoroChunkTest, ConstantSignalWarns) {
  kokoro::ModelOptions options;
  options.sourceNoiseFrames = std::nullopt;
  // An id of -1 gives the level (-1 + 1) / 1000 = 0, so the whole signal is flat.
  const auto [samples, time] = run(kokoro::kokoroModel(options), KokoroVariant::fifteenSecond, {-1, -1}, 124);
  EXPECT_EQ(samples, Samples(1200, 0.0f));
  EXPECT_EQ(linesContaining("Prediction produced constant signal (min=max=0)."), 1u);
}

TEST_F(KokoroChunkTest, MissingAudioReturnsTheArrays) {
  kokoro::ModelOptions options;
  options.withoutAudio = true;
  options.sourceNoiseFrames = std::nullopt;
  auto& pool = KokoroSynthesizer::multiArrayPool();
  const MultiArrayKey ids(MLMultiArrayDataType::int32, {1, 124});
  // Other tests in the same process may have left arrays in this shared pool, so its count has to
  // be read before the run.
  const std::size_t before = pool.idleCount(ids);
  EXPECT_EQ(errorText([&] { run(kokoro::kokoroModel(options), KokoroVariant::fiveSecond, {0, 5, 0}, 124); }),
            "Processing failed: Failed to extract 'audio' output. Features: [\"pred_dur\"]");
  // The two id-shaped arrays it rented (from the pool or new) are back.
  EXPECT_EQ(pool.idleCount(ids), std::max<std::size_t>(before, 2));
  // An empty id list is refused with an error that names the chunk's text.
  EXPECT_EQ(errorText([&] { run(kokoro::fiveSecondModel(), KokoroVariant::fiveSecond, {}, 124); }),
            "Processing failed: No input IDs generated for chunk: one two");
}

// End to end

struct WavFile {
  int sampleRate = 0;
  int channels = 0;
  int format = 0;
  Samples samples;
};

WavFile readWav(const fs::path& file) {
  // libsndfile wants the format field to be zero when it opens a file for reading, hence the
  // braces.
  SF_INFO info{};
  SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
  WavFile wav;
  // A file that can't be opened gives a sample rate of 0 and no samples, which fails the callers'
  // checks without stopping here.
  if (!handle) return wav;
  wav.sampleRate = info.samplerate;
  wav.channels = info.channels;
  wav.format = info.format;
  // Frames equal samples only for mono, which is what the tests expect of the output.
  wav.samples.resize(static_cast<std::size_t>(info.frames));
  sf_read_float(handle, wav.samples.data(), info.frames);
  sf_close(handle);
  return wav;
}

class KokoroManagerTest : public KokoroTest {
 protected:
  // Runs before each test body, so the repository is being served by the time a manager
  // initializes.
  KokoroManagerTest() { serveRepository(); }

  // The levels frame j of the model speaks for these ids, peak 1.
  static Samples expectedFrameLevels(const std::vector<std::int32_t>& ids) {
    Samples levels;
    float peak = 0;
    for (const auto id : ids) {
      levels.push_back(static_cast<float>(id + 1));
      peak = std::max(peak, static_cast<float>(id + 1));
    }
    for (auto& level : levels) level /= peak;
    return levels;
  }
  // Adds the same 0 at both ends that phonemesToInputIds adds. Without them each expected frame
  // would sit one place too early.
  static std::vector<std::int32_t> ids(const std::vector<std::string>& phonemes) {
    std::vector<std::int32_t> result{0};
    for (const auto& phoneme : phonemes) result.push_back(kokoro::tokenId(phoneme));
    result.push_back(0);
    return result;
  }
  // Frame j's middle sample, for every frame the samples hold.
  static Samples frameLevels(const Samples& samples) {
    Samples levels;
    for (std::size_t at = 300; at < samples.size(); at += 600) levels.push_back(samples[at]);
    return levels;
  }
  // The default tolerance leaves room for 16-bit rounding, whose step is about 3e-5. Samples taken
  // straight from a result can use a tighter one. A length mismatch ends this helper but not the
  // calling test.
  static void expectLevels(const Samples& actual, const Samples& expected, float tolerance = 1e-3f) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "frame " << i;
  }
  // Six pairs make 66 phonemes: 6 * 10, 5 spaces between pairs and the full stop. With the two end
  // ids that is 68, so one sentence fits a 124-id chunk, while two would need 134.
  static std::string sentence(int pairs) {
    std::string text;
    for (int i = 0; i < pairs; ++i) {
      // Capitalised: a full stop before a lower-case word ends no sentence.
      text += i > 0 ? " hello world" : "Hello world";
    }
    return text + ".";
  }
};

TEST_F(KokoroManagerTest, FromAnEmptyCacheToAWavFile) {
  KokoroTtsManager manager;
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  const fs::path file = environment.root() / "out.wav";
  manager.synthesizeToFile("Hello world. Good morning.", file);
  const WavFile wav = readWav(file);
  EXPECT_EQ(wav.sampleRate, 24000);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  auto expected = expectedFrameLevels(ids({"h", "\u0259", "l", "O", " ", "w", "\u028C", "\u0279", "l", "d", ".", "g",
                                           "\u028A", "d", " ", "m", "\u0254", "\u0279", "n", "\u026A", "\u014B", "."}));
  // A 5 s chunk loses its last four frames.
  expected.resize(expected.size() - 4);
  expectLevels(frameLevels(wav.samples), expected);
  // The level check looks at one sample per frame and would miss up to 300 extra samples at the
  // end.
  EXPECT_EQ(wav.samples.size(), expected.size() * 600);
  EXPECT_EQ(linesContaining("Saved synthesized audio to: out.wav"), 1u);
  EXPECT_EQ(linesContaining(environment.root().string() + "/out.wav"), 0u);

  // The voice is known now: no request for its file, even once the file is gone.
  fs::remove(kokoroFolder() / "voices" / "af_heart.json");
  const std::size_t voiceRequests = hub.requestCount("/voices/");
  manager.synthesize("Good morning.");
  EXPECT_EQ(hub.requestCount("/voices/"), voiceRequests);
}

TEST_F(KokoroManagerTest, ChunksSpellTheirIdsInIndexOrderWhateverOrderTheyFinish) {
  KokoroTtsManager manager;
  manager.initialize();
  std::mutex mutex;
  std::condition_variable lastDone;
  bool finished = false;
  std::vector<std::size_t> finishOrder;
  // The first hook runs before a chunk's job and the second after it. Both capture locals by
  // reference, so they must be cleared before this test returns.
  KokoroSynthesizer::setChunkJobHooks({[&](std::size_t index) {
                                         if (index != 0) return;
                                         std::unique_lock lock(mutex);
                                         // Bounded, so a fault fails the test instead of hanging it.
                                         EXPECT_TRUE(lastDone.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }));
                                       },
                                       [&](std::size_t index) {
                                         std::lock_guard lock(mutex);
                                         finishOrder.push_back(index);
                                         // Chunk 0 starts only once both later chunks are done.
                                         if (finishOrder.size() == 2) {
                                           finished = true;
                                           lastDone.notify_all();
                                         }
                                       }});
  KokoroTtsManager::Request request;
  request.variantPreference = KokoroVariant::fiveSecond;
  const auto result = manager.synthesizeDetailed(sentence(6) + " " + sentence(6) + " " + sentence(6), request);
  // Comes before the first assertion that can leave the test, so the hooks can't outlive the
  // locals they use.
  KokoroSynthesizer::setChunkJobHooks({});
  ASSERT_EQ(result.chunks.size(), 3u);
  EXPECT_EQ(finishOrder.back(), 0u);
  std::vector<std::string> phonemes;
  for (int i = 0; i < 6; ++i) {
    if (i) phonemes.push_back(" ");
    // One "hello world" is ten phonemes, and the space goes between pairs but not before the
    // first.
    for (const char* p : {"h", "\u0259", "l", "O", " ", "w", "\u028C", "\u0279", "l", "d"}) phonemes.push_back(p);
  }
  phonemes.push_back(".");
  auto expected = expectedFrameLevels(ids(phonemes));
  expected.resize(expected.size() - 4);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.chunks[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(result.chunks[i].variant, KokoroVariant::fiveSecond);
    expectLevels(frameLevels(result.chunks[i].samples), expected, 1e-5f);
  }
  EXPECT_GT(result.diagnostics->variantFootprints.at(KokoroVariant::fiveSecond), 0);
}

TEST_F(KokoroManagerTest, OneFailingChunkEndsTheSynthesisWithItsError) {
  if (sonmark::testing::fixturesAreMLPrograms()) GTEST_SKIP() << "an ML program cannot raise on a marker token";
  auto cache = std::make_shared<KokoroModelCache>();
  kokoro::ModelOptions failing;
  // Among the sentences below, "g" occurs only in "Good dog.", so just the chunk that holds it
  // fails.
  failing.failOnToken = kokoro::tokenId("g");
  failing.sourceNoiseFrames = std::nullopt;
  cache->registerPreloadedModels(TtsModels({{KokoroVariant::fiveSecond, loadFixtureModel(kokoro::kokoroModel(failing))}}));
  KokoroTtsManager manager("af_heart", 0, std::nullopt, cache);
  manager.initialize(TtsModels({{KokoroVariant::fiveSecond, cache->model(KokoroVariant::fiveSecond)}}));
  KokoroTtsManager::Request request;
  request.variantPreference = KokoroVariant::fiveSecond;
  auto& pool = KokoroSynthesizer::multiArrayPool();
  const MultiArrayKey idsKey(MLMultiArrayDataType::int32, {1, 124});
  const std::string error =
      errorText([&] { manager.synthesize(sentence(6) + " Good dog. " + sentence(6) + " " + sentence(6), request); });
  EXPECT_NE(error.find("failing token"), std::string::npos) << error;
  // Every job has ended and given its arrays back.
  const std::size_t idle = pool.idleCount(idsKey);
  // The three long sentences can't share a chunk, so at least three jobs rent two id arrays each.
  EXPECT_GE(idle, 6u);
  // A job still running could give arrays back between the two reads and change the count.
  EXPECT_EQ(pool.idleCount(idsKey), idle);
}

TEST_F(KokoroManagerTest, VoiceChoice) {
  KokoroTtsManager manager("bf_emma", 0);
  struct Case {
    std::optional<std::string> voice;
    int speakerId;
    const char* result;
  };
  // A named voice is trimmed and wins over the speaker id, while a blank one counts as not given.
  // The manager's own speaker id, 0 here, means its default voice. Other ids use their magnitude
  // modulo 54 as an index: 3, -3 and 57 meet at af_heart and 54 wraps to the first name. INT_MIN
  // has no positive int counterpart, and its magnitude 2147483648 leaves 38, which is jf_alpha.
  const std::vector<Case> cases = {
      {std::nullopt, 0, "bf_emma"},  {std::nullopt, 3, "af_heart"}, {std::nullopt, -3, "af_heart"},
      {std::nullopt, 54, "af_alloy"}, {std::nullopt, 57, "af_heart"}, {"   ", 3, "af_heart"},
      {" am_adam \n", 3, "am_adam"},  {std::nullopt, INT_MIN, "jf_alpha"},
  };
  for (const auto& c : cases) EXPECT_EQ(manager.resolveVoice(c.voice, c.speakerId), c.result) << c.speakerId;
  EXPECT_EQ(KokoroTtsManager("").defaultVoice(), "af_heart");
  EXPECT_EQ(KokoroTtsManager("  \n").defaultVoice(), "af_heart");
  auto given = std::make_shared<KokoroModelCache>();
  EXPECT_EQ(KokoroTtsManager("af_heart", 0, std::nullopt, given).modelCache(), given);
  const KokoroTtsManager withDirectory("af_heart", 0, environment.root() / "models", given);
  // An explicit directory takes precedence over a cache passed in: the manager makes its own cache
  // for that directory.
  EXPECT_NE(withDirectory.modelCache(), given);
  EXPECT_EQ(withDirectory.modelCache()->directory(), environment.root() / "models");
}

TEST_F(KokoroManagerTest, Lifecycle) {
  KokoroTtsManager manager;
  EXPECT_EQ(errorText([&] { manager.synthesize("Hello."); }), "Model Kokoro model not initialized not found");
  manager.initialize();
  // Sanitising fails before any request.
  hub.clearRequests();
  EXPECT_EQ(errorText([&] { manager.synthesize("( ) [ ]"); }),
            "Processing failed: Input text is empty after stripping parentheses");
  EXPECT_EQ(hub.requests().size(), 0u);

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  // With the file gone as well, it can reappear only if cleanup made the manager forget the voice
  // and initialize fetches it again.
  fs::remove(kokoroFolder() / "voices" / "af_heart.json");
  manager.initialize();
  EXPECT_TRUE(fs::exists(kokoroFolder() / "voices" / "af_heart.json"));

  // A voice that can't be loaded must change neither the default name nor its speaker id, so id 0
  // still leads to af_heart.
  EXPECT_NE(errorText([&] { manager.setDefaultVoice("xx_missing", 5); }), "no error");
  EXPECT_EQ(manager.defaultVoice(), "af_heart");
  EXPECT_EQ(manager.resolveVoice(std::nullopt, 0), "af_heart");
  manager.setDefaultVoice("bf_emma", 5);
  EXPECT_EQ(manager.resolveVoice(std::nullopt, 5), "bf_emma");

  // A failed synthesis keeps the file that was there.
  const fs::path file = environment.root() / "keep.wav";
  kokoro::writeText(file, "old");
  EXPECT_NE(errorText([&] { manager.synthesizeToFile("   ", file); }), "no error");
  EXPECT_EQ(readFile(file), "old");
  KokoroTtsManager::Request request;
  // Matches the speaker id set together with bf_emma, so this request uses the new default voice.
  request.speakerId = 5;
  manager.synthesizeToFile("Hello.", file, request);
  EXPECT_EQ(readWav(file).sampleRate, 24000);
}

TEST_F(KokoroManagerTest, AWriteThatFailsPartWayKeepsTheEarlierFile) {
  KokoroTtsManager manager;
  manager.initialize();
  const fs::path folder = environment.root() / "saved";
  fs::create_directories(folder);
  const fs::path file = folder / "out.wav";
  manager.synthesizeToFile("Hello.", file);
  const std::string earlier = readFile(file);
  // The earlier file must be longer than the limit below, or the second write would fit and not
  // fail.
  ASSERT_GT(earlier.size(), 100u);
  {
    // A full disk, as a file-size limit shows it: the write stops after 100 bytes.
    const ScopedFileSizeLimit limit(100);
    // The limit holds only inside this block, so the checks that follow run without it.
    EXPECT_THROW(manager.synthesizeToFile("Hello.", file), fs::filesystem_error);
  }
  EXPECT_TRUE(readFile(file) == earlier) << "the earlier file changed";
  // The folder belongs to this test alone, so a leftover partial file would show up here.
  EXPECT_EQ(sortedEntries(folder), std::vector<std::string>{"out.wav"});
  // The one line comes from the first save. A failed write must not report success.
  EXPECT_EQ(linesContaining("Saved synthesized audio to: out.wav"), 1u);
}

TEST_F(KokoroManagerTest, ConcurrentSynthesesKeepTheirOwnCustomLexicons) {
  // Both managers share this cache, so a lexicon kept with the models instead of the manager would
  // leak from one to the other.
  auto cache = std::make_shared<KokoroModelCache>();
  KokoroTtsManager first("af_heart", 0, std::nullopt, cache, TtsCustomLexicon::parse("cat = a\n"));
  KokoroTtsManager second("af_heart", 0, std::nullopt, cache, TtsCustomLexicon::parse("cat = b\n"));
  first.initialize();
  second.initialize();
  EXPECT_EQ(second.currentCustomLexicon()->phonemes("cat"), (std::vector<std::string>{"b"}));
  std::vector<KokoroSynthesizer::SynthesisResult> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Even indices use the lexicon with "a" and odd ones that with "b". The index is captured by
    // value because the loop moves on, and each thread writes its own element of a vector that is
    // not resized.
    threads.emplace_back([&, i] { results[i] = (i % 2 ? second : first).synthesizeDetailed("cat"); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::int32_t id = kokoro::tokenId(i % 2 ? "b" : "a");
    ASSERT_EQ(results[i].chunks.size(), 1u);
    // The 15 s variant keeps all three frames: 0, the entry's id, 0.
    const Samples& samples = results[i].chunks[0].samples;
    ASSERT_GE(samples.size(), 1200u) << i;
    // The middle frame is the loudest whichever entry was used, so it is 1 in both cases. The
    // first frame, 1 / (id + 1) after scaling, tells the two lexicons apart.
    EXPECT_NEAR(samples[900], 1.0f, 1e-5f) << i;
    EXPECT_NEAR(samples[300], 1.0f / static_cast<float>(id + 1), 1e-5f) << i;
  }
}

}  // namespace
