#include <gtest/gtest.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/LoweredProgramCache.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/MLProgram/MLProgramConversion.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
namespace fs = std::filesystem;

namespace {

// Two linear layers and a layer norm on x [1, 6, 16]; the seed picks the weights.
FixtureModel layersModel(int seed) {
  torch::manual_seed(seed);
  FixtureModel model;
  model.name = "Layers";
  model.parameters = {{"w_up", torch::randn({32, 16}) * 0.3}, {"b_up", torch::randn({32})},
                      {"w_down", torch::randn({16, 32}) * 0.3}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    h = torch.relu(torch.linear(x, self.w_up, self.b_up))
    return {"y": torch.layer_norm(x + torch.linear(h, self.w_down), [16])}
)";
  model.description.inputs = {arrayFeature("x", MLMultiArrayDataType::float32, {1, 6, 16})};
  model.description.outputs = {arrayFeature("y", MLMultiArrayDataType::float32, {1, 6, 16})};
  return model;
}

std::vector<float> predict(const fs::path& bundle) {
  const auto model = MLModel::load(bundle);
  auto x = MLMultiArray::make({1, 6, 16}, MLMultiArrayDataType::float32);
  for (std::size_t i = 0; i < x->count(); ++i) x->setFloat(i, static_cast<float>(i % 7) * 0.25f - 0.75f);
  const auto y = model->prediction(MLDictionaryFeatureProvider({{"x", x}}))->multiArray("y");
  return {y->float32Pointer(), y->float32Pointer() + y->count()};
}

std::vector<fs::path> entries() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(loweredProgramCacheFolder(), ec); !ec && it != fs::directory_iterator(); ++it) {
    files.push_back(it->path());
  }
  return files;
}

std::string bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
  const char* name;
  // Done to the bundle and its entry between the first load and the second.
  std::function<void(const fs::path& bundle, const fs::path& entry)> change;
  // Whether the second load reads the entry the first one wrote.
  bool entryRead;
  bool bundleChanged = false;
};

TEST(LoweredProgramCacheTest, ASecondLoadReadsTheEntryOnlyWhileItHoldsTheBundleWhole) {
  const auto rewriteByte = [](const fs::path& entry, std::uintmax_t offset) {
    std::fstream file(entry, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(file.get() ^ 0x5a);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(byte);
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, true},
      {"weights rewritten",
       [](const fs::path& bundle, const fs::path&) {
         fs::remove_all(bundle);
         writeMLProgramBundle(bundle.parent_path(), layersModel(8));
       },
       false, true},
      {"entry truncated", [](const fs::path&, const fs::path& entry) { fs::resize_file(entry, fs::file_size(entry) / 2); },
       false},
      // A byte of a weight in the middle of the archive, and one of the trailer's key.
      {"archive byte changed", [&](const fs::path&, const fs::path& entry) { rewriteByte(entry, fs::file_size(entry) / 2); },
       false},
      // What a crash between writing and flushing leaves: a block of zeros where a weight was.
      {"archive block zeroed",
       [](const fs::path&, const fs::path& entry) {
         std::fstream file(entry, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(static_cast<std::streamoff>(fs::file_size(entry) / 2));
         file.write(std::string(256, '\0').data(), 256);
       },
       false},
      {"trailer byte changed", [&](const fs::path&, const fs::path& entry) { rewriteByte(entry, fs::file_size(entry) - 200); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTestEnvironment environment;
    TemporaryDirectory folder;
    const fs::path bundle = writeMLProgramBundle(folder.path(), layersModel(7));
    const auto first = predict(bundle);
    auto stored = entries();
    ASSERT_EQ(stored.size(), 1u);
    c.change(bundle, stored[0]);
    const std::string before = bytes(stored[0]);

    const auto second = predict(bundle);
    if (c.bundleChanged) {
      const auto expected = predict(writeTorchScriptBundle(folder.path() / "reference", layersModel(8)));
      ASSERT_EQ(second.size(), expected.size());
      for (std::size_t i = 0; i < second.size(); ++i) EXPECT_NEAR(second[i], expected[i], 1e-5f) << i;
      // The rewritten bundle has an entry of its own beside the earlier one.
      EXPECT_EQ(entries().size(), 2u);
      continue;
    }
    EXPECT_EQ(second, first);
    stored = entries();
    ASSERT_EQ(stored.size(), 1u);
    // An entry read stays as it was; a damaged one is written anew, and then read.
    EXPECT_EQ(bytes(stored[0]) == before, c.entryRead);
    const std::string rewritten = bytes(stored[0]);
    EXPECT_EQ(predict(bundle), first);
    EXPECT_EQ(bytes(stored[0]), rewritten);
  }
}

TEST(LoweredProgramCacheTest, LoadsWhereNoEntryCanBeWritten) {
  ScopedTestEnvironment environment;
  TemporaryDirectory folder;
  // A file where the cache's folder would be: nothing can be written beneath it.
  fs::create_directories(loweredProgramCacheFolder().parent_path());
  std::ofstream(loweredProgramCacheFolder()) << "in the way";
  const fs::path bundle = writeMLProgramBundle(folder.path(), layersModel(7));
  const auto first = predict(bundle);
  EXPECT_EQ(predict(bundle), first);
  EXPECT_TRUE(fs::is_regular_file(loweredProgramCacheFolder()));
}

TEST(LoweredProgramCacheTest, LoadsAtOnceShareOneEntry) {
  ScopedTestEnvironment environment;
  TemporaryDirectory folder;
  const fs::path bundle = writeMLProgramBundle(folder.path(), layersModel(7));
  const auto expected = predict(bundle);
  fs::remove_all(loweredProgramCacheFolder());
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = predict(bundle); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
  const auto stored = entries();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].extension(), ".lowered");
}

}  // namespace
