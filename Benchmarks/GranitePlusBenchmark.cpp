// Granite Plus window decoding against plain libtorch: 100 generated tokens in one window with a
// language model of real width (hidden 2048, two attention layers over a key-value cache state,
// a 50,000-row head) and a token-embedding table of the same width, through the recogniser and
// as the bare forward calls it makes (prompt embedding, prefill, then an embedding and a step per
// token). Prints the time per token and the ratio.
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "AggregateReporter.h"
#include "SingleThread.h"
#include "Sonmark/ASR/Granite/GranitePlusAsrManager.h"
#include "Sonmark/ASR/Granite/GranitePlusPromptBuilder.h"
#include "Sonmark/ASR/Granite/GraniteTokenizer.h"
#include "Support/Fixtures/ASR/GraniteFixtures.h"
#include "Support/Fixtures/ASR/GranitePlusFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;

namespace {

// Times greedy generation of a fixed number of tokens twice over the same saved language model and
// embedding table: once through the recogniser and once as direct module calls. The fixture writes
// synthetic models, tokenizer files and a manifest to a temporary folder, loads them into the
// manager, and prepares its own copies of the two modules for the direct calls. Both benchmarks
// share that fixture, and main divides their times by the token count and by each other.
constexpr int64_t kHidden = 2048;
constexpr int64_t kVocab = 50000;
constexpr int64_t kSteps = 100;
// The cache length in positions. The prompt and the generated tokens must fit in it together,
// since each generated token fed back takes one more slot.
constexpr int64_t kCapacity = 1024;

// Adds the mean of the features to fixed random rows, so the output depends on the input at almost
// no cost. Its 70 rows must match the audio length given to the prompt builder in DecodeFixture.
FixtureModel audioModel() {
  FixtureModel model;
  model.name = "granite_plus_audio_7s";
  torch::manual_seed(3);
  model.parameters = {{"rows", torch::randn({1, 70, kHidden}) * 0.02f}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"audio_embeds": self.rows + inputs["input_features"].mean()}
)";
  model.description.inputs = {arrayFeature("input_features", MLMultiArrayDataType::float32, {1, 350, 16})};
  model.description.outputs = {arrayFeature("audio_embeds", MLMultiArrayDataType::float32, {1, 70, kHidden})};
  return model;
}

// Looks up one row of 2048 values per id. The sequence axis may be 1 to 1024 long, so the same
// module serves the complete prompt and single generated tokens.
FixtureModel tokenEmbedding() {
  FixtureModel model;
  model.name = "granite_plus_token_embedding";
  torch::manual_seed(4);
  model.parameters = {{"table", torch::randn({kVocab, kHidden}) * 0.02f}};
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"inputs_embeds": self.table.index_select(0, inputs["input_ids"][0].long()).unsqueeze(0)}
)";
  model.description.inputs = {
      arrayFeature("input_ids", MLMultiArrayDataType::int32, {1, 1}, sizeRanges({{1, 1}, {1, kCapacity}}))};
  model.description.outputs = {arrayFeature("inputs_embeds", MLMultiArrayDataType::float32, {1, 1, kHidden},
                                            sizeRanges({{1, 1}, {1, kCapacity}, {kHidden, kHidden}}))};
  return model;
}

// Sixteen heads of 128 over a cache of 1024 positions. The end-of-sequence token is held down so
// that generation runs its whole budget.
FixtureModel languageModel() {
  FixtureModel model;
  model.name = "granite_plus_language_model";
  torch::manual_seed(5);
  // Keeps values at a steady size through the products: with 2048 inputs the variance grows by
  // about 2048 / 45² = 1.01.
  const float scale = 1.0f / 45.0f;
  auto bias = torch::zeros({kVocab});
  bias[testing::granite::plus::kEosTokenID] = -1e9f;
  model.parameters = {
      {"wq", torch::randn({2, kHidden, kHidden}) * scale}, {"wk", torch::randn({2, kHidden, kHidden}) * scale},
      {"wv", torch::randn({2, kHidden, kHidden}) * scale}, {"wo", torch::randn({2, kHidden, kHidden}) * scale},
      {"lm_head", torch::randn({kHidden, kVocab}) * scale}, {"lm_bias", bias},
  };
  // The mask's last axis gives the number of positions in use including the new rows, and from it
  // the code derives where to write in the cache. After a prompt of 80, a single row with a mask
  // 81 wide goes to slot 80 and attends to slots 0 to 80. The caches are changed in place and also
  // returned. Logits are computed for the last row only, so a prefill pays for the large head
  // once.
  model.source = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["inputs_embeds"][0]
    mask = inputs["causal_mask"][0]
    k_cache = inputs["k_cache"]
    v_cache = inputs["v_cache"]
    rows = x.size(0)
    end = mask.size(2)
    start = end - rows
    for layer in range(2):
        q = torch.matmul(x, self.wq[layer]).view(rows, 16, 128).transpose(0, 1)
        k = torch.matmul(x, self.wk[layer]).view(rows, 16, 128).transpose(0, 1)
        v = torch.matmul(x, self.wv[layer]).view(rows, 16, 128).transpose(0, 1)
        k_cache[layer, :, start:end] = k
        v_cache[layer, :, start:end] = v
        scores = torch.matmul(q, k_cache[layer, :, :end].transpose(1, 2)) * 0.08838834764831845 + mask
        attended = torch.matmul(torch.softmax(scores, dim=-1), v_cache[layer, :, :end])
        x = x + torch.matmul(attended.transpose(0, 1).reshape(rows, 2048), self.wo[layer])
    logits = torch.matmul(x[rows - 1:rows], self.lm_head) + self.lm_bias
    return {"logits": logits.unsqueeze(0), "k_cache": k_cache, "v_cache": v_cache}
)";
  model.description.inputs = {
      arrayFeature("inputs_embeds", MLMultiArrayDataType::float32, {1, 1, kHidden},
                   sizeRanges({{1, 1}, {1, kCapacity}, {kHidden, kHidden}})),
      arrayFeature("position_ids", MLMultiArrayDataType::int32, {1, 1}, sizeRanges({{1, 1}, {1, kCapacity}})),
      arrayFeature("causal_mask", MLMultiArrayDataType::float32, {1, 1, 1, 1},
                   sizeRanges({{1, 1}, {1, 1}, {1, kCapacity}, {1, kCapacity}}))};
  model.description.outputs = {arrayFeature("logits", MLMultiArrayDataType::float32, {1, 1, kVocab})};
  // Two layers, 16 heads, 1024 positions and 128 values a head: 16 MiB for each of the two states.
  // These sizes must agree with the views in the source above and with the tensors the bare
  // benchmark allocates.
  model.description.states = {stateFeature("k_cache", MLMultiArrayDataType::float32, {2, 16, kCapacity, 128}),
                              stateFeature("v_cache", MLMultiArrayDataType::float32, {2, 16, kCapacity, 128})};
  return model;
}

torch::jit::Module prepared(const std::filesystem::path& bundle) {
  // The bare calls get the same preparation the model layer gives its modules.
  auto module = torch::jit::load((bundle / "model.pt").string());
  // Freezing requires a module in evaluation mode, so this has to come before it.
  module.eval();
  module = torch::jit::freeze(module);
  return torch::jit::optimize_for_inference(module);
}

// Owns all that the two benchmarks need. The constructor writes the complete folder before
// loadModels reads it, and the temporary directory is declared first so that it exists before the
// other members are built.
struct DecodeFixture {
  TemporaryDirectory folder;
  GranitePlusAsrManager manager;
  torch::jit::Module embedding;
  torch::jit::Module language;
  std::vector<float> audio = granite::speak({{1, 0.5}, {2, 2.0}}, 7.0);
  std::vector<int64_t> promptIDs;

  DecodeFixture() {
    const auto& path = folder.path();
    auto manifest = granite::plus::manifest();
    // Set before the manifest is written, so the limit the manager reads equals the cache length
    // of the language model.
    manifest.maxSequenceLength = kCapacity;
    std::ofstream(path / GranitePlusAsrModels::manifestFile) << manifest.toJson().dump();
    granite::writeFilterFile(path / granite::kFilterFile, granite::filterbank());
    std::ofstream(path / "tokenizer.json") << granite::tokenizerJson().dump();
    std::ofstream(path / "tokenizer_config.json") << granite::tokenizerConfigJson().dump();
    writeModelBundle(path, audioModel());
    // The bundle written for the manager is loaded again here, so both sides work with the same
    // weights.
    embedding = prepared(writeModelBundle(path, tokenEmbedding()));
    language = prepared(writeModelBundle(path, languageModel()));
    manager.loadModels(path, MLComputeUnits::cpuOnly);
    // Gives the bare run a real prompt's length. The bare side embeds all these ids from the table
    // and does not run the audio model.
    promptIDs = GraniteTokenizer(path).encode(GranitePlusPromptBuilder::prompt(GranitePlusTask::asr, 70), false);
  }
};

DecodeFixture& decodeFixture() {
  static DecodeFixture* instance = new DecodeFixture();
  return *instance;
}

// Both run on one intra-op thread, so that the ratio measures the recogniser's own cost.
void BM_GranitePlusWindowThroughRecogniser(benchmark::State& state) {
  auto& f = decodeFixture();
  benchmarks::SingleThread single;
  for (auto _ : state) {
    const auto result = f.manager.transcribeDetailed(f.audio, GranitePlusTask::asr, kSteps);
    // main divides by kSteps, so a run that stopped early would show a time per token that is too
    // low.
    if (result.generatedTokens != kSteps) state.SkipWithError("generation stopped early");
    benchmark::DoNotOptimize(result.text.data());
  }
  state.counters["tokens"] = static_cast<double>(kSteps);
}

// Replays greedy decoding by hand: one prefill over the prompt, then for each step the best token
// is embedded and run at the next position. That makes 101 embedding calls and 101 language-model
// calls per iteration. Method lookup and the prompt tensors stay outside the timed loop.
void BM_GranitePlusWindowBareForward(benchmark::State& state) {
  auto& f = decodeFixture();
  benchmarks::SingleThread single;
  auto embed = f.embedding.get_method("forward");
  auto forward = f.language.get_method("forward");
  const auto prompt = static_cast<int64_t>(f.promptIDs.size());
  // The ids are 64-bit in the fixture, while the embedding model declares 32-bit input.
  const auto ids = torch::tensor(f.promptIDs, torch::kLong).to(torch::kInt).view({1, prompt});
  const auto positions = torch::arange(prompt, torch::kInt).view({1, prompt});
  // Zero on and below the diagonal, -10000 above it. For three positions the first row is 0,
  // -10000, -10000, so after the softmax no position gives noticeable weight to a later one.
  const auto prefillMask = torch::triu(torch::full({prompt, prompt}, -10000.0f), 1).view({1, 1, prompt, prompt});
  // A single row of zeros from which each step takes a view of the needed width, so no mask is
  // allocated per token.
  const auto zeros = torch::zeros({kCapacity});
  const auto tokenEmbedding = [&](const at::Tensor& input) {
    c10::Dict<std::string, at::Tensor> inputs;
    inputs.insert("input_ids", input);
    return embed(std::vector<c10::IValue>{c10::IValue(std::move(inputs))}).toGenericDict().at("inputs_embeds").toTensor();
  };
  for (auto _ : state) {
    // Switches off autograd bookkeeping for the tensors and calls of this iteration.
    c10::InferenceMode guard;
    // New caches for each iteration, so no keys or values remain from an earlier window.
    auto kCache = torch::zeros({2, 16, kCapacity, 128});
    auto vCache = torch::zeros({2, 16, kCapacity, 128});
    const auto call = [&](const at::Tensor& embeddings, const at::Tensor& positionIDs, const at::Tensor& mask) {
      c10::Dict<std::string, at::Tensor> inputs;
      inputs.insert("inputs_embeds", embeddings);
      inputs.insert("position_ids", positionIDs);
      inputs.insert("causal_mask", mask);
      inputs.insert("k_cache", kCache);
      inputs.insert("v_cache", vCache);
      auto result = forward(std::vector<c10::IValue>{c10::IValue(std::move(inputs))}).toGenericDict();
      // Carries the returned caches into the next call; the captured variables are what link one
      // step to the next.
      kCache = result.at("k_cache").toTensor();
      vCache = result.at("v_cache").toTensor();
      return result.at("logits").toTensor();
    };
    auto logits = call(tokenEmbedding(ids), positions, prefillMask);
    for (int64_t step = 0; step < kSteps; ++step) {
      // The logits hold a single row, so the index into the flattened tensor is the token id
      // itself.
      const auto token = logits.argmax().to(torch::kInt).view({1, 1});
      // The prefill filled positions 0 to prompt - 1, so the first generated token sits at prompt.
      const auto position = torch::full({1, 1}, prompt + step, torch::kInt);
      // The mask covers the prompt, the earlier generated tokens and this one. With a prompt of
      // 80, step 0 needs a width of 81, which makes the model write to slot 80. A width one too
      // small would overwrite the last prompt slot.
      logits = call(tokenEmbedding(token), position, zeros.narrow(0, 0, prompt + step + 1).view({1, 1, 1, prompt + step + 1}));
    }
    benchmark::DoNotOptimize(logits.data_ptr());
  }
  state.counters["tokens"] = static_cast<double>(kSteps);
}

// One iteration is a complete window, so minimum and median are taken over three windows.
BENCHMARK(BM_GranitePlusWindowBareForward)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
BENCHMARK(BM_GranitePlusWindowThroughRecogniser)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmarks::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* statistic : {"min", "median"}) {
    auto& times = reporter.seconds[statistic];
    const auto ours = times.find("BM_GranitePlusWindowThroughRecogniser"), bare = times.find("BM_GranitePlusWindowBareForward");
    // Skips the line when a benchmark was filtered out or has no usable time. Otherwise 11 s for
    // 100 tokens prints as 110 ms per token.
    if (ours == times.end() || bare == times.end() || bare->second <= 0) continue;
    std::printf("Window of %lld tokens (%s): %.2f ms per token through the recogniser, %.2f ms bare; ratio %.3f "
                "(goal <= 1.10)\n",
                static_cast<long long>(kSteps), statistic, ours->second * 1e3 / kSteps, bare->second * 1e3 / kSteps,
                ours->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
