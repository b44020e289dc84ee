#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"
#include "Sonmark/Platform/ModelRuntime/Threads/WorkPool.h"

using namespace sonmark;

namespace {

// Waits, without a deadline, until `condition` holds.
template <typename Condition>
void waitUntil(const Condition& condition) {
  while (!condition()) std::this_thread::yield();
}

}  // namespace

TEST(WorkPoolTest, RunsEveryItemExactlyOnceOnAtMostTheTeam) {
  struct Case {
    const char* name;
    std::size_t items;
    int team;
  };
  const Case cases[] = {
      {"no items", 0, 4},          {"one item", 1, 4},          {"fewer items than the team", 3, 8},
      {"many items", 1000, 4},     {"a team of one", 50, 1},    {"a team larger than the pool so far", 200, 12},
  };
  WorkPool pool;
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.items);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    pool.run(c.items, c.team, [&](std::size_t item) {
      runs[item].fetch_add(1);
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t item = 0; item < c.items; ++item) EXPECT_EQ(runs[item].load(), 1) << c.name << ", item " << item;
    EXPECT_LE(threads.size(), static_cast<std::size_t>(c.team)) << c.name;
    if (c.team == 1) {
      EXPECT_EQ(threads, std::set{std::this_thread::get_id()}) << c.name;
    }
  }
}

// Items run with a team of one, on the caller too, so that a library they call starts no OpenMP
// team of its own; the caller's team is back afterwards.
TEST(WorkPoolTest, ItemsRunOnAnOpenMPTeamOfOne) {
  WorkPool pool;
  const int before = omp_get_max_threads();
  omp_set_num_threads(4);
  std::atomic<int> larger{0};
  pool.run(64, 4, [&](std::size_t) {
    if (omp_get_max_threads() != 1 || workTeam() != 1) larger.fetch_add(1);
  });
  EXPECT_EQ(larger.load(), 0);
  EXPECT_EQ(omp_get_max_threads(), 4);
  omp_set_num_threads(before);
}

// Every worker is held inside another call's items: a second call still completes, its caller
// running every item, and no worker that starts later touches it.
TEST(WorkPoolTest, ACallWhoseWorkersNeverStartCompletesOnItsCaller) {
  WorkPool pool;
  constexpr int kTeam = 4;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  std::thread first([&] {
    pool.run(kTeam, kTeam, [&](std::size_t) {
      held.fetch_add(1);
      waitUntil([&] { return release.load(); });
    });
  });
  waitUntil([&] { return held.load() == kTeam; });
  ASSERT_EQ(pool.workers(), kTeam - 1);

  std::vector<std::thread::id> ranOn(100);
  pool.run(ranOn.size(), kTeam, [&](std::size_t item) { ranOn[item] = std::this_thread::get_id(); });
  const bool releasedBefore = release.load();
  release.store(true);
  first.join();
  EXPECT_FALSE(releasedBefore);
  for (const auto& id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

// Workers held inside their first item leave the rest to the caller, which takes items too.
TEST(WorkPoolTest, TheCallerClaimsItemsToo) {
  WorkPool pool;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> callerRan{false};
  pool.run(4, 4, [&](std::size_t) {
    if (std::this_thread::get_id() == caller) {
      callerRan.store(true);
    } else {
      waitUntil([&] { return callerRan.load(); });
    }
  });
  EXPECT_TRUE(callerRan.load());
}

// A call that sends the workers to sleep at once, and calls after it: each is served by a
// worker again (the caller's own item waits for one), whether the workers were asleep or spinning.
TEST(WorkPoolTest, WorkersSentToSleepServeTheNextCall) {
  WorkPool pool;
  const auto caller = std::this_thread::get_id();
  for (const auto afterwards : {WorkPool::Afterwards::sleep, WorkPool::Afterwards::sleep, WorkPool::Afterwards::spin,
                                WorkPool::Afterwards::sleep}) {
    std::atomic<bool> workerRan{false};
    pool.run(
        2, 2,
        [&](std::size_t) {
          if (std::this_thread::get_id() == caller) {
            waitUntil([&] { return workerRan.load(); });
          } else {
            workerRan.store(true);
          }
        },
        afterwards);
    EXPECT_TRUE(workerRan.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // past the spin, asleep either way
  }
}

TEST(WorkPoolTest, AnItemsExceptionReachesTheCallerAndThePoolGoesOn) {
  WorkPool pool;
  for (const int team : {1, 4}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(100, team,
                          [&](std::size_t item) {
                            ran.fetch_add(1);
                            if (item == 7) throw std::runtime_error("item 7");
                          }),
                 std::runtime_error)
        << "team " << team;
    EXPECT_GE(ran.load(), 1);
    std::atomic<int> after{0};
    pool.run(100, team, [&](std::size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 100) << "team " << team;
  }
}

// A call from inside an item runs inline on that item's thread, so nesting cannot deadlock.
TEST(WorkPoolTest, ANestedCallRunsInlineOnTheItemsThread) {
  WorkPool pool;
  std::atomic<int> inner{0};
  std::atomic<int> elsewhere{0};
  pool.run(8, 4, [&](std::size_t) {
    const auto outer = std::this_thread::get_id();
    EXPECT_EQ(workTeam(), 1);
    pool.run(16, 4, [&](std::size_t) {
      inner.fetch_add(1);
      if (std::this_thread::get_id() != outer) elsewhere.fetch_add(1);
    });
  });
  EXPECT_EQ(inner.load(), 8 * 16);
  EXPECT_EQ(elsewhere.load(), 0);
}

// Calls from several threads at once share the workers, each item of each call run once.
TEST(WorkPoolTest, ConcurrentCallsEachRunTheirItems) {
  WorkPool pool;
  constexpr int kCallers = 4;
  constexpr int kCalls = 200;
  constexpr std::size_t kItems = 32;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int call = 0; call < kCalls; ++call) {
        std::vector<std::atomic<int>> runs(kItems);
        pool.run(kItems, 4, [&](std::size_t item) { runs[item].fetch_add(1); });
        for (const auto& count : runs) {
          if (count.load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The shared pool's team is the thread budget: a scope of three threads takes at most three.
TEST(WorkPoolTest, ParallelForKeepsToTheIntraOpBudget) {
  const ScopedIntraOpThreads budget(3, true);
  EXPECT_EQ(workTeam(), 3);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  parallelFor(300, [&](std::size_t) {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_LE(threads.size(), 3u);
}

// Workers that calls keep leaving out sleep after their spin instead of spinning through every
// call: with calls for two threads back to back on a pool of eight, the six left out sleep.
TEST(WorkPoolTest, WorkersLeftOutOfCallsSleep) {
  WorkPool pool;
  pool.run(8, 8, [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  ASSERT_EQ(pool.workers(), 7);
  // The threads of this process, other than the calling one, that are running or ready to.
  const auto runnableOthers = [] {
    const std::string self = std::to_string(::gettid());
    int runnable = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream file(task.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const auto end = stat.rfind(')');
      if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'R') ++runnable;
    }
    return runnable;
  };
  std::atomic<std::uint64_t> sink{0};
  const auto call = [&] {
    pool.run(2, 2, [&](std::size_t item) {
      std::uint64_t value = item;
      for (int i = 0; i < 20000; ++i) value = value * 6364136223846793005u + 1442695040888963407u;
      sink.fetch_add(value, std::memory_order_relaxed);
    });
  };
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < settled) call();
  // The fewest of several samples: on a loaded machine a worker may wait long for its core
  // before it sees its spin is over, while spinning ones are always runnable.
  int fewest = std::numeric_limits<int>::max();
  for (int sample = 0; sample < 20; ++sample) {
    for (int i = 0; i < 20; ++i) call();
    fewest = std::min(fewest, runnableOthers());
  }
  // The one worker the calls take, and a thread or two of the test runner's own.
  EXPECT_LE(fewest, 3);
}
