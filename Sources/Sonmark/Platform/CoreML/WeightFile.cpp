/*
 * Maps a weight file, walks its chain of records once in the constructor, and later hands out
 * views of their data. The constructor does the bounds checks, so data() only has to match a
 * record with the requested type and element count before it builds a span. The free functions
 * then turn such bytes into values: the unpack functions split elements of up to 8 bits, and
 * widenToFloat converts floating-point formats. The spans point into the mapping that file_ owns,
 * so they must not be used after the WeightFile holding it is gone.
 */
#include "Sonmark/Platform/CoreML/WeightFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/Float16.h"
#include "Sonmark/Platform/ModelFile.h"

namespace sonmark::coreml {

namespace {

constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kRecordSize = 64;
constexpr uint64_t kAlignment = 64;
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr uint32_t kStorageVersion = 2;

// The storage's own numbering of element types.
// clang-format off
constexpr std::array<DataType, 17> kBlobDataTypes = {
    DataType::float16, DataType::float32,      DataType::uint8,      DataType::int8,  DataType::bfloat16,
    DataType::int16,   DataType::uint16,       DataType::int4,       DataType::uint1, DataType::uint2,
    DataType::uint4,   DataType::uint3,        DataType::uint6,      DataType::int32, DataType::uint32,
    DataType::float8e4m3fn, DataType::float8e5m2,
};
// clang-format on

std::optional<DataType> blobDataType(uint32_t raw) {
  // The file numbers its types from 1, the array from 0: 1 is float16, 17 is float8e5m2. A raw 0
  // names no type and is refused, which also keeps raw - 1 from wrapping.
  if (raw < 1 || raw > kBlobDataTypes.size()) return std::nullopt;
  return kBlobDataTypes[raw - 1];
}

bool isSubByte(DataType type) { return bitWidth(type) < 8; }

// Built byte by byte, so neither the address's alignment nor the host's byte order matters. The
// casts come before the shifts because a plain byte would be promoted to int, and a top byte of
// 0x80 or more would reach its sign bit.
uint32_t readU32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t readU64(const unsigned char* bytes) {
  return static_cast<uint64_t>(readU32(bytes)) | static_cast<uint64_t>(readU32(bytes + 4)) << 32;
}

// Rounds up to a multiple of 64 and leaves multiples alone: 64 stays 64, 65 becomes 128.
uint64_t alignUp(uint64_t value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

template <typename Integer>
std::string plural(Integer count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// The element at `index` of a packed stream; the caller has checked that it lies inside.
unsigned packedElement(std::span<const unsigned char> packed, int bits, uint64_t index) {
  // For 3-bit elements, index 2 starts at bit 6: byte 0, shift 6. Byte 0 gives its top two bits,
  // and the lowest bit of byte 1 lands at position 8 - 6 = 2. The second byte is read only when
  // the element crosses into it, so the last element never reads past the end of the stream.
  const uint64_t bit = index * static_cast<uint64_t>(bits);
  const std::size_t byte = static_cast<std::size_t>(bit / 8);
  const unsigned shift = static_cast<unsigned>(bit % 8);
  unsigned value = packed[byte] >> shift;
  if (shift + static_cast<unsigned>(bits) > 8) value |= static_cast<unsigned>(packed[byte + 1]) << (8 - shift);
  return value & ((1u << bits) - 1u);
}

// Guards packedElement, which checks nothing itself. The width is tested first because the count
// test divides by it. That division rounds down, so a partial element does not count: 2 bytes hold
// 16 / 3 = 5 elements of 3 bits, and asking for 6 throws.
void checkPacked(std::span<const unsigned char> packed, int bits, int64_t count) {
  if (bits < 1 || bits > 8) throw BundleError("elements of " + std::to_string(bits) + " bits cannot be unpacked");
  // count·bits must fit in the bytes; compared without the product, which could overflow.
  if (count < 0 || static_cast<uint64_t>(count) > packed.size() * 8 / static_cast<uint64_t>(bits)) {
    throw BundleError("packed data of " + plural(packed.size(), "byte") + " does not hold " + plural(count, "element") +
                      " of " + plural(bits, "bit"));
  }
}

}  // namespace

WeightFile::WeightFile(const std::filesystem::path& file, std::string displayName)
    : displayName_(std::move(displayName)) {
  try {
    file_ = std::make_unique<MappedModelFile>(file);
  } catch (const ModelFileError& error) {
    // Turns a mapping error into a BundleError under the display name. fail() does not return, so
    // file_ is set from here on; it reads displayName_, which the initializer list has already
    // filled.
    fail(error.what());
  }
  const unsigned char* bytes = file_->data();
  const uint64_t fileSize = file_->size();
  const std::string sizeText = "the file of " + plural(fileSize, "byte");

  // Has to come before the two header reads below, which do no bounds check.
  if (fileSize < kHeaderSize) fail(sizeText + " is shorter than its 64-byte header");
  const uint32_t count = readU32(bytes);
  const uint32_t version = readU32(bytes + 4);
  if (version == 1) fail("storage version 1 is the old Espresso blob storage; ML program weights are version 2");
  if (version != kStorageVersion) fail("storage version " + std::to_string(version) + ", expected 2");
  // Each record takes 64 bytes at least, so the count is checked before anything is walked.
  const uint64_t room = (fileSize - kHeaderSize) / kRecordSize;
  if (count > room) {
    fail("the header counts " + plural(count, "record") + ", but " + sizeText + " has room for at most " +
         std::to_string(room));
  }

  // Records are kept as they pass their checks rather than reserved by the count: a large file
  // may claim millions that are not there.
  uint64_t position = kHeaderSize;
  for (uint32_t index = 0; index < count; ++index) {
    const std::string where = "the record at offset " + std::to_string(position);
    // `position` can lie past the end without harm to earlier records: data ending at byte 228 of
    // a 228-byte file puts the next position at 256. Testing that first keeps the subtraction from
    // wrapping.
    if (position > fileSize || fileSize - position < kRecordSize) {
      fail("record " + std::to_string(index + 1) + " of " + std::to_string(count) + " at offset " +
           std::to_string(position) + " runs past the end of " + sizeText);
    }
    const unsigned char* record = bytes + position;
    const uint32_t sentinel = readU32(record);
    // Checked before the other fields are used: a mismatch means that the walk did not land on a
    // record, and its type, size and offset would be meaningless.
    if (sentinel != kSentinel) fail(where + " has sentinel " + hex32(sentinel) + ", expected 0xdeadbeef");
    const uint32_t rawType = readU32(record + 4);
    const std::optional<DataType> type = blobDataType(rawType);
    if (!type) fail(where + " has data type " + std::to_string(rawType) + ", which is no blob data type");
    const uint64_t sizeInBytes = readU64(record + 8);
    const uint64_t dataOffset = readU64(record + 16);
    // Before the sub-byte types this field was reserved and may hold anything.
    const uint64_t paddingBits = isSubByte(*type) ? readU64(record + 24) : 0;

    const std::string placed = where + " places its data at offset " + std::to_string(dataOffset);
    if (dataOffset % kAlignment != 0) fail(placed + ", which is not a multiple of 64");
    // This makes the walk move forward by at least one record each turn, so records_ comes out in
    // strictly ascending order without overlaps, and record() can search it by halves.
    if (dataOffset < position + kRecordSize) fail(placed + ", inside or before the record itself");
    // Written as a subtraction because dataOffset + sizeInBytes could overflow with values taken
    // from the file. Once it passes, the sum is at most fileSize, which the step to the next
    // record relies on.
    if (dataOffset > fileSize || sizeInBytes > fileSize - dataOffset) {
      fail(where + " has " + plural(sizeInBytes, "byte") + " of data at offset " + std::to_string(dataOffset) +
           ", past the end of " + sizeText);
    }
    // Padding fills up the last byte only, so it is 0 to 7 bits. Whole-byte types were given 0
    // above and pass.
    if (paddingBits >= 8) fail(where + " has " + std::to_string(paddingBits) + " padding bits, expected fewer than 8");

    records_.push_back({position, *type, dataOffset, sizeInBytes, paddingBits});
    // The next record is not listed anywhere; it stands at the first multiple of 64 after this
    // data. A record at 64 with 100 bytes at 128 ends at 228, so the next one is expected at 256.
    position = alignUp(dataOffset + sizeInBytes);
  }
}

void WeightFile::fail(const std::string& cause) const { throw BundleError(displayName_ + ": " + cause); }

// The destructor and the moves are defined here because the header only declares MappedModelFile,
// and unique_ptr needs the complete type to delete it.
WeightFile::~WeightFile() = default;
WeightFile::WeightFile(WeightFile&&) noexcept = default;
WeightFile& WeightFile::operator=(WeightFile&&) noexcept = default;

// Reads through file_, so it must not be called on an object that has been moved from; the same
// holds for data().
uint64_t WeightFile::size() const { return file_->size(); }

const WeightRecord* WeightFile::record(uint64_t offset) const {
  // Walked records stand in ascending order.
  const auto found =
      std::lower_bound(records_.begin(), records_.end(), offset,
                       [](const WeightRecord& record, uint64_t wanted) { return record.offset < wanted; });
  // lower_bound gives the first record at or after `offset`, so an offset between two records
  // finds the later one; the equality test turns that into null. The pointer leads into records_,
  // which does not change after construction unless the object is assigned to.
  return found != records_.end() && found->offset == offset ? &*found : nullptr;
}

std::span<const unsigned char> WeightFile::data(uint64_t recordOffset, DataType expected, int64_t elementCount) const {
  const WeightRecord* found = record(recordOffset);
  if (found == nullptr) {
    // Runs only when the lookup has failed, to tell apart an offset that names the data instead of
    // its record, such as 128 for a record at 64.
    for (const auto& candidate : records_) {
      if (candidate.dataOffset == recordOffset) {
        fail("offset " + std::to_string(recordOffset) + " is the data of the record at offset " +
             std::to_string(candidate.offset) + "; a BLOBFILE offset names the record");
      }
    }
    std::string cause = "no record stands at offset " + std::to_string(recordOffset);
    if (recordOffset >= size()) cause += ", past the end of the file of " + plural(size(), "byte");
    fail(cause);
  }
  const std::string where = "the record at offset " + std::to_string(recordOffset);
  if (found->dataType != expected) {
    fail(where + " holds " + dataTypeName(found->dataType) + " data, but the tensor is " + dataTypeName(expected));
  }
  // Must precede packedSize, which returns 0 for a negative count, so that such a count would
  // match an empty record. The upper limit bounds the multiplications by the bit width below.
  if (elementCount < 0 || elementCount > kMaximumTensorElements) {
    fail(where + " cannot fill a tensor of " + std::to_string(elementCount) + " elements");
  }
  const uint64_t wanted = packedSize(expected, elementCount);
  const std::string tensor = "a tensor of " + plural(elementCount, std::string(dataTypeName(expected)) + " element");
  if (found->sizeInBytes != wanted) {
    fail(where + " holds " + plural(found->sizeInBytes, "byte") + ", but " + tensor + " takes " +
         std::to_string(wanted));
  }
  if (isSubByte(expected)) {
    // The size alone cannot tell three int4 elements from four, as both take 2 bytes. Three use 12
    // of the 16 bits, so the record must state 4 padding bits; four leave 0.
    const uint64_t unused =
        wanted * 8 - static_cast<uint64_t>(elementCount) * static_cast<uint64_t>(bitWidth(expected));
    if (found->paddingBits != unused) {
      fail(where + " has " + plural(found->paddingBits, "padding bit") + ", but " + tensor + " leaves " +
           std::to_string(unused) + " of its " + std::to_string(wanted * 8) + " bits unused");
    }
  }
  // No bounds check is needed here: the constructor has already compared this offset and size with
  // the file size.
  return {file_->data() + found->dataOffset, static_cast<std::size_t>(found->sizeInBytes)};
}

// Adding 7 before the division rounds up to whole bytes: 5 elements of 3 bits are 15 bits, and 22
// / 8 gives 2 bytes. A count of zero or less takes none.
uint64_t packedSize(DataType type, int64_t count) {
  if (count <= 0) return 0;
  return (static_cast<uint64_t>(count) * static_cast<uint64_t>(bitWidth(type)) + 7) / 8;
}

std::vector<uint8_t> unpackUnsigned(std::span<const unsigned char> packed, int bits, int64_t count) {
  // Must come before the allocation, since a negative count would become a huge size_t.
  checkPacked(packed, bits, count);
  std::vector<uint8_t> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(packedElement(packed, bits, i));
  return values;
}

// Extends the sign by subtracting 2^bits when the top bit is set. For 4 bits signBit is 8: raw 13
// becomes 13 - 16 = -3, and raw 5 stays 5. A set 1-bit element gives -1.
std::vector<int8_t> unpackSigned(std::span<const unsigned char> packed, int bits, int64_t count) {
  checkPacked(packed, bits, count);
  const int signBit = 1 << (bits - 1);
  std::vector<int8_t> values(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int value = static_cast<int>(packedElement(packed, bits, i));
    values[i] = static_cast<int8_t>((value & signBit) != 0 ? value - 2 * signBit : value);
  }
  return values;
}

// A bfloat16 is the upper half of a binary32 value, so a shift is the whole conversion: 0x3F80
// becomes 0x3F800000, which is 1.0.
float bfloat16ToFloat(uint16_t bits) {
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

// Splits the byte into 1 sign, 4 exponent and 3 mantissa bits. 0x3C has exponent 7 and mantissa 4,
// so the result is 12 · 2^-3 = 1.5.
float float8E4M3FNToFloat(uint8_t bits) {
  const bool negative = (bits & 0x80u) != 0;
  const int exponent = (bits >> 3) & 0xF;
  const int mantissa = bits & 0x7;
  float magnitude;
  // Both fields must be full. Exponent 15 with a smaller mantissa is an ordinary number: 0x7E
  // gives 14 · 2^5 = 448, the largest value.
  if (exponent == 0xF && mantissa == 0x7) {
    magnitude = std::numeric_limits<float>::quiet_NaN();
  } else if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -9);  // subnormal: m/8 · 2^-6
  } else {
    magnitude = std::ldexp(static_cast<float>(8 + mantissa), exponent - 10);  // (1 + m/8) · 2^(e-7)
  }
  // The sign is applied last, to the finished magnitude, so 0x80 gives negative zero.
  return negative ? -magnitude : magnitude;
}

// float8e5m2 is the high byte of a binary16 value.
float float8E5M2ToFloat(uint8_t bits) { return halfBitsToFloat(static_cast<uint16_t>(bits << 8)); }

// The first switch sets the element width and refuses the other types before anything is
// allocated, so `width` is never 0 in the division below. Bytes beyond `count` elements are
// ignored, not refused; data() is where the exact size is checked.
std::vector<float> widenToFloat(std::span<const unsigned char> bytes, DataType type, int64_t count) {
  std::size_t width = 0;
  switch (type) {
    case DataType::float32: width = 4; break;
    case DataType::float16:
    case DataType::bfloat16: width = 2; break;
    case DataType::float8e4m3fn:
    case DataType::float8e5m2: width = 1; break;
    default: throw BundleError(std::string(dataTypeName(type)) + " data cannot be widened to fp32");
  }
  if (count < 0 || static_cast<uint64_t>(count) > bytes.size() / width) {
    throw BundleError(std::string(dataTypeName(type)) + " data of " + plural(bytes.size(), "byte") + " does not hold " +
                      plural(count, "element"));
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  const unsigned char* in = bytes.data();
  for (std::size_t i = 0; i < values.size(); ++i, in += width) {
    switch (type) {
      case DataType::float32: {
        // Goes through readU32 instead of copying the float directly, so that the file's
        // little-endian order holds on any host.
        const uint32_t raw = readU32(in);
        std::memcpy(&values[i], &raw, sizeof raw);
        break;
      }
      case DataType::float16: values[i] = halfBitsToFloat(static_cast<uint16_t>(in[0] | in[1] << 8)); break;
      case DataType::bfloat16: values[i] = bfloat16ToFloat(static_cast<uint16_t>(in[0] | in[1] << 8)); break;
      case DataType::float8e4m3fn: values[i] = float8E4M3FNToFloat(in[0]); break;
      // Only float8e5m2 can get here, as the first switch threw for the types that are not listed.
      // A format added there needs its own case here too.
      default: values[i] = float8E5M2ToFloat(in[0]); break;
    }
  }
  return values;
}

}  // namespace sonmark::coreml
