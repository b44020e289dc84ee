#include "Sonmark/Platform/IntraOpThreads.h"

#include <ATen/Parallel.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace sonmark {

namespace {

using Clock = std::chrono::steady_clock;

// Busy time of every core so far, in clock ticks, from the first line of /proc/stat.
bool readBusyTicks(double& ticks) {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  if (!(stat >> cpu) || cpu != "cpu") return false;
  // user nice system idle iowait irq softirq steal
  double fields[8] = {};
  for (double& field : fields) {
    if (!(stat >> field)) return false;
  }
  ticks = fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7];
  return true;
}

double ownCpuSeconds() {
  timespec time{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time) != 0) return 0;
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Cores that other processes kept busy between two samples at least a quarter second apart:
// the machine's busy time less this process's own. Sampled by whichever prediction comes first
// after the interval; the others read the last figure without waiting.
class LoadSampler {
 public:
  int busyElsewhere() {
    const auto now = Clock::now();
    if (!unavailable_.load(std::memory_order_relaxed) && now - lastTime_.load(std::memory_order_relaxed) >= kInterval) {
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (lock.owns_lock() && now - lastTime_.load(std::memory_order_relaxed) >= kInterval) sample(now);
    }
    return busy_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{250};

  void sample(Clock::time_point now) {
    double ticks = 0;
    if (!readBusyTicks(ticks)) {
      unavailable_.store(true, std::memory_order_relaxed);
      return;
    }
    const double own = ownCpuSeconds();
    if (!sampled_) {
      // Until the first interval ends, the load average stands in: a process's first prediction
      // (a model's warm-up at load) would otherwise claim every core of a busy machine.
      double load = 0;
      if (std::ifstream("/proc/loadavg") >> load) {
        busy_.store(std::clamp(static_cast<int>(std::lround(load)), 0, availableCores()), std::memory_order_relaxed);
      }
    } else {
      const double wall = std::chrono::duration<double>(now - lastTime_.load(std::memory_order_relaxed)).count();
      const double machine = (ticks - ticks_) / static_cast<double>(ticksPerSecond_);
      const double others = (machine - (own - own_)) / wall;
      busy_.store(std::max(0, static_cast<int>(std::lround(others))), std::memory_order_relaxed);
    }
    sampled_ = true;
    ticks_ = ticks;
    own_ = own;
    lastTime_.store(now, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::atomic<Clock::time_point> lastTime_{Clock::time_point{}};
  std::atomic<int> busy_{0};
  std::atomic<bool> unavailable_{false};
  bool sampled_ = false;
  double ticks_ = 0;
  double own_ = 0;
  long ticksPerSecond_ = std::max(1L, sysconf(_SC_CLK_TCK));
};

LoadSampler& loadSampler() {
  static LoadSampler sampler;
  return sampler;
}

int parseThreadCount(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 4096) return 0;
  return static_cast<int>(value);
}

thread_local bool exactTeam = false;
thread_local bool scopedBudget = false;

}  // namespace

ScopedIntraOpThreads::ScopedIntraOpThreads(int threads, bool exact)
    : previousExact_(exactTeam), previousScoped_(scopedBudget) {
  exactTeam = exact;
  scopedBudget = true;
  // libtorch sets a thread's OpenMP team size on its first parallel call; do that first so
  // it cannot overwrite the budget later.
  at::get_num_threads();
  previous_ = omp_get_max_threads();
  omp_set_num_threads(std::max(1, threads));
}

ScopedIntraOpThreads::~ScopedIntraOpThreads() {
  omp_set_num_threads(previous_);
  exactTeam = previousExact_;
  scopedBudget = previousScoped_;
}

// Read once: glibc counts the cores from sysfs at every call, which cost more than a small
// model's whole prediction.
int availableCores() {
  static const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return cores;
}

int fixedIntraOpThreads() {
  static const int fixed = parseThreadCount(std::getenv(kIntraOpThreadsVariable));
  return fixed;
}

// The fixed count is applied here, per prediction, rather than through at::set_num_threads: once
// a count is set, every new thread's first parallel call re-creates libtorch's global pthreadpool,
// whose fresh workers each spin for milliseconds. Chunk jobs on new threads paid that many times.
int intraOpThreadBudget() {
  const int fixed = fixedIntraOpThreads();
  return fixed > 0 && !scopedBudget ? fixed : std::max(1, at::get_num_threads());
}

int predictionThreads() {
  const int budget = intraOpThreadBudget();
  if (fixedIntraOpThreads() > 0 || exactTeam || budget == 1) return budget;
  const int free = availableCores() - loadSampler().busyElsewhere();
  return std::clamp(free, 1, budget);
}

ScopedPredictionThreads::ScopedPredictionThreads() : previous_(at::get_num_threads()), chosen_(predictionThreads()) {
  if (chosen_ != previous_) omp_set_num_threads(chosen_);
}

ScopedPredictionThreads::~ScopedPredictionThreads() {
  if (chosen_ != previous_) omp_set_num_threads(previous_);
}

}  // namespace sonmark
