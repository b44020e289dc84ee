// The model layer's own cost per prediction on a tiny model (four inputs, two outputs), against
// calling the same TorchScript module directly; prints the ratio of the two. And a stateful ML
// program writing one row a call into a 16 MB key-value cache: in its own buffer, and, where the
// program also reads the old cache, into a copy (what a copy of the cache costs a call).
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "AggregateReporter.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;

namespace {

// The names serve three ends that must agree: the keys the TorchScript source reads, the inputs in
// the model description, and the arrays both benchmarks pass in.
const std::vector<std::string> kInputs = {"a", "b", "c", "d"};

// The arithmetic is a handful of elementwise operations on 64 floats, so nearly all of a call is
// the cost around it. The description repeats by hand the names in the source's dictionaries; a
// change to one needs the same change in the other.
FixtureModel fourInputModel() {
  FixtureModel model;
  model.name = "FourInputs";
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    a = inputs["a"]
    b = inputs["b"]
    c = inputs["c"]
    d = inputs["d"]
    return {"sum": a + b + c + d, "mix": a * b - c * d}
)";
  for (const auto& name : kInputs) {
    model.description.inputs.push_back(arrayFeature(name, MLMultiArrayDataType::float32, {1, 64}));
  }
  model.description.outputs = {arrayFeature("sum", MLMultiArrayDataType::float32, {1, 64}),
                               arrayFeature("mix", MLMultiArrayDataType::float32, {1, 64})};
  return model;
}

// The bundle is loaded twice from one directory, once through the layer and once as a bare module,
// and both take their inputs from the same arrays, so the timings differ only in the path to the
// computation.
struct Fixture {
  TemporaryDirectory folder;
  std::filesystem::path bundle;
  std::shared_ptr<MLModel> model;
  torch::jit::Module module;
  std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;

  Fixture() {
    bundle = writeModelBundle(folder.path(), fourInputModel());
    model = MLModel::load(bundle);
    // The direct call gets the same preparation the layer gives its modules.
    module = torch::jit::load((bundle / "model.pt").string());
    // Freezing requires a module in evaluation mode, so this has to come first.
    module.eval();
    module = torch::jit::freeze(module);
    module = torch::jit::optimize_for_inference(module);
    // Each input starts 0.5 above the one before and climbs by 0.01 per element. At element 0 the
    // inputs are 0.25, 0.75, 1.25 and 1.75, giving a sum of 4.0 and a mix of 0.1875 - 2.1875 =
    // -2.0.
    float seed = 0.25f;
    for (const auto& name : kInputs) {
      auto array = MLMultiArray::make({1, 64}, MLMultiArrayDataType::float32);
      for (std::size_t i = 0; i < array->count(); ++i) array->setFloat(i, seed + static_cast<float>(i) * 0.01f);
      arrays[name] = array;
      seed += 0.5f;
    }
  }
};

// Built on the first call and never deleted, so repetitions share one loaded model and its
// destructors do not run during static teardown.
Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

// The baseline of the printed ratios. The method is looked up once outside the loop, while the
// guard, the dictionary and the tensor wrappers are made anew for each call and count towards its
// time.
void BM_DirectTorchScript(benchmark::State& state) {
  auto& f = fixture();
  auto forward = f.module.get_method("forward");
  for (auto _ : state) {
    c10::InferenceMode guard;
    c10::Dict<std::string, at::Tensor> inputs;
    for (const auto& name : kInputs) {
      const auto& array = f.arrays[name];
      // from_blob neither copies nor owns the memory; the arrays stay alive in the fixture for as
      // long as the tensors point at them.
      inputs.insert(name, torch::from_blob(array->dataPointer(), array->shape(), array->strides(), at::kFloat));
    }
    auto result = forward(std::vector<c10::IValue>{c10::IValue(std::move(inputs))}).toGenericDict();
    at::Tensor sum = result.at("sum").toTensor();
    at::Tensor mix = result.at("mix").toTensor();
    benchmark::DoNotOptimize(sum.data_ptr());
    benchmark::DoNotOptimize(mix.data_ptr());
  }
}

void BM_ModelLayer(benchmark::State& state) {
  auto& f = fixture();
  // Callers keep their providers across calls; the layer's own cost is the prediction.
  const MLDictionaryFeatureProvider input(f.arrays);
  for (auto _ : state) {
    auto output = f.model->prediction(input);
    benchmark::DoNotOptimize(output->multiArray("sum")->dataPointer());
    benchmark::DoNotOptimize(output->multiArray("mix")->dataPointer());
  }
}

// One pair of arrays, with the shapes and type the description declares, is offered as backing on
// every call. The loop does not look the outputs up by name, so its time leaves out the two
// lookups that BM_ModelLayer includes.
void BM_ModelLayerWithOutputBackings(benchmark::State& state) {
  auto& f = fixture();
  MLPredictionOptions options;
  options.outputBackings = {{"sum", MLMultiArray::make({1, 64}, MLMultiArrayDataType::float32)},
                            {"mix", MLMultiArray::make({1, 64}, MLMultiArrayDataType::float32)}};
  const MLDictionaryFeatureProvider input(f.arrays);
  for (auto _ : state) {
    auto output = f.model->prediction(input, options);
    benchmark::DoNotOptimize(output.get());
  }
}

// 4096 rows of 1024 four-byte floats are 16,777,216 bytes, while one row is 4096 bytes: a full
// copy moves 4096 times what an in-place update writes.
constexpr int64_t kCacheRows = 4096;
constexpr int64_t kCacheWidth = 1024;

// read_state, slice_update of the row at `position`, write_state; `readsOldCache` also gives the
// cache's first row as read, so that the update must go to a copy.
std::shared_ptr<MLModel> cacheModel(bool readsOldCache) {
  const std::string cache = milTensorType("fp32", {kCacheRows, kCacheWidth});
  const std::string row = milTensorType("fp32", {1, kCacheWidth});
  // The end of the slice is exclusive. For position 5, begin is [5, 0] and end is [6, 1024], which
  // covers row 5 in full. The output y depends on the key alone, so it gives no reason to keep the
  // old cache.
  std::vector<std::string> body = {
      R"(tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];)",
      R"(tensor<int32, [1]> one = const()[name = string("one"), val = tensor<int32, [1]>([1])];)",
      "tensor<int32, [1]> width = const()[name = string(\"width\"), val = tensor<int32, [1]>([" +
          std::to_string(kCacheWidth) + "])];",
      R"(tensor<int32, [1]> next = add(x = position, y = one)[name = string("next")];)",
      R"(tensor<int32, [2]> begin = concat(axis = int32(0), interleave = bool(false), values = (position, zero))[name = string("begin")];)",
      R"(tensor<int32, [2]> end = concat(axis = int32(0), interleave = bool(false), values = (next, width))[name = string("end")];)",
      cache + R"( old = read_state(input = k_cache)[name = string("old")];)",
      cache + R"( updated = slice_update(begin = begin, end = end, update = key, x = old)[name = string("updated")];)",
      R"(write_state(data = updated, input = k_cache)[name = string("store")];)",
      row + R"( y = mul(x = key, y = fp32(0x1p+1))[name = string("y")];)"};
  // This reads the value from before the update although it stands after write_state. With
  // position 0, an update in the same buffer would make it return the new row instead of the old
  // one.
  if (readsOldCache) {
    body.push_back(row + " first = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, " +
                   std::to_string(kCacheWidth) + "]), x = old)[name = string(\"first\")];");
  }
  return loadMILProgram(milFunction(row + " key, tensor<int32, [1]> position, state<" + cache + "> k_cache", body,
                                    readsOldCache ? "y, first" : "y"));
}

// Model and state are made before the timed loop, and the one state carries the cache from call to
// call.
void cacheRowUpdates(benchmark::State& state, bool readsOldCache) {
  const auto model = cacheModel(readsOldCache);
  const auto cacheState = model->makeState();
  auto key = MLMultiArray::make({1, kCacheWidth}, MLMultiArrayDataType::float32);
  auto position = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"key", key}, {"position", position}});
  int32_t row = 0;
  for (auto _ : state) {
    position->setInt32(0, row);
    // Wraps from 4095 to 0, because the slice ends at position + 1 and must stay within the 4096
    // rows.
    row = (row + 1) % static_cast<int32_t>(kCacheRows);
    auto output = model->prediction(input, *cacheState);
    benchmark::DoNotOptimize(output->multiArray("y")->dataPointer());
  }
}

void BM_CacheRowUpdateInPlace(benchmark::State& state) { cacheRowUpdates(state, false); }
void BM_CacheRowUpdateCopied(benchmark::State& state) { cacheRowUpdates(state, true); }

// The median is shown beside the minimum.
BENCHMARK(BM_DirectTorchScript)->Repetitions(15)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
// The name "min" given here is the key under which main looks the statistic up; the median is
// among the library's own aggregates.
BENCHMARK(BM_ModelLayer)->Repetitions(15)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
BENCHMARK(BM_ModelLayerWithOutputBackings)->Repetitions(15)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
BENCHMARK(BM_CacheRowUpdateInPlace)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
BENCHMARK(BM_CacheRowUpdateCopied)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);


}  // namespace

// A main of its own is needed to pass in the reporter, whose collected times are read once all
// benchmarks have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmarks::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* statistic : {"min", "median"}) {
    auto& times = reporter.seconds[statistic];
    const auto direct = times.find("BM_DirectTorchScript");
    // A command-line filter can leave the baseline out; without a positive time for it there is
    // nothing to divide by.
    if (direct == times.end() || direct->second <= 0) continue;
    for (const char* name : {"BM_ModelLayer", "BM_ModelLayerWithOutputBackings"}) {
      auto it = times.find(name);
      if (it == times.end()) continue;
      // A layer time of 11 over a direct time of 10 prints 1.100. Only the plain prediction
      // carries the goal.
      std::printf("Overhead ratio %s / BM_DirectTorchScript (%s): %.3f%s\n", name, statistic, it->second / direct->second,
                  std::string(name) == "BM_ModelLayer" ? " (goal <= 1.10)" : "");
    }
  }
  benchmark::Shutdown();
  return 0;
}
