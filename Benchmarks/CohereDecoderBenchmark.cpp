// The Cohere cached decoder on a model of realistic size (hidden 1024, caches of 8 layers x 8 heads
// x 448 x 64, 376 encoder frames, 16384 tokens) decoding 200 tokens of one chunk, against a bare
// replay of the same forward calls on the same tensors, where each call's cache outputs are copied
// into the other set as the output backings demand. Prints the time per token, the ratio of the
// two and the share of the replay spent writing caches.
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "Sonmark/ASR/Cohere/CohereGreedyDecoders.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "AggregateReporter.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;

namespace {

// The TorchScript source below spells these sizes as literals: 8 layers, 8 heads of 64 and their
// product 512. Change kLayers, kHeads or kHeadDim together with that source, or its reshapes no
// longer fit the weights.
constexpr int64_t kHidden = 1024;
constexpr int64_t kLayers = 8;
constexpr int64_t kHeads = 8;
// Has to exceed the last step written: 4 prompt tokens and 200 new ones take 203 calls, so steps 0
// to 202 fit in the 448 rows.
constexpr int64_t kMaxLen = 448;
constexpr int64_t kHeadDim = 64;
constexpr int64_t kFrames = 376;
constexpr int64_t kVocab = 16384;
constexpr int64_t kNewTokens = 200;
// Each id indexes the embedding table, so it has to stay below kVocab.
const std::vector<int64_t> kPrompt = {7, 4, 16, 62};

// Self-attention over the cache rows written so far, cross-attention over the encoder frames,
// and the vocabulary projection: the matrix products of a real decoder step.
FixtureModel decoderModel() {
  FixtureModel model;
  model.name = "cohere_decoder_cached";
  torch::manual_seed(7);
  const auto weight = [](std::vector<int64_t> shape, double scale) { return torch::randn(shape) * scale; };
  model.parameters = {
      {"embed", weight({kVocab, kHidden}, 0.05)},
      {"wq", weight({kLayers, kHidden, kHeads * kHeadDim}, 0.03)},
      {"wk", weight({kLayers, kHidden, kHeads * kHeadDim}, 0.03)},
      {"wv", weight({kLayers, kHidden, kHeads * kHeadDim}, 0.03)},
      {"wo", weight({kLayers, kHeads * kHeadDim, kHidden}, 0.03)},
  };
  // The caches are cloned, so the inputs stay as they were and each call returns whole caches, not
  // just the new row: 8 x 8 x 448 x 64 floats, 7 MiB apiece, for the caller to copy. Row `step` is
  // written before the slice up to step + 1 is read, so with steps taken in order from 0 no
  // unwritten row enters the attention. The factor 0.125 is 1 / sqrt(64), for the head size, and
  // the mask is added to the scores, so 0 leaves a frame's score unchanged.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    step = int(inputs["step"].reshape(-1)[0].item())
    token = int(inputs["input_id"].reshape(-1)[0].item())
    cross_k = inputs["cross_k"]
    cross_v = inputs["cross_v"]
    mask = inputs["cross_attention_mask"].reshape(1, 1, -1)
    k = inputs["cache_k"].clone()
    v = inputs["cache_v"].clone()
    x = self.embed[token].reshape(1, -1)
    for layer in range(8):
        q = torch.matmul(x, self.wq[layer]).reshape(8, 1, 64)
        k[layer, :, step, :] = torch.matmul(x, self.wk[layer]).reshape(8, 64)
        v[layer, :, step, :] = torch.matmul(x, self.wv[layer]).reshape(8, 64)
        keys = k[layer, :, : step + 1, :]
        values = v[layer, :, : step + 1, :]
        attention = torch.softmax(torch.matmul(q, keys.transpose(1, 2)) * 0.125, dim=-1)
        x = x + torch.matmul(torch.matmul(attention, values).reshape(1, 512), self.wo[layer])
        cross = torch.softmax(torch.matmul(q, cross_k[layer].transpose(1, 2)) * 0.125 + mask, dim=-1)
        x = x + torch.matmul(torch.matmul(cross, cross_v[layer]).reshape(1, 512), self.wo[layer])
    logits = torch.matmul(x, self.embed.t())
    return {"logits": logits, "cache_k_out": k, "cache_v_out": v}
)";
  const auto f32 = MLMultiArrayDataType::float32;
  const std::vector<int64_t> cache = {kLayers, kHeads, kMaxLen, kHeadDim};
  const std::vector<int64_t> crossShape = {kLayers, kHeads, kFrames, kHeadDim};
  // These names are the keys that forward reads from its dictionary, and the fixture's manifest
  // lists them again; all three have to agree.
  model.description.inputs = {arrayFeature("cross_k", f32, crossShape),
                              arrayFeature("cross_v", f32, crossShape),
                              arrayFeature("input_id", MLMultiArrayDataType::int32, {1, 1}),
                              arrayFeature("cache_k", f32, cache),
                              arrayFeature("cache_v", f32, cache),
                              arrayFeature("step", MLMultiArrayDataType::int32, {1}),
                              arrayFeature("cross_attention_mask", f32, {1, 1, 1, kFrames})};
  model.description.outputs = {arrayFeature("logits", f32, {1, kVocab}), arrayFeature("cache_k_out", f32, cache),
                               arrayFeature("cache_v_out", f32, cache)};
  return model;
}

std::shared_ptr<MLMultiArray> randomArray(std::vector<int64_t> shape) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  const auto values = torch::randn({static_cast<int64_t>(array->count())});
  std::copy_n(values.data_ptr<float>(), array->count(), array->float32Pointer());
  return array;
}

// A view, not a copy: from_blob borrows the array's memory, so the array must outlive the tensor,
// and a copy_ into the view writes the array itself. The replay fills its caches and logits that
// way. Any type but int32 is read as float32.
torch::Tensor tensorOf(const MLMultiArray& array) {
  const auto type = array.dataType() == MLMultiArrayDataType::int32 ? at::kInt : at::kFloat;
  return torch::from_blob(array.dataPointer(), array.shape(), array.strides(), type);
}

// Holds the same bundle loaded twice, through MLModel for the decoder and as a plain TorchScript
// module for the replay, with random cross-attention keys and values in place of an encoder's
// output.
struct Fixture {
  TemporaryDirectory folder;
  CohereTranscribeAsrModels models{nullptr, nullptr, nullptr, nullptr, nullptr, {},
                                   CohereTranscribeComputeConfiguration(MLComputeUnits::cpuOnly)};
  cohere::CohereTranscribeEncoderStageOutput stage;
  torch::jit::Module module;

  Fixture() {
    const auto bundle = writeModelBundle(folder.path(), decoderModel());
    models.cachedDecoder = MLModel::load(bundle);
    // The replay gets the same preparation the model layer gives its modules.
    module = torch::jit::load((bundle / "model.pt").string());
    // Freezing demands a module in eval mode, so this comes first; freezing then turns the weights
    // into constants of the graph, which the inference optimisations work on.
    module.eval();
    module = torch::jit::freeze(module);
    module = torch::jit::optimize_for_inference(module);

    auto& manifest = models.manifest;
    manifest.sampleRate = 16000;
    manifest.maxEncoderFrames = kFrames;
    manifest.decoderMaxLen = kMaxLen;
    manifest.defaultMaxNewTokens = kNewTokens;
    manifest.promptIDs = kPrompt;
    manifest.idToToken.assign(kVocab, "x");  // no end token: exactly the budget is generated
    manifest.decoderCached = CohereTranscribeCachedDecoderMeta{
        "cohere_decoder_cached.mlpackage",
        {"cross_k", "cross_v", "input_id", "cache_k", "cache_v", "step", "cross_attention_mask"},
        {"logits", "cache_k_out", "cache_v_out"},
        "logits",
        "cache_k_out",
        "cache_v_out",
        kLayers,
        kHeads,
        kHeadDim};
    stage.encoderValid = kFrames;
    stage.crossK = randomArray({kLayers, kHeads, kFrames, kHeadDim});
    stage.crossV = randomArray({kLayers, kHeads, kFrames, kHeadDim});
  }
};

// Built on the first call, ahead of the timed loop, and kept until the process ends, so both
// benchmarks use the same weights and encoder output.
Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

void BM_CohereCachedDecoder(benchmark::State& state) {
  auto& f = fixture();
  const ScopedIntraOpThreads threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto tokens = cohere::runCachedDecoderOnly(f.stage, f.models, kNewTokens, std::nullopt);
    // The result includes the prompt: 4 + 200 = 204 tokens. With fewer, the time per token, which
    // main gets by dividing by kNewTokens, would come out too low.
    if (tokens.size() != kPrompt.size() + kNewTokens) state.SkipWithError("unexpected token count");
  }
  state.counters["tokens"] = kNewTokens;
}

// Both sums grow over all iterations of all replay runs; main divides one by the other, so the
// number of iterations cancels out.
double cacheWriteSeconds = 0;
double replaySeconds = 0;

// The same calls: the prompt, then one call per further token, caches swapping sets.
void BM_BareReplay(benchmark::State& state) {
  auto& f = fixture();
  const ScopedIntraOpThreads threads(static_cast<int>(state.range(0)));
  auto forward = f.module.get_method("forward");
  const std::vector<int64_t> cacheShape = {kLayers, kHeads, kMaxLen, kHeadDim};
  const auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  const auto step = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  const auto mask = cohere::makeCrossAttentionMask(kFrames, kFrames, false);
  const auto logits = MLMultiArray::make({1, kVocab}, MLMultiArrayDataType::float32);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    double writes = 0;
    // Keeps autograd's bookkeeping out of the forward calls and the copies.
    c10::InferenceMode guard;
    // Made once per chunk, as the decoder does.
    const std::shared_ptr<MLMultiArray> sets[2][2] = {
        {MLMultiArray::make(cacheShape, MLMultiArrayDataType::float32), MLMultiArray::make(cacheShape, MLMultiArrayDataType::float32)},
        {MLMultiArray::make(cacheShape, MLMultiArrayDataType::float32), MLMultiArray::make(cacheShape, MLMultiArrayDataType::float32)}};
    int32_t last = 0;
    // Index of the set the next call reads; its outputs go to the other one. Within a set, 0 holds
    // the keys and 1 the values.
    int reads = 0;
    // The call on the last prompt token already yields the first new token, and the last new token
    // is not fed back: 4 + 200 - 1 = 203 calls.
    const auto calls = static_cast<int64_t>(kPrompt.size()) + kNewTokens - 1;
    for (int64_t call = 0; call < calls; ++call) {
      const bool inPrompt = call < static_cast<int64_t>(kPrompt.size());
      // Calls 0 to 3 feed the prompt and ignore the predictions made on the way; call 4 is the
      // first to feed `last`, the prediction of call 3.
      token->int32Pointer()[0] = inPrompt ? static_cast<int32_t>(kPrompt[static_cast<std::size_t>(call)]) : last;
      step->int32Pointer()[0] = static_cast<int32_t>(call);
      c10::Dict<std::string, at::Tensor> inputs;
      inputs.insert("cross_k", tensorOf(*f.stage.crossK));
      inputs.insert("cross_v", tensorOf(*f.stage.crossV));
      inputs.insert("input_id", tensorOf(*token));
      inputs.insert("cache_k", tensorOf(*sets[reads][0]));
      inputs.insert("cache_v", tensorOf(*sets[reads][1]));
      inputs.insert("step", tensorOf(*step));
      inputs.insert("cross_attention_mask", tensorOf(*mask));
      auto result = forward(std::vector<c10::IValue>{c10::IValue(std::move(inputs))}).toGenericDict();
      // Only the two cache copies fall between these clock readings; the copy of the logits counts
      // towards the replay but not towards the writes.
      const auto writeStart = std::chrono::steady_clock::now();
      tensorOf(*sets[1 - reads][0]).copy_(result.at("cache_k_out").toTensor());
      tensorOf(*sets[1 - reads][1]).copy_(result.at("cache_v_out").toTensor());
      writes += std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count();
      tensorOf(*logits).copy_(result.at("logits").toTensor());
      last = cohere::argmax1D(*logits);
      // Call 0 reads set 0 and fills set 1, call 1 reads set 1 and fills set 0, and so on. Without
      // the swap the next call would miss the row just written.
      reads = 1 - reads;
    }
    cacheWriteSeconds += writes;
    replaySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["tokens"] = kNewTokens;
}

// One intra-op thread: on a shared machine a team of threads measures the machine's load more
// than the decoder.
BENCHMARK(BM_BareReplay)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
// The statistic's name "min" is the key under which main finds it in the reporter, next to the
// library's own "median". The argument is the thread count.
BENCHMARK(BM_CohereCachedDecoder)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmarks::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* statistic : {"min", "median"}) {
    auto& seconds = reporter.seconds[statistic];
    const auto replay = seconds.find("BM_BareReplay");
    const auto decoder = seconds.find("BM_CohereCachedDecoder");
    // A benchmark left out by a filter has no entry, so the comparison is skipped; the last test
    // also keeps the ratio from dividing by zero.
    if (replay == seconds.end() || decoder == seconds.end() || replay->second <= 0) continue;
    // One iteration is a whole chunk of 200 new tokens: 2.2 s for the decoder and 2.0 s for the
    // replay print as 11.00 ms, 10.00 ms and ratio 1.100.
    std::printf("%s: %.2f ms per token (decoder), %.2f ms per token (replay), ratio %.3f (goal <= 1.10)\n", statistic,
                decoder->second * 1e3 / kNewTokens, replay->second * 1e3 / kNewTokens, decoder->second / replay->second);
  }
  // Stays 0 when the replay did not run.
  if (replaySeconds > 0) {
    std::printf("Share of the replay spent writing caches into the other set: %.1f %%\n",
                100.0 * cacheWriteSeconds / replaySeconds);
  }
  benchmark::Shutdown();
  return 0;
}
