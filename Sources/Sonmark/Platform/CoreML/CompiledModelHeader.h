#pragma once

// coremldata.bin of a compiled ML program: a fixed header, the model's ModelDescription message,
// and one trailer per function.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "Sonmark/Platform/CoreML/ModelDescription.h"

namespace sonmark::coreml {

struct CompiledModelHeader {
  // The word at offset 4, which compilers fill differently (5, or the specification version).
  uint32_t opaqueWord = 0;
  int specificationVersion = 0;
  ModelDescription description;
  std::size_t functionTrailerCount = 0;

  bool operator==(const CompiledModelHeader&) const = default;
};

// Throws BundleError naming `fileName` and what the bytes hold where the header expects
// something else.
CompiledModelHeader readCompiledModelHeader(std::span<const unsigned char> bytes,
                                            std::string_view fileName = "coremldata.bin");

}  // namespace sonmark::coreml
