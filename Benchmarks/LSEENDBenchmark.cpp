// Ten minutes of 8 kHz audio through LSEENDDiarizer::process in 1 s pieces, then
// finalizeSession, on a step model of realistic size; reports the real-time factor, wall time,
// time inside TorchScript forward calls (preview steps included) and their ratio (goal: at most
// 1.10), and the share of model steps spent on previews.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "Sonmark/Diarizer/LSEEND/LSEENDDiarizer.h"
#include "Support/Fixtures/Diarizer/LSEENDFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRate = 8000;
constexpr int64_t kSeconds = 600;

void BM_LSEENDTenMinutes(benchmark::State& state) {
  using namespace sonmark;
  testing::TemporaryDirectory folder;
  const auto descriptor = testing::lseend::writeVariant(folder.path() / "ls-eend", ModelNames::LSEEND::Variant::dihard3,
                                                        testing::lseend::realStepModel(),
                                                        testing::lseend::realMetadataJson());
  std::mt19937 generator(600);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<testing::lseend::Turn> turns;
  for (int i = 0; i < kSeconds / 3; ++i) turns.push_back({i % 3 == 2 ? -1 : i % 2, 3.0});
  auto samples = testing::lseend::speak(turns, kRate);
  for (auto& sample : samples) sample += noise(generator);

  for (auto _ : state) {
    LSEENDDiarizer diarizer(MLComputeUnits::cpuOnly);
    diarizer.initialize(descriptor);
    diarizer.process(std::span<const float>(samples).first(kRate), std::nullopt);  // warm-up
    diarizer.reset();

    int64_t previewSteps = 0;
    testing::ForwardTimer timer;
    const auto start = Clock::now();
    for (std::size_t offset = 0; offset < samples.size(); offset += kRate) {
      const auto piece = std::span<const float>(samples).subspan(offset, std::min<std::size_t>(kRate, samples.size() - offset));
      if (const auto update = diarizer.process(piece, std::nullopt)) previewSteps += update->chunkResult.tentativeFrameCount;
    }
    diarizer.finalizeSession();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double forward = timer.seconds();

    // Every frame is stepped once, the lag is flushed once, and each preview row is one step.
    const int64_t frames = diarizer.timeline()->numFinalizedFrames();
    const int64_t steps = frames + testing::lseend::kConvDelay + previewSteps;
    const double previewShare = static_cast<double>(previewSteps) / static_cast<double>(steps);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["rtf"] = wall / static_cast<double>(kSeconds);
    state.counters["wall_s"] = wall;
    state.counters["forward_s"] = forward;
    state.counters["wall_over_forward"] = wall / forward;
    state.counters["preview_share"] = previewShare;
    std::printf("LS-EEND: %lld frames, %lld steps (%.1f %% previews), real-time factor %.4f, wall %.3f s, inside "
                "forward %.3f s, ratio %.3f (goal <= 1.10)\n",
                static_cast<long long>(frames), static_cast<long long>(steps), 100.0 * previewShare,
                wall / static_cast<double>(kSeconds), wall, forward, wall / forward);
  }
}
BENCHMARK(BM_LSEENDTenMinutes)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
