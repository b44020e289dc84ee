#pragma once

#include <ATen/record_function.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sonmark::benchmarks {

// Time inside top-level TorchScript forward calls, from libtorch's own function observer, while
// a timer is alive: what the model runtime itself costs, without the code around it.
struct ForwardTimer {
  using Clock = std::chrono::steady_clock;

  static std::atomic<int64_t>& nanoseconds() {
    static std::atomic<int64_t> total{0};
    return total;
  }

  ForwardTimer() {
    handle = at::addGlobalCallback(
        at::RecordFunctionCallback(
            [](const at::RecordFunction&) -> std::unique_ptr<at::ObserverContext> {
              if (depth()++ == 0) start() = Clock::now();
              return nullptr;
            },
            [](const at::RecordFunction&, at::ObserverContext*) {
              if (--depth() == 0) {
                nanoseconds() +=
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start()).count();
              }
            })
            .scopes({at::RecordScope::TORCHSCRIPT_FUNCTION}));
  }
  ~ForwardTimer() { at::removeCallback(handle); }
  ForwardTimer(const ForwardTimer&) = delete;
  ForwardTimer& operator=(const ForwardTimer&) = delete;

 private:
  static int& depth() {
    thread_local int value = 0;
    return value;
  }
  static Clock::time_point& start() {
    thread_local Clock::time_point value;
    return value;
  }

  at::CallbackHandle handle;
};

}  // namespace sonmark::benchmarks
