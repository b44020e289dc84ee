/*
 * Checks AsrModels, AsrModelVersion and ParakeetSplitEncoder against small fixture models written
 * to temporary folders. ParakeetSets writes each model set once and hands out its folder. Tests
 * that remove or damage files work on a copy from copySet, because the shared folders must stay
 * intact for later tests. The parameterised load test goes furthest: it loads a set, turns known
 * tokens into audio and sends that through transcribeWindow and joinPieces to get the text back.
 * The remaining tests pin down exact error texts, log lines, lookup rules and the order in which
 * files are checked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>

#include "DecoderTestSupport.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace fx = testing::parakeet;
using testing::CapturingLogSink;
using testing::expectError;
using testing::FixtureModel;
using testing::ScopedEnv;
using testing::ScopedLogCapture;
using testing::TemporaryDirectory;
using V = AsrModelVersion;

// Creates missing parent folders and replaces any earlier content. The temporary stream is
// destroyed at the end of the statement, so the bytes are flushed before the caller reads the
// file.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Model folders written once for the whole suite.
class ParakeetSets {
 public:
  // The function-local static makes the first call write every set, and later calls reuse them. An
  // unknown name throws std::out_of_range from at(). The returned folder is shared between tests,
  // so treat it as read-only.
  static const fs::path& folder(const std::string& name) {
    static ParakeetSets sets;
    return sets.folders_.at(name);
  }

 private:
  // Options list the version, then the encoder form, then the number of split pieces. Entries that
  // give only a version take the defaults of SetOptions.
  ParakeetSets() {
    add("v2", {V::v2});
    add("v3", {V::v3});
    add("110m", {V::tdtCtc110m});
    add("pro", {V::tarnParakeetPro});
    add("pro-split2", {V::tarnParakeetPro, fx::EncoderForm::split, 2});
    add("pro-split16", {V::tarnParakeetPro, fx::EncoderForm::split, 16});
    add("pro-time-major", {V::tarnParakeetPro, fx::EncoderForm::timeMajor});
  }
  void add(const std::string& name, fx::SetOptions options) {
    // The set name keeps the four "pro" variants apart, while the last component stays the
    // version's own folder name. The modelsExist lookup depends on that last component.
    const fs::path folder = root_.path() / name / options.version.folderName();
    fx::writeModelSet(folder, options);
    folders_[name] = folder;
  }
  // Held by the static instance, so the folders handed out by folder() stay valid from test to
  // test.
  TemporaryDirectory root_;
  std::map<std::string, fs::path> folders_;
};

// The text of decoded tokens as the recogniser joins vocabulary pieces.
std::string joinPieces(const std::map<int64_t, std::string>& vocabulary, const std::vector<int64_t>& tokens) {
  std::string text;
  for (auto id : tokens) {
    // Ids without a vocabulary entry are skipped silently and add no text.
    auto it = vocabulary.find(id);
    if (it != vocabulary.end()) text += it->second;
  }
  // This marker opens a word in the vocabulary pieces. It takes several bytes in UTF-8, so
  // marker.size() is replaced by a single space and the search resumes just after it. For example,
  // "▁hello▁world" becomes " hello world".
  const std::string marker = "\u2581";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) text.replace(at, marker.size(), " ");
  // Drops the space that came from the first word's marker. Text that is empty or all spaces gives
  // an empty string, which also keeps npos out of substr.
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first);
}

// Runs one window through preprocessor, encoder stage and decoder.
TdtHypothesis transcribeWindow(const AsrModels& models, std::vector<float> samples) {
  // Taken before the padding below, so that the model and the decoder are told the real number of
  // samples and not 240000.
  const auto length = static_cast<int32_t>(samples.size());
  // The preprocessor input has a fixed shape of {1, 240000}, so shorter audio is filled with
  // silence. Callers must pass at most 240000 samples, since resize would cut off the rest while
  // length still counted it.
  samples.resize(240000, 0.0f);
  auto audio = testing::floatArray({1, 240000}, samples);
  auto audioLength = testing::int32Array({1}, {length});
  MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"audio_signal", audio}, {"audio_length", audioLength}});
  auto features = models.preprocessor->prediction(input);
  // A fused preprocessor already returns "encoder" and "encoder_length". Otherwise its output
  // holds the encoder's inputs and has to pass through predictEncoder first. Either way the code
  // below reads the same two names.
  if (models.usesSplitFrontend()) features = models.predictEncoder(*features, MLPredictionOptions{});
  ASRConfig config = ASRConfig::defaultConfig();
  // The hidden size has to be set before the next step, because the V2 configuration is built from
  // this one.
  config.encoderHiddenSize = models.version.encoderHiddenSize();
  // Versions with blank id 1024 (v2 and the 110m model) take the configuration that TdtDecoderV2
  // derives. Those with 8192 keep the default one.
  if (models.version.blankId() == 1024) config = TdtDecoderV2(config).config;
  TdtDecoderState state(models.version.decoderLayers());
  TdtDecoderV3 decoder(config);
  // The decoder gets two lengths: the one reported by the encoder, and the frame count computed
  // from the unpadded sample count.
  const int64_t encoderLength = features->multiArray("encoder_length")->int32At(0);
  return decoder.decodeWithTimings(features->multiArray("encoder"), encoderLength,
                                   ASRConstants::calculateEncoderFrames(length), *models.decoder, *models.joint, state,
                                   0, false, 0);
}

// MARK: - Versions

TEST(AsrModelVersionTest, PropertiesOfEveryVersion) {
  // One row holds the expected value of each version property. The last two flags say whether the
  // models must be supplied locally and whether a hosted archive exists.
  struct Row {
    V version;
    const char* folder;
    bool fused;
    int64_t hidden, layers, blank;
    bool local;
    bool archive;
  };
  // The rows must stand in the order of allCases(), because the loop pairs the two by index. A new
  // version needs a row here and a new count below.
  const Row rows[] = {
      {V::v2, "parakeet-tdt-0.6b-v2-coreml", false, 1024, 2, 1024, false, false},
      {V::v3, "parakeet-tdt-0.6b-v3-coreml", false, 1024, 2, 8192, false, false},
      {V::tdtCtc110m, "parakeet-tdt-ctc-110m", true, 512, 1, 1024, false, false},
      {V::tarnParakeetMini, "tarn-parakeet-mini-coreml", false, 1024, 2, 8192, true, true},
      {V::tarnParakeetPico, "tarn-parakeet-pico-coreml", false, 1024, 2, 8192, true, true},
      {V::tarnParakeetPro, "tarn-parakeet-pro-coreml", false, 1024, 2, 8192, true, false},
  };
  // Fatal on a mismatch, since the loop indexes both lists up to 6.
  ASSERT_EQ(V::allCases().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(V::allCases()[i], row.version);
    EXPECT_STREQ(row.version.folderName(), row.folder);
    EXPECT_EQ(row.version.hasFusedEncoder(), row.fused);
    EXPECT_EQ(row.version.encoderHiddenSize(), row.hidden);
    EXPECT_EQ(row.version.decoderLayers(), row.layers);
    EXPECT_EQ(row.version.blankId(), row.blank);
    EXPECT_EQ(row.version.requiresLocalModels(), row.local);
    EXPECT_EQ(row.version.hostedModelArchiveURL().has_value(), row.archive);
  }
  const std::string mini = *V(V::tarnParakeetMini).hostedModelArchiveURL();
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(mini.rfind("https://", 0), 0u);
  EXPECT_TRUE(mini.ends_with("/parakeet/tarn-mini/1.0.0/tarn-parakeet-mini-coreml.tar"));
}

TEST(AsrModelVersionTest, InferredVersionFromFolderNames) {
  // Matching ignores case and accepts a folder name in the middle of the path.
  EXPECT_EQ(AsrModels::inferredVersion("/models/Parakeet-TDT-0.6B-V2-COREML/sub"), V::v2);
  // Two known names occur in this path, and the deeper one is expected to win.
  EXPECT_EQ(AsrModels::inferredVersion("/x/parakeet-tdt-0.6b-v3-coreml/tarn-parakeet-pro-coreml"),
            V::tarnParakeetPro);
  EXPECT_FALSE(AsrModels::inferredVersion("/x/y"));
}

TEST(AsrModelsErrorTest, Descriptions) {
  EXPECT_STREQ(AsrModelsError::modelNotFound("Decoder.mlmodelc", "/m/Decoder.mlmodelc").what(),
               "ASR model 'Decoder.mlmodelc' not found at: /m/Decoder.mlmodelc");
  EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
  EXPECT_STREQ(AsrModelsError::loadingFailed("x").what(), "Failed to load ASR models: x");
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("x").what(),
               "Failed to compile ASR models: x. Try deleting the models and re-downloading.");
}

// MARK: - Vocabulary

TEST(AsrModelsVocabularyTest, ArrayAndObjectForms) {
  TemporaryDirectory dir;
  ScopedLogCapture logs;
  // In the array form the position becomes the token id, so "a" gets 0 and "b" gets 1.
  writeText(dir.path() / "parakeet_vocab.json", R"(["a", "b"])");
  EXPECT_EQ(AsrModels::loadVocabulary(dir.path(), V::v3, false), (std::map<int64_t, std::string>{{0, "a"}, {1, "b"}}));

  // An empty array is a valid vocabulary. It loads as an empty map and is logged with 0 tokens,
  // not reported as an error.
  writeText(dir.path() / "parakeet_vocab.json", "[]");
  EXPECT_TRUE(AsrModels::loadVocabulary(dir.path(), V::v3, false).empty());
  EXPECT_TRUE(logs.sink().contains("Loaded vocabulary with 0 tokens from " +
                                   (dir.path() / "parakeet_vocab.json").string()));

  // In the object form the keys are read as signed integers, so "+1" becomes 1 and "-2" stays
  // negative. Keys that are not numbers are dropped without an error, leaving three of the five
  // entries.
  writeText(dir.path() / "parakeet_vocab.json", R"({"0": "x", "+1": "y", "-2": "z", "abc": "w", "": "v"})");
  EXPECT_EQ(AsrModels::loadVocabulary(dir.path(), V::v3, false),
            (std::map<int64_t, std::string>{{0, "x"}, {1, "y"}, {-2, "z"}}));
}

TEST(AsrModelsVocabularyTest, RejectedForms) {
  TemporaryDirectory dir;
  const fs::path file = dir.path() / "parakeet_vocab.json";
  struct Case {
    std::string json;
    std::string message;
    bool logsError;
  };
  // Two failures are told apart. An array or object holding a value that is not a string is
  // rejected as an unexpected format, with no log line. A bare string, broken JSON or an empty
  // file counts as a parse failure and is logged too. A single bad value rejects the whole file,
  // in contrast to a bad key.
  const Case cases[] = {
      {R"({"0": "x", "1": 2})", "Vocabulary file has unexpected format", false},
      {R"(["a", 1])", "Vocabulary file has unexpected format", false},
      {R"("just a string")", "Vocabulary parsing failed", true},
      {R"({"0": )", "Vocabulary parsing failed", true},
      {"", "Vocabulary parsing failed", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy a later
    // check.
    ScopedLogCapture logs;
    writeText(file, c.json);
    expectError<AsrModelsError>([&] { AsrModels::loadVocabulary(dir.path(), V::v3, false); },
                                "Failed to load ASR models: " + c.message);
    // Comparing with the flag checks both directions: the line must appear for parse failures and
    // must be absent for format errors.
    EXPECT_EQ(logs.sink().contains("Failed to load or parse vocabulary file at " + file.string() + ": "), c.logsError)
        << c.json;
  }
}

TEST(AsrModelsVocabularyTest, MissingFileAndRepositoryFolder) {
  TemporaryDirectory dir;
  ScopedLogCapture logs;
  const fs::path file = dir.path() / "parakeet_vocab.json";
  expectError<AsrModelsError>([&] { AsrModels::loadVocabulary(dir.path(), V::v3, false); },
                              "ASR model 'parakeet_vocab.json' not found at: " + file.string());
  EXPECT_TRUE(logs.sink().contains("Vocabulary file not found at " + file.string() +
                                   ". Please ensure the vocab file is downloaded with the models."));
  // With the repository flag the file comes from the version's folder beside the given one.
  writeText(dir.path() / "parakeet-tdt-0.6b-v2-coreml" / "parakeet_vocab.json", R"(["q"])");
  // The "elsewhere" folder is never created. The lookup uses its parent and appends the folder
  // name of the version, so the given folder itself need not exist.
  EXPECT_EQ(AsrModels::loadVocabulary(dir.path() / "elsewhere", V::v2, true).at(0), "q");
}

// MARK: - Snapshots

TEST(AsrModelsSnapshotTest, CopiesArraysByTheirStridedExtent) {
  auto source = MLMultiArray::make({1, 4, 3}, MLMultiArrayDataType::float32, {12, 3, 1});
  for (std::size_t i = 0; i < 12; ++i) source->setFloat(i, static_cast<float>(i));
  // Rows of three values lie eight elements apart, so five elements of each full row are padding.
  // This is the case where copying count() elements in one block would not be enough.
  auto padded = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32, {8, 1});
  for (std::size_t i = 0; i < 6; ++i) padded->setFloat(i, static_cast<float>(10 + i));
  // An array with a zero dimension has no elements, and the snapshot must still carry it under its
  // name.
  auto empty = MLMultiArray::make({1, 0, 3}, MLMultiArrayDataType::float32);
  MLDictionaryFeatureProvider provider(std::map<std::string, MLFeatureValue>{{"a", MLFeatureValue(source)},
                                                                             {"p", MLFeatureValue(padded)},
                                                                             {"e", MLFeatureValue(empty)},
                                                                             {"s", MLFeatureValue(std::string("keep"))}});
  auto snapshot = AsrModels::snapshotFeatureProvider(provider);
  EXPECT_EQ(snapshot->featureNames(), provider.featureNames());
  EXPECT_EQ(snapshot->featureValue("s")->stringValue(), "keep");

  auto copy = snapshot->multiArray("a");
  // Changing the source after the snapshot shows that the copy owns its storage: its first element
  // must still be 0, not 99.
  source->setFloat(0, 99);
  EXPECT_NE(copy->dataPointer(), source->dataPointer());
  EXPECT_EQ(copy->strides(), source->strides());
  EXPECT_EQ(testing::floatValues(*copy), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  auto paddedCopy = snapshot->multiArray("p");
  EXPECT_EQ(paddedCopy->strides(), (std::vector<int64_t>{8, 1}));
  // The span runs to the last reachable element: (2 - 1) * 8 + (3 - 1) * 1 + 1 = 11, against a
  // count of 6. The padding after the last row is not included.
  EXPECT_EQ(paddedCopy->storageSpan(), 11u);
  EXPECT_EQ(testing::floatValues(*paddedCopy), (std::vector<float>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(snapshot->multiArray("e")->count(), 0u);
}

// MARK: - Local loading

struct LoadCase {
  // One model set with the encoder form expected after loading. A whole encoder goes with 0 pieces
  // and a split one with the number of its pieces. The fused 110m set has neither, so it uses
  // false and 0.
  std::string set;
  V version;
  bool wholeEncoder;
  std::size_t pieces;
};

class AsrModelsLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(AsrModelsLoadTest, LoadsAndSpeaksEveryForm) {
  const auto& c = GetParam();
  const fs::path& folder = ParakeetSets::folder(c.set);
  ASSERT_TRUE(AsrModels::localModelsExist(folder, c.version));
  ASSERT_TRUE(AsrModels::modelsExist(folder, c.version));

  MLModelConfiguration configuration;
  // Set explicitly so that the checks below can tell which models keep the requested units and
  // which are moved to the CPU.
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  const AsrModels models = AsrModels::loadLocalOnly(folder, c.version, configuration);
  EXPECT_EQ(models.version, c.version);
  EXPECT_EQ(models.configuration, configuration);
  EXPECT_EQ(models.encoder != nullptr, c.wholeEncoder);
  EXPECT_EQ(models.splitEncoder != nullptr, c.pieces > 0);
  if (c.pieces > 0) {
    EXPECT_EQ(models.splitEncoder->pieces().size(), c.pieces);
  }
  // The token ids run from 0 to blankId() - 1, so the blank id lies just past the vocabulary and
  // equals its size.
  EXPECT_EQ(models.vocabulary.size(), static_cast<std::size_t>(c.version.blankId()));
  EXPECT_EQ(models.usesSplitFrontend(), !c.version.hasFusedEncoder());
  // With a separate encoder the preprocessor runs on the CPU whatever was requested. A fused one
  // contains the encoder and therefore keeps the requested units.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits,
            c.version.hasFusedEncoder() ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.joint->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  if (c.version.hasFusedEncoder()) {
    EXPECT_TRUE(models.encoderInputFeatureNames.empty());
    EXPECT_TRUE(models.encoderOutputShape.empty());
    // A fused set has no encoder to call, so predictEncoder must report that as an error instead
    // of failing on a null model.
    expectError<AsrModelsError>([&] { models.predictEncoder(MLDictionaryFeatureProvider(), {}); },
                                "Failed to load ASR models: Separate encoder unavailable");
  } else {
    EXPECT_EQ(models.encoderInputFeatureNames, (std::vector<std::string>{"mel", "mel_length"}));
    EXPECT_EQ(models.encoderOutputShape.size(), 3u);
  }

  // "hello world", each token with its own duration and confidence.
  const auto ids = fx::tokensForText("hello world");
  std::vector<fx::SpokenToken> spoken;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Durations cycle through 1, 2, 3, 4, and the probability grows by 1/32 per token, so index 3
    // gets duration 4 and 0.59375. These fractions are exact in binary, which lets the confidences
    // be compared with EXPECT_EQ. Beyond 17 tokens the probability would exceed 1.
    spoken.push_back({ids[i], static_cast<int64_t>(1 + i % 4), 0.5f + 0.03125f * static_cast<float>(i)});
  }
  auto hyp = transcribeWindow(models, fx::speakTokens(spoken, 3 * 16000, 2));
  EXPECT_EQ(joinPieces(models.vocabulary, hyp.ySequence), "hello world");
  // Fatal, because the loop below indexes the hypothesis by the number of expected tokens.
  ASSERT_EQ(hyp.ySequence.size(), ids.size());
  // Speech begins at frame 2, the last argument of speakTokens. Each token starts where the one
  // before it ends, so with durations 1, 2, 3, 4 the start frames are 2, 3, 5, 8 and then 12.
  int64_t frame = 2;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(hyp.timestamps[i], frame);
    EXPECT_EQ(hyp.tokenDurations[i], spoken[i].durationIndex);
    EXPECT_EQ(hyp.tokenConfidences[i], spoken[i].probability);
    frame += spoken[i].durationIndex;
  }
}

// All three encoder layouts of the "pro" model have to give the same text and timings, so a
// difference in layout must not reach the decoder's result.
INSTANTIATE_TEST_SUITE_P(Sets, AsrModelsLoadTest,
                         ::testing::Values(LoadCase{"v2", V::v2, true, 0}, LoadCase{"v3", V::v3, true, 0},
                                           LoadCase{"110m", V::tdtCtc110m, false, 0},
                                           LoadCase{"pro", V::tarnParakeetPro, true, 0},
                                           LoadCase{"pro-split2", V::tarnParakeetPro, false, 2},
                                           LoadCase{"pro-split16", V::tarnParakeetPro, false, 16},
                                           LoadCase{"pro-time-major", V::tarnParakeetPro, true, 0}),
                         [](const auto& info) {
                           std::string name = info.param.set;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "pro-split2" becomes "prosplit2". The names must remain
                           // unique after the hyphens are gone.
                           std::erase(name, '-');
                           return name;
                         });

// Copies a set so that a test may remove files from it.
fs::path copySet(const std::string& set, const fs::path& into) {
  // Keeps the version's folder name, so that lookups which append that name also find the copy.
  const fs::path target = into / ParakeetSets::folder(set).filename();
  // Recursive because the .mlmodelc bundles are folders themselves.
  fs::copy(ParakeetSets::folder(set), target, fs::copy_options::recursive);
  return target;
}

TEST(AsrModelsLocalLoadingTest, MissingFilesAreReportedInOrder) {
  struct Case {
    std::string set;
    V version;
    std::vector<std::string> removed;
    std::string reported;
  };
  // The cases fix the order of the checks: preprocessor, encoder, decoder, joint. Where two files
  // are removed, only the earlier one in that order may be reported, even if the list names it
  // second, as with "JointDecision.mlmodelc" and "Decoder.mlmodelc". The 110m and split cases show
  // that a missing whole encoder is not reported for those forms.
  const Case cases[] = {
      {"pro", V::tarnParakeetPro, {"Preprocessor.mlmodelc", "Decoder.mlmodelc"}, "Preprocessor.mlmodelc"},
      {"pro", V::tarnParakeetPro, {"Encoder.mlmodelc", "JointDecision.mlmodelc"}, "Encoder.mlmodelc"},
      {"pro", V::tarnParakeetPro, {"JointDecision.mlmodelc", "Decoder.mlmodelc"}, "Decoder.mlmodelc"},
      {"pro", V::tarnParakeetPro, {"JointDecision.mlmodelc"}, "JointDecision.mlmodelc"},
      {"pro", V::tarnParakeetPro, {"parakeet_vocab.json"}, "parakeet_vocab.json"},
      {"110m", V::tdtCtc110m, {"Decoder.mlmodelc"}, "Decoder.mlmodelc"},
      {"pro-split2", V::tarnParakeetPro, {"JointDecision.mlmodelc"}, "JointDecision.mlmodelc"},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    const fs::path folder = copySet(c.set, dir.path());
    // remove_all handles both the bundle folders and the plain vocabulary file.
    for (const auto& name : c.removed) fs::remove_all(folder / name);
    expectError<AsrModelsError>([&] { AsrModels::loadLocalOnly(folder, c.version); },
                                "ASR model '" + c.reported + "' not found at: " + (folder / c.reported).string());
    EXPECT_FALSE(AsrModels::localModelsExist(folder, c.version));
  }
}

TEST(AsrModelsLocalLoadingTest, FixtureToolWritesLoadableParakeetSets) {
  TemporaryDirectory dir;
  const std::string tool = (testing::binaryDir() / "sonmark-fixtures").string();
  auto list = testing::runProcess({tool, "--list"});
  EXPECT_NE(list.standardOutput.find("parakeet-real-geometry\t"), std::string::npos) << list.standardOutput;
  // Runs the tool as a separate process. Each requested set ends up in a subfolder of the given
  // directory named after the argument, which is where the loads below look.
  auto written = testing::runProcess({tool, dir.path().string(), "parakeet-tdt-ctc-110m", "tarn-parakeet-pro-split2"});
  ASSERT_EQ(written.exitStatus, 0) << written.standardError;
  EXPECT_TRUE(AsrModels::loadLocalOnly(dir.path() / "parakeet-tdt-ctc-110m", V::tdtCtc110m).preprocessor);
  EXPECT_TRUE(AsrModels::loadLocalOnly(dir.path() / "tarn-parakeet-pro-split2", V::tarnParakeetPro).splitEncoder);
}

TEST(AsrModelsLocalLoadingTest, RefusesLocationsThatAreNotFiles) {
  // Loading from a web address is an error, whereas localModelsExist just answers false for one.
  expectError<AsrModelsError>(
      [] { AsrModels::loadLocalOnly("https://example.com/models/tarn-parakeet-pro-coreml", V::tarnParakeetPro); },
      "Failed to load ASR models: Local model loading requires a file URL");
  EXPECT_FALSE(AsrModels::localModelsExist("https://example.com/x", V::v3));
  // A file URL names its path.
  const fs::path folder = ParakeetSets::folder("pro");
  EXPECT_TRUE(AsrModels::localModelsExist("file://" + folder.string(), V::tarnParakeetPro));
}

TEST(AsrModelsLocalLoadingTest, CancellationBeforeLoading) {
  std::stop_source source;
  // The stop is requested before the call and the set is complete, so the exception can come only
  // from the token.
  source.request_stop();
  EXPECT_THROW(AsrModels::loadLocalOnly(ParakeetSets::folder("pro"), V::tarnParakeetPro, std::nullopt,
                                        source.get_token()),
               CancellationError);
}

TEST(AsrModelsLocalLoadingTest, DefaultConfigurationIsUsedWhenNoneIsGiven) {
  // Without a configuration argument the loaded models must record the default one, not an empty
  // configuration.
  const auto models = AsrModels::loadLocalOnly(ParakeetSets::folder("v3"), V::v3);
  EXPECT_EQ(models.configuration, AsrModels::defaultConfiguration());
  EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(models.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
}

TEST(AsrModelsLocalLoadingTest, ModelsExistLooksBesideTheFolder) {
  TemporaryDirectory dir;
  const fs::path v3 = copySet("v3", dir.path());
  // The "anything" folder does not exist. Its parent is searched for the version's folder, so v3
  // is found and v2, which was not copied, is not.
  EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "anything", V::v3));
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "anything", V::v2));
  // All the models are still there, but a set without its vocabulary does not count as existing.
  fs::remove(v3 / "parakeet_vocab.json");
  EXPECT_FALSE(AsrModels::modelsExist(v3, V::v3));
}

TEST(AsrModelsLocalLoadingTest, ModelValidity) {
  ScopedLogCapture logs;
  EXPECT_TRUE(AsrModels::isModelValid(V::tarnParakeetPro, ParakeetSets::folder("pro-split2")));
  EXPECT_TRUE(AsrModels::isModelValid(V::tdtCtc110m, ParakeetSets::folder("110m")));

  TemporaryDirectory dir;
  const fs::path folder = copySet("pro-split2", dir.path());
  // The files are all still present and only the content of one is broken. Validation therefore
  // has to load the pieces, and its log line names the one that failed.
  writeText(folder / "Encoder-2.mlmodelc" / "model.pt", "not a module");
  EXPECT_FALSE(AsrModels::isModelValid(V::tarnParakeetPro, folder));
  EXPECT_TRUE(logs.sink().contains("Model validation failed: Encoder-2.mlmodelc - "));

  // Encoder-2 is still broken, yet the missing file is what gets logged, so presence is checked
  // before anything is loaded.
  fs::remove_all(folder / "Decoder.mlmodelc");
  EXPECT_FALSE(AsrModels::isModelValid(V::tarnParakeetPro, folder));
  EXPECT_TRUE(logs.sink().contains("Model validation failed: model files not found"));
}

TEST(AsrModelsLocalLoadingTest, Defaults) {
  testing::ScopedTestEnvironment environment;
  EXPECT_EQ(AsrModels::defaultCacheDirectory(V::tarnParakeetPro),
            Folders::applicationSupport() / "Sonmark" / "Models" / "tarn-parakeet-pro-coreml");
  EXPECT_EQ(AsrModels::defaultCacheDirectory(), AsrModels::defaultCacheDirectory(V::v3));
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
  {
    // With CI set in the environment the configuration falls back to the CPU. The block below
    // clears the variable, so the result does not depend on the machine running the tests. The
    // boolean argument comes back as allowLowPrecisionAccumulationOnGPU.
    ScopedEnv ci("CI", "");
    auto configuration = AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::encoder, true);
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
  {
    ScopedEnv ci("CI", std::nullopt);
    auto configuration = AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::joint, false);
    EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
  }
  EXPECT_EQ(AsrModels::requiredModelNames(), ParakeetModelFiles::requiredModels());
}

TEST(AsrModelsRecordTest, EncoderWithoutEncoderOutputHasNoShape) {
  FixtureModel model = fx::encoderFixture(1024, 8192);
  model.name = "OddEncoder";
  // Replaces the whole output list, so no output named "encoder" is left for the shape to be read
  // from.
  model.description.outputs = {testing::arrayFeature("frames", MLMultiArrayDataType::float32, {1, 1024, 188})};
  // The network gives what it describes, as a compiled program must.
  const std::string head = "{\"encoder\": encoder,";
  // The source must still contain this exact text. If the fixture changes and find returns npos,
  // replace throws std::out_of_range.
  model.source.replace(model.source.find(head), head.size(), "{\"frames\": encoder,");
  auto encoder = testing::loadFixture(model);
  // One model fills all four roles, because the constructor results checked here concern only the
  // encoder's description. A missing output leaves the shape empty and does not throw.
  AsrModels models(encoder, encoder, encoder, encoder, {}, {}, V::v3);
  EXPECT_TRUE(models.encoderOutputShape.empty());
  EXPECT_EQ(models.encoderInputFeatureNames, (std::vector<std::string>{"mel", "mel_length"}));
}

// MARK: - Split encoder

void touchPieces(const fs::path& folder, const std::vector<int>& numbers, bool withHeader = true) {
  // Makes bundle folders that hold at most a header file. They cannot be loaded, but they suffice
  // for pieceURLs, which goes by folder names and headers. Passing false for withHeader leaves the
  // folder empty, like an incomplete bundle.
  for (int i : numbers) {
    const fs::path piece = folder / ("Encoder-" + std::to_string(i) + ".mlmodelc");
    fs::create_directories(piece);
    if (withHeader) writeText(piece / "coremldata.bin", "x");
  }
}

TEST(ParakeetSplitEncoderTest, PieceDiscovery) {
  const std::string gapError =
      "Failed to load ASR models: Split encoder requires contiguous Encoder-1\u2026N pieces (2\u201316)";
  {
    TemporaryDirectory dir;
    touchPieces(dir.path(), {1, 2});
    writeText(dir.path() / "Encoder.mlmodelc" / "coremldata.bin", "x");
    EXPECT_FALSE(ParakeetSplitEncoder::pieceURLs(dir.path()));  // the whole encoder wins
  }
  {
    // No pieces at all means that there is no split encoder, which is an empty result and not an
    // error.
    TemporaryDirectory dir;
    EXPECT_FALSE(ParakeetSplitEncoder::pieceURLs(dir.path()));
  }
  // A single piece is too few, {1, 2, 4} has a gap and {2, 3} does not start at 1. All three give
  // the same error.
  for (const auto& numbers : std::vector<std::vector<int>>{{1}, {1, 2, 4}, {2, 3}}) {
    TemporaryDirectory dir;
    touchPieces(dir.path(), numbers);
    expectError<AsrModelsError>([&] { ParakeetSplitEncoder::pieceURLs(dir.path()); }, gapError);
  }
  {
    TemporaryDirectory dir;
    std::vector<int> sixteen;
    for (int i = 1; i <= 16; ++i) sixteen.push_back(i);
    touchPieces(dir.path(), sixteen);
    auto urls = ParakeetSplitEncoder::pieceURLs(dir.path());
    ASSERT_TRUE(urls);
    ASSERT_EQ(urls->size(), 16u);
    // The pieces must come in numeric order, as they are chained in that order. Sorted as text,
    // Encoder-9 would be last.
    EXPECT_EQ(urls->back(), dir.path() / "Encoder-16.mlmodelc");
    // Adds a seventeenth piece to the sixteen already there. The numbering has no gap, so it is
    // the upper limit that rejects it.
    touchPieces(dir.path(), {17});
    expectError<AsrModelsError>([&] { ParakeetSplitEncoder::pieceURLs(dir.path()); }, gapError);
  }
  {
    TemporaryDirectory dir;
    touchPieces(dir.path(), {1});
    touchPieces(dir.path(), {2}, false);
    const fs::path second = dir.path() / "Encoder-2.mlmodelc";
    // The error names the missing header file, but its location is the piece's folder.
    expectError<AsrModelsError>([&] { ParakeetSplitEncoder::pieceURLs(dir.path()); },
                                "ASR model 'coremldata.bin' not found at: " + second.string());
  }
}

TEST(ParakeetSplitEncoderTest, ContractChecks) {
  // Writes the bundles and returns their paths in the order given, which is the order load chains
  // them in.
  const auto pieceFolder = [](const std::vector<FixtureModel>& pieces, const fs::path& folder) {
    std::vector<fs::path> urls;
    for (const auto& piece : pieces) urls.push_back(fx::writeBundle(folder, piece));
    return urls;
  };
  const auto contract = "Failed to load ASR models: Split encoder does not match the selected Parakeet contract";
  {
    TemporaryDirectory dir;
    auto urls = pieceFolder({fx::splitEncoderPieceFixture(1, 2, 512, 1024), fx::splitEncoderPieceFixture(2, 2, 512, 1024)},
                            dir.path());
    // The same two pieces fail for a hidden size of 1024 and load for 512, so the size of the
    // final output is what decides here.
    expectError<AsrModelsError>([&] { ParakeetSplitEncoder::load(urls, {}, 1024); }, contract);
    EXPECT_EQ(ParakeetSplitEncoder::load(urls, {}, 512)->outputShape(), (std::vector<int64_t>{1, 512, 188}));
  }
  {
    TemporaryDirectory dir;
    auto first = fx::splitEncoderPieceFixture(1, 2, 1024, 8192);
    first.description.inputs.pop_back();  // no mel_length
    auto urls = pieceFolder({first, fx::splitEncoderPieceFixture(2, 2, 1024, 8192)}, dir.path());
    expectError<AsrModelsError>([&] { ParakeetSplitEncoder::load(urls, {}, 1024); }, contract);
  }
  {
    TemporaryDirectory dir;
    auto second = fx::splitEncoderPieceFixture(2, 3, 1024, 8192);
    // The input is renamed in both the description and the source, so the piece stays consistent
    // in itself and the error can come only from the check on the chain. Three pieces make this
    // one a middle link.
    second.description.inputs.front().name = "hidden";
    const std::string read = "inputs[\"hidden_in\"]";
    second.source.replace(second.source.find(read), read.size(), "inputs[\"hidden\"]");
    auto urls = pieceFolder(
        {fx::splitEncoderPieceFixture(1, 3, 1024, 8192), second, fx::splitEncoderPieceFixture(3, 3, 1024, 8192)},
        dir.path());
    expectError<AsrModelsError>([&] { ParakeetSplitEncoder::load(urls, {}, 1024); },
                                "Failed to load ASR models: Split encoder piece is missing hidden_in");
  }
  {
    TemporaryDirectory dir;
    auto first = fx::splitEncoderPieceFixture(1, 2, 1024, 8192);
    // The same idea at the sending end: the first piece describes and returns "hidden", so nothing
    // provides the hidden_out that the next piece needs.
    first.description.outputs.front().name = "hidden";
    first.source = std::string("\n") + R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"hidden": inputs["mel"]}
)";
    auto urls = pieceFolder({first, fx::splitEncoderPieceFixture(2, 2, 1024, 8192)}, dir.path());
    expectError<AsrModelsError>([&] { ParakeetSplitEncoder::load(urls, {}, 1024); },
                                "Failed to load ASR models: Split encoder piece is missing hidden_out");
  }
}

TEST(ParakeetSplitEncoderTest, LaterPiecesSeeOnlyTheChainAndTheCallersOptionsGoLast) {
  if (testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "a compiled program reads every input it declares and cannot count the ones that arrived";
  }
  TemporaryDirectory dir;
  FixtureModel last = fx::splitEncoderPieceFixture(2, 2, 16, 99);
  // Reports in encoder_length whether any input besides hidden_in and mel_length arrived.
  last.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    extra = 0
    for name in inputs.keys():
        if name != "hidden_in" and name != "mel_length":
            extra += 1
    return {"encoder": inputs["hidden_in"] * 2.0, "encoder_length": torch.full([1], extra).int()}
)";
  // The last piece also declares "mel", as an optional input. It would accept the array if the
  // chain passed it on, and it still runs without it, so a count of 0 shows that the caller's
  // input was held back.
  last.description.inputs.push_back(testing::arrayFeature("mel", MLMultiArrayDataType::float32, {1, 4, 188},
                                                          testing::sizeRanges({{1, 1}, {4, 4}, {1, -1}})));
  last.description.inputs.back().isOptional = true;
  std::vector<fs::path> urls{fx::writeBundle(dir.path(), fx::splitEncoderPieceFixture(1, 2, 16, 99)),
                             fx::writeBundle(dir.path(), last)};
  auto encoder = ParakeetSplitEncoder::load(urls, {}, 16);
  // The encoder's public inputs are those of the first piece; hidden_in stays internal to the
  // chain.
  EXPECT_EQ(encoder->inputFeatureNames(), (std::vector<std::string>{"mel", "mel_length"}));

  // The first element encodes token 3 as (3 + 1) / 16384. The first piece turns it into 3 and the
  // last one doubles it, which gives the 6 expected below.
  auto mel = testing::floatArray({1, 4, 2}, {(3 + 1) / 16384.0f, 0, 0.25f, 0.5f, 0, 0, 0, 0});
  MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"mel", mel}, {"mel_length", testing::int32Array({1}, {16})}});
  auto backing = MLMultiArray::make({1, 16, 2}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  // Only the last piece produces "encoder", so finding the result in this array shows that the
  // caller's options reached that piece.
  options.outputBackings["encoder"] = backing;
  auto output = encoder->prediction(input, options);
  EXPECT_EQ(output->multiArray("encoder_length")->int32At(0), 0);
  EXPECT_EQ(backing->floatAt(0), 6.0f);  // token 3, doubled by the last piece
  auto encoderArray = output->multiArray("encoder");
  // The result must not share memory with the backing array, or a caller reusing that array would
  // change an earlier result.
  EXPECT_NE(encoderArray->dataPointer(), backing->dataPointer());  // a snapshot
  EXPECT_EQ(encoderArray->floatAt(0), 6.0f);

  // A missing input must be reported by name by the encoder itself, before it becomes a model
  // failure.
  MLDictionaryFeatureProvider noLength(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"mel", mel}});
  expectError<AsrModelsError>([&] { encoder->prediction(noLength, {}); },
                              "Failed to load ASR models: Split encoder input is missing mel_length");
  std::stop_source stop;
  stop.request_stop();
  // The input here is the complete one that worked above, so only the stopped token can cause the
  // exception.
  EXPECT_THROW(encoder->prediction(input, {}, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace sonmark
