#pragma once

// Bounds on the memory libtorch allocates on one thread, kept by a CPU allocator that wraps
// libtorch's own. They cover what no lowering can see coming: the constants libtorch's freezing
// and optimisation fold by running a program's ops at load (a product of two weights whose
// declared shape hides its size), and the arrays a prediction's ops size from the values they
// compute (a tile by counts an input holds). A refused allocation fails as an allocation the system cannot
// serve does, with a c10::Error, before any memory is taken; an allocation on a thread under no
// bound costs one thread-local read more than before.

#include <cstdint>
#include <optional>

namespace sonmark {

// Puts the bounding allocator in the place of libtorch's CPU allocator, once per process; before
// the first model loads. Whether it is in place.
bool installAllocationBounds();

namespace detail {
// What a scope below bounds; the allocator reads this thread's innermost one.
struct AllocationBound {
  int64_t limit = 0;
  bool countsHeld = false;  // a load: what its allocations hold; a prediction: each allocation
  int64_t held = 0;
  int64_t refusedRequest = 0;
  int64_t heldAtRefusal = 0;
  AllocationBound* previous = nullptr;
};
}  // namespace detail

// While one stands, the memory libtorch allocates on this thread counts against `limit` bytes as
// long as it lives, and an allocation that would pass the limit is refused.
class LoadAllocations {
 public:
  struct Refusal {
    int64_t requested = 0;  // the allocation refused
    int64_t held = 0;       // what this scope's allocations held then
  };

  explicit LoadAllocations(int64_t limit);
  ~LoadAllocations();
  LoadAllocations(const LoadAllocations&) = delete;
  LoadAllocations& operator=(const LoadAllocations&) = delete;

  int64_t limit() const { return bound_.limit; }
  // The largest allocation refused, if any: libtorch's constant folding takes a refused
  // allocation as an op it cannot run at load and goes on, so the load asks here afterwards.
  std::optional<Refusal> refusal() const;

 private:
  detail::AllocationBound bound_;
};

// While one stands, libtorch refuses on this thread any one allocation of more than `limit` bytes.
class PredictionAllocations {
 public:
  explicit PredictionAllocations(int64_t limit);
  ~PredictionAllocations();
  PredictionAllocations(const PredictionAllocations&) = delete;
  PredictionAllocations& operator=(const PredictionAllocations&) = delete;

 private:
  detail::AllocationBound bound_;
};

}  // namespace sonmark
