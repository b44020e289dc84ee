/*
 * Runs the Sortformer model wrapper against small fixture models and checks what reaches the
 * model, what is read back, and how models are loaded. Numbered input rows go through
 * runMainModel, and the fixture returns a weighted sum of each row inside the embeddings, so
 * expectRowsReceived can tell whether a row arrived whole and in place. Other tests provoke
 * refusals and compare their messages. The loading tests take models from local bundles, packages
 * and a test hub, and read the log to see which path was taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <numeric>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerModels.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Folders.h"
#include "Support/Fixtures/Diarizer/SortformerFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace sf = testing::sortformer;

// The constructor compares the model with the configuration and throws on a mismatch, so options
// that change the geometry need a matching configuration. The 0.5 is handed in as the compilation
// time and read back in RunsOneChunk.
SortformerModels fixtureModels(const sf::Options& options = {}, const SortformerConfig& config = SortformerConfig::fastV2()) {
  return SortformerModels(config, testing::loadFixtureModel(sf::sortformerFixture(options)), 0.5);
}

std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const SortformerError& error) {
    return error.what();
  }
  return "no error";
}

// Row r, band b holds r × 1000 + b: every value is where it came from.
std::vector<float> numberedRows(std::int64_t rows, std::int64_t bands) {
  std::vector<float> values(static_cast<std::size_t>(rows * bands));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t b = 0; b < bands; ++b) values[static_cast<std::size_t>(r * bands + b)] = static_cast<float>(r * 1000 + b);
  return values;
}

// What the fixture writes into elements 2 … 9 of frame f's embedding: each row's weighted sum.
float weightedRow(const std::vector<float>& rows, std::int64_t row, std::int64_t bands) {
  if (static_cast<std::size_t>((row + 1) * bands) > rows.size()) return 0.0f;
  double sum = 0;
  for (std::int64_t b = 0; b < bands; ++b) sum += rows[static_cast<std::size_t>(row * bands + b)] * static_cast<double>(b + 1);
  return static_cast<float>(sum);
}

void expectRowsReceived(const SortformerModels::MainModelOutput& output, const std::vector<float>& rows,
                        std::int64_t bands) {
  // All 112 rows are checked, however few were passed in, so leftovers behind a short chunk are
  // noticed.
  for (std::int64_t row = 0; row < 112; ++row) {
    // Eight mel rows share one embedding frame of 512 values. Row 13 is in frame 13 / 8 = 1 at
    // element 2 + 5 = 7, so it is read from index 519.
    const float received = output.chunkEmbeddings[static_cast<std::size_t>((row / 8) * 512 + 2 + row % 8)];
    const float expected = weightedRow(rows, row, bands);
    // The sums grow with the row number, so the tolerance is relative; the fixed 1e-3 covers rows
    // whose expected sum is 0.
    ASSERT_NEAR(received, expected, std::abs(expected) * 1e-5f + 1e-3f) << "row " << row;
  }
}

TEST(SortformerModelsTest, RunsOneChunk) {
  const auto models = fixtureModels();
  const SortformerConfig config = SortformerConfig::fastV2();
  EXPECT_EQ(models.geometry().names().predictions, "speaker_preds");
  EXPECT_DOUBLE_EQ(models.compilationDuration(), 0.5);

  const auto full = numberedRows(112, 128);
  const auto first = models.runMainModel(full, 112, {}, 0, {}, 0, config);
  expectRowsReceived(first, full, 128);
  // 112 mel frames / 8 = 14 encoder frames.
  EXPECT_EQ(first.chunkLength, 14);
  // The predictions keep their full 242 rows even though the cache and the FIFO are empty.
  EXPECT_EQ(first.predictions.size(), 242u * 4);

  // 80 frames: the rest of the chunk array is zero again and the length input holds 80.
  const auto partial = numberedRows(80, 128);
  const std::vector<float> fifo(3 * 512, 2.0f);  // voice B
  // Uses the same model object as the full chunk before it. If the input array were not cleared,
  // rows 80 to 111 would still hold the earlier values and expectRowsReceived would fail on them.
  const auto second = models.runMainModel(partial, 80, {}, 0, fifo, 3, config);
  expectRowsReceived(second, partial, 128);
  EXPECT_EQ(second.chunkLength, 10);
  // With an empty cache the FIFO rows come first in the predictions, so index 1 is speaker 1 of
  // FIFO row 0.
  EXPECT_FLOAT_EQ(second.predictions[1], 0.9f);  // FIFO row 0 is B

  // No audio at all is a valid call: the chunk array is all zeros and the reported length is 0.
  const auto empty = models.runMainModel({}, 0, {}, 0, {}, 0, config);
  EXPECT_EQ(empty.chunkLength, 0);
  expectRowsReceived(empty, {}, 128);

  // Rows of 80 bands are padded to 96 elements in the aligned array: each lands in place.
  SortformerConfig bands80 = config;
  bands80.melFrontend.featureCount = 80;
  sf::Options options;
  options.name = "Sortformer80Bands";
  options.melBands = 80;
  const auto narrow = fixtureModels(options, bands80);
  const auto rows80 = numberedRows(112, 80);
  expectRowsReceived(narrow.runMainModel(rows80, 112, {}, 0, {}, 0, bands80), rows80, 80);
}

TEST(SortformerModelsTest, RejectsInputsThatDoNotFit) {
  const auto models = fixtureModels();
  const SortformerConfig config = SortformerConfig::fastV2();
  const std::string chunk = "Invalid state: Chunk features or reported length exceed the configured model input";
  const std::string fifo = "Invalid state: FIFO buffer does not match its reported length";
  const std::string cache = "Invalid state: Speaker-cache buffer does not match its reported length";
  const auto rows80 = numberedRows(80, 128);
  // One row short of the 40 reported below, so buffer and length disagree.
  const std::vector<float> fifo39(39 * 512);
  // The chunk cases in turn: a length above the 112-frame input, a buffer that is no whole number
  // of 128-band rows, a length of 81 with 80 rows supplied, a buffer of 113 rows although the
  // length fits, and a negative length.
  EXPECT_EQ(errorText([&] { models.runMainModel(numberedRows(112, 128), 113, {}, 0, {}, 0, config); }), chunk);
  EXPECT_EQ(errorText([&] { models.runMainModel(std::vector<float>(1000), 7, {}, 0, {}, 0, config); }), chunk);
  EXPECT_EQ(errorText([&] { models.runMainModel(rows80, 81, {}, 0, {}, 0, config); }), chunk);
  EXPECT_EQ(errorText([&] { models.runMainModel(numberedRows(113, 128), 100, {}, 0, {}, 0, config); }), chunk);
  EXPECT_EQ(errorText([&] { models.runMainModel(rows80, -1, {}, 0, {}, 0, config); }), chunk);
  // Buffer and length agree here, but 41 frames exceed the FIFO capacity of 40.
  EXPECT_EQ(errorText([&] { models.runMainModel(rows80, 80, {}, 0, std::vector<float>(41 * 512), 41, config); }), fifo);
  EXPECT_EQ(errorText([&] { models.runMainModel(rows80, 80, {}, 0, fifo39, 40, config); }), fifo);
  // Cache and FIFO are both wrong, and the FIFO message appears, so the FIFO is checked first. The
  // next case corrects the FIFO to reach the cache message.
  EXPECT_EQ(errorText([&] { models.runMainModel(rows80, 80, fifo39, 40, fifo39, 40, config); }), fifo);
  EXPECT_EQ(errorText([&] { models.runMainModel(rows80, 80, fifo39, 40, {}, 0, config); }), cache);
  EXPECT_EQ(errorText([&] { models.runMainModel(rows80, 80, {}, -1, {}, 0, config); }), cache);
}

TEST(SortformerModelsTest, ReadsOutputs) {
  const SortformerConfig config = SortformerConfig::fastV2();
  const auto rows = numberedRows(112, 128);
  sf::Options half;
  half.float16Predictions = true;
  // One FIFO frame is enough to give speaker 0 a high score in row 0, with no audio needed.
  const auto widened = fixtureModels(half).runMainModel({}, 0, {}, 0, std::vector<float>(512, 1.0f), 1, config);
  EXPECT_FLOAT_EQ(widened.predictions[0], 0.89990234f);  // 0.9 in float16

  // An ML program gives every output it declares.
  if (!testing::fixturesAreMLPrograms()) {
    sf::Options lengths;
    lengths.missingOutputs = {"lengths"};
    EXPECT_EQ(errorText([&] { fixtureModels(lengths).runMainModel(rows, 112, {}, 0, {}, 0, config); }),
              "Inference failed: Missing or unreadable output 'chunk_pre_encoder_lengths'");
    sf::Options two;
    // Two outputs are missing and the error names the predictions, which shows that they are read
    // before the lengths.
    two.missingOutputs = {"lengths", "predictions"};
    EXPECT_EQ(errorText([&] { fixtureModels(two).runMainModel(rows, 112, {}, 0, {}, 0, config); }),
              "Inference failed: Missing or unreadable output 'speaker_preds'");
    sf::Options embeddings;
    embeddings.missingOutputs = {"embeddings"};
    EXPECT_EQ(errorText([&] { fixtureModels(embeddings).runMainModel(rows, 112, {}, 0, {}, 0, config); }),
              "Inference failed: Missing or unreadable output 'chunk_pre_encoder_embs'");
  }

  // A model of another geometry is refused with the printout.
  sf::Options high;
  high.highContext = true;
  EXPECT_NE(errorText([&] { fixtureModels(high); }).find("chunk input 'chunk' mel frames: model=3048 config=112"),
            std::string::npos);
  // The same model is accepted once the configuration has its geometry, so the refusal above is
  // about the pairing and not the model.
  EXPECT_NO_THROW(fixtureModels(high, SortformerConfig::highContextV2_1()));
}

class SortformerLoadingTest : public testing::HubTest {};

TEST_F(SortformerLoadingTest, LocalBundlesAndPackages) {
  testing::TemporaryDirectory folder;
  const auto bundle = testing::writeModelBundle(folder.path(), sf::sortformerFixture());
  // The upper-case extension must still be recognised as an already compiled bundle.
  const fs::path upper = folder.path() / "Sortformer_v2.1.MLMODELC";
  fs::rename(bundle, upper);
  const auto loaded = SortformerModels::load(SortformerConfig::fastV2(), upper);
  EXPECT_EQ(loaded.mainModel()->configuration().computeUnits, MLComputeUnits::all);
  EXPECT_GE(loaded.compilationDuration(), 0.0);
  EXPECT_TRUE(log.sink().contains("Using pre-compiled main model"));
  // Has to be checked before the package is loaded below, since that load writes this very line to
  // the same log.
  EXPECT_FALSE(log.sink().contains("Compiling main model..."));
  EXPECT_TRUE(log.sink().contains("Loaded main Sortformer model"));
  EXPECT_TRUE(log.sink().contains("Models loaded in "));

  const auto package = testing::writeModelPackage(folder.path(), sf::sortformerFixture());
  // A configuration given by the caller must reach the loaded model, as the compute units show.
  const MLModelConfiguration cpu{MLComputeUnits::cpuOnly, false};
  const auto compiled = SortformerModels::load(SortformerConfig::fastV2(), package, cpu);
  EXPECT_TRUE(log.sink().contains("Compiling main model..."));
  EXPECT_EQ(compiled.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
  // An empty run proves that the freshly compiled model can be used, not just opened.
  EXPECT_NO_THROW(compiled.runMainModel({}, 0, {}, 0, {}, 0, SortformerConfig::fastV2()));

  std::stop_source stop;
  stop.request_stop();
  // This bundle loaded without trouble at the start of the test, so the exception comes from the
  // stop request made beforehand.
  EXPECT_THROW(SortformerModels::load(SortformerConfig::fastV2(), upper, std::nullopt, stop.get_token()),
               CancellationError);
}

TEST_F(SortformerLoadingTest, FromTheHub) {
  testing::writeModelBundle(hub.repoFolder(sf::kRepoId), sf::sortformerFixture());
  const fs::path root = environment.root() / "cache";
  testing::ProgressRecorder progress;
  const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1(), root,
                                                            MLComputeUnits::cpuAndNeuralEngine, progress.handler());
  // The bundle lands in a "sortformer" folder beneath the given root.
  EXPECT_TRUE(fs::exists(root / "sortformer" / "Sortformer_v2.1.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(progress.reports().empty());
  EXPECT_TRUE(log.sink().contains("Downloading Sortformer models from HuggingFace from bundle: Sortformer_v2.1.mlmodelc..."));
  EXPECT_TRUE(log.sink().contains("Sortformer models loaded from HuggingFace in "));

  SortformerConfig custom = SortformerConfig::fastV2_1();
  // Without a variant there is no bundle to choose. The refusal has to come before anything is
  // written, so the target folder must not exist afterwards.
  custom.modelVariant.reset();
  const fs::path other = environment.root() / "other";
  EXPECT_EQ(errorText([&] { SortformerModels::loadFromHuggingFace(custom, other); }),
            "Failed to load Sortformer model: Unsupported Sortformer configuration");
  EXPECT_FALSE(fs::exists(other));

  // The default root.
  SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1());
  EXPECT_TRUE(fs::exists(Folders::applicationSupport() / "Sonmark" / "Models" / "sortformer" / "Sortformer_v2.1.mlmodelc"));
}

TEST(SortformerModelsConfigurationTest, DefaultConfigurationFollowsCI) {
  {
    testing::ScopedEnv ci("CI", std::nullopt);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  }
  // Being set is what counts, not the value: an empty CI selects the same compute units as "true".
  for (const char* value : {"true", ""}) {
    testing::ScopedEnv ci("CI", std::string(value));
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  }
}

}  // namespace
}  // namespace sonmark
