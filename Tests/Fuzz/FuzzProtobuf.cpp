// libFuzzer entry: a Model protobuf, and the same bytes as a ModelDescription alone. Any bytes
// either decode or fail with the reader's own error. A program that decodes and can be written as
// model.mil text reads back from that text as the same program, as a package compiled into a
// bundle must.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Sonmark/Platform/CoreML/MILTextWriter.h"
#include "Sonmark/Platform/CoreML/ModelSpecification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sonmark::coreml;
  const std::span<const unsigned char> bytes(data, size);
  try {
    decodeModelDescription(bytes, "coremldata.bin");
  } catch (const BundleError&) {
  }
  ModelSpecification model;
  try {
    model = decodeModel(bytes);
  } catch (const BundleError&) {
    return 0;
  }
  if (!model.program) return 0;
  std::string written;
  try {
    written = writeMILText(*model.program);
  } catch (const BundleError&) {
    // Names that are no identifiers, and the like: a package the text cannot hold.
    return 0;
  }
  // Compared as text, since NaN is unequal to itself.
  if (writeMILText(readMILText(written)) != written) std::abort();
  return 0;
}
