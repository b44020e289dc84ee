#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Sonmark/ASR/Qwen3/Qwen3AsrError.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrModels.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Platform/Float16.h"
#include "Sonmark/Platform/ModelRuntime/MLModelBundle.h"
#include "Support/Fixtures/ASR/Qwen3Fixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using testing::qwen3::writeModelFolder;

constexpr const char* kRepo = "Kestrane/qwen3-asr-0.6b-coreml";

class Qwen3AsrModelsTest : public testing::HubTest {
 protected:
  fs::path folder() const { return environment.root() / "qwen3"; }

  // With size above the length of bytes, the file is extended with zeros to that size, which gives
  // a full-length file without building its content in memory. The stream is a temporary that
  // closes at the end of its statement, so the bytes are on file before the resize.
  static void writeBytes(const fs::path& file, const std::string& bytes, std::uintmax_t size = 0) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    if (size > bytes.size()) fs::resize_file(file, size);
  }
  // Two 32-bit numbers, lowest byte first: 896 is 0x380 and becomes 80 03 00 00. The bytes are
  // built by shifting, so the result does not depend on the byte order of the machine.
  static std::string header(uint32_t vocab, uint32_t hidden) {
    std::string bytes;
    for (const uint32_t value : {vocab, hidden}) {
      for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift));
    }
    return bytes;
  }

  // The error text of a load, or "" when it succeeds.
  std::string loadFailure() {
    try {
      Qwen3AsrModels::load(folder(), MLComputeUnits::cpuOnly);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  // Compares the start of the line only, because several messages end in a duration that varies
  // between runs. rfind with position 0 can match nowhere but at the start.
  bool loggedInfo(const std::string& prefix) {
    const auto lines = infoLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }

  // The stand-in files of one variant's sub-folder, and files the downloader must leave alone.
  void publish() {
    // The content names the variant, which lets holdsVariant tell an f32 download from an int8 one
    // even though the file names are the same.
    for (const std::string variant : {"f32", "int8"}) {
      hub.addFile(kRepo, variant + "/qwen3_asr_audio_encoder_v2.mlmodelc/coremldata.bin", variant + " encoder");
      hub.addFile(kRepo, variant + "/qwen3_asr_audio_encoder_v2.mlmodelc/model.json", "{}");
      hub.addFile(kRepo, variant + "/qwen3_asr_decoder_stateful.mlmodelc/coremldata.bin", variant + " decoder");
      hub.addFile(kRepo, variant + "/qwen3_asr_embeddings.bin", variant + " embeddings");
      hub.addFile(kRepo, variant + "/vocab.json", R"({"a": 1})");
      hub.addFile(kRepo, variant + "/config.json", "{}");
      hub.addFile(kRepo, variant + "/qwen3_asr_lm_head.mlmodelc/model.pt", "not wanted");
    }
    hub.addFile(kRepo, "README.md", "not wanted");
  }
  // Expects the variant's files directly in the target, without the variant's sub-folder, and the
  // unwanted files absent. The embeddings stand for the variant, as their content differs between
  // the two.
  static bool holdsVariant(const fs::path& target, const std::string& variant) {
    return Qwen3AsrModels::modelsExist(target) && readFile(target / "qwen3_asr_embeddings.bin") == variant + " embeddings" &&
           fs::exists(target / "config.json") && !fs::exists(target / "qwen3_asr_lm_head.mlmodelc") &&
           !fs::exists(target / "README.md");
  }
};

// Bundle

TEST_F(Qwen3AsrModelsTest, PackageOnlyFolderCompilesBesideItselfOnceThenPassesModelsExist) {
  writeModelFolder(folder(), /*packages=*/true);
  // Packages alone do not count as present models; the compiled folders that load() leaves behind
  // make this true further down.
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder()));
  const auto models = Qwen3AsrModels::load(folder(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(models.audioEncoder && models.decoderStateful && models.embeddingWeights);
  EXPECT_EQ(models.audioEncoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(fs::is_directory(folder() / "qwen3_asr_audio_encoder_v2.mlmodelc"));
  EXPECT_TRUE(fs::is_directory(folder() / "qwen3_asr_decoder_stateful.mlmodelc"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder()));
  EXPECT_TRUE(loggedInfo("Compiling qwen3_asr_audio_encoder_v2.mlpackage -> .mlmodelc ..."));
  EXPECT_TRUE(loggedInfo("  qwen3_asr_decoder_stateful: compiled in "));
  // Compiled under a staging name and renamed: nothing else is left beside the packages.
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_EQ(entry.path().filename().string().find(".staging."), std::string::npos) << entry.path();
  }

  log.sink().clear();
  Qwen3AsrModels::load(folder(), MLComputeUnits::cpuOnly);
  // The second load finds the compiled folders and uses them, so no compile message may appear.
  EXPECT_FALSE(loggedInfo("Compiling"));
}

TEST_F(Qwen3AsrModelsTest, CompiledCopyThatNoLongerLoadsIsCompiledAgainFromItsPackage) {
  writeModelFolder(folder(), /*packages=*/true);
  Qwen3AsrModels::load(folder(), MLComputeUnits::cpuOnly);
  const fs::path module = mlmodel::moduleIdentity(folder() / "qwen3_asr_decoder_stateful.mlmodelc");
  // Half a module file can no longer be loaded, but its folder still exists, so a check for
  // existence alone would miss the damage. The package beside it is intact and serves as the
  // source for the new compile.
  fs::resize_file(module, fs::file_size(module) / 2);

  log.sink().clear();
  const auto models = Qwen3AsrModels::load(folder(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(models.decoderStateful);
  EXPECT_TRUE(loggedInfo("Compiling " + (folder() / "qwen3_asr_decoder_stateful.mlmodelc").string() + " again"));
}

TEST_F(Qwen3AsrModelsTest, LoadLogsAndReadsEmbeddingsAndVocabulary) {
  writeModelFolder(folder());
  const auto models = Qwen3AsrModels::load(folder(), MLComputeUnits::all);
  EXPECT_TRUE(loggedInfo("Loading Qwen3-ASR models (2-model pipeline) from " + folder().string()));
  EXPECT_TRUE(loggedInfo("Loaded embedding weights in "));
  EXPECT_TRUE(loggedInfo("Loaded Qwen3-ASR models (2-model) in "));
  EXPECT_TRUE(loggedInfo("Loaded vocabulary: 6 tokens"));
  // Names keep their byte-level form here, where U+0120 stands for a space; turning them into text
  // is left to the detokenizer.
  EXPECT_EQ(models.vocabulary.at(1879), "\u0120world");
  EXPECT_EQ(models.embeddingWeights->vocabSize(), 151936);
  EXPECT_EQ(models.embeddingWeights->hiddenSize(), 1024);
  const auto row = models.embeddingWeights->embedding(testing::qwen3::kHelloId);
  ASSERT_EQ(row.size(), 1024u);
  // The tolerance leaves room for the rounding of 16-bit floats, which is how the file stores its
  // values.
  EXPECT_NEAR(row[0], 0.707f, 1e-3f);
  EXPECT_EQ(row[0], row[1023]);
}

TEST_F(Qwen3AsrModelsTest, MissingPiecesFailInLoadOrder) {
  writeModelFolder(folder());
  const std::vector<std::pair<std::string, std::string>> removals = {
      {"vocab.json", "Qwen3-ASR model not found: vocab.json"},
      {"qwen3_asr_embeddings.bin", "Qwen3-ASR model not found: qwen3_asr_embeddings.bin"},
      {"qwen3_asr_decoder_stateful.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_decoder_stateful"},
      {"qwen3_asr_audio_encoder_v2.mlmodelc", "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2"},
  };
  // The removals add up and run from the last piece checked to the first. After the second pass
  // both vocab.json and the embeddings are gone, and the embeddings must be the one reported.
  // Reordering the list would make an earlier missing piece hide the later ones.
  for (const auto& [item, text] : removals) {
    fs::remove_all(folder() / item);
    EXPECT_EQ(loadFailure(), text) << "without " << item;
  }
}

TEST_F(Qwen3AsrModelsTest, EmbeddingFileErrorsInCheckOrder) {
  writeModelFolder(folder());
  const fs::path file = folder() / "qwen3_asr_embeddings.bin";
  // 8 header bytes plus 151936 rows of 1024 two-byte values: 8 + 151936 × 2048 = 311164936.
  const auto full = Qwen3AsrModels::EmbeddingWeights::expectedFileSize;
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string text;
  };
  // Most cases carry later faults as well, so the text shows which check comes first. The header
  // with 151937 and 896 is wrong in both numbers and in length, and the vocabulary size is
  // reported. Seven bytes cannot hold the 8-byte header, so no number is compared at all.
  const std::vector<Case> cases = {
      {"7 bytes", [&] { writeBytes(file, "1234567"); }, "Invalid vocabulary file"},
      {"vocabulary size before the others", [&] { writeBytes(file, header(151937, 896), 20); },
       "Generation failed: Embedding vocab size 151937 != config 151936"},
      {"hidden size before the length", [&] { writeBytes(file, header(151936, 896), 20); },
       "Generation failed: Embedding hidden size 896 != config 1024"},
      {"one byte too many", [&] { writeBytes(file, header(151936, 1024), full + 1); },
       "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937"},
      {"one byte short", [&] { writeBytes(file, header(151936, 1024), full - 1); },
       "Generation failed: Embedding file size mismatch: expected 311164936, got 311164935"},
      {"not a regular file",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "Invalid vocabulary file"},
  };
  for (const auto& c : cases) {
    // remove_all also clears a directory, so each case starts with nothing at this path.
    fs::remove_all(file);
    c.write();
    EXPECT_EQ(loadFailure(), c.text) << c.name;
  }
}

TEST_F(Qwen3AsrModelsTest, EmbeddingLookupsOutsideTheTableAreZeros) {
  const fs::path file = environment.root() / "embeddings.bin";
  testing::qwen3::writeEmbeddings(file);
  {
    // The last row holds 0.5 everywhere.
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    // Skips the header and the 151935 rows before the last one, at two bytes a value. Opening with
    // both in and out keeps the existing content, so just this row changes. Its 2048 bytes end
    // exactly at the end of the file, and the length stays valid.
    out.seekp(static_cast<std::streamoff>(8 + 2 * 151935ull * 1024ull));
    const uint16_t half = floatToHalfBits(0.5f);
    for (int i = 0; i < 1024; ++i) out.write(reinterpret_cast<const char*>(&half), 2);
  }
  // Opened after the block above has closed its stream, so the new row is already written out.
  const Qwen3AsrModels::EmbeddingWeights weights(file);
  // The ids on both sides of the valid range 0 to 151935 give a full row of zeros rather than an
  // error.
  EXPECT_EQ(weights.embedding(-1), std::vector<float>(1024, 0.0f));
  EXPECT_EQ(weights.embedding(151936), std::vector<float>(1024, 0.0f));
  EXPECT_EQ(weights.embedding(151935), std::vector<float>(1024, 0.5f));
  // An invalid id in the middle keeps its place as a zero row, so row i still belongs to id i.
  const std::vector<int32_t> ids = {151935, -5, 151704};
  const auto rows = weights.embeddings(ids);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], weights.embedding(151935));
  EXPECT_EQ(rows[1], std::vector<float>(1024, 0.0f));
  EXPECT_EQ(rows[2], weights.embedding(151704));
  EXPECT_TRUE(weights.embeddings({}).empty());
}

TEST_F(Qwen3AsrModelsTest, VocabularyErrors) {
  writeModelFolder(folder());
  const fs::path file = folder() / "vocab.json";
  // Valid JSON of the wrong form gives the error for an invalid vocabulary: a list instead of an
  // object, then a text and a fraction where a whole number is needed.
  writeBytes(file, "[1, 2]");
  EXPECT_EQ(loadFailure(), "Invalid vocabulary file");
  writeBytes(file, R"({"a": "1"})");
  EXPECT_EQ(loadFailure(), "Invalid vocabulary file");
  writeBytes(file, R"({"a": 1.5})");
  EXPECT_EQ(loadFailure(), "Invalid vocabulary file");
  writeBytes(file, "not json");
  // Text that is not JSON at all is not turned into a Qwen3AsrError; the parser's own exception
  // reaches the caller.
  EXPECT_THROW(Qwen3AsrModels::load(folder(), MLComputeUnits::cpuOnly), nlohmann::json::parse_error);
  try {
    writeBytes(file, "[]");
    Qwen3AsrModels::load(folder(), MLComputeUnits::cpuOnly);
    FAIL() << "expected invalidVocabulary";
  } catch (const Qwen3AsrError& error) {
    // Callers can branch on the case, so it is checked apart from the message text.
    EXPECT_EQ(error.errorCase(), Qwen3AsrError::Case::invalidVocabulary);
  }
}

TEST_F(Qwen3AsrModelsTest, VariantsAndTheirCacheFolders) {
  EXPECT_EQ(Qwen3AsrVariant::fromRawValue("f32"), Qwen3AsrVariant(Qwen3AsrVariant::f32));
  EXPECT_EQ(Qwen3AsrVariant::fromRawValue("int8"), Qwen3AsrVariant(Qwen3AsrVariant::int8));
  // Unlike the language names, variant names have to match in letter case.
  EXPECT_FALSE(Qwen3AsrVariant::fromRawValue("F32"));
  EXPECT_FALSE(Qwen3AsrVariant::fromRawValue("fp16"));
  ASSERT_EQ(Qwen3AsrVariant::allCases().size(), 2u);
  EXPECT_EQ(Qwen3AsrVariant::allCases()[0].rawValue(), "f32");
  EXPECT_EQ(Qwen3AsrVariant(Qwen3AsrVariant::int8).repo(), Repo::qwen3AsrInt8);
  EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32),
            environment.root() / "home/.local/share" / "Sonmark" / "Models" / "qwen3-asr-0.6b-coreml" / "f32");
}

// Download

TEST_F(Qwen3AsrModelsTest, DownloadsTheVariantIntoTheDefaultFolder) {
  publish();
  testing::ProgressRecorder progress;
  const fs::path target = Qwen3AsrModels::download(Qwen3AsrVariant::int8, std::nullopt, false, progress.handler());
  EXPECT_EQ(target, Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8));
  EXPECT_TRUE(holdsVariant(target, "int8"));
  EXPECT_TRUE(loggedInfo("Downloading Qwen3-ASR int8 models from HuggingFace..."));
  EXPECT_TRUE(loggedInfo("Successfully downloaded Qwen3-ASR int8 models"));
  ASSERT_FALSE(progress.reports().empty());
  // The first report is made at the listing stage with 0.0, so a progress display can start before
  // any file arrives.
  EXPECT_EQ(progress.reports().front(), (DownloadUtils::DownloadProgress{0.0, DownloadUtils::DownloadPhase::listing()}));
}

TEST_F(Qwen3AsrModelsTest, DownloadsIntoAGivenFolderAndReturnsIt) {
  publish();
  // The parent folder does not exist yet and its name holds a space, so download() has to create
  // the path and cope with the space.
  const fs::path given = environment.root() / "my models" / "qwen";
  const fs::path target = Qwen3AsrModels::download(Qwen3AsrVariant::f32, given);
  EXPECT_EQ(target, given);
  EXPECT_TRUE(holdsVariant(given, "f32"));
  // With a given folder the default one must not even be created.
  EXPECT_FALSE(fs::exists(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32)));
}

TEST_F(Qwen3AsrModelsTest, CompleteFolderIsNotFetchedAgainUnlessForced) {
  publish();
  const fs::path given = environment.root() / "qwen";
  Qwen3AsrModels::download(Qwen3AsrVariant::f32, given);
  // Drops the requests of the first download, so that the count below belongs to the second call
  // alone. Zero means that not even a file listing was asked for.
  hub.clearRequests();
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, given), given);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(loggedInfo("Qwen3-ASR f32 models already present at: " + given.string()));

  // Forced: the folder goes first, even complete, and everything comes again.
  std::ofstream(given / "stale.txt") << "old";
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, given, /*force=*/true), given);
  // A file the hub does not have is gone afterwards, which shows that the folder was emptied and
  // not just written over.
  EXPECT_FALSE(fs::exists(given / "stale.txt"));
  EXPECT_TRUE(holdsVariant(given, "f32"));
  EXPECT_GT(hub.fileRequestCount(), 0u);
}

TEST_F(Qwen3AsrModelsTest, DownloadFailuresPassThrough) {
  publish();
  // Removed on the hub's side, so the repository itself is incomplete when the download looks for
  // its files.
  fs::remove(hub.repoFolder(kRepo) / "f32" / "qwen3_asr_embeddings.bin");
  try {
    Qwen3AsrModels::download(Qwen3AsrVariant::f32);
    FAIL() << "expected the downloader's error";
  } catch (const DownloadUtils::HuggingFaceDownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadUtils::HuggingFaceDownloadError::Case::modelNotFound);
  }
}

}  // namespace
}  // namespace sonmark
