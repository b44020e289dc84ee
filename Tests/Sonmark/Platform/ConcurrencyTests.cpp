/*
 * Exercises AsyncStream, Task, ThreadPool and Guarded with real threads. The stream tests follow a
 * pair from makeStream: values go in through the continuation and come out of next(), until either
 * finish() or the loss of the last stream copy ends it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Sonmark/Platform/AsyncStream.h"
#include "Sonmark/Platform/Concurrency.h"

using namespace sonmark;
using Stream = AsyncStream<int>;

// The consumer may run ahead of the producer, so next() has to wait for a value: an empty result
// before finish() would end the loop short of 1000.
TEST(AsyncStreamTests, DeliversValuesInOrderThenEnds) {
  auto [stream, continuation] = Stream::makeStream();
  std::thread producer([c = continuation] {
    for (int i = 0; i < 1000; ++i) c.yield(i);
    c.finish();
  });
  int expected = 0;
  while (auto value = stream.next()) EXPECT_EQ(*value, expected++);
  producer.join();
  EXPECT_EQ(expected, 1000);
  EXPECT_FALSE(continuation.yield(5));
}

TEST(AsyncStreamTests, TerminationCallbackFiresOnceForEachWayOfEnding) {
  struct Case {
    const char* name;
    std::function<void(Stream&, Stream::Continuation&)> end;
    Stream::Termination expected;
  };
  const std::vector<Case> cases = {
      {"finish", [](Stream&, Stream::Continuation& c) { c.finish(); c.finish(); },
       Stream::Termination::finished},
      {"failure",
       [](Stream&, Stream::Continuation& c) {
         c.finish(std::make_exception_ptr(std::runtime_error("boom")));
       },
       Stream::Termination::finished},
      {"drop", [](Stream& s, Stream::Continuation&) { Stream gone = std::move(s); },
       Stream::Termination::cancelled},
  };
  // After each way of ending, the stream is dropped and finish() is called once more, so a
  // callback that fired again would raise calls to 2.
  for (const auto& testCase : cases) {
    auto [stream, continuation] = Stream::makeStream();
    int calls = 0;
    Stream::Termination seen{};
    continuation.setOnTermination([&](Stream::Termination how) {
      ++calls;
      seen = how;
    });
    testCase.end(stream, continuation);
    { Stream dropped = std::move(stream); }
    continuation.finish();
    EXPECT_EQ(calls, 1) << testCase.name;
    EXPECT_EQ(seen, testCase.expected) << testCase.name;
  }
}

TEST(AsyncStreamTests, ErrorIsRethrownAfterBufferedValues) {
  auto [stream, continuation] = Stream::makeStream();
  continuation.yield(1);
  continuation.finish(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(stream.next(), 1);
  EXPECT_THROW(stream.next(), std::runtime_error);
  // The error is thrown once; after that the stream reads as ended.
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTests, ProducerSeesConsumerGone) {
  auto [stream, continuation] = Stream::makeStream();
  EXPECT_TRUE(continuation.yield(1));
  { Stream dropped = std::move(stream); }
  EXPECT_FALSE(continuation.yield(2));
  EXPECT_TRUE(continuation.isTerminated());
}

TEST(TaskTests, CancelledTaskStopsAtItsNextCheck) {
  std::atomic<bool> started{false};
  std::atomic<int> steps{0};
  // The loop has no exit of its own, so value() can return control only once checkCancellation
  // throws.
  auto task = Task<int>::run([&](std::stop_token token) {
    started = true;
    for (;;) {
      checkCancellation(token);
      ++steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  });
  while (!started) std::this_thread::yield();
  task.cancel();
  EXPECT_THROW(task.value(), CancellationError);
  EXPECT_TRUE(task.isCancelled());
}

TEST(TaskTests, TasksWaitingOnTasksDoNotDeadlockThePool) {
  ThreadPool pool(1);
  // The outer job occupies the pool's single thread while it waits for the inner one, so the test
  // ends only if the inner job gets to run regardless.
  auto outer = pool.submit([&pool] {
    auto inner = pool.submit([] { return 41; });
    return inner.get() + 1;
  });
  EXPECT_EQ(outer.get(), 42);
}

TEST(GuardedTests, OneOperationAtATimeUnderContention) {
  struct Counter {
    int value = 0;
    int inside = 0;
    int maxInside = 0;
  };
  Guarded<Counter> guarded;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // If two operations overlapped, maxInside could reach 2, and the split read and write
        // could lose an increment, leaving value below 8 × 2000 = 16000.
        guarded.with([](Counter& c) {
          ++c.inside;
          c.maxInside = std::max(c.maxInside, c.inside);
          const int read = c.value;
          c.value = read + 1;
          --c.inside;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  guarded.with([](const Counter& c) {
    EXPECT_EQ(c.value, 16000);
    EXPECT_EQ(c.maxInside, 1);
  });
}

TEST(AsyncStreamTests, CopiesShareOneConsumerUntilTheLastGoes) {
  auto [stream, continuation] = Stream::makeStream();
  int calls = 0;
  continuation.setOnTermination([&](Stream::Termination) { ++calls; });
  {
    Stream copy = stream;
    EXPECT_TRUE(copy.sameStream(stream));
    continuation.yield(7);
    EXPECT_EQ(copy.next(), 7);
  }
  // One copy has gone, but stream still holds the consumer side, so nothing has terminated yet.
  EXPECT_EQ(calls, 0);
  { Stream last = std::move(stream); }
  EXPECT_EQ(calls, 1);
}
