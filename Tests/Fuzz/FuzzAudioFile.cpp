// libFuzzer entry: bytes are written to a file and read back through the converter. Every
// outcome is samples, a reader error or a conversion error.
#include <cstddef>
#include <cstdint>

#include "Fuzz/FuzzSupport.h"
#include "Sonmark/Foundation/AudioConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sonmark::AudioConverter converter;
  try {
    converter.resampleAudioFile(sonmark::fuzz::scratchFile(sonmark::fuzz::text(data, size)));
  } catch (const sonmark::PlatformException&) {
  } catch (const sonmark::AudioConverterError&) {
  }
  return 0;
}
