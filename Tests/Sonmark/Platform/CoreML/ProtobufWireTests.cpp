/*
 * Exercises the protobuf wire reader on small byte strings written by hand or generated. A reader
 * yields fields one by one through next(), and typed calls on the same reader then interpret a
 * field or open it as a nested reader. The tests follow the values, the byte offsets counted from
 * the start of the file, the nesting depth and the errors, whose texts name the file and the byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILProgram.h"
#include "Sonmark/Platform/CoreML/ProtobufWire.h"
#include "Support/ExpectError.h"

namespace sonmark::coreml {
namespace {

using testing::hexBytes;

// The reader is taken by value, so the walk moves only this copy. The caller's reader keeps its
// position and can still interpret the fields returned, even when it is const.
std::vector<ProtobufField> allFields(ProtobufReader reader) {
  std::vector<ProtobufField> fields;
  while (const auto field = reader.next()) fields.push_back(*field);
  return fields;
}

TEST(ProtobufWireTest, ReadsEachWireTypeWithItsPlaceInTheFile) {
  // The notes after // are part of the raw string, so hexBytes has to skip them along with the
  // line breaks.
  const auto bytes = hexBytes(R"(
    08 96 01                          // field 1, varint 150
    11 08 07 06 05 04 03 02 01        // field 2, 64-bit 0x0102030405060708
    1a 02 68 69                       // field 3, "hi"
    25 00 00 80 3f                    // field 4, 32-bit 1.0f
    80 01 01                          // field 16 (a two-byte tag), varint 1
    28 ff ff ff ff ff ff ff ff ff 01  // field 5, varint -1
  )");
  // The bytes stand at 100 in their file.
  const ProtobufReader reader(bytes, "test.bin", 100);
  const auto fields = allFields(reader);
  ASSERT_EQ(fields.size(), 6u);

  EXPECT_EQ(fields[0].number, 1u);
  EXPECT_EQ(fields[0].wireType, WireType::varint);
  EXPECT_EQ(reader.uint64Value(fields[0]), 150u);
  // A field's offset is that of its tag. From 100, the first field takes 3 bytes and the second 9,
  // which puts the following tags at 103 and 112. `bytesOffset` instead points past the tag and
  // length, hence 114 for "hi".
  EXPECT_EQ(fields[0].offset, 100u);

  EXPECT_EQ(fields[1].wireType, WireType::fixed64);
  EXPECT_EQ(fields[1].scalar, 0x0102030405060708u);
  EXPECT_EQ(fields[1].offset, 103u);

  EXPECT_EQ(fields[2].wireType, WireType::lengthDelimited);
  EXPECT_EQ(reader.stringValue(fields[2]), "hi");
  EXPECT_EQ(fields[2].offset, 112u);
  EXPECT_EQ(fields[2].bytesOffset, 114u);

  EXPECT_EQ(fields[3].wireType, WireType::fixed32);
  EXPECT_EQ(reader.floatValue(fields[3]), 1.0f);

  // The tag bytes 80 01 decode to 128. The low three bits give wire type 0 and the rest, 128 >> 3,
  // gives field number 16.
  EXPECT_EQ(fields[4].number, 16u);
  EXPECT_TRUE(reader.boolValue(fields[4]));
  EXPECT_EQ(fields[4].offset, 121u);

  // A negative number is written sign-extended to 64 bits, so -1 takes ten bytes even for an int32
  // field. The 32-bit read must accept this form as well as the 64-bit one.
  EXPECT_EQ(reader.int64Value(fields[5]), -1);
  EXPECT_EQ(reader.int32Value(fields[5]), -1);
}

TEST(ProtobufWireTest, RepeatedValuesArePackedOrOneToAField) {
  const auto bytes = hexBytes(R"(
    0a 03 01 96 01                    // field 1 packed: 1, 150
    08 05                             // field 1 alone: 5
    12 08 00 00 80 3f 00 00 00 c0     // field 2 packed: 1.0f, -2.0f
    15 00 00 00 3f                    // field 2 alone: 0.5f
    1a 08 00 00 00 00 00 00 d0 3f     // field 3 packed: 0.25
    19 00 00 00 00 00 00 f0 3f        // field 3 alone: 1.0
    22 00                             // field 4 packed, empty
  )");
  const ProtobufReader reader(bytes, "test.bin");
  std::vector<uint64_t> varints;
  std::vector<uint32_t> floats;
  std::vector<uint64_t> doubles;
  for (const auto& field : allFields(reader)) {
    // Field 4 shares the vector of field 1, so its empty payload shows in the result if it adds a
    // value. Each call appends, which keeps packed and single values in file order.
    if (field.number == 1 || field.number == 4) reader.appendVarints(field, varints);
    if (field.number == 2) reader.appendFixed32s(field, floats);
    if (field.number == 3) reader.appendFixed64s(field, doubles);
  }
  EXPECT_EQ(varints, (std::vector<uint64_t>{1, 150, 5}));
  // The values are compared as raw little-endian words rather than as floats: 00 00 80 3f becomes
  // 0x3f800000, which is 1.0f.
  EXPECT_EQ(floats, (std::vector<uint32_t>{0x3f800000, 0xc0000000, 0x3f000000}));
  EXPECT_EQ(doubles, (std::vector<uint64_t>{0x3fd0000000000000, 0x3ff0000000000000}));
}

TEST(ProtobufWireTest, MessagesNestOneLevelDeeperWithTheirOwnOffsets) {
  const auto bytes = hexBytes("0a 05 12 03 08 07 00 10 01");  // field 1 { field 2 { field 1: 7, ... } }
  // With the base at 10, the outer tag and length fill bytes 10 and 11, the middle message starts
  // at 12 and the innermost at 14. The innermost holds 08 07 00, so its zero tag is at 16.
  ProtobufReader reader(bytes, "test.bin", 10);
  const auto outer = reader.next();
  ASSERT_TRUE(outer);
  ProtobufReader middle = reader.message(*outer);
  EXPECT_EQ(middle.depth(), 1);
  EXPECT_EQ(middle.fileOffset(), 12u);
  const auto inner = middle.next();
  ASSERT_TRUE(inner);
  ProtobufReader innermost = middle.message(*inner);
  EXPECT_EQ(innermost.depth(), 2);
  const auto seven = innermost.next();
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->offset, 14u);
  EXPECT_EQ(innermost.uint64Value(*seven), 7u);
  // The last byte of the inner message is a field of number 0, which is an error.
  testing::expectError<BundleError>([&] { innermost.next(); }, "test.bin at byte 16: a field has the number 0");
  // The outer reader passed the whole nested payload when it returned the first field, so the
  // failure inside the innermost message doesn't disturb it.
  EXPECT_EQ(reader.next()->number, 2u);
  EXPECT_FALSE(reader.next());
}

// `levels` messages, each the only field 1 of the one around it. The pattern is generated since
// 65 levels are too many to write out; each length is one or two varint bytes.
std::vector<unsigned char> nestedMessages(int levels) {
  // Built from the inside out: every round wraps the bytes so far in a new tag and length. One
  // level gives 0a 00, a field holding an empty message.
  std::vector<unsigned char> bytes;
  for (int level = 0; level < levels; ++level) {
    std::vector<unsigned char> outer = {0x0a};
    const std::size_t size = bytes.size();
    // A length below 128 fits one varint byte. After 64 rounds there are 128 bytes, so the 65th
    // round needs two: 0x80 for the low seven bits with the continuation bit, then 0x01.
    if (size < 0x80) {
      outer.push_back(static_cast<unsigned char>(size));
    } else {
      outer.push_back(static_cast<unsigned char>(0x80 | (size & 0x7f)));
      outer.push_back(static_cast<unsigned char>(size >> 7));
    }
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    bytes = std::move(outer);
  }
  return bytes;
}

// Opens every field as a message, so it suits only input made of nested messages. A reader without
// fields returns its own depth, and the file itself counts as depth 0.
int depthReached(ProtobufReader reader) {
  int deepest = reader.depth();
  while (const auto field = reader.next()) deepest = std::max(deepest, depthReached(reader.message(*field)));
  return deepest;
}

TEST(ProtobufWireTest, NestingStopsAtTheCap) {
  EXPECT_EQ(depthReached(ProtobufReader(nestedMessages(kMaximumNesting), "test.bin")), kMaximumNesting);
  const auto tooDeep = nestedMessages(kMaximumNesting + 1);
  // The innermost field stands after one three-byte header and 63 two-byte ones.
  testing::expectError<BundleError>([&] { depthReached(ProtobufReader(tooDeep, "test.bin")); },
                                    "test.bin at byte 129: messages nest deeper than 64 levels");
  ProtobufReader deepest(nestedMessages(1), "test.bin");
  // emptyMessage also goes one level down, so 64 calls from depth 0 reach the cap without any
  // nested bytes. The next call fails, and its argument is the place reported.
  for (int level = 0; level < kMaximumNesting; ++level) deepest = deepest.emptyMessage(0);
  testing::expectError<BundleError>([&] { deepest.emptyMessage(7); },
                                    "test.bin at byte 7: messages nest deeper than 64 levels");
}

// Selects the typed read applied to every field after next() returns it. With `fields` there is
// none, so the error has to come from next() itself.
enum class Use { fields, string, varints, fixed32s, int32 };

struct MalformedCase {
  const char* name;
  const char* bytes;
  Use use;
  const char* error;
};

TEST(ProtobufWireTest, MalformedBytesFailWithTheirPlaceAndCause) {
  // A broken varint is reported where that varint starts, while a bad length, wire type or
  // fixed-size value is reported at the tag of its field. In the row for field number 2^29, the
  // tag's fifth byte 10 contributes 0x10 << 28 = 2^32, and shifting off the three wire type bits
  // leaves 536870912, one above the largest number allowed.
  const MalformedCase cases[] = {
      {"truncated varint", "08 96", Use::fields, "a.pb at byte 1: a varint runs past the end of its message"},
      {"truncated tag", "80", Use::fields, "a.pb at byte 0: a varint runs past the end of its message"},
      {"varint of eleven bytes", "08 ff ff ff ff ff ff ff ff ff ff 01", Use::fields,
       "a.pb at byte 1: a varint runs past 10 bytes"},
      {"varint over 64 bits", "08 ff ff ff ff ff ff ff ff ff 02", Use::fields,
       "a.pb at byte 1: a varint overflows 64 bits"},
      {"length past the end", "0a 05 61 62", Use::fields,
       "a.pb at byte 0: the length 5 of field 1 runs past the end of its message (2 bytes remain)"},
      {"length of 2^63 - 1", "08 01 12 ff ff ff ff ff ff ff ff 7f", Use::fields,
       "a.pb at byte 2: the length 9223372036854775807 of field 2 runs past the end of its message (0 bytes "
       "remain)"},
      {"start of a group", "08 01 0b", Use::fields,
       "a.pb at byte 2: field 1 is a group (wire type 3), which is not supported"},
      {"end of a group", "0c", Use::fields, "a.pb at byte 0: field 1 is a group (wire type 4), which is not supported"},
      {"wire type 6", "0e", Use::fields, "a.pb at byte 0: field 1 has the unknown wire type 6"},
      {"field number 0", "00 01", Use::fields, "a.pb at byte 0: a field has the number 0"},
      {"field number 2^29", "80 80 80 80 10 01", Use::fields,
       "a.pb at byte 0: the field number 536870912 is larger than protobuf allows"},
      {"truncated 64-bit value", "09 01 02 03", Use::fields,
       "a.pb at byte 0: the 64-bit value of field 1 runs past the end of its message"},
      {"truncated 32-bit value", "0d 01 02", Use::fields,
       "a.pb at byte 0: the 32-bit value of field 1 runs past the end of its message"},
      {"varint read as a string", "08 01", Use::string,
       "a.pb at byte 0: field 1 has wire type 0 (varint), expected 2 (length-delimited)"},
      {"truncated packed varint", "0a 02 01 96", Use::varints,
       "a.pb at byte 3: a varint runs past the end of its message"},
      {"packed 32-bit values of 3 bytes", "0a 03 01 02 03", Use::fixed32s,
       "a.pb at byte 0: the packed 32-bit values of field 1 take 3 bytes, not a multiple of 4"},
      {"64-bit value read as 32-bit values", "09 00 00 00 00 00 00 00 00", Use::fixed32s,
       "a.pb at byte 0: field 1 has wire type 1 (64-bit), expected 5 (32-bit)"},
      {"int32 of 2^31", "08 80 80 80 80 08", Use::int32,
       "a.pb at byte 0: the value 2147483648 does not fit in 32 bits"},
  };
  for (const auto& row : cases) {
    // Names the row in any failure, since all rows share the same assertion.
    SCOPED_TRACE(row.name);
    const auto bytes = hexBytes(row.bytes);
    testing::expectError<BundleError>(
        [&] {
          ProtobufReader reader(bytes, "a.pb");
          // The vectors only give the append calls a destination. Their contents are never
          // checked, because a row passes by its error.
          std::vector<uint64_t> varints;
          std::vector<uint32_t> words;
          // Several rows begin with a valid field, such as 08 01, so the loop has to go on past it
          // to reach the malformed one.
          while (const auto field = reader.next()) {
            switch (row.use) {
              case Use::fields: break;
              case Use::string: reader.stringValue(*field); break;
              case Use::varints: reader.appendVarints(*field, varints); break;
              case Use::fixed32s: reader.appendFixed32s(*field, words); break;
              // The bytes 80 80 80 80 08 give 8 << 28 = 2147483648, one more than an int32 holds,
              // so the read must fail rather than wrap to a negative number.
              case Use::int32: reader.int32Value(*field); break;
            }
          }
        },
        row.error);
  }
}

}  // namespace
}  // namespace sonmark::coreml
