/*
 * Runs posted work on detached threads that share one mutex-guarded state. Posting queues the work
 * and starts a thread unless enough workers are idle; a worker empties the queue, sleeps, and
 * leaves when the pool stops or it times out as surplus. Each worker co-owns the state, so its
 * last unlock does not depend on the pool object still existing.
 */
#include "Sonmark/Platform/Concurrency.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sonmark {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable allGone;
  std::deque<std::function<void()>> queue;
  std::size_t coreThreads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

ThreadPool::ThreadPool(std::size_t coreThreads) : state_(std::make_shared<State>()) {
  state_->coreThreads = std::max<std::size_t>(1, coreThreads);
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  // Work already queued still runs, because workers look at the queue before the stop flag.
  state_->allGone.wait(lock, [&] { return state_->threads == 0; });
}

ThreadPool& ThreadPool::shared() {
  // Never destroyed: detached work may still be running when static destructors run.
  static ThreadPool* pool = new ThreadPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

void ThreadPool::post(std::function<void()> work) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(work));
  // A woken worker counts as idle until it retakes the lock, so idle workers are weighed against
  // all queued items.
  if (state_->idle >= state_->queue.size()) {
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  lock.unlock();
  std::thread(workerLoop, state_).detach();
}

void ThreadPool::workerLoop(std::shared_ptr<State> state) {
  using namespace std::chrono_literals;
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      auto work = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      work();
      // Captures are destroyed while unlocked, so their destructors may post to this pool.
      work = nullptr;
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool surplus = state->threads > state->coreThreads;
    const bool woke = state->wake.wait_for(lock, surplus ? 2s : 60s, [&] {
      return state->stopping || !state->queue.empty();
    });
    --state->idle;
    if (!woke && state->threads > state->coreThreads) break;
  }
  --state->threads;
  state->allGone.notify_all();
}

}  // namespace sonmark
