// Qwen3-ASR hot paths against plain libtorch:
// - the 128-band mel of 30 s against torch::stft with the same framing, single-threaded; prints
//   the ratio, the largest difference and the allocations of one call;
// - 100 decode steps of a decoder of real width through the recogniser against the bare
//   forward calls on the same state tensors; prints the time per token and the ratio.
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <c10/core/InferenceMode.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <numbers>
#include <random>

#include "AggregateReporter.h"
#include "SingleThread.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrManager.h"
#include "Sonmark/ASR/Qwen3/Qwen3AsrModels.h"
#include "Sonmark/ASR/Qwen3/WhisperMelFeatures.h"
#include "Support/Fixtures/ASR/Qwen3Fixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

// Counts heap allocations, to show what one mel call allocates. GCC cannot see that the
// replaced operator new and delete are a matching pair of malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<std::size_t> allocations{0};
// This replaces the allocator for the whole program, so allocations from every thread are counted.
// Plain new[] ends up here by default, but direct malloc calls and the aligned forms do not. A
// size of 0 becomes 1 because malloc(0) may return null, which would look like a failure.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// Compilers may call this sized form when they know the size, so it too has to hand the block to
// free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace sonmark;
using namespace sonmark::testing;

namespace {

using Mel = std::vector<std::vector<float>>;

// Mel

std::vector<float> speechLikeAudio(std::size_t count) {
  // The fixed seed gives the same samples on every run of a build.
  std::mt19937 generator(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> audio(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The 220 Hz tone swings between 0.3 * 0.2 = 0.06 and 0.3 * 1.0 = 0.3 in amplitude, over a
    // steady 1830 Hz tone of 0.1 and weak noise.
    audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) * (0.6 + 0.4 * std::sin(3.0 * t)) +
                                  0.1 * std::sin(2 * std::numbers::pi * 1830.0 * t)) +
               noise(generator);
  }
  return audio;
}

// Holds one input for both mel computations. The reference borrows the window and filterbank of
// the front end under test, so a difference in output comes from the computation and not from
// other coefficients.
struct MelFixture {
  std::vector<float> audio = speechLikeAudio(480000);
  WhisperMelSpectrogram front;
  at::Tensor window;
  at::Tensor filterbank;  // [128, 201]
  at::Tensor padded;      // the audio with 240 zeros: 3000 frames without centring

  MelFixture() {
    // from_blob neither copies nor owns the memory, and it takes a non-const pointer, hence the
    // cast. clone() gives the fixture its own copy.
    window = torch::from_blob(const_cast<float*>(front.window().data()), {400}, at::kFloat).clone();
    filterbank = torch::from_blob(const_cast<float*>(front.filterbank().data()), {128, 201}, at::kFloat).clone();
    // With window 400 and hop 160, (480240 - 400) / 160 + 1 = 3000 frames. Without the extra zeros
    // there would be only 2998.
    padded = torch::zeros({480000 + 240}, at::kFloat);
    std::copy(audio.begin(), audio.end(), padded.data_ptr<float>());
  }

  at::Tensor reference() const {
    c10::InferenceMode guard;
    const auto spectrum = torch::stft(padded, 400, 160, 400, window, /*center=*/false, "reflect",
                                      /*normalized=*/false, /*onesided=*/true, /*return_complex=*/true);
    // view_as_real adds a last axis holding the real and imaginary parts, so squaring and summing
    // over it gives the power of each bin.
    const auto power = torch::view_as_real(spectrum).pow(2).sum(-1);  // [201, 3000]
    // The clamp keeps the logarithm finite for silent bins: the lowest possible value is -10.
    auto mel = torch::matmul(filterbank, power).clamp_min(1e-10f).log10();
    // Everything more than 8 below the loudest value of the whole clip is raised to that floor.
    // With a maximum of 0, the values span -8 to 0 and the last step maps them to -1 to 1.
    mel = torch::maximum(mel, mel.max() - 8.0f);
    return (mel + 4.0f) / 4.0f;
  }
};

// Built on first use and never deleted, so its tensors are not destroyed during static teardown at
// exit. The benchmarks fetch it before their loops, which keeps the construction out of the
// timings.
MelFixture& melFixture() {
  static MelFixture* instance = new MelFixture();
  return *instance;
}


void BM_Qwen3MelOurs(benchmark::State& state) {
  auto& f = melFixture();
  for (auto _ : state) {
    auto mel = f.front.compute(f.audio);
    benchmark::DoNotOptimize(mel.data());
  }
}

void BM_Qwen3MelTorchReference(benchmark::State& state) {
  auto& f = melFixture();
  benchmarks::SingleThread single;
  for (auto _ : state) {
    auto mel = f.reference();
    benchmark::DoNotOptimize(mel.data_ptr());
  }
}

// Decoding

constexpr int64_t kHidden = 1024;
constexpr int64_t kVocab = 151936;
// The 15 prompt positions and 100 steps fill 115 of the cache's 512 positions. A larger budget has
// to stay within that length.
constexpr int64_t kSteps = 100;

// Two attention layers over a key-value cache of 8 heads × 128 × 512 positions, and the full
// language-model head. End tokens are held down so that generation runs its whole budget.
FixtureModel realWidthDecoder() {
  FixtureModel model;
  model.name = Qwen3AsrModels::decoderStatefulName;
  torch::manual_seed(5);
  // 1/32 is 1/sqrt(1024), so a product summed over 1024 inputs keeps roughly the variance of its
  // input instead of growing from layer to layer.
  const float scale = 1.0f / 32.0f;
  auto bias = torch::zeros({kVocab});
  // The script adds this bias to the logits, which puts these two ids far below the rest. If one
  // were chosen, generation could stop early and the fixed count of 101 tokens would be wrong.
  bias[151645] = -1e9f;
  bias[151643] = -1e9f;
  model.parameters = {
      {"wq", torch::randn({2, kHidden, kHidden}) * scale}, {"wk", torch::randn({2, kHidden, kHidden}) * scale},
      {"wv", torch::randn({2, kHidden, kHidden}) * scale}, {"wo", torch::randn({2, kHidden, kHidden}) * scale},
      {"lm_head", torch::randn({kHidden, kVocab}) * scale}, {"lm_bias", bias},
  };
  // The mask's width tells the model where to write: end is that width and start is end minus the
  // number of rows. A prefill of 15 rows with a mask of width 15 fills positions 0 to 14, and the
  // next single row with width 16 fills position 15. The caches are written in place and also
  // returned. The score factor is 1/sqrt(128), and only the last row gets logits.
  model.source = R"(
def rotate(self, x: Tensor) -> Tensor:
    return torch.cat([-x[:, :, 64:], x[:, :, :64]], dim=-1)

def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    hidden = inputs["hidden_states"]
    cos = inputs["position_cos"][0].unsqueeze(0)
    sin = inputs["position_sin"][0].unsqueeze(0)
    mask = inputs["attention_mask"][0]
    k_cache = inputs["k_cache"]
    v_cache = inputs["v_cache"]
    rows = hidden.size(1)
    end = mask.size(2)
    start = end - rows
    x = hidden[0]
    for layer in range(2):
        q = torch.matmul(x, self.wq[layer]).view(rows, 8, 128).transpose(0, 1)
        k = torch.matmul(x, self.wk[layer]).view(rows, 8, 128).transpose(0, 1)
        v = torch.matmul(x, self.wv[layer]).view(rows, 8, 128).transpose(0, 1)
        q = q * cos + self.rotate(q) * sin
        k = k * cos + self.rotate(k) * sin
        k_cache[layer, :, start:end] = k
        v_cache[layer, :, start:end] = v
        scores = torch.matmul(q, k_cache[layer, :, :end].transpose(1, 2)) * 0.08838834764831845 + mask
        attended = torch.matmul(torch.softmax(scores, dim=-1), v_cache[layer, :, :end])
        x = x + torch.matmul(attended.transpose(0, 1).reshape(rows, 1024), self.wo[layer])
    logits = torch.matmul(x[rows - 1:rows], self.lm_head) + self.lm_bias
    return {"logits": logits.unsqueeze(0), "k_cache": k_cache, "v_cache": v_cache}
)";
  // The batch and width are fixed while the row count may run from 1 to 512, the length of the
  // cache.
  const auto rows = [](int64_t width) {
    return sizeRanges({{1, 1}, {1, 512}, {width, width}});
  };
  model.description.inputs = {
      arrayFeature("hidden_states", MLMultiArrayDataType::float32, {1, 1, kHidden}, rows(kHidden)),
      arrayFeature("position_cos", MLMultiArrayDataType::float32, {1, 1, 128}, rows(128)),
      arrayFeature("position_sin", MLMultiArrayDataType::float32, {1, 1, 128}, rows(128)),
      arrayFeature("attention_mask", MLMultiArrayDataType::float32, {1, 1, 1, 1},
                   sizeRanges({{1, 1}, {1, 1}, {1, 512}, {1, 512}}))};
  model.description.outputs = {arrayFeature("logits", MLMultiArrayDataType::float32, {1, 1, kVocab})};
  // Axes are layer, head, position and head width. 8 heads of 128 make up the hidden width of
  // 1024, and each cache takes 2 * 8 * 512 * 128 floats, or 4 MiB.
  model.description.states = {stateFeature("k_cache", MLMultiArrayDataType::float32, {2, 8, 512, 128}),
                              stateFeature("v_cache", MLMultiArrayDataType::float32, {2, 8, 512, 128})};
  return model;
}

// Loads the same decoder bundle twice, once through the manager and once as a bare module, so both
// decode benchmarks run the same weights and script.
struct DecodeFixture {
  TemporaryDirectory folder;
  Qwen3AsrManager manager;
  torch::jit::Module module;

  DecodeFixture() {
    // Both bundles, the embeddings and the vocabulary have to be in the folder before loadModels
    // is pointed at it.
    writeModelBundle(folder.path(), qwen3::audioEncoderFixture());
    const auto bundle = writeModelBundle(folder.path(), realWidthDecoder());
    qwen3::writeEmbeddings(folder.path() / Qwen3AsrModels::embeddingsFile);
    std::ofstream(folder.path() / Qwen3AsrModels::vocabularyFile) << qwen3::vocabularyJson();
    manager.loadModels(folder.path(), MLComputeUnits::cpuOnly);
    // The bare calls get the same preparation the model layer gives its modules.
    module = torch::jit::load((bundle / "model.pt").string());
    // Freezing requires a module in evaluation mode, so this call has to come first.
    module.eval();
    module = torch::jit::freeze(module);
    module = torch::jit::optimize_for_inference(module);
  }
};

DecodeFixture& decodeFixture() {
  static DecodeFixture* instance = new DecodeFixture();
  return *instance;
}

// A prompt of 15 ids (no audio frames) and 101 tokens: the prefill's and 100 decode steps.
// Both decode runs use one intra-op thread: on a shared machine OpenMP's barriers make
// multi-threaded timings mostly noise, and the ratio measures the recogniser's own cost.
void BM_Qwen3DecodeThroughRecogniser(benchmark::State& state) {
  auto& f = decodeFixture();
  benchmarks::SingleThread single;
  // 128 bands with no frames in them: the prompt carries no audio.
  const Mel noFrames(128);
  for (auto _ : state) {
    // The first token comes from the prefill's logits, so a budget of 101 tokens takes 100 further
    // decode steps.
    auto text = f.manager.transcribe(noFrames, std::nullopt, kSteps + 1);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["tokens"] = static_cast<double>(kSteps + 1);
}

void BM_Qwen3DecodeBareForward(benchmark::State& state) {
  auto& f = decodeFixture();
  benchmarks::SingleThread single;
  auto forward = f.module.get_method("forward");
  // Has to equal the length of the prompt the recogniser prefills, or the two runs would do
  // different amounts of work.
  constexpr int64_t prompt = 15;
  const auto hidden = torch::zeros({1, prompt, kHidden});
  // A cosine of 1 and a sine of 0 leave queries and keys unrotated, yet the model still carries
  // out the whole rotation.
  const auto cos = torch::ones({1, prompt, 128});
  const auto sin = torch::zeros({1, prompt, 128});
  // triu keeps only the entries above the diagonal and zeroes the rest: row 0 sees position 0
  // alone, row 14 sees all 15.
  const auto prefillMask = torch::triu(torch::full({prompt, prompt}, -1e9f), 1).view({1, 1, prompt, prompt});
  const auto stepHidden = torch::zeros({1, 1, kHidden});
  const auto stepCos = torch::ones({1, 1, 128});
  const auto stepSin = torch::zeros({1, 1, 128});
  // One buffer serves every step's mask as a view. The widest, at step 100, takes 115 of its 512
  // zeros.
  const auto zeros = torch::zeros({512});
  for (auto _ : state) {
    c10::InferenceMode guard;
    // Each iteration starts from zeroed caches, so allocating and clearing them is part of the
    // measured time.
    auto kCache = torch::zeros({2, 8, 512, 128});
    auto vCache = torch::zeros({2, 8, 512, 128});
    // One forward call. It captures the caches by reference and stores the returned ones back, so
    // calls have to run in sequence, each continuing from the positions the last one filled.
    const auto call = [&](const at::Tensor& h, const at::Tensor& c, const at::Tensor& s, const at::Tensor& m) {
      c10::Dict<std::string, at::Tensor> inputs;
      inputs.insert("hidden_states", h);
      inputs.insert("position_cos", c);
      inputs.insert("position_sin", s);
      inputs.insert("attention_mask", m);
      inputs.insert("k_cache", kCache);
      inputs.insert("v_cache", vCache);
      auto result = forward(std::vector<c10::IValue>{c10::IValue(std::move(inputs))}).toGenericDict();
      kCache = result.at("k_cache").toTensor();
      vCache = result.at("v_cache").toTensor();
      benchmark::DoNotOptimize(result.at("logits").toTensor().data_ptr());
    };
    call(hidden, cos, sin, prefillMask);
    for (int64_t step = 1; step <= kSteps; ++step) {
      // The mask grows by one column per step, which moves the write position: step 1 has width 16
      // and writes position 15, step 100 has width 115 and writes position 114.
      call(stepHidden, stepCos, stepSin, zeros.narrow(0, 0, prompt + step).view({1, 1, 1, prompt + step}));
    }
  }
  state.counters["tokens"] = static_cast<double>(kSteps + 1);
}

// Only the aggregates of the 7 repetitions are reported. The name "min" is the key main() looks up
// later, so the two have to match.
BENCHMARK(BM_Qwen3MelOurs)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
BENCHMARK(BM_Qwen3MelTorchReference)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
// With one iteration per repetition, each time is one complete pass: the prefill and 100 steps.
BENCHMARK(BM_Qwen3DecodeBareForward)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);
BENCHMARK(BM_Qwen3DecodeThroughRecogniser)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->ComputeStatistics("min", benchmarks::minimum);

void printMelComparison() {
  auto& f = melFixture();
  // The counter covers the whole program, so it is read directly around the one call. The output
  // alone needs 129 allocations: one outer vector and 128 bands.
  const std::size_t before = allocations.load();
  const Mel ours = f.front.compute(f.audio);
  const std::size_t perCall = allocations.load() - before;
  const at::Tensor reference = f.reference();
  float largest = 0.0f;
  for (int64_t m = 0; m < 128; ++m) {
    for (int64_t t = 0; t < 3000; ++t) {
      // The indices are unchecked, so the result has to hold 128 bands of at least 3000 frames.
      // The 384000 element reads from the tensor are slow but lie outside any timing.
      largest = std::max(largest, std::abs(ours[m][t] - reference[m][t].item<float>()));
    }
  }
  std::printf("Mel 30 s: largest difference from the torch reference %.3g; allocations per call %zu (the output: 129)\n",
              largest, perCall);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over is reported and ends the
  // program with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmarks::AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A command-line filter may have left the mel benchmark out, in which case the comparison is
  // skipped.
  if (reporter.seconds["min"].count("BM_Qwen3MelOurs") != 0) printMelComparison();
  for (const char* statistic : {"min", "median"}) {
    auto& times = reporter.seconds[statistic];
    // Gives -1 when either benchmark did not run or the denominator is not positive, and the r > 0
    // checks below then print nothing.
    const auto ratio = [&](const char* numerator, const char* denominator) {
      const auto a = times.find(numerator), b = times.find(denominator);
      return a == times.end() || b == times.end() || b->second <= 0 ? -1.0 : a->second / b->second;
    };
    // The reference is the numerator here, so higher is better: 30 ms against 20 ms gives 1.5. The
    // decode ratio below has the recogniser on top, so there lower is better.
    if (const double r = ratio("BM_Qwen3MelTorchReference", "BM_Qwen3MelOurs"); r > 0) {
      std::printf("Mel 30 s (%s): torch reference / ours = %.2f (goal >= 1.5)\n", statistic, r);
    }
    if (const double r = ratio("BM_Qwen3DecodeThroughRecogniser", "BM_Qwen3DecodeBareForward"); r > 0) {
      // The stored times are seconds per pass, so 2.02 s becomes 2020 ms / 101 = 20 ms per token.
      std::printf("Decode (%s): %.2f ms per token through the recogniser, %.2f ms bare; ratio %.3f (goal <= 1.10)\n",
                  statistic, times["BM_Qwen3DecodeThroughRecogniser"] * 1e3 / (kSteps + 1),
                  times["BM_Qwen3DecodeBareForward"] * 1e3 / (kSteps + 1), r);
    }
  }
  benchmark::Shutdown();
  return 0;
}
