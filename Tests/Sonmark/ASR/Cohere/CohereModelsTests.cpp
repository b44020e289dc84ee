/*
 * Exercises loading of a Cohere bundle from disk: naming and filling the compiled-model cache,
 * sharing it between processes, and turning a folder into loaded models or a
 * CohereTranscribeAsrError. Bundles are built in memory, altered where a test needs it, then
 * written below the test environment's root, so the loader sees real folders. The cache root is
 * derived from the bundle's path, and each compiled name in it from package, compute units and
 * contents; tests count the entries there to tell a compile from a reuse. Failure cases compare
 * error texts, which also shows the order in which the loader checks things.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonmark/ASR/Cohere/CohereTranscribeAsrModels.h"
#include "Sonmark/ModelDownload/CompiledModelCache.h"
#include "Sonmark/ModelDownload/ModelFingerprint.h"
#include "Support/Fixtures/ASR/CohereFixtures.h"
#include "Support/Programs/CompileLockChild.h"
#include "Support/TestEnvironment.h"

namespace fs = std::filesystem;
using namespace sonmark;
using namespace sonmark::testing;
namespace fixture = sonmark::testing::cohere;

namespace {

// gtest builds a new object of this class for each test, so every test has its own environment_,
// and bundles made by write() land below that environment's root.
class CohereModelsTests : public ::testing::Test {
 protected:
  // The name separates bundles within one test; as the cache root depends on the folder path, two
  // names also give two caches.
  fs::path write(const fixture::Bundle& bundle, const std::string& name = "bundle") {
    const fs::path folder = environment_.root() / name;
    fixture::writeBundle(folder, bundle);
    return folder;
  }

  // The description of the load's CohereTranscribeAsrError.
  std::string loadError(const fs::path& folder) {
    // Success returns "loaded", which matches no expected message and so shows up in the failed
    // comparison. Other exception types are not caught and fail the test. The cpuOnly units are
    // the source of the "_cpu_" part in the compiled names checked later.
    try {
      CohereTranscribeAsrModels::load(folder, MLComputeUnits::cpuOnly);
    } catch (const CohereTranscribeAsrError& error) {
      return error.what();
    }
    return "loaded";
  }

  ScopedTestEnvironment environment_;
};

}  // namespace

// Cache naming

TEST_F(CohereModelsTests, CacheRootIsKeyedByTheBundleFolder) {
  EXPECT_EQ(CohereTranscribeAsrModels::fnv1a64(""), "cbf29ce484222325");
  EXPECT_EQ(CohereTranscribeAsrModels::fnv1a64("a"), "af63dc4c8601ec8c");

  const fs::path x = environment_.root() / "x";
  const fs::path root = CohereTranscribeAsrModels::compiledArtifactsDirectory(x / "b");
  // The readable folder name comes first and the hash of the whole path second, so x/b and y/b get
  // different roots although both are called "b".
  EXPECT_EQ(root, environment_.home() / ".cache" / "Sonmark" / "CompiledCohereModels" /
                      ("b-" + CompiledModelCache::fnv1a64((x / "b").string())));
  // Different spellings of one folder, here x/./b/../b for x/b, must share a root, or the same
  // packages would be compiled again. This test creates none of these folders, so the result
  // cannot depend on them existing.
  EXPECT_EQ(CohereTranscribeAsrModels::compiledArtifactsDirectory(x / "." / "b" / ".." / "b"), root);
  // With a trailing slash, std::filesystem reports an empty filename, so the slash has to go
  // before the name part is taken.
  EXPECT_EQ(CohereTranscribeAsrModels::compiledArtifactsDirectory(fs::path((x / "b").string() + "/")), root);
  EXPECT_NE(CohereTranscribeAsrModels::compiledArtifactsDirectory(environment_.root() / "y" / "b"), root);
  const fs::path spaced = environment_.root() / "my models";
  // The space becomes an underscore in the readable part only; the hash is taken over the
  // unchanged path, so "my models" and "my_models" do not share a root.
  EXPECT_EQ(CohereTranscribeAsrModels::compiledArtifactsDirectory(spaced).filename(),
            "my_models-" + CompiledModelCache::fnv1a64(spaced.string()));
  // Asking for the directory only computes a path; nothing is created yet.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(CohereModelsTests, PackagesCompileOnceUnderTheirUnitsAndContents) {
  // Both captures start before the first call, because the log is later compared as a complete
  // list and stderr must stay empty throughout.
  ScopedLogCapture capture;
  StderrCapture stderrCapture;
  const fs::path folder = environment_.root() / "bundle";
  const fs::path package = writeModelPackage(folder, fixture::makeBundle().encoder);
  setModificationTime(package, 1'700'000'000, 500'000'000);
  const fs::path root = CohereTranscribeAsrModels::compiledArtifactsDirectory(folder);

  const fs::path ane = CohereTranscribeAsrModels::compiledModelURL(package, root, MLComputeUnits::cpuAndNeuralEngine);
  // The name carries package stem, units tag and fingerprint, so the GPU build below gets an entry
  // of its own although its fingerprint is the same.
  EXPECT_EQ(ane, root / ("cohere_encoder_ane_" + modelFingerprint(package) + ".mlmodelc"));
  EXPECT_EQ(CohereTranscribeAsrModels::compiledModelURL(package, root, MLComputeUnits::cpuAndNeuralEngine), ane);
  const std::string gpu =
      CohereTranscribeAsrModels::compiledModelURL(package, root, MLComputeUnits::cpuAndGPU).string();
  EXPECT_EQ(gpu, (root / ("cohere_encoder_gpu_" + modelFingerprint(package) + ".mlmodelc")).string());
  EXPECT_EQ(sortedEntries(root).size(), 2u);

  // Touching the package keeps what it holds: reused. A file added inside compiles again.
  setModificationTime(package, 1'700'000'002, 0);
  CohereTranscribeAsrModels::compiledModelURL(package, root, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(sortedEntries(root).size(), 2u);
  std::ofstream(package / "notes.txt") << "x";
  // Adding a file can change the package's own time; putting back the first value leaves the
  // contents as the reason for the new name.
  setModificationTime(package, 1'700'000'000, 500'000'000);
  const std::string changed =
      CohereTranscribeAsrModels::compiledModelURL(package, root, MLComputeUnits::cpuAndNeuralEngine).string();
  EXPECT_EQ(sortedEntries(root).size(), 3u);

  const auto entries = capture.sink().entries();
  // Five calls give eight lines: a compile logs two and a reuse one, so 2 + 1 + 2 + 1 + 2.
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.subsystem, "Sonmark");
    EXPECT_EQ(entry.category, "CohereTranscribeAsrModels");
    lines.push_back(entry.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Compiling Cohere package cohere_encoder.mlpackage into " + ane.string(),
                       "Compiled Cohere package ready at " + ane.string(),
                       "Reusing compiled Cohere model at " + ane.string(),
                       "Compiling Cohere package cohere_encoder.mlpackage into " + gpu,
                       "Compiled Cohere package ready at " + gpu,
                       "Reusing compiled Cohere model at " + ane.string(),
                       "Compiling Cohere package cohere_encoder.mlpackage into " + changed,
                       "Compiled Cohere package ready at " + changed,
                   }));
  // Entry 2 is the first reuse, which is logged at debug; entry 0 starts a compile, which is
  // logged at info.
  EXPECT_EQ(entries[2].type, LogSink::Type::debug);
  EXPECT_EQ(entries[0].type, LogSink::Type::info);
  EXPECT_EQ(stderrCapture.finish(), "");
}

TEST_F(CohereModelsTests, ProcessesShareTheCompileLock) {
  const fs::path folder = environment_.root() / "bundle";
  const fs::path package = writeModelPackage(folder, fixture::makeBundle().frontend);
  const fs::path root = CohereTranscribeAsrModels::compiledArtifactsDirectory(folder);
  fs::create_directories(root);

  // This process and another: one compiles, the other waits and reuses.
  ScopedLogCapture capture;
  ProcessResult child;
  // The thread lets the child's run overlap with the call below. It writes child through a
  // reference, so child must not be read before join().
  std::thread other([&] { child = runCompileChild("CompiledCohereModels", package, root); });
  CohereTranscribeAsrModels::compiledModelURL(package, root, MLComputeUnits::cpuAndNeuralEngine);
  other.join();
  ASSERT_EQ(child.exitStatus, 0) << child.standardError;
  // Each term is 0 or 1: the child reports its own compile on standard output, this process
  // through its log. A sum of 2 would mean that both compiled, 0 that neither did.
  const int compiles = (child.standardOutput == "compiled=1\n") + capture.sink().contains("Compiling Cohere package");
  EXPECT_EQ(compiles, 1);
  ASSERT_EQ(sortedEntries(root).size(), 1u);

  // A holder killed while it holds the lock of the next name does not block the loader.
  const std::string name = CompiledModelCache::compiledModelName(package, MLComputeUnits::cpuAndGPU);
  {
    // The holder's lifetime ends with this block, before the loader asks for the model. Its lock
    // file stays on disk, so the loader must go by whether the lock is held and not by whether the
    // file exists.
    LockHoldingChild holder(root / (name + ".lock"), environment_.root());
  }
  EXPECT_TRUE(fs::exists(root / (name + ".lock")));
  EXPECT_EQ(CohereTranscribeAsrModels::compiledModelURL(package, root, MLComputeUnits::cpuAndGPU), root / name);
  EXPECT_EQ(sortedEntries(root).size(), 2u);
}

// Bundle loading

TEST_F(CohereModelsTests, LoadsEveryStageWithItsUnits) {
  const fs::path folder = write(fixture::makeBundle());
  // The preset gives the encoder GPU units while frontend, projector and cached decoder get the
  // Neural Engine, so mixing up the encoder with one of them would show below.
  const auto models = CohereTranscribeAsrModels::load(folder, CohereTranscribeComputeConfiguration::aneSmall());
  ASSERT_TRUE(models.frontend && models.encoder && models.decoder && models.crossKVProjector && models.cachedDecoder);
  EXPECT_TRUE(models.computeConfiguration.usesSplitCompute());
  EXPECT_EQ(models.frontend->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.crossKVProjector->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.cachedDecoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models.decoder->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(models.manifest.modelID, "CohereLabs/cohere-transcribe-fixture");
  // One compiled entry per package. The count is taken before the second load, which moves the
  // encoder to other units and so adds another name.
  EXPECT_EQ(sortedEntries(CohereTranscribeAsrModels::compiledArtifactsDirectory(folder)).size(), 5u);

  const auto uniform = CohereTranscribeAsrModels::load(folder, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(uniform.computeConfiguration.usesSplitCompute());
  EXPECT_EQ(uniform.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(CohereTranscribeComputeConfiguration::sequentialGPU().usesSplitCompute());
  // A single stage with different units is enough to count as split.
  EXPECT_TRUE(CohereTranscribeComputeConfiguration(MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::all,
                                                   MLComputeUnits::cpuOnly)
                  .usesSplitCompute());
}

TEST_F(CohereModelsTests, WithoutOptionalStagesThreeModelsLoad) {
  ScopedLogCapture capture;
  // Leaving the two stages out makes them absent from the manifest too, as the flags in the
  // expected log line show, so the loader does not report their packages as missing.
  const fs::path folder = write(fixture::makeBundle({.crossKV = false, .cachedDecoder = false}));
  const auto models = CohereTranscribeAsrModels::load(folder, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(models.frontend && models.encoder && models.decoder);
  EXPECT_FALSE(models.crossKVProjector || models.cachedDecoder);
  EXPECT_EQ(sortedEntries(CohereTranscribeAsrModels::compiledArtifactsDirectory(folder)).size(), 3u);
  EXPECT_TRUE(capture.sink().contains(
      "Loading Cohere manifest [modelID=CohereLabs/cohere-transcribe-fixture, sampleRate=16000, decoderMaxLen=32, "
      "hasCachedDecoder=false, hasCrossKV=false]"));
  // The expected name is computed because it contains the package's fingerprint and cannot be
  // written here as a literal.
  EXPECT_TRUE(capture.sink().contains("Loading Cohere package cohere_encoder.mlpackage from compiled cache " +
                                      (CohereTranscribeAsrModels::compiledArtifactsDirectory(folder) /
                                       CompiledModelCache::compiledModelName(folder / "cohere_encoder.mlpackage",
                                                                             MLComputeUnits::cpuOnly))
                                          .string()));
}

TEST_F(CohereModelsTests, ManifestErrors) {
  const fs::path folder = write(fixture::makeBundle());
  const fs::path manifest = folder / "coreml_manifest.json";
  fs::remove(manifest);
  EXPECT_EQ(loadError(folder), "Cohere manifest not found at " + manifest.string());
  // All packages are still there, yet without a manifest the bundle does not count as present; the
  // fallback below applies to a manifest that exists but cannot be decoded.
  EXPECT_FALSE(CohereTranscribeAsrModels::modelsExist(folder));

  std::ofstream(manifest) << "{\"model_id\": ";
  const std::string error = loadError(folder);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // parser's own text follows after the path.
  EXPECT_EQ(error.rfind("Failed to decode Cohere manifest at " + manifest.string() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  // Unreadable manifests fall back to the legacy list, which the fixture's names satisfy.
  EXPECT_TRUE(CohereTranscribeAsrModels::modelsExist(folder));
  fs::remove_all(folder / "cohere_decoder_cached.mlpackage");
  EXPECT_FALSE(CohereTranscribeAsrModels::modelsExist(folder));

  // A manifest that is not a regular file cannot be read.
  fs::remove(manifest);
  // The path exists, so the expected error is the decoding one and not "manifest not found".
  fs::create_directory(manifest);
  EXPECT_EQ(loadError(folder).rfind("Failed to decode Cohere manifest at ", 0), 0u);
}

TEST_F(CohereModelsTests, PresenceFollowsTheManifest) {
  auto bundle = fixture::makeBundle({.crossKV = false});
  bundle.manifest["frontend"]["package"] = "frontend_v2.mlpackage";
  // Manifest and package have to be renamed together. The usual frontend name is then nowhere in
  // the folder, so a true result must come from reading the manifest rather than from a fixed
  // list.
  bundle.frontend.name = "frontend_v2";
  const fs::path folder = write(bundle);
  EXPECT_TRUE(CohereTranscribeAsrModels::modelsExist(folder));
  fs::remove_all(folder / "cohere_decoder_cached.mlpackage");
  EXPECT_FALSE(CohereTranscribeAsrModels::modelsExist(folder));
  EXPECT_FALSE(CohereTranscribeAsrModels::modelsExist(environment_.root() / "nowhere"));
}

TEST_F(CohereModelsTests, MissingPackagesAndTheirPrecedence) {
  const fs::path folder = write(fixture::makeBundle());
  fs::remove_all(folder / "cohere_encoder.mlpackage");
  EXPECT_EQ(loadError(folder), "Required Cohere CoreML model not found: cohere_encoder.mlpackage");
  EXPECT_FALSE(CohereTranscribeAsrModels::modelsExist(folder));
  // The frontend and decoder loads had ended: their compiled models are in place.
  const auto compiled = sortedEntries(CohereTranscribeAsrModels::compiledArtifactsDirectory(folder));
  // Only prefixes are compared, because the rest of each name is the package's fingerprint.
  for (const char* stem : {"cohere_frontend_cpu_", "cohere_decoder_fullseq_masked_cpu_"}) {
    EXPECT_TRUE(std::any_of(compiled.begin(), compiled.end(), [&](const auto& name) { return name.starts_with(stem); }))
        << stem;
  }
  // A failed load must not leave lock files among the compiled models.
  EXPECT_TRUE(std::none_of(compiled.begin(), compiled.end(), [](const auto& name) { return name.ends_with(".lock"); }));

  // The caller's own loads report first: the cached decoder before the encoder.
  fs::remove_all(folder / "cohere_decoder_cached.mlpackage");
  EXPECT_EQ(loadError(folder), "Required Cohere CoreML model not found: cohere_decoder_cached.mlpackage");
  fs::remove_all(folder / "cohere_cross_kv_projector.mlpackage");
  // All three packages are gone now and the projector is named, so the order of reporting is
  // projector, cached decoder, encoder.
  EXPECT_EQ(loadError(folder), "Required Cohere CoreML model not found: cohere_cross_kv_projector.mlpackage");

  // A name that would lead out of the bundle folder counts as missing.
  auto bundle = fixture::makeBundle();
  // Writes a complete second bundle, so the package that the escaping name points to really
  // exists. The refusal can then come only from the path leaving its folder.
  const fs::path other = write(bundle, "other");
  bundle.manifest["encoder"]["package"] = "../other/cohere_encoder.mlpackage";
  const fs::path escaping = write(bundle, "escaping");
  EXPECT_EQ(loadError(escaping), "Required Cohere CoreML model not found: ../other/cohere_encoder.mlpackage");
  EXPECT_FALSE(CohereTranscribeAsrModels::modelsExist(escaping));
}

TEST_F(CohereModelsTests, ContractChecks) {
  if (sonmark::testing::fixturesAreMLPrograms()) {
    GTEST_SKIP() << "the cases rewrite the packages' model.json, which only the TorchScript form has";
  }
  // change edits a fresh bundle in memory; expected is the message after the common prefix, which
  // the loop adds.
  struct Case {
    const char* name;
    std::function<void(fixture::Bundle&)> change;
    std::string expected;
  };
  // at() throws for an index the fixture does not have, instead of writing past the list.
  const auto renameInput = [](FixtureModel& model, std::size_t index, const std::string& name) {
    model.description.inputs.at(index).name = name;
  };
  const std::vector<Case> cases = {
      {"frontend lacks both inputs",
       [&](auto& b) {
         // Both names are changed so that the message has to list all missing inputs, not just the
         // first.
         renameInput(b.frontend, 0, "pcm");
         renameInput(b.frontend, 1, "pcm_length");
       },
       "frontend is missing manifest-declared inputs: audio, audio_length"},
      {"inputs before outputs",
       [&](auto& b) {
         // Input and output are both broken, but only the input is reported.
         renameInput(b.encoder, 1, "frames");
         b.encoder.description.outputs.at(0).name = "hidden";
       },
       "encoder is missing manifest-declared inputs: feature_length"},
      {"decoder lacks its output", [](auto& b) { b.decoder.description.outputs.at(0).name = "scores"; },
       "decoder is missing manifest-declared outputs: logits"},
      {"frontend audio length",
       [](auto& b) { b.frontend.description.inputs.at(0) = arrayFeature("audio", MLMultiArrayDataType::float32, {1, 8000}); },
       "frontend feature 'audio' has shape [1, 8000], expected [1, 16000]"},
      {"frontend audio of another rank",
       [](auto& b) { b.frontend.description.inputs.at(0) = arrayFeature("audio", MLMultiArrayDataType::float32, {16000}); },
       "frontend feature 'audio' has shape [16000], expected [1, 16000]"},
      {"length not a multi-array", [](auto& b) { b.frontend.description.inputs.at(1) = int64Feature("audio_length"); },
       "frontend feature 'audio_length' is not a constrained MLMultiArray"},
      {"decoder ids of another length",
       [](auto& b) { b.decoder.description.inputs.at(1) = arrayFeature("input_ids", MLMultiArrayDataType::int32, {1, 448}); },
       "decoder feature 'input_ids' has shape [1, 448], expected [1, 32]"},
      {"decoder mask of another length",
       [](auto& b) {
         // Still 32 elements, but in one dimension: the shape has to match in rank as well as in
         // size.
         b.decoder.description.inputs.at(2) = arrayFeature("decoder_attention_mask", MLMultiArrayDataType::int32, {32});
       },
       "decoder feature 'decoder_attention_mask' has shape [32], expected [1, 32]"},
      {"projector lacks an output", [](auto& b) { b.projector.description.outputs.pop_back(); },
       "cross-kv projector is missing manifest-declared outputs: cross_v"},
      {"cached decoder lacks inputs",
       [&](auto& b) {
         renameInput(b.cached, 3, "k");
         renameInput(b.cached, 5, "position");
       },
       "cached decoder is missing manifest-declared inputs: cache_k, step"},
      {"a double cache output", [](auto& b) { b.cached.description.outputs.at(1) = doubleFeature("cache_k_out"); },
       "cached decoder output 'cache_k_out' cannot be used with MLMultiArray output backing"},
      {"logits without dimensions",
       [](auto& b) { b.cached.description.outputs.at(0) = arrayFeature("logits", MLMultiArrayDataType::float32, {}); },
       "cached decoder output 'logits' cannot be used with MLMultiArray output backing"},
      {"logits output named but absent",
       [](auto& b) { b.manifest["decoder_cached"]["logits_output"] = "next_logits"; },
       "cached decoder output 'next_logits' is missing from the model description"},
      {"cache output named but absent",
       [](auto& b) { b.manifest["decoder_cached"]["cache_v_output"] = "v_out"; },
       "cached decoder output 'v_out' is missing from the model description"},
      // Lists shorter than the positions read, and sizes the decoders cannot use.
      {"frontend with one input", [](auto& b) { b.manifest["frontend"]["inputs"] = {"audio"}; },
       "frontend lists 1 input, at least 2 are needed"},
      {"encoder with one output", [](auto& b) { b.manifest["encoder"]["outputs"] = {"encoder_hidden_states"}; },
       "encoder lists 1 output, at least 2 are needed"},
      {"decoder with three inputs",
       [](auto& b) { b.manifest["decoder"]["inputs"] = {"encoder_hidden_states", "input_ids", "decoder_attention_mask"}; },
       "decoder lists 3 inputs, at least 4 are needed"},
      {"decoder without outputs", [](auto& b) { b.manifest["decoder"]["outputs"] = nlohmann::json::array(); },
       "decoder lists no outputs, at least 1 is needed"},
      {"decoder_max_len 0", [](auto& b) { b.manifest["decoder_max_len"] = 0; },
       "decoder_max_len is 0, it must be at least 1"},
      {"no heads", [](auto& b) { b.manifest["decoder_cached"]["num_heads"] = 0; },
       "cached decoder num_heads is 0, it must be at least 1"},
  };
  // Each case copies one written bundle and rewrites only the descriptions and the manifest.
  const fs::path base = write(fixture::makeBundle(), "base");
  // Numbers the folders, so each case has its own bundle and with it its own cache root; nothing
  // compiled for one case is reused by another.
  int index = 0;
  for (const auto& c : cases) {
    auto bundle = fixture::makeBundle();
    c.change(bundle);
    const fs::path folder = environment_.root() / ("case" + std::to_string(index++));
    fs::copy(base, folder, fs::copy_options::recursive);
    // All five descriptions are written, whichever one the case changed, so a row need not say
    // which model it touches.
    for (const auto* model : {&bundle.frontend, &bundle.encoder, &bundle.decoder, &bundle.projector, &bundle.cached}) {
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before loadError reads it.
      std::ofstream(folder / (model->name + ".mlpackage") / "model.json") << serializeModelDescription(model->description);
    }
    std::ofstream(folder / "coreml_manifest.json") << bundle.manifest.dump();
    // The whole message is compared, so a case that trips a different check first fails here.
    EXPECT_EQ(loadError(folder), "Invalid Cohere model contract: " + c.expected) << c.name;
  }
}
