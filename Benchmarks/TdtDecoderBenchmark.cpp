// Decodes one full 15 s window (188 encoder frames) with Parakeet's real decoder and joint
// geometry, and compares the whole decode with the time spent inside the TorchScript forward
// calls it makes.
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using namespace sonmark;
namespace fx = sonmark::testing::parakeet;
using Clock = std::chrono::steady_clock;

// These two set the encoder output's shape, [1, 1024, 188]. kFrames is also passed to the decoder
// as a length, so it must not exceed what the array holds.
constexpr int64_t kFrames = 188;
constexpr int64_t kHidden = 1024;

// Holds what the runs share. The folder is the first member and so is destroyed last, after the
// models loaded from it.
struct Fixture {
  sonmark::testing::TemporaryDirectory folder;
  std::shared_ptr<MLModel> decoder;
  std::shared_ptr<MLModel> joint;
  std::shared_ptr<MLMultiArray> encoderOutput;  // [1, 1024, 188]
  at::Tensor encoderTensor;

  Fixture() {
    const auto decoderPath = sonmark::testing::writeModelBundle(folder.path(), fx::realGeometryDecoderFixture());
    const auto jointPath = sonmark::testing::writeModelBundle(folder.path(), fx::realGeometryJointFixture());
    decoder = MLModel::load(decoderPath);
    joint = MLModel::load(jointPath);

    // Seeding right before the draw gives the same encoder values in each program run, so timings
    // and token counts can be compared.
    torch::manual_seed(188);
    encoderTensor = torch::randn({1, kHidden, kFrames});
    encoderOutput = MLMultiArray::make({1, kHidden, kFrames}, MLMultiArrayDataType::float32);
    // Copies 4 x 1,024 x 188 = 770,048 bytes in one block. This relies on both sides being dense
    // float32 of the same shape and dimension order; a change to either shape or type must be made
    // to both.
    std::memcpy(encoderOutput->dataPointer(), encoderTensor.data_ptr<float>(), sizeof(float) * kHidden * kFrames);
  }
};

// Built on first use and kept until the program ends. The library may call the benchmark function
// several times while it settles on an iteration count, and the models are then not loaded again.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_DecodeFullWindow(benchmark::State& state) {
  Fixture& f = fixture();
  // Argument: intra-op threads (0 keeps the runtime's default of one per core).
  const int defaultThreads = at::get_num_threads();
  // The thread count is a setting of the whole runtime, not of this benchmark, which is why the
  // earlier value is put back after the loop.
  if (state.range(0) > 0) at::set_num_threads(static_cast<int>(state.range(0)));
  double decodeSeconds = 0;
  int64_t windows = 0;
  std::size_t tokens = 0;
  double forwardSeconds = 0;
  {
    // One timer spans the whole loop, so its total matches decodeSeconds, which also adds up over
    // the iterations. The inner block ends the timer before the results are worked out.
    const sonmark::testing::ForwardTimer timer;
    for (auto _ : state) {
      const auto start = Clock::now();
      // State and decoder are new for each window, so no iteration starts from where the previous
      // one stopped. Building them is counted as part of the decode.
      TdtDecoderState decoderState(2);
      TdtDecoderV3 decoder(ASRConfig::defaultConfig());
      auto hyp = decoder.decodeWithTimings(f.encoderOutput, kFrames, kFrames, *f.decoder, *f.joint, decoderState, 0,
                                           false, 0);
      decodeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
      // Keeps the last window's count only; the input is the same each time.
      tokens = hyp.ySequence.size();
      windows += 1;
      benchmark::DoNotOptimize(hyp);
    }
    forwardSeconds = timer.seconds();
  }
  at::set_num_threads(defaultThreads);
  // The iteration count cancels out here. With 20 windows, 1.0 s of decoding and 0.8 s of forward
  // calls, the figures are 50 ms, 40 ms and a ratio of 1.25.
  const double ratio = decodeSeconds / forwardSeconds;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["msPerWindow"] = 1000.0 * decodeSeconds / static_cast<double>(windows);
  state.counters["forwardMs"] = 1000.0 * forwardSeconds / static_cast<double>(windows);
  state.counters["decodeToForwardRatio"] = ratio;
  std::printf("TDT decode of one 15 s window: %.3f ms; its forward calls %.3f ms; ratio %.3f (goal <= 1.25)\n",
              1000.0 * decodeSeconds / static_cast<double>(windows),
              1000.0 * forwardSeconds / static_cast<double>(windows), ratio);
}

// Runs with one thread first and then with the default. The library repeats with more iterations
// until about two seconds are reached, so the printed line can appear more than once per argument;
// the last one rests on the longest run.
BENCHMARK(BM_DecodeFullWindow)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
