// libFuzzer entry: the input is a weight file. It is written to a temporary file and opened;
// every record the reader accepts is read as the tensor its size implies and decoded, and read
// in ways that must be refused (another type, another count, an offset off the record).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/WeightFile.h"

namespace {

using namespace sonmark::coreml;

struct ScratchFile {
  std::string path;
  int fd = -1;

  ScratchFile() {
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/fuzz-weight-XXXXXX";
    fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
  }
  ~ScratchFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }

  void write(const uint8_t* data, std::size_t size) const {
    if (::ftruncate(fd, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
      const ssize_t count = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
      if (count <= 0) std::abort();
      written += static_cast<std::size_t>(count);
    }
  }
};

unsigned touch(const WeightFile& weights, const WeightRecord& record, int64_t count) {
  const auto bytes = weights.data(record.offset, record.dataType, count);
  unsigned sum = 0;
  const int bits = bitWidth(record.dataType);
  if (record.dataType == DataType::int4) {
    for (const int8_t value : unpackSigned(bytes, bits, count)) sum += static_cast<unsigned>(value);
  } else if (bits < 8) {
    for (const uint8_t value : unpackUnsigned(bytes, bits, count)) sum += value;
  } else if (isFloatingPoint(record.dataType)) {
    for (const float value : widenToFloat(bytes, record.dataType, count)) sum += value > 0 ? 1u : 0u;
  } else {
    for (const unsigned char byte : bytes) sum += byte;
  }
  return sum;
}

template <typename Read>
void attempt(Read&& read) {
  try {
    read();
  } catch (const BundleError&) {
  }
}

// A read that must fail with the reader's own error.
template <typename Read>
void refused(Read&& read) {
  try {
    read();
  } catch (const BundleError&) {
    return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  scratch.write(data, size);
  try {
    const WeightFile weights(scratch.path, "weights/weight.bin");
    volatile unsigned sink = 0;
    for (const auto& record : weights.records()) {
      const uint64_t bits =
          record.sizeInBytes * 8 >= record.paddingBits ? record.sizeInBytes * 8 - record.paddingBits : 0;
      const auto count = static_cast<int64_t>(bits / static_cast<uint64_t>(bitWidth(record.dataType)));
      attempt([&] { sink = sink + touch(weights, record, count); });
      // A data offset names a record only when an empty record's data is the next record.
      attempt([&] { weights.data(record.dataOffset, record.dataType, count); });
      refused([&] { weights.data(record.offset, record.dataType, count + 1); });
      refused([&] { weights.data(record.offset + 1, record.dataType, count); });
      if (record.dataType != DataType::bfloat16)
        refused([&] { weights.data(record.offset, DataType::bfloat16, count); });
    }
  } catch (const BundleError&) {
  }
  return 0;
}
