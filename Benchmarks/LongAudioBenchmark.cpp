// Long-audio transcription: pipelined against serial chunk processing on a fixture set whose
// preprocessor and encoder do real matrix work, and the private memory of transcribing a
// 60-minute file from disk against a 10-minute one.
#include <benchmark/benchmark.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <ATen/Parallel.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchmarkSupport.h"
#include "Sonmark/ASR/Parakeet/AsrManager.h"
#include "Sonmark/ASR/Parakeet/AsrModels.h"
#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Fixtures/ASR/SpokenParakeetAudio.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;
using namespace sonmark::testing;
using sonmark::benchmarks::peakRssAnonDuring;
using sonmark::benchmarks::rssAnonBytes;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kRate = 16000;

// The speakable v3 set with the computing preprocessor and encoder.
fs::path writeComputingSet(const fs::path& folder) {
  parakeet::SetOptions options;
  options.computing = true;
  parakeet::writeModelSet(folder, options);
  return folder;
}

std::vector<float> spokenAudio(int64_t seconds) {
  return spokenBlock(0, seconds * kRate / parakeet::kSamplesPerFrame);
}

void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A 16-bit WAV written block by block, so the benchmark never holds the whole recording.
void writeSpokenWav(const fs::path& path, int64_t seconds) {
  const int64_t frames = seconds * kRate / parakeet::kSamplesPerFrame;
  const auto dataBytes = static_cast<std::uint32_t>(frames * parakeet::kSamplesPerFrame * 2);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  putLE(out, 36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  putLE(out, 16, 4);
  putLE(out, 1, 2);
  putLE(out, 1, 2);
  putLE(out, kRate, 4);
  putLE(out, kRate * 2, 4);
  putLE(out, 2, 2);
  putLE(out, 16, 2);
  out.write("data", 4);
  putLE(out, dataBytes, 4);
  constexpr int64_t kBlockFrames = 1000;
  std::vector<std::int16_t> pcm;
  for (int64_t first = 0; first < frames; first += kBlockFrames) {
    const auto block = spokenBlock(first, std::min(kBlockFrames, frames - first));
    pcm.resize(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
      pcm[i] = static_cast<std::int16_t>(std::clamp(block[i] * 32768.0f, -32768.0f, 32767.0f));
    }
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  }
}

double secondsOf(AsrManager& manager, const std::vector<float>& samples) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = manager.transcribe(std::span<const float>(samples), AudioSource::microphone);
  benchmark::DoNotOptimize(result.text.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PipelinedAgainstSerial10Minutes(benchmark::State& state) {
  ScopedTestEnvironment env;
  const auto folder = writeComputingSet(env.root() / "computing-v3");
  AsrManager manager;
  manager.initialize(AsrModels::loadLocalOnly(folder, AsrModelVersion::v3));
  const auto samples = spokenAudio(600);
  // Argument: intra-op threads per prediction (0: the runtime's default, one per core). With
  // one thread each stage behaves like a compute unit of its own, which is what the pipeline
  // overlaps; with one per core every product already fills the machine.
  const auto cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : cores;
  at::set_num_threads(threads);
  // Warm-up: the first predictions of a module pay for its profiling and optimisation runs.
  const auto warmUp = spokenAudio(60);
  for (const char* mode : {"serial", "pipeline"}) {
    ScopedEnv setting("SONMARK_FRONTEND_PIPELINE_MODE", mode);
    secondsOf(manager, warmUp);
  }
  double serial = 0, pipelined = 0;
  for (auto _ : state) {
    {
      ScopedEnv mode("SONMARK_FRONTEND_PIPELINE_MODE", "serial");
      serial = secondsOf(manager, samples);
    }
    {
      ScopedEnv mode("SONMARK_FRONTEND_PIPELINE_MODE", "pipeline");
      pipelined = secondsOf(manager, samples);
    }
  }
  state.counters["serial_s"] = serial;
  state.counters["pipelined_s"] = pipelined;
  state.counters["ratio"] = pipelined / serial;
  at::set_num_threads(cores);
  std::printf("10 min of audio, %d intra-op thread(s): serial %.2f s, pipelined %.2f s, pipelined/serial %.3f "
              "(goal <= 0.75, %d cores)\n",
              threads, serial, pipelined, pipelined / serial, cores);
}
BENCHMARK(BM_PipelinedAgainstSerial10Minutes)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PrivateMemory60Against10MinutesFromDisk(benchmark::State& state) {
  ScopedTestEnvironment env;
  ScopedEnv mode("SONMARK_FRONTEND_PIPELINE_MODE", "serial");
  const auto folder = env.root() / "speakable-v3";
  parakeet::writeModelSet(folder, {AsrModelVersion::v3});
  AsrManager manager;
  manager.initialize(AsrModels::loadLocalOnly(folder, AsrModelVersion::v3));
  const auto tenMinutes = env.root() / "ten.wav";
  const auto sixtyMinutes = env.root() / "sixty.wav";
  writeSpokenWav(tenMinutes, 600);
  writeSpokenWav(sixtyMinutes, 3600);

  std::uint64_t peak10 = 0, peak60 = 0;
  const std::uint64_t before = rssAnonBytes();
  for (auto _ : state) {
    peak10 = peakRssAnonDuring([&] { manager.transcribe(tenMinutes, AudioSource::microphone); });
    peak60 = peakRssAnonDuring([&] { manager.transcribe(sixtyMinutes, AudioSource::microphone); });
  }
  const double ratio = static_cast<double>(peak60) / static_cast<double>(peak10);
  state.counters["peak10_MiB"] = static_cast<double>(peak10) / (1 << 20);
  state.counters["peak60_MiB"] = static_cast<double>(peak60) / (1 << 20);
  state.counters["ratio"] = ratio;
  std::printf("RssAnon peak: 10 min %.1f MiB, 60 min %.1f MiB, ratio %.3f (goal <= 1.2); %.1f MiB before both\n",
              static_cast<double>(peak10) / (1 << 20), static_cast<double>(peak60) / (1 << 20), ratio,
              static_cast<double>(before) / (1 << 20));
}
BENCHMARK(BM_PrivateMemory60Against10MinutesFromDisk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
