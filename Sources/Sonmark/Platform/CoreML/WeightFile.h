#pragma once

// The blob storage of an ML program's large constants (weights/weight.bin): a 64-byte header,
// then 64-byte records, each followed by its data at a 64-aligned offset. A BLOBFILE offset in
// the program names a record; the record says where the data lies, its element type and its
// size. Everything is checked when the file is opened, so that no later read leaves the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Platform/CoreML/MILProgram.h"

namespace sonmark {
class MappedModelFile;
}

namespace sonmark::coreml {

struct WeightRecord {
  uint64_t offset = 0;  // where the record stands: what BLOBFILE offsets name
  DataType dataType = DataType::float32;
  uint64_t dataOffset = 0;   // absolute, 64-aligned
  uint64_t sizeInBytes = 0;  // sub-byte types: the whole bytes, unused bits at the end included
  uint64_t paddingBits = 0;  // sub-byte types only; 0 for the others
  bool operator==(const WeightRecord&) const = default;
};

class WeightFile {
 public:
  // Maps the file read-only and checks the header and every record. `displayName` is how
  // errors name it ("weights/weight.bin"). Throws BundleError.
  WeightFile(const std::filesystem::path& file, std::string displayName);
  ~WeightFile();
  WeightFile(WeightFile&&) noexcept;
  WeightFile& operator=(WeightFile&&) noexcept;

  const std::string& displayName() const { return displayName_; }
  uint64_t size() const;
  // In file order, as the records are walked.
  const std::vector<WeightRecord>& records() const { return records_; }
  // The record standing at `offset`; null when none does.
  const WeightRecord* record(uint64_t offset) const;

  // The data of the record a BLOBFILE offset names, checked against the tensor it is to fill:
  // the record's type must be `expected`, and its size must be exactly what `elementCount`
  // elements take (for sub-byte types, with the padding bits making up the last byte).
  std::span<const unsigned char> data(uint64_t recordOffset, DataType expected, int64_t elementCount) const;

 private:
  [[noreturn]] void fail(const std::string& cause) const;

  std::unique_ptr<MappedModelFile> file_;
  std::string displayName_;
  std::vector<WeightRecord> records_;
};

// The bytes `count` elements of `type` take in a weight file: ceil(count · bits / 8).
uint64_t packedSize(DataType type, int64_t count);

// Decoding, for whoever turns the data into tensors. Packed elements of `bits` bits (1 to 8)
// lie LSB first: element i holds bits [i·bits, i·bits + bits) of the byte stream, so 3- and
// 6-bit elements may straddle two bytes, the low bits in the earlier one. Signed elements are
// two's complement (int4). Throws BundleError when `packed` holds fewer than `count` elements.
std::vector<uint8_t> unpackUnsigned(std::span<const unsigned char> packed, int bits, int64_t count);
std::vector<int8_t> unpackSigned(std::span<const unsigned char> packed, int bits, int64_t count);

// Exact widening of the narrow floating-point formats. bfloat16 and float8e5m2 keep infinities
// and NaN as IEEE formats do; float8e4m3fn has no infinity, and only S.1111.111 is NaN.
float bfloat16ToFloat(uint16_t bits);
float float8E4M3FNToFloat(uint8_t bits);
float float8E5M2ToFloat(uint8_t bits);

// `count` little-endian elements of float16, bfloat16, float8e4m3fn, float8e5m2 or float32 as
// floats. Throws BundleError for any other type or when `bytes` is too short.
std::vector<float> widenToFloat(std::span<const unsigned char> bytes, DataType type, int64_t count);

}  // namespace sonmark::coreml
