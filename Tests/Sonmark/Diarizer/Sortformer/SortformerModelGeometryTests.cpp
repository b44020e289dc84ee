/*
 * Checks how a model's declared inputs and outputs are resolved into a geometry, how that geometry
 * is validated against a configuration, and how values are read back from arrays. The tests
 * describe a model by its feature lists, load it as a fixture and inspect it; failures are
 * compared by their message text, taken with errorText. The validation cases start from one good
 * geometry and swap single tensor specs, then a model with many mismatches checks that they are
 * reported together and in order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Sonmark/Diarizer/Sortformer/SortformerModelGeometry.h"
#include "Support/Fixtures/Diarizer/SortformerFixtures.h"

namespace sonmark {
namespace {

namespace sf = testing::sortformer;
using testing::arrayFeature;
constexpr auto float32 = MLMultiArrayDataType::float32;
constexpr auto float16 = MLMultiArrayDataType::float16;
constexpr auto int32 = MLMultiArrayDataType::int32;

// Goes through a loaded model rather than a hand-made geometry, so name lookup sees the features
// just as the model description reports them.
SortformerModelGeometry inspect(std::vector<MLFeatureDescription> inputs, std::vector<MLFeatureDescription> outputs) {
  const auto model = testing::loadFixtureModel(sf::describedFixture("Described", std::move(inputs), std::move(outputs)));
  return SortformerModelGeometry::inspect(*model);
}

// Turns a thrown SortformerError into its text. A body that throws nothing yields "no error", so a
// missing failure shows up as a readable mismatch; an exception of an unrelated type passes
// through and fails the test.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const SortformerError& error) {
    return error.what();
  }
  return "no error";
}

TEST(SortformerModelGeometryTest, ResolvesAliasesInOrderOfPreference) {
  const auto aliased = inspect(sf::defaultInputs(true), sf::defaultOutputs(true));
  // Each tensor is found here under an alternative name, and the geometry keeps the name it found.
  EXPECT_EQ(aliased.names(),
            (SortformerFeatureNames{"audio_signal", "audio_signal_lengths", "speaker_cache", "speaker_cache_lengths",
                                    "fifo_queue", "fifo_queue_lengths", "preds", "chunk_pre_encode_embs",
                                    "chunk_pre_encode_lengths"}));
  EXPECT_NO_THROW(aliased.validate(SortformerConfig::fastV2()));
  EXPECT_EQ(aliased.preEncoderDims(), 512);
  EXPECT_EQ(aliased.chunkMelFrames(), 112);
  EXPECT_EQ(aliased.melFeatures(), 128);
  EXPECT_EQ(aliased.spkcacheLen(), 188);
  EXPECT_EQ(aliased.fifoLen(), 40);
  // One prediction row for each cache, FIFO and chunk frame: 188 + 40 + 14 = 242. The 14 chunk
  // frames are the 112 mel frames divided by 8.
  EXPECT_EQ(aliased.predictionFrames(), 242);
  EXPECT_EQ(aliased.numSpeakers(), 4);
  EXPECT_EQ(aliased.chunkEncoderFrames(), 14);

  auto inputs = sf::defaultInputs();
  // Both the preferred name and an alias are now present, so the list of candidates has to decide.
  // Position in the model does not: "speaker_preds_out" is appended after "speaker_preds" and
  // still wins.
  inputs.push_back(arrayFeature("audio_signal", float32, {1, 112, 128}));
  auto outputs = sf::defaultOutputs(true);
  outputs.push_back(arrayFeature("speaker_preds", float32, {1, 242, 4}));
  outputs.push_back(arrayFeature("speaker_preds_out", float32, {1, 242, 4}));
  outputs.push_back(arrayFeature("chunk_pre_encode_embs_out", float32, {1, 14, 512}));
  const auto both = inspect(inputs, outputs);
  EXPECT_EQ(both.chunk.name, "chunk");
  EXPECT_EQ(both.predictions.name, "speaker_preds_out");
  // For this spelling the name without "_out" is preferred, the reverse of the predictions above.
  EXPECT_EQ(both.chunkEmbeddings.name, "chunk_pre_encode_embs");
}

TEST(SortformerModelGeometryTest, ResolutionFailures) {
  // ML programs take arrays only.
  if (!testing::fixturesAreMLPrograms()) {
    auto inputs = sf::defaultInputs();
    // "chunk" has the wrong kind while the alias "audio_signal" would fit. The first name present
    // is taken and then checked, so the result is an error and not a fallback to the alias.
    inputs[0] = testing::int64Feature("chunk");
    inputs.push_back(arrayFeature("audio_signal", float32, {1, 112, 128}));
    EXPECT_EQ(errorText([&] { inspect(inputs, sf::defaultOutputs()); }),
              "Failed to load Sortformer model: Input 'chunk' is not a multi-array");
  }

  auto noFifo = sf::defaultInputs();
  // Index 4 is the "fifo" input. "fifo_lengths" stays behind and must not be taken for it, as
  // names have to match in full. The message lists the candidates in order of preference and the
  // available names alphabetically.
  noFifo.erase(noFifo.begin() + 4);
  EXPECT_EQ(errorText([&] { inspect(noFifo, sf::defaultOutputs()); }),
            "Failed to load Sortformer model: Model has no input matching any of [fifo, fifo_in, fifo_queue]. "
            "Available: [chunk, chunk_lengths, fifo_lengths, spkcache, spkcache_lengths]");

  auto noEmbeddings = sf::defaultOutputs();
  // Index 1 is the embeddings output; the predictions and the lengths remain, as the message
  // shows.
  noEmbeddings.erase(noEmbeddings.begin() + 1);
  EXPECT_NE(errorText([&] { inspect(sf::defaultInputs(), noEmbeddings); })
                .find("Model has no output matching any of [chunk_pre_encoder_embs_out, chunk_pre_encoder_embs, "
                      "chunk_pre_encode_embs, chunk_pre_encode_embs_out]. Available: [chunk_pre_encoder_lengths, "
                      "speaker_preds]"),
            std::string::npos);
}

TEST(SortformerModelGeometryTest, EveryMismatchInOneError) {
  const SortformerConfig config = SortformerConfig::fastV2();
  const SortformerModelGeometry base = inspect(sf::defaultInputs(), sf::defaultOutputs());
  // Open sizes cannot be declared by a bundle here, so the specs are made directly.
  struct Case {
    const char* what;
    // A pointer to member lets one table replace whichever tensor spec a case is about.
    SortformerTensorSpec SortformerModelGeometry::*field;
    SortformerTensorSpec replacement;
    // Empty means that the geometry must pass validation.
    std::string message;
  };
  using G = SortformerModelGeometry;
  // Sizes of 0 and −1 both count as open and are refused even though a model might accept 112
  // frames at run time. A wrong rank is reported by itself, without size messages for the same
  // tensor. The chunk input must be float32, while predictions may also be float16 or double,
  // because outputs are converted when read. A length of shape [1, 1] holds one element but is
  // still refused.
  const Case cases[] = {
      {"short chunk", &G::chunk, {"chunk", {1, 56, 128}, float32}, "chunk input 'chunk' mel frames: model=56 config=112"},
      {"open time", &G::chunk, {"chunk", {1, 0, 128}, float32},
       "chunk input 'chunk' mel frames is not a fixed dimension (model declares [1, 0, 128], config expects 112)"},
      {"negative time", &G::chunk, {"chunk", {1, -1, 128}, float32},
       "chunk input 'chunk' mel frames is not a fixed dimension (model declares [1, -1, 128], config expects 112)"},
      {"rank 2", &G::chunk, {"chunk", {112, 128}, float32},
       "chunk input 'chunk' must be rank-3 [1, 112, 128] but the model declares [112, 128]"},
      {"half chunk", &G::chunk, {"chunk", {1, 112, 128}, float16},
       "input 'chunk' dtype float16 is unsupported (expected float32)"},
      {"half predictions pass", &G::predictions, {"speaker_preds", {1, 242, 4}, float16}, ""},
      {"int predictions", &G::predictions, {"speaker_preds", {1, 242, 4}, int32},
       "output 'speaker_preds' dtype int32 is unsupported (expected float16, float32 or double)"},
      {"wide length", &G::chunkLengths, {"chunk_lengths", {1, 1}, int32},
       "length feature 'chunk_lengths' must be shape [1] but the model declares [1, 1]"},
      {"float length", &G::spkcacheLengths, {"spkcache_lengths", {1}, float32},
       "length feature 'spkcache_lengths' dtype float32 is unsupported (expected int32)"},
      {"short cache", &G::spkcache, {"spkcache", {1, 120, 512}, float32},
       "spkcache input 'spkcache' cache length: model=120 config=188"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one replacement from leaking into the next message.
    SortformerModelGeometry geometry = base;
    geometry.*c.field = c.replacement;
    if (c.message.empty()) {
      EXPECT_NO_THROW(geometry.validate(config));
      continue;
    }
    // The printout is taken from the altered geometry, so the expected text carries the replaced
    // spec as well.
    EXPECT_EQ(errorText([&] { geometry.validate(config); }),
              "Configuration error: Sortformer model/config mismatch: " + c.message + ". Model geometry:\n" +
                  geometry.debugDescription());
  }

  // Everything at once, in check order, with the printout: ML programs give no double outputs.
  if (testing::fixturesAreMLPrograms()) return;
  auto inputs = sf::defaultInputs();
  // Time and band count are both wrong, and so is the element type; each has to appear as a
  // separate message.
  inputs[0] = arrayFeature("chunk", float16, {1, 56, 80});
  inputs[1] = arrayFeature("chunk_lengths", float32, {1, 1});
  inputs[4] = arrayFeature("fifo", float32, {1, 40, 256});
  auto outputs = sf::defaultOutputs();
  // The double element type is accepted and draws no message; the speaker count of 3 does.
  outputs[0] = arrayFeature("speaker_preds", MLMultiArrayDataType::float64, {1, 242, 3});
  const auto geometry = inspect(inputs, outputs);
  // The FIFO declares a width of 256 while the cache and the embeddings declare 512, so there is
  // no single width to report.
  EXPECT_EQ(geometry.preEncoderDims(), std::nullopt);
  // Sizes come first, tensor by tensor, then the element type of the chunk, then the length
  // features. Messages are joined with "; ", and a mismatch does not stop the later checks.
  EXPECT_EQ(errorText([&] { geometry.validate(config); }),
            "Configuration error: Sortformer model/config mismatch: chunk input 'chunk' mel frames: model=56 "
            "config=112; chunk input 'chunk' mel features: model=80 config=128; fifo input 'fifo' pre-encoder dims: "
            "model=256 config=512; predictions output 'speaker_preds' speaker count: model=3 config=4; input 'chunk' "
            "dtype float16 is unsupported (expected float32); length feature 'chunk_lengths' must be shape [1] but "
            "the model declares [1, 1]; length feature 'chunk_lengths' dtype float32 is unsupported (expected "
            "int32). Model geometry:\n"
            "chunk[chunk]: [1, 56, 80] float16\n"
            "chunk_lengths[chunk_lengths]: [1, 1] float32\n"
            "spkcache[spkcache]: [1, 188, 512] float32\n"
            "spkcache_lengths[spkcache_lengths]: [1] int32\n"
            "fifo[fifo]: [1, 40, 256] float32\n"
            "fifo_lengths[fifo_lengths]: [1] int32\n"
            "preds[speaker_preds]: [1, 242, 3] double\n"
            "embs[chunk_pre_encoder_embs]: [1, 14, 512] float32\n"
            "emb_lengths[chunk_pre_encoder_lengths]: [1] int32");

  // The configuration's own error comes first and alone.
  SortformerConfig broken = config;
  // The geometry still has all the mismatches above, yet the message is about the configuration,
  // which is therefore checked before the model is compared with it.
  broken.fifoLen = 0;
  EXPECT_NE(errorText([&] { geometry.validate(broken); }).find("Invalid Sortformer geometry: fifoLen"), std::string::npos);
}

TEST(SortformerModelGeometryTest, SpecsAndReaders) {
  EXPECT_EQ(SortformerTensorSpec("x", {}, float32).shapeDescription(), "[]");
  // An open size is reported as no value, so callers cannot mistake 0 for a real length.
  EXPECT_EQ(SortformerTensorSpec("x", {1, 0, 4}, float32).timeDimension(), std::nullopt);
  EXPECT_TRUE(SortformerTensorSpec("x", {1}, int32).isSingleElement());
  EXPECT_FALSE(SortformerTensorSpec("x", {2}, int32).isSingleElement());
  EXPECT_EQ(tarnName(MLMultiArrayDataType::float64), "double");
  // A value without a name is printed as its number instead of failing.
  EXPECT_EQ(tarnName(static_cast<MLMultiArrayDataType>(7)), "unknown(7)");

  MLDictionaryFeatureProvider provider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"length", testing::int32Array({1}, {14})},
      {"empty", MLMultiArray::make({0}, int32)},
      {"floats", testing::floatArray({2}, {1.5f, 2.5f})},
      {"ints", testing::int32Array({2}, {1, 2})}});
  EXPECT_EQ(SortformerModelGeometry::firstInt(provider, "length"), 14);
  // An array without elements has no first value to read, so it gives the same answer as a missing
  // feature.
  EXPECT_EQ(SortformerModelGeometry::firstInt(provider, "empty"), std::nullopt);
  EXPECT_EQ(SortformerModelGeometry::firstInt(provider, "missing"), std::nullopt);
  EXPECT_EQ(SortformerModelGeometry::floatScalars(provider, "floats"), (std::vector<float>{1.5f, 2.5f}));
  // Integers are not converted to float: a wrong element type reads as no value.
  EXPECT_EQ(SortformerModelGeometry::floatScalars(provider, "ints"), std::nullopt);

  // By logical element through padded strides, converting float16 and double.
  auto padded = MLMultiArray::make({2, 3}, float16, {16, 1});
  auto wide = MLMultiArray::make({2}, MLMultiArrayDataType::float64);
  for (std::size_t i = 0; i < 6; ++i) padded->setFloat(i, static_cast<float>(i) + 0.5f);
  wide->setDouble(1, 2.25);
  EXPECT_EQ(SortformerModelGeometry::floatScalars(*padded), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
  // Element 0 was never set and reads as 0: a new array starts zeroed.
  EXPECT_EQ(SortformerModelGeometry::floatScalars(*wide), (std::vector<float>{0.0f, 2.25f}));
}

}  // namespace
}  // namespace sonmark
