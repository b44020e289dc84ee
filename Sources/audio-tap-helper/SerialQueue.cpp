/*
 * Queues tasks for one worker thread, with a single condition variable serving both the worker and
 * sync().
 */
#include "SerialQueue.h"

namespace sonmark::audiotap {

SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void SerialQueue::sync() {
  std::unique_lock lock(mutex_);
  // The busy flag covers the task already taken off the deque but still running.
  changed_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !tasks_.empty() || ending_; });
    // Ending is honoured only once the deque is empty, so the destructor still runs everything
    // queued.
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    // Unlocked, so a task may itself call async().
    lock.unlock();
    task();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace sonmark::audiotap
