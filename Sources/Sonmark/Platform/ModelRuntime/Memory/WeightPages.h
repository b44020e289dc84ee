#pragma once

#include <cstddef>

namespace torch::jit {
struct Module;
}  // namespace torch::jit

namespace sonmark {

// Weights at least this large move onto huge pages; smaller ones gain little.
inline constexpr std::size_t kHugePageWeightBytes = std::size_t{64} << 10;

// Whether the kernel may back memory with transparent huge pages (not switched off).
bool hugePagesAvailable();

// Moves the module's large weights (its forward graph's tensor constants, as freezing leaves
// them, and its tensor attributes) into one block of memory the kernel may back with 2 MiB pages.
// A one-row decoder step streams every weight once per call; on 4 KiB pages a 20 MB matrix spans
// 5,000 pages, far more than the TLB holds, and where transparent huge pages come only on request
// weights loaded from a file never get them. Values and tensor views are unchanged: each storage
// keeps its size and only its memory moves. Does nothing where transparent huge pages are off.
// Returns the number of storages moved.
int placeWeightsOnHugePages(torch::jit::Module& module, std::size_t minimumBytes = kHugePageWeightBytes);

}  // namespace sonmark
