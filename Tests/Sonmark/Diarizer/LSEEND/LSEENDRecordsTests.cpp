/*
 * Exercises the value types around the model: the row-major matrix, the JSON progress record, the
 * model metadata with its derived settings, the feature configuration, and the descriptor that
 * finds or downloads model files. Metadata goes through two stages, and the tests keep them apart:
 * fromJson rejects missing keys and wrong types with JSON exceptions, while validate rejects
 * values that decode but cannot work, with an LSEENDError naming the field. The metadata cases
 * start from the fixture JSON and alter a copy, so they don't affect one another. The descriptor
 * tests run against a local hub fixture that counts requests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "LSEENDTestSupport.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDFeatures.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDModelMetadata.h"
#include "Sonmark/Diarizer/LSEEND/LSEENDTypes.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Element (r, c) holds r × columns + c, so an expected slice can be read off directly: in a 5 × 2
// matrix, element (2, 1) is 5 and row 3 is {6, 7}.
LSEENDMatrix counting(int64_t rows, int64_t columns) {
  std::vector<float> values;
  for (int64_t i = 0; i < rows * columns; ++i) values.push_back(static_cast<float>(i));
  return LSEENDMatrix(rows, columns, values);
}

// Matrix

TEST(LSEENDMatrixTests, CheckedConstruction) {
  const LSEENDMatrix empty(0, 5, {});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.columns(), 5);
  try {
    LSEENDMatrix(2, 3, {1, 2, 3, 4, 5});
    FAIL();
  } catch (const LSEENDError& error) {
    EXPECT_EQ(error.kind(), LSEENDError::Case::invalidMatrixShape);
    EXPECT_STREQ(error.what(), "Invalid LS-EEND matrix shape: Expected 6 values, received 5.");
  }
  try {
    LSEENDMatrix(-1, 3, {});
    FAIL();
  } catch (const LSEENDError& error) {
    EXPECT_EQ(error.detail(), "Negative dimensions are not supported.");
  }
  EXPECT_EQ(LSEENDMatrix::zeros(2, 3).values(), std::vector<float>(6, 0.0f));
  // zeros does not throw on a negative row count, unlike the checked constructor: it keeps the -2
  // and holds no values.
  const auto none = LSEENDMatrix::zeros(-2, 3);
  EXPECT_TRUE(none.values().empty());
  EXPECT_EQ(none.rows(), -2);
  EXPECT_EQ(LSEENDMatrix::empty(4).columns(), 4);
}

TEST(LSEENDMatrixTests, RowsAndSlices) {
  const auto matrix = counting(5, 2);
  // The end is exclusive and both bounds are clamped to the matrix. (-3, 2) becomes rows 0 and 1,
  // and (4, 9) becomes row 4 alone. An empty range keeps the column count.
  EXPECT_EQ(matrix.slicingRows(-3, 2), counting(2, 2));
  EXPECT_EQ(matrix.slicingRows(4, 9), LSEENDMatrix(1, 2, {8, 9}));
  EXPECT_EQ(matrix.slicingRows(3, 3), LSEENDMatrix(0, 2, {}));
  EXPECT_EQ(matrix.droppingFirstRows(4), LSEENDMatrix(1, 2, {8, 9}));
  EXPECT_EQ(matrix.droppingFirstRows(-1), matrix);
  EXPECT_EQ(matrix.droppingFirstRows(7), LSEENDMatrix(0, 2, {}));
  EXPECT_EQ(matrix(2, 1), 5.0f);
  EXPECT_EQ(std::vector<float>(matrix.row(3).begin(), matrix.row(3).end()), (std::vector<float>{6, 7}));
  EXPECT_EQ(matrix.rowMajorRows().size(), 5u);
  EXPECT_TRUE(LSEENDMatrix(0, 2, {}).rowMajorRows().empty());

  // The prefix is taken from each row, not from the flat storage: the first value of every pair
  // gives 0, 2, 4, 6, 8. A count above the width is clamped to 2, and a negative one to 0, which
  // leaves five rows without columns.
  EXPECT_EQ(matrix.prefixingColumns(1), LSEENDMatrix(5, 1, {0, 2, 4, 6, 8}));
  EXPECT_EQ(matrix.prefixingColumns(9), matrix);
  const auto none = matrix.prefixingColumns(-1);
  EXPECT_EQ(none.rows(), 5);
  EXPECT_EQ(none.columns(), 0);
  EXPECT_TRUE(none.values().empty());

  const auto sigmoid = LSEENDMatrix(1, 2, {0, 0}).applyingSigmoid();
  EXPECT_EQ(sigmoid, LSEENDMatrix(1, 2, {0.5f, 0.5f}));
}

TEST(LSEENDMatrixTests, BrokenPreconditionsThrow) {
  const auto matrix = counting(2, 3);
  EXPECT_THROW(matrix(2, 0), LSEENDError);
  EXPECT_THROW(matrix(0, 3), LSEENDError);
  EXPECT_THROW(matrix(-1, 0), LSEENDError);
  EXPECT_THROW(matrix.row(2), LSEENDError);
  EXPECT_THROW(matrix.appendingRows(counting(1, 2)), LSEENDError);
  // Unchecked matrices that claim more than they hold.
  const auto lying = LSEENDMatrix::validating(3, 3, {1, 2, 3});
  // Row 1 would need values 3 to 5, but only indices 0 to 2 exist. Accessors therefore have to
  // check the real storage size and not just the claimed shape, or they would read past the end.
  EXPECT_THROW(lying.row(1), LSEENDError);
  EXPECT_THROW(lying.slicingRows(0, 3), LSEENDError);
}

TEST(LSEENDMatrixTests, Stacking) {
  const auto matrix = counting(2, 3);
  // A matrix without rows is neutral on either side, even when its width differs. This lets a
  // caller start from an empty matrix and append to it in a loop. A width mismatch throws once
  // both sides have rows.
  EXPECT_EQ(LSEENDMatrix(0, 7, {}).appendingRows(matrix), matrix);
  EXPECT_EQ(matrix.appendingRows(LSEENDMatrix(0, 1, {})), matrix);
  const auto stacked = matrix.appendingRows(counting(1, 3));
  EXPECT_EQ(stacked.rows(), 3);
  EXPECT_EQ(stacked.values(), (std::vector<float>{0, 1, 2, 3, 4, 5, 0, 1, 2}));
}

// Progress records

TEST(LSEENDProgressTests, EncodesExactlyItsKeysAndRequiresEach) {
  const LSEENDStreamingProgress progress{3, 1.5, 4, 12, true};
  const json encoded = progress;
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"bufferSeconds", "chunkIndex", "flush", "numFramesEmitted",
                                            "totalFramesEmitted"}));
  EXPECT_EQ(encoded.get<LSEENDStreamingProgress>(), progress);
  // Each key is removed from a fresh copy, so exactly one is absent at a time and no field can
  // silently fall back to a default.
  for (const auto& key : keys) {
    json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(missing.get<LSEENDStreamingProgress>(), json::exception) << key;
  }
  json fraction = encoded;
  // The JSON library's own conversion would truncate 2.5 to 2, so the decoder has to check for an
  // integer itself.
  fraction["chunkIndex"] = 2.5;
  EXPECT_THROW(fraction.get<LSEENDStreamingProgress>(), json::type_error);
  json text = encoded;
  text["flush"] = "yes";
  EXPECT_THROW(text.get<LSEENDStreamingProgress>(), json::type_error);
}

// Metadata

json required() {
  json metadata = testing::lseend::metadataJson();
  for (const char* key : {"compute_precision", "sample_rate", "win_length", "hop_length", "n_fft", "n_mels",
                          "context_recp", "subsampling", "feat_type"}) {
    metadata.erase(key);
  }
  return metadata;
}

TEST(LSEENDMetadataTests, DecodesTheRequiredKeysAndDerivesTheRest) {
  const auto metadata = LSEENDModelMetadata::fromJson(required());
  // The derived values depend on each other: the window of 200 rounds up to an FFT of 256, the
  // rate of 8000 over 80 × 10 samples gives a subsampling of 10, and the input width of 345 is 23
  // mels × (2 × 7 + 1) frames.
  EXPECT_EQ(metadata.resolvedWinLength(), 200);
  EXPECT_EQ(metadata.resolvedHopLength(), 80);
  EXPECT_EQ(metadata.resolvedFFTSize(), 256);
  EXPECT_EQ(metadata.resolvedSampleRate(), 8000);
  EXPECT_EQ(metadata.resolvedContextRecp(), 7);
  EXPECT_EQ(metadata.resolvedMelCount(), 23);
  EXPECT_EQ(metadata.resolvedSubsampling(), 10);
  EXPECT_EQ(metadata.stateShapes.topBuffer, (std::vector<int64_t>{1, 2, 6}));
  EXPECT_NO_THROW(metadata.validate());
  // (7 × 80 + 128 + 2 × 10 × 80) / 8000
  EXPECT_DOUBLE_EQ(metadata.streamingLatencySeconds(), 2288.0 / 8000.0);

  // For an optional key, null means the same as absent, and unknown keys are ignored. A required
  // key set to null is an error instead, as the max_nspks case in StrictTypes shows.
  json nulls = required();
  nulls["sample_rate"] = nullptr;
  nulls["feat_type"] = nullptr;
  nulls["unknown"] = 1;
  const auto decoded = LSEENDModelMetadata::fromJson(nulls);
  EXPECT_FALSE(decoded.sampleRate);
  EXPECT_FALSE(decoded.featType);
}

TEST(LSEENDMetadataTests, DerivedValues) {
  struct Case {
    const char* name;
    json changes;
    const char* field;
    int64_t expected;
  };
  // Subsampling is the rate divided by hop × frame rate: 16000 / (80 × 10) = 20. With frame_hz
  // 0.001 the divisor 0.08 rounds to 0 and is raised to 1, giving 8000. The context is (input
  // width / mels - 1) / 2, so 345 / 23 = 15 gives 7, and with input_dim 5 and n_mels 0 counted as
  // 1 it is 2. The FFT size is the smallest power of two that holds the window, and at least 1.
  const std::vector<Case> cases = {
      {"sample_rate wins", {{"sample_rate", 16000}}, "rate", 16000},
      {"sample_rate drives subsampling", {{"sample_rate", 16000}}, "subsampling", 20},
      {"n_mels alone sets the context", {{"n_mels", 23}}, "context", 7},
      {"n_mels wider than the input", {{"n_mels", 400}}, "context", 0},
      {"n_mels 0 counts as 1", {{"n_mels", 0}, {"input_dim", 5}}, "context", 2},
      {"window 400", {{"win_length", 400}}, "fft", 512},
      {"window 256", {{"win_length", 256}}, "fft", 256},
      {"window 1", {{"win_length", 1}}, "fft", 1},
      {"window 0", {{"win_length", 0}}, "fft", 1},
      {"hop x frame rate rounding to 0", {{"frame_hz", 0.001}}, "subsampling", 8000},
      {"negative context gives 0 for the mel count", {{"context_recp", -3}}, "mels", 345},
  };
  for (const auto& c : cases) {
    json object = required();
    // update replaces whole top-level values, which is enough here because no case touches the
    // nested state shapes.
    object.update(c.changes);
    const auto metadata = LSEENDModelMetadata::fromJson(object);
    const std::string field = c.field;
    // The last branch takes every name not listed before it, so a new field needs its own branch
    // above.
    const int64_t actual = field == "rate"          ? metadata.resolvedSampleRate()
                           : field == "subsampling" ? metadata.resolvedSubsampling()
                           : field == "context"     ? metadata.resolvedContextRecp()
                           : field == "fft"         ? metadata.resolvedFFTSize()
                                                    : metadata.resolvedMelCount();
    EXPECT_EQ(actual, c.expected) << c.name;
  }
}

TEST(LSEENDMetadataTests, StrictTypes) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"input_dim", 3.5},      {"input_dim", "3"},  {"conv_delay", true},    {"frame_hz", "10"},
      {"n_fft", 256.5},        {"state_shapes", 1}, {"compute_precision", 2}, {"max_nspks", nullptr},
  };
  for (const auto& [key, value] : cases) {
    json object = testing::lseend::metadataJson();
    object[key] = value;
    // The base exception type is expected because the cases break in different ways; the checks
    // after the loop pin the exact type.
    EXPECT_THROW(LSEENDModelMetadata::fromJson(object), json::exception) << key << " = " << value.dump();
  }
  json shape = testing::lseend::metadataJson();
  shape["state_shapes"]["top_buffer"] = {1, 2.5};
  EXPECT_THROW(LSEENDModelMetadata::fromJson(shape), json::type_error);
  json missing = testing::lseend::metadataJson();
  // The shapes inside state_shapes are required one by one, so having the object itself is not
  // enough.
  missing["state_shapes"].erase("dec_ret_kv");
  EXPECT_THROW(LSEENDModelMetadata::fromJson(missing), json::out_of_range);
  json absent = testing::lseend::metadataJson();
  absent.erase("target_sample_rate");
  EXPECT_THROW(LSEENDModelMetadata::fromJson(absent), json::out_of_range);
}

TEST(LSEENDMetadataTests, InvalidValuesNameTheirField) {
  struct Case {
    json changes;
    const char* field;
  };
  // Some cases change several keys so that the other relations still hold and the named field is
  // the one left broken: with max_nspks 2, full_output_dim is set to 2 as well. The huge values
  // probe the arithmetic of the checks. 65536 × 65536 is 2^32 elements, which fits in 64 bits but
  // is still refused, while 2^40 × 2^40 is 2^80 and doesn't fit, so the size must be bounded
  // without first computing a plain product.
  const std::vector<Case> cases = {
      {{{"input_dim", 0}}, "input_dim"},
      {{{"max_nspks", 0}, {"full_output_dim", 0}}, "max_nspks"},
      {{{"full_output_dim", 8}}, "full_output_dim"},
      {{{"real_output_dim", 5}}, "real_output_dim"},
      {{{"max_nspks", 2}, {"full_output_dim", 2}, {"real_output_dim", 0}}, "real_output_dim"},
      {{{"conv_delay", -1}}, "conv_delay"},
      {{{"frame_hz", 0}}, "frame_hz"},
      {{{"frame_hz", -10}}, "frame_hz"},
      {{{"frame_hz", std::numeric_limits<double>::infinity()}}, "frame_hz"},
      {{{"sample_rate", 0}}, "sample_rate"},
      {{{"sample_rate", nullptr}, {"target_sample_rate", -8000}}, "target_sample_rate"},
      {{{"hop_length", 0}}, "hop_length"},
      {{{"hop_length", 300}}, "hop_length"},
      {{{"win_length", 0}}, "win_length"},
      {{{"win_length", 300}}, "win_length"},
      {{{"n_fft", 0}}, "n_fft"},
      {{{"n_mels", 0}}, "n_mels"},
      {{{"n_fft", int64_t{1} << 40}}, "n_fft"},  // a filter bank of 23 × 2^39 values
      {{{"n_fft", int64_t{1} << 62}, {"win_length", int64_t{1} << 62}}, "n_fft"},
      {{{"context_recp", -1}}, "context_recp"},
      {{{"input_dim", 344}}, "input_dim"},
      {{{"context_recp", int64_t{1} << 34}, {"input_dim", 23 * ((int64_t{1} << 35) + 1)}}, "input_dim"},
      {{{"subsampling", 0}}, "subsampling"},
      {{{"subsampling", 16}}, "subsampling"},
      {{{"state_shapes", {{"enc_ret_kv", {1, -2}}}}}, "state_shapes.enc_ret_kv"},
      {{{"state_shapes", {{"top_buffer", {65536, 65536}}}}}, "state_shapes.top_buffer"},
      {{{"state_shapes", {{"dec_ret_kv", {int64_t{1} << 40, int64_t{1} << 40}}}}}, "state_shapes.dec_ret_kv"},
  };
  for (const auto& c : cases) {
    json object = testing::lseend::metadataJson();
    // merge_patch descends into nested objects, so changing one state shape keeps the others. It
    // also deletes keys whose patch value is null: the case with sample_rate null really removes
    // that key, which makes target_sample_rate the rate being validated.
    object.merge_patch(c.changes);
    const auto metadata = LSEENDModelMetadata::fromJson(object);
    try {
      metadata.validate();
      // ADD_FAILURE doesn't return, so the remaining cases still run.
      ADD_FAILURE() << c.changes.dump();
    } catch (const LSEENDError& error) {
      EXPECT_EQ(error.kind(), LSEENDError::Case::invalidMetadata) << c.changes.dump();
      // rfind with position 0 matches only at the start of the text. The added space keeps a field
      // name from matching a longer name that begins with it.
      EXPECT_EQ(error.detail().rfind(std::string(c.field) + " ", 0), 0u) << error.what();
    }
  }
}

TEST(LSEENDMetadataTests, FeatureConfig) {
  const auto metadata = LSEENDModelMetadata::fromJson(testing::lseend::metadataJson());
  const LSEENDFeatureConfig config(metadata);
  EXPECT_EQ(config.inputDim, 345);
  // One output row advances by hop × subsampling = 80 × 10 = 800 samples.
  EXPECT_EQ(config.stableBlockSize(), 800);
  EXPECT_EQ(config, LSEENDFeatureConfig(metadata));
  // Equal configurations must hash equally, or lookups in a hash container keyed by them would
  // miss.
  EXPECT_EQ(std::hash<LSEENDFeatureConfig>{}(config), std::hash<LSEENDFeatureConfig>{}(LSEENDFeatureConfig(metadata)));
}

// Descriptor

class LSEENDDescriptorTests : public testing::HubTest {};

TEST_F(LSEENDDescriptorTests, CachedFilesNeedNoRequest) {
  const fs::path base = environment.root() / "base";
  for (const auto variant : {ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::Variant::ami}) {
    // The files go below "ls-eend" while the loader is given only base, so the loader has to add
    // the repository folder itself.
    testing::lseend::writeVariant(base / "ls-eend", variant, testing::lseend::stepModel(),
                                  testing::lseend::metadataJson());
  }
  testing::ProgressRecorder progress;
  const auto descriptor = LSEENDModelDescriptor::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, base,
                                                                     MLComputeUnits::all, progress.handler());
  EXPECT_EQ(descriptor.modelPath, base / "ls-eend" / "DIHARD III" / "ls_eend_dih3_step.mlmodelc");
  EXPECT_EQ(descriptor.metadataPath, base / "ls-eend" / "DIHARD III" / "ls_eend_dih3_step.json");
  EXPECT_EQ(descriptor.variant, ModelNames::LSEEND::Variant::dihard3);
  const auto ami = LSEENDModelDescriptor::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, base);
  // Each variant has its own folder, and two levels up from the model both share the same
  // repository folder.
  EXPECT_EQ(ami.modelPath.parent_path().parent_path(), descriptor.modelPath.parent_path().parent_path());
  EXPECT_EQ(hub.requestCount(), 0u);
  // Progress is not reported at all when the cache is complete, so a caller can't rely on
  // receiving a final report.
  EXPECT_TRUE(progress.reports().empty());
}

TEST_F(LSEENDDescriptorTests, AMissingFileDownloadsTheVariant) {
  testing::lseend::writeVariant(hub.repoFolder(testing::lseend::kRepoId), ModelNames::LSEEND::Variant::dihard3,
                                testing::lseend::stepModel(), testing::lseend::metadataJson());
  const fs::path base = environment.root() / "base";
  const auto cached = testing::lseend::writeVariant(base / "ls-eend", ModelNames::LSEEND::Variant::dihard3,
                                                    testing::lseend::stepModel(), testing::lseend::metadataJson());
  // The model stays in place and only the metadata goes: a half-present variant must count as
  // missing and trigger the download.
  fs::remove(cached.metadataPath);

  testing::ProgressRecorder progress;
  const auto descriptor = LSEENDModelDescriptor::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3, base,
                                                                     MLComputeUnits::all, progress.handler());
  EXPECT_TRUE(fs::exists(descriptor.metadataPath));
  EXPECT_EQ(descriptor.metadataPath, base / "ls-eend" / "DIHARD III" / "ls_eend_dih3_step.json");
  EXPECT_GT(hub.requestCount(), 0u);
  EXPECT_FALSE(progress.reports().empty());
  EXPECT_TRUE(log.sink().contains("Models not found in cache at " + (base / "ls-eend").string()));

  // The default base is the Application Support folder.
  const auto defaulted = LSEENDModelDescriptor::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3);
  EXPECT_EQ(defaulted.modelPath, environment.root() / "home/.local/share" / "Sonmark" / "Models" / "ls-eend" /
                                     "DIHARD III" / "ls_eend_dih3_step.mlmodelc");
  // A compiled model is a directory, so a file inside it is checked to show that the contents
  // arrived too.
  EXPECT_TRUE(fs::exists(defaulted.modelPath / "coremldata.bin"));
}

}  // namespace
}  // namespace sonmark
