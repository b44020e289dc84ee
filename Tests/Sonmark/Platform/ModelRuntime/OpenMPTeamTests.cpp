#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "Sonmark/Platform/ModelRuntime/OpenMPTeam.h"

using namespace sonmark;

// A team is real threads of libgomp, whichever compiler built the library: each runs the body
// once under its own number, and the team's queries answer inside it.
TEST(OpenMPTeamTest, EachThreadOfTheTeamRunsTheBodyOnce) {
  std::mutex mutex;
  std::multiset<int> numbers;
  std::atomic<int> inParallel{0};
  runOnTeam(3, [&] {
    if (omp_in_parallel() && omp_get_num_threads() == 3) inParallel.fetch_add(1);
    std::lock_guard lock(mutex);
    numbers.insert(omp_get_thread_num());
  });
  EXPECT_EQ(numbers, (std::multiset<int>{0, 1, 2}));
  EXPECT_EQ(inParallel.load(), 3);
  EXPECT_FALSE(omp_in_parallel());
}
