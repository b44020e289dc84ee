// libFuzzer entry: model.mil text. Any text either reads or fails with the reader's own error;
// whatever reads is written back, and that text reads again and writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Sonmark/Platform/CoreML/MILTextWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sonmark::coreml::Program program;
  try {
    program = sonmark::coreml::readMILText(text);
  } catch (const sonmark::coreml::BundleError&) {
    return 0;
  }
  // Text the reader accepted is text the writer can hold, and reads back as what was written
  // (compared as text, since NaN is unequal to itself).
  const std::string written = sonmark::coreml::writeMILText(program);
  const std::string again = sonmark::coreml::writeMILText(sonmark::coreml::readMILText(written));
  if (again != written) std::abort();
  return 0;
}
