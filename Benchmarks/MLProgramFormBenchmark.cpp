// The real-geometry fixture networks in both forms the runtime loads: the TorchScript bundle and
// the same network as a compiled ML program, lowered at load. Each set's predictions alternate
// between the two forms in one process, at one thread and at the default thread count; the
// counters give each form's median time, their ratio (ML program over TorchScript; the goal is
// at most 1.10) and each form's load time.
//
// The converter form beside them: the ML program packages Apple's converter writes from the same
// computation and weights, compiled with compileModel. Made by
//   build/sonmark-real-geometry <networks> && $PY scripts/python/converter_census.py <networks> <packages> <network ...>
// and found through SONMARK_CONVERTER_PACKAGES=<packages> (<network>-fp32-ios16.mlpackage, fp32
// compute, and <network>-fp16-ios18.mlpackage, fp16 compute); without it that form is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/Fixtures/RealGeometryFixtures.h"
#include "Support/Fixtures/TTS/PocketTtsFixtures.h"
#include "Support/MLProgram/MLProgramConversion.h"
#include "Support/TestEnvironment.h"

namespace {

using namespace sonmark;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

const std::vector<testing::RealGeometryNetwork>& sets() { return testing::realGeometryNetworks(); }

// Inputs of the description's default shapes: small random values, integers zero.
MLDictionaryFeatureProvider inputsFor(const MLModelDescription& description) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
  for (const auto& input : description.inputs) {
    const auto& constraint = *input.multiArrayConstraint;
    auto array = MLMultiArray::make(constraint.shape, constraint.dataType);
    for (std::size_t i = 0; i < array->count(); ++i) {
      array->setFloat(i, constraint.dataType == MLMultiArrayDataType::int32 ? 0.0f : uniform(random));
    }
    arrays[input.name] = array;
  }
  return MLDictionaryFeatureProvider(arrays);
}

struct Loaded {
  std::shared_ptr<MLModel> model;
  std::shared_ptr<MLState> state;
  double loadSeconds = 0;
};

Loaded load(const std::filesystem::path& bundle) {
  Loaded loaded;
  const auto start = Clock::now();
  loaded.model = MLModel::load(bundle);
  loaded.loadSeconds = seconds(start);
  if (!loaded.model->description().states.empty()) loaded.state = loaded.model->makeState();
  return loaded;
}

double predictOnce(Loaded& loaded, const MLDictionaryFeatureProvider& inputs) {
  const auto start = Clock::now();
  if (loaded.state) {
    benchmark::DoNotOptimize(loaded.model->prediction(inputs, *loaded.state));
  } else {
    benchmark::DoNotOptimize(loaded.model->prediction(inputs));
  }
  return seconds(start);
}

// Argument 0: the set; argument 1: the threads (0 for the default count).
void BM_MLProgramAgainstTorchScript(benchmark::State& state) {
  const auto& set = sets().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(set.name);
  testing::TemporaryDirectory folder;
  const testing::FixtureModel model = set.make();
  Loaded torchScript, program;
  try {
    torchScript = load(testing::writeTorchScriptBundle(folder.path() / "torchscript", model));
    program = load(testing::writeMLProgramBundle(folder.path() / "mlprogram", model));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const auto inputs = inputsFor(torchScript.model->description());
  const int threads = static_cast<int>(state.range(1));
  ScopedIntraOpThreads budget(threads > 0 ? threads : defaultIntraOpThreads(), threads > 0);
  predictOnce(torchScript, inputs);  // the first call settles the runtime form
  predictOnce(program, inputs);
  std::vector<double> torchScriptTimes, programTimes;
  for (auto _ : state) {
    torchScriptTimes.push_back(predictOnce(torchScript, inputs));
    programTimes.push_back(predictOnce(program, inputs));
  }
  const double t = median(torchScriptTimes), p = median(programTimes);
  state.counters["torchscript_ms"] = t * 1e3;
  state.counters["mlprogram_ms"] = p * 1e3;
  state.counters["ratio"] = p / t;
  state.counters["load_torchscript_ms"] = torchScript.loadSeconds * 1e3;
  state.counters["load_mlprogram_ms"] = program.loadSeconds * 1e3;
}

// A second load of each form from the same bundle: the first load of each settles what the
// caches keep (the runtime form, the lowered program), then loads alternate between the forms.
// Argument 0: the set. The counters give each form's median load and their ratio (ML program
// over TorchScript; the goal is at most 1.5).
void BM_SecondLoad(benchmark::State& state) {
  const testing::RealGeometryNetwork& set = sets().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(set.name);
  testing::TemporaryDirectory folder;
  const testing::FixtureModel model = set.make();
  std::filesystem::path torchScriptBundle, programBundle;
  try {
    torchScriptBundle = testing::writeTorchScriptBundle(folder.path() / "torchscript", model);
    programBundle = testing::writeMLProgramBundle(folder.path() / "mlprogram", model);
    load(torchScriptBundle);
    load(programBundle);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  std::vector<double> torchScriptTimes, programTimes;
  for (auto _ : state) {
    torchScriptTimes.push_back(load(torchScriptBundle).loadSeconds);
    programTimes.push_back(load(programBundle).loadSeconds);
  }
  const double t = median(torchScriptTimes), p = median(programTimes);
  state.counters["load_torchscript_ms"] = t * 1e3;
  state.counters["load_mlprogram_ms"] = p * 1e3;
  state.counters["ratio"] = p / t;
  std::printf("%s second load: TorchScript %.1f ms, ML program %.1f ms, ratio %.2f (goal <= 1.5)\n", set.name, t * 1e3,
              p * 1e3, p / t);
}

// The PocketTTS cond step as its synthesizer calls it, each cache output written into the
// caller's own cache array, the one also passed as the input: the caches are plain inputs, so
// the runtime must neither copy them to own them nor copy them again into the backing. Calls
// alternate between the forms at one thread; the counters give each form's median call and
// their ratio (ML program over TorchScript; the goal is at most 1.5).
void BM_CondStepOwnBacking(benchmark::State& state) {
  testing::TemporaryDirectory folder;
  const testing::FixtureModel model = testing::pockettts::realCondStepFixture();
  struct Form {
    Loaded loaded;
    MLDictionaryFeatureProvider inputs;
    MLPredictionOptions options;
  };
  Form torchScript, program;
  try {
    torchScript.loaded = load(testing::writeTorchScriptBundle(folder.path() / "torchscript", model));
    program.loaded = load(testing::writeMLProgramBundle(folder.path() / "mlprogram", model));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  // Each form its own caches, fed back into themselves; positions stay at zero. The cache
  // outputs are listed in the order of their caches.
  const auto& description = torchScript.loaded.model->description();
  for (Form* form : {&torchScript, &program}) {
    form->inputs = inputsFor(description);
    int layer = 0;
    for (const auto& output : description.outputs) {
      if (output.multiArrayConstraint->shape != std::vector<int64_t>{2, 1, 512, 16, 64}) continue;
      const auto position = form->inputs.multiArray("position" + std::to_string(layer));
      for (std::size_t i = 0; i < position->count(); ++i) position->setFloat(i, 0.0f);
      form->options.outputBackings[output.name] = form->inputs.multiArray("cache" + std::to_string(layer++));
    }
  }
  const ScopedIntraOpThreads budget(1, true);
  const auto call = [](Form& form) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(form.loaded.model->prediction(form.inputs, form.options));
    return seconds(start);
  };
  call(torchScript);
  call(program);
  std::vector<double> torchScriptTimes, programTimes;
  for (auto _ : state) {
    torchScriptTimes.push_back(call(torchScript));
    programTimes.push_back(call(program));
  }
  const double t = median(torchScriptTimes), p = median(programTimes);
  state.counters["torchscript_ms"] = t * 1e3;
  state.counters["mlprogram_ms"] = p * 1e3;
  state.counters["ratio"] = p / t;
  std::printf("PocketTtsCondStep with its caches backing their outputs, one thread: TorchScript %.3f ms, "
              "ML program %.3f ms, ratio %.2f (goal <= 1.5)\n", t * 1e3, p * 1e3, p / t);
}

// A converter package compiled and loaded beside its set's TorchScript form, kept while its
// benchmarks run: each run of a benchmark would otherwise compile and lower it again.
struct ConverterForms {
  std::filesystem::path package;
  std::unique_ptr<testing::TemporaryDirectory> folder;
  Loaded torchScript, converted;

  // The models before the folder that holds their bundles.
  void release() {
    torchScript = {};
    converted = {};
    folder.reset();
    package.clear();
  }
};

ConverterForms& keptConverterForms() {
  static ConverterForms forms;
  return forms;
}

ConverterForms& converterForms(const testing::RealGeometryNetwork& set, const std::filesystem::path& package) {
  ConverterForms& forms = keptConverterForms();
  if (forms.package == package) return forms;
  forms.release();
  forms.folder = std::make_unique<testing::TemporaryDirectory>();
  forms.torchScript = load(testing::writeTorchScriptBundle(forms.folder->path() / "torchscript", set.make()));
  const auto compiled = compileModel(package);
  const auto kept = forms.folder->path() / "converter" / compiled.filename();
  std::filesystem::create_directories(kept.parent_path());
  std::filesystem::rename(compiled, kept);
  std::filesystem::remove_all(compiled.parent_path());
  forms.converted = load(kept);
  forms.package = package;
  return forms;
}

// The line each converter benchmark prints at the end, from its last run.
std::map<std::string, std::string>& converterFigures() {
  static std::map<std::string, std::string> figures;
  return figures;
}

// The converter's package of a set in one compute precision, at one thread count (0 for the
// default count), against the TorchScript form, predictions alternating; the counters as above.
void converterFormAgainstTorchScript(benchmark::State& state, const testing::RealGeometryNetwork& set,
                                     const std::filesystem::path& package, const char* precision, int threads) {
  state.SetLabel(std::string(set.name) + " " + precision);
  ConverterForms* forms = nullptr;
  try {
    forms = &converterForms(set, package);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const auto inputs = inputsFor(forms->torchScript.model->description());
  ScopedIntraOpThreads budget(threads > 0 ? threads : defaultIntraOpThreads(), threads > 0);
  predictOnce(forms->torchScript, inputs);
  predictOnce(forms->converted, inputs);
  std::vector<double> torchScriptTimes, convertedTimes;
  for (auto _ : state) {
    torchScriptTimes.push_back(predictOnce(forms->torchScript, inputs));
    convertedTimes.push_back(predictOnce(forms->converted, inputs));
  }
  const double t = median(torchScriptTimes), c = median(convertedTimes);
  state.counters["torchscript_ms"] = t * 1e3;
  state.counters["converter_ms"] = c * 1e3;
  state.counters["ratio"] = c / t;
  char line[256];
  std::snprintf(line, sizeof line, "%s converter form, %s compute, %s: TorchScript %.3f ms, converter %.3f ms, ratio %.2f%s",
                set.name, precision, threads > 0 ? "one thread" : "default threads", t * 1e3, c * 1e3, c / t,
                std::string_view(precision) == "fp32" ? " (goal <= 1.10)" : "");
  converterFigures()[std::string(set.name) + precision + std::to_string(threads)] = line;
}

// One benchmark for each package found, each at one thread and at the default count.
void registerConverterForms() {
  const char* folder = std::getenv("SONMARK_CONVERTER_PACKAGES");
  if (folder == nullptr || *folder == '\0') {
    std::printf("Converter form skipped: SONMARK_CONVERTER_PACKAGES names no folder of converter packages\n");
    return;
  }
  const std::pair<const char*, const char*> forms[] = {{"fp32", "ios16"}, {"fp16", "ios18"}};
  for (const auto& set : sets()) {
    for (const auto& [precision, target] : forms) {
      const auto package =
          std::filesystem::path(folder) / (std::string(set.name) + "-" + precision + "-" + target + ".mlpackage");
      if (!std::filesystem::is_directory(package)) {
        std::printf("Converter form of %s, %s compute, skipped: no %s\n", set.name, precision, package.c_str());
        continue;
      }
      for (const int threads : {1, 0}) {
        const std::string name = std::string("BM_ConverterFormAgainstTorchScript/") + set.name + "/" + precision +
                                 "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), converterFormAgainstTorchScript, set, package, precision, threads)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
      }
    }
  }
}

void arguments(benchmark::internal::Benchmark* benchmark) {
  for (int set = 0; set < static_cast<int>(sets().size()); ++set) {
    benchmark->Args({set, 1});
    benchmark->Args({set, 0});
  }
}

BENCHMARK(BM_MLProgramAgainstTorchScript)->Apply(arguments)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SecondLoad)->Arg(0)->Arg(9)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondStepOwnBacking)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerConverterForms();
  benchmark::RunSpecifiedBenchmarks();
  keptConverterForms().release();
  for (const auto& [name, line] : converterFigures()) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
