/*
 * Walks one protobuf message from front to back and hands out its fields as views into the
 * caller's bytes, so that buffer must outlive the fields and nested readers. next() is the only
 * method that moves position_; the value and append methods are const and work on the field they
 * are given, in any order. A nested message becomes a new reader that starts with the file offset
 * of its payload, so an error deep inside still names a byte of the whole file. Malformed input
 * leaves through fail() as a BundleError.
 */
#include "Sonmark/Platform/CoreML/ProtobufWire.h"

#include <bit>
#include <limits>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILProgram.h"

namespace sonmark::coreml {

namespace {

constexpr std::size_t kMaximumVarintBytes = 10;
// A field number has 29 bits, so that with the 3 bits of the wire type a tag stays within 32 bits.
constexpr uint64_t kMaximumFieldNumber = (uint64_t{1} << 29) - 1;

const char* wireTypeName(WireType wireType) {
  switch (wireType) {
    case WireType::varint: return "0 (varint)";
    case WireType::fixed64: return "1 (64-bit)";
    case WireType::lengthDelimited: return "2 (length-delimited)";
    case WireType::fixed32: return "5 (32-bit)";
  }
  return "unknown";
}

// Goes from the last byte to the first, so the first ends up lowest whatever the host's byte
// order: 34 12 gives 0x12, then 0x1234. `bytes` may hold 8 bytes at most, or the high ones would
// be shifted out; the callers pass 4 or 8.
uint64_t littleEndian(std::span<const unsigned char> bytes) {
  uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

ProtobufReader::ProtobufReader(std::span<const unsigned char> bytes, std::string_view fileName, std::size_t fileOffset)
    : ProtobufReader(bytes, fileName, fileOffset, 0) {}

ProtobufReader::ProtobufReader(std::span<const unsigned char> bytes, std::string_view fileName, std::size_t fileOffset,
                               int depth)
    : bytes_(bytes), fileName_(fileName), fileOffset_(fileOffset), depth_(depth) {}

void ProtobufReader::fail(std::size_t offset, const std::string& cause) const {
  throw BundleError(std::string(fileName_) + " at byte " + std::to_string(offset) + ": " + cause);
}

// Moves `position`, an index into `bytes`, past the varint. The span is a parameter instead of
// bytes_ so that appendVarints can run the same loop over a packed payload. Each byte adds 7 bits,
// lowest first: AC 02 gives 0x2C | 2 << 7 = 44 + 256 = 300.
uint64_t ProtobufReader::readVarint(std::span<const unsigned char> bytes, std::size_t& position,
                                    std::size_t fileOffset) const {
  const std::size_t start = position;
  uint64_t value = 0;
  for (std::size_t i = 0; i < kMaximumVarintBytes; ++i) {
    if (position >= bytes.size()) fail(fileOffset + start, "a varint runs past the end of its message");
    const unsigned char byte = bytes[position++];
    // The tenth byte holds bit 63 alone; more would not fit in 64 bits.
    if (i == kMaximumVarintBytes - 1 && byte > 1) {
      fail(fileOffset + start, byte & 0x80 ? "a varint runs past 10 bytes" : "a varint overflows 64 bits");
    }
    value |= uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  // Unreachable: the tenth byte either ends the varint or failed above.
  fail(fileOffset + start, "a varint runs past 10 bytes");
}

std::optional<ProtobufField> ProtobufReader::next() {
  if (position_ >= bytes_.size()) return std::nullopt;
  ProtobufField field;
  field.offset = fileOffset_ + position_;
  const uint64_t tag = readVarint(bytes_, position_, fileOffset_);
  const uint64_t number = tag >> 3;
  const auto wireType = static_cast<unsigned>(tag & 7);
  if (number == 0) fail(field.offset, "a field has the number 0");
  // This must come before the cast to 32 bits: a tag can carry a number of up to 61 bits, and
  // narrowing it first could turn a huge number into a small, valid one.
  if (number > kMaximumFieldNumber) {
    fail(field.offset, "the field number " + std::to_string(number) + " is larger than protobuf allows");
  }
  field.number = static_cast<uint32_t>(number);
  const std::string fieldText = "field " + std::to_string(number);
  // Counted after the tag. Only the fixed-width case uses it; a length prefix moves position_
  // again, so that case counts anew.
  const std::size_t remaining = bytes_.size() - position_;
  switch (wireType) {
    case 0:
      field.wireType = WireType::varint;
      field.scalar = readVarint(bytes_, position_, fileOffset_);
      break;
    case 1:
    case 5: {
      const std::size_t size = wireType == 1 ? 8 : 4;
      field.wireType = wireType == 1 ? WireType::fixed64 : WireType::fixed32;
      if (remaining < size) {
        fail(field.offset, "the " + std::to_string(size * 8) + "-bit value of " + fieldText +
                               " runs past the end of its message");
      }
      field.scalar = littleEndian(bytes_.subspan(position_, size));
      position_ += size;
      break;
    }
    case 2: {
      field.wireType = WireType::lengthDelimited;
      const uint64_t length = readVarint(bytes_, position_, fileOffset_);
      const std::size_t left = bytes_.size() - position_;
      // The length is compared as 64 bits with what is left, not added to position_, where a huge
      // value could wrap around. After this check the casts to size_t lose nothing.
      if (length > left) {
        fail(field.offset, "the length " + std::to_string(length) + " of " + fieldText +
                               " runs past the end of its message (" + std::to_string(left) + " bytes remain)");
      }
      // Taken after the length prefix, so it points at the payload, while field.offset points at
      // the tag. A length of 0 is valid and gives an empty span.
      field.bytesOffset = fileOffset_ + position_;
      field.bytes = bytes_.subspan(position_, static_cast<std::size_t>(length));
      position_ += static_cast<std::size_t>(length);
      break;
    }
    // A group carries no length, so it could not be stepped over like the other types. fail() does
    // not return, which is why no break follows.
    case 3:
    case 4:
      fail(field.offset,
           fieldText + " is a group (wire type " + std::to_string(wireType) + "), which is not supported");
    default: fail(field.offset, fieldText + " has the unknown wire type " + std::to_string(wireType));
  }
  return field;
}

// The payload's own file offset becomes the base of the new reader: with a payload at byte 40, a
// field 5 bytes into it is reported at 45. A reader at depth kMaximumNesting still works, but
// cannot open a message below itself.
ProtobufReader ProtobufReader::message(const ProtobufField& field) const {
  expectWireType(field, WireType::lengthDelimited);
  if (depth_ + 1 > kMaximumNesting) {
    fail(field.offset, "messages nest deeper than " + std::to_string(kMaximumNesting) + " levels");
  }
  return ProtobufReader(field.bytes, fileName_, field.bytesOffset, depth_ + 1);
}

// next() on this reader returns nothing at once, so a decoder can run its usual loop for an absent
// message. It counts as a level just as message() does.
ProtobufReader ProtobufReader::emptyMessage(std::size_t offset) const {
  if (depth_ + 1 > kMaximumNesting) {
    fail(offset, "messages nest deeper than " + std::to_string(kMaximumNesting) + " levels");
  }
  return ProtobufReader({}, fileName_, offset, depth_ + 1);
}

void ProtobufReader::expectWireType(const ProtobufField& field, WireType wireType) const {
  if (field.wireType != wireType) {
    fail(field.offset, "field " + std::to_string(field.number) + " has wire type " + wireTypeName(field.wireType) +
                           ", expected " + wireTypeName(wireType));
  }
}

uint64_t ProtobufReader::uint64Value(const ProtobufField& field) const {
  expectWireType(field, WireType::varint);
  return field.scalar;
}

// A negative number arrives as its 64-bit two's complement, so 64 set bits read as -1.
int64_t ProtobufReader::int64Value(const ProtobufField& field) const {
  return std::bit_cast<int64_t>(uint64Value(field));
}

// Takes bits, not a field, so that values from appendVarints can pass through it too. The range is
// checked on the signed 64-bit value: 64 set bits are -1 and pass, while 0xFFFFFFFF is 4294967295
// and is refused.
int32_t ProtobufReader::toInt32(uint64_t bits, std::size_t offset) const {
  const auto value = std::bit_cast<int64_t>(bits);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    fail(offset, "the value " + std::to_string(value) + " does not fit in 32 bits");
  }
  return static_cast<int32_t>(value);
}

int32_t ProtobufReader::int32Value(const ProtobufField& field) const {
  return toInt32(uint64Value(field), field.offset);
}

bool ProtobufReader::boolValue(const ProtobufField& field) const { return uint64Value(field) != 0; }

float ProtobufReader::floatValue(const ProtobufField& field) const {
  expectWireType(field, WireType::fixed32);
  return std::bit_cast<float>(static_cast<uint32_t>(field.scalar));
}

double ProtobufReader::doubleValue(const ProtobufField& field) const {
  expectWireType(field, WireType::fixed64);
  return std::bit_cast<double>(field.scalar);
}

// Copies by length, so zero bytes inside the string survive and the result no longer depends on
// the file's buffer.
std::string ProtobufReader::stringValue(const ProtobufField& field) const {
  const auto bytes = bytesValue(field);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::span<const unsigned char> ProtobufReader::bytesValue(const ProtobufField& field) const {
  expectWireType(field, WireType::lengthDelimited);
  return field.bytes;
}

// Adds to `values` without clearing it, so a caller can pass each occurrence of a repeated field
// in turn and keep the order, even if packed and single ones are mixed.
void ProtobufReader::appendVarints(const ProtobufField& field, std::vector<uint64_t>& values) const {
  if (field.wireType != WireType::lengthDelimited) {
    values.push_back(uint64Value(field));
    return;
  }
  // A packed payload has no count and ends where its bytes end: 01 AC 02 gives 1 and 300.
  // `position` is relative to the payload, hence field.bytesOffset for the error text.
  std::size_t position = 0;
  while (position < field.bytes.size()) values.push_back(readVarint(field.bytes, position, field.bytesOffset));
}

void ProtobufReader::appendFixed32s(const ProtobufField& field, std::vector<uint32_t>& values) const {
  if (field.wireType != WireType::lengthDelimited) {
    expectWireType(field, WireType::fixed32);
    values.push_back(static_cast<uint32_t>(field.scalar));
    return;
  }
  // With this check, each 4-byte subspan below lies inside the payload; 12 bytes give 3 values and
  // an empty payload gives none.
  if (field.bytes.size() % 4 != 0) {
    fail(field.offset, "the packed 32-bit values of field " + std::to_string(field.number) + " take " +
                           std::to_string(field.bytes.size()) + " bytes, not a multiple of 4");
  }
  values.reserve(values.size() + field.bytes.size() / 4);
  for (std::size_t i = 0; i < field.bytes.size(); i += 4) {
    values.push_back(static_cast<uint32_t>(littleEndian(field.bytes.subspan(i, 4))));
  }
}

// Works as appendFixed32s does, in steps of 8 bytes. The values stay raw bits, so a caller that
// wants doubles has to reinterpret them.
void ProtobufReader::appendFixed64s(const ProtobufField& field, std::vector<uint64_t>& values) const {
  if (field.wireType != WireType::lengthDelimited) {
    expectWireType(field, WireType::fixed64);
    values.push_back(field.scalar);
    return;
  }
  if (field.bytes.size() % 8 != 0) {
    fail(field.offset, "the packed 64-bit values of field " + std::to_string(field.number) + " take " +
                           std::to_string(field.bytes.size()) + " bytes, not a multiple of 8");
  }
  values.reserve(values.size() + field.bytes.size() / 8);
  for (std::size_t i = 0; i < field.bytes.size(); i += 8) values.push_back(littleEndian(field.bytes.subspan(i, 8)));
}

}  // namespace sonmark::coreml
