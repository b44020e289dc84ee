// Sends 200 frames of 15 s through the speech worker's loop on the real-geometry fixture set
// and reports frames per second and the share of time spent outside TorchScript forward calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "Support/Fixtures/ASR/ParakeetFixtures.h"
#include "Support/Observers/ForwardTimer.h"
#include "Support/TestEnvironment.h"
#include "SpeechWorker/SpeechWorker.h"

namespace {

using Clock = std::chrono::steady_clock;
// At 960,004 bytes a frame this comes to about 192 MB, far more than a pipe holds at once.
constexpr int kFrames = 200;
constexpr std::size_t kSamples = 240000;

// Builds one message: a four-byte length, then the raw float samples in the machine's own byte
// order. The length counts the payload alone, not itself.
std::string frameBytes() {
  std::mt19937 generator(15);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(kSamples);
  for (auto& sample : samples) sample = noise(generator);
  const auto size = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  std::string bytes(4 + size, '\0');
  // Writes the length with its lowest byte first, whatever the machine's byte order. For 960,000,
  // which is 0x000EA600, the bytes are 00 A6 0E 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(size >> (8 * i));
  std::memcpy(bytes.data() + 4, samples.data(), size);
  return bytes;
}

// runWorker is called inside this process and uses its standard streams, so each iteration swaps
// those descriptors for a pipe and /dev/null and puts them back afterwards. The model set is
// written once, before the loop, and stays on disk until the folder goes out of scope.
void BM_SpeechWorkerFrames(benchmark::State& state) {
  using namespace sonmark::testing;
  TemporaryDirectory folder;
  parakeet::SetOptions options;
  options.version = sonmark::AsrModelVersion::tarnParakeetPro;
  options.realGeometry = true;
  parakeet::writeModelSet(folder.path(), options);
  const std::string frame = frameBytes();

  for (auto _ : state) {
    int input[2];
    if (::pipe(input) != 0) state.SkipWithError("pipe failed");
    // The host's side: all frames back to back, then end of input.
    std::thread host([&frame, fd = input[1]] {
      // The writing needs its own thread: once the pipe is full, write blocks until the worker
      // reads, and the worker starts only further down on the main thread.
      for (int i = 0; i < kFrames; ++i) {
        // A write to a pipe may take fewer bytes than asked, so the loop carries on from what was
        // accepted.
        for (std::size_t written = 0; written < frame.size();) {
          const auto n = ::write(fd, frame.data() + written, frame.size() - written);
          if (n <= 0) break;
          written += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    });
    // These copies are the only way back to the real streams after dup2 replaces them. The pipe's
    // read end is closed once it has been duplicated, leaving standard input as its one reader.
    const int savedIn = ::dup(STDIN_FILENO);
    const int savedOut = ::dup(STDOUT_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    // Discards what the worker writes to standard output, which would otherwise mix with the
    // benchmark's report.
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);

    // argv needs a writable pointer, so the path is held in a named string that must live until
    // runWorker returns. The closing null follows the usual main convention and is not counted in
    // the 2.
    std::string argument = folder.path().string();
    char* argv[] = {const_cast<char*>("SpeechWorker"), argument.data(), nullptr};
    ForwardTimer timer;
    // The clock covers the whole runWorker call, so any setup done inside it counts as time
    // outside the forward calls.
    const auto start = Clock::now();
    const int status = sonmark::worker::runWorker(2, argv);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    ::dup2(savedIn, STDIN_FILENO);
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedIn);
    ::close(savedOut);
    // A thread that is still joinable when destroyed ends the program, so the join has to happen
    // in each iteration.
    host.join();
    if (status != 0) state.SkipWithError("the worker failed");

    const double forward = timer.seconds();
    // With 50 s in total and 46 s in forward calls, this gives 4 frames per second and a share of
    // 0.08, printed as 8.0 %.
    state.counters["frames_per_second"] = kFrames / seconds;
    state.counters["outside_forward_share"] = 1.0 - forward / seconds;
    std::printf("SpeechWorker: %.2f frames/s, %.1f %% of the time outside model forward calls (goal <= 10 %%)\n",
                kFrames / seconds, 100.0 * (1.0 - forward / seconds));
  }
}
BENCHMARK(BM_SpeechWorkerFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
