#pragma once

namespace sonmark {

// Fixes glibc's heap thresholds at the values its own adaptive ones reach at most: blocks below
// 32 MiB come from the heap, and the heap keeps up to 64 MiB free at its top. A model run
// allocates and frees many activation buffers of a few MiB; where the adaptive thresholds
// happen to end low (it depends on which freed blocks came first), every run returned those
// pages to the kernel and faulted them in again: a 24-layer encoder ran 0.8 s instead of 0.45 s
// in about one process in four, and the form timed at load was misjudged and remembered.
// Leaves the heap alone when the environment sets any of glibc's malloc settings (a
// MALLOC_..._ variable or GLIBC_TUNABLES naming glibc.malloc). Returns whether it set them.
bool fixHeapThresholds();

// Gives the kernel back the free pages inside the heap, not only at its top: a model load frees
// the form it did not keep and the copies its optimisation dropped, often below memory still held.
void releaseFreedHeap();

}  // namespace sonmark
