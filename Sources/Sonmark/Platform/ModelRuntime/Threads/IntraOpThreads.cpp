#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"

#include <ATen/Parallel.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"

namespace sonmark {

namespace {

using Clock = std::chrono::steady_clock;

// The CPUs this process may run on. A process pinned to a few cores (taskset, a container's
// cpuset) would otherwise size its teams and read its load by the whole machine.
std::vector<int> allowedCpus() {
  for (int size = 1024; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      std::vector<int> cpus;
      for (int cpu = 0; cpu < size; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(cpu);
      }
      CPU_FREE(set);
      return cpus;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return {};
}

// Read once: the mask is fixed before our threads start, and glibc's own count reads sysfs at
// every call, which cost more than a small model's whole prediction.
const std::vector<int>& cpusOfThisProcess() {
  static const std::vector<int> cpus = allowedCpus();
  return cpus;
}

// What /proc/stat tells of the cores this process may run on.
struct MachineSample {
  double busyTicks = 0;  // busy time so far, in clock ticks
  int runnable = -1;     // threads runnable on the whole machine right now; -1 when unknown
};

// Busy time of the cores this process may run on (their own lines of /proc/stat, or the first
// line, every core, when the mask is unknown or has no lines there) and the machine's run queue.
bool readMachineSample(MachineSample& sample) {
  std::ifstream stat("/proc/stat");
  const auto& cpus = cpusOfThisProcess();
  double total = 0;
  double ours = 0;
  bool haveTotal = false;
  int found = 0;
  std::string line;
  while (std::getline(stat, line)) {
    if (line.rfind("procs_running ", 0) == 0) {
      sample.runnable = std::atoi(line.c_str() + 14);
      break;
    }
    if (line.rfind("cpu", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name;
    // user nice system idle iowait irq softirq steal
    double values[8] = {};
    fields >> name;
    bool complete = true;
    for (double& value : values) complete = complete && static_cast<bool>(fields >> value);
    if (!complete) continue;
    const double busy = values[0] + values[1] + values[2] + values[5] + values[6] + values[7];
    if (name == "cpu") {
      total = busy;
      haveTotal = true;
      continue;
    }
    char* end = nullptr;
    const long cpu = std::strtol(name.c_str() + 3, &end, 10);
    if (end == name.c_str() + 3 || *end != '\0') continue;
    if (std::binary_search(cpus.begin(), cpus.end(), static_cast<int>(cpu))) {
      ours += busy;
      ++found;
    }
  }
  if (found > 0) {
    sample.busyTicks = ours;
    return true;
  }
  sample.busyTicks = total;
  return haveTotal;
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
    MachineSample machine;
    if (!readMachineSample(machine)) {
      unavailable_.store(true, std::memory_order_relaxed);
      return;
    }
    const double own = ownCpuSeconds();
    const int cores = availableCores();
    if (!sampled_) {
      // Until the first interval ends, the load average stands in, or the threads runnable now
      // (less this one) where more: a process's first prediction (a model's warm-up at load)
      // would otherwise claim every core of a busy machine, and the average lags a load that
      // has just begun. Both count the whole machine, so a process pinned to some cores takes
      // its share.
      double load = 0;
      if (std::ifstream("/proc/loadavg") >> load) {
        const long online = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        const double share = std::min(1.0, static_cast<double>(cores) / static_cast<double>(online));
        const double runnable = std::max(0, machine.runnable - 1);
        busy_.store(std::clamp(static_cast<int>(std::lround(std::max(load, runnable) * share)), 0, cores),
                    std::memory_order_relaxed);
      }
    } else {
      const double wall = std::chrono::duration<double>(now - lastTime_.load(std::memory_order_relaxed)).count();
      const double used = (machine.busyTicks - ticks_) / static_cast<double>(ticksPerSecond_) / wall;
      const double others = used - (own - own_) / wall;
      busy_.store(busyCoresElsewhere(others, used, machine.runnable, cores), std::memory_order_relaxed);
    }
    sampled_ = true;
    ticks_ = machine.busyTicks;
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

int busyCoresElsewhere(double others, double machine, int runnable, int cores) {
  // Below this, a fraction of a core is taken for noise even where it counts whole.
  constexpr double kNoise = 0.1;
  // A machine this close to all its cores busy had no idle time to spare.
  constexpr double kSaturated = 0.5;
  if (!(others > 0) || cores <= 0) return 0;
  const bool starved = machine >= cores - kSaturated && (runnable < 0 || runnable > cores);
  const double counted = starved ? std::ceil(others - kNoise) : std::round(others);
  return std::clamp(static_cast<int>(counted), 0, cores);
}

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

int availableCores() {
  static const int cores = [] {
    const auto count = cpusOfThisProcess().size();
    return count > 0 ? static_cast<int>(count) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

int physicalCoresOf(const std::vector<int>& cpus, const std::string& cpuFolder) {
  std::set<std::string> cores;
  int unknown = 0;
  for (const int cpu : cpus) {
    const std::string topology = cpuFolder + "/cpu" + std::to_string(cpu) + "/topology/";
    std::string siblings;
    // core_cpus_list is the newer name of thread_siblings_list.
    if (std::ifstream(topology + "core_cpus_list") >> siblings ||
        std::ifstream(topology + "thread_siblings_list") >> siblings) {
      cores.insert(siblings);
    } else {
      ++unknown;
    }
  }
  return static_cast<int>(cores.size()) + unknown;
}

int defaultIntraOpThreads() {
  static const int threads = [] {
    const auto& cpus = cpusOfThisProcess();
    if (cpus.empty()) return availableCores();
    return std::clamp(physicalCoresOf(cpus), 1, availableCores());
  }();
  return threads;
}

int fixedIntraOpThreads() {
  static const int fixed = parseThreadCount(std::getenv(kIntraOpThreadsVariable));
  return fixed;
}

// The fixed count is applied here, per prediction, rather than through at::set_num_threads: once
// a count is set, every new thread's first parallel call re-creates libtorch's global pthreadpool,
// whose fresh workers each spin for milliseconds. Chunk jobs on new threads paid that many times.
//
// libtorch's own count, unless the environment or a caller set one, is its guess of the physical
// cores of the whole machine, which misreads some (four of an eight-core virtual machine's) and
// ignores the CPU affinity; that count gives way to the default here.
int intraOpThreadBudget() {
  const int fixed = fixedIntraOpThreads();
  if (fixed > 0 && !scopedBudget) return fixed;
  const int current = std::max(1, at::get_num_threads());
  static const int libtorchDefault = at::intraop_default_num_threads();
  static const bool countFromEnvironment = [] {
    for (const char* name : {"OMP_NUM_THREADS", "MKL_NUM_THREADS"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return true;
    }
    return false;
  }();
  if (scopedBudget || countFromEnvironment || current != libtorchDefault) return current;
  return defaultIntraOpThreads();
}

int predictionThreads() {
  const int budget = intraOpThreadBudget();
  if (fixedIntraOpThreads() > 0 || exactTeam || budget == 1) return budget;
  return std::min(freeCores(), budget);
}

int freeCores() { return std::max(1, availableCores() - loadSampler().busyElsewhere()); }

bool intraOpTeamIsFixed() { return exactTeam || (fixedIntraOpThreads() > 0 && !scopedBudget); }

namespace {
thread_local int chosenTeam = 0;
}  // namespace

// At a fixed team of 15 with 15 busy processes on 15 cores, the frozen form's OpenBLAS
// products took a 24-layer encoder window from 3.1 s at one thread to 9.2 s.
ScopedPredictionThreads::ScopedPredictionThreads() : previous_(at::get_num_threads()), previousTeam_(chosenTeam) {
  chosenTeam = predictionThreads();
  openMP_ = std::min(chosenTeam, freeCores());
  if (openMP_ != previous_) omp_set_num_threads(openMP_);
}

ScopedPredictionThreads::~ScopedPredictionThreads() {
  if (openMP_ != previous_) omp_set_num_threads(previous_);
  chosenTeam = previousTeam_;
}

int predictionTeam() { return chosenTeam; }

}  // namespace sonmark
