/*
 * Checks how CTC models, their vocabulary and their tokenizer get from a model hub or a local
 * folder into memory. A fake hub serves a generated repository and counts requests, which lets the
 * tests tell a download from a reuse of local files. Loading with download first makes sure the
 * models are present and then reads the folder, while the direct path never contacts the hub. Log
 * lines serve as evidence of which path was taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/ASR/AsrModelsError.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Vocabulary/CtcModels.h"
#include "Sonmark/Vocabulary/CtcTokenizer.h"
#include "Support/Fixtures/ASR/CtcFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "Kestrane/parakeet-ctc-110m-coreml";
constexpr const char* kFolder = "parakeet-ctc-110m-coreml";

class CtcModelsTest : public testing::HubTest {
 protected:
  // Puts the bundle on the fake hub only. Tests that need local files write the same bundle under
  // cacheRoot() themselves.
  void publish() { testing::ctc::writeRepository(hub.repoFolder(kRepo)); }
  fs::path cacheRoot() const { return environment.root() / "cache"; }

  bool hasInfo(const std::string& line) {
    const auto lines = infoLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next call reads it.
    std::ofstream(file, std::ios::binary) << text;
  }

  // Runs the body and returns the error text, or an empty string if it throws nothing, so an error
  // that never comes shows up as a mismatch.
  template <class Body>
  static std::string failure(Body&& body) {
    try {
      body();
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }
};

TEST_F(CtcModelsTest, VariantsAndDefaults) {
  EXPECT_EQ(CtcModelVariants::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
  // The raw value has no dot; the spelling used in the folder name is not accepted, and an unknown
  // value gives no variant instead of an error.
  EXPECT_EQ(CtcModelVariants::fromRawValue("ctc0.6b"), std::nullopt);
  EXPECT_EQ(CtcModelVariants::allCases(), (std::vector<CtcModelVariant>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
  EXPECT_EQ(CtcModelVariants::displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
  // The expected path lies under the test environment's own home directory, so the default cache
  // here stays inside the test root.
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
            environment.root() / "home/.local/share/Sonmark/Models/parakeet-ctc-0.6b-coreml");
  const auto configuration = CtcModels::defaultConfiguration();
  EXPECT_EQ(configuration->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTest, PresentModelsNeedNoHubEvenWithoutTokenizer) {
  const fs::path folder = cacheRoot() / kFolder;
  testing::ctc::writeRepository(folder);
  // The presence check does not look at the tokenizer, so its absence must not trigger a download.
  // Code that needs the tokenizer has to cope with a folder accepted this way.
  fs::remove(folder / "tokenizer.json");
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, false), folder);
  EXPECT_TRUE(hasInfo("CTC models already present at: " + folder.string()));
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(CtcModelsTest, ForcedDownloadReplacesOnlyTheRepositoryFolder) {
  publish();
  const fs::path folder = cacheRoot() / kFolder;
  testing::ctc::writeRepository(folder);
  // This file is not in the repository, so its disappearance proves that the folder was replaced
  // and not merely filled in. The file in "mine" is the counterpart that must survive.
  write(folder / "stale.txt", "old");
  write(cacheRoot() / "mine" / "keep.txt", "mine");
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  EXPECT_GT(hub.fileRequestCount(), 0u);

  // A target named otherwise is the caller's folder: the downloader fills the repository
  // folder beside it, and a forced download leaves the caller's files alone.
  write(folder / "stale.txt", "old");
  CtcModels::download(cacheRoot() / "mine", CtcModelVariant::ctc110m, true);
  EXPECT_TRUE(fs::exists(cacheRoot() / "mine" / "keep.txt"));
  // The forced flag still applies to the repository folder beside "mine", so the stale file
  // written again above is gone.
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_TRUE(hasInfo("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));
}

TEST_F(CtcModelsTest, LoadDownloadsIntoTheParentAndReadsTheVocabulary) {
  publish();
  const fs::path folder = cacheRoot() / kFolder;
  // Nothing exists locally yet. The folder's name matches the repository's, so the download lands
  // exactly in the folder that is then read.
  const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  EXPECT_TRUE(fs::exists(folder / "tokenizer_config.json"));
  ASSERT_TRUE(models.melSpectrogram && models.encoder);
  EXPECT_EQ(models.vocabulary.size(), 54u);
  // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
  // "a" is one.
  EXPECT_EQ(models.vocabulary.at(28), "\xE2\x96\x81" "a");
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
  EXPECT_TRUE(hasInfo("Loaded CTC vocabulary with 54 tokens from " + (folder / "vocab.json").string()));
  EXPECT_TRUE(hasInfo("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));

  // The models still count as present without this file, so load does not fetch it again, even
  // though the hub could supply it, and reports it as missing.
  fs::remove(folder / "vocab.json");
  EXPECT_EQ(failure([&] { CtcModels::load(folder, CtcModelVariant::ctc110m); }),
            "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
}

TEST_F(CtcModelsTest, VocabularyKeys) {
  const fs::path folder = cacheRoot() / kFolder;
  testing::ctc::writeRepository(folder);
  // Keys must parse as whole signed integers: "+5" becomes 5 and "-2" stays -2. The word, the
  // empty key, the double sign and the number too large for 64 bits are dropped one by one without
  // failing the load.
  write(folder / "vocab.json", R"({"+5": "five", "abc": "x", "": "y", "-2": "minus", "+-3": "z", "99999999999999999999": "big"})");
  EXPECT_EQ(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m).vocabulary,
            (std::map<std::int64_t, std::string>{{5, "five"}, {-2, "minus"}}));
  // An array in place of an object is not an error: the models load with an empty vocabulary.
  write(folder / "vocab.json", R"(["a", "b"])");
  EXPECT_TRUE(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m).vocabulary.empty());
  EXPECT_TRUE(hasInfo("Loaded CTC vocabulary with 0 tokens from " + (folder / "vocab.json").string()));
  // A single value that is not a string empties the whole map, including the valid entry for 1.
  // This differs from bad keys, which cost only their own entry.
  write(folder / "vocab.json", R"({"1": "a", "2": 3})");
  EXPECT_TRUE(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m).vocabulary.empty());
}

TEST_F(CtcModelsTest, DirectLoad) {
  if (testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "a compiled program without coremldata.bin has lost its description; only model.pt can be rebuilt";
  }
  const fs::path folder = cacheRoot() / "direct";
  testing::ctc::writeRepository(folder);
  // Without this file the encoder cannot be loaded directly, which forces the fallback through
  // compilation, while the mel model next to it still loads directly.
  fs::remove(folder / "AudioEncoder.mlmodelc" / "coremldata.bin");
  const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
  EXPECT_TRUE(models.encoder);
  // The variant is taken from the argument and not detected from the folder's contents.
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  EXPECT_TRUE(hasInfo("Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string()));
  EXPECT_TRUE(hasInfo("Direct load failed, attempting compilation..."));
  // The success line must be absent for the encoder, since it came through the fallback.
  EXPECT_FALSE(hasInfo("Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string()));
  EXPECT_TRUE(hasInfo("CTC models loaded with computeUnits: cpuAndNeuralEngine"));
  EXPECT_TRUE(hasInfo("Successfully loaded CTC models directly (54 vocab tokens)"));
  EXPECT_EQ(hub.requests().size(), 0u);

  fs::remove_all(folder / "MelSpectrogram.mlmodelc");
  EXPECT_EQ(failure([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); }),
            "ASR model 'MelSpectrogram' not found at: " + (folder / "MelSpectrogram.mlmodelc").string());
}

TEST_F(CtcModelsTest, TokenizerLoading) {
  const fs::path folder = cacheRoot() / "tokenizer";
  fs::create_directories(folder);
  // The files are added one at a time, which fixes the order of the checks: tokenizer.json first,
  // then its configuration.
  EXPECT_EQ(failure([&] { CtcTokenizer::load(folder); }), "tokenizer.json not found at " + folder.string());
  write(folder / "tokenizer.json", testing::ctc::tokenizerJson());
  EXPECT_EQ(failure([&] { CtcTokenizer::load(folder); }),
            "Missing required file 'tokenizer_config.json' in " + folder.string());
  write(folder / "tokenizer_config.json", testing::ctc::tokenizerConfigJson());
  // The capital letters in the input give the ids of the lowercase text, so lowercasing belongs to
  // the tokenizer and callers need not do it.
  EXPECT_EQ(CtcTokenizer::load(folder)->encode("A Zephyr"), testing::ctc::tokenIds("a zephyr"));

  write(folder / "tokenizer.json", R"({"model": {"type": "Mystery"}})");
  EXPECT_EQ(failure([&] { CtcTokenizer::load(folder); }),
            "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer component in 'tokenizer.json': "
            "model type 'Mystery'");

  // load() reads the 110M folder, whatever variant is in use.
  EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
  // The load without arguments reads the default directory, so the bundle has to be written there
  // first.
  testing::ctc::writeRepository(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
  EXPECT_EQ(CtcTokenizer::load()->encode("cab"), testing::ctc::tokenIds("cab"));
}

TEST_F(CtcModelsTest, VocabularyWithCtcTokensOverTheHub) {
  publish();
  // A word-level tokenizer that drops unknown words, so one term encodes to nothing.
  write(hub.repoFolder(kRepo) / "tokenizer.json",
        R"({"normalizer": {"type": "Lowercase"}, "pre_tokenizer": {"type": "WhitespaceSplit"},
            "model": {"type": "WordLevel", "vocab": {"zephyr": 40, "acme": 7, "corp": 9}}})");
  const fs::path file = environment.root() / "terms.txt";
  // "Qqq" is outside the word list, encodes to no ids and is dropped. "Acme Corp" encodes to 7 and
  // 9, and the text after the colon becomes its alias.
  write(file, "Zephyr\nQqq\nAcme Corp: acme\n");
  const auto result = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
  ASSERT_EQ(result.vocab.terms.size(), 2u);
  // The ids go into the last field, the CTC ids; the other token id field stays unset. The weight
  // of 10 is what the plain text format gives each term.
  EXPECT_EQ(result.vocab.terms[0], CustomVocabularyTerm("Zephyr", 10.0f, std::nullopt, std::nullopt,
                                                        std::vector<std::int64_t>{40}));
  EXPECT_EQ(result.vocab.terms[1], CustomVocabularyTerm("Acme Corp", 10.0f, std::vector<std::string>{"acme"},
                                                        std::nullopt, std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(result.vocab.minTermLength, 3);
  EXPECT_EQ(result.vocab.minCtcScore, -12.0f);
  EXPECT_EQ(result.models.vocabulary.size(), 54u);
  // One download: every file of the repository is fetched once.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(hub.repoFolder(kRepo))) files += entry.is_regular_file();
  // Equal counts show that models and tokenizer share one download; a second pass would raise the
  // request count above the number of files.
  EXPECT_EQ(hub.fileRequestCount(), files);
}

}  // namespace
}  // namespace sonmark
