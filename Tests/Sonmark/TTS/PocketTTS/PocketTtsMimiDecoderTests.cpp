/*
 * Checks how loadMimiInitialState builds the Mimi decoder's starting tensors from
 * constants_bin/manifest.json, and how runMimiDecoder turns a 32-value latent into 1920 samples
 * while updating those tensors. The fixture writes a constants folder before each test, which a
 * test then uses as it is or spoils with a new manifest or tensor file before calling load(). A
 * decoding call changes the state it is given, so runs that are to be compared need a state each.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Sonmark/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace fixtures = testing::pockettts;

class MimiDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { fixtures::writeConstants(folder.path()); }

  void writeManifest(const std::string& text) const {
    std::ofstream(folder.path() / "constants_bin" / "manifest.json") << text;
  }
  void writeTensor(const std::string& name, std::size_t bytes) const {
    std::ofstream(folder.path() / "constants_bin" / "mimi_init_state" / (name + ".bin"), std::ios::binary)
        << std::string(bytes, '\0');
  }
  PocketTtsSynthesizer::MimiState load() const { return PocketTtsSynthesizer::loadMimiInitialState(folder.path()); }

  // Runs from -3.0 to 12.5 in steps of 0.5, all exact in binary floating point, so samples can be
  // compared with EXPECT_EQ.
  static std::vector<float> latent() {
    std::vector<float> values(32);
    for (int i = 0; i < 32; ++i) values[i] = 0.5f * static_cast<float>(i) - 3.0f;
    return values;
  }

  testing::TemporaryDirectory folder;
};

TEST_F(MimiDecoderTest, InitialStateFromTheManifest) {
  const auto state = load();
  EXPECT_EQ(state.tensors.size(), 26u);
  const auto& conv = *state.tensors.at("conv0_prev");
  EXPECT_EQ(conv.shape(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(conv.floatAt(1), conv.floatAt(0) + 0.5f);
  // The four offsets are missing from the manifest: zero [1] tensors.
  for (const char* name : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
    EXPECT_EQ(state.tensors.at(name)->shape(), (std::vector<int64_t>{1})) << name;
    EXPECT_EQ(state.tensors.at(name)->floatAt(0), 0.0f);
  }
}

TEST_F(MimiDecoderTest, ManifestEntries) {
  // Zero bytes or a zero dimension read no file; incomplete entries are skipped; extra keys ignored.
  writeManifest(R"({"mimi_init_state": {
      "a": {"shape": [1, 3], "bytes": 0},
      "b": {"shape": [0, 4], "bytes": 64},
      "c": {"shape": [2]},
      "d": {"bytes": 8},
      "e": {"shape": [1.5], "bytes": 4},
      "f": {"shape": [2], "bytes": 7, "dtype": "float32"},
      "g": {"shape": [2], "bytes": -4}}})");
  // Entry f declares 7 bytes for a tensor of 8: fewer bytes than the tensor holds are accepted,
  // even when they end inside a float.
  writeTensor("f", 8);
  const auto state = load();
  EXPECT_EQ(state.tensors.at("a")->shape(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(state.tensors.at("b")->count(), 0u);
  EXPECT_FALSE(state.tensors.contains("c"));
  EXPECT_FALSE(state.tensors.contains("d"));
  EXPECT_FALSE(state.tensors.contains("e"));
  EXPECT_TRUE(state.tensors.contains("f"));
  EXPECT_EQ(state.tensors.at("g")->floatAt(0), 0.0f);
  // The entries a, b, f and g are kept, and the four offsets are added although the manifest does
  // not name them.
  EXPECT_EQ(state.tensors.size(), 4u + 4u);

  // Each text is valid JSON, so it is the form that is refused: an array at the top, no
  // mimi_init_state, or one that is not an object.
  for (const char* bad : {"[1, 2]", "{}", "{\"mimi_init_state\": []}"}) {
    writeManifest(bad);
    testing::expectError<PocketTTSError>([&] { load(); },
                                         "Processing failed: Failed to parse mimi_init_state from manifest.json");
  }
}

TEST_F(MimiDecoderTest, UnusableSizesAreRefused) {
  struct Case {
    const char* entry;
    std::size_t fileBytes;
  };
  // Two floats take 8 bytes, so 12 are too many. 4294967296 squared is 2^64, which wraps to 0 in
  // 64 bits and would look like an empty tensor. 18446744073709551615 read as a signed number is
  // -1, and ManifestEntries shows a negative count accepted as nothing to read. The last shape has
  // 2^28 + 16384 elements.
  const Case cases[] = {
      {R"({"shape": [2], "bytes": 12})", 12},    // beyond the tensor
      {R"({"shape": [4], "bytes": 16})", 8},     // beyond the file
      {R"({"shape": [-2], "bytes": 0})", 0},     // negative dimension
      {R"({"shape": [4294967296, 4294967296], "bytes": 4})", 4},  // element count overflows
      {R"({"shape": [2], "bytes": 18446744073709551615})", 8},
      {R"({"shape": [16384, 16385], "bytes": 0})", 0},  // more than any decoder state
  };
  for (const auto& c : cases) {
    writeManifest(std::string(R"({"mimi_init_state": {"x": )") + c.entry + "}}");
    writeTensor("x", c.fileBytes);
    testing::expectError<PocketTTSError>([&] { load(); }, "Processing failed: Invalid mimi_init_state entry: x");
  }
  // The states together, refused before any is made.
  writeManifest(R"({"mimi_init_state": {"w": {"shape": [16384, 8192], "bytes": 0},
                                         "x": {"shape": [16384, 8193], "bytes": 0}}})");
  // Here w has 2^27 elements and x has 2^27 + 16384, together the same count as the single 16384 ×
  // 16385 shape refused above. The error names x, the entry that takes the sum too far.
  testing::expectError<PocketTTSError>([&] { load(); }, "Processing failed: Invalid mimi_init_state entry: x");
}

TEST_F(MimiDecoderTest, EntryNamesThatWouldLeaveTheStateFolderAreRefused) {
  // A .bin file beside the folder, which such a name would read into a state.
  std::ofstream(folder.path() / "constants_bin" / "outside.bin", std::ios::binary) << std::string(8, '\x7f');
  for (const std::string name : {"../outside", "..", "a/b", "a\\b", ""}) {
    // The shape and byte count fit the 8-byte file, so only the name can cause the refusal. dump()
    // escapes the backslash, so the name reaches the loader unchanged.
    writeManifest(nlohmann::json{{"mimi_init_state", {{name, {{"shape", {2}}, {"bytes", 8}}}}}}.dump());
    testing::expectError<PocketTTSError>([&] { load(); }, "Processing failed: Invalid mimi_init_state entry: " + name);
  }
}

TEST_F(MimiDecoderTest, DecodesFramesAndCarriesTheState) {
  const auto model = testing::loadFixtureModel(fixtures::mimiDecoderFixture());
  auto state = load();
  const auto firstConv = state.tensors.at("conv0_prev");
  auto samples = PocketTtsSynthesizer::runMimiDecoder(latent(), state, *model);
  ASSERT_EQ(samples.size(), 1920u);
  // Sample 31 gives back the last latent value. Sample 32 shows the frame counter as it stood
  // before the frame, so it reads 0 now and 1 after the second call, when upsample_partial itself
  // already holds 2.
  EXPECT_EQ(samples[31], latent()[31]);
  EXPECT_EQ(samples[32], 0.0f);
  samples = PocketTtsSynthesizer::runMimiDecoder(latent(), state, *model);
  EXPECT_EQ(samples[32], 1.0f);
  EXPECT_EQ(state.tensors.at("upsample_partial")->floatAt(0), 2.0f);
  EXPECT_EQ(state.tensors.at("conv0_prev")->floatAt(0), firstConv->floatAt(0));

  // Float16 audio reads as the same floats.
  const auto half = testing::loadFixtureModel(fixtures::mimiDecoderFixture({.float16Audio = true}));
  // Each run advances its own state. With a shared one the second run would start from a counter
  // of 1, and sample 32 would differ.
  auto halfState = load();
  auto fullState = load();
  EXPECT_EQ(PocketTtsSynthesizer::runMimiDecoder(latent(), halfState, *half),
            PocketTtsSynthesizer::runMimiDecoder(latent(), fullState, *model));
}

TEST_F(MimiDecoderTest, MissingOutputs) {
  struct Case {
    std::string output;
    std::string text;
  };
  const Case cases[] = {
      {"var_821", "Missing Mimi audio output"},
      {"var_82", "Missing Mimi state output: var_82 (for upsample_partial)"},
      {"conv_final_first", "Missing Mimi state output: conv_final_first (for conv_final_first)"},
  };
  for (const auto& c : cases) {
    const auto model = testing::loadFixtureModel(fixtures::mimiDecoderFixture({.omitOutput = c.output}));
    auto state = load();
    testing::expectError<PocketTTSError>([&] { PocketTtsSynthesizer::runMimiDecoder(latent(), state, *model); },
                                         "Processing failed: " + c.text);
  }

  auto shortAudio = fixtures::mimiDecoderFixture();
  shortAudio.description.outputs[0].multiArrayConstraint->shape = {1, 1, 1000};
  const std::string full = "torch.zeros([1887])]).reshape([1, 1, 1920])";
  // A full frame is 32 latent values, 1 counter and 1887 zeros, 1920 in all; here 32 + 1 + 967
  // make 1000, to match the shape declared above. If the text were not found, replace would throw
  // std::out_of_range, so a changed fixture cannot quietly leave the audio at full length.
  shortAudio.source.replace(shortAudio.source.find(full), full.size(), "torch.zeros([967])]).reshape([1, 1, 1000])");
  const auto model = testing::loadFixtureModel(shortAudio);
  auto state = load();
  testing::expectError<PocketTTSError>([&] { PocketTtsSynthesizer::runMimiDecoder(latent(), state, *model); },
                                       "Processing failed: Missing Mimi audio output");
}

}  // namespace
}  // namespace sonmark
