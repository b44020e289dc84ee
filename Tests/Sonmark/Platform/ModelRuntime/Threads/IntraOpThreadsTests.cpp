#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"
#include "Sonmark/Platform/ModelRuntime/Threads/WorkPool.h"
#include "Support/BusyProcesses.h"
#include "Support/TestEnvironment.h"

using namespace sonmark;

namespace {

// Runs this test binary again on the tests `filter` names, with `variable=value` in its
// environment and, when `cores` is given, pinned to them. Its exit status, or -1.
int runThisBinary(const std::string& filter, const std::string& variable, const std::string& value,
                  const cpu_set_t* cores = nullptr) {
  std::vector<std::string> environment = {variable + "=" + value};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind(variable + "=", 0) != 0) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filterArgument = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filterArgument.data(), nullptr};
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (cores == nullptr || sched_setaffinity(0, sizeof *cores, cores) == 0) execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(IntraOpThreadsTest, PredictionsStayWithinTheBudgetAndRestoreIt) {
  if (fixedIntraOpThreads() > 0) GTEST_SKIP() << kIntraOpThreadsVariable << " fixes the count";
  { const ScopedIntraOpThreads settle(1); }  // lets libtorch set this thread's default first
  const int before = omp_get_max_threads();
  EXPECT_FALSE(intraOpTeamIsFixed());
  {
    const ScopedIntraOpThreads budget(1);
    EXPECT_FALSE(intraOpTeamIsFixed());
    EXPECT_EQ(predictionThreads(), 1);
    const ScopedPredictionThreads threads;
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  {
    const ScopedIntraOpThreads budget(3);
    const int chosen = predictionThreads();
    EXPECT_GE(chosen, 1);
    EXPECT_LE(chosen, 3);
    {
      const ScopedPredictionThreads threads;
      EXPECT_GE(omp_get_max_threads(), 1);
      EXPECT_LE(omp_get_max_threads(), 3);
    }
    EXPECT_EQ(omp_get_max_threads(), 3);
  }
  {
    const ScopedIntraOpThreads exactly(3, true);
    EXPECT_EQ(predictionThreads(), 3);
    EXPECT_TRUE(intraOpTeamIsFixed());
  }
  EXPECT_EQ(omp_get_max_threads(), before);
}

// libtorch's own count guesses the physical cores of the whole machine and misreads some (four
// of an eight-core virtual machine's): a thread no scope limits gets this process's physical
// cores instead, unless OMP_NUM_THREADS sets a count, which stands.
TEST(IntraOpThreadsTest, TheDefaultBudgetIsThePhysicalCoresUnlessTheEnvironmentSetsOne) {
  if (fixedIntraOpThreads() > 0) GTEST_SKIP() << kIntraOpThreadsVariable << " fixes the count";
  const auto budgetOfANewThread = [] {
    int budget = 0;
    std::thread([&budget] { budget = intraOpThreadBudget(); }).join();
    return budget;
  };
  const char* omp = std::getenv("OMP_NUM_THREADS");
  if (omp != nullptr && std::string(omp) == "1") {
    EXPECT_EQ(budgetOfANewThread(), 1);
    return;
  }
  if (omp != nullptr || std::getenv("MKL_NUM_THREADS") != nullptr) GTEST_SKIP() << "the environment sets the count";
  EXPECT_EQ(budgetOfANewThread(), defaultIntraOpThreads());
  EXPECT_GE(defaultIntraOpThreads(), 1);
  EXPECT_LE(defaultIntraOpThreads(), availableCores());
  EXPECT_EQ(runThisBinary("IntraOpThreadsTest.TheDefaultBudgetIsThePhysicalCoresUnlessTheEnvironmentSetsOne",
                          "OMP_NUM_THREADS", "1"),
            0);
}

TEST(IntraOpThreadsTest, PhysicalCoresCountSmtSiblingsOnce) {
  const sonmark::testing::TemporaryDirectory folder;
  const auto write = [&](int cpu, const char* file, const char* siblings) {
    const auto topology = folder.path() / ("cpu" + std::to_string(cpu)) / "topology";
    std::filesystem::create_directories(topology);
    std::ofstream(topology / file) << siblings << "\n";
  };
  write(0, "core_cpus_list", "0-1");
  write(1, "core_cpus_list", "0-1");
  write(2, "thread_siblings_list", "2,6");  // the older name
  write(6, "thread_siblings_list", "2,6");
  // cpu3 has no topology files: it counts alone.
  const std::string root = folder.path().string();
  EXPECT_EQ(physicalCoresOf({0, 1}, root), 1);
  EXPECT_EQ(physicalCoresOf({0, 1, 2, 6}, root), 2);
  EXPECT_EQ(physicalCoresOf({0, 2, 3}, root), 3);
  EXPECT_EQ(physicalCoresOf({}, root), 0);
}

// Cores that other processes keep busy are left to them: the team shrinks instead of waiting
// on cores it cannot have. A fixed team keeps its size for the runtime's own work (the parts of its
// calls on the pool), but those calls, like OpenMP's regions, take only the free cores.
TEST(IntraOpThreadsTest, OtherProcessesLoadShrinksTheTeam) {
  if (fixedIntraOpThreads() > 0) GTEST_SKIP() << kIntraOpThreadsVariable << " fixes the count";
  const int cores = availableCores();
  if (cores < 2) GTEST_SKIP() << "one core";
  const ScopedIntraOpThreads budget(cores);
  {
    const ScopedIntraOpThreads exactly(cores, true);
    EXPECT_EQ(predictionThreads(), cores);
  }
  const sonmark::testing::BusyProcesses busy(cores);
  int chosen = cores;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    chosen = predictionThreads();
    if (chosen <= cores / 2) break;
  }
  EXPECT_LE(chosen, cores / 2);
  EXPECT_GE(chosen, 1);

  const ScopedIntraOpThreads exactly(cores, true);
  EXPECT_EQ(workTeam(), cores);
  {
    const ScopedPredictionThreads threads;
    EXPECT_EQ(predictionTeam(), cores);
    EXPECT_EQ(workTeam(), cores);
    EXPECT_LT(omp_get_max_threads(), cores);
    EXPECT_GE(omp_get_max_threads(), 1);

    // Its calls on the pool keep their items but take no more threads than the free cores.
    const int free = freeCores();
    std::mutex mutex;
    std::set<std::thread::id> ran;
    std::atomic<int> items{0};
    // Items long enough that every thread woken takes one.
    parallelFor(64, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      items.fetch_add(1);
      const std::lock_guard lock(mutex);
      ran.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(items.load(), 64);
    EXPECT_LE(static_cast<int>(ran.size()), std::max(free, freeCores()));
    EXPECT_LT(free, cores);
  }
  EXPECT_EQ(predictionTeam(), 0);
  EXPECT_EQ(omp_get_max_threads(), cores);
}

// Eight cores. Time a starved process used is a lower bound of what it wanted: three processes
// that each want a core, beside a team of eight, get 8 · 3 / 11 cores' worth.
TEST(IntraOpThreadsTest, BusyCoresElsewhereCountsStarvedLoadWhole) {
  struct Case {
    const char* name;
    double others;
    double machine;
    int runnable;
    int busy;
  };
  const Case cases[] = {
      {"idle machine", 0.0, 0.02, 1, 0},
      {"our team alone fills the machine", 0.06, 8.0, 8, 0},
      {"one busy process beside an idle team", 1.02, 1.1, 2, 1},
      {"part of a core, machine not full", 0.4, 4.4, 5, 0},
      {"most of a core, machine not full", 2.6, 6.6, 7, 3},
      {"three processes beside a team that fits, with noise", 3.15, 8.0, 8, 3},
      {"three processes starved by a team of eight", 8.0 * 3 / 11, 8.0, 11, 3},
      {"one process starved by a team of eight", 8.0 / 9, 8.0, 9, 1},
      {"a full machine whose run queue is unknown", 2.2, 7.8, -1, 3},
      {"more than every core", 9.5, 8.0, 12, 8},
      {"negative from timer jitter", -0.3, 7.9, 9, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(busyCoresElsewhere(c.others, c.machine, c.runnable, 8), c.busy) << c.name;
}

// The variable is read once per process, so the test runs itself again with it set. Every
// thread's predictions use the fixed count, also threads made after the first load; a scope
// still lowers it for pipelined stages.
TEST(IntraOpThreadsTest, TheVariableFixesTheTeamOfEveryThread) {
  if (fixedIntraOpThreads() == 0) {
    EXPECT_EQ(runThisBinary("IntraOpThreadsTest.TheVariableFixesTheTeamOfEveryThread", kIntraOpThreadsVariable, "2"), 0);
    return;
  }
  const int fixed = fixedIntraOpThreads();
  auto check = [fixed] {
    EXPECT_EQ(predictionThreads(), fixed);
    EXPECT_TRUE(intraOpTeamIsFixed());
    {
      const ScopedPredictionThreads threads;
      EXPECT_EQ(workTeam(), fixed);
      // OpenMP's team, as far as the free cores allow.
      EXPECT_LE(omp_get_max_threads(), fixed);
      EXPECT_GE(omp_get_max_threads(), 1);
    }
    const ScopedIntraOpThreads budget(1);
    EXPECT_EQ(predictionThreads(), 1);
    EXPECT_FALSE(intraOpTeamIsFixed());
  };
  check();
  std::thread(check).join();
}

// A process pinned to some cores (taskset, a container's cpuset) sizes its teams and reads its
// load by those cores alone: the test runs itself again pinned to two of them, where the load
// test above must still see its busy processes, which a count of the whole machine hides.
TEST(IntraOpThreadsTest, APinnedProcessCountsOnlyItsCores) {
  static constexpr const char* kPinnedVariable = "SONMARK_TEST_PINNED_CORES";
  if (std::getenv(kPinnedVariable) != nullptr) {
    EXPECT_EQ(availableCores(), std::atoi(std::getenv(kPinnedVariable)));
    EXPECT_LE(defaultIntraOpThreads(), availableCores());
    return;
  }
  if (fixedIntraOpThreads() > 0) GTEST_SKIP() << kIntraOpThreadsVariable << " fixes the count";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "fewer than three cores to pin to a subset of";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  }

  EXPECT_EQ(runThisBinary("IntraOpThreadsTest.APinnedProcessCountsOnlyItsCores:"
                          "IntraOpThreadsTest.OtherProcessesLoadShrinksTheTeam",
                          kPinnedVariable, "2", &two),
            0);
}

}  // namespace
