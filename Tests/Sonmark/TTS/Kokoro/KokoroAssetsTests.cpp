/*
 * Tests what Kokoro speech synthesis needs before it can speak: models, voice files, vocabulary
 * and lexicon, together with the constants and noise it uses. The fixtures give each test its own
 * cache folder and a local hub, which offers the repository only after serveRepository(). Most
 * tests put files into one or the other, call the loader, and then compare the result with the
 * requests made and the lines logged. The synthesizer finds its model cache and lexicon assets
 * through a context bound to the current thread, so tests that use those bind them first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "Sonmark/Foundation/Regex.h"
#include "Sonmark/Platform/Float16.h"
#include "Sonmark/TTS/Kokoro/KokoroModelCache.h"
#include "Sonmark/TTS/Kokoro/KokoroTestSupport.h"
#include "Sonmark/TTS/TTSError.h"
#include "Sonmark/TTS/TextFrontEnd/LexiconAssetManager.h"
#include "Sonmark/TTS/TtsConstants.h"
#include "Sonmark/TTS/TtsResourceDownloader.h"
#include "Sonmark/TTS/TtsSourceNoise.h"
#include "Support/Fixtures/TTS/G2PFixtures.h"

namespace {

using namespace sonmark;
using namespace sonmark::testing;
namespace fs = std::filesystem;

// Constants

TEST(TtsConstantsTests, FixedValues) {
  const auto& voices = TtsConstants::availableVoices();
  ASSERT_EQ(voices.size(), 54u);
  EXPECT_EQ(voices[0], "af_alloy");
  EXPECT_EQ(voices[3], "af_heart");
  EXPECT_EQ(voices[53], "zm_yunyang");
  EXPECT_EQ(TtsConstants::delimiterCharacters(), (std::set<std::string>{"(", ")", "[", "]", "{", "}"}));
  // A whole run of mixed spaces, tabs and line breaks is one match, so it becomes a single space.
  EXPECT_EQ(TtsConstants::whitespacePattern().replacingMatches("a \t\n b\n\nc   d", " "), "a b c d");
  EXPECT_STREQ(TTSError::downloadFailed("").what(), "Download failed: ");
  EXPECT_STREQ(TTSError::corruptedModel("").what(), "Model  is corrupted");
  EXPECT_STREQ(TTSError::modelNotFound("").what(), "Model  not found");
  EXPECT_STREQ(TTSError::processingFailed("").what(), "Processing failed: ");
  EXPECT_NE(TtsBackend::kokoro, TtsBackend::pocketTts);
}

TEST(TtsSourceNoiseTests, UniformInClosedUnitRangeAndFreshPerFill) {
  std::vector<std::uint16_t> first(90001), second(90001);
  fillSourceNoise(first.data(), first.size());
  fillSourceNoise(second.data(), second.size());
  double sum = 0;
  float low = 1, high = -1;
  for (const auto bits : first) {
    const float value = halfBitsToFloat(bits);
    // ASSERT stops at the first bad value instead of reporting up to 90001 of them, and a NaN
    // fails the comparison as well.
    ASSERT_GE(value, -1.0f);
    ASSERT_LE(value, 1.0f);
    sum += value;
    low = std::min(low, value);
    high = std::max(high, value);
  }
  // The mean of 90001 uniform values spreads by about 0.577 / 300 = 0.002, so 0.02 leaves ample
  // room for chance. About 450 values are expected beyond each of the two 0.99 limits below.
  EXPECT_NEAR(sum / first.size(), 0.0, 0.02);
  EXPECT_LT(low, -0.99f);
  EXPECT_GT(high, 0.99f);
  EXPECT_NE(first, second);
}

// Model queries

TEST(KokoroModelQueriesTests, TokenAndStyleLengthsFallBackToDefaults) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> inputIds;
    std::optional<std::int64_t> style;
    std::int64_t tokens;
    std::int64_t dimension;
  };
  // The token length is the second dimension of input_ids and has to be above zero: {1, 248} gives
  // 248, while {1}, {1, 0} and a model without that input give 124. Without ref_s the style
  // dimension is 256.
  const std::vector<Case> cases = {
      {"declared", {1, 248}, 8, 248, 8},
      {"no input_ids", {}, 8, 124, 8},
      {"rank one", {1}, 8, 124, 8},
      {"zero length", {1, 0}, 8, 124, 8},
      {"no ref_s", {1, 60}, std::nullopt, 60, 256},
  };
  for (const auto& c : cases) {
    kokoro::ModelOptions options;
    options.inputIdsShape = c.inputIds;
    options.styleDimension = c.style;
    options.sourceNoiseFrames = std::nullopt;
    const auto model = loadFixtureModel(kokoro::kokoroModel(options));
    EXPECT_EQ(KokoroSynthesizer::inferTokenLength(*model), c.tokens) << c.name;
    EXPECT_EQ(KokoroSynthesizer::refDim(*model), c.dimension) << c.name;
  }
}

TEST(KokoroModelQueriesTests, DirectorySizeCountsFilesAtAnyDepth) {
  TemporaryDirectory folder;
  EXPECT_EQ(KokoroSynthesizer::directorySize(folder.path() / "missing"), 0);
  kokoro::writeText(folder.path() / "a.bin", std::string(10, 'x'));
  kokoro::writeText(folder.path() / "nested" / "deeper" / "b.bin", std::string(32, 'x'));
  // 10 bytes at the top and 32 two folders down give 42; a folder that does not exist counts as 0.
  EXPECT_EQ(KokoroSynthesizer::directorySize(folder.path()), 42);
}

// Download and warm-up

class TtsModelsDownloadTest : public KokoroTest {
 protected:
  // Cuts each line before the time taken, which differs from run to run. The order is kept, so it
  // shows the order in which the variants were warmed up.
  std::vector<std::string> warmUpLines() {
    std::vector<std::string> lines;
    for (const auto& line : infoLines()) {
      if (line.rfind("Warm-up completed for ", 0) == 0) lines.push_back(line.substr(0, line.find(" in ")));
    }
    return lines;
  }
  // The slash limits the count to files inside the bundle.
  std::size_t bundleRequests(const std::string& bundle) { return hub.requestCount(bundle + "/"); }
};

TEST_F(TtsModelsDownloadTest, NoVariantsLoadsBothFiveSecondFirst) {
  serveRepository();
  const auto models = TtsModels::download();
  EXPECT_EQ(models.availableVariants(), (std::set<KokoroVariant>{KokoroVariant::fiveSecond, KokoroVariant::fifteenSecond}));
  EXPECT_EQ(warmUpLines(), (std::vector<std::string>{"Warm-up completed for 5s", "Warm-up completed for 15s"}));
  // The message is built only when the check fails, so front() is not reached on an empty list.
  EXPECT_TRUE(warnings().empty()) << warnings().front();
  EXPECT_TRUE(fs::exists(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(kokoroFolder() / "G2PDecoder.mlmodelc"));
}

TEST_F(TtsModelsDownloadTest, GivenVariantsGoByBundleName) {
  serveRepository();
  TtsModels::download({KokoroVariant::fiveSecond, KokoroVariant::fifteenSecond});
  // The bundle names are compared as text: in kokoro_21_15s and kokoro_21_5s the first difference
  // is '1' against '5', so the 15 s variant comes first here, unlike in the default order.
  EXPECT_EQ(warmUpLines(), (std::vector<std::string>{"Warm-up completed for 15s", "Warm-up completed for 5s"}));
}

TEST_F(TtsModelsDownloadTest, OneVariantRequiresOnlyItsBundle) {
  serveRepository();
  const auto models = TtsModels::download({KokoroVariant::fifteenSecond});
  EXPECT_EQ(models.availableVariants(), (std::set<KokoroVariant>{KokoroVariant::fifteenSecond}));
  // A variant that was not asked for is reported as null, not loaded on demand.
  EXPECT_EQ(models.model(KokoroVariant::fiveSecond), nullptr);
  EXPECT_GT(bundleRequests("kokoro_21_15s.mlmodelc"), 0u);
  EXPECT_FALSE(fs::exists(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "coremldata.bin"));
}

TEST_F(TtsModelsDownloadTest, GivenDirectoryReplacesTheCacheRoot) {
  serveRepository();
  const fs::path base = environment.root() / "elsewhere";
  TtsModels::download({KokoroVariant::fifteenSecond}, "ignored", base);
  EXPECT_TRUE(fs::exists(base / "Models" / "kokoro" / "kokoro_21_15s.mlmodelc" / "coremldata.bin"));
  // The default cache root must not even be created when another directory is given.
  EXPECT_FALSE(fs::exists(cacheRoot()));
}

TEST_F(TtsModelsDownloadTest, BrokenCachedBundleIsDeletedAndFetchedAgain) {
  serveRepository();
  cacheRepository();
  // The bundle folder is still there, only its content is damaged, so the gap shows up as a failed
  // first load. The loader then deletes the cache, downloads again and tries a second time.
  fs::remove(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "coremldata.bin");
  const auto models = TtsModels::download();
  EXPECT_EQ(models.availableVariants().size(), 2u);
  ASSERT_EQ(linesContaining("First load failed: "), 1u);
  EXPECT_EQ(linesContaining("Deleting cache and re-downloading\u2026"), 1u);
  for (const auto& entry : log.sink().entries()) {
    if (entry.message.rfind("First load failed", 0) == 0) {
      EXPECT_EQ(entry.category, "TtsModels");
    }
  }
  EXPECT_TRUE(fs::exists(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "coremldata.bin"));
}

TEST_F(TtsModelsDownloadTest, SecondFailureIsThrown) {
  serveRepository();
  // Here the copy on the hub is damaged, so fetching again cannot help. The first failure is
  // logged as before, and the second one reaches the caller with the name of the file.
  fs::remove(hub.repoFolder(kKokoroRepo) / "kokoro_21_5s.mlmodelc" / "coremldata.bin");
  const std::string error = errorText([] { TtsModels::download(); });
  EXPECT_NE(error.find("coremldata.bin"), std::string::npos) << error;
  EXPECT_EQ(linesContaining("First load failed: "), 1u);
}

TEST_F(TtsModelsDownloadTest, FailingWarmUpOnlyWarns) {
  if (sonmark::testing::fixturesAreMLPrograms()) GTEST_SKIP() << "an ML program cannot raise on a marker token";
  serveRepository();
  kokoro::ModelOptions options;
  // Makes the 5 s model raise on token 0, which the warm-up input contains. Warming up is
  // optional: the variant stays available and only a warning remains, while the untouched 15 s
  // model gives none.
  options.failOnToken = 0;
  fs::remove_all(hub.repoFolder(kKokoroRepo) / "kokoro_21_5s.mlmodelc");
  writeModelBundle(hub.repoFolder(kKokoroRepo), kokoro::kokoroModel(options));
  const auto models = TtsModels::download();
  EXPECT_EQ(models.availableVariants().size(), 2u);
  EXPECT_EQ(linesContaining("Warm-up prediction failed for variant 5s: "), 1u);
  EXPECT_EQ(linesContaining("Warm-up prediction failed for variant 15s"), 0u);
}

// Model cache

class KokoroModelCacheTest : public KokoroTest {};

TEST_F(KokoroModelCacheTest, LoadsBothOnceAndReportsFifteenFirst) {
  serveRepository();
  KokoroModelCache cache;
  cache.loadModelsIfNeeded();
  EXPECT_EQ(linesContaining("Loaded Kokoro 5s model from cache"), 1u);
  EXPECT_EQ(linesContaining("Loaded Kokoro 15s model from cache"), 1u);
  EXPECT_EQ(linesContaining("Kokoro models ready: [15s, 5s]"), 1u);
  // Clears both records, so that anything logged or requested by the second call would show. It
  // must be answered from memory alone.
  log.sink().clear();
  hub.clearRequests();
  cache.loadModelsIfNeeded({KokoroVariant::fiveSecond, KokoroVariant::fifteenSecond});
  EXPECT_TRUE(log.sink().messages().empty());
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_EQ(cache.tokenLength(KokoroVariant::fiveSecond), kokoro::kShortTokens);
  EXPECT_EQ(cache.tokenLength(KokoroVariant::fifteenSecond), kokoro::kLongTokens);
  EXPECT_EQ(cache.referenceEmbeddingDimension(), kokoro::kStyleDimension);
}

TEST_F(KokoroModelCacheTest, OneVariantThenTheOther) {
  serveRepository();
  KokoroModelCache cache;
  // Asking for one model loads just that variant.
  ASSERT_NE(cache.model(KokoroVariant::fifteenSecond), nullptr);
  EXPECT_EQ(hub.requestCount("kokoro_21_5s.mlmodelc/"), 0u);
  EXPECT_EQ(linesContaining("Kokoro models ready: [15s]"), 1u);
  cache.loadModelsIfNeeded();
  EXPECT_GT(hub.requestCount("kokoro_21_5s.mlmodelc/"), 0u);
  // Still one line for 15 s: the second call adds the missing variant without loading the present
  // one again.
  EXPECT_EQ(linesContaining("Warm-up completed for 15s"), 1u);
}

TEST_F(KokoroModelCacheTest, ReferenceDimensionLoadsOnlyTheFifteenSecondVariant) {
  serveRepository();
  KokoroModelCache cache;
  // The dimension is read from a model, so with an empty cache the query itself triggers a load,
  // and only of the 15 s bundle.
  EXPECT_EQ(cache.referenceEmbeddingDimension(), kokoro::kStyleDimension);
  EXPECT_EQ(hub.requestCount("kokoro_21_5s.mlmodelc/"), 0u);
}

TEST_F(KokoroModelCacheTest, RegisteredModelsNeedNoDownload) {
  KokoroModelCache cache;
  // Registering an empty set is accepted and logs nothing.
  cache.registerPreloadedModels(TtsModels());
  EXPECT_TRUE(log.sink().messages().empty());
  cache.registerPreloadedModels(TtsModels({{KokoroVariant::fiveSecond, loadFixtureModel(kokoro::fiveSecondModel())},
                                           {KokoroVariant::fifteenSecond, loadFixtureModel(kokoro::fifteenSecondModel())}}));
  log.sink().clear();
  EXPECT_EQ(cache.tokenLength(KokoroVariant::fifteenSecond), kokoro::kLongTokens);
  EXPECT_EQ(cache.referenceEmbeddingDimension(), kokoro::kStyleDimension);
  // No repository is served in this test, so an attempt to download would fail; with both variants
  // registered there is nothing left to load.
  cache.loadModelsIfNeeded();
  EXPECT_EQ(hub.requests().size(), 0u);
  EXPECT_TRUE(log.sink().messages().empty());
}

TEST_F(KokoroModelCacheTest, FailedDownloadIsPassedOnAndRetriedLater) {
  KokoroModelCache cache;
  // A failure must leave no trace in the cache, otherwise the second call would not try again once
  // the repository is there.
  EXPECT_NE(errorText([&] { cache.loadModelsIfNeeded(); }), "no error");
  serveRepository();
  cache.loadModelsIfNeeded();
  EXPECT_EQ(cache.tokenLength(KokoroVariant::fiveSecond), kokoro::kShortTokens);
}

TEST_F(KokoroModelCacheTest, SynthesizerNeedsBoundContext) {
  const std::string modelCacheText =
      "Processing failed: KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
      "withModelCache(_:operation:).";
  EXPECT_EQ(errorText([] { KokoroSynthesizer::model(KokoroVariant::fiveSecond); }), modelCacheText);
  EXPECT_EQ(errorText([] { KokoroSynthesizer::loadModel(); }), modelCacheText);
  EXPECT_EQ(errorText([] { KokoroSynthesizer::ensureRequiredFiles(); }),
            "Processing failed: KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).");
}

// The inner binding adds the model cache and keeps the lexicon assets of the outer one. On
// leaving, each scope puts back what was there before it.
TEST_F(KokoroModelCacheTest, ContextBindingsNestAndTravelWithWork) {
  auto cache = std::make_shared<KokoroModelCache>();
  cache->registerPreloadedModels(TtsModels({{KokoroVariant::fiveSecond, loadFixtureModel(kokoro::fiveSecondModel())}}));
  auto assets = std::make_shared<LexiconAssetManager>();
  KokoroSynthesizer::withLexiconAssets(assets, [&] {
    KokoroSynthesizer::withModelCache(cache, [&] {
      EXPECT_EQ(KokoroSynthesizer::context().lexiconAssets, assets);
      EXPECT_NE(KokoroSynthesizer::model(KokoroVariant::fiveSecond), nullptr);
      const auto captured = KokoroSynthesizer::context();
      // The context belongs to a thread, so a new thread starts with an empty one. Work handed to
      // another thread has to capture the context and bind it there; the binding ends with the
      // object.
      std::thread([captured] {
        EXPECT_EQ(KokoroSynthesizer::context().modelCache, nullptr);
        KokoroSynthesizer::Binding binding(captured);
        EXPECT_NE(KokoroSynthesizer::model(KokoroVariant::fiveSecond), nullptr);
      }).join();
    });
    EXPECT_EQ(KokoroSynthesizer::context().modelCache, nullptr);
    EXPECT_EQ(KokoroSynthesizer::context().lexiconAssets, assets);
  });
  EXPECT_EQ(KokoroSynthesizer::context().lexiconAssets, nullptr);
  // An error leaves the binding as well.
  EXPECT_THROW(KokoroSynthesizer::withModelCache(cache, [] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(KokoroSynthesizer::context().modelCache, nullptr);
}

// Voice files

class VoiceFileTest : public KokoroTest {};

TEST_F(VoiceFileTest, PresentFileNeedsNoRequest) {
  kokoro::writeText(kokoroFolder() / "voices" / "af_heart.json", "[1]");
  TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(VoiceFileTest, AbsentFileIsDownloaded) {
  serveRepository();
  TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
  EXPECT_EQ(hub.requestCount("/resolve/main/voices/bf_emma.json"), 1u);
  // The stored voice must equal the served file byte for byte.
  EXPECT_EQ(readFile(kokoroFolder() / "voices" / "bf_emma.json"), readFile(preparedKokoroRepository() / "voices" / "bf_emma.json"));
  EXPECT_EQ(linesContaining("Voice embedding cached: bf_emma"), 1u);
}

TEST_F(VoiceFileTest, MissingVoiceIsModelNotFoundAndWritesNothing) {
  EXPECT_EQ(errorText([] { TtsResourceDownloader::ensureVoiceEmbedding("xx"); }),
            "Model Voice embedding JSON unavailable for xx: Unexpected response (status 404) while downloading xx voice "
            "embedding JSON not found");
  // A failed download leaves no file behind that a later call could take for a cached voice.
  EXPECT_FALSE(fs::exists(kokoroFolder() / "voices" / "xx.json"));
}

TEST_F(VoiceFileTest, HostileIdsAreRefusedBeforeAnyAccess) {
  // The id becomes part of a file path, so separators, control characters and the empty id are
  // refused. The last one needs its length given, because a plain literal would end at the zero
  // byte and become the valid id "a".
  for (const std::string& voice : {std::string("../../x"), std::string("/abs"), std::string("a\\b"), std::string(""),
                                  std::string("a\nb"), std::string("a\0b", 3)}) {
    try {
      TtsResourceDownloader::ensureVoiceEmbedding(voice);
      ADD_FAILURE() << voice;
    } catch (const TTSError& error) {
      EXPECT_EQ(error.detail(), "Voice embedding JSON unavailable for " + voice + ": invalid voice id");
    }
  }
  EXPECT_EQ(hub.requests().size(), 0u);
  // From the voices folder, ../../x leads two levels up to the Models folder, so this is where a
  // file would have landed.
  EXPECT_FALSE(fs::exists(cacheRoot() / "Models" / "x.json"));
  EXPECT_FALSE(fs::exists(environment.root() / "x.json"));
}

TEST_F(VoiceFileTest, IdIsPercentEncodedInTheAddress) {
  // These characters are allowed in an id but have a meaning in a URL: a raw '?' would start the
  // query and '#' the fragment, and the hub would see a shorter path. Nothing is served, so the
  // call fails, but the request target is recorded.
  EXPECT_NE(errorText([] { TtsResourceDownloader::ensureVoiceEmbedding("a b?c#d"); }), "no error");
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests().front().target, "/Kestrane/kokoro-82m-coreml/resolve/main/voices/a%20b%3Fc%23d.json");
}

TEST_F(VoiceFileTest, AWebPageIsNeverKeptAsAVoice) {
  const fs::path file = kokoroFolder() / "voices" / "bf_emma.json";
  const std::string page = "<!DOCTYPE html><html><body>Too many requests</body></html>";
  // One request gets status 200 with an HTML body, so the status alone does not reveal the error.
  // The content is parsed before it is kept, and the voices folder must be empty afterwards, with
  // no partial file in it.
  hub.failRequests(200, "/resolve/main/voices/", 1, page, "text/html");
  const std::string text = errorText([] { TtsResourceDownloader::ensureVoiceEmbedding("bf_emma"); });
  EXPECT_EQ(text.rfind("Model Voice embedding JSON unavailable for bf_emma: [json.exception.parse_error", 0), 0u) << text;
  EXPECT_TRUE(fs::is_empty(file.parent_path()));

  // A page kept by an earlier version is dropped and the voice fetched in its place.
  kokoro::writeText(file, page);
  serveRepository();
  TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
  EXPECT_EQ(readFile(file), readFile(preparedKokoroRepository() / "voices" / "bf_emma.json"));
  // One request for the page above and one for the replacement; the bad file in the cache was
  // noticed without asking the hub.
  EXPECT_EQ(hub.requestCount("/resolve/main/voices/bf_emma.json"), 2u);
  EXPECT_EQ(linesContaining("Removing unusable bf_emma voice embedding JSON at " + file.string()), 1u);
}

TEST_F(VoiceFileTest, AnEndlessBodyStopsAtTheVoiceReadersBound) {
  for (const bool declaredLength : {true, false}) {
    // 3 << 30 is 3 GiB, too large for a 32-bit int, hence the size_t. The limit is 67108864 bytes,
    // or 64 MiB. It must hold when the length is announced and also when only the received bytes
    // can show the size.
    hub.setEndlessFiles(std::size_t{3} << 30, declaredLength);
    EXPECT_EQ(errorText([] { TtsResourceDownloader::ensureVoiceEmbedding("bf_emma"); }),
              "Model Voice embedding JSON unavailable for bf_emma: The response is larger than 67108864 bytes not found");
    EXPECT_TRUE(fs::is_empty(kokoroFolder() / "voices"));
    // The direct download has the same limit as the call that looks in the cache first.
    EXPECT_EQ(errorText([] { TtsResourceDownloader::downloadVoiceEmbedding("bf_emma"); }),
              "Model Voice embedding JSON unavailable for bf_emma: The response is larger than 67108864 bytes not found");
  }
}

// Vocabulary

class KokoroVocabularyTest : public KokoroTest {
 protected:
  void writeVocabulary(const std::string& text) { kokoro::writeText(kokoroFolder() / "vocab_index.json", text); }
};

TEST_F(KokoroVocabularyTest, Readings) {
  struct Case {
    const char* name;
    const char* file;
    KokoroVocabulary::Map expected;
    const char* logLine;
  };
  // A map of nothing but int32 integers is taken as it is. Otherwise each entry is converted by
  // itself: fractions lose their decimals towards zero (2.9 to 2, -2.9 to -2), while text and
  // numbers outside the range are left out. 2147483647 is the largest that fits.
  const std::vector<Case> cases = {
      {"integers", R"({"vocab": {"a": 1, "b": -2}, "other": 3})", {{"a", 1}, {"b", -2}}, "Loaded 2 vocabulary entries from integer map"},
      {"fractions truncate", R"({"vocab": {"a": 2.9, "b": -2.9, "c": 4}})", {{"a", 2}, {"b", -2}, {"c", 4}},
       "Loaded 3 vocabulary entries from generic map"},
      {"text skipped", R"({"vocab": {"a": "x", "b": 1, "c": 2}})", {{"b", 1}, {"c", 2}},
       "Loaded 2 vocabulary entries from generic map"},
      {"outside int32 skipped", R"({"vocab": {"a": 2147483648, "b": -2147483649, "c": 1e300, "d": 2147483647}})",
       {{"d", 2147483647}}, "Loaded 1 vocabulary entries from generic map"},
      {"empty", R"({"vocab": {}})", {}, "Loaded 0 vocabulary entries from integer map"},
  };
  for (const auto& c : cases) {
    writeVocabulary(c.file);
    log.sink().clear();
    // A loaded vocabulary stays in memory, so each case needs a new object to read its own file.
    auto vocabulary = KokoroTestAccess::freshVocabulary();
    EXPECT_EQ(*vocabulary->getVocabulary(), c.expected) << c.name;
    EXPECT_EQ(linesContaining(c.logLine), 1u) << c.name;
  }
  writeVocabulary(R"({"vocab": {"a": 2147483648, "b": 1}})");
  log.sink().clear();
  KokoroTestAccess::freshVocabulary()->getVocabulary();
  // A skipped entry is named in the log, so a missing symbol can be traced.
  EXPECT_EQ(linesContaining("'a'"), 1u);
}

TEST_F(KokoroVocabularyTest, MalformedFiles) {
  struct Case {
    const char* file;
    const char* error;
  };
  // A vocab value that is not an object counts as a missing key. A file that is present but
  // malformed is reported and not downloaded anew, unlike an unusable voice file.
  const std::vector<Case> cases = {
      {R"({"vocab": [1, 2]})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
      {R"({"other": {}})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
      {R"([1, 2])", "Processing failed: Unexpected Kokoro vocabulary format"},
      {"", "Processing failed: Unexpected Kokoro vocabulary format"},
  };
  for (const auto& c : cases) {
    writeVocabulary(c.file);
    EXPECT_EQ(errorText([] { KokoroTestAccess::freshVocabulary()->getVocabulary(); }), c.error) << c.file;
  }
}

TEST_F(KokoroVocabularyTest, LoadedOnceAndRetriedAfterFailure) {
  auto vocabulary = KokoroTestAccess::freshVocabulary();
  writeVocabulary("[]");
  // A failed read is not remembered, so the corrected file is picked up by the next call. After a
  // success the map comes from memory, and removing the file changes nothing.
  EXPECT_NE(errorText([&] { vocabulary->getVocabulary(); }), "no error");
  writeVocabulary(R"({"vocab": {"a": 1}})");
  EXPECT_EQ(vocabulary->getVocabulary()->at("a"), 1);
  fs::remove(kokoroFolder() / "vocab_index.json");
  EXPECT_EQ(vocabulary->getVocabulary()->at("a"), 1);
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(KokoroVocabularyTest, AbsentFileIsDownloaded) {
  serveRepository();
  EXPECT_EQ(KokoroTestAccess::freshVocabulary()->getVocabulary()->at(" "), 16);
  EXPECT_EQ(linesContaining("Vocabulary file not found in cache, downloading..."), 1u);
  EXPECT_TRUE(fs::exists(kokoroFolder() / "vocab_index.json"));
}

TEST_F(KokoroVocabularyTest, FailedDownloadIsDownloadFailed) {
  // The error of the download is wrapped, so the caller sees both which resource failed and why.
  EXPECT_EQ(errorText([] { KokoroTestAccess::freshVocabulary()->getVocabulary(); }),
            "Download failed: Failed to obtain Kokoro vocabulary: Unexpected response (status 404) while downloading "
            "vocab_index.json");
  EXPECT_EQ(linesContaining("Failed to download vocabulary: "), 1u);
}

// Lexicon

class KokoroLexiconTest : public KokoroTest {
 protected:
  void writeLexicon(const std::string& text) { kokoro::writeText(kokoroFolder() / "us_lexicon_cache.json", text); }
  // Returns the text of the error, or "no error". Phoneme tokens outside the allowed set are
  // dropped while loading.
  std::string load(KokoroLexiconCache& cache, const std::set<std::string>& allowed = {"a", "b", "k"}) {
    return errorText([&] { cache.ensureLoaded(kokoroFolder(), allowed); });
  }
  const std::string missing = "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)";
};

TEST_F(KokoroLexiconTest, LoadsFilteredMaps) {
  writeLexicon(R"({"lower": {"ab": ["a", "x", "b"], "zz": ["x"]}, "caseSensitive": {"K": ["k"]}, "more": 1})");
  KokoroLexiconCache cache;
  EXPECT_EQ(load(cache), "no error");
  const auto maps = cache.maps();
  // "x" is not allowed and disappears from the word. "zz" consists of nothing else, yet it stays
  // as a word with an empty list.
  EXPECT_EQ(maps.wordToPhonemes->at("ab"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(maps.wordToPhonemes->at("zz").empty());
  EXPECT_EQ(maps.caseSensitiveWordToPhonemes->at("K"), (std::vector<std::string>{"k"}));
  // Only the lower-case words are counted: "ab" and "zz", not "K".
  EXPECT_EQ(linesContaining("Loaded lexicon cache: 2 entries"), 1u);
  // Loaded with a case-sensitive entry: never read again.
  fs::remove(kokoroFolder() / "us_lexicon_cache.json");
  EXPECT_EQ(load(cache), "no error");
}

TEST_F(KokoroLexiconTest, UnusableFiles) {
  struct Case {
    const char* name;
    std::optional<const char*> file;
    bool warns;
  };
  // Each case ends in the same error, so the log has to tell them apart. A warning means that a
  // file was there but could not be decoded. An empty lower map decodes without trouble and is
  // still refused, because it holds no words.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"caseSensitive missing", R"({"lower": {"ab": ["a"]}})", true},
      {"not JSON", "{", true},
      {"token not text", R"({"lower": {"ab": [1]}, "caseSensitive": {}})", true},
      {"empty lower", R"({"lower": {}, "caseSensitive": {"K": ["k"]}})", false},
  };
  for (const auto& c : cases) {
    fs::remove(kokoroFolder() / "us_lexicon_cache.json");
    if (c.file) writeLexicon(*c.file);
    log.sink().clear();
    KokoroLexiconCache cache;
    EXPECT_EQ(load(cache), missing) << c.name;
    EXPECT_EQ(linesContaining("Failed to load lexicon cache: "), c.warns ? 1u : 0u) << c.name;
    EXPECT_FALSE(cache.isLoaded()) << c.name;
  }
}

TEST_F(KokoroLexiconTest, UnknownTokensStillLoadAndFailedReadEmptiesMaps) {
  writeLexicon(R"({"lower": {"ab": ["x"]}, "caseSensitive": {}})");
  KokoroLexiconCache cache;
  EXPECT_EQ(load(cache), "no error");
  EXPECT_TRUE(cache.isLoaded());
  EXPECT_TRUE(cache.maps().wordToPhonemes->at("ab").empty());
  // The case-sensitive map is empty, so the next call reads the file again.
  writeLexicon("{");
  EXPECT_EQ(load(cache), missing);
  // The words from the first read are gone: a failed reload does not keep the old maps.
  EXPECT_TRUE(cache.maps().wordToPhonemes->empty());
}

TEST_F(KokoroLexiconTest, Metrics) {
  writeLexicon(R"({"lower": {"ab": ["a", "b"]}, "caseSensitive": {}})");
  KokoroLexiconCache cache;
  load(cache);
  const auto metrics = cache.metrics();
  EXPECT_EQ(metrics.entryCount, 1);
  EXPECT_EQ(metrics.phonemeTokenCount, 2);
  // Two units for the key "ab" and one each for the phonemes "a" and "b".
  EXPECT_EQ(metrics.utf16CodeUnitCount, 4);
}

TEST_F(KokoroLexiconTest, DictionaryLoadsAgainstTheVocabularyWithoutDownloading) {
  kokoro::writeText(kokoroFolder() / "vocab_index.json", kokoro::vocabulary().dump());
  // The vocabulary supplies the allowed tokens, so it has to be present first. The lexicon is not
  // fetched by this call; its absence is an error.
  EXPECT_EQ(errorText([] { KokoroSynthesizer::loadSimplePhonemeDictionary(); }), missing);
  EXPECT_EQ(hub.requestCount("us_lexicon_cache.json"), 0u);
  kokoro::writeText(kokoroFolder() / "us_lexicon_cache.json", kokoro::lexicon().dump());
  KokoroSynthesizer::loadSimplePhonemeDictionary();
  EXPECT_EQ(KokoroSynthesizer::lexiconCache().maps().wordToPhonemes->at("cat"),
            (std::vector<std::string>{"k", "\u00E6", "t"}));
}

TEST_F(KokoroLexiconTest, CoverageCheck) {
  writeLexicon(R"({"lower": {"hello": ["a"], "w\u00f6rld's": ["a"], "42": ["a"]}, "caseSensitive": {}})");
  KokoroSynthesizer::lexiconCache().ensureLoaded(kokoroFolder(), {"a"});
  // Every piece known, or nothing left of it: the models are never asked.
  KokoroSynthesizer::validateTextHasDictionaryCoverage("Hello w\u00f6rld\u2019s 42");
  KokoroSynthesizer::validateTextHasDictionaryCoverage("\u2014 \u2026 \n\t");

  // None of the twelve words is in the lexicon, but the message names five. They are what comes
  // first when the first eight words of the text, zeta to sip, are sorted; omega, though early in
  // the alphabet, is not among them.
  const std::string text = "zeta yak xu wey vox ufo tau sip rho quo pa omega";
  EXPECT_EQ(errorText([&] { KokoroSynthesizer::validateTextHasDictionaryCoverage(text); }).rfind(
                "Processing failed: G2P models unavailable but required for OOV words (sip, tau, ufo, vox, wey): ", 0),
            0u);

  // With CI set, the same gap is printed as a warning and the call returns normally. The variable
  // is restored when the object goes out of scope.
  ScopedEnv inCI("CI", "1");
  StdoutCapture output;
  KokoroSynthesizer::validateTextHasDictionaryCoverage(text);
  EXPECT_EQ(output.finish(),
            "Warning: G2P models unavailable in CI environment. OOV words (sip, tau, ufo, vox, wey) will be skipped or "
            "incorrect.\n");
}

TEST_F(KokoroLexiconTest, CoverageCheckPassesWhenTheModelLoads) {
  writeLexicon(R"({"lower": {"hello": ["a"]}, "caseSensitive": {}})");
  KokoroSynthesizer::lexiconCache().ensureLoaded(kokoroFolder(), {"a"});
  // "stranger" is not in the lexicon, so the check passes only because the G2P model can now be
  // loaded.
  g2p::writeEnglish(kokoroFolder());
  KokoroSynthesizer::validateTextHasDictionaryCoverage("hello stranger");
}

// Voice vectors

class VoiceVectorTest : public KokoroTest {
 protected:
  // Writes to the cache by default, or to the voices folder below the working directory, which is
  // searched first.
  void writeVoice(const std::string& voice, const nlohmann::json& json, bool inCache = true) {
    kokoro::writeText((inCache ? kokoroFolder() / "voices" : workingDirectory() / "voices") / (voice + ".json"),
                      json.dump());
  }
  static nlohmann::json vector(float level, std::int64_t dimension = 4) { return kokoro::voiceVector(level, dimension); }
};

TEST_F(VoiceVectorTest, PicksByFormatAndTokenCount) {
  writeVoice("bare", vector(1));
  writeVoice("numbered", {{"10", vector(10)}, {"50", vector(50)}, {"+100", vector(100)}, {"x", "text"}});
  writeVoice("both", {{"embedding", vector(7)}, {"5", vector(5)}});
  writeVoice("af_bella", {{"af_bella", vector(3)}});
  writeVoice("first", {{"b", vector(2)}, {"a", vector(1)}, {"20", vector(20)}});
  struct Case {
    const char* voice;
    std::int64_t count;
    float level;
  };
  // The largest key not above the token count wins: 75 lies between 50 and 100 and gives 50, and
  // "+100" is read as 100. An "embedding" entry comes before numbered ones, so "both" gives 7. A
  // key equal to the voice's own name is accepted too.
  const std::vector<Case> cases = {
      {"bare", 3, 1},     {"bare", 300, 1},   {"numbered", 50, 50}, {"numbered", 75, 50},
      {"numbered", 100, 100},
      // Every number above the count: the first numeric array in key order, "+100" before "10".
      {"numbered", 5, 100}, {"both", 5, 7},  {"af_bella", 9, 3},
      // Nothing at or below the count: the first numeric array in key order.
      {"first", 5, 20},   {"first", 25, 20},
  };
  for (const auto& c : cases) {
    const auto data = KokoroSynthesizer::fetchVoiceEmbeddingData(c.voice, c.count, 4);
    EXPECT_EQ(data.voiceID, c.voice);
    EXPECT_EQ(data.vector.front(), c.level) << c.voice << " " << c.count;
    // The first element is the level and the other three are 0.25, each adding 0.0625 to the sum.
    // For level 1 that is the root of 1.1875, the 1.090 in the log line below.
    EXPECT_NEAR(data.l2Norm, std::sqrt(c.level * c.level + 3 * 0.0625f), 1e-4) << c.voice;
  }
  EXPECT_EQ(linesContaining("Loaded voice embedding: bare, dim=4, l2norm=1.090"), 1u);
  EXPECT_GE(linesContaining("Reusing cached voice embedding: bare"), 1u);
}

TEST_F(VoiceVectorTest, FallsBackToTheRecommendedVoice) {
  writeVoice("af_heart", vector(1));
  const auto data = KokoroSynthesizer::fetchVoiceEmbeddingData("missing", 10, 4);
  EXPECT_EQ(data.voiceID, "af_heart");
  EXPECT_EQ(linesContaining("Failed to load voice embedding for missing: "), 1u);
  EXPECT_EQ(linesContaining("Voice embedding for missing not found; falling back to af_heart"), 1u);
  // A hostile id is a voice without a file.
  EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("../af_heart", 10, 4).voiceID, "af_heart");
  // The file is valid JSON without any array in it, which is treated like a missing voice but with
  // a warning of its own.
  writeVoice("novector", {{"x", "y"}});
  EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("novector", 10, 4).voiceID, "af_heart");
  EXPECT_EQ(linesContaining("Voice embedding payload lacked usable vector for novector at "), 1u);
}

TEST_F(VoiceVectorTest, NoFileAnywhere) {
  const std::string heartPath = (workingDirectory() / "voices" / "af_heart.json").string();
  EXPECT_EQ(errorText([] { KokoroSynthesizer::fetchVoiceEmbeddingData("missing", 10, 4); }),
            "Model Voice embedding unavailable for missing, af_heart; checked " + heartPath + " not found");
  log.sink().clear();
  // When the recommended voice itself is missing there is nothing to fall back to, so it is listed
  // once and no fallback is logged.
  EXPECT_EQ(errorText([] { KokoroSynthesizer::fetchVoiceEmbeddingData("af_heart", 10, 4); }),
            "Model Voice embedding unavailable for af_heart; checked " + heartPath + " not found");
  EXPECT_EQ(linesContaining("falling back"), 0u);
}

TEST_F(VoiceVectorTest, WrongLengthIsCachedAndNotFallenBackFrom) {
  writeVoice("af_heart", vector(1));
  writeVoice("short", vector(1, 3));
  const std::string expected = "Model Voice embedding for short has unexpected length (expected 4, got 3) not found";
  EXPECT_EQ(errorText([] { KokoroSynthesizer::fetchVoiceEmbeddingData("short", 10, 4); }), expected);
  // The second call gives the same answer without the file, so the vector was cached before its
  // length was checked. A voice of the wrong length is an error, although a usable af_heart is
  // available.
  fs::remove(kokoroFolder() / "voices" / "short.json");
  EXPECT_EQ(errorText([] { KokoroSynthesizer::fetchVoiceEmbeddingData("short", 10, 4); }), expected);
  writeVoice("empty", nlohmann::json::array());
  EXPECT_EQ(errorText([] { KokoroSynthesizer::fetchVoiceEmbeddingData("empty", 10, 4); }),
            "Model Voice embedding for empty has unexpected length (expected 4, got 0) not found");
}

TEST_F(VoiceVectorTest, WorkingDirectoryWinsAndAMalformedFileHidesTheCachedOne) {
  writeVoice("af_heart", vector(1));
  writeVoice("local", vector(9), false);
  writeVoice("local", vector(2));
  EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("local", 10, 4).vector.front(), 9);
  // The search stops at the first file that exists, here directly in the working directory. As
  // that one cannot be parsed, the good copy in the cache is not tried and the recommended voice
  // is used.
  kokoro::writeText(workingDirectory() / "broken.json", "{");
  writeVoice("broken", vector(2));
  EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("broken", 10, 4).voiceID, "af_heart");
}

TEST_F(VoiceVectorTest, PreparesOneVectorPerDistinctCount) {
  writeVoice("am_adam", {{"1", vector(3)}, {"50", vector(3.5)}});
  // The repeated 60 gives one entry. For 60 the largest key not above it is 50, and for 10 it is
  // 1.
  const auto embeddings = KokoroSynthesizer::prepareVoiceEmbeddingCache("am_adam", {60, 10, 60}, 4);
  ASSERT_EQ(embeddings.size(), 2u);
  EXPECT_EQ(embeddings.at(60).vector.front(), 3.5f);
  EXPECT_EQ(embeddings.at(10).vector.front(), 3.0f);
  EXPECT_TRUE(KokoroSynthesizer::prepareVoiceEmbeddingCache("am_adam", {}, 4).empty());
}

TEST_F(VoiceVectorTest, LoadVoiceEmbeddingNeedsTheModelCache) {
  writeVoice("af_heart", vector(1, kokoro::kStyleDimension));
  EXPECT_NE(errorText([] { KokoroSynthesizer::loadVoiceEmbedding("af_heart", 5); }).find("model cache context"),
            std::string::npos);
  auto cache = std::make_shared<KokoroModelCache>();
  // The expected length is the style dimension of the loaded model, which is why this call needs a
  // model cache. Registering the 15 s variant alone is enough for it.
  cache->registerPreloadedModels(TtsModels({{KokoroVariant::fifteenSecond, loadFixtureModel(kokoro::fifteenSecondModel())}}));
  const auto array =
      KokoroSynthesizer::withModelCache(cache, [] { return KokoroSynthesizer::loadVoiceEmbedding("af_heart", 5); });
  // The vector is returned with a leading batch dimension of 1.
  EXPECT_EQ(array->shape(), (std::vector<int64_t>{1, kokoro::kStyleDimension}));
  EXPECT_EQ(array->floatAt(0), 1.0f);
}

}  // namespace
