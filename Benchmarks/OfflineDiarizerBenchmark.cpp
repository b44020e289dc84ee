// Whole-recording diarization: 10 minutes on models whose products cost what real ones do,
// wall time against the time inside the forward calls; and the private memory of 60 against
// 10 minutes read from WAV files.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "BenchmarkSupport.h"
#include "Sonmark/Diarizer/Offline/OfflineDiarizerManager.h"
#include "Support/Fixtures/Diarizer/OfflineDiarizerFixtures.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
using sonmark::benchmarks::peakRssAnonDuring;
using sonmark::benchmarks::rssAnonBytes;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRate = 16000;
// Also the block length in which writeWav produces its samples.
constexpr double kTurnSeconds = 30;

// `seconds` of two voices taking turns every 30 s, from `from` seconds on.
std::vector<float> turns(double from, double seconds) {
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(seconds * kRate));
  for (double t = from; t < from + seconds; t += kTurnSeconds) {
    // The voice follows from absolute time, not from the position in the result: t = 30 gives turn
    // 1 and the second voice, t = 60 turn 2 and the first again. That lets writeWav ask for one
    // turn at a time and still get the alternation of a single long call, as long as it starts on
    // multiples of kTurnSeconds.
    const bool first = static_cast<int64_t>(t / kTurnSeconds) % 2 == 0;
    // The minimum shortens the last turn: 70 s from 0 become parts of 30, 30 and 10 s.
    const auto part = offline::tone(first ? 300 : 1800, first ? 1 : 2, std::min(kTurnSeconds, from + seconds - t));
    samples.insert(samples.end(), part.begin(), part.end());
  }
  return samples;
}

// The recording as a 16 kHz float WAV file, written a turn at a time.
void writeWav(const fs::path& path, double seconds) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // No handle exists after a failed open, so libsndfile is asked with a null pointer for the error
  // of that open.
  if (file == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  // One turn takes 30 * 16000 * 4 bytes, about 1.9 MB, whereas a whole hour would need about 230
  // MB in the very process whose memory is measured afterwards.
  for (double t = 0; t < seconds; t += kTurnSeconds) {
    const auto block = turns(t, std::min(kTurnSeconds, seconds - t));
    // The count is in frames, which equals the number of samples only because the file has one
    // channel.
    sf_writef_float(file, block.data(), static_cast<sf_count_t>(block.size()));
  }
  sf_close(file);
}

// The flag sets the work width of the segmentation and embedding fixtures alone: kRealWorkWidth
// for the timing benchmark, 0 for the memory benchmark. The other two models are the same in both
// cases.
OfflineDiarizerModels models(bool real) {
  const int64_t width = real ? offline::kRealWorkWidth : 0;
  return OfflineDiarizerModels(loadFixtureModel(offline::segmentationFixture({.workWidth = width})),
                               loadFixtureModel(offline::fbankFixture()),
                               loadFixtureModel(offline::embeddingFixture({.workWidth = width})),
                               loadFixtureModel(offline::pldaFixture()), std::vector<double>(128, 1.0), 0);
}

// Loading the models and generating the audio happen before the loop, so wall covers process
// alone. What it exceeds the forward time by is the pipeline's own work, which the ratio
// expresses.
void BM_TenMinutesAgainstForwardCalls(benchmark::State& state) {
  const ScopedTestEnvironment environment;
  OfflineDiarizerManager manager;
  manager.initialize(models(true));
  const auto audio = turns(0, 600);
  double wall = 0, forward = 0;
  DiarizationResult result;
  for (auto _ : state) {
    // Created anew in each pass and before the clock starts, so that it observes all forward calls
    // of this process call and none of an earlier one.
    const ForwardTimer timer;
    const auto start = Clock::now();
    result = manager.process(audio);
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    forward = timer.seconds();
  }
  const auto& t = *result.timings;
  state.counters["wallSeconds"] = wall;
  state.counters["forwardSeconds"] = forward;
  state.counters["ratio"] = wall / forward;
  std::printf("10 min: wall %.2f s, inside forward calls %.2f s, ratio %.3f (goal <= 1.25); segmentation %.2f s, "
              "embedding %.2f s, clustering %.3f s, post-processing %.3f s; %zu segments\n",
              wall, forward, wall / forward, t.segmentationSeconds, t.embeddingExtractionSeconds,
              t.speakerClusteringSeconds, t.postProcessingSeconds, result.segments.size());
}
BENCHMARK(BM_TenMinutesAgainstForwardCalls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Compares how far private memory rises above one shared idle level for two lengths. The
// recordings are passed as paths, so the benchmark itself holds no samples while the peak is
// taken.
void BM_PrivateMemory60Against10MinutesFromWav(benchmark::State& state) {
  const ScopedTestEnvironment environment;
  const auto ten = environment.root() / "ten.wav";
  const auto sixty = environment.root() / "sixty.wav";
  writeWav(ten, 600);
  writeWav(sixty, 3600);
  OfflineDiarizerManager manager;
  manager.initialize(models(false));
  // Warm the allocator and the models once, so the baseline is the idle manager.
  manager.process(turns(0, 60));
  // Must follow the warm-up and the writing of both files; read earlier, it would leave memory
  // that stays allocated after them to be counted as growth of the first recording.
  const std::uint64_t idle = rssAnonBytes();
  std::uint64_t peak10 = 0, peak60 = 0;
  for (auto _ : state) {
    peak10 = peakRssAnonDuring([&] { benchmark::DoNotOptimize(manager.process(ten)); });
    peak60 = peakRssAnonDuring([&] { benchmark::DoNotOptimize(manager.process(sixty)); });
  }
  // The values are unsigned, so a peak below idle would wrap to a huge number; it counts as 0
  // instead. Dividing by 1 << 20 gives MiB.
  const double above10 = static_cast<double>(peak10 > idle ? peak10 - idle : 0) / (1 << 20);
  const double above60 = static_cast<double>(peak60 > idle ? peak60 - idle : 0) / (1 << 20);
  state.counters["above10_MiB"] = above10;
  state.counters["above60_MiB"] = above60;
  state.counters["ratio"] = above60 / above10;
  // The goal of 6 is the ratio of the lengths, 3600 s to 600 s, so memory may grow at most
  // linearly with the recording.
  std::printf("RssAnon above idle (%.1f MiB): 10 min %.1f MiB, 60 min %.1f MiB, ratio %.2f (goal <= 6)\n",
              static_cast<double>(idle) / (1 << 20), above10, above60, above60 / above10);
}
BENCHMARK(BM_PrivateMemory60Against10MinutesFromWav)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
