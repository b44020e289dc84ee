#pragma once

#include <cstddef>
#include <cstdint>

namespace sonmark {

// Fills `count` binary16 values (raw bits) with independent uniform values in [-1, 1], rounded
// to nearest even. The generator is seeded from the system's entropy once per fill.
void fillSourceNoise(std::uint16_t* values, std::size_t count);

}  // namespace sonmark
