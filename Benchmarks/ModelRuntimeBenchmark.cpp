// The model runtime against the BLAS it runs on: one decode window of Parakeet's real decoder and
// joint geometry against the same products as cblas_sgemv calls, single decoder and joint calls
// against their products, and those products on weights placed as a loaded model's are against
// ordinary pages; a 24-layer encoder of width
// 1024 on a 15 s window with other processes keeping cores busy; and the encoder's GFLOP/s
// against a large cblas_sgemm at the same thread count, in the form chosen at load and, for
// comparison, in the frozen form.
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "Sonmark/ASR/Parakeet/TdtDecoderV3.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/LinearAlgebra.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/SingleThreadGemv.h"
#include "Sonmark/Platform/ModelRuntime/Memory/WeightPages.h"
#include "Sonmark/Platform/ModelRuntime/ModelRuntimeForm.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"
#include "Sonmark/Platform/ModelRuntime/Threads/WorkPool.h"
#include "Support/BusyProcesses.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using namespace sonmark;
namespace fx = sonmark::testing::parakeet;
using Clock = std::chrono::steady_clock;
using LinearAlgebra::Transpose;

constexpr int64_t kFrames = 188;
constexpr int64_t kHidden = 1024;
constexpr int64_t kWidth = 640;
constexpr int64_t kGates = 4 * kWidth;
constexpr int64_t kOutputs = 8193 + 5;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double median(std::vector<double>& values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// A benchmark's argument as a thread budget: that many threads exactly, or for 0 the runtime's
// default, which follows the load.
ScopedIntraOpThreads budgetFor(int requested) {
  return ScopedIntraOpThreads(requested > 0 ? requested : defaultIntraOpThreads(), requested > 0);
}

// Decode

struct DecodeFixture {
  testing::TemporaryDirectory folder;
  testing::FixtureModel decoderModel = fx::realGeometryDecoderFixture();
  testing::FixtureModel jointModel = fx::realGeometryJointFixture();
  std::shared_ptr<MLModel> decoder;
  std::shared_ptr<MLModel> joint;
  std::shared_ptr<MLMultiArray> encoderOutput;  // [1, 1024, 188]

  DecodeFixture() {
    decoder = MLModel::load(testing::writeModelBundle(folder.path(), decoderModel));
    joint = MLModel::load(testing::writeModelBundle(folder.path(), jointModel));
    torch::manual_seed(188);
    const at::Tensor encoder = torch::randn({1, kHidden, kFrames});
    encoderOutput = MLMultiArray::make({1, kHidden, kFrames}, MLMultiArrayDataType::float32);
    std::memcpy(encoderOutput->dataPointer(), encoder.data_ptr<float>(), sizeof(float) * kHidden * kFrames);
  }
};

DecodeFixture& decodeFixture() {
  static DecodeFixture instance;
  return instance;
}

// The decoder's and the joint's products for one call each, as plain GEMV on the same weights.
struct GemvReference {
  const float* wIh[2];
  const float* wHh[2];
  const float* wEnc;
  const float* wDec;
  const float* wOut;
  std::vector<float> x = std::vector<float>(kHidden, 0.1f);
  std::vector<float> h = std::vector<float>(kWidth, 0.1f);
  std::vector<float> gates = std::vector<float>(kGates);
  std::vector<float> hidden = std::vector<float>(kWidth);
  std::vector<float> logits = std::vector<float>(kOutputs);

  // `weight` gives the floats of the named weight.
  explicit GemvReference(const std::function<const float*(const char*)>& weight) {
    wIh[0] = weight("w_ih0");
    wHh[0] = weight("w_hh0");
    wIh[1] = weight("w_ih1");
    wHh[1] = weight("w_hh1");
    wEnc = weight("w_enc");
    wDec = weight("w_dec");
    wOut = weight("w_out");
  }
  // The fixtures' own weights, on the pages the allocator gave them.
  explicit GemvReference(const DecodeFixture& f)
      : GemvReference([&](const char* name) {
          for (const auto* model : {&f.decoderModel, &f.jointModel}) {
            for (const auto& p : model->parameters) {
              if (p.name == name) return p.tensor->data_ptr<float>();
            }
          }
          std::abort();
        }) {}
  void decoderCall() {
    for (int layer = 0; layer < 2; ++layer) {
      LinearAlgebra::multiplyVector(Transpose::no, kGates, kWidth, 1.0f, wIh[layer], kWidth, h.data(), 0.0f,
                                    gates.data());
      LinearAlgebra::multiplyVector(Transpose::no, kGates, kWidth, 1.0f, wHh[layer], kWidth, h.data(), 1.0f,
                                    gates.data());
    }
  }
  void jointCall() {
    LinearAlgebra::multiplyVector(Transpose::yes, kHidden, kWidth, 1.0f, wEnc, kWidth, x.data(), 0.0f, hidden.data());
    LinearAlgebra::multiplyVector(Transpose::yes, kWidth, kWidth, 1.0f, wDec, kWidth, h.data(), 1.0f, hidden.data());
    LinearAlgebra::multiplyVector(Transpose::yes, kWidth, kOutputs, 1.0f, wOut, kOutputs, hidden.data(), 0.0f,
                                  logits.data());
  }
};

// One window's products as GEMV, interleaved as the decode makes them, so both models' weights
// compete for the cache. Seconds.
double referenceWindow(GemvReference& reference, int64_t decoderCalls, int64_t jointCalls) {
  const ScopedPredictionThreads team;
  const auto start = Clock::now();
  int64_t decoded = 0;
  for (int64_t i = 0; i < jointCalls; ++i) {
    while (decoded * std::max<int64_t>(1, jointCalls) <= i * decoderCalls) {
      reference.decoderCall();
      ++decoded;
    }
    reference.jointCall();
  }
  for (; decoded < decoderCalls; ++decoded) reference.decoderCall();
  return seconds(start);
}

void settleLoad();
void atBusyLevels(benchmark::internal::Benchmark* registered);

// Where one-row products run in this process while their team fits the free cores.
const char* oneRowTeamName() { return openMPSpinsLongerThanThePool() ? "libgomp's team" : "the work pool"; }

TdtHypothesis decodeWindow(DecodeFixture& f) {
  TdtDecoderState decoderState(2);
  TdtDecoderV3 decoder(ASRConfig::defaultConfig());
  return decoder.decodeWithTimings(f.encoderOutput, kFrames, kFrames, *f.decoder, *f.joint, decoderState, 0, false, 0);
}

// Argument: intra-op threads; 0 keeps the runtime's default. Decoded windows and the reference
// alternate in runs of a few, so that load that changes during the run weighs on both alike; the
// first window of each run is not counted. The decode's products run on the work pool's threads
// (on libgomp's team where its threads spin long) and the reference's on OpenBLAS's OpenMP team:
// a window right after the other side's finds the weights in the other threads' caches and that
// side's threads still spinning on the cores.
void BM_DecodeAgainstGemv(benchmark::State& state) {
  DecodeFixture& f = decodeFixture();
  const int requested = static_cast<int>(state.range(0));
  const ScopedIntraOpThreads budget = budgetFor(requested);
  GemvReference reference(f);
  // The first window at a team larger than any before on this thread pays for creating its
  // threads, which start on cores where earlier ones wait; it is decoded before timing.
  decodeWindow(f);
  constexpr int kRun = 3;
  std::vector<double> decodeWindowMs;
  std::vector<double> referenceWindowMs;
  double forwardSeconds = 0;
  int64_t decoderCalls = 0;
  int64_t jointCalls = 0;
  testing::ForwardTimer timer;
  for (auto _ : state) {
    for (int window = 0; window < kRun; ++window) {
      timer.reset();
      const auto start = Clock::now();
      const auto hyp = decodeWindow(f);
      const double decoded = seconds(start);
      benchmark::DoNotOptimize(hyp);
      // The decoder runs once at the start and once after every token; the joint makes the rest.
      decoderCalls = static_cast<int64_t>(hyp.ySequence.size()) + 1;
      jointCalls = std::max<int64_t>(0, timer.calls() - decoderCalls);
      if (window == 0) continue;
      decodeWindowMs.push_back(1000.0 * decoded);
      forwardSeconds += timer.seconds();
    }
    state.PauseTiming();
    for (int window = 0; window < kRun; ++window) {
      const double referenced = referenceWindow(reference, decoderCalls, jointCalls);
      if (window > 0) referenceWindowMs.push_back(1000.0 * referenced);
    }
    state.ResumeTiming();
  }
  const auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (const double value : values) sum += value;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
  };
  const double decodeMs = mean(decodeWindowMs);
  const double referenceMs = mean(referenceWindowMs);
  forwardSeconds /= static_cast<double>(std::max<std::size_t>(1, decodeWindowMs.size()));
  const int threads = predictionThreads();
  const double ratio = decodeMs / referenceMs;
  state.counters["msPerWindow"] = decodeMs;
  state.counters["gemvMs"] = referenceMs;
  // Medians as well: a window that another tenant's process interrupts weighs on a mean alone.
  const double medianRatio =
      decodeWindowMs.empty() ? 0.0 : median(decodeWindowMs) / std::max(1e-9, median(referenceWindowMs));
  state.counters["ratio"] = ratio;
  state.counters["medianRatio"] = medianRatio;
  std::printf(
      "Decode of one 15 s window at %s (%d threads, %s): %.1f ms (forward calls %.1f ms); the same products "
      "as cblas_sgemv %.1f ms (%lld decoder + %lld joint calls); ratio %.2f, of medians %.2f (goal <= 1.2); "
      "load average %.1f\n",
      requested > 0 ? "a fixed count" : "the default", threads, oneRowTeamName(), decodeMs, 1000.0 * forwardSeconds,
      referenceMs,
      static_cast<long long>(decoderCalls), static_cast<long long>(jointCalls), ratio, medianRatio, loadAverage());
}

BENCHMARK(BM_DecodeAgainstGemv)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Decode windows at the default team with the work pool's workers spinning for each of a few
// lengths before they sleep, alternating the lengths window by window, median of each; with the
// argument's background processes keeping cores busy. What the pool's spin is chosen from.
void BM_DecodeWorkerSpin(benchmark::State& state) {
  if (openMPSpinsLongerThanThePool()) {
    state.SkipWithError("one-row products run on libgomp's team here: run with GOMP_SPINCOUNT=10000 to time the pool");
    return;
  }
  DecodeFixture& f = decodeFixture();
  const int busyCount = static_cast<int>(state.range(0));
  const testing::BusyProcesses busy(busyCount);
  settleLoad();
  const ScopedIntraOpThreads budget = budgetFor(0);
  WorkPool& pool = WorkPool::shared();
  const auto kept = pool.spin();
  const std::vector<int> spinsUs = {0, 5, 20, 50, 200, 1000};
  std::vector<std::vector<double>> windowMs(spinsUs.size());
  decodeWindow(f);
  for (auto _ : state) {
    for (int round = 0; round < 6; ++round) {
      for (std::size_t i = 0; i < spinsUs.size(); ++i) {
        pool.setSpin(std::chrono::microseconds(spinsUs[i]));
        const auto start = Clock::now();
        benchmark::DoNotOptimize(decodeWindow(f));
        windowMs[i].push_back(1000.0 * seconds(start));
      }
    }
  }
  pool.setSpin(kept);
  std::printf("Decode windows at the default (%d threads) with %d busy processes, by the workers' spin:",
              predictionThreads(), busyCount);
  for (std::size_t i = 0; i < spinsUs.size(); ++i) std::printf(" %d us %.1f ms;", spinsUs[i], median(windowMs[i]));
  std::printf(" load average %.1f\n", loadAverage());
}
BENCHMARK(BM_DecodeWorkerSpin)
    ->Arg(0)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()) / 2))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Decode windows at fixed teams, alternating the teams window by window, median of each, with the
// argument's background processes keeping cores busy: the team past which one-row products stop
// gaining, which caps their team at the default count, and whether a team beside busy processes
// keeps up with one thread (half the cores' team and all of them against one, goal <= 1).
void BM_DecodeByTeam(benchmark::State& state) {
  DecodeFixture& f = decodeFixture();
  const int cores = availableCores();
  const int busyCount = static_cast<int>(state.range(0));
  const testing::BusyProcesses busy(busyCount);
  settleLoad();
  const int half = std::max(1, cores / 2);
  std::vector<int> teams = {1, half, cores};
  for (int team = 2; team < cores; team += 2) teams.push_back(team);
  std::sort(teams.begin(), teams.end());
  teams.erase(std::unique(teams.begin(), teams.end()), teams.end());
  std::vector<std::vector<double>> windowMs(teams.size());
  decodeWindow(f);
  for (auto _ : state) {
    for (int round = 0; round < 8; ++round) {
      for (std::size_t i = 0; i < teams.size(); ++i) {
        const ScopedIntraOpThreads budget(teams[i], true);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(decodeWindow(f));
        windowMs[i].push_back(1000.0 * seconds(start));
      }
    }
  }
  std::vector<double> medians;
  for (auto& values : windowMs) medians.push_back(median(values));
  const auto against = [&](int team) {
    const auto found = std::find(teams.begin(), teams.end(), team);
    return medians[static_cast<std::size_t>(found - teams.begin())] / medians.front();
  };
  state.counters["halfAgainstOne"] = against(half);
  state.counters["allAgainstOne"] = against(cores);
  std::printf("Decode windows by fixed team with %d busy processes (on %s where the team fits the free cores):",
              busyCount, oneRowTeamName());
  for (std::size_t i = 0; i < teams.size(); ++i) std::printf(" %d: %.1f ms;", teams[i], medians[i]);
  std::printf(" teams of %d and %d against one thread %.2f and %.2f (goal <= 1); load average %.1f\n", half, cores,
              against(half), against(cores), loadAverage());
}
BENCHMARK(BM_DecodeByTeam)->Apply(atBusyLevels);

// One decoder call's and one joint call's products, split among a team as the runtime splits
// them (outputs in runs of 16, on libgomp's team or the work pool as the one-row products run
// here): each part as one call of the parts' own kernels against one call of OpenBLAS's sgemv,
// alternating in runs of ten calls, median of each. Teams of 1, half the cores and all of them,
// exact.
void BM_PartKernelsAgainstOpenBlas(benchmark::State& state) {
  DecodeFixture& f = decodeFixture();
  const GemvReference reference(f);
  const int team = static_cast<int>(state.range(0));
  const ScopedIntraOpThreads budget(team, true);
  struct Product {
    Transpose transpose;
    std::size_t m, n;
    const float* a;
  };
  const std::vector<float> x(kHidden, 0.1f);
  std::vector<Product> products;
  for (int layer = 0; layer < 2; ++layer) {
    products.push_back({Transpose::no, kGates, kWidth, reference.wIh[layer]});
    products.push_back({Transpose::no, kGates, kWidth, reference.wHh[layer]});
  }
  products.push_back({Transpose::yes, kHidden, kWidth, reference.wEnc});
  products.push_back({Transpose::yes, kWidth, kWidth, reference.wDec});
  products.push_back({Transpose::yes, kWidth, kOutputs, reference.wOut});
  std::vector<float> y(kOutputs);
  constexpr std::size_t kRun = 16;
  // The decoder's products (the first four) or the joint's.
  const auto step = [&](bool own, bool decoder) {
    for (std::size_t index = decoder ? 0 : 4; index < (decoder ? 4 : products.size()); ++index) {
      const Product& product = products[index];
      const std::size_t outputs = product.transpose == Transpose::no ? product.m : product.n;
      const std::size_t runs = (outputs + kRun - 1) / kRun;
      const auto parts = std::min(runs, static_cast<std::size_t>(team));
      const auto runPart = [&](std::size_t part) {
        const std::size_t begin = std::min(outputs, runs * part / parts * kRun);
        const std::size_t end = std::min(outputs, runs * (part + 1) / parts * kRun);
        const bool rows = product.transpose == Transpose::no;
        const std::size_t lda = product.n;
        const float* a = product.a + (rows ? begin * lda : begin);
        const std::size_t m = rows ? end - begin : product.m;
        const std::size_t n = rows ? product.n : end - begin;
        if (own) {
          SingleThreadGemv::multiplyVector(product.transpose, m, n, 1.0f, a, lda, x.data(), 0.0f, y.data() + begin);
        } else {
          LinearAlgebra::multiplyVector(product.transpose, m, n, 1.0f, a, lda, x.data(), 0.0f, y.data() + begin);
        }
      };
      if (openMPSpinsLongerThanThePool() && team > 1) {
        runOnTeam(team, [&] {
          for (auto part = static_cast<std::size_t>(omp_get_thread_num()); part < parts;
               part += static_cast<std::size_t>(omp_get_num_threads())) {
            runPart(part);
          }
        });
      } else {
        WorkPool::shared().run(parts, team, runPart);
      }
    }
  };
  // [decoder or joint][own kernels or OpenBLAS], microseconds a call's products.
  std::vector<double> us[2][2];
  // The side that runs first after the other call's products finds its weights partly evicted:
  // the sides take turns at going first.
  bool ownFirst = true;
  for (auto _ : state) {
    ownFirst = !ownFirst;
    for (const bool decoder : {true, false}) {
      for (const bool own : {ownFirst, !ownFirst}) {
        step(own, decoder);
        const auto start = Clock::now();
        for (int i = 0; i < 10; ++i) step(own, decoder);
        us[decoder ? 0 : 1][own ? 0 : 1].push_back(1e5 * seconds(start));
      }
    }
  }
  const double decoderRatio = median(us[0][0]) / median(us[0][1]);
  const double jointRatio = median(us[1][0]) / median(us[1][1]);
  state.counters["decoderRatio"] = decoderRatio;
  state.counters["jointRatio"] = jointRatio;
  std::printf("One call's products in parts for %d threads, the parts' own kernels against OpenBLAS's sgemv: decoder "
              "%.1f us against %.1f (ratio %.2f), joint %.1f us against %.1f (ratio %.2f); load average %.1f\n",
              team, median(us[0][0]), median(us[0][1]), decoderRatio, median(us[1][0]), median(us[1][1]), jointRatio,
              loadAverage());
}
BENCHMARK(BM_PartKernelsAgainstOpenBlas)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(2u, std::thread::hardware_concurrency()) / 2))
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// The decode's products on the fixtures' weights against the same products on copies placed as a
// loaded model's weights are (one block advised for huge pages), alternating, median of each.
// Argument: intra-op threads; 0 keeps the runtime's default.
void BM_GemvOnPlacedWeights(benchmark::State& state) {
  DecodeFixture& f = decodeFixture();
  const int requested = static_cast<int>(state.range(0));
  const ScopedIntraOpThreads budget = budgetFor(requested);
  torch::jit::Module weights("Weights");
  for (const auto* model : {&f.decoderModel, &f.jointModel}) {
    for (const auto& p : model->parameters) weights.register_buffer(p.name, p.tensor->clone());
  }
  const int placed = placeWeightsOnHugePages(weights);
  GemvReference ordinary(f);
  GemvReference onPlaced([&](const char* name) { return weights.attr(name).toTensor().data_ptr<float>(); });
  std::vector<double> ordinaryMs;
  std::vector<double> placedMs;
  for (auto _ : state) {
    for (auto* side : {&ordinaryMs, &placedMs}) {
      GemvReference& reference = side == &ordinaryMs ? ordinary : onPlaced;
      const ScopedPredictionThreads team;
      const auto start = Clock::now();
      for (int i = 0; i < 4; ++i) {
        reference.decoderCall();
        reference.jointCall();
        reference.jointCall();
      }
      side->push_back(1000.0 * seconds(start));
    }
  }
  const double ratio = median(placedMs) / median(ordinaryMs);
  state.counters["ratio"] = ratio;
  std::printf("Products of 4 decoder and 8 joint calls at %s (%d threads), %d weights placed: %.2f ms on placed "
              "weights, %.2f ms on ordinary pages; ratio %.2f; load average %.1f\n",
              requested > 0 ? "a fixed count" : "the default", predictionThreads(), placed, median(placedMs),
              median(ordinaryMs), ratio, loadAverage());
}
BENCHMARK(BM_GemvOnPlacedWeights)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One decoder call and one joint call through the runtime against their products as cblas_sgemv,
// in alternating rounds, median per call of each: what a call costs beyond its products, with
// less of the machine's noise than whole windows show. Argument: intra-op threads; 0 keeps the
// runtime's default.
void BM_CallsAgainstGemv(benchmark::State& state) {
  DecodeFixture& f = decodeFixture();
  const int requested = static_cast<int>(state.range(0));
  const ScopedIntraOpThreads budget = budgetFor(requested);
  GemvReference reference(f);
  auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  targets->setInt32(0, 4242);
  targetLength->setInt32(0, 1);
  auto hidden = MLMultiArray::make({2, 1, kWidth}, MLMultiArrayDataType::float32);
  auto cell = MLMultiArray::make({2, 1, kWidth}, MLMultiArrayDataType::float32);
  hidden->resetData(0);
  cell->resetData(0);
  const MLDictionaryFeatureProvider decoderInput({{"targets", MLFeatureValue(targets)},
                                                  {"target_length", MLFeatureValue(targetLength)},
                                                  {"h_in", MLFeatureValue(hidden)},
                                                  {"c_in", MLFeatureValue(cell)}});
  MLPredictionOptions decoderOptions;
  decoderOptions.outputBackings = {{"h_out", hidden}, {"c_out", cell}};
  auto encoderStep = MLMultiArray::make({1, kHidden, 1}, MLMultiArrayDataType::float32);
  auto decoderStep = MLMultiArray::make({1, kWidth, 1}, MLMultiArrayDataType::float32);
  std::memcpy(encoderStep->dataPointer(), f.encoderOutput->dataPointer(), sizeof(float) * kHidden);
  decoderStep->resetData(0);
  const MLDictionaryFeatureProvider jointInput(
      {{"encoder_step", MLFeatureValue(encoderStep)}, {"decoder_step", MLFeatureValue(decoderStep)}});
  constexpr int kCalls = 20;
  // Microseconds per call of `call`, run kCalls times.
  const auto perCall = [](auto&& call) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) call();
    return 1e6 * seconds(start) / kCalls;
  };
  std::vector<double> decoderUs, decoderGemvUs, jointUs, jointGemvUs;
  const ScopedPredictionThreads team;
  decodeWindow(f);  // as above, before timing
  // Each kind of call runs uncounted for 20 ms before a run that counts. The model's calls all
  // run first and the references after them, not in turns, and each block starts after a pause:
  // the reference's products run on OpenBLAS's OpenMP team, whose threads spin on after its last
  // call for 300000 rounds of their own time (about 9 ms here on free cores), which stretches
  // while other threads share their cores. Taking turns with it left a model call at the default
  // count 1.5 to 3 times slower than made on their own, a warm-up of 20 ms notwithstanding; with
  // the pause, the two builds compared came within 1.03 (decoder) and 1.04 (joint) of each other.
  const auto warm = [&](auto&& call) {
    const auto start = Clock::now();
    while (seconds(start) < 0.02) perCall(call);
    return perCall(call);
  };
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
  pause();
  for (auto _ : state) {
    decoderUs.push_back(warm([&] { benchmark::DoNotOptimize(f.decoder->prediction(decoderInput, decoderOptions)); }));
    jointUs.push_back(warm([&] { benchmark::DoNotOptimize(f.joint->prediction(jointInput)); }));
  }
  pause();
  for (std::size_t i = 0; i < decoderUs.size(); ++i) {
    decoderGemvUs.push_back(warm([&] { reference.decoderCall(); }));
    jointGemvUs.push_back(warm([&] { reference.jointCall(); }));
  }
  const double decoderRatio = median(decoderUs) / median(decoderGemvUs);
  const double jointRatio = median(jointUs) / median(jointGemvUs);
  state.counters["decoderRatio"] = decoderRatio;
  state.counters["jointRatio"] = jointRatio;
  std::printf("One call at %s (%d threads), against its products as cblas_sgemv: decoder %.1f us against %.1f "
              "(ratio %.2f), joint %.1f us against %.1f (ratio %.2f); load average %.1f\n",
              requested > 0 ? "a fixed count" : "the default", predictionThreads(), median(decoderUs),
              median(decoderGemvUs), decoderRatio, median(jointUs), median(jointGemvUs), jointRatio, loadAverage());
}
BENCHMARK(BM_CallsAgainstGemv)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Encoder

int encoderLayers() {
  const char* text = std::getenv("SONMARK_BENCHMARK_ENCODER_LAYERS");
  const int layers = text != nullptr ? std::atoi(text) : 24;
  return std::max(1, layers);
}

struct EncoderFixture {
  testing::TemporaryDirectory folder;
  // A private cache folder, so that every run measures the form at load afresh.
  testing::ScopedEnv cache{"XDG_CACHE_HOME", (folder.path() / "cache").string()};
  int layers = encoderLayers();
  std::shared_ptr<MLModel> model;   // as a user gets it
  std::shared_ptr<MLModel> frozen;  // pinned to the frozen form, for comparison
  std::shared_ptr<MLMultiArray> features;

  EncoderFixture() {
    const auto bundle = testing::writeModelBundle(folder.path(), fx::encoderStackFixture(layers));
    ModelRuntimeForm kept = ModelRuntimeForm::frozen;
    ModelRuntimeFormHooks hooks;
    hooks.chosen = [&](const std::string&, ModelRuntimeForm form, ModelRuntimeFormSource) { kept = form; };
    double measuredLoad = 0;
    double cachedLoad = 0;
    {
      const ScopedModelRuntimeFormHooks scope(hooks);
      auto start = Clock::now();
      model = MLModel::load(bundle);
      measuredLoad = seconds(start);
      start = Clock::now();
      MLModel::load(bundle);
      cachedLoad = seconds(start);
    }
    std::printf("Encoder (%d layers) load: %.2f s measuring the form (kept: %s), %.2f s from the cache\n", layers,
                measuredLoad, modelRuntimeFormName(kept), cachedLoad);
    {
      const testing::ScopedEnv pinned("XDG_CACHE_HOME", (folder.path() / "frozen-cache").string());
      ModelRuntimeFormHooks frozenHooks;
      frozenHooks.timing = [](ModelRuntimeForm form, double time) {
        return form == ModelRuntimeForm::oneDnn ? 1e9 : time;
      };
      const ScopedModelRuntimeFormHooks scope(frozenHooks);
      frozen = MLModel::load(bundle);
    }
    features = MLMultiArray::make({1, fx::kEncoderStackFrames, fx::kEncoderStackWidth}, MLMultiArrayDataType::float32);
    torch::manual_seed(3);
    const at::Tensor values = torch::randn({fx::kEncoderStackFrames, fx::kEncoderStackWidth});
    std::memcpy(features->dataPointer(), values.data_ptr<float>(), values.numel() * sizeof(float));
  }

  // Seconds for one window at a budget of `threads` (the runtime then sizes the team), or at
  // exactly that many.
  double run(int threads, bool exact = false, const MLModel* which = nullptr) const {
    const ScopedIntraOpThreads budget(threads, exact);
    const auto start = Clock::now();
    auto output = (which != nullptr ? *which : *model).prediction(MLDictionaryFeatureProvider({{"features", features}}));
    benchmark::DoNotOptimize(output);
    return seconds(start);
  }
  double best(int threads, bool exact = false, const MLModel* which = nullptr, int repeats = 2) const {
    double fastest = run(threads, exact, which);
    for (int i = 1; i < repeats; ++i) fastest = std::min(fastest, run(threads, exact, which));
    return fastest;
  }
  double gflops(double secondsPerWindow) const { return fx::encoderStackFlops(layers) / secondsPerWindow * 1e-9; }
};

EncoderFixture& encoderFixture() {
  static EncoderFixture instance;
  return instance;
}

// GFLOP/s of a large single-precision GEMM at the given thread count.
double sgemmGflops(int threads, bool exact) {
  constexpr std::size_t n = 2048;
  static const std::vector<float> a(n * n, 0.5f);
  static const std::vector<float> b(n * n, 0.25f);
  std::vector<float> c(n * n);
  const ScopedIntraOpThreads budget(threads, exact);
  const ScopedPredictionThreads team;
  double fastest = 1e30;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    LinearAlgebra::multiply(Transpose::no, Transpose::no, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    fastest = std::min(fastest, seconds(start));
  }
  return 2.0 * n * n * n / fastest * 1e-9;
}

// The encoder's GFLOP/s against sgemm's at one budget, in alternating rounds, so that another
// tenant's load weighs on both alike: the best of each, and the median of the rounds' ratios.
struct GemmComparison {
  double encoderGflops = 0;
  double sgemmGflops = 0;
  double medianRatio = 0;
};

GemmComparison compareWithSgemm(const EncoderFixture& f, int threads, bool exact, const MLModel* which) {
  constexpr int kRounds = 4;
  GemmComparison comparison;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double encoder = f.gflops(f.run(threads, exact, which));
    const double gemm = sgemmGflops(threads, exact);
    comparison.encoderGflops = std::max(comparison.encoderGflops, encoder);
    comparison.sgemmGflops = std::max(comparison.sgemmGflops, gemm);
    ratios.push_back(encoder / gemm);
  }
  comparison.medianRatio = median(ratios);
  return comparison;
}

// Lets the runtime's load figure see the processes started (it samples every quarter second).
void settleLoad() {
  for (int i = 0; i < 6; ++i) {
    predictionThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

// Runs a benchmark once at each of no, half and all the cores kept busy by other processes (its
// argument).
void atBusyLevels(benchmark::internal::Benchmark* registered) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  registered->Arg(0)->Arg(cores / 2)->Arg(cores)->Iterations(1)->Unit(benchmark::kSecond);
}

// Argument: background processes keeping a core busy each.
void BM_EncoderUnderLoad(benchmark::State& state) {
  const EncoderFixture& f = encoderFixture();
  const int cores = availableCores();
  const int defaultBudget = defaultIntraOpThreads();
  const int busyCount = static_cast<int>(state.range(0));
  const testing::BusyProcesses busy(busyCount);
  settleLoad();
  double oneThread = 0;
  double defaultThreads = 0;
  int chosen = 0;
  for (auto _ : state) {
    oneThread = f.best(1, true);
    chosen = [&] {
      const ScopedIntraOpThreads budget(defaultBudget);
      return predictionThreads();
    }();
    defaultThreads = f.best(defaultBudget);
  }
  state.counters["oneThreadS"] = oneThread;
  state.counters["defaultS"] = defaultThreads;
  state.counters["defaultThreads"] = chosen;
  std::printf("Encoder (%d layers) with %d busy processes: one thread %.2f s, default (%d threads) %.2f s; "
              "default / one thread %.2f (goal <= 1.2); load average %.1f\n",
              f.layers, busyCount, oneThread, chosen, defaultThreads, defaultThreads / oneThread, loadAverage());
  if (busyCount == 0) {
    double bestSeconds = oneThread;
    int bestThreads = 1;
    for (int threads = 2; threads <= cores; threads *= 2) {
      const double time = f.best(threads, true);
      std::printf("  %d threads: %.2f s\n", threads, time);
      if (time < bestSeconds) {
        bestSeconds = time;
        bestThreads = threads;
      }
    }
    std::printf("Encoder idle: default %.2f s against the best (%d threads) %.2f s: ratio %.2f (goal <= 1.2)\n",
                defaultThreads, bestThreads, bestSeconds, defaultThreads / bestSeconds);
    f.run(1, true, f.frozen.get());  // first call builds the execution plan
    for (const bool frozen : {true, false}) {
      const MLModel* which = frozen ? f.frozen.get() : f.model.get();
      for (const bool atDefault : {false, true}) {
        const auto c = compareWithSgemm(f, atDefault ? defaultBudget : 1, !atDefault, which);
        std::printf("%s GFLOP/s at %s %.1f against sgemm %.1f, best of alternating rounds: ratio %.2f, median of "
                    "the rounds' ratios %.2f%s; load average %.1f\n",
                    frozen ? "Frozen form, for comparison:" : "Encoder", atDefault ? "the default" : "one thread",
                    c.encoderGflops, c.sgemmGflops, c.encoderGflops / c.sgemmGflops, c.medianRatio,
                    frozen ? "" : " (goal >= 0.9)", loadAverage());
      }
    }
  }
}

BENCHMARK(BM_EncoderUnderLoad)->Apply(atBusyLevels);

// Argument: background processes keeping a core busy each. The encoder at fixed teams of one
// thread, half the cores and all of them, printed to be set against the same team with no
// processes busy and against one thread under the same load.
void BM_EncoderAtFixedTeams(benchmark::State& state) {
  const EncoderFixture& f = encoderFixture();
  const int cores = availableCores();
  const int busyCount = static_cast<int>(state.range(0));
  const testing::BusyProcesses busy(busyCount);
  settleLoad();
  for (auto _ : state) {
    for (const int team : {1, std::max(1, cores / 2), cores}) {
      std::printf("Encoder (%d layers) with %d busy processes, fixed team %d: %.3f s; load average %.1f\n", f.layers,
                  busyCount, team, f.best(team, true), loadAverage());
      std::fflush(stdout);
    }
  }
}
BENCHMARK(BM_EncoderAtFixedTeams)->Apply(atBusyLevels);

// libgomp reads its spin count only as it loads, so each count runs in a process of its own: this
// benchmark run again, at BM_EncoderAtFixedTeams with the argument's busy processes, for each
// count in turn, twice, and the faster of the two per team is printed against libgomp's default.
// The encoder has 6 layers unless SONMARK_BENCHMARK_ENCODER_LAYERS says otherwise.
void BM_OpenMPSpinCounts(benchmark::State& state) {
  const int busyCount = static_cast<int>(state.range(0));
  const std::vector<std::string> counts = {"default", "0", "1000", "10000", "30000", "100000"};
  std::map<std::string, std::map<int, double>> fastest;
  const auto run = [&](const std::string& count) {
    const testing::ScopedEnv spin("GOMP_SPINCOUNT", count == "default" ? std::nullopt : std::optional(count));
    const testing::ScopedEnv policy("OMP_WAIT_POLICY", std::nullopt);
    const char* layersSet = std::getenv("SONMARK_BENCHMARK_ENCODER_LAYERS");
    const testing::ScopedEnv layers("SONMARK_BENCHMARK_ENCODER_LAYERS", std::string(layersSet ? layersSet : "6"));
    const auto result = testing::runProcess(
        {"/proc/self/exe", "--benchmark_filter=^BM_EncoderAtFixedTeams/" + std::to_string(busyCount) + "/"});
    std::istringstream lines(result.standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
      const auto at = line.find("fixed team ");
      if (at == std::string::npos) continue;
      int team = 0;
      double time = 0;
      if (std::sscanf(line.c_str() + at, "fixed team %d: %lf s", &team, &time) != 2) continue;
      auto& best = fastest[count][team];
      best = best == 0 ? time : std::min(best, time);
    }
  };
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& count : counts) run(count);
    }
  }
  for (const auto& count : counts) {
    std::printf("GOMP_SPINCOUNT %s with %d busy processes:", count.c_str(), busyCount);
    for (const auto& [team, time] : fastest[count]) {
      const double reference = fastest["default"][team];
      std::printf(" team %d %.3f s (%.2f of the default, %.2f of one thread);", team, time,
                  reference > 0 ? time / reference : 0.0, time / std::max(1e-9, fastest[count][1]));
    }
    std::printf(" load average %.1f\n", loadAverage());
  }
}
BENCHMARK(BM_OpenMPSpinCounts)->Apply(atBusyLevels);

}  // namespace

BENCHMARK_MAIN();
