// libFuzzer entry: coremldata.bin of a compiled ML program. Any bytes either read or fail with the
// reader's own error, and a header that reads has a trailer for each function it describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/CompiledModelHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark::coreml;
  try {
    const auto header = readCompiledModelHeader(std::span<const unsigned char>(data, size));
    const std::size_t functions = header.description.functions.size();
    if (header.functionTrailerCount == 0 || (functions > 0 && functions != header.functionTrailerCount)) std::abort();
  } catch (const BundleError&) {
  }
  return 0;
}
