#pragma once

// A reader of the protobuf wire format, enough for the messages of a Model and of a
// ModelDescription: fields one at a time, each with its number, wire type and value, and the
// message inside a length-delimited field as a reader one level deeper. It needs no schema; the
// decoders pick the fields they know and step over the rest. Groups, truncated data, varints over
// ten bytes, lengths past the end, field number 0 and nesting past kMaximumNesting are errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonmark::coreml {

enum class WireType : uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

struct ProtobufField {
  uint32_t number = 0;
  WireType wireType = WireType::varint;
  uint64_t scalar = 0;                   // varint, fixed64 and fixed32: the value's bits
  std::span<const unsigned char> bytes;  // lengthDelimited
  std::size_t offset = 0;                // of the tag, in the file
  std::size_t bytesOffset = 0;           // of `bytes`, in the file
};

class ProtobufReader {
 public:
  // `fileName` and `fileOffset` (where `bytes` start in the file) only serve error texts; the
  // name's characters must outlive the reader and the readers made from it.
  ProtobufReader(std::span<const unsigned char> bytes, std::string_view fileName, std::size_t fileOffset = 0);

  // The next field of the message, or nothing at its end.
  std::optional<ProtobufField> next();

  // The message a length-delimited field holds, one level deeper.
  ProtobufReader message(const ProtobufField& field) const;
  // An empty message one level deeper, standing at `offset` in the file: what an absent
  // message field holds.
  ProtobufReader emptyMessage(std::size_t offset) const;

  // A field's value; each checks the field's wire type.
  uint64_t uint64Value(const ProtobufField& field) const;
  int64_t int64Value(const ProtobufField& field) const;
  int32_t int32Value(const ProtobufField& field) const;  // refuses values outside int32
  bool boolValue(const ProtobufField& field) const;
  float floatValue(const ProtobufField& field) const;
  double doubleValue(const ProtobufField& field) const;
  std::string stringValue(const ProtobufField& field) const;
  std::span<const unsigned char> bytesValue(const ProtobufField& field) const;

  // The values of a repeated scalar field, packed into one length-delimited field or written one
  // to a field; appended as their bits.
  void appendVarints(const ProtobufField& field, std::vector<uint64_t>& values) const;
  void appendFixed32s(const ProtobufField& field, std::vector<uint32_t>& values) const;
  void appendFixed64s(const ProtobufField& field, std::vector<uint64_t>& values) const;

  // A varint's bits read as an int32, which protobuf writes sign-extended to 64 bits.
  int32_t toInt32(uint64_t bits, std::size_t offset) const;

  // Throws the BundleError "<file> at byte <offset>: <cause>".
  [[noreturn]] void fail(std::size_t offset, const std::string& cause) const;

  // Where the message starts in the file, and how deep it nests.
  std::size_t fileOffset() const { return fileOffset_; }
  int depth() const { return depth_; }

 private:
  ProtobufReader(std::span<const unsigned char> bytes, std::string_view fileName, std::size_t fileOffset, int depth);
  uint64_t readVarint(std::span<const unsigned char> bytes, std::size_t& position, std::size_t fileOffset) const;
  void expectWireType(const ProtobufField& field, WireType wireType) const;

  std::span<const unsigned char> bytes_;
  std::string_view fileName_;
  std::size_t fileOffset_ = 0;
  std::size_t position_ = 0;
  int depth_ = 0;
};

}  // namespace sonmark::coreml
