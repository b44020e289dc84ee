// The test-side bundle writer against bytes worked out by hand, so that the readers' tests,
// which use the writer, do not rest on the writer agreeing with them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing::bundle {
namespace {

namespace fs = std::filesystem;
using sonmark::coreml::ArrayDataType;
using sonmark::coreml::FeatureDescription;
using sonmark::coreml::FeatureKind;
using sonmark::coreml::ModelDescription;

// Built from a pair of iterators, so zero bytes inside the data are kept; a conversion from a C
// string would stop at the first one.
std::string hex(std::string_view text) {
  const auto bytes = hexBytes(text);
  return {bytes.begin(), bytes.end()};
}

// Count and fill character, for the same reason: a literal of zeros would come out empty.
std::string zeros(std::size_t count) { return std::string(count, '\0'); }

// Binary mode keeps line ends as they are, so the text can be compared byte for byte. A file that
// cannot be opened gives an empty string rather than an error.
std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// name "x", multiArray {shape [1, 10], FLOAT32 = 65568 = a0 80 04}
constexpr const char* kInputX = "0a 01 78  1a 0a  2a 08  0a 02 01 0a  10 a0 80 04";

TEST(CoreMLBundleWriterTest, EncodesVarintsAndKeys) {
  struct Case {
    // Each byte holds seven bits, lowest first, with the high bit set while more follow. 300 is 2
    // * 128 + 44, which gives 44 | 0x80 = ac and then 02. The largest 64-bit value needs ten
    // bytes, the last holding a single bit.
    uint64_t value;
    const char* bytes;
  };
  for (const auto& test : std::vector<Case>{{0, "00"},
                                            {1, "01"},
                                            {127, "7f"},
                                            {128, "80 01"},
                                            {300, "ac 02"},
                                            {uint64_t{1} << 32, "80 80 80 80 10"},
                                            {~uint64_t{0}, "ff ff ff ff ff ff ff ff ff 01"}}) {
    EXPECT_EQ(varintBytes(test.value), hex(test.bytes)) << test.value;
  }
  EXPECT_EQ(ProtobufEncoder().bytes(502, "").data(), hex("b2 1f 00"));  // (502 << 3) | 2 = 4018
  // The key is itself a varint: 1000 << 3 is 8000, or 62 * 128 + 64, which gives c0 3e.
  EXPECT_EQ(ProtobufEncoder().varint(1000, 1).data(), hex("c0 3e 01"));
  // A negative integer is widened to 64 bits before encoding, so even -2 takes ten bytes after its
  // key.
  EXPECT_EQ(ProtobufEncoder().integer(8, -2).data(), hex("40 fe ff ff ff ff ff ff ff ff 01"));
  // (3 << 3) | 5 = 29, with 5 the wire type of a 32-bit value.
  EXPECT_EQ(ProtobufEncoder().key(3, WireType::fixed32).data(), hex("1d"));
}

TEST(CoreMLBundleWriterTest, EncodesFixedLengthAndPackedFields) {
  ProtobufEncoder encoder;
  // Each call returns the encoder, so the fields come out in the order of the calls. Fixed values
  // are written low byte first: 0x01020304 becomes 04 03 02 01.
  encoder.fixed32(1, 0x01020304)
      .fixed64(2, 1)
      .float32(3, 1.0f)
      .float64(4, -2.0)
      .bytes(5, "ab")
      .packedVarints(6, {1, 300, -1})
      .packedFloats(7, {1.0f, -2.0f})
      .packedDoubles(8, {0.5})
      .packedVarints(9, {});
  // The packed field 6 has length 13: one byte for 1, two for 300 and ten for -1. Field 9 is given
  // no values and leaves no bytes at all, not even a key with length zero.
  EXPECT_EQ(encoder.data(), hex(R"(
      0d 04 03 02 01
      11 01 00 00 00 00 00 00 00
      1d 00 00 80 3f
      21 00 00 00 00 00 00 00 c0
      2a 02 61 62
      32 0d 01 ac 02 ff ff ff ff ff ff ff ff ff 01
      3a 08 00 00 80 3f 00 00 00 c0
      42 08 00 00 00 00 00 00 e0 3f)"));
}

TEST(CoreMLBundleWriterTest, EncodesFeatureDescriptions) {
  FeatureDescription ranged = arrayFeature("a", ArrayDataType::float32, {1, 2});
  // The second range covers two edge cases at once: a lower bound of 0, which is left out as the
  // default value, and an upper bound of -1, which takes the full ten bytes.
  ranged.array.shapeRange = {{1, 1}, {0, -1}};
  // An integer feature has no array part; its kind alone gives the type, encoded as an empty
  // message.
  FeatureDescription length;
  length.name = "len";
  length.kind = FeatureKind::int64;
  length.isOptional = true;
  FeatureDescription enumerated = arrayFeature("e", ArrayDataType::int32, {2});
  enumerated.shortDescription = "d";
  enumerated.array.enumeratedShapes = {{2}, {4}};
  // The data type decides which field takes the default: for this int32 array the 7 goes into the
  // integer field 41, while the 0.5 of the float32 array below goes into the float field 51.
  enumerated.array.defaultValue = 7;
  FeatureDescription defaulted = arrayFeature("f", ArrayDataType::float32, {1});
  defaulted.array.defaultValue = 0.5;
  struct Case {
    const char* name;
    FeatureDescription feature;
    const char* bytes;
  };
  const std::vector<Case> cases = {
      {"array", arrayFeature("x", ArrayDataType::float32, {1, 10}), kInputX},
      // stateType 8 {arrayType 1 {shape [1, 4], FLOAT16 = 65552 = 90 80 04}}
      {"state", arrayFeature("k", ArrayDataType::float16, {1, 4}, FeatureKind::state),
       "0a 01 6b  1a 0c  42 0a  0a 08  0a 02 01 04  10 90 80 04"},
      // int64Type 1 {}, isOptional 1000
      {"optional integer", length, "0a 03 6c 65 6e  1a 05  0a 00  c0 3e 01"},
      // shapeRange 31 {sizeRanges {1, 1}, {lower 0 left out, upper -1 in ten bytes}}
      {"ranges", ranged, R"(0a 01 61  1a 20  2a 1e  0a 02 01 02  10 a0 80 04
                            fa 01 13  0a 04 08 01 10 01  0a 0b 10 ff ff ff ff ff ff ff ff ff 01)"},
      // INT32 = 131104 = a0 80 08; enumeratedShapes 21 {shapes {[2]}, {[4]}}; intDefaultValue 41
      {"enumerated with a default", enumerated, R"(0a 01 65  12 01 64  1a 19  2a 17  0a 01 02  10 a0 80 08
                                                   aa 01 0a  0a 03 0a 01 02  0a 03 0a 01 04  c8 02 07)"},
      // floatDefaultValue 51, fixed32
      {"float default", defaulted, "0a 01 66  1a 0f  2a 0d  0a 01 01  10 a0 80 04  9d 03 00 00 00 3f"},
  };
  for (const auto& test : cases) {
    // Names the case in a failure message, as the compared strings are mostly unprintable bytes.
    SCOPED_TRACE(test.name);
    EXPECT_EQ(encodeFeatureDescription(test.feature), hex(test.bytes));
  }
}

TEST(CoreMLBundleWriterTest, EncodesModelDescriptionsWithFunctionsAndMetadata) {
  ModelDescription description;
  // The input belongs to the function, and the description's own input list stays empty. The
  // function's length 20 is 3 for its name, 2 for the input's key and length, and 15 for the
  // input.
  description.functions = {{"f", {arrayFeature("x", ArrayDataType::float32, {1, 10})}, {}, {}}};
  description.defaultFunctionName = "f";
  description.metadata.author = "me";
  // A map is encoded as repeated entries with the key in field 1 and the value in field 2, here 6
  // bytes in all.
  description.metadata.userDefined = {{"k", "v"}};
  // functions 20 {name, input 2}, defaultFunctionName 21, metadata 100 {author 3, userDefined 100 {k, v}}
  EXPECT_EQ(encodeModelDescription(description), hex(std::string(R"(
      a2 01 14  0a 01 66  12 0f )") + kInputX + R"(
      aa 01 01 66
      a2 06 0d  1a 02 6d 65  a2 06 06 0a 01 6b 12 01 76)"));

  // The other shape of a description: no functions, with the features directly in it. The output
  // has an empty shape, so its array message holds the data type alone.
  ModelDescription plain;
  plain.inputs = {arrayFeature("x", ArrayDataType::float32, {1, 10})};
  plain.outputs = {arrayFeature("y", ArrayDataType::float16, {})};
  plain.states = {arrayFeature("s", ArrayDataType::float16, {1}, FeatureKind::state)};
  // input 1, output 10, state 13
  EXPECT_EQ(encodeModelDescription(plain), hex(std::string("0a 0f ") + kInputX + R"(
      52 0b  0a 01 79  1a 06  2a 04  10 90 80 04
      6a 10  0a 01 73  1a 0b  42 09  0a 07  0a 01 01  10 90 80 04)"));
}

TEST(CoreMLBundleWriterTest, WritesCoremldataBinLikeTheCompiler) {
  ModelDescription description;
  description.inputs = {arrayFeature("x", ArrayDataType::float32, {1, 10})};
  // The payload is 17 bytes: two for the input's key and length and 15 for the input itself. The
  // trailer therefore starts at 0x53 + 17 = 0x64.
  const std::string expected = hex("f6 01 00 00  05 00 00 00") + zeros(20) +  // 0x00 type, 0x04 opaque
                               hex("07 00 00 00  00 00 00 00") +              // 0x1c length of "generic"
                               hex("67 65 6e 65 72 69 63  09") + zeros(31) +  // 0x24 "generic", 0x2b version
                               hex("11 00 00 00 00 00 00 00") +               // 0x4b payload length 17
                               hex("0a 0f") + hex(kInputX) +                  // 0x53 the description
                               hex("f6 01 00 00") + zeros(12);                // 0x64 one function's trailer
  ASSERT_EQ(expected.size(), 0x74u);
  // No opaque word is passed here, so the 5 at offset 4 is the writer's default.
  EXPECT_EQ(writeCompiledModelHeader(description, 9), expected);

  // This overload takes a description that is encoded already, then the version, the number of
  // functions and the opaque word. An empty description shows that the number of trailers follows
  // the argument, not the description.
  const std::string twoFunctions = writeCompiledModelHeader("", 9, 2, 9);
  ASSERT_EQ(twoFunctions.size(), 0x53u + 32);
  EXPECT_EQ(twoFunctions.substr(4, 4), hex("09 00 00 00"));
  // An empty payload still has its eight-byte length, so the trailers follow at 0x53 as usual.
  EXPECT_EQ(twoFunctions.substr(0x4b, 8), zeros(8));
  EXPECT_EQ(twoFunctions.substr(0x53), hex("f6 01 00 00") + zeros(12) + hex("f6 01 00 00") + zeros(12));
}

// Two blobs are the smallest set that shows the alignment between records: the first has 4 bytes
// of data, and 60 zeros follow before the next record.
TEST(CoreMLBundleWriterTest, LaysOutWeightFilesOnSixtyFourByteBoundaries) {
  // fp16 1, -2 and uint3 1 2 3 4 5 (1 | 2<<3 | 3<<6 | 4<<9 | 5<<12 = 0x58d1, one bit left over).
  const WeightFileImage image =
      writeWeightFile({float16Blob({1.0f, -2.0f}), packedBlob(BlobType::uint3, 3, {1, 2, 3, 4, 5})});
  // Each record is 64 bytes: a marker, the type, the data's size, the data's offset, the padding
  // bits and a reserved area. The data's offset counts from the start of the file, so the first
  // record at 64 points to 128.
  const std::string expected =
      hex("02 00 00 00  02 00 00 00") + zeros(56) +                                        // 0: two records, version 2
      hex("ef be ad de  01 00 00 00  04 00 00 00 00 00 00 00  80 00 00 00 00 00 00 00") +  // 64: Float16, 4 at 128
      zeros(8) + zeros(32) +                                                               // no padding; reserved
      hex("00 3c 00 c0") + zeros(60) +                                                     // 128: the data
      hex("ef be ad de  0c 00 00 00  02 00 00 00 00 00 00 00  00 01 00 00 00 00 00 00") +  // 192: UInt3, 2 at 256
      hex("01 00 00 00 00 00 00 00") + zeros(32) +                                         // one padding bit
      hex("d1 58");                                                                        // 256: the data
  // 64 + 64 + 64 + 64 + 2: the last blob's data is not filled up to a boundary.
  ASSERT_EQ(expected.size(), 258u);
  EXPECT_EQ(image.bytes, expected);
  // These are the offsets of the records, which a program's BLOBFILE has to name; the data lies 64
  // bytes further on.
  EXPECT_EQ(image.offsets, (std::vector<uint64_t>{64, 192}));
  // Without blobs the header is still written, with a count of zero and the same version.
  EXPECT_EQ(writeWeightFile({}).bytes, hex("00 00 00 00  02 00 00 00") + zeros(56));
}

TEST(CoreMLBundleWriterTest, PacksBlobsLowBitsFirst) {
  struct Case {
    const char* name;
    Blob blob;
    // The number as stored in the file, so that reordering the enumeration would fail here.
    uint32_t type;
    const char* bytes;
    // The unused high bits of the last byte. Three 4-bit values take 12 of 16 bits and leave 4;
    // nine single bits leave 7; values that fill whole bytes leave 0.
    uint64_t paddingBits;
  };
  // For int4, -1 is f and goes into the low half of the first byte, 2 into the high half, giving
  // 2f; -8 then fills the low half of the next as 08. With six bits, 1 lands on bit 6 of the first
  // byte (7f) and 32 reaches bit 17, so the middle byte is zero and the last is 02.
  const std::vector<Case> cases = {
      {"int4 -1 2 -8", packedBlob(BlobType::int4, 4, {-1, 2, -8}), 8, "2f 08", 4},
      {"uint6 63 1 32", packedBlob(BlobType::uint6, 6, {63, 1, 32}), 13, "7f 00 02", 6},
      {"uint1", packedBlob(BlobType::uint1, 1, {1, 0, 1, 1, 0, 0, 0, 0, 1}), 9, "0d 01", 7},
      {"uint2 3 0 1 2", packedBlob(BlobType::uint2, 2, {3, 0, 1, 2}), 10, "93", 0},
      {"uint3 1 2 3 4 5", packedBlob(BlobType::uint3, 3, {1, 2, 3, 4, 5}), 12, "d1 58", 1},
      {"float16", float16Blob({1.0f, -2.0f, 65504.0f}), 1, "00 3c 00 c0 ff 7b", 0},
      {"float32", float32Blob({1.5f}), 2, "00 00 c0 3f", 0},
      {"int16", integerBlob(BlobType::int16, 2, {-2, 258}), 6, "fe ff 02 01", 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Type, data and padding are compared separately, because the same bytes can stand for
    // different numbers of values.
    EXPECT_EQ(test.blob.type, test.type);
    EXPECT_EQ(test.blob.data, hex(test.bytes));
    EXPECT_EQ(test.blob.paddingBits, test.paddingBits);
  }
}

TEST(CoreMLBundleWriterTest, EncodesProgramValuesAndOperations) {
  // A type with known dimensions; each dimension is encoded as its own message, after the data
  // type and the rank.
  const MilType fp16Pair = MilType::tensor(MilDataType::fp16, {2, 3});
  // The input names the state k and has no value of its own. The empty second dimension of the
  // result means its size is unknown, which is not the same as a size of zero.
  MilOperation readState{
      "read_state", {{"input", {{"k", {}}}}}, {{"s", MilType::tensor(MilDataType::fp16, {1, {}})}}, {}};
  // The tensor type is given no shape, so it is a scalar and neither a rank nor dimensions are
  // encoded.
  MilOperation constant{"const",
                        {},
                        {{"c", MilType::tensor(MilDataType::int32)}},
                        {{"name", MilValue::text("c")}, {"val", MilValue::int32(3)}}};
  // One parameter with two bindings and one with an immediate value. The bytes keep the parameters
  // in this order, "values" before "axis", so the writer does not sort them.
  MilOperation concat{"concat", {{"values", {{"a", {}}, {"b", {}}}}, {"axis", {{"", MilValue::int32(0)}}}}, {}, {}};
  struct Case {
    const char* name;
    // Encoded while the table is built, so values and operations, which have different types, can
    // share one table.
    std::string encoded;
    const char* bytes;
  };
  // In the packed int32 list the 1 takes one byte and the -1 ten, so the list is 11 bytes (0b) and
  // the lengths around it grow to 13, 15 and 17.
  const std::vector<Case> cases = {
      // type {tensorType {STRING}}, immediateValue {tensor {strings 4 {"x"}}}
      {"string", encodeMilValue(MilValue::text("x")), "12 04 0a 02 08 02  1a 07 0a 05 22 03 0a 01 78"},
      // ints 2, packed
      {"int32s", encodeMilValue(MilValue::int32s({1, -1}, {2})),
       "12 0c 0a 0a 08 17 10 01 1a 04 0a 02 08 02  1a 11 0a 0f 12 0d 0a 0b 01 ff ff ff ff ff ff ff ff ff 01"},
      // tensorType {FLOAT16, rank 2, dimensions {constant 2}, {constant 3}}, blobFileValue 5 {path, offset 64}
      {"blob", encodeMilValue(MilValue::blob(fp16Pair, "@model_path/weights/weight.bin", 64)),
       R"(12 12 0a 10 08 0a 10 02 1a 04 0a 02 08 02 1a 04 0a 02 08 03
          2a 22 0a 1e 40 6d 6f 64 65 6c 5f 70 61 74 68 2f 77 65 69 67 68 74 73 2f 77 65 69 67 68 74 2e 62 69 6e
          10 40)"},
      // an unknown dimension is unknown 2 {}
      {"read_state", encodeMilOperation(readState),
       R"(0a 0a 72 65 61 64 5f 73 74 61 74 65
          12 0e 0a 05 69 6e 70 75 74  12 05 0a 03 0a 01 6b
          1a 15 0a 01 73 12 10 0a 0e 08 0a 10 02 1a 04 0a 02 08 01 1a 02 12 00)"},
      // attributes 5 as map entries
      {"const", encodeMilOperation(constant),
       R"(0a 05 63 6f 6e 73 74
          1a 09 0a 01 63 12 04 0a 02 08 17
          2a 17 0a 04 6e 61 6d 65 12 0f 12 04 0a 02 08 02 1a 07 0a 05 22 03 0a 01 63
          2a 16 0a 03 76 61 6c 12 0f 12 04 0a 02 08 17 1a 07 0a 05 12 03 0a 01 03)"},
      // a variadic input has one binding per value; an immediate one binds value 2
      {"concat", encodeMilOperation(concat),
       R"(0a 06 63 6f 6e 63 61 74
          12 14 0a 06 76 61 6c 75 65 73 12 0a 0a 03 0a 01 61 0a 03 0a 01 62
          12 1b 0a 04 61 78 69 73 12 13 0a 11 12 0f 12 04 0a 02 08 17 1a 07 0a 05 12 03 0a 01 00)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.encoded, hex(test.bytes));
  }
}

TEST(CoreMLBundleWriterTest, EncodesProgramsAndModels) {
  MilFunction function;
  function.name = "main";
  // Appears twice in the encoded function: as its opset and as the key of the block that holds its
  // operations and outputs.
  function.opset = "CoreML8";
  // A state type wraps a tensor type, which adds one more level of nesting than an ordinary input
  // has.
  function.inputs = {{"k", MilType::state(MilDataType::fp16, {1, 4})}};
  function.outputs = {"s"};
  MilProgram program;
  // The nested lengths add up as follows: the input takes 2 + 27, the opset 2 + 7 and the block 2
  // + 14, together 54 (36). With 6 bytes for the name and 2 for the key and length, the function's
  // map entry is 62 (3e).
  program.functions = {function};
  // version 1; functions 2 {"main", {inputs 1 {k, state 5 {wrappedType 1 {tensor}}}, opset 2,
  // block_specializations 3 {"CoreML8", {outputs 2 "s"}}}}
  EXPECT_EQ(encodeMilProgram(program), hex(R"(
      08 01  12 3e  0a 04 6d 61 69 6e  12 36
      0a 1b 0a 01 6b 12 16 2a 14 0a 12 0a 10 08 0a 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 04
      12 07 43 6f 72 65 4d 4c 38
      1a 0e 0a 07 43 6f 72 65 4d 4c 38 12 03 12 01 73)"));

  // A default program still encodes its version, so field 502 is present with two bytes of
  // content. The empty description is written too, as 12 00, rather than left out.
  MilProgram empty;
  EXPECT_EQ(encodeModel(9, {}, empty), hex("08 09  12 00  b2 1f 02 08 01"));
  // neuralNetwork 500 {layers 1 {name "relu", input "x", output "y"}}
  EXPECT_EQ(encodeNeuralNetworkModel(4, {}), hex("08 04  12 00  a2 1f 0e 0a 0c 0a 04 72 65 6c 75 12 01 78 1a 01 79"));
}

// Covers the variants a schema has to tell apart: an array with a flexible dimension, an optional
// integer, an output without a shape and a state. Several tests below use it, and the expected
// JSON spells out its values, so a change here has to be made there too.
ModelDescription flexibleDescription() {
  ModelDescription description;
  description.inputs = {arrayFeature("x", ArrayDataType::float32, {1, 1})};
  // The first dimension can only be 1 and the second runs from 1 to 3000, which is why the schema
  // shows "1 × 1...3000".
  description.inputs[0].array.shapeRange = {{1, 1}, {1, 3000}};
  FeatureDescription length;
  // No array part is filled in, so the JSON entry for it has neither a data type nor a shape.
  length.name = "length";
  length.kind = FeatureKind::int64;
  length.isOptional = true;
  description.inputs.push_back(length);
  description.outputs = {arrayFeature("y", ArrayDataType::float16, {})};
  description.states = {arrayFeature("cache", ArrayDataType::float16, {1, 4}, FeatureKind::state)};
  description.metadata.userDefined = {{"source", "fixture"}};
  return description;
}

TEST(CoreMLBundleWriterTest, WritesMetadataJsonWithNumbersAsText) {
  MetadataOptions options;
  // These counts stay numbers in the JSON, unlike the version and the flags, which are written as
  // text.
  options.histogram = {{"Ios18.readState", 1}, {"Ios18.add", 2}};
  options.storagePrecision = "Float16";
  // Compared after parsing, so the order of keys and the white space in the written text do not
  // matter.
  const auto written = nlohmann::json::parse(writeMetadataJson(flexibleDescription(), options));
  const auto inputs = R"json([
    {"hasShapeFlexibility": "1", "isOptional": "0", "dataType": "Float32",
     "formattedType": "MultiArray (Float32 1 × 1)", "shape": "[1, 1]", "type": "MultiArray",
     "shapeRange": "[[1, 1], [1, 3000]]", "shapeFlexibility": "1 × 1...3000", "shortDescription": "", "name": "x"},
    {"hasShapeFlexibility": "0", "isOptional": "1", "formattedType": "Int64", "type": "Int64",
     "shortDescription": "", "name": "length"}
  ])json"_json;
  // An empty shape is written as "[]", and the formatted type then shows the data type alone.
  const auto outputs = R"json([
    {"hasShapeFlexibility": "0", "isOptional": "0", "dataType": "Float16", "formattedType": "MultiArray (Float16)",
     "shape": "[]", "type": "MultiArray", "shortDescription": "", "name": "y"}
  ])json"_json;
  // The state differs from an array in its type and formatted type; the other keys are the same as
  // for an output.
  const auto states = R"json([
    {"hasShapeFlexibility": "0", "isOptional": "0", "dataType": "Float16", "formattedType": "State (Float16 1 × 4)",
     "shape": "[1, 4]", "type": "State", "shortDescription": "", "name": "cache"}
  ])json"_json;
  ASSERT_TRUE(written.is_array());
  // The top level is an array even for a single model, and the accesses below depend on its one
  // element.
  ASSERT_EQ(written.size(), 1u);
  const auto& model = written[0];
  EXPECT_EQ(model["modelType"]["name"], "MLModelType_mlProgram");
  EXPECT_EQ(model["specificationVersion"], "9");
  EXPECT_EQ(model["storagePrecision"], "Float16");
  EXPECT_EQ(model["inputSchema"], inputs);
  EXPECT_EQ(model["outputSchema"], outputs);
  EXPECT_EQ(model["stateSchema"], states);
  EXPECT_EQ(model["mlProgramOperationTypeHistogram"], R"json({"Ios18.readState": 1, "Ios18.add": 2})json"_json);
  EXPECT_EQ(model["userDefinedMetadata"], R"json({"source": "fixture"})json"_json);
  // A single function is listed too.
  EXPECT_EQ(model["defaultFunctionName"], "main");
  ASSERT_EQ(model["functions"].size(), 1u);
  // The description lists no functions, so the writer makes up one entry called "main" from the
  // top-level features.
  EXPECT_EQ(model["functions"][0]["name"], "main");
  EXPECT_EQ(model["functions"][0]["inputSchema"], inputs);
  EXPECT_EQ(model["functions"][0]["stateSchema"], states);

  // Here the features stand only in the functions, and the default is the second one, so taking
  // the first would be noticed.
  ModelDescription multifunction;
  multifunction.functions = {{"a", {arrayFeature("p", ArrayDataType::int32, {2})}, {}, {}},
                             {"b", {arrayFeature("q", ArrayDataType::float64, {3})}, {}, {}}};
  multifunction.defaultFunctionName = "b";
  // The element is copied out by value: the parsed document is a temporary, and a reference into
  // it would outlive it.
  const auto listed = nlohmann::json::parse(writeMetadataJson(multifunction))[0];
  EXPECT_EQ(listed["defaultFunctionName"], "b");
  // The top-level schema repeats that of the default function b, whose input is q.
  EXPECT_EQ(listed["inputSchema"][0]["name"], "q");
  // A float64 array is called "Double" here, not "Float64".
  EXPECT_EQ(listed["inputSchema"][0]["dataType"], "Double");
  EXPECT_EQ(listed["functions"][0]["inputSchema"][0]["dataType"], "Int32");
  EXPECT_EQ(listed["functions"][1]["name"], "b");
}

TEST(CoreMLBundleWriterTest, WritesCompiledBundleFolders) {
  TemporaryDirectory folder;
  const fs::path bundle = folder.path() / "Model.mlmodelc";
  CompiledBundleContents contents;
  contents.modelMil = "program(1.3)\n{\n}";
  contents.description = flexibleDescription();
  contents.weightFiles = {{"weights/weight.bin", writeWeightFile({float32Blob({1})}).bytes}};
  writeCompiledBundle(bundle, contents);
  EXPECT_EQ(fileText(bundle / "model.mil"), contents.modelMil);
  // The same bytes as a direct call with version 9, so the folder writer passes on its default
  // version and compiler word unchanged.
  EXPECT_EQ(fileText(bundle / "coremldata.bin"), writeCompiledModelHeader(contents.description, 9));
  // 64 bytes of file header, 64 of record and 4 for the single float.
  EXPECT_EQ(fileText(bundle / "weights" / "weight.bin").size(), 132u);
  EXPECT_TRUE(fs::is_regular_file(bundle / "analytics" / "coremldata.bin"));
  EXPECT_EQ(nlohmann::json::parse(fileText(bundle / "metadata.json"))[0]["inputSchema"][0]["name"], "x");

  const fs::path bare = folder.path() / "Bare.mlmodelc";
  // The same contents are reused, so anything not changed here carries over from the first bundle.
  contents.writeMetadata = false;
  // The writer copies the bytes as given and does not require them to form a weight file; the name
  // may be any path inside the bundle.
  contents.weightFiles = {{"weights/0-weight.bin", "x"}};
  contents.compilerWord = 9;
  writeCompiledBundle(bare, contents);
  EXPECT_FALSE(fs::exists(bare / "metadata.json"));
  EXPECT_EQ(fileText(bare / "weights" / "0-weight.bin"), "x");
  // The compiler word lies at bytes 4 to 7 of the header, after the model type.
  EXPECT_EQ(fileText(bare / "coremldata.bin").substr(4, 4), hex("09 00 00 00"));
}

TEST(CoreMLBundleWriterTest, WritesPackagesWithAManifest) {
  TemporaryDirectory folder;
  const fs::path package = folder.path() / "Model.mlpackage";
  PackageContents contents;
  contents.description = flexibleDescription();
  // A single default function is enough, as the model file is compared with the encoder's output
  // and not with written-out bytes.
  contents.program.functions = {MilFunction{}};
  contents.weights = writeWeightFile({float16Blob({1, 2})}).bytes;
  writePackage(package, contents);

  const auto manifest = nlohmann::json::parse(fileText(package / "Manifest.json"));
  // The identifier is both the value of rootModelIdentifier and the key of the model's entry; that
  // link is how the model is found in the manifest.
  const std::string root(kPackageModelIdentifier);
  EXPECT_EQ(manifest["fileFormatVersion"], "1.0.0");
  EXPECT_EQ(manifest["rootModelIdentifier"], root);
  EXPECT_EQ(manifest["itemInfoEntries"][root], R"({"author": "com.apple.CoreML",
    "description": "CoreML Model Specification", "name": "model.mlmodel",
    "path": "com.apple.CoreML/model.mlmodel"})"_json);
  // The entry names the folder, not the weight file inside it. Like the model's path, it starts at
  // Data.
  EXPECT_EQ(manifest["itemInfoEntries"][std::string(kPackageWeightsIdentifier)]["path"], "com.apple.CoreML/weights");
  const fs::path data = package / "Data" / "com.apple.CoreML";
  EXPECT_EQ(fileText(data / "model.mlmodel"), encodeModel(9, contents.description, contents.program));
  EXPECT_EQ(fileText(data / "weights" / "weight.bin"), contents.weights);

  const fs::path network = folder.path() / "Network.mlpackage";
  // Once set, these bytes are written as the model file, although the contents still hold a
  // program.
  contents.modelBytes = encodeNeuralNetworkModel(4, contents.description);
  // Empty weights mean no weights folder and no entry in the manifest, which leaves the model as
  // its only item.
  contents.weights.clear();
  writePackage(network, contents);
  EXPECT_EQ(fileText(network / "Data" / "com.apple.CoreML" / "model.mlmodel"), *contents.modelBytes);
  EXPECT_FALSE(fs::exists(network / "Data" / "com.apple.CoreML" / "weights"));
  EXPECT_EQ(nlohmann::json::parse(fileText(network / "Manifest.json"))["itemInfoEntries"].size(), 1u);
}

// Only the outline of the older format is checked: which files exist, that the JSON ones parse,
// and the marks that set it apart from an ML program.
TEST(CoreMLBundleWriterTest, WritesNeuralNetworkBundles) {
  TemporaryDirectory folder;
  const fs::path bundle = folder.path() / "Old.mlmodelc";
  writeNeuralNetworkBundle(bundle, flexibleDescription());
  const auto net = nlohmann::json::parse(fileText(bundle / "model.espresso.net"));
  EXPECT_EQ(net["layers"][0]["type"], "activation");
  EXPECT_TRUE(nlohmann::json::parse(fileText(bundle / "model.espresso.shape")).contains("layer_shapes"));
  // One (key, size) pair, then four floats.
  EXPECT_EQ(fileText(bundle / "model.espresso.weights"),
            hex(R"(01 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  10 00 00 00 00 00 00 00
                   00 00 80 3f 00 00 00 40 00 00 40 40 00 00 80 40)"));
  // f4 01 is 244 + 256 = 500, where a compiled ML program has 502. This number sets the two
  // headers apart.
  EXPECT_EQ(fileText(bundle / "coremldata.bin").substr(0, 4), hex("f4 01 00 00"));
  EXPECT_TRUE(fs::is_regular_file(bundle / "model" / "coremldata.bin"));
  EXPECT_TRUE(fs::is_regular_file(bundle / "neural_network_optionals" / "coremldata.bin"));
  const auto metadata = nlohmann::json::parse(fileText(bundle / "metadata.json"))[0];
  EXPECT_EQ(metadata["modelType"]["name"], "MLModelType_neuralNetwork");
  // The histogram belongs to ML programs, so its key must be missing altogether, not present and
  // empty.
  EXPECT_FALSE(metadata.contains("mlProgramOperationTypeHistogram"));
}

}  // namespace
}  // namespace sonmark::testing::bundle
