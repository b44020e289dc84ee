#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sonmark {

// An unbounded, thread-safe stream of values from one producer side to one consumer.
// It ends normally or with an error; its termination callback runs exactly once, when the
// producer finishes it or when the consumer drops it.
template <class T>
class AsyncStream {
 public:
  enum class Termination { finished, cancelled };
  using TerminationHandler = std::function<void(Termination)>;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable available;
    std::deque<T> buffer;
    bool finished = false;     // no more values will be added
    bool terminated = false;   // the termination callback has been claimed
    Termination endedAs = Termination::finished;
    std::exception_ptr error;
    TerminationHandler onTermination;

    // Claims the callback under the lock; the caller runs it afterwards, outside the lock.
    TerminationHandler claimTermination(Termination how) {
      if (terminated) return nullptr;
      terminated = true;
      endedAs = how;
      return std::move(onTermination);
    }
  };

 public:
  class Continuation {
   public:
    Continuation() = default;

    // Returns false once the stream has ended or its consumer has gone.
    bool yield(T value) const {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished || state_->terminated) return false;
        state_->buffer.push_back(std::move(value));
      }
      state_->available.notify_one();
      return true;
    }

    void finish() const { end(nullptr); }
    void finish(std::exception_ptr error) const { end(std::move(error)); }

    // Runs immediately if the stream already ended.
    void setOnTermination(TerminationHandler handler) const {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      if (state_->terminated) {
        const auto how = state_->endedAs;
        lock.unlock();
        if (handler) handler(how);
        return;
      }
      state_->onTermination = std::move(handler);
    }

    bool isTerminated() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->terminated;
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void end(std::exception_ptr error) const {
      if (!state_) return;
      TerminationHandler handler;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->finished = true;
        state_->error = std::move(error);
        handler = state_->claimTermination(Termination::finished);
      }
      state_->available.notify_all();
      if (handler) handler(Termination::finished);
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<AsyncStream, Continuation> makeStream() {
    auto state = std::make_shared<State>();
    return {AsyncStream(state), Continuation(state)};
  }

  // Copies share one consumer: the stream counts as dropped when the last copy goes.
  AsyncStream() = default;

  // Whether both are copies of one stream.
  bool sameStream(const AsyncStream& other) const { return state_ == other.state_; }
  explicit operator bool() const { return state_ != nullptr; }

  // Blocks for the next value; nullopt at the normal end. A stream that ended with an error
  // rethrows it once its buffered values are consumed.
  std::optional<T> next() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->available.wait(lock, [&] { return !state_->buffer.empty() || state_->finished; });
    return popLocked();
  }

  // As next(), but gives up after `timeout`; `timedOut` tells the two empty answers apart.
  template <class Rep, class Period>
  std::optional<T> next(std::chrono::duration<Rep, Period> timeout, bool* timedOut) {
    if (timedOut) *timedOut = false;
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (!state_->available.wait_for(lock, timeout,
                                    [&] { return !state_->buffer.empty() || state_->finished; })) {
      if (timedOut) *timedOut = true;
      return std::nullopt;
    }
    return popLocked();
  }

 private:
  explicit AsyncStream(std::shared_ptr<State> state)
      : state_(state), lifetime_(std::make_shared<Lifetime>(std::move(state))) {}

  struct Lifetime {
    explicit Lifetime(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Lifetime() { drop(state); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    std::shared_ptr<State> state;
  };

  std::optional<T> popLocked() {
    if (!state_->buffer.empty()) {
      T value = std::move(state_->buffer.front());
      state_->buffer.pop_front();
      return value;
    }
    if (state_->error) {
      auto error = std::exchange(state_->error, nullptr);
      std::rethrow_exception(error);
    }
    return std::nullopt;
  }

  static void drop(const std::shared_ptr<State>& state) {
    TerminationHandler handler;
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
      state->buffer.clear();
      handler = state->claimTermination(Termination::cancelled);
    }
    if (handler) handler(Termination::cancelled);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Lifetime> lifetime_;
};

}  // namespace sonmark
