/*
 * Checks how psi values are found and decoded below a models root, and how the four models load
 * together with them. Tests write JSON with writeText and psiJson, or fill the root through
 * installRepository, then load it and compare values, error messages or log text. The files have
 * to be written before the load, and a later write to the same path replaces the earlier one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OfflineDiarizerTestModels.h"
#include "OfflineTestSupport.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerModels.h"
#include "Sonmark/Platform/Folders.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
using namespace testing::offline;

class OfflineDiarizerModelsTest : public ::testing::Test {
 protected:
  // Runs the load inside offlineError and hands back the message. A JSON syntax error has another
  // type, so that case is checked with EXPECT_THROW instead.
  std::string psiError(const fs::path& root) {
    return offlineError([&] { OfflineDiarizerModels::loadPLDAPsi(root); }).message();
  }

  testing::ScopedTestEnvironment environment;
  testing::ScopedLogCapture log;
  // Has to stay below environment: members are initialised in declaration order and this one calls
  // environment.root().
  fs::path root = environment.root() / "models";
};

TEST_F(OfflineDiarizerModelsTest, TheRootPsiFileComesFirst) {
  // Files are added from the lowest priority to the highest and none is removed, so each new value
  // (9, then 3, then 1.5 and -2) shows that its location wins over those already there.
  writeText(root / "speaker-diarization-offline" / "plda-parameters.json", psiJson(base64Floats({9})));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), std::vector<double>{9});
  writeText(root / "speaker-diarization-coreml" / "plda-parameters.json", psiJson(base64Floats({3})));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), std::vector<double>{3});
  writeText(root / "plda-parameters.json", psiJson(base64Floats({1.5f, -2})));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), (std::vector<double>{1.5, -2}));
}

TEST_F(OfflineDiarizerModelsTest, PayloadsDecodeAcrossLineBreaks) {
  std::vector<float> values(128);
  // Multiples of 0.25 are exact as float and as double, so the decoded vector can be compared with
  // plain equality.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i) - 3;
  const auto text = base64Floats(values);
  // 128 floats are 512 bytes or 684 base64 characters, well over one line of 76. The assertion
  // makes sure the decoder really meets line breaks.
  ASSERT_NE(text.find('\n'), std::string::npos);
  writeText(root / "plda-parameters.json", psiJson(text));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), std::vector<double>(values.begin(), values.end()));

  // 6 bytes: one value, the rest ignored. 3 bytes: nothing.
  writeText(root / "plda-parameters.json", psiJson("AACAPwAA"));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(root), std::vector<double>{1.0});
  writeText(root / "plda-parameters.json", psiJson("AACA"));
  EXPECT_EQ(psiError(root), "PLDA psi tensor is empty");
}

TEST_F(OfflineDiarizerModelsTest, MissingAndMalformedFiles) {
  EXPECT_EQ(psiError(root), "PLDA parameters file not found in " + root.string());
  // All of these parse as JSON but lack a usable payload: wrong top level, no psi, wrong types, or
  // padding in the middle of the text. They share one message, unlike the syntax error below.
  for (const std::string json : {R"([1, 2])", R"({"tensors": {}})", R"({"tensors": {"psi": []}})",
                                 R"({"tensors": {"psi": {"data_base64": 5}}})",
                                 R"({"tensors": {"psi": {"data_base64": "AAAA=AAAA"}}})"}) {
    writeText(root / "plda-parameters.json", json);
    EXPECT_EQ(psiError(root), "Failed to decode PLDA psi parameters") << json;
  }
  writeText(root / "plda-parameters.json", "{not json");
  EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(root), nlohmann::json::parse_error);
}

TEST_F(OfflineDiarizerModelsTest, LoadsTheFourModelsAndPsiFromTheCache) {
  installRepository(root);
  const auto models = OfflineDiarizerModels::load(root);
  ASSERT_TRUE(models.segmentationModel() && models.fbankModel() && models.embeddingModel() && models.pldaRhoModel());
  EXPECT_EQ(models.fbankModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.embeddingModel()->configuration().computeUnits, MLComputeUnits::all);
  // The template's psi file holds 128 ones, which is what unitPsi() has to equal here.
  EXPECT_EQ(models.pldaPsi(), unitPsi());
  EXPECT_GT(models.compilationDuration(), 0.0);
  EXPECT_TRUE(log.sink().contains("Loading offline diarization models from " + root.string()));
  EXPECT_TRUE(log.sink().contains(
      "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)"));
  EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), Folders::applicationSupport() / "Sonmark" / "Models");
}

}  // namespace
}  // namespace sonmark
