#include <gtest/gtest.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/csrc/jit/passes/freeze_module.h>
#include <torch/csrc/jit/passes/frozen_graph_optimizations.h>
#include <torch/script.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/SingleRowProducts.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/FixtureModels.h"

using namespace sonmark;
using namespace sonmark::testing;

namespace {

using Inputs = std::map<std::string, at::Tensor>;

std::shared_ptr<MLMultiArray> arrayOf(const at::Tensor& tensor) {
  const auto type = tensor.scalar_type() == at::kInt ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32;
  auto array = MLMultiArray::make(std::vector<int64_t>(tensor.sizes().begin(), tensor.sizes().end()), type);
  const at::Tensor contiguous = tensor.contiguous();
  std::memcpy(array->dataPointer(), contiguous.data_ptr(), contiguous.numel() * contiguous.element_size());
  return array;
}

at::Tensor tensorOf(const MLMultiArray& array) {
  const auto type = array.dataType() == MLMultiArrayDataType::int32 ? at::kInt : at::kFloat;
  return torch::from_blob(array.dataPointer(), array.shape(), array.strides(), at::TensorOptions().dtype(type)).clone();
}

c10::Dict<std::string, at::Tensor> dictOf(const Inputs& inputs) {
  c10::Dict<std::string, at::Tensor> dict;
  for (const auto& [name, tensor] : inputs) dict.insert(name, tensor);
  return dict;
}

double relativeError(const at::Tensor& actual, const at::Tensor& expected) {
  const double scale = expected.to(at::kDouble).norm().item<double>();
  const double error = (actual.to(at::kDouble) - expected.to(at::kDouble)).norm().item<double>();
  return scale == 0 ? error : error / scale;
}

// The loaded (frozen, routed) model against the module as written, output by output. Integer
// outputs (decisions) must be equal.
void expectSameOutputs(const FixtureModel& model, const std::vector<Inputs>& inputSets, double tolerance = 1e-6) {
  torch::jit::Module original = buildModule(model);
  const auto loaded = loadFixtureModel(model);
  c10::InferenceMode guard;
  for (const auto& inputs : inputSets) {
    const auto expected = original.forward({dictOf(inputs)}).toGenericDict();
    std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
    for (const auto& [name, tensor] : inputs) arrays[name] = arrayOf(tensor);
    const auto result = loaded->prediction(MLDictionaryFeatureProvider(arrays));
    for (const auto& entry : expected) {
      const std::string& name = entry.key().toStringRef();
      const auto array = result->multiArray(name);
      ASSERT_TRUE(array) << model.name << ": " << name;
      const at::Tensor actual = tensorOf(*array);
      const at::Tensor wanted = entry.value().toTensor();
      ASSERT_EQ(actual.sizes(), wanted.sizes()) << model.name << ": " << name;
      if (wanted.is_floating_point()) {
        // NaN where the module makes NaN, and close elsewhere.
        EXPECT_TRUE(torch::equal(actual.isnan(), wanted.isnan())) << model.name << ": " << name;
        EXPECT_LE(relativeError(actual.nan_to_num(0), wanted.nan_to_num(0)), tolerance) << model.name << ": " << name;
      } else {
        EXPECT_TRUE(torch::equal(actual, wanted.to(actual.scalar_type()))) << model.name << ": " << name;
      }
    }
  }
}

FixtureModel productModel(const std::string& name, const std::string& body, std::vector<FixtureParameter> parameters,
                          const std::vector<std::pair<std::string, std::vector<int64_t>>>& inputs,
                          const std::vector<std::pair<std::string, std::vector<int64_t>>>& outputs) {
  FixtureModel model;
  model.name = name;
  model.source = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n" + body;
  model.parameters = std::move(parameters);
  for (const auto& [input, shape] : inputs) {
    model.description.inputs.push_back(arrayFeature(input, MLMultiArrayDataType::float32, shape));
  }
  for (const auto& [output, shape] : outputs) {
    model.description.outputs.push_back(arrayFeature(output, MLMultiArrayDataType::float32, shape));
  }
  return model;
}

int occurrences(const std::string& text, const std::string& word) {
  int found = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++found;
  return found;
}

// The graph of a model of one row x [1, 32] after the pass. Weights: w [48, 32] (out × in),
// m [32, 48] (in × out), b [48].
std::string routedGraph(const std::string& body,
                        const std::vector<std::pair<std::string, std::vector<int64_t>>>& outputs) {
  const auto model =
      productModel("Routed", "    x = inputs['x']\n" + body,
                   {{"w", torch::randn({48, 32})}, {"m", torch::randn({32, 48})}, {"b", torch::randn({48})}},
                   {{"x", {1, 32}}}, outputs);
  torch::jit::Module module = buildModule(model);
  auto graph = module.get_method("forward").graph();
  routeSingleRowProducts(*graph);
  return graph->toString();
}

struct ProductCase {
  const char* name;
  const char* body;
  std::vector<int64_t> inputShape;
  std::vector<int64_t> outputShape;
  // Sums of thousands of floats, rounded in another order than libtorch's: each side is within
  // about 5e-7 of the exact sums, and the two differ by up to 1.5e-6.
  double tolerance = 1e-6;
};

// The case's model on these weights, loaded as `name`, against the module as written.
void expectProductMatches(const ProductCase& row, const std::string& name, std::vector<FixtureParameter> weights) {
  const auto model =
      productModel(name, row.body, std::move(weights), {{"x", row.inputShape}}, {{"y", row.outputShape}});
  expectSameOutputs(model, {{{"x", torch::randn(row.inputShape)}}}, row.tolerance);
}

// Weights: w [48, 32] (out × in), m [32, 48] (in × out), b [48].
const std::vector<ProductCase> kProductCases = {
    {"LinearOneRow", "    return {'y': torch.linear(inputs['x'], self.w, self.b)}\n", {1, 32}, {1, 48}},
    {"LinearVectorWithoutBias", "    return {'y': torch.linear(inputs['x'], self.w)}\n", {32}, {48}},
    {"LinearRowOfRankThree", "    return {'y': torch.linear(inputs['x'], self.w, self.b)}\n", {1, 1, 32}, {1, 1, 48}},
    {"LinearBatchedRows", "    return {'y': torch.linear(inputs['x'], self.w, self.b)}\n", {3, 32}, {3, 48}},
    {"AddmmScaled",
     "    return {'y': torch.addmm(self.b, inputs['x'], self.m, beta=0.5, alpha=2.0)}\n",
     {1, 32},
     {1, 48}},
    {"AddmmTransposedWeight", "    return {'y': torch.addmm(self.b, inputs['x'], self.w.t())}\n", {1, 32}, {1, 48}},
    {"AddmmBatchedRows", "    return {'y': torch.addmm(self.b, inputs['x'], self.m)}\n", {4, 32}, {4, 48}},
    {"MmOneRow", "    return {'y': torch.mm(inputs['x'], self.m)}\n", {1, 32}, {1, 48}},
    {"MatmulVector", "    return {'y': torch.matmul(inputs['x'], self.m)}\n", {32}, {48}},
    {"MatmulRowOfRankThree", "    return {'y': torch.matmul(inputs['x'], self.m)}\n", {1, 1, 32}, {1, 1, 48}},
    {"MatmulBatched", "    return {'y': torch.matmul(inputs['x'], self.m)}\n", {2, 5, 32}, {2, 5, 48}},
    {"MatmulNonContiguousRow", "    return {'y': torch.matmul(inputs['x'].t(), self.m)}\n", {32, 1}, {1, 48}},
    // A row read with a stride, as from a padded [1, k, 1] array: packed before GEMV.
    {"AddmmStridedRow", "    return {'y': torch.addmm(self.b, inputs['x'][:, ::2], self.m)}\n", {1, 64}, {1, 48}},
    {"LinearStridedRow", "    return {'y': torch.linear(inputs['x'][:, ::2], self.w, self.b)}\n", {1, 64}, {1, 48}},
    // Sums of products, fused with the product computed last; shapes that do not match, and
    // batches, run as the separate operations. A linear layer's bias is added apart at load.
    {"SumOfProductsThenRelu",
     "    x = inputs['x']\n"
     "    return {'y': torch.relu(torch.addmm(self.b, x, self.m) + torch.addmm(self.b, torch.tanh(x), self.w.t()))}\n",
     {1, 32},
     {1, 48}},
    {"SumUsedBesideItsRelu",
     "    s = torch.mm(inputs['x'], self.m) + torch.addmm(self.b, inputs['x'], self.m)\n"
     "    return {'y': torch.relu(s) - s}\n",
     {1, 32},
     {1, 48}},
    {"SumOfLinearLayers",
     "    x = inputs['x']\n"
     "    return {'y': torch.relu(torch.linear(x, self.w, self.b) + torch.linear(torch.tanh(x), self.m.t(), "
     "self.b))}\n",
     {1, 32},
     {1, 48}},
    {"SumWithABroadcastVector",
     "    return {'y': torch.relu(self.b + torch.linear(inputs['x'], self.w))}\n",
     {1, 32},
     {1, 48}},
    {"SumOfBatchedRows",
     "    x = inputs['x']\n"
     "    return {'y': torch.relu(torch.addmm(self.b, x, self.m) + torch.linear(x, self.w, self.b))}\n",
     {3, 32},
     {3, 48}},
    // The product's row is written between the product and the sum: the sum must not read it there.
    {"SumAfterItsRowIsWritten",
     "    r = inputs['x'].clone()\n    p = torch.mm(r, self.m)\n    r.add_(1.0)\n"
     "    return {'y': torch.relu(p + self.b) * r.sum()}\n",
     {1, 32},
     {1, 48}},
    // Both operands products: the first's row is written before the second is made, and
    // products of different shapes broadcast.
    {"SumOfProductsAfterTheFirstRowIsWritten",
     "    r = inputs['x'].clone()\n    p = torch.mm(r, self.m)\n    r.add_(1.0)\n"
     "    return {'y': torch.relu(p + torch.linear(r, self.w, self.b))}\n",
     {1, 32},
     {1, 48}},
    {"SumOfProductsBroadcast",
     "    x = inputs['x']\n    return {'y': torch.relu(torch.mm(x, self.m) + torch.linear(x[0], self.w))}\n",
     {1, 32},
     {1, 48}},
    {"SumReluKeepsNaN",
     "    n = inputs['x'] / 0.0 * 0.0\n"
     "    return {'y': torch.relu(torch.mm(inputs['x'], self.m) + torch.addmm(self.b, n, self.m))}\n",
     {1, 32},
     {1, 48}},
};

TEST(SingleRowProductsTest, ProductsMatchTheModuleAsWritten) {
  torch::manual_seed(5);
  for (const auto& row : kProductCases) {
    SCOPED_TRACE(row.name);
    expectProductMatches(
        row, row.name, {{"w", torch::randn({48, 32})}, {"m", torch::randn({32, 48})}, {"b", torch::randn({48})}});
  }
}

TEST(SingleRowProductsTest, LstmCellsMatchForOneRowAndForABatch) {
  torch::manual_seed(6);
  const std::string body =
      "    h, c = torch.lstm_cell(inputs['x'], [inputs['h'], inputs['c']], self.wi, self.wh, self.bi, self.bh)\n"
      "    h2, c2 = torch.lstm_cell(h, [h, c], self.wh, self.wh)\n"
      "    return {'h': h2, 'c': c2}\n";
  // A width of 20 leaves a tail after the vectorised part of each gate; one of 200 is split among
  // the team in runs of 16 hidden units, the last run short.
  for (const auto& [rows, width, threads] : std::vector<std::tuple<int64_t, int64_t, int>>{
           {1, 16, 1}, {3, 16, 1}, {1, 20, 1}, {1, 200, 1}, {1, 200, 3}, {1, 200, 8}, {1, 200, availableCores() + 2}}) {
    SCOPED_TRACE(::testing::Message() << rows << " rows of width " << width << " on " << threads << " threads");
    const ScopedIntraOpThreads team(threads, true);
    const auto model = productModel(
        "Lstm" + std::to_string(rows) + "x" + std::to_string(width) + "on" + std::to_string(threads), body,
        // Scaled as a trained cell's weights are, so that the gates do not all saturate.
        {{"wi", torch::randn({4 * width, 24}) / std::sqrt(24.0)},
         {"wh", torch::randn({4 * width, width}) / std::sqrt(static_cast<double>(width))},
         {"bi", torch::randn({4 * width})},
         {"bh", torch::randn({4 * width})}},
        {{"x", {rows, 24}}, {"h", {rows, width}}, {"c", {rows, width}}}, {{"h", {rows, width}}, {"c", {rows, width}}});
    expectSameOutputs(model, {{{"x", torch::randn({rows, 24})},
                               {"h", torch::randn({rows, width})},
                               {"c", torch::randn({rows, width})}}});
  }
}

// Whole LSTM layers over one sequence run cell by cell; batches, both directions and projections
// run as libtorch's own.
TEST(SingleRowProductsTest, LstmLayersMatchTheModuleAsWritten) {
  torch::manual_seed(12);
  struct Case {
    const char* name;
    const char* call;  // torch.lstm's arguments after the input and state
    std::vector<int64_t> input;
    std::vector<int64_t> state;  // h's, and c's unless given
    int64_t width;
    int threads;
    std::vector<int64_t> cell = {};
  };
  const std::vector<Case> cases = {
      {"TwoLayersOneStep",
       "[self.wi, self.wh, self.bi, self.bh, self.wi2, self.wh, self.bi, self.bh], True, 2",
       {1, 1, 24},
       {2, 1, 16},
       16,
       1},
      {"ThreeStepsBatchFirst", "[self.wi, self.wh, self.bi, self.bh], True, 1", {1, 3, 24}, {1, 1, 16}, 16, 1, {}},
      {"NoBiases", "[self.wi, self.wh, self.wi2, self.wh], False, 2", {2, 1, 24}, {2, 1, 16}, 16, 1},
      {"SplitAmongThree",
       "[self.wi, self.wh, self.bi, self.bh, self.wi2, self.wh, self.bi, self.bh], True, 2",
       {2, 1, 24},
       {2, 1, 200},
       200,
       3},
      {"SplitAmongEight", "[self.wi, self.wh, self.bi, self.bh], True, 1", {1, 1, 24}, {1, 1, 200}, 200, 8},
      {"Batch", "[self.wi, self.wh, self.bi, self.bh], True, 1", {1, 2, 24}, {1, 2, 16}, 16, 1},
      {"BothDirections",
       "[self.wi, self.wh, self.bi, self.bh, self.wi, self.wh, self.bi, self.bh], True, 1",
       {1, 1, 24},
       {2, 1, 16},
       16,
       1},
      {"Projections",
       "[self.wi, self.wp, self.bi, self.bh, self.wr], True, 1",
       {1, 1, 24},
       {1, 1, 8},
       16,
       1,
       {1, 1, 16}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const ScopedIntraOpThreads team(row.threads, true);
    const std::string name = row.name;
    const bool batchFirst = name == "ThreeStepsBatchFirst";
    const bool bidirectional = name == "BothDirections";
    const std::string body = "    y, h, c = torch.lstm(inputs['x'], [inputs['h'], inputs['c']], " +
                             std::string(row.call) + ", 0.0, False, " + (bidirectional ? "True" : "False") + ", " +
                             (batchFirst ? "True" : "False") + ")\n    return {'y': y, 'h': h, 'c': c}\n";
    const int64_t width = row.width;
    const double scale = 1.0 / std::sqrt(static_cast<double>(width));
    const std::vector<int64_t> cell = row.cell.empty() ? row.state : row.cell;
    std::vector<int64_t> output = row.input;
    output.back() = bidirectional ? 2 * width : row.state.back();
    const auto model =
        productModel(std::string("Lstm") + row.name, body,
                     {{"wi", torch::randn({4 * width, 24}) / std::sqrt(24.0)},
                      {"wi2", torch::randn({4 * width, width}) * scale},
                      {"wh", torch::randn({4 * width, width}) * scale},
                      {"wp", torch::randn({4 * width, row.state.back()}) * scale},
                      {"wr", torch::randn({row.state.back(), width}) * scale},
                      {"bi", torch::randn({4 * width})},
                      {"bh", torch::randn({4 * width})}},
                     {{"x", row.input}, {"h", row.state}, {"c", cell}}, {{"y", output}, {"h", row.state}, {"c", cell}});
    expectSameOutputs(model,
                      {{{"x", torch::randn(row.input)}, {"h", torch::randn(row.state)}, {"c", torch::randn(cell)}}});
  }
}

// Large products split their outputs among the team in runs of 16: every output written once,
// whatever the team and however few runs there are to share. Weights: w [1000, 200] (out × in),
// m [200, 1000] (in × out), b [1000]; n [40, 4000] leaves three runs for up to seven threads.
// The tests keep libgomp's default spin, so a team that fits the free cores runs on libgomp's
// team; one larger than the cores always runs on the work pool.
TEST(SingleRowProductsTest, ProductsSplitAmongTheTeamMatch) {
  torch::manual_seed(9);
  const std::vector<ProductCase> cases = {
      {"LinearRowsOfTheWeight", "    return {'y': torch.linear(inputs['x'], self.w, self.b)}\n", {1, 200}, {1, 1000}},
      {"AddmmColumnsOfTheWeight",
       "    return {'y': torch.addmm(self.b, inputs['x'], self.m, beta=0.5, alpha=2.0)}\n",
       {1, 200},
       {1, 1000}},
      {"FewerRunsThanThreads", "    return {'y': torch.linear(inputs['x'], self.n)}\n", {1, 4000}, {1, 40}, 3e-6},
      {"SumOfProductsThenRelu",
       "    x = inputs['x']\n"
       "    return {'y': torch.relu(torch.addmm(self.b, x, self.m) + torch.addmm(self.b, torch.tanh(x), "
       "self.w.t()))}\n",
       {1, 200},
       {1, 1000}},
  };
  for (const int threads : {2, 3, 4, 8, availableCores() + 2}) {
    const ScopedIntraOpThreads team(threads, true);
    for (const auto& row : cases) {
      SCOPED_TRACE(::testing::Message() << row.name << " on " << threads << " threads");
      expectProductMatches(row, row.name + std::to_string(threads),
                           {{"w", torch::randn({1000, 200})},
                            {"m", torch::randn({200, 1000})},
                            {"b", torch::randn({1000})},
                            {"n", torch::randn({40, 4000})}});
    }
  }
}

// Products whose outputs are each one dot product, and the LSTM cells made of them, are cut for the
// threads that take them, which follow the load: their outputs must be the same, bit for bit, on
// every team. Weights: w [1000, 200] (out × in), wi [800, 24] and wh [800, 200] for a cell of 200.
TEST(SingleRowProductsTest, DotProductsComeOutTheSameOnEveryTeam) {
  torch::manual_seed(11);
  const std::string body =
      "    y = torch.relu(torch.linear(inputs['x'], self.w, self.b))\n"
      "    h, c = torch.lstm_cell(inputs['s'], [inputs['h'], inputs['c']], self.wi, self.wh, self.bi, self.bh)\n"
      "    return {'y': y, 'h': h, 'c': c}\n";
  const auto model = productModel(
      "DotProductsOnEveryTeam", body,
      {{"w", torch::randn({1000, 200})},
       {"b", torch::randn({1000})},
       {"wi", torch::randn({800, 24}) / std::sqrt(24.0)},
       {"wh", torch::randn({800, 200}) / std::sqrt(200.0)},
       {"bi", torch::randn({800})},
       {"bh", torch::randn({800})}},
      {{"x", {1, 200}}, {"s", {1, 24}}, {"h", {1, 200}}, {"c", {1, 200}}},
      {{"y", {1, 1000}}, {"h", {1, 200}}, {"c", {1, 200}}});
  const auto loaded = loadFixtureModel(model);
  std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
  for (const auto& [name, shape] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
           {"x", {1, 200}}, {"s", {1, 24}}, {"h", {1, 200}}, {"c", {1, 200}}}) {
    arrays[name] = arrayOf(torch::randn(shape));
  }
  const MLDictionaryFeatureProvider inputs(arrays);
  std::map<std::string, at::Tensor> first;
  for (const int threads : {1, 2, 3, 8, availableCores() + 2}) {
    const ScopedIntraOpThreads team(threads, true);
    const auto result = loaded->prediction(inputs);
    for (const char* name : {"y", "h", "c"}) {
      const at::Tensor output = tensorOf(*result->multiArray(name));
      if (first.count(name) == 0) first[name] = output;
      EXPECT_TRUE(torch::equal(output, first[name])) << name << " on " << threads << " threads";
    }
  }
}

// The joint's probability is a softmax over 8193 logits, which scales the products' last-bit
// differences by a few; its decisions must not change.
TEST(SingleRowProductsTest, RealGeometryDecoderAndJointMatch) {
  torch::manual_seed(7);
  std::vector<Inputs> decoderInputs;
  for (int32_t token : {0, 4242, 8192}) {
    decoderInputs.push_back({{"targets", torch::full({1, 1}, token, at::kInt)},
                             {"target_length", torch::ones({1}, at::kInt)},
                             {"h_in", torch::randn({2, 1, 640})},
                             {"c_in", torch::randn({2, 1, 640})}});
  }
  expectSameOutputs(parakeet::realGeometryDecoderFixture(), decoderInputs);
  std::vector<Inputs> jointInputs;
  for (int step = 0; step < 4; ++step) {
    jointInputs.push_back(
        {{"encoder_step", torch::randn({1, 1024, 1}) * 3}, {"decoder_step", torch::randn({1, 640, 1})}});
  }
  expectSameOutputs(parakeet::realGeometryJointFixture(), jointInputs, 1e-5);
}

struct SoftmaxMaximumCase {
  const char* name;
  const char* body;  // makes 'v' (values) and 'i' (indices) from x
  std::vector<int64_t> inputShape;
  std::vector<int64_t> outputShape;
};

// x holds values from randn · 4, so 1.5 splits it.
const std::vector<SoftmaxMaximumCase> kSoftmaxMaximumCases = {
    {"OneRowKeepingTheDimension", "    v, i = torch.max(torch.softmax(x, 1), 1, True)\n", {1, 8193}, {1, 1}},
    {"OneRowOfRankThree", "    v, i = torch.max(torch.softmax(x, -1), 2)\n", {1, 1, 37}, {1, 1}},
    {"StridedRow", "    v, i = torch.max(torch.softmax(x[:, ::2], 1), 1)\n", {1, 40}, {1}},
    {"Column", "    v, i = torch.max(torch.softmax(x, 0), 0)\n", {37, 1}, {1}},
    {"BatchedRows", "    v, i = torch.max(torch.softmax(x, 1), 1)\n", {3, 37}, {3}},
    {"DifferentDimensions", "    v, i = torch.max(torch.softmax(x, 0), 1)\n", {1, 37}, {1}},
    // x is written between the softmax and the maximum: the fused operator must read it before.
    {"InputWrittenInBetween",
     "    r = x.clone()\n    p = torch.softmax(r, 1)\n    r.mul_(2.0)\n"
     "    v, i = torch.max(p, 1)\n    v = v + r.sum()\n",
     {1, 37},
     {1}},
    {"MinusInfinity",
     "    v, i = torch.max(torch.softmax(torch.where(x > 1.5, torch.full_like(x, float('-inf')), x), 1), 1)\n",
     {1, 37},
     {1}},
    {"PlusInfinity",
     "    v, i = torch.max(torch.softmax(torch.where(x > 1.5, torch.full_like(x, float('inf')), x), 1), 1)\n",
     {1, 37},
     {1}},
    {"NaN",
     "    v, i = torch.max(torch.softmax(torch.where(x > 1.5, torch.full_like(x, float('nan')), x), 1), 1)\n",
     {1, 37},
     {1}},
    // The value and index taken apart, as ML programs write them; rounded logits tie.
    {"ApartWithTies",
     "    p = torch.softmax(torch.round(x), 1)\n    v = torch.amax(p, [1])\n    i = torch.argmax(p, 1)\n",
     {1, 37},
     {1}},
    {"ApartIndexFirstKeepingTheDimension",
     "    p = torch.softmax(x, -1)\n    i = torch.argmax(p, -1, True)[0]\n    v = torch.amax(p, [-1])\n",
     {1, 8193},
     {1}},
    {"ApartBatchedWithTies",
     "    p = torch.softmax(torch.round(x), 1)\n    v = torch.amax(p, [1])\n    i = torch.argmax(p, 1)\n",
     {3, 37},
     {3}},
};

TEST(SingleRowProductsTest, LargestSoftmaxProbabilityMatchesTheModuleAsWritten) {
  torch::manual_seed(8);
  for (const auto& row : kSoftmaxMaximumCases) {
    SCOPED_TRACE(row.name);
    FixtureModel model = productModel(row.name,
                                      std::string("    x = inputs['x']\n") + row.body +
                                          "    return {'v': v, 'i': i.int()}\n",
                                      {}, {{"x", row.inputShape}}, {{"v", row.outputShape}});
    model.description.outputs.push_back(arrayFeature("i", MLMultiArrayDataType::int32, row.outputShape));
    expectSameOutputs(model, {{{"x", torch::randn(row.inputShape) * 4}}});
  }
}

struct ProductSoftmaxCase {
  const char* name;
  const char* body;  // makes the product 'p', 'v' (values) and 'i' (indices) from x
  std::vector<int64_t> inputShape;
  std::vector<int64_t> productShape;
  std::vector<int64_t> outputShape;
};

// Weights: w [1000, 200] (out × in), m [200, 1000] (in × out), b [1000]: large enough to split.
const std::vector<ProductSoftmaxCase> kProductSoftmaxCases = {
    {"JointLogits",
     "    p = torch.addmm(self.b, x, self.m)\n    v, i = torch.max(torch.softmax(p[:, :995], 1), 1)\n",
     {1, 200},
     {1, 1000},
     {1}},
    {"LinearTail",
     "    p = torch.linear(x, self.w, self.b)\n    v, i = torch.max(torch.softmax(p[:, -7:], -1), -1)\n",
     {1, 200},
     {1, 1000},
     {1}},
    {"MiddleSliceKeepingTheDimension",
     "    p = torch.mm(x, self.m)\n    v, i = torch.max(torch.softmax(p[:, 300:700], 1), 1, True)\n",
     {1, 200},
     {1, 1000},
     {1, 1}},
    {"WholeRowOfRankThree",
     "    p = torch.linear(x, self.w)\n    v, i = torch.max(torch.softmax(p, 2), 2)\n",
     {1, 1, 200},
     {1, 1, 1000},
     {1, 1}},
    {"BatchedRows",
     "    p = torch.addmm(self.b, x, self.m)\n    v, i = torch.max(torch.softmax(p[:, 5:], 1), 1)\n",
     {3, 200},
     {3, 1000},
     {3}},
    {"ColumnOfTheRow",
     "    p = torch.mm(x, self.m)\n    v, i = torch.max(torch.softmax(p[:, 10:11], 0), 0)\n",
     {1, 200},
     {1, 1000},
     {1}},
    {"NaN",
     "    p = torch.mm(x / 0.0 * 0.0, self.m)\n    v, i = torch.max(torch.softmax(p[:, :995], 1), 1)\n",
     {1, 200},
     {1, 1000},
     {1}},
};

// The softmax's sum comes from the team's parts, in another order than libtorch's: a few last-bit
// differences over a thousand terms.
TEST(SingleRowProductsTest, ASoftmaxOfAProductMatchesTheModuleAsWritten) {
  torch::manual_seed(10);
  for (const int threads : {1, 2, 3, 8}) {
    const ScopedIntraOpThreads team(threads, true);
    for (const auto& row : kProductSoftmaxCases) {
      SCOPED_TRACE(::testing::Message() << row.name << " on " << threads << " threads");
      FixtureModel model = productModel(
          row.name + std::to_string(threads),
          std::string("    x = inputs['x']\n") + row.body + "    return {'p': p, 'v': v, 'i': i.int()}\n",
          {{"w", torch::randn({1000, 200})}, {"m", torch::randn({200, 1000})}, {"b", torch::randn({1000})}},
          {{"x", row.inputShape}}, {{"p", row.productShape}, {"v", row.outputShape}});
      model.description.outputs.push_back(arrayFeature("i", MLMultiArrayDataType::int32, row.outputShape));
      expectSameOutputs(model, {{{"x", torch::randn(row.inputShape)}}}, 1e-5);
    }
  }
}

// A softmax maximum of a product's slices joins the product where nothing writes the product.
TEST(SingleRowProductsTest, ThePassJoinsASoftmaxToTheProductItSlices) {
  struct Case {
    const char* body;
    int joined;
    int leftAlone;  // fused softmax maximums left as they were
  };
  const std::vector<Case> cases = {
      {"    p = torch.linear(x, self.w)\n    v, i = torch.max(torch.softmax(p[:, :40], 1), 1)\n"
       "    return {'v': v, 'd': p[:, 40:]}\n",
       1, 0},
      {"    p = torch.mm(x, self.m)\n    p.add_(1.0)\n    v, i = torch.max(torch.softmax(p, 1), 1)\n"
       "    return {'v': v}\n",
       0, 1},
      {"    p = torch.mm(x, self.m)\n    q = p[:, 4:]\n    v, i = torch.max(torch.softmax(q, 1), 1)\n"
       "    q.mul_(2.0)\n    return {'v': v, 'q': q}\n",
       0, 1},
      {"    p = torch.mm(x, self.m)\n    v, i = torch.max(torch.softmax(p[:, ::2], 1), 1)\n    return {'v': v}\n", 0,
       1},
      {"    p = torch.addmm(self.b, x, self.m, beta=0.5)\n    v, i = torch.max(torch.softmax(p, 1), 1)\n"
       "    return {'v': v}\n",
       0, 1},
      {"    v, i = torch.max(torch.softmax(x, 1), 1)\n    return {'v': v}\n", 0, 1},
      {"    p = torch.mm(x, self.m)\n    v, i = torch.max(torch.softmax(p[:, :9], 1), 1)\n"
       "    u, j = torch.max(torch.softmax(p[:, 9:], 1), 1)\n    return {'v': v + u}\n",
       1, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body);
    const std::string text = routedGraph(row.body, {{"v", {1}}});
    EXPECT_EQ(occurrences(text, "sonmark::product_softmax_max"), row.joined) << text;
    EXPECT_EQ(occurrences(text, "sonmark::softmax_max"), row.leftAlone) << text;
  }
}

struct SmallOperationCase {
  const char* name;
  const char* body;  // returns 'y' from x (float) and t (int32 tokens)
  std::vector<int64_t> inputShape;
  std::vector<int64_t> outputShape;
  MLMultiArrayDataType outputType;
};

// x holds values from randn · 4, so 1.5 splits it; t holds tokens below 10. Table: e [10, 6].
const std::vector<SmallOperationCase> kSmallOperationCases = {
    {"EmbeddingOfOneToken",
     "    return {'y': torch.embedding(self.e, t)}\n",
     {1, 8},
     {1, 1, 6},
     MLMultiArrayDataType::float32},
    {"EmbeddingOfALongToken",
     "    return {'y': torch.embedding(self.e, t.long())}\n",
     {1, 8},
     {1, 1, 6},
     MLMultiArrayDataType::float32},
    {"EmbeddingOfTwoTokens",
     "    return {'y': torch.embedding(self.e, torch.cat([t, t + 1], 1))}\n",
     {1, 8},
     {1, 2, 6},
     MLMultiArrayDataType::float32},
    {"EmbeddingOfATransposedTable",
     "    return {'y': torch.embedding(self.e.t(), t - t)}\n",
     {1, 8},
     {1, 1, 10},
     MLMultiArrayDataType::float32},
    {"ArgmaxOfARow", "    return {'y': torch.argmax(x, 1).int()}\n", {1, 8}, {1}, MLMultiArrayDataType::int32},
    {"ArgmaxOfAStridedRowKeepingTheDimension",
     "    return {'y': torch.argmax(x[:, ::2], -1, True).int()}\n",
     {1, 8},
     {1, 1},
     MLMultiArrayDataType::int32},
    {"ArgmaxWithNaN",
     "    return {'y': torch.argmax(torch.where(x > 1.5, torch.full_like(x, float('nan')), x), 1).int()}\n",
     {1, 8},
     {1},
     MLMultiArrayDataType::int32},
    {"ArgmaxOfTies",
     "    return {'y': torch.argmax(torch.clamp(x, max=0.5), 1).int()}\n",
     {1, 8},
     {1},
     MLMultiArrayDataType::int32},
    {"ArgmaxWithoutADimension",
     "    return {'y': torch.argmax(x).reshape([1]).int()}\n",
     {1, 8},
     {1},
     MLMultiArrayDataType::int32},
    {"ArgmaxOfBatchedRows", "    return {'y': torch.argmax(x, 1).int()}\n", {3, 8}, {3}, MLMultiArrayDataType::int32},
    {"IndexToFloat", "    return {'y': torch.argmax(x, 1).float()}\n", {1, 8}, {1}, MLMultiArrayDataType::float32},
    {"StackOfTwoRows",
     "    return {'y': torch.stack([x, x * 2.0], 0)}\n",
     {1, 8},
     {2, 1, 8},
     MLMultiArrayDataType::float32},
    {"StackAfterLeadingOnes",
     "    return {'y': torch.stack([x, x * 2.0], 1)}\n",
     {1, 8},
     {1, 2, 8},
     MLMultiArrayDataType::float32},
    {"StackAlongTheLastDimension",
     "    return {'y': torch.stack([x, x * 2.0], 2)}\n",
     {1, 8},
     {1, 8, 2},
     MLMultiArrayDataType::float32},
    {"StackOfEmptyRows",
     "    return {'y': torch.stack([x[:, :0], x[:, :0]], 0).sum(2)}\n",
     {1, 8},
     {2, 1},
     MLMultiArrayDataType::float32},
    {"StackOfStridedRows",
     "    return {'y': torch.stack([x[:, ::2], x[:, 1::2]], 0)}\n",
     {1, 8},
     {2, 1, 4},
     MLMultiArrayDataType::float32},
};

TEST(SingleRowProductsTest, SmallOperationsMatchTheModuleAsWritten) {
  torch::manual_seed(11);
  for (const auto& row : kSmallOperationCases) {
    SCOPED_TRACE(row.name);
    FixtureModel model;
    model.name = row.name;
    model.source = std::string("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n") +
                   "    x = inputs['x']\n    t = inputs['t']\n" + row.body;
    model.parameters = {{"e", torch::randn({10, 6})}};
    model.description.inputs = {arrayFeature("x", MLMultiArrayDataType::float32, row.inputShape),
                                arrayFeature("t", MLMultiArrayDataType::int32, {1, 1})};
    model.description.outputs = {arrayFeature("y", row.outputType, row.outputShape)};
    expectSameOutputs(model, {{{"x", torch::randn(row.inputShape) * 4}, {"t", torch::full({1, 1}, 7, at::kInt)}}});
  }
}

TEST(SingleRowProductsTest, ThePassFusesOnlyProbabilitiesUsedByTheMaximumAlone) {
  const auto fusedIn = [](const std::string& body) {
    const auto model = productModel("Softmax", "    x = inputs['x']\n" + body, {}, {{"x", {1, 8}}}, {{"v", {1}}});
    torch::jit::Module module = buildModule(model);
    auto graph = module.get_method("forward").graph();
    routeSingleRowProducts(*graph);
    EXPECT_EQ(routeSingleRowProducts(*graph), 0);
    return occurrences(graph->toString(), "sonmark::softmax_max");
  };
  EXPECT_EQ(fusedIn("    v, i = torch.max(torch.softmax(x, 1), 1)\n    return {'v': v}\n"), 1);
  EXPECT_EQ(fusedIn("    p = torch.softmax(x, 1)\n    v, i = torch.max(p, 1)\n    return {'v': v + p[:, 0]}\n"), 0);
  // A softmax in double precision (dtype 7) keeps its own operator.
  EXPECT_EQ(fusedIn("    v, i = torch.max(torch.softmax(x, 1, 7), 1)\n    return {'v': v.float()}\n"),
            0);
  const auto apart = [&](const std::string& values, const std::string& indices, const std::string& extra = "") {
    return fusedIn("    p = torch.softmax(x, 1)\n    v = " + values + "\n    i = " + indices +
                   "\n    return {'v': v + i" + extra + "}\n");
  };
  EXPECT_EQ(apart("torch.amax(p, [1])", "torch.argmax(p, 1)"), 1);
  EXPECT_EQ(apart("torch.amax(p, [1], True)", "torch.argmax(p, 1)"), 1);
  EXPECT_EQ(apart("torch.amax(p, [1])", "torch.argmax(p, 1, True)"), 1);
  EXPECT_EQ(apart("torch.amax(p, [0])", "torch.argmax(p, 1)"), 0);
  EXPECT_EQ(apart("torch.amax(p, [1])", "torch.argmax(p, 1)", " + p[:, 0]"), 0);
  EXPECT_EQ(apart("torch.amax(p, [1])", "torch.argmin(p, 1)"), 0);
}

TEST(SingleRowProductsTest, ThePassRewritesEveryProductItKnows) {
  const auto model =
      productModel("Routed",
                   "    y = torch.linear(inputs['x'], self.w, self.b)\n"
                   "    z = torch.mm(y, self.m.t())\n"
                   "    return {'y': torch.relu(z)}\n",
                   {{"w", torch::randn({48, 32})}, {"m", torch::randn({32, 48})}, {"b", torch::randn({48})}},
                   {{"x", {1, 32}}}, {{"y", {1, 32}}});
  torch::jit::Module module = buildModule(model);
  auto graph = module.get_method("forward").graph();
  EXPECT_EQ(routeSingleRowProducts(*graph), 2);
  EXPECT_EQ(routeSingleRowProducts(*graph), 0);
  const std::string text = graph->toString();
  EXPECT_NE(text.find("sonmark::linear"), std::string::npos) << text;
  EXPECT_NE(text.find("sonmark::mm"), std::string::npos) << text;
  EXPECT_EQ(text.find("aten::linear"), std::string::npos) << text;
}

// Inference optimisation splits a linear layer into a product by its transposed weight and the
// addition of its bias; the pass makes them one layer again, which the fusions then take up.
TEST(SingleRowProductsTest, ThePassRestoresLinearLayersSplitAtLoad) {
  const auto model = productModel(
      "Joint",
      "    e = inputs['e']\n"
      "    hidden = torch.relu(torch.linear(e, self.we, self.be) + torch.linear(inputs['d'], self.wd, self.bd))\n"
      "    logits = torch.linear(hidden, self.wo, self.bo)\n"
      "    v, i = torch.max(torch.softmax(logits[:, :40], 1), 1)\n"
      "    return {'v': v, 'n': torch.linear(e, self.wd), 's': torch.matmul(e, e.t())}\n",
      {{"we", torch::randn({48, 32})},
       {"be", torch::randn({48})},
       {"wd", torch::randn({48, 32})},
       {"bd", torch::randn({48})},
       {"wo", torch::randn({45, 48})},
       {"bo", torch::randn({45})}},
      {{"e", {1, 32}}, {"d", {1, 32}}}, {{"v", {1}}, {"n", {1, 48}}, {"s", {1, 1}}});
  torch::jit::Module module = buildModule(model);
  module.eval();
  torch::jit::Module frozen = torch::jit::freeze(module);
  module = torch::jit::optimize_for_inference(frozen);
  auto graph = module.get_method("forward").graph();
  ASSERT_GT(occurrences(graph->toString(), "aten::matmul"), 0) << *graph;
  routeSingleRowProducts(*graph);
  const std::string text = graph->toString();
  EXPECT_EQ(occurrences(text, "sonmark::sum_of_products"), 1) << text;
  EXPECT_EQ(occurrences(text, "sonmark::product_softmax_max"), 1) << text;
  EXPECT_EQ(occurrences(text, "sonmark::linear("), 1) << text;  // the layer without a bias
  EXPECT_EQ(occurrences(text, "sonmark::matmul("), 1) << text;  // by a matrix that is not a constant
  EXPECT_EQ(occurrences(text, "aten::add"), 0) << text;
  expectSameOutputs(model, {{{"e", torch::randn({1, 32})}, {"d", torch::randn({1, 32})}}});
}

// A product used only by a sum becomes add_product, with the relu that alone reads the sum, and
// a sum of two such products becomes sum_of_products.
TEST(SingleRowProductsTest, ThePassFusesASumWithTheProductMadeLast) {
  struct Case {
    const char* body;
    int fused;
    int pairs;  // sums of two products
    int relus;  // left in the graph
  };
  const std::vector<Case> cases = {
      {"    return {'y': torch.relu(torch.linear(x, self.w, self.b) + torch.mm(x, self.m.t()))}\n", 0, 1, 0},
      {"    s = torch.linear(x, self.w) + torch.linear(x, self.w)\n    return {'y': torch.relu(s) + s}\n", 0, 1, 1},
      {"    p = torch.linear(x, self.w)\n    return {'y': torch.relu(p + torch.linear(x, self.w)) + p}\n", 1, 0, 0},
      {"    return {'y': self.b + torch.linear(x, self.w)}\n", 1, 0, 0},
      {"    p = torch.linear(x, self.w)\n    return {'y': torch.relu(p + p)}\n", 0, 0, 1},
      {"    p = torch.linear(x, self.w)\n    return {'y': torch.relu(torch.add(p, self.b, alpha=2))}\n", 0, 0, 1},
      {"    return {'y': torch.relu(torch.addmm(self.b, x, self.m.t(), beta=0.5) + self.b)}\n", 0, 0, 1},
      // A write of the product's row between product and sum moves after the sum where it can.
      {"    r = x.clone()\n    p = torch.mm(r, self.m.t())\n    r.add_(1.0)\n"
       "    return {'y': torch.relu(p + self.b) * r.sum()}\n",
       1, 0, 0},
      {"    r = x.clone()\n    p = torch.mm(r, self.m.t())\n    r.add_(1.0)\n    return {'y': torch.relu(p + r)}\n", 0,
       0, 1},
      // The first product's row is written before the second is made, which reads the write.
      {"    r = x.clone()\n    p = torch.mm(r, self.m.t())\n    r.add_(1.0)\n"
       "    return {'y': torch.relu(p + torch.linear(r, self.w))}\n",
       1, 0, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body);
    const std::string text = routedGraph(row.body, {{"y", {1, 48}}});
    EXPECT_EQ(occurrences(text, "sonmark::add_product"), row.fused) << text;
    EXPECT_EQ(occurrences(text, "sonmark::sum_of_products"), row.pairs) << text;
    EXPECT_EQ(occurrences(text, "aten::relu"), row.relus) << text;
  }
}

}  // namespace
