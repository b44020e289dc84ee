// libFuzzer entry: bytes are written to a file and read back through the converter. Every
// outcome is samples, a reader error or a conversion error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Sonmark/Foundation/AudioConverter.h"

namespace {

const std::string& scratchPath() {
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/sonmark-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratchPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  static const sonmark::AudioConverter converter;
  try {
    converter.resampleAudioFile(path);
  } catch (const sonmark::PlatformException&) {
  } catch (const sonmark::AudioConverterError&) {
  }
  return 0;
}
