// The form chosen at load under load: the 24-layer encoder of width 1024 on a 15 s window, its
// form chosen ten times with 15 other processes keeping cores busy, each choice from an empty
// cache, against the faster form by its window time on the whole team of the default thread
// count on the free machine; each form's window time there and beside the busy processes; the load time with the
// choice measured and from the cache on the free machine; and what a load on the free machine
// makes of a choice cached under load.
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/ModelRuntimeForm.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Support/BusyProcesses.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/TestEnvironment.h"

namespace {

using namespace sonmark;
namespace fs = std::filesystem;
namespace fx = sonmark::testing::parakeet;
using Clock = std::chrono::steady_clock;

constexpr int kChoices = 10;
constexpr int kBusyProcesses = 15;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// Lets the runtime's load figure see the processes started (it samples every quarter second).
void settleLoad() {
  for (int i = 0; i < 6; ++i) {
    predictionThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

struct Load {
  std::shared_ptr<MLModel> model;
  ModelRuntimeForm kept = ModelRuntimeForm::frozen;
  ModelRuntimeFormSource source = ModelRuntimeFormSource::notMeasured;
  double seconds = 0;
};

// A load with the form cache in `cache`; `only` pins the form by timing the other one as endless.
Load loadWith(const fs::path& bundle, const fs::path& cache, std::optional<ModelRuntimeForm> only = std::nullopt) {
  const testing::ScopedEnv folder("XDG_CACHE_HOME", cache.string());
  Load load;
  ModelRuntimeFormHooks hooks;
  hooks.chosen = [&](const std::string&, ModelRuntimeForm form, ModelRuntimeFormSource source) {
    load.kept = form;
    load.source = source;
  };
  if (only) {
    hooks.timing = [form = *only](ModelRuntimeForm timed, double time) { return timed == form ? time : 1e9; };
  }
  const ScopedModelRuntimeFormHooks scope(hooks);
  const auto start = Clock::now();
  load.model = MLModel::load(bundle);
  load.seconds = seconds(start);
  return load;
}

const char* sourceName(ModelRuntimeFormSource source) {
  switch (source) {
    case ModelRuntimeFormSource::measured: return "measured";
    case ModelRuntimeFormSource::cached: return "cached";
    case ModelRuntimeFormSource::notMeasured: return "not measured";
    case ModelRuntimeFormSource::underLoad: return "chosen for the load";
  }
  return "?";
}

// The cache's entry, as the file holds it after a choice in `cache`.
std::string cachedEntry(const fs::path& cache) {
  const testing::ScopedEnv folder("XDG_CACHE_HOME", cache.string());
  std::ifstream in(modelRuntimeFormCacheFile());
  std::string line;
  std::getline(in, line);
  return line.size() > 65 ? line.substr(65) : line;
}

struct Windows {
  double frozen = 1e30;
  double oneDnn = 1e30;
};

// Each form's fastest window at the default thread count (the team follows the load) or, with
// `exact`, on a team of that many, the forms taking turns so that a change of load weighs on both
// alike.
Windows windowTimes(const MLModel& frozen, const MLModel& oneDnn, const std::shared_ptr<MLMultiArray>& features,
                    int rounds, bool exact = false) {
  const ScopedIntraOpThreads budget(defaultIntraOpThreads(), exact);
  const auto run = [&](const MLModel& model) {
    const auto start = Clock::now();
    auto output = model.prediction(MLDictionaryFeatureProvider({{"features", features}}));
    benchmark::DoNotOptimize(output);
    return seconds(start);
  };
  Windows windows;
  for (int round = 0; round < rounds; ++round) {
    windows.frozen = std::min(windows.frozen, run(frozen));
    windows.oneDnn = std::min(windows.oneDnn, run(oneDnn));
  }
  return windows;
}

void BM_FormChoiceUnderLoad(benchmark::State& state) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is taken, the run being long
  testing::TemporaryDirectory folder;
  const fs::path bundle = testing::writeModelBundle(folder.path(), fx::encoderStackFixture(24));
  auto features = MLMultiArray::make({1, fx::kEncoderStackFrames, fx::kEncoderStackWidth}, MLMultiArrayDataType::float32);
  torch::manual_seed(3);
  const at::Tensor values = torch::randn({fx::kEncoderStackFrames, fx::kEncoderStackWidth});
  std::memcpy(features->dataPointer(), values.data_ptr<float>(), values.numel() * sizeof(float));

  for (auto _ : state) {
    // Load times on the free machine: the choice measured, then taken from the cache.
    const fs::path idleCache = folder.path() / "idle-cache";
    const Load first = loadWith(bundle, idleCache);
    const Load cached = loadWith(bundle, idleCache);
    std::printf("Free machine, encoder load: %.2f s the first (kept %s, %s, cache entry '%s'), %.2f s from the cache "
                "(%s); load average %.1f\n",
                first.seconds, modelRuntimeFormName(first.kept), sourceName(first.source),
                cachedEntry(idleCache).c_str(), cached.seconds, sourceName(cached.source), loadAverage());

    const Load frozen = loadWith(bundle, folder.path() / "frozen-cache", ModelRuntimeForm::frozen);
    const Load oneDnn = loadWith(bundle, folder.path() / "onednn-cache", ModelRuntimeForm::oneDnn);
    // The faster form is the one faster on the whole team, the one the model runs on once a load
    // has passed.
    const Windows whole = windowTimes(*frozen.model, *oneDnn.model, features, 3, true);
    const ModelRuntimeForm faster = whole.oneDnn < whole.frozen ? ModelRuntimeForm::oneDnn : ModelRuntimeForm::frozen;
    std::printf("Free machine, a window on the whole team (%d threads): frozen %.3f s, oneDNN %.3f s; faster: %s; "
                "load average %.1f\n",
                defaultIntraOpThreads(), whole.frozen, whole.oneDnn, modelRuntimeFormName(faster), loadAverage());
    const Windows idle = windowTimes(*frozen.model, *oneDnn.model, features, 3);
    std::printf("Free machine, a window at the default (%d threads now): frozen %.3f s, oneDNN %.3f s; load average "
                "%.1f\n",
                predictionThreads(), idle.frozen, idle.oneDnn, loadAverage());
    ModelRuntimeForm fasterUnderLoad = faster;
    {
      freeCores();  // a fresh sample, so that the next spans the busy processes alone
      const testing::BusyProcesses busy(kBusyProcesses);
      settleLoad();
      const Windows loaded = windowTimes(*frozen.model, *oneDnn.model, features, 2);
      fasterUnderLoad = loaded.oneDnn < loaded.frozen ? ModelRuntimeForm::oneDnn : ModelRuntimeForm::frozen;
      std::printf("Beside %d busy processes, a window at the default (%d threads): frozen %.3f s, oneDNN %.3f s; "
                  "faster: %s; load average %.1f\n",
                  kBusyProcesses, predictionThreads(), loaded.frozen, loaded.oneDnn,
                  modelRuntimeFormName(fasterUnderLoad), loadAverage());
    }

    int picked = 0;
    int pickedForTheLoad = 0;
    fs::path lastCache;
    for (int choice = 0; choice < kChoices; ++choice) {
      lastCache = folder.path() / ("loaded-cache-" + std::to_string(choice));
      freeCores();
      Load loaded;
      double load = 0;
      {
        // Started afresh for each choice: they leave on their own after a minute.
        const testing::BusyProcesses busy(kBusyProcesses);
        settleLoad();
        loaded = loadWith(bundle, lastCache);
        load = loadAverage();
      }
      picked += loaded.kept == faster ? 1 : 0;
      pickedForTheLoad += loaded.kept == fasterUnderLoad ? 1 : 0;
      std::printf("  choice %d beside %d busy processes: kept %s (%s) in a load of %.2f s, cache entry '%s'; load "
                  "average %.1f\n",
                  choice + 1, kBusyProcesses, modelRuntimeFormName(loaded.kept), sourceName(loaded.source),
                  loaded.seconds, cachedEntry(lastCache).c_str(), load);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("Form choices beside %d busy processes: %d of %d kept the form faster on the whole team of the free "
                "machine (%s) (goal %d of %d); %d of %d the form faster beside the busy processes (%s)\n",
                kBusyProcesses, picked, kChoices, modelRuntimeFormName(faster), kChoices, kChoices, pickedForTheLoad,
                kChoices, modelRuntimeFormName(fasterUnderLoad));
    state.counters["fasterPicked"] = picked;
    state.counters["fasterUnderLoadPicked"] = pickedForTheLoad;

    // The last choice, cached under load, at a load on the free machine.
    settleLoad();
    const Load later = loadWith(bundle, lastCache);
    std::printf("Free machine, a load after a choice cached under load: kept %s (%s) in %.2f s, cache entry '%s'; "
                "load average %.1f\n",
                modelRuntimeFormName(later.kept), sourceName(later.source), later.seconds,
                cachedEntry(lastCache).c_str(), loadAverage());
  }
}

BENCHMARK(BM_FormChoiceUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
