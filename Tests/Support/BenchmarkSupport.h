#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/ParakeetFixtures.h"

namespace sonmark::testing {

// The process's private resident memory, from /proc/self/status.
inline std::uint64_t rssAnonBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// Peak RssAnon while `work` runs, sampled every 5 ms.
template <class F>
std::uint64_t peakRssAnonDuring(F&& work) {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{rssAnonBytes()};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), rssAnonBytes()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return std::max(peak.load(), rssAnonBytes());
}

// Speakable Parakeet audio for frames [firstFrame, firstFrame + frames) of a recording: a token
// every 7 frames, as a speaker might produce them.
inline std::vector<float> spokenBlock(int64_t firstFrame, int64_t frames) {
  std::vector<float> samples(static_cast<std::size_t>(frames * parakeet::kSamplesPerFrame), 0.0f);
  for (int64_t f = 0; f < frames; ++f) {
    const int64_t global = firstFrame + f;
    if (global % 7 != 3) continue;
    const int64_t n = global / 7;
    parakeet::writeFrame(samples, f, {(n % 2 == 0) ? 101 + n % 26 : 1 + n % 26, 1, 0.8f});
  }
  return samples;
}

}  // namespace sonmark::testing
