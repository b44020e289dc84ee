#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// Thrown by cooperative cancellation checks.
class CancellationError : public Error {
 public:
  CancellationError() : Error("CancellationError") {}
};

// Throws CancellationError once a stop was requested.
inline void checkCancellation(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

// The urgency a caller gives work it starts. Carried for callers; the pool runs all work alike.
enum class TaskPriority { high, medium, low, userInitiated, utility, background };

// A pool that never deadlocks on tasks waiting for other tasks: when every worker is busy a
// new one is started, and idle workers beyond the core count leave after a short while.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t coreThreads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  static ThreadPool& shared();

  // Runs work without anyone waiting for it.
  void post(std::function<void()> work);

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

 private:
  struct State;
  static void workerLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A unit of work on the shared pool with its own cancellation.
template <class T>
class Task {
 public:
  Task() = default;

  // `work` receives the task's stop token and should call checkCancellation between steps.
  template <class F>
  static Task run(F&& work, ThreadPool& pool = ThreadPool::shared()) {
    Task task;
    task.stop_ = std::make_shared<std::stop_source>();
    auto token = task.stop_->get_token();
    task.future_ = pool.submit([work = std::forward<F>(work), token]() mutable -> T {
      return work(token);
    }).share();
    return task;
  }

  bool valid() const { return future_.valid(); }
  void cancel() const {
    if (stop_) stop_->request_stop();
  }
  bool isCancelled() const { return stop_ && stop_->stop_requested(); }
  std::stop_token stopToken() const { return stop_ ? stop_->get_token() : std::stop_token(); }
  // Waits for the result; rethrows the task's error.
  decltype(auto) value() const { return future_.get(); }
  void wait() const { future_.wait(); }

 private:
  std::shared_ptr<std::stop_source> stop_;
  std::shared_future<T> future_;
};

// State of an object that runs one operation at a time. The lock is held only while the
// callback runs, so callers keep model calls outside it.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace sonmark
