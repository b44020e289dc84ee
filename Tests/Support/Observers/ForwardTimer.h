#pragma once

#include <cstdint>
#include <memory>

namespace sonmark::testing {

// While alive, adds up the time spent inside top-level TorchScript forward calls on every
// thread, from libtorch's own function observer: the bare model time a benchmark compares its
// wall time with. Nested calls count once. One timer at a time.
class ForwardTimer {
 public:
  ForwardTimer();
  ~ForwardTimer();
  ForwardTimer(const ForwardTimer&) = delete;
  ForwardTimer& operator=(const ForwardTimer&) = delete;

  int64_t nanoseconds() const;
  // Top-level forward calls since construction or reset.
  int64_t calls() const;
  double seconds() const { return static_cast<double>(nanoseconds()) * 1e-9; }
  void reset();

 private:
  struct Registration;
  std::unique_ptr<Registration> registration_;
};

}  // namespace sonmark::testing
