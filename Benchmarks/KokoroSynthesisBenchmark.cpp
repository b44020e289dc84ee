// A long paragraph (ten chunks or more, both variants) through synthesizeDetailed on the
// "kokoro-real" fixture set, against a bare replay of the same forward calls in the same run:
// one thread per chunk with the same intra-op split, wall to wall.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "AggregateReporter.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/TTS/Kokoro/KokoroTtsManager.h"
#include "Sonmark/TTS/TtsSourceNoise.h"
#include "Support/Fixtures/TTS/KokoroFixtures.h"
#include "Support/TestEnvironment.h"

namespace {

using namespace sonmark;

// Long sentences (15 s chunks) alternating with short ones (5 s chunks) that cannot merge.
std::string paragraph() {
  // Builds a sentence of 1 + 42 + 1 = 44 words. Six rounds of it plus the short sentence give
  // twelve sentences.
  std::string longSentence = "Hello";
  for (int i = 0; i < 21; ++i) longSentence += " world hello";
  longSentence += " world.";
  std::string text;
  for (int i = 0; i < 6; ++i) text += longSentence + " Good morning cat. ";
  return text;
}

// The environment is declared first because the folder lies under its home, and it outlives the
// manager and the models. The repository must be written before the models load. The manager
// receives the same shared model objects that replay calls, so neither side has a separate copy.
struct Setup {
  testing::ScopedTestEnvironment environment;
  std::unique_ptr<KokoroTtsManager> manager;
  std::map<KokoroVariant, std::shared_ptr<MLModel>> models;

  Setup() {
    const auto folder = environment.home() / ".cache" / "sonmark" / "Models" / "kokoro";
    testing::kokoro::writeRealRepository(folder);
    for (const KokoroVariant variant : {KokoroVariant::fiveSecond, KokoroVariant::fifteenSecond}) {
      models[variant] = MLModel::load(folder / ModelNames::TTS::bundle(variant));
    }
    manager = std::make_unique<KokoroTtsManager>();
    manager->initialize(TtsModels({models.begin(), models.end()}));
  }
};

void replay(const std::map<KokoroVariant, std::shared_ptr<MLModel>>& models,
            const std::vector<KokoroSynthesizer::ChunkInfo>& chunks);

Setup& setup();

// The forward calls of one synthesis, replayed bare.
void replay(const std::map<KokoroVariant, std::shared_ptr<MLModel>>& models,
            const std::vector<KokoroSynthesizer::ChunkInfo>& chunks) {
  // Splits the cores evenly, with at least one thread per job: 32 cores and 12 chunks give 2, 8
  // cores give 1. The chunk list must not be empty, as its size is the divisor.
  const int threadsPerJob = std::max(1, availableCores() / static_cast<int>(chunks.size()));
  std::vector<std::thread> threads;
  for (const auto& chunk : chunks) {
    // Capturing by reference is sound because chunk refers to an element of the caller's vector
    // and all threads are joined before the function returns.
    threads.emplace_back([&models, &chunk, threadsPerJob] {
      ScopedIntraOpThreads intraOp(threadsPerJob);
      const auto& model = *models.at(chunk.variant);
      // The input sizes must match the variant's model. At 24000 samples a second, 120000 is 5 s
      // and 360000 is 15 s.
      const std::int64_t tokens = chunk.variant == KokoroVariant::fiveSecond ? 124 : 248;
      const std::int64_t frames = chunk.variant == KokoroVariant::fiveSecond ? 120000 : 360000;
      auto ids = MLMultiArray::make({1, tokens}, MLMultiArrayDataType::int32);
      auto mask = MLMultiArray::make({1, tokens}, MLMultiArrayDataType::int32);
      for (std::int64_t i = 0; i < chunk.tokenCount; ++i) mask->setInt32(static_cast<std::size_t>(i), 1);
      auto style = MLMultiArray::make({1, testing::kokoro::kRealStyleDimension}, MLMultiArrayDataType::float32);
      style->resetData(1.0);
      auto noise = MLMultiArray::make({1, frames, 9}, MLMultiArrayDataType::float16);
      // Filled inside the timed replay, so the bare side also pays for its noise.
      fillSourceNoise(noise->float16Pointer(), noise->count());
      const MLDictionaryFeatureProvider inputs({{"input_ids", ids},
                                                {"attention_mask", mask},
                                                {"ref_s", style},
                                                {"random_phases", MLMultiArray::make({1, 9}, MLMultiArrayDataType::float32)},
                                                {"source_noise", noise}});
      benchmark::DoNotOptimize(model.prediction(inputs));
    });
  }
  for (auto& thread : threads) thread.join();
}

// The statics are initialised once and in this order, as the warm-up uses the instance. Each of
// its two rounds runs a synthesis and then replays the resulting chunks, so the manager's path and
// the bare path are both exercised.
Setup& setup() {
  static Setup instance;
  // The first forward calls of a TorchScript model profile and optimise it: both sides start warm.
  static const bool warm = [] {
    for (int i = 0; i < 2; ++i) replay(instance.models, instance.manager->synthesizeDetailed(paragraph()).chunks);
    return true;
  }();
  (void)warm;
  return instance;
}

// These three carry facts about the last synthesis from the benchmark to main, which prints them
// beside the times.
double audioSeconds = 0;
std::size_t chunkCount = 0;
std::size_t variantsUsed = 0;

void BM_SynthesizeDetailed(benchmark::State& state) {
  const std::string text = paragraph();
  auto& manager = *setup().manager;  // loading and warm-up stay outside the timed loop
  for (auto _ : state) {
    auto result = manager.synthesizeDetailed(text);
    // Takes off 44 leading bytes, then counts two bytes a sample: 480,044 bytes are 240,000
    // samples, or 10 s.
    audioSeconds = static_cast<double>((result.audio.size() - 44) / 2) / 24000.0;
    chunkCount = result.chunks.size();
    std::map<KokoroVariant, int> used;
    for (const auto& chunk : result.chunks) ++used[chunk.variant];
    variantsUsed = used.size();
    benchmark::DoNotOptimize(result.audio.data());
  }
}
// Wall time is what counts here, because the replay it is compared with does its work on other
// threads.
BENCHMARK(BM_SynthesizeDetailed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_BareReplay(benchmark::State& state) {
  // The chunks come from a synthesis of the same text made before the loop, so the replay has the
  // same variants and token counts without timing the text processing.
  const auto chunks = setup().manager->synthesizeDetailed(paragraph()).chunks;
  const auto& models = setup().models;
  for (auto _ : state) replay(models, chunks);
}
BENCHMARK(BM_BareReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sonmark::benchmarks::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& seconds = reporter.seconds;
  // Both results are needed for the ratio, and audioSeconds is still zero if the synthesis
  // benchmark did not run. A real-time factor of 0.2 means 10 s of audio took 2 s.
  if (seconds.count("BM_SynthesizeDetailed") && seconds.count("BM_BareReplay")) {
    const double synthesis = seconds["BM_SynthesizeDetailed"];
    const double bare = seconds["BM_BareReplay"];
    std::printf("%zu chunks (%zu variants), %.2f s of audio: synthesizeDetailed %.3f s, bare replay %.3f s, ratio %.3f "
                "(goal <= 1.15), real-time factor %.3f\n",
                chunkCount, variantsUsed, audioSeconds, synthesis, bare, synthesis / bare, synthesis / audioSeconds);
  }
  benchmark::Shutdown();
  return 0;
}
