// Decodes one full 15 s window (188 encoder frames) with Parakeet's real decoder and joint
// geometry, and compares the whole decode with the bare TorchScript forward calls it makes.
#include <benchmark/benchmark.h>
#include <ATen/Parallel.h>
#include <torch/script.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Support/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

namespace {

using namespace sonmark;
namespace fx = sonmark::testing::parakeet;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFrames = 188;
constexpr int64_t kHidden = 1024;
constexpr int64_t kBlank = 8192;

struct Fixture {
  sonmark::testing::TemporaryDirectory folder;
  std::shared_ptr<MLModel> decoder;
  std::shared_ptr<MLModel> joint;
  torch::jit::Module bareDecoder;
  torch::jit::Module bareJoint;
  std::shared_ptr<MLMultiArray> encoderOutput;  // [1, 1024, 188]
  at::Tensor encoderTensor;

  Fixture() {
    const auto decoderPath = sonmark::testing::writeModelBundle(folder.path(), fx::realGeometryDecoderFixture());
    const auto jointPath = sonmark::testing::writeModelBundle(folder.path(), fx::realGeometryJointFixture());
    decoder = MLModel::load(decoderPath);
    joint = MLModel::load(jointPath);
    // The bare modules get the same preparation as the runtime gives its own.
    bareDecoder = prepare(decoderPath / "model.pt");
    bareJoint = prepare(jointPath / "model.pt");

    torch::manual_seed(188);
    encoderTensor = torch::randn({1, kHidden, kFrames});
    encoderOutput = MLMultiArray::make({1, kHidden, kFrames}, MLMultiArrayDataType::float32);
    std::memcpy(encoderOutput->dataPointer(), encoderTensor.data_ptr<float>(), sizeof(float) * kHidden * kFrames);
  }

  static torch::jit::Module prepare(const std::filesystem::path& file) {
    auto module = torch::jit::load(file.string());
    module.eval();
    module = torch::jit::freeze(module);
    try {
      module = torch::jit::optimize_for_inference(module);
    } catch (const std::exception&) {
    }
    return module;
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

struct BareResult {
  double forwardSeconds = 0;
  std::vector<int64_t> tokens;
  int64_t decoderCalls = 0;
  int64_t jointCalls = 0;
};

// The same model calls as the decoder makes for a fresh state and a window that is not the
// last one, with only the forward calls timed.
BareResult bareReplay(Fixture& f) {
  c10::InferenceMode guard;
  BareResult result;
  const auto& tdt = ASRConfig::defaultConfig().tdtConfig;
  auto h = torch::zeros({2, 1, 640});
  auto c = torch::zeros({2, 1, 640});
  auto targets = torch::zeros({1, 1}, torch::kInt);
  auto targetLength = torch::ones({1}, torch::kInt);
  at::Tensor projection;

  const auto runDecoder = [&](int64_t token) {
    targets.fill_(token);
    c10::Dict<std::string, at::Tensor> inputs;
    inputs.insert("targets", targets);
    inputs.insert("target_length", targetLength);
    inputs.insert("h_in", h);
    inputs.insert("c_in", c);
    const auto start = Clock::now();
    auto output = f.bareDecoder.forward({inputs}).toGenericDict();
    result.forwardSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    projection = output.at("decoder").toTensor();
    h = output.at("h_out").toTensor();
    c = output.at("c_out").toTensor();
    result.decoderCalls += 1;
  };
  const auto runJoint = [&](int64_t frame) -> std::pair<int64_t, int64_t> {
    c10::Dict<std::string, at::Tensor> inputs;
    inputs.insert("encoder_step", f.encoderTensor.narrow(2, frame, 1));
    inputs.insert("decoder_step", projection);
    const auto start = Clock::now();
    auto output = f.bareJoint.forward({inputs}).toGenericDict();
    result.forwardSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    result.jointCalls += 1;
    return {output.at("token_id").toTensor().item<int32_t>(),
            tdt.durationBins[static_cast<std::size_t>(output.at("duration").toTensor().item<int32_t>())]};
  };

  runDecoder(kBlank);
  const int64_t effective = kFrames;
  const int64_t last = effective - 1;
  int64_t t = 0, active = 0, emitted = 0, lastEmission = -1, symbols = 0;
  while (t < effective) {
    auto [token, duration] = runJoint(active);
    if (token != kBlank && duration == 0 && t == lastEmission && symbols > 0) duration = 1;
    int64_t step = token == kBlank ? std::max<int64_t>(duration, 1) : duration;
    int64_t next = t + step;
    active = std::min(last, next);
    while (next < effective && token == kBlank) {
      t = next;
      std::tie(token, duration) = runJoint(active);
      step = token == kBlank ? std::max<int64_t>(duration, 1) : duration;
      next = t + step;
      active = std::min(last, next);
    }
    if (next < effective && token != kBlank) {
      if (++emitted > tdt.maxTokensPerChunk) break;
      result.tokens.push_back(token);
      runDecoder(token);
      bool force = false;
      if (t == lastEmission) {
        force = !(++symbols < tdt.maxSymbolsPerStep);
      } else {
        symbols = 1;
        lastEmission = t;
      }
      if (force) {
        symbols = 0;
        lastEmission = -1;
        next = std::min(last, next + 1);
        active = next;
      }
    }
    t = next;
  }
  return result;
}

void BM_DecodeFullWindow(benchmark::State& state) {
  Fixture& f = fixture();
  // Argument: intra-op threads (0 keeps the runtime's default of one per core).
  const int defaultThreads = at::get_num_threads();
  if (state.range(0) > 0) at::set_num_threads(static_cast<int>(state.range(0)));
  double decodeSeconds = 0;
  double forwardSeconds = 0;
  int64_t windows = 0;
  std::size_t tokens = 0;
  BareResult bare;
  for (auto _ : state) {
    const auto start = Clock::now();
    TdtDecoderState decoderState(2);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    auto hyp = decoder.decodeWithTimings(f.encoderOutput, kFrames, kFrames, *f.decoder, *f.joint, decoderState, 0,
                                         false, 0);
    decodeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    tokens = hyp.ySequence.size();
    benchmark::DoNotOptimize(hyp);

    state.PauseTiming();
    bare = bareReplay(f);
    forwardSeconds += bare.forwardSeconds;
    windows += 1;
    if (bare.tokens != hyp.ySequence) state.SkipWithError("the bare replay decoded other tokens");
    state.ResumeTiming();
  }
  at::set_num_threads(defaultThreads);
  const double ratio = decodeSeconds / forwardSeconds;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["decoderCalls"] = static_cast<double>(bare.decoderCalls);
  state.counters["jointCalls"] = static_cast<double>(bare.jointCalls);
  state.counters["msPerWindow"] = 1000.0 * decodeSeconds / static_cast<double>(windows);
  state.counters["bareForwardMs"] = 1000.0 * forwardSeconds / static_cast<double>(windows);
  state.counters["decodeToForwardRatio"] = ratio;
  std::printf("TDT decode of one 15 s window: %.3f ms; bare forward calls %.3f ms; ratio %.3f (goal <= 1.25)\n",
              1000.0 * decodeSeconds / static_cast<double>(windows),
              1000.0 * forwardSeconds / static_cast<double>(windows), ratio);
}

BENCHMARK(BM_DecodeFullWindow)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
