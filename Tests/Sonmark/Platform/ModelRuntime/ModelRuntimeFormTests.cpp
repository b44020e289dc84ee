/*
 * Covers how a loaded model comes to run in one of two forms, oneDNN or frozen, and that both
 * compute what the original module computes. Most tests write a small model as a bundle and load
 * it under hooks that fake the timings and the number of busy threads, then read the recorded
 * choices and the cache file. Others call the graph pass directly and inspect the graph it leaves.
 * A choice outlives its load in the cache, so the order of loads matters within a test, and cases
 * that must not see each other's choices get a fresh ScopedTestEnvironment.
 */
#include <gtest/gtest.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/SingleRowProducts.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/ModelRuntimeForm.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
namespace fs = std::filesystem;

namespace {

// A transformer block in small: x [1, 24, 32] through two feed-forward linear layers, an
// attention product and a layer without bias; 5120 weights.
FixtureModel blockModel(std::vector<int64_t> shape = {1, 24, 32}) {
  // Seeding on each call gives the same weights each time, whatever shape is asked for.
  torch::manual_seed(50);
  FixtureModel model;
  model.name = "Block";
  model.parameters = {{"w_up", torch::randn({64, 32}) * 0.2},
                      {"b_up", torch::randn({64})},
                      {"w_down", torch::randn({32, 64}) * 0.2},
                      {"b_down", torch::randn({32})},
                      {"w_out", torch::randn({32, 32}) * 0.2}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    x = x + torch.linear(torch.relu(torch.linear(x, self.w_up, self.b_up)), self.w_down, self.b_down)
    scores = torch.softmax(torch.matmul(x, x.transpose(-1, -2)) * 0.1, -1)
    return {"y": torch.linear(torch.layer_norm(torch.matmul(scores, x), [32]), self.w_out)}
)";
  // The last dimension has to be 32 to fit the weights and the layer norm, and the rank at least 2
  // for the transpose. The rest is free, which lets tests pass {24, 32} or {1, 1, 32}.
  model.description.inputs = {arrayFeature("x", MLMultiArrayDataType::float32, shape)};
  model.description.outputs = {arrayFeature("y", MLMultiArrayDataType::float32, shape)};
  return model;
}

// One call of the chosen hook: the form that was kept, and whether it was measured, cached, picked
// under load or not measured.
struct Choice {
  ModelRuntimeForm form;
  ModelRuntimeFormSource source;
};

// Hooks that consider every model, fake the timings (oneDNN takes `oneDnnSeconds`, frozen 1 s)
// and the load (`busyThreads`), and record each choice and timed run.
struct Recorder {
  std::vector<Choice> choices;
  int timedRuns = 0;
  // Half the frozen form's fixed second, so oneDNN wins unless a test sets a higher figure.
  double oneDnnSeconds = 0.5;
  int busyThreads = 0;

  // The lambdas hold a pointer to this recorder, which therefore has to outlive the scope that
  // installs them. They read the fields when called, so a test may change the timings or the load
  // between two loads.
  ModelRuntimeFormHooks hooks() {
    ModelRuntimeFormHooks hooks;
    // Zero lifts the size threshold; with the built-in one a block of 5120 weights would not be
    // considered at all.
    hooks.minimumWeights = 0;
    hooks.busyThreads = [this] { return busyThreads; };
    // The second argument is ignored, so the choice does not depend on the speed of the machine.
    hooks.timing = [this](ModelRuntimeForm form, double) {
      ++timedRuns;
      return form == ModelRuntimeForm::oneDnn ? oneDnnSeconds : 1.0;
    };
    hooks.chosen = [this](const std::string&, ModelRuntimeForm form, ModelRuntimeFormSource source) {
      choices.push_back({form, source});
    };
    return hooks;
  }
};

// The ASSERT keeps the index in range for the two reads after it. It returns from this helper
// only, so the calling test goes on after a failure.
void expectChoice(const Recorder& recorder, std::size_t index, ModelRuntimeForm form, ModelRuntimeFormSource source) {
  ASSERT_GT(recorder.choices.size(), index);
  EXPECT_EQ(recorder.choices[index].form, form) << index;
  EXPECT_EQ(recorder.choices[index].source, source) << index;
}

at::Tensor predict(const MLModel& model, const at::Tensor& input) {
  auto array = MLMultiArray::make(std::vector<int64_t>(input.sizes().begin(), input.sizes().end()),
                                  MLMultiArrayDataType::float32);
  // contiguous() puts the values in row order for the plain copy, and its temporary lives until
  // the statement ends. The input has to be float32.
  std::memcpy(array->dataPointer(), input.contiguous().data_ptr<float>(), input.numel() * sizeof(float));
  const auto result = model.prediction(MLDictionaryFeatureProvider({{"x", array}}))->multiArray("y");
  // from_blob only borrows the result's memory, which is not kept past this function, so clone
  // takes a copy. Passing the strides reads the array correctly even where its rows are not
  // adjacent.
  return torch::from_blob(result->dataPointer(), result->shape(), result->strides()).clone();
}

// The norm of the difference over the norm of the expected values, in double so that the
// comparison itself adds no float rounding. The expected tensor must not be all zeros.
double relativeError(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual.to(at::kDouble) - expected.to(at::kDouble)).norm().item<double>() /
         expected.to(at::kDouble).norm().item<double>();
}

// Gives each test its own environment, bundle folder and recorder, and a load that runs under the
// recorder's hooks.
class ModelRuntimeFormTest : public ::testing::Test {
 protected:
  ScopedTestEnvironment environment;
  TemporaryDirectory folder;
  Recorder recorder;

  std::shared_ptr<MLModel> load(const fs::path& bundle) {
    // The hooks are installed for the load alone and are gone when it returns; predictions made
    // afterwards run without them.
    const ScopedModelRuntimeFormHooks scope(recorder.hooks());
    return MLModel::load(bundle);
  }
};

TEST_F(ModelRuntimeFormTest, BothFormsComputeWhatTheModuleComputes) {
  // Several rows of rank 3 and 2, and one row, which runs as a matrix-vector product.
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1, 24, 32}, {24, 32}, {1, 1, 32}}) {
    // Rank times 100 plus the number of rows: the three shapes show up as 324, 224 and 301.
    SCOPED_TRACE(shape.size() * 100 + shape[shape.size() - 2]);
    const FixtureModel model = blockModel(shape);
    torch::jit::Module original = buildModule(model);
    const at::Tensor input = torch::randn(shape);
    at::Tensor expected;
    {
      // The reference comes from running the module directly, without a bundle or a choice of
      // form.
      c10::InferenceMode guard;
      c10::Dict<std::string, at::Tensor> inputs;
      inputs.insert("x", input);
      expected = original.forward({inputs}).toGenericDict().at("y").toTensor().clone();
    }
    std::map<ModelRuntimeForm, at::Tensor> outputs;
    for (const auto form : {ModelRuntimeForm::oneDnn, ModelRuntimeForm::frozen}) {
      // Without a fresh environment the second form could be answered from the choice stored for
      // the first.
      const ScopedTestEnvironment fresh;
      // Against the frozen form's 1 s, 0.5 makes oneDNN win and 2.0 makes it lose, so each form is
      // forced in turn.
      recorder.oneDnnSeconds = form == ModelRuntimeForm::oneDnn ? 0.5 : 2.0;
      const auto loaded = load(writeModelBundle(folder.path(), model));
      ASSERT_FALSE(recorder.choices.empty());
      // Shows that the intended form was really loaded; otherwise the comparison could test the
      // same form twice.
      EXPECT_EQ(recorder.choices.back().form, form);
      outputs[form] = predict(*loaded, input);
      ASSERT_EQ(outputs[form].sizes(), expected.sizes());
      EXPECT_LE(relativeError(outputs[form], expected), 1e-5) << modelRuntimeFormName(form);
    }
    EXPECT_LE(relativeError(outputs[ModelRuntimeForm::oneDnn], outputs[ModelRuntimeForm::frozen]), 1e-5);
  }
}

// The three layers and both products of activations go to oneDNN, which takes along the relu,
// the residual sum and the scale of the scores.
TEST_F(ModelRuntimeFormTest, ThePassRoutesLayersAndProductsWithTheirEpilogues) {
  torch::jit::Module module = buildModule(blockModel());
  // freeze accepts a module only in eval mode. It turns the weights into constants of the graph,
  // where the pass can find them.
  module.eval();
  module = torch::jit::freeze(module);
  auto graph = module.get_method("forward").graph();
  // The weights of w_up, w_down and w_out, 5120 in all. After routing the count is 0, since no
  // plain linear layer is left to be counted.
  EXPECT_EQ(oneDnnLinearWeights(*graph), 64 * 32 * 2 + 32 * 32);
  EXPECT_EQ(routeLinearsThroughOneDnn(*graph), 5);
  EXPECT_EQ(oneDnnLinearWeights(*graph), 0);
  const std::string text = graph->toString();
  for (const char* gone : {"aten::linear", "aten::matmul", "aten::relu", "aten::add", "aten::mul"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in " << text;
  }
  EXPECT_NE(text.find("sonmark::matmul_onednn"), std::string::npos) << text;
}

// Chained residual blocks, whose sums fuse in the same round (with a relu and a SiLU), and a layer
// whose sum comes after a write to what the layer reads, which must not move past it: the oneDNN
// form still computes what the module computes.
TEST_F(ModelRuntimeFormTest, EpiloguesKeepTheOrderOfWrites) {
  torch::manual_seed(52);
  FixtureModel model = blockModel();
  // h has to be computed from b as it was before add_, and the final sum has to read b after it.
  // Where b holds 2, the layer must see 2 and the sum must add 3; fusing the sum into the layer
  // would force both to read b at the same moment.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"] * 1.0
    a = x + 0.5 * torch.linear(torch.relu(torch.linear(x, self.w_up, self.b_up)), self.w_down, self.b_down)
    b = a + torch.silu(torch.linear(a, self.w_out))
    h = torch.relu(torch.linear(b, self.w_out))
    b.add_(1.0)
    return {"y": h + b}
)";
  torch::jit::Module module = buildModule(model);
  module.eval();
  // freeze returns a new module, so `module` stays unrouted and can give the reference result
  // below.
  torch::jit::Module frozen = torch::jit::freeze(module);
  routeLinearsThroughOneDnn(*frozen.get_method("forward").graph());
  const std::string text = frozen.get_method("forward").graph()->toString();
  EXPECT_EQ(text.find("aten::relu"), std::string::npos) << text;
  EXPECT_EQ(text.find("aten::silu"), std::string::npos) << text;
  // The parenthesis matters: without it the search would also match aten::add_, the write itself,
  // and pass even if the sum had been fused.
  EXPECT_NE(text.find("aten::add("), std::string::npos) << "the sum after the write stays: " << text;

  const at::Tensor input = torch::randn({1, 24, 32});
  at::Tensor expected;
  {
    c10::InferenceMode guard;
    c10::Dict<std::string, at::Tensor> inputs;
    inputs.insert("x", input);
    expected = module.forward({inputs}).toGenericDict().at("y").toTensor().clone();
  }
  recorder.oneDnnSeconds = 0.5;
  const auto loaded = load(writeModelBundle(folder.path(), model));
  ASSERT_FALSE(recorder.choices.empty());
  EXPECT_EQ(recorder.choices.back().form, ModelRuntimeForm::oneDnn);
  EXPECT_LE(relativeError(predict(*loaded, input), expected), 1e-5);
}

// A weight two layers share is packed once; a dense weight stays only where something else
// reads it.
TEST_F(ModelRuntimeFormTest, ThePassPacksEachConstantWeightOnce) {
  torch::manual_seed(51);
  FixtureModel model;
  model.name = "Shared";
  model.parameters = {{"w", torch::randn({16, 16})}, {"v", torch::randn({16, 16})}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["x"]
    y = torch.linear(torch.linear(x, self.w), self.w) + torch.linear(x, self.v) + torch.matmul(x, self.w)
    return {"y": y}
)";
  torch::jit::Module module = buildModule(model);
  module.eval();
  module = torch::jit::freeze(module);
  auto graph = module.get_method("forward").graph();
  // Only the three linear layers are counted. The matmul by the constant w is not routed, which is
  // why w is still needed in its dense form.
  ASSERT_EQ(routeLinearsThroughOneDnn(*graph), 3);
  int packedLayers = 0;
  int denseWeights = 0;
  int packedWeights = 0;
  for (torch::jit::Node* node : graph->nodes()) {
    if (node->kind() == c10::Symbol::fromQualString("sonmark::linear_onednn_packed")) ++packedLayers;
    // Leaves only tensor constants, such as weights and not numbers or flags. Rank then tells them
    // apart: a dense weight has two dimensions, a packed one has one.
    if (node->kind() != c10::prim::Constant || !node->output()->type()->isSubtypeOf(*c10::TensorType::get())) continue;
    const at::Tensor constant = torch::jit::toIValue(node->output())->toTensor();
    if (constant.dim() == 2) ++denseWeights;
    if (constant.dim() == 1) ++packedWeights;
  }
  EXPECT_EQ(packedLayers, 3);
  // Three layers but two packed weights: w serves two of the layers and v the third.
  EXPECT_EQ(packedWeights, 2);
  EXPECT_EQ(denseWeights, 1) << *graph;  // w, which the matrix product reads
}

// Inference optimisation unrolls a loop over layers that share their weights and gives every
// layer copies of them (eight layers: some 700 MB for 50 MB of weights); a loaded model holds
// them once, in either form.
TEST_F(ModelRuntimeFormTest, LayersThatShareWeightsHoldThemOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory";
#else
  // The second field of statm is the resident size in pages, hence the multiplication by the page
  // size.
  const auto residentBytes = [] {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
  };
  // Both forms load this same bundle, so only the fresh environment in the loop keeps the second
  // from taking the first one's cached choice.
  const fs::path bundle = writeModelBundle(folder.path(), parakeet::encoderStackFixture(8));
  for (const auto form : {ModelRuntimeForm::oneDnn, ModelRuntimeForm::frozen}) {
    const ScopedTestEnvironment fresh;
    recorder.oneDnnSeconds = form == ModelRuntimeForm::oneDnn ? 0.5 : 2.0;
    const long before = residentBytes();
    const auto loaded = load(bundle);
    EXPECT_EQ(recorder.choices.back().form, form);
    // Read while `loaded` is still alive, so what the model holds is counted. The bound of 300 MiB
    // lies well above one copy of the weights and well below eight unrolled layers with copies of
    // their own.
    EXPECT_LT(residentBytes() - before, 300L << 20) << modelRuntimeFormName(form);
  }
#endif
}

TEST_F(ModelRuntimeFormTest, TheFasterFormIsKeptAndRemembered) {
  // The last row is a tie at 1 s each, and a tie keeps the frozen form.
  const struct {
    double oneDnnSeconds;
    ModelRuntimeForm kept;
  } cases[] = {{0.5, ModelRuntimeForm::oneDnn}, {2.0, ModelRuntimeForm::frozen}, {1.0, ModelRuntimeForm::frozen}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.oneDnnSeconds);
    const ScopedTestEnvironment fresh;
    // Empties the choices and the run count, so that indices 0 and 1 and the count of 6 hold for
    // every row.
    recorder = Recorder{};
    recorder.oneDnnSeconds = row.oneDnnSeconds;
    const fs::path bundle = writeModelBundle(folder.path(), blockModel());
    load(bundle);
    expectChoice(recorder, 0, row.kept, ModelRuntimeFormSource::measured);
    // Three rounds of the two forms.
    EXPECT_EQ(recorder.timedRuns, 6);
    // A later load takes the remembered form without running either.
    recorder.oneDnnSeconds = 3.0 - row.oneDnnSeconds;
    // In the first row oneDNN now takes 2.5 s instead of 0.5 s, so a new measurement would pick
    // the frozen form. The unchanged run count shows that there was none.
    const int timed = recorder.timedRuns;
    const auto model = load(bundle);
    expectChoice(recorder, 1, row.kept, ModelRuntimeFormSource::cached);
    EXPECT_EQ(recorder.timedRuns, timed);
    EXPECT_EQ(predict(*model, torch::ones({1, 24, 32})).sizes(), (std::vector<int64_t>{1, 24, 32}));
  }
}

TEST_F(ModelRuntimeFormTest, OneDisturbedRoundDoesNotDecide) {
  // Each form's runs in turn: the first builds its plan, one of the others is slowed by other work.
  const struct {
    const char* name;
    std::vector<double> oneDnn;
    std::vector<double> frozen;
    ModelRuntimeForm kept;
  } cases[] = {
      {"oneDNN slowed in the second round", {3.0, 2.0, 0.5}, {1.5, 1.0, 1.0}, ModelRuntimeForm::oneDnn},
      {"oneDNN slowed in the third round", {3.0, 0.5, 2.0}, {1.5, 1.0, 1.0}, ModelRuntimeForm::oneDnn},
      {"frozen slowed in the second round", {3.0, 1.0, 1.0}, {1.5, 3.0, 0.5}, ModelRuntimeForm::frozen},
  };
  // The expected forms fit a comparison of each form's fastest run, not its average. In the first
  // case the later runs are 2.0 and 0.5 against 1.0 and 1.0: the average of 1.25 would lose, the
  // best of 0.5 wins. In the last case the frozen form wins in the same way, 0.5 against 1.0.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const ScopedTestEnvironment fresh;
    recorder = Recorder{};
    std::map<ModelRuntimeForm, std::size_t> runs;
    ModelRuntimeFormHooks hooks = recorder.hooks();
    hooks.timing = [&](ModelRuntimeForm form, double) {
      const auto& seconds = form == ModelRuntimeForm::oneDnn ? row.oneDnn : row.frozen;
      // Counts the runs of each form from 0; at() throws if a form is run a fourth time.
      return seconds.at(runs[form]++);
    };
    // Installed here and not through load(), which would put the recorder's constant timings back
    // in place.
    const ScopedModelRuntimeFormHooks scope(hooks);
    MLModel::load(writeModelBundle(folder.path(), blockModel()));
    expectChoice(recorder, 0, row.kept, ModelRuntimeFormSource::measured);
  }
}

TEST_F(ModelRuntimeFormTest, AChoiceMadeUnderLoadIsMeasuredAgainUnderLess) {
  if (availableCores() < 2) GTEST_SKIP() << "needs two cores";
  // Of a budget of two threads, one busy elsewhere still leaves the forms a team to time, two
  // do not. Timed, the frozen form is the faster.
  const ScopedIntraOpThreads threads(2);
  recorder.oneDnnSeconds = 2.0;
  const fs::path bundle = writeModelBundle(folder.path(), blockModel());
  // The steps share one cache entry, so each depends on the one before. An entry made with busy
  // threads serves later loads that find as many or more, and is measured again when fewer are
  // busy: busy=2 gives way at 1, and busy=1 gives way at 0. The entry without a busy count then
  // stays, even when two are busy again.
  const struct {
    int busyThreads;
    ModelRuntimeForm form;
    ModelRuntimeFormSource source;
    const char* stored;  // what the entry records after the load
  } steps[] = {
      {2, ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::underLoad, " busy=2"},
      {2, ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::cached, " busy=2"},
      {1, ModelRuntimeForm::frozen, ModelRuntimeFormSource::measured, " busy=1"},
      {2, ModelRuntimeForm::frozen, ModelRuntimeFormSource::cached, " busy=1"},
      {1, ModelRuntimeForm::frozen, ModelRuntimeFormSource::cached, " busy=1"},
      {0, ModelRuntimeForm::frozen, ModelRuntimeFormSource::measured, ""},
      {2, ModelRuntimeForm::frozen, ModelRuntimeFormSource::cached, ""},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    recorder.busyThreads = steps[i].busyThreads;
    const int timed = recorder.timedRuns;
    load(bundle);
    expectChoice(recorder, i, steps[i].form, steps[i].source);
    // Only a measured choice runs the forms; one made under load or taken from the cache must
    // leave the count as it was.
    EXPECT_EQ(recorder.timedRuns > timed, steps[i].source == ModelRuntimeFormSource::measured);
    std::ifstream in(modelRuntimeFormCacheFile());
    std::string line;
    std::getline(in, line);
    // Skips the key of 64 characters, a space and the form's name, which has six letters for
    // onednn and frozen alike. A line ending in "onednn busy=2" leaves " busy=2". The min keeps
    // substr from throwing when the line is short or empty.
    EXPECT_EQ(line.substr(std::min(line.size(), std::size_t{64} + 1 + 6)), steps[i].stored) << line;
  }
}

TEST_F(ModelRuntimeFormTest, UnderLoadTheRowsOfTheProductsChooseTheForm) {
  // Both busy threads of a budget of two leave nothing to time the forms with.
  const ScopedIntraOpThreads threads(2);
  recorder.busyThreads = 2;
  // With nothing timed, the shape decides: a single row goes to the frozen form, 24 rows to
  // oneDNN.
  const struct {
    std::vector<int64_t> shape;
    ModelRuntimeForm form;
  } cases[] = {{{1, 1, 32}, ModelRuntimeForm::frozen}, {{1, 24, 32}, ModelRuntimeForm::oneDnn}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.shape[1]);
    const ScopedTestEnvironment fresh;
    // Clears the choices but not the run count, which is summed over both shapes for the check at
    // the end.
    recorder.choices.clear();
    const fs::path bundle = writeModelBundle(folder.path(), blockModel(row.shape));
    const auto model = load(bundle);
    expectChoice(recorder, 0, row.form, ModelRuntimeFormSource::underLoad);
    EXPECT_EQ(predict(*model, torch::ones(row.shape)).sizes(), row.shape);
    // Recorded as made under load: a lighter one measures again, where the timings favour oneDNN.
    recorder.busyThreads = 0;
    load(bundle);
    expectChoice(recorder, 1, ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::measured);
    recorder.busyThreads = 2;
  }
  // Six runs for each shape, all from the lighter loads; the loads under load added none.
  EXPECT_EQ(recorder.timedRuns, 12);
}

TEST_F(ModelRuntimeFormTest, AnotherThreadCountOrAChangedFileMeasuresAgain) {
  const fs::path bundle = writeModelBundle(folder.path(), blockModel());
  {
    const ScopedIntraOpThreads threads(1);
    load(bundle);
    load(bundle);
  }
  {
    const ScopedIntraOpThreads threads(2);
    load(bundle);
  }
  {
    const ScopedIntraOpThreads threads(1);
    load(bundle);
    // Only the file's time changes, not its bytes, and that is enough to make the stored choice
    // void.
    setModificationTime(bundle / kModelBundleModuleFile, 1'700'000'000);
    load(bundle);
    load(bundle);
  }
  ASSERT_EQ(recorder.choices.size(), 6u);
  // One thread measures and is then cached, and two threads measure anew. Back at one thread the
  // first choice is still found, so the entry for two threads did not replace it. The touched file
  // is measured once more and cached again.
  const ModelRuntimeFormSource expected[] = {ModelRuntimeFormSource::measured, ModelRuntimeFormSource::cached,
                                             ModelRuntimeFormSource::measured, ModelRuntimeFormSource::cached,
                                             ModelRuntimeFormSource::measured, ModelRuntimeFormSource::cached};
  for (std::size_t i = 0; i < 6; ++i) expectChoice(recorder, i, ModelRuntimeForm::oneDnn, expected[i]);
}

TEST_F(ModelRuntimeFormTest, AnUnreadableCacheIsMeasuredAgainAndRewritten) {
  const fs::path bundle = writeModelBundle(folder.path(), blockModel());
  load(bundle);
  const fs::path cache = modelRuntimeFormCacheFile();
  std::string entry;
  {
    std::ifstream in(cache);
    std::getline(in, entry);
  }
  // A key of 64 characters, a space and the form's name. No busy count follows, because the
  // recorder reports no busy threads.
  ASSERT_EQ(entry.size(), 64u + 1 + std::string("onednn").size()) << entry;
  const std::string key = entry.substr(0, 64);
  // None of these contents may be taken as an entry. Several are a single character away from a
  // valid line, such as the count 03 with its leading zero. The oversized file even ends in a
  // valid line, and still has to be measured again.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", "\x01\x02 not a cache\n"},
      {"unknown form", key + " gpu\n"},
      {"short key", key.substr(1) + " onednn\n"},
      {"no separator", key + "onednn\n"},
      {"no busy count", key + " onednn busy=\n"},
      {"busy count not a number", key + " onednn busy=x\n"},
      {"busy count padded", key + " onednn busy=03\n"},
      {"more after the busy count", key + " onednn busy=3 more\n"},
      {"another field", key + " onednn idle=3\n"},
      {"oversized", std::string(70 * 1024, 'x') + "\n" + key + " onednn\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    {
      std::ofstream out(cache, std::ios::binary | std::ios::trunc);
      out << row.content;
    }
    recorder.choices.clear();
    load(bundle);
    load(bundle);
    expectChoice(recorder, 0, ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::measured);
    expectChoice(recorder, 1, ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::cached);
    std::ifstream in(cache);
    std::string line;
    std::getline(in, line);
    // The first line has to be the good entry again, so the bad content was replaced and not
    // merely added to.
    EXPECT_EQ(line, entry);
  }
  // A folder standing at the cache file: measured at each load, and nothing breaks.
  fs::remove(cache);
  fs::create_directories(cache);
  // With a folder in the way no choice can be stored, so the second load is expected to measure
  // just like the first.
  recorder.choices.clear();
  EXPECT_EQ(predict(*load(bundle), torch::ones({1, 24, 32})).size(2), 32);
  load(bundle);
  expectChoice(recorder, 0, ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::measured);
  expectChoice(recorder, 1, ModelRuntimeForm::oneDnn, ModelRuntimeFormSource::measured);
}

TEST_F(ModelRuntimeFormTest, ModelsThatCannotBeMeasuredKeepTheFrozenForm) {
  // Fails on the warm-up's zero count; runs on any other.
  FixtureModel failing = blockModel();
  failing.name = "Failing";
  failing.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    assert int(inputs["n"][0]) != 0, "no frames"
    return {"y": torch.linear(inputs["x"], self.w_out)}
)";
  failing.description.inputs.push_back(arrayFeature("n", MLMultiArrayDataType::int32, {1}));
  const fs::path bundle = writeModelBundle(folder.path(), failing);
  // The load has to succeed even though the trial run fails, and the model must then work on the
  // inputs a caller really gives, here with n set to 1.
  const auto model = load(bundle);
  expectChoice(recorder, 0, ModelRuntimeForm::frozen, ModelRuntimeFormSource::notMeasured);
  auto n = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  n->setInt32(0, 1);
  const auto result = model->prediction(MLDictionaryFeatureProvider(
      {{"x", MLMultiArray::make({1, 24, 32}, MLMultiArrayDataType::float32)}, {"n", n}}));
  EXPECT_TRUE(result->multiArray("y"));
  // The failure is remembered like a measurement.
  load(bundle);
  expectChoice(recorder, 1, ModelRuntimeForm::frozen, ModelRuntimeFormSource::cached);

  // A stateful model gets no inputs built: nothing runs, nothing is stored.
  FixtureModel stateful = blockModel();
  stateful.name = "Stateful";
  stateful.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    y = torch.linear(inputs["x"], self.w_out) + inputs["s"]
    return {"y": y, "s": y}
)";
  stateful.description.states = {stateFeature("s", MLMultiArrayDataType::float32, {1, 24, 32})};
  const fs::path statefulBundle = writeModelBundle(folder.path(), stateful);
  load(statefulBundle);
  load(statefulBundle);
  // Indices 2 and 3, because the recorder still holds the two choices of the failing model.
  expectChoice(recorder, 2, ModelRuntimeForm::frozen, ModelRuntimeFormSource::notMeasured);
  expectChoice(recorder, 3, ModelRuntimeForm::frozen, ModelRuntimeFormSource::notMeasured);
  // Holds for all four loads: the timing hook was not called for the failing model either.
  EXPECT_EQ(recorder.timedRuns, 0);
}

TEST_F(ModelRuntimeFormTest, SmallModelsAreNotMeasured) {
  ModelRuntimeFormHooks hooks = recorder.hooks();
  // Without a value the built-in threshold applies again, and the block's 5120 weights fall below
  // it. No choice is reported then and no cache file is written.
  hooks.minimumWeights.reset();
  const ScopedModelRuntimeFormHooks scope(hooks);
  MLModel::load(writeModelBundle(folder.path(), blockModel()));
  EXPECT_TRUE(recorder.choices.empty());
  EXPECT_FALSE(fs::exists(modelRuntimeFormCacheFile()));
}

// Past the threshold the real measurement runs: one 1024 × 1024 layer over 8 rows, a few
// milliseconds a call.
TEST_F(ModelRuntimeFormTest, ALargeLayerIsMeasuredAndRunsInEitherForm) {
  FixtureModel model;
  model.name = "Large";
  // 0.03 is close to 1 over the square root of 1024, so the outputs keep roughly the scale of the
  // inputs.
  model.parameters = {{"w", torch::randn({1024, 1024}) * 0.03}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"y": torch.relu(torch.linear(inputs["x"], self.w))}
)";
  model.description.inputs = {arrayFeature("x", MLMultiArrayDataType::float32, {1, 8, 1024})};
  model.description.outputs = {arrayFeature("y", MLMultiArrayDataType::float32, {1, 8, 1024})};
  std::vector<Choice> choices;
  // Neither the timings nor the threshold are set, so the real ones apply; the layer has 1,048,576
  // weights.
  ModelRuntimeFormHooks hooks;
  hooks.chosen = [&](const std::string&, ModelRuntimeForm form, ModelRuntimeFormSource source) {
    choices.push_back({form, source});
  };
  hooks.busyThreads = [] { return 0; };  // measured whatever else runs on the machine
  const ScopedModelRuntimeFormHooks scope(hooks);
  const auto loaded = MLModel::load(writeModelBundle(folder.path(), model));
  ASSERT_EQ(choices.size(), 1u);
  // Only the source is checked. Which form wins depends on the machine, and the output has to be
  // right with either.
  EXPECT_EQ(choices[0].source, ModelRuntimeFormSource::measured);
  const at::Tensor input = torch::randn({1, 8, 1024});
  // Computed from the fixture's own weight, without the loader, so it is independent of the form
  // that was chosen.
  const at::Tensor expected = torch::relu(torch::linear(input, model.parameters[0].tensor->clone()));
  auto array = MLMultiArray::make({1, 8, 1024}, MLMultiArrayDataType::float32);
  std::memcpy(array->dataPointer(), input.data_ptr<float>(), input.numel() * sizeof(float));
  const auto result = loaded->prediction(MLDictionaryFeatureProvider({{"x", array}}))->multiArray("y");
  const at::Tensor actual = torch::from_blob(result->dataPointer(), result->shape(), result->strides()).clone();
  EXPECT_LE(relativeError(actual, expected), 1e-5);
}

}  // namespace
