/*
 * Checks how a bundle folder becomes a set of loaded models and how problems in it are reported.
 * Two entry points are compared on the same folder: load() opens what the default window needs and
 * throws a GraniteAsrError with an exact text, while modelsExist() answers yes or no from the
 * manifest and the packages it names. They can disagree in both directions, and several tests pin
 * such cases. Tests write the full fixture bundle first and then edit or remove single files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/ASR/Granite/GraniteAsrError.h"
#include "Sonmark/ASR/Granite/GranitePlusAsrModels.h"
#include "Sonmark/ModelDownload/HubTestSupport.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"
#include "Support/Fixtures/ASR/GranitePlusFixtures.h"

namespace sonmark {
namespace {

namespace fs = std::filesystem;
namespace plus = testing::granite::plus;

class GranitePlusAsrModelsTest : public testing::HubTest {
 protected:
  fs::path bundle() const { return environment.root() / "plus"; }
  fs::path manifestFile() const { return bundle() / GranitePlusAsrModels::manifestFile; }
  // Replaces the whole file, and the temporary stream closes before the next statement, so a load
  // that follows sees complete JSON. The bundle folder must exist.
  void writeManifest(const nlohmann::json& json) const { std::ofstream(manifestFile(), std::ios::trunc) << json.dump(); }
  std::string loadFailure() const {
    return testing::errorText<GraniteAsrError>([&] { GranitePlusAsrModels::load(bundle(), MLComputeUnits::cpuOnly); });
  }
  // Builds the complete message around a detail, so a test compares the path and the wording as
  // well as the reason.
  std::string invalidManifest(const std::string& detail) const {
    return "Failed to decode Granite manifest at " + manifestFile().string() + ": " + detail;
  }
};

TEST_F(GranitePlusAsrModelsTest, LoadsTheThreeModelsTokenizerAndManifest) {
  plus::writeBundle(bundle());
  EXPECT_TRUE(GranitePlusAsrModels::modelsExist(bundle()));
  // Uses units other than the cpuOnly of the other tests, so that the checks below show the
  // argument being passed on to the model's configuration.
  const auto models = GranitePlusAsrModels::load(bundle(), MLComputeUnits::cpuAndGPU);
  ASSERT_TRUE(models.audioModel && models.tokenEmbeddingModel && models.languageModel && models.tokenizer);
  EXPECT_EQ(models.manifest, plus::manifest());
  EXPECT_EQ(models.modelDirectory, bundle());
  EXPECT_EQ(models.computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.languageModel->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_TRUE(models.languageModel->configuration().allowLowPrecisionAccumulationOnGPU);
  // The placeholder must become exactly one id; the prompt relies on one id for each audio token.
  EXPECT_EQ(models.tokenizer->encode("<|audio|>", false), (std::vector<int64_t>{plus::kAudioTokenID}));
  const auto lines = infoLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Loaded Granite Plus CoreML models from " + bundle().string()),
            lines.end());
}

TEST_F(GranitePlusAsrModelsTest, ManifestRoundTripsAndEveryKeyIsRequired) {
  const auto json = plus::manifest().toJson();
  EXPECT_EQ(GranitePlusManifest::decode(json.dump()), plus::manifest());
  auto extra = json;
  extra["unknown_key"] = "ignored";
  // Unknown keys are ignored at both levels, so a manifest with additional entries still decodes
  // to an equal value.
  extra["windows"]["7s"]["also_unknown"] = 1;
  EXPECT_EQ(GranitePlusManifest::decode(extra.dump()), plus::manifest());

  plus::writeBundle(bundle());
  // Walks over the keys the manifest writes itself, so a newly added key is covered without a
  // change here. Each round starts from a complete copy, which leaves one key missing at a time.
  for (const auto& [key, value] : json.items()) {
    auto missing = json;
    missing.erase(key);
    writeManifest(missing);
    EXPECT_EQ(loadFailure(), invalidManifest("key '" + key + "' not found")) << key;
    // A manifest that cannot be decoded makes the existence check answer false; it does not throw.
    EXPECT_FALSE(GranitePlusAsrModels::modelsExist(bundle())) << key;
  }
  for (const auto& [key, value] : json["windows"]["7s"].items()) {
    auto missing = json;
    missing["windows"]["7s"].erase(key);
    writeManifest(missing);
    // Errors inside a window entry name the window first, since the same key occurs in each entry.
    EXPECT_EQ(loadFailure(), invalidManifest("window '7s': key '" + key + "' not found")) << key;
  }
  auto wrongType = json;
  // A number written as a string is refused and not converted.
  wrongType["max_query_length"] = "512";
  writeManifest(wrongType);
  EXPECT_EQ(loadFailure(), invalidManifest("key 'max_query_length' must be an integer"));
  std::ofstream(manifestFile(), std::ios::trunc) << "{ not json";
  // Only the start is compared, because the rest of the message comes from the JSON parser.
  EXPECT_EQ(loadFailure().rfind("Failed to decode Granite manifest at " + manifestFile().string() + ": ", 0), 0u);
  EXPECT_FALSE(GranitePlusAsrModels::modelsExist(bundle()));
  fs::remove(manifestFile());
  // An absent manifest has its own message, apart from the one for a file that cannot be decoded.
  EXPECT_EQ(loadFailure(), "Granite manifest not found at " + manifestFile().string());
  EXPECT_FALSE(GranitePlusAsrModels::modelsExist(bundle()));
}

TEST_F(GranitePlusAsrModelsTest, TheDefaultWindowMustBeListed) {
  plus::writeBundle(bundle());
  auto json = plus::manifest().toJson();
  json["default_window_seconds"] = 9;
  writeManifest(json);
  // The existence check looks for the files of the listed windows and does not ask whether the
  // default is among them. A true answer is therefore no promise that load() succeeds.
  EXPECT_TRUE(GranitePlusAsrModels::modelsExist(bundle()));
  EXPECT_EQ(loadFailure(), "Required Granite CoreML model not found: Granite Plus window 9s");
}

TEST_F(GranitePlusAsrModelsTest, ExistenceNeedsEveryNamedFileAndEveryWindowPackage) {
  plus::writeBundle(bundle());
  auto json = plus::manifest().toJson();
  // Adds a second window whose package is not in the folder, while the default stays at 7 s.
  json["windows"]["12s"] = json["windows"]["7s"];
  json["windows"]["12s"]["package"] = "granite_plus_audio_12s.mlpackage";
  writeManifest(json);
  EXPECT_FALSE(GranitePlusAsrModels::modelsExist(bundle()));
  // Loading opens the package of the default window alone, so the absent 12 s package does no harm
  // here although the folder counts as incomplete.
  EXPECT_NO_THROW(GranitePlusAsrModels::load(bundle(), MLComputeUnits::cpuOnly));

  for (const char* name : {testing::granite::kFilterFile, "tokenizer.json", plus::kTokenEmbeddingPackage,
                           plus::kLanguageModelPackage, plus::kAudioPackage}) {
    // Restores what the previous round removed; otherwise a false answer could come from an
    // earlier file and not from the one named.
    plus::writeBundle(bundle());
    // remove_all serves both kinds of entry: packages are folders, the filter and tokenizer are
    // plain files.
    fs::remove_all(bundle() / name);
    EXPECT_FALSE(GranitePlusAsrModels::modelsExist(bundle())) << name;
  }
}

TEST_F(GranitePlusAsrModelsTest, ACompiledOnlyFolderLoadsButIsNotComplete) {
  fs::create_directories(bundle());
  plus::writeBundle(bundle());
  for (const char* package : {plus::kAudioPackage, plus::kTokenEmbeddingPackage, plus::kLanguageModelPackage}) {
    fs::remove_all(bundle() / package);
  }
  const auto manifest = plus::manifest();
  // Writes the compiled form of the three networks, with the same base names, in place of the
  // removed packages.
  writeModelBundle(bundle(), plus::audioModel(manifest.windows.at("7s")));
  writeModelBundle(bundle(), plus::tokenEmbeddingModel());
  writeModelBundle(bundle(), plus::languageModel());
  // Existence is judged by the packages, so compiled models do not count towards it.
  EXPECT_FALSE(GranitePlusAsrModels::modelsExist(bundle()));
  const auto models = GranitePlusAsrModels::load(bundle(), MLComputeUnits::cpuOnly);
  // The URL shows that load() turned to the .mlmodelc folder when the package was absent.
  EXPECT_EQ(models.languageModel->url(), bundle() / "granite_plus_language_model.mlmodelc");
}

TEST_F(GranitePlusAsrModelsTest, FailuresInLoadingOrder) {
  plus::writeBundle(bundle());
  // No tokenizer and no models: the tokenizer's error comes first.
  fs::remove(bundle() / "tokenizer.json");
  for (const char* package : {plus::kAudioPackage, plus::kTokenEmbeddingPackage, plus::kLanguageModelPackage}) {
    fs::remove_all(bundle() / package);
  }
  EXPECT_EQ(loadFailure().rfind("Granite tokenizer not found", 0), 0u) << loadFailure();

  plus::writeBundle(bundle());
  // Two packages are gone and the token embedding is reported, so it is looked up before the
  // language model. Once the audio package is missing too, that one is reported, which puts it
  // first among the three.
  fs::remove_all(bundle() / plus::kTokenEmbeddingPackage);
  fs::remove_all(bundle() / plus::kLanguageModelPackage);
  EXPECT_EQ(loadFailure(), std::string("Required Granite CoreML model not found: ") + plus::kTokenEmbeddingPackage);
  fs::remove_all(bundle() / plus::kAudioPackage);
  EXPECT_EQ(loadFailure(), std::string("Required Granite CoreML model not found: ") + plus::kAudioPackage);
}

TEST_F(GranitePlusAsrModelsTest, FeatureManifestInTheNarShape) {
  plus::writeBundle(bundle());
  auto json = plus::manifest().toJson();
  // The numbers follow the fixture's scale: 12 s × 1600 samples = 19200, 12 × 50 frames = 600 and
  // 12 × 10 tokens = 120. The empty list needs json::array(), because bare braces would not make
  // an array.
  json["windows"]["12s"] = {{"seconds", 12}, {"samples", 19200}, {"frames", 600}, {"audio_tokens", 120},
                            {"package", "p12.mlpackage"}, {"inputs", nlohmann::json::array()},
                            {"outputs", {"a", "b"}}};
  writeManifest(json);
  // Works without p12.mlpackage, since it does not belong to the default window.
  const auto models = GranitePlusAsrModels::load(bundle(), MLComputeUnits::cpuOnly);
  const GraniteAsrManifest feature = models.featureManifest();
  EXPECT_EQ(feature.modelID, "granite-speech-plus-fixture");
  EXPECT_EQ(feature.sampleRate, 1600);
  EXPECT_EQ(feature.nFFT, 32);
  EXPECT_EQ(feature.winLength, 24);
  EXPECT_EQ(feature.hopLength, 16);
  EXPECT_EQ(feature.nMels, 8);
  EXPECT_EQ(feature.featureFramesPerSecond, 50);
  EXPECT_EQ(feature.melFilters, testing::granite::kFilterFile);
  EXPECT_EQ(feature.tokenizer, "tokenizer.json");
  EXPECT_EQ(feature.bpePoolingWindow, 4);
  // This manifest has one default window, so it fills both the default and the speed field of the
  // other shape. The two overlaps are set to 0.
  EXPECT_EQ(feature.defaultWindowSeconds, 7);
  EXPECT_EQ(feature.speedWindowSeconds, 7);
  EXPECT_EQ(feature.defaultOverlapSeconds, 0.0);
  EXPECT_EQ(feature.speedOverlapSeconds, 0.0);
  // Windows are carried over whether or not they are the default, with their inputs and outputs in
  // order.
  ASSERT_EQ(feature.windows.size(), 2u);
  EXPECT_EQ(feature.windows.at("7s"),
            (GraniteWindowMeta{7, 11200, 350, 70, plus::kAudioPackage, {"input_features"}, {"audio_embeds"}}));
  EXPECT_EQ(feature.windows.at("12s"), (GraniteWindowMeta{12, 19200, 600, 120, "p12.mlpackage", {}, {"a", "b"}}));
}

}  // namespace
}  // namespace sonmark
