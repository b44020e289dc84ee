/*
 * Hooks a process-wide libtorch observer whose start and end callbacks count and time TorchScript
 * function scopes. The totals are atomics shared by all threads, while nesting depth and start
 * time are kept per thread. The constructor zeroes the totals before it registers the callback,
 * and the destructor removes it.
 */
#include "Support/Observers/ForwardTimer.h"

#include <ATen/record_function.h>

#include <atomic>
#include <chrono>

namespace sonmark::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> forwardNanoseconds{0};
std::atomic<int64_t> forwardCalls{0};
thread_local int forwardDepth = 0;
thread_local Clock::time_point forwardStart;

}  // namespace

struct ForwardTimer::Registration {
  at::CallbackHandle handle;
};

ForwardTimer::ForwardTimer() : registration_(std::make_unique<Registration>()) {
  reset();
  registration_->handle = at::addGlobalCallback(
      at::RecordFunctionCallback(
          [](const at::RecordFunction&) -> std::unique_ptr<at::ObserverContext> {
            // If one function calls another, depth goes 0, 1, 2, 1, 0, so only the outer one is
            // counted and timed.
            if (forwardDepth++ == 0) {
              ++forwardCalls;
              forwardStart = Clock::now();
            }
            return nullptr;
          },
          [](const at::RecordFunction&, at::ObserverContext*) {
            if (--forwardDepth == 0) {
              // Calls overlapping on two threads both add up, so the total can exceed wall time.
              forwardNanoseconds +=
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - forwardStart).count();
            }
          })
          .scopes({at::RecordScope::TORCHSCRIPT_FUNCTION}));
}

ForwardTimer::~ForwardTimer() { at::removeCallback(registration_->handle); }

int64_t ForwardTimer::nanoseconds() const { return forwardNanoseconds.load(); }

void ForwardTimer::reset() {
  forwardNanoseconds = 0;
  forwardCalls = 0;
}

int64_t ForwardTimer::calls() const { return forwardCalls.load(); }

}  // namespace sonmark::testing
