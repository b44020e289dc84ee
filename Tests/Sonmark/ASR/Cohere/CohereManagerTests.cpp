/*
 * Runs the transcription manager end to end on small model bundles written to a temporary folder,
 * then tests the functions it is built from. Audio made of tones at chosen levels is cut into
 * chunks, encoded, decoded and joined, so the expected text follows from the levels. Since
 * different decoding paths can give the same text, captured log lines show which path ran. Models
 * have to be loaded before any transcription, and a bundle's options count only when its folder is
 * first written.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <regex>
#include <thread>

#include "CohereTestSupport.h"
#include "Sonmark/ASR/Cohere/CohereTranscribeAsrManager.h"
#include "Support/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace sonmark;
using sonmark::testing::ScopedLogCapture;
using sonmark::testing::ScopedTestEnvironment;
using sonmark::testing::StderrCapture;
using Mode = CohereTranscribeDecoderMode;
namespace fixture = sonmark::testing::cohere;

namespace {

// Pins the decoder mode and leaves the other options at their defaults, so a test does not depend
// on the default mode.
CohereTranscribeOptions in(Mode mode) {
  CohereTranscribeOptions options;
  options.decoderMode = mode;
  return options;
}

// GoogleTest builds a new fixture for each test, so folders, log entries and loaded models are not
// carried over. Members are destroyed in reverse order: the manager goes first, while the log
// capture and the environment still exist.
class CohereManagerTests : public ::testing::Test {
 protected:
  // An existing folder is returned as it is and the options are then ignored. A test that needs a
  // second variant must pass another name, as the half-precision reload does with "half".
  fs::path bundle(const fixture::Options& options = {}, const std::string& name = "bundle") {
    const fs::path folder = environment_.root() / name;
    if (!fs::exists(folder)) fixture::writeBundle(folder, options);
    return folder;
  }

  // Messages of one level from the manager's logger.
  std::vector<std::string> managerLines(LogSink::Type type) const {
    std::vector<std::string> lines;
    for (const auto& entry : capture_.sink().entries()) {
      // Entries of other loggers are dropped, so tests can compare the whole list of lines
      // exactly.
      if (entry.category == "CohereTranscribeAsrManager" && entry.type == type) lines.push_back(entry.message);
    }
    return lines;
  }

  ScopedTestEnvironment environment_;
  mutable ScopedLogCapture capture_;
  CohereTranscribeAsrManager manager_;
};

void writeStereoWav(const fs::path& path, const std::vector<float>& mono, int rate) {
  std::vector<float> interleaved;
  // Both channels carry the same signal, so averaging them gives the mono samples back.
  for (const float sample : mono) interleaved.insert(interleaved.end(), {sample, sample});
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // sf_writef_float counts frames, not single values: the buffer holds twice mono.size() floats,
  // but the count passed and returned is mono.size(). An empty recording writes 0 frames and
  // passes.
  ASSERT_EQ(sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(mono.size())),
            static_cast<sf_count_t>(mono.size()));
  sf_close(file);
}

}  // namespace

TEST_F(CohereManagerTests, TheRecordingSaysThreeWords) {
  const auto samples = fixture::threeWords();
  manager_.loadModels(bundle(), MLComputeUnits::cpuOnly);
  EXPECT_EQ(manager_.transcribe(samples, in(Mode::cached)), "alpha beta gamma");
  EXPECT_EQ(manager_.transcribe(samples, in(Mode::fullSequence)), "alpha beta gamma");
  // A cached request that falls back to the full decoder gives the same text but logs an error, so
  // an empty list shows that the cached decoder really ran.
  EXPECT_TRUE(managerLines(LogSink::Type::error).empty());

  const fs::path wav = environment_.root() / "three words.wav";
  // The same three levels at 44100 Hz in stereo must survive conversion to the rate and channel
  // layout the models expect.
  writeStereoWav(wav, fixture::speak({0.2f, 0.4f, 0.6f}, 44100), 44100);
  EXPECT_EQ(manager_.transcribe(wav, in(Mode::cached)), "alpha beta gamma");

  manager_.loadModels(bundle({.half = true}, "half"), MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(manager_.transcribe(samples, in(Mode::cached)), "alpha beta gamma");
  EXPECT_EQ(manager_.transcribe(samples, in(Mode::fullSequence)), "alpha beta gamma");
}

TEST_F(CohereManagerTests, SplitComputeOverlapsTheNextEncoderStage) {
  const auto samples = fixture::threeWords();
  manager_.loadModels(bundle(), CohereTranscribeComputeConfiguration::aneSmall());
  EXPECT_EQ(manager_.transcribe(samples), "alpha beta gamma");
  const auto info = managerLines(LogSink::Type::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Cohere async overlap enabled for chunked cached decode."), info.end());
  const auto debug = managerLines(LogSink::Type::debug);
  ASSERT_EQ(debug.size(), 3u);
  // The 7 tokens are the 4 prompt tokens, the special token after them, the word and the end
  // token; "beta" gives the 4 characters. Chunk 2 spans 11200 to 22400. Only the timings vary
  // between runs, so only they are patterns.
  const std::regex chunkLine(
      R"(Cohere chunk 2/3 finished \[tokenCount=7, charCount=4, sampleCount=11200, frontMs=\d+\.\d, encMs=\d+\.\d, crossKVms=\d+\.\d\])");
  EXPECT_TRUE(std::regex_match(debug[1], chunkLine)) << debug[1];

  // One chunk, or the full-sequence decoder, never overlaps.
  capture_.sink().clear();
  EXPECT_EQ(manager_.transcribe(fixture::speak({0.4f})), "beta");
  EXPECT_EQ(manager_.transcribe(samples, in(Mode::fullSequence)), "alpha beta gamma");
  for (const auto& line : managerLines(LogSink::Type::info)) EXPECT_EQ(line.find("overlap"), std::string::npos) << line;
}

TEST_F(CohereManagerTests, CachedModeWithoutCachedDecoderFallsBackOncePerChunk) {
  // Capturing starts before the models are loaded, so output from loading would be noticed as
  // well.
  StderrCapture stderrCapture;
  manager_.loadModels(bundle({.cachedDecoder = false}), CohereTranscribeComputeConfiguration::aneSmall());
  EXPECT_EQ(manager_.transcribe(fixture::threeWords(), in(Mode::cached)), "alpha beta gamma");
  // The text alone would hide the fallback. Three equal lines show that the decoder is checked for
  // each of the three chunks, not once per call.
  EXPECT_EQ(managerLines(LogSink::Type::error),
            std::vector<std::string>(3, "Cached decoder metadata missing; falling back to full-sequence decode."));
  EXPECT_EQ(stderrCapture.finish(), "");
}

TEST_F(CohereManagerTests, LogLines) {
  const fs::path folder = bundle();
  manager_.loadModels(folder, MLComputeUnits::cpuOnly);
  EXPECT_EQ(managerLines(LogSink::Type::info),
            std::vector<std::string>{"Cohere Transcribe CoreML models loaded from " + folder.string()});
  capture_.sink().clear();

  // Empty input returns before the start line is logged, so there is no start without a finish.
  EXPECT_EQ(manager_.transcribe(std::vector<float>{}), "");
  EXPECT_TRUE(capture_.sink().entries().empty());

  EXPECT_EQ(manager_.transcribe(fixture::threeWords(), in(Mode::fullSequence)), "alpha beta gamma");
  const auto info = managerLines(LogSink::Type::info);
  ASSERT_EQ(info.size(), 2u);
  // 36800 samples at 16000 Hz are 2.30 s. The finish line's 16 characters are 5 + 4 + 5 letters
  // and the two spaces added when the chunk texts are joined.
  EXPECT_EQ(info[0],
            "Cohere transcribe start [samples=36800, audioSeconds=2.30, decoderMode=fullSequence, chunks=3, "
            "chunking=energy-boundary]");
  EXPECT_TRUE(std::regex_match(
      info[1], std::regex(R"(Cohere transcribe finished in \d+\.\d\ds \[audioSeconds=2\.30, rtf=\d+\.\d\dx, chars=16\])")))
      << info[1];
  // The full-sequence mode logs no stage timings, so these lines can be compared exactly. The last
  // count is 36800 - 22400 = 14400.
  EXPECT_EQ(managerLines(LogSink::Type::debug),
            (std::vector<std::string>{
                "Cohere chunk 1/3 finished [tokenCount=7, charCount=5, sampleCount=11200]",
                "Cohere chunk 2/3 finished [tokenCount=7, charCount=4, sampleCount=11200]",
                "Cohere chunk 3/3 finished [tokenCount=7, charCount=5, sampleCount=14400]",
            }));
  // An empty file says nothing and logs nothing of the manager.
  capture_.sink().clear();
  const fs::path empty = environment_.root() / "empty.wav";
  writeStereoWav(empty, {}, 16000);
  EXPECT_EQ(manager_.transcribe(empty), "");
  EXPECT_TRUE(managerLines(LogSink::Type::info).empty());
}

TEST_F(CohereManagerTests, ModelsNotLoadedAndFailedReloads) {
  const std::string notLoaded = "Cohere generation failed: Models not loaded";
  EXPECT_EQ(fixture::errorText([&] { manager_.transcribe(fixture::threeWords()); }), notLoaded);
  // The check for loaded models comes before the shortcut for empty input, which would otherwise
  // return an empty text here.
  EXPECT_EQ(fixture::errorText([&] { manager_.transcribe(std::vector<float>{}); }), notLoaded);
  // The file is not opened: a missing one gives the same error.
  EXPECT_EQ(fixture::errorText([&] { manager_.transcribe(environment_.root() / "missing.wav"); }), notLoaded);

  manager_.loadModels(bundle(), MLComputeUnits::cpuOnly);
  // A failed load must leave the earlier models in place; the transcription that follows would
  // throw if they had been dropped first.
  EXPECT_THROW(manager_.loadModels(environment_.root() / "nowhere", MLComputeUnits::cpuOnly), CohereTranscribeAsrError);
  EXPECT_EQ(manager_.transcribe(fixture::threeWords()), "alpha beta gamma");
  // A file that cannot be read is the converter's error.
  EXPECT_NE(fixture::errorText([&] { manager_.transcribe(environment_.root() / "missing.wav"); }), "");
}

TEST_F(CohereManagerTests, OverlapPipelineFailures) {
  if (sonmark::testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "the failing stages raise on marker levels, which an ML program cannot";
  }
  manager_.loadModels(bundle(), CohereTranscribeComputeConfiguration::aneSmall());
  // Chunk 2's encoder stage fails in the prefetch; chunk 1's decoder fails while chunk 2 is prefetched.
  EXPECT_NE(fixture::errorText([&] { manager_.transcribe(fixture::speak({0.2f, 0.8f})); }).find("fixture encoder failure"),
            std::string::npos);
  EXPECT_NE(fixture::errorText([&] { manager_.transcribe(fixture::speak({1.0f, 0.2f})); }).find("fixture decoder failure"),
            std::string::npos);

  // The failing call returns only after the prefetch in flight has ended.
  const auto models = CohereTranscribeAsrModels::load(bundle(), CohereTranscribeComputeConfiguration::aneSmall());
  const auto samples = fixture::speak({1.0f, 0.2f});
  const auto chunks = CohereAudioChunkPlanner::makeChunks(samples, 16000, 16000, 0.5, 1600);
  ASSERT_EQ(chunks.size(), 2u);
  // Both are atomic because the runner may be called on the prefetch thread while this thread is
  // decoding or waiting.
  std::atomic<int> stages{0};
  std::atomic<bool> prefetchEnded{false};
  const cohere::EncoderStageRunner slowPrefetch = [&](const MLFeatureProvider& inputs, const CohereTranscribeAsrModels& m) {
    auto output = cohere::runEncoderStage(inputs, m);
    // The post-increment yields 0 for chunk 1's stage and 1 for chunk 2's, so only the prefetch is
    // delayed. The delay leaves time for chunk 1's decoder to fail first; a call that returned
    // without waiting would find prefetchEnded still false. The runner also holds references to
    // this test's locals, so it must not outlive the call.
    if (stages++ == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      prefetchEnded = true;
    }
    return output;
  };
  const std::string error =
      fixture::errorText([&] { cohere::transcribeChunksWithAsyncOverlap(chunks, samples, models, {}, slowPrefetch); });
  EXPECT_NE(error.find("fixture decoder failure"), std::string::npos) << error;
  EXPECT_TRUE(prefetchEnded);
  // One run per chunk: the failure neither repeats a stage nor starts another.
  EXPECT_EQ(stages, 2);
}

TEST(CohereManagerPieces, DecodeTokens) {
  auto manifest = CohereTranscribeAsrManifest::decode(fixture::makeBundle().manifest.dump());
  struct Case {
    std::vector<int32_t> tokens;
    std::string text;
  };
  // Token 1 ends the text, so the 8 after it in the first row is ignored. Ids outside the
  // vocabulary and padding add nothing, not even a space: 6, 0, 15 gives "alphas". The space
  // before the first word is trimmed.
  const std::vector<Case> cases = {
      {{2, 3, 4, 5, 10, 6, 7, 1, 8}, "alpha beta"},  // prompt, special piece, two words, end, one more
      {{16, -1, 6, 99}, "alpha"},                    // out of range ids
      {{0, 6, 0, 15}, "alphas"},                     // padding
      {{12, 6, 13, 14}, ", alpha\u3042\u4E00"},       // a mark inside the text is a space
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cohere::decodeTokens(c.tokens, manifest), c.text);
  // Without an end or pad id those tokens are ordinary pieces.
  manifest.eosTokenID.reset();
  manifest.padTokenID.reset();
  // Id 0 gets a visible piece so that the result shows whether it was skipped. Without an end id,
  // token 1 no longer stops decoding and adds no text itself, so "beta" and the final "x" both
  // appear.
  manifest.idToToken[0] = "x";
  EXPECT_EQ(cohere::decodeTokens({6, 1, 7, 0}, manifest), "alpha betax");
}

TEST(CohereManagerPieces, ModesSearchLengthsAndOverlapRule) {
  EXPECT_EQ(cohereDecoderModeFromRawValue("cached"), Mode::cached);
  EXPECT_EQ(cohereDecoderModeFromRawValue("fullSequence"), Mode::fullSequence);
  EXPECT_FALSE(cohereDecoderModeFromRawValue("FullSequence"));
  EXPECT_FALSE(cohereDecoderModeFromRawValue("cached "));
  EXPECT_STREQ(rawValue(Mode::fullSequence), "fullSequence");

  auto manifest = CohereTranscribeAsrManifest::decode(fixture::makeBundle().manifest.dump());
  // The sample count takes precedence over the seconds: 32000 / 16000 = 2.0, not 1.5. A zero
  // counts as absent at either step, and 5.0 is used when neither value is positive.
  manifest.overlapSamples = 32000;
  manifest.overlapSeconds = 1.5;
  EXPECT_EQ(cohere::boundarySearchSeconds(manifest), 2.0);
  manifest.overlapSamples = 0;
  EXPECT_EQ(cohere::boundarySearchSeconds(manifest), 1.5);
  manifest.overlapSamples.reset();
  manifest.overlapSeconds = 0;
  EXPECT_EQ(cohere::boundarySearchSeconds(manifest), 5.0);
  manifest.overlapSeconds.reset();
  EXPECT_EQ(cohere::boundarySearchSeconds(manifest), 5.0);

  ScopedTestEnvironment environment;
  const auto split = fixture::loadBundle(environment.root(), {}, "bundle", CohereTranscribeComputeConfiguration::aneSmall());
  // Two chunks are the smallest number that overlaps, since a single chunk has no next encoder
  // stage to prefetch.
  EXPECT_TRUE(cohere::shouldUseAsyncOverlap(split, Mode::cached, 2));
  EXPECT_FALSE(cohere::shouldUseAsyncOverlap(split, Mode::cached, 1));
  EXPECT_FALSE(cohere::shouldUseAsyncOverlap(split, Mode::fullSequence, 3));
  // Each copy below breaks a single condition and keeps cached mode and three chunks, so a false
  // result can only come from that condition. A new condition in the rule needs its own copy here.
  auto uniform = split;
  uniform.computeConfiguration = CohereTranscribeComputeConfiguration(MLComputeUnits::cpuAndGPU);
  EXPECT_FALSE(cohere::shouldUseAsyncOverlap(uniform, Mode::cached, 3));
  auto noProjector = split;
  noProjector.crossKVProjector.reset();
  EXPECT_FALSE(cohere::shouldUseAsyncOverlap(noProjector, Mode::cached, 3));
  auto noCacheOutput = split;
  noCacheOutput.manifest.decoderCached->cacheKOutput.reset();
  EXPECT_FALSE(cohere::shouldUseAsyncOverlap(noCacheOutput, Mode::cached, 3));
}
