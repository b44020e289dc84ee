#pragma once

#include <cstddef>

#include "Sonmark/Platform/ModelRuntime/MLMultiArray.h"

namespace sonmark {

// Index of the largest of the first `count` logits (1 <= count <= logits.count()); a later
// element must be strictly larger to win, so the first maximum stays. Contiguous float32 logits
// are read directly, others element by element through their strides.
std::size_t argMaxOfFirst(const MLMultiArray& logits, std::size_t count);

}  // namespace sonmark
