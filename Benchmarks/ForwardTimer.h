#pragma once

// Time spent inside top-level TorchScript forward calls, from libtorch's own function
// observer, for benchmarks that compare it with their wall time.
#include <ATen/record_function.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sonmark::benchmarks {

// Counts while an instance lives; nested TorchScript calls count once.
class ForwardTimer {
 public:
  using Clock = std::chrono::steady_clock;

  ForwardTimer() {
    total() = 0;
    handle_ = at::addGlobalCallback(
        at::RecordFunctionCallback(
            [](const at::RecordFunction&) -> std::unique_ptr<at::ObserverContext> {
              if (depth()++ == 0) start() = Clock::now();
              return nullptr;
            },
            [](const at::RecordFunction&, at::ObserverContext*) {
              if (--depth() == 0) {
                total() += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start()).count();
              }
            })
            .scopes({at::RecordScope::TORCHSCRIPT_FUNCTION}));
  }
  ~ForwardTimer() { at::removeCallback(handle_); }
  ForwardTimer(const ForwardTimer&) = delete;
  ForwardTimer& operator=(const ForwardTimer&) = delete;

  // Seconds inside forward calls since construction, over all threads.
  double seconds() const { return static_cast<double>(total().load()) * 1e-9; }

 private:
  static std::atomic<int64_t>& total() {
    static std::atomic<int64_t> nanoseconds{0};
    return nanoseconds;
  }
  static int& depth() {
    thread_local int value = 0;
    return value;
  }
  static Clock::time_point& start() {
    thread_local Clock::time_point value;
    return value;
  }

  at::CallbackHandle handle_;
};

}  // namespace sonmark::benchmarks
