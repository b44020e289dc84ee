#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace sonmark::benchmarks {

// The process's private resident memory (RssAnon), in bytes.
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

}  // namespace sonmark::benchmarks
