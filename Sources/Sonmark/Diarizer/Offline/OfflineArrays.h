#pragma once

#include <cstddef>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark::offline {

// Copies `count` elements from row-major element `start` on, read through the array's strides
// and converted to float; one block copy for dense float32 arrays. The caller keeps
// start + count within the array's element count.
void readFloats(const MLMultiArray& array, std::size_t start, std::size_t count, float* destination);

}  // namespace sonmark::offline
