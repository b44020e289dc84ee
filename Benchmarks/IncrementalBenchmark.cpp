// Incremental transcription of a recording received in 1 s pieces: wall time against the bare
// TorchScript forward calls with a preview every 10 s (goal at most 1.15), the last preview
// against the first one whose tail is a full window (goal at most 1.5), and the private memory
// of appending 60 minutes against 10 minutes (goal ratio at most 1.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchmarkSupport.h"
#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Sonmark/ASR/Parakeet/ParakeetIncrementalSession.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/ASR/SpokenParakeetAudio.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sonmark;
namespace parakeet = sonmark::testing::parakeet;

constexpr int64_t kPieceSamples = 16000;
// Ten seconds are a whole number of encoder frames.
constexpr int64_t kBlockFrames = 125;

// Appends `seconds` of speech in 1 s pieces, generated 10 s at a time so the caller never holds
// the recording; `afterTenSeconds` runs after every tenth piece.
template <class F>
void appendSpeech(ParakeetIncrementalSession& session, int64_t seconds, F&& afterTenSeconds) {
  for (int64_t block = 0; block * 10 < seconds; ++block) {
    const auto samples = sonmark::testing::spokenBlock(block * kBlockFrames, kBlockFrames);
    for (std::size_t at = 0; at < samples.size(); at += kPieceSamples) {
      session.append(std::span<const float>(samples).subspan(at, kPieceSamples));
    }
    afterTenSeconds();
  }
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_Incremental10MinutesWithPreviews(benchmark::State& state) {
  sonmark::testing::TemporaryDirectory folder;
  parakeet::SetOptions options;
  options.realGeometry = true;
  options.computing = true;
  parakeet::writeModelSet(folder.path(), options);
  auto manager = std::make_shared<AsrManager>();
  manager->initialize(AsrModels::loadLocalOnly(folder.path(), AsrModelVersion::v3));

  // Warm-up: the first predictions of a module pay for its profiling and optimisation runs.
  {
    auto session = manager->makeIncrementalSession(AudioSource::microphone);
    appendSpeech(*session, 40, [&] { session->preview(); });
    session->finish();
  }

  for (auto _ : state) {
    auto session = manager->makeIncrementalSession(AudioSource::microphone);
    std::vector<double> previews;
    std::size_t firstFullTail = 0;
    sonmark::testing::ForwardTimer timer;
    const auto start = Clock::now();
    appendSpeech(*session, 600, [&] {
      // The first preview past one window transcribes a whole window as its tail.
      if (firstFullTail == 0 && session->acceptedSampleCount() > 240000) firstFullTail = previews.size();
      const auto previewStart = Clock::now();
      benchmark::DoNotOptimize(session->preview());
      previews.push_back(secondsSince(previewStart));
    });
    benchmark::DoNotOptimize(session->finish());
    const double wall = secondsSince(start);
    const double forward = timer.seconds();
    const double lastAgainstFirst = previews.back() / previews[firstFullTail];

    state.counters["wall_vs_forward"] = wall / forward;
    state.counters["last_vs_first_full_preview"] = lastAgainstFirst;
    std::printf(
        "Incremental, 600 s in 1 s pieces, preview every 10 s: wall %.2f s, forward calls %.2f s, ratio %.3f "
        "(goal <= 1.15); last preview %.3f s / first full-tail preview %.3f s = %.3f (goal <= 1.5)\n",
        wall, forward, wall / forward, previews.back(), previews[firstFullTail], lastAgainstFirst);
  }
}
BENCHMARK(BM_Incremental10MinutesWithPreviews)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IncrementalPrivateMemory60Against10Minutes(benchmark::State& state) {
  sonmark::testing::TemporaryDirectory folder;
  parakeet::writeModelSet(folder.path(), {AsrModelVersion::v3});
  auto manager = std::make_shared<AsrManager>();
  manager->initialize(AsrModels::loadLocalOnly(folder.path(), AsrModelVersion::v3));

  const auto appendAndFinish = [&](int64_t seconds) {
    auto session = manager->makeIncrementalSession(AudioSource::microphone);
    appendSpeech(*session, seconds, [] {});
    benchmark::DoNotOptimize(session->finish());
  };
  appendAndFinish(40);  // warm-up

  std::uint64_t peak10 = 0, peak60 = 0;
  const std::uint64_t before = sonmark::benchmarks::rssAnonBytes();
  for (auto _ : state) {
    peak10 = sonmark::benchmarks::peakRssAnonDuring([&] { appendAndFinish(600); });
    peak60 = sonmark::benchmarks::peakRssAnonDuring([&] { appendAndFinish(3600); });
  }
  const double ratio = static_cast<double>(peak60) / static_cast<double>(peak10);
  state.counters["peak10_MiB"] = static_cast<double>(peak10) / (1 << 20);
  state.counters["peak60_MiB"] = static_cast<double>(peak60) / (1 << 20);
  state.counters["ratio"] = ratio;
  std::printf("Incremental RssAnon peak: 10 min %.1f MiB, 60 min %.1f MiB, ratio %.3f (goal <= 1.2); %.1f MiB before\n",
              static_cast<double>(peak10) / (1 << 20), static_cast<double>(peak60) / (1 << 20), ratio,
              static_cast<double>(before) / (1 << 20));
}
BENCHMARK(BM_IncrementalPrivateMemory60Against10Minutes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
