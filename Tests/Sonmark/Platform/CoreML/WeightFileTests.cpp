/*
 * These tests lay out a weight file byte by byte, open it as a WeightFile and compare its records,
 * its data and the text of its errors with values worked out by hand. kSmallFile describes one
 * valid file; image() turns it into bytes and can overwrite single fields, so a malformed case
 * differs from the valid file in one place. The fixture then writes those bytes to a temporary
 * folder and opens them. The packing and widening tests need no file: they pass short byte spans
 * straight to the unpacking and conversion functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/WeightFile.h"
#include "Support/ExpectError.h"
#include "Support/TestEnvironment.h"

namespace sonmark::coreml {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// A little-endian field of a hand-laid-out file.
struct Field {
  // Counted from the start of the file, not from the record the field belongs to.
  std::size_t offset;
  uint64_t value;
  int width;
};

// Writes the low byte first by shifting, so the result does not depend on the byte order of the
// host: {256, 0x3C00, 2} puts 00 at 256 and 3C at 257. The width may be at most 8, the bytes of
// the value, and the image must already reach past the field, since indexing does not grow the
// string.
void place(std::string& image, const Field& field) {
  for (int i = 0; i < field.width; ++i) image[field.offset + i] = static_cast<char>(field.value >> (8 * i) & 0xFF);
}

// Three records, every offset worked out by hand:
//   0   header: 3 records, version 2
//   64  record: Float32, 8 bytes at 128               128  1.5, -2
//   192 record: Float16, 6 bytes at 256, the padding   256  1, -0.5, 65504
//       and reserved fields holding garbage, as files
//       written before the sub-byte types may
//   320 record: Int4, 2 bytes at 384, 4 padding bits   384  -1, 7, -8 (nibbles f 7 8 0)
// The file ends after the last data, at 386.
// clang-format off
const std::vector<Field> kSmallFile = {
    {0, 3, 4},          {4, 2, 4},
    {64, 0xDEADBEEF, 4}, {68, 2, 4},          {72, 8, 8},     {80, 128, 8},
    {128, 0x3FC00000, 4}, {132, 0xC0000000, 4},
    {192, 0xDEADBEEF, 4}, {196, 1, 4},         {200, 6, 8},    {208, 256, 8}, {216, 0x1234, 8}, {224, 0xFFFF, 8},
    {256, 0x3C00, 2},    {258, 0xB800, 2},    {260, 0x7BFF, 2},
    {320, 0xDEADBEEF, 4}, {324, 8, 4},         {328, 2, 8},    {336, 384, 8}, {344, 4, 8},
    {384, 0x087F, 2},
};
// clang-format on
constexpr std::size_t kSmallFileSize = 386;

// Builds a file of exactly the given size. Bytes that no field names stay zero, which is how the
// first record gets its 0 padding bits at offset 88.
std::string image(const std::vector<Field>& fields, std::size_t size, std::initializer_list<Field> changes = {}) {
  std::string bytes(size, '\0');
  for (const auto& field : fields) {
    // A field that does not fit whole is left out, so a size of 10 keeps just the count and
    // version at 0 and 4. This lets one table serve for truncated files too.
    if (field.offset + field.width <= size) place(bytes, field);
  }
  // Changes go in last so that they win over the table. They are not checked against the size, so
  // a case must keep them inside the file.
  for (const auto& change : changes) place(bytes, change);
  return bytes;
}

class WeightFileTest : public ::testing::Test {
 protected:
  // The name is the same on each call and the old contents are truncated, so a test that loops
  // over cases sees just the bytes of the current one.
  fs::path write(const std::string& bytes) {
    const fs::path file = folder.path() / "weight.bin";
    // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
    // flushed and the file closed before the path is handed out.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return file;
  }

  // The second argument is the name that error messages start with. It differs from the real path
  // in the temporary folder, which keeps the expected texts the same on every run.
  WeightFile open(const std::string& bytes) { return WeightFile(write(bytes), "weights/weight.bin"); }

  // GoogleTest builds a new fixture for each test, so no test sees another's files, and the folder
  // outlives a WeightFile that is local to the test body.
  testing::TemporaryDirectory folder;
};

TEST_F(WeightFileTest, WalksTheRecordsAndGivesTheirData) {
  const WeightFile weights = open(image(kSmallFile, kSmallFileSize));
  EXPECT_EQ(weights.size(), kSmallFileSize);
  // In file order: offset of the record, data type, offset of the data, size in bytes, padding
  // bits. The first number is the key that record() and data() take.
  const std::vector<WeightRecord> expected = {
      {64, DataType::float32, 128, 8, 0},
      {192, DataType::float16, 256, 6, 0},  // the garbage in its padding field is not read
      {320, DataType::int4, 384, 2, 4},
  };
  EXPECT_EQ(weights.records(), expected);
  // Stops the test here on null, because the next line dereferences the result.
  ASSERT_NE(weights.record(192), nullptr);
  EXPECT_EQ(weights.record(192)->dataOffset, 256u);
  // 128 is where the first record's data starts. Lookup goes by the offset of the record itself,
  // so an offset that merely lies in the file finds nothing.
  EXPECT_EQ(weights.record(128), nullptr);

  EXPECT_EQ(widenToFloat(weights.data(64, DataType::float32, 2), DataType::float32, 2), (std::vector<float>{1.5f, -2}));
  EXPECT_EQ(widenToFloat(weights.data(192, DataType::float16, 3), DataType::float16, 3),
            (std::vector<float>{1, -0.5f, 65504}));
  // Three 4-bit elements take 12 bits, so 2 bytes with 4 bits unused, which matches both the size
  // and the padding the record states.
  const auto nibbles = weights.data(320, DataType::int4, 3);
  EXPECT_EQ(nibbles.size(), 2u);
  EXPECT_EQ(unpackSigned(nibbles, 4, 3), (std::vector<int8_t>{-1, 7, -8}));
}

TEST_F(WeightFileTest, AnEmptyStorageHoldsNoRecords) {
  // The header alone, with a count of zero and version 2: a file of exactly 64 bytes is long
  // enough, and zero records is a valid count.
  const WeightFile weights = open(image({{4, 2, 4}}, 64));
  EXPECT_TRUE(weights.records().empty());
}

// Each case must fail on opening, before any data is asked for. The messages also pin which check
// catches the fault, so a change in the order of checks can show up here.
TEST_F(WeightFileTest, RefusesMalformedFilesWithTheirCause) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::string prefix = "weights/weight.bin: ";
  // Some numbers are derived. After the 64-byte header, 386 bytes leave room for (386 - 64) / 64 =
  // 5 records. A count of 4 passes that bound, but the third record's data ends at 386, which
  // rounds up to 448 for the fourth. The size 0xFFFFFFFFFFFFFFC0 is 2^64 - 64: added to 128 it
  // wraps to 64, which would look like an end inside the file, so the range must be checked
  // without that sum.
  const std::vector<Case> cases = {
      {"empty", "", "the file of 0 bytes is shorter than its 64-byte header"},
      {"shorter than the header", image(kSmallFile, 10), "the file of 10 bytes is shorter than its 64-byte header"},
      {"old Espresso storage", image(kSmallFile, kSmallFileSize, {{4, 1, 4}}),
       "storage version 1 is the old Espresso blob storage; ML program weights are version 2"},
      {"unknown version", image(kSmallFile, kSmallFileSize, {{4, 3, 4}}), "storage version 3, expected 2"},
      {"count larger than the file", image(kSmallFile, kSmallFileSize, {{0, 0xFFFFFFFF, 4}}),
       "the header counts 4294967295 records, but the file of 386 bytes has room for at most 5"},
      {"a record past the end", image(kSmallFile, kSmallFileSize, {{0, 4, 4}}),
       "record 4 of 4 at offset 448 runs past the end of the file of 386 bytes"},
      {"wrong sentinel", image(kSmallFile, kSmallFileSize, {{192, 0, 4}}),
       "the record at offset 192 has sentinel 0x00000000, expected 0xdeadbeef"},
      {"byte-swapped sentinel", image(kSmallFile, kSmallFileSize, {{64, 0xEFBEADDE, 4}}),
       "the record at offset 64 has sentinel 0xefbeadde, expected 0xdeadbeef"},
      {"no data type", image(kSmallFile, kSmallFileSize, {{68, 0, 4}}),
       "the record at offset 64 has data type 0, which is no blob data type"},
      {"unknown data type", image(kSmallFile, kSmallFileSize, {{324, 18, 4}}),
       "the record at offset 320 has data type 18, which is no blob data type"},
      {"data offset not aligned", image(kSmallFile, kSmallFileSize, {{80, 130, 8}}),
       "the record at offset 64 places its data at offset 130, which is not a multiple of 64"},
      {"data over the record", image(kSmallFile, kSmallFileSize, {{80, 64, 8}}),
       "the record at offset 64 places its data at offset 64, inside or before the record itself"},
      {"data before the record", image(kSmallFile, kSmallFileSize, {{208, 128, 8}}),
       "the record at offset 192 places its data at offset 128, inside or before the record itself"},
      {"data offset past the end", image(kSmallFile, kSmallFileSize, {{336, 1024, 8}}),
       "the record at offset 320 has 2 bytes of data at offset 1024, past the end of the file of 386 bytes"},
      {"data running past the end", image(kSmallFile, kSmallFileSize, {{328, 3, 8}}),
       "the record at offset 320 has 3 bytes of data at offset 384, past the end of the file of 386 bytes"},
      {"a size that would wrap around", image(kSmallFile, kSmallFileSize, {{72, 0xFFFFFFFFFFFFFFC0, 8}}),
       "the record at offset 64 has 18446744073709551552 bytes of data at offset 128, past the end of the file of "
       "386 bytes"},
      {"whole bytes of padding", image(kSmallFile, kSmallFileSize, {{344, 8, 8}}),
       "the record at offset 320 has 8 padding bits, expected fewer than 8"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Writing and opening both happen inside the lambda, and the WeightFile is discarded: the
    // constructor alone has to throw.
    testing::expectError<BundleError>([&] { open(test.bytes); }, prefix + test.error);
  }
}

// The file is valid here and opened once; what is wrong is the request. Offset, type and element
// count must each agree with the record, and a tensor smaller than the record is refused just like
// a larger one.
TEST_F(WeightFileTest, ChecksEachReadAgainstTheTensor) {
  const WeightFile weights = open(image(kSmallFile, kSmallFileSize));
  struct Case {
    const char* name;
    uint64_t offset;
    DataType type;
    int64_t count;
    std::string error;
  };
  // The sub-byte cases need two checks. Five int4 elements take 20 bits, so 3 bytes against the 2
  // stored. Four take 16 bits and fit the 2 bytes exactly, so the byte size alone would pass; the
  // record's 4 padding bits show that it holds three. The last case puts the cap at 4294967296
  // elements, itself allowed by the wording of the constant.
  const std::vector<Case> cases = {
      {"offset of the data", 128, DataType::float32, 2,
       "offset 128 is the data of the record at offset 64; a BLOBFILE offset names the record"},
      {"offset of nothing", 100, DataType::float32, 2, "no record stands at offset 100"},
      {"offset past the end", 4096, DataType::float32, 2,
       "no record stands at offset 4096, past the end of the file of 386 bytes"},
      {"other data type", 64, DataType::float16, 4, "the record at offset 64 holds fp32 data, but the tensor is fp16"},
      {"signedness differs", 320, DataType::uint4, 3,
       "the record at offset 320 holds int4 data, but the tensor is uint4"},
      {"fewer elements", 64, DataType::float32, 1,
       "the record at offset 64 holds 8 bytes, but a tensor of 1 fp32 element takes 4"},
      {"more elements", 192, DataType::float16, 4,
       "the record at offset 192 holds 6 bytes, but a tensor of 4 fp16 elements takes 8"},
      {"sub-byte count beyond the bytes", 320, DataType::int4, 5,
       "the record at offset 320 holds 2 bytes, but a tensor of 5 int4 elements takes 3"},
      {"sub-byte count within the padding", 320, DataType::int4, 4,
       "the record at offset 320 has 4 padding bits, but a tensor of 4 int4 elements leaves 0 of its 16 bits unused"},
      {"negative count", 64, DataType::float32, -1, "the record at offset 64 cannot fill a tensor of -1 elements"},
      {"count above the cap", 64, DataType::float32, kMaximumTensorElements + 1,
       "the record at offset 64 cannot fill a tensor of 4294967297 elements"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    testing::expectError<BundleError>([&] { weights.data(test.offset, test.type, test.count); },
                                      "weights/weight.bin: " + test.error);
  }
}

// The failure to open a file arrives as the same error type as a malformed one, with the given
// name in front and the real path behind it, so callers need to catch one type.
TEST_F(WeightFileTest, AFileThatCannotBeOpenedIsABundleError) {
  const fs::path absent = folder.path() / "absent.bin";
  testing::expectError<BundleError>([&] { WeightFile(absent, "weights/weight.bin"); },
                                    "weights/weight.bin: File not found: " + absent.string());
  // The folder exists, so this is a different cause from the absent file above.
  testing::expectError<BundleError>([&] { WeightFile(folder.path(), "weights/weight.bin"); },
                                    "weights/weight.bin: Not a regular file: " + folder.path().string());
}

// Elements follow each other without gaps, starting at the lowest bit of byte 0, and may cross
// from one byte into the next.
TEST(WeightPackingTest, UnpacksElementsLowBitsFirst) {
  struct Case {
    const char* name;
    int bits;
    Bytes packed;
    std::vector<uint8_t> values;
  };
  // Read the packed bytes as one little-endian number and cut it from the low end: 0x93 is 10 01
  // 00 11 in binary, which gives 3, 0, 1, 2 from right to left.
  const std::vector<Case> cases = {
      {"1 bit: 1 0 1 1 0 0 0 0 | 1", 1, {0x0D, 0x01}, {1, 0, 1, 1, 0, 0, 0, 0, 1}},
      {"2 bits: 3 0 1 2", 2, {0x93}, {3, 0, 1, 2}},
      // 1 | 2<<3 | 3<<6 | 4<<9 | 5<<12 = 0x58d1; the third element straddles the bytes.
      {"3 bits: 1 2 3 4 5", 3, {0xD1, 0x58}, {1, 2, 3, 4, 5}},
      // 5 | 6<<6 = 0x185: the low two bits of 6 (10) end byte 0, its high bit starts byte 1.
      {"3 bits straddling: 5 0 6", 3, {0x85, 0x01}, {5, 0, 6}},
      {"3 bits all ones", 3, {0xFF, 0x01}, {7, 7, 7}},
      {"4 bits: low nibble first", 4, {0x21, 0x43}, {1, 2, 3, 4}},
      // 63 | 1<<6 | 32<<12 = 0x2007f.
      {"6 bits: 63 1 32", 6, {0x7F, 0x00, 0x02}, {63, 1, 32}},
      // 1 | 2<<6 | 3<<12 | 4<<18 = 0x103081: four elements fill three bytes exactly.
      {"6 bits: 1 2 3 4", 6, {0x81, 0x30, 0x10}, {1, 2, 3, 4}},
      {"8 bits", 8, {0xFF, 0x00}, {255, 0}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The count comes from the expected values because the bytes alone do not fix it: five 3-bit
    // elements use 15 of 16 bits, and the bit left over must not become part of an element.
    EXPECT_EQ(unpackUnsigned(test.packed, test.bits, static_cast<int64_t>(test.values.size())), test.values);
  }
}

// An element with its top bit set stands for its value minus 2^bits. In 0x98 the low nibble 8
// comes first and gives 8 - 16 = -8, then 9 gives 9 - 16 = -7.
TEST(WeightPackingTest, SignedElementsAreTwosComplement) {
  EXPECT_EQ(unpackSigned(Bytes{0x7F, 0x08}, 4, 3), (std::vector<int8_t>{-1, 7, -8}));
  EXPECT_EQ(unpackSigned(Bytes{0x98}, 4, 2), (std::vector<int8_t>{-8, -7}));
  EXPECT_EQ(unpackSigned(Bytes{0x80, 0x7F}, 8, 2), (std::vector<int8_t>{-128, 127}));
}

TEST(WeightPackingTest, RefusesToReadPastThePackedBytes) {
  const Bytes one{0xD1};
  // Three elements of 3 bits need 9 bits, one more than the byte has, so the check must count bits
  // or round up to whole bytes; rounding down would let this through.
  testing::expectError<BundleError>([&] { unpackUnsigned(one, 3, 3); },
                                    "packed data of 1 byte does not hold 3 elements of 3 bits");
  testing::expectError<BundleError>([&] { unpackSigned(one, 4, 3); },
                                    "packed data of 1 byte does not hold 3 elements of 4 bits");
  testing::expectError<BundleError>([&] { unpackUnsigned(one, 1, -1); },
                                    "packed data of 1 byte does not hold -1 elements of 1 bit");
  // The width is refused even with no elements to read, so the check does not depend on the count.
  testing::expectError<BundleError>([&] { unpackUnsigned(one, 9, 0); }, "elements of 9 bits cannot be unpacked");
  // No bytes are enough for no elements; this is a valid call with an empty result.
  EXPECT_TRUE(unpackUnsigned({}, 3, 0).empty());
}

struct Widening {
  const char* name;
  // The raw encoding in the low 8 or 16 bits, with the rest zero.
  uint32_t bits;
  float value;  // NaN: any NaN
};

// Runs one conversion over a table of encodings. The converter is a plain function pointer, so the
// lambdas passed in must not capture anything.
void expectWidening(const std::vector<Widening>& cases, float (*widen)(uint32_t)) {
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const float value = widen(test.bits);
    // NaN is unequal even to itself, so EXPECT_EQ could not pass for it. Neither its sign nor its
    // payload is compared.
    if (std::isnan(test.value)) {
      EXPECT_TRUE(std::isnan(value)) << value;
    } else {
      EXPECT_EQ(value, test.value);
      // Zero and negative zero compare equal, so the line above would miss a lost sign.
      EXPECT_EQ(std::signbit(value), std::signbit(test.value));
    }
  }
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Expected values follow from 5 exponent bits with bias 15 and 10 fraction bits. 0x3555 has
// exponent 13 and fraction 341: 2^-2 * (1 + 341/1024) = 0.333251953125. Subnormals count in steps
// of 2^-24, so the largest, 1023 steps, lies one step below the smallest normal, 2^-14. All of
// them are exact as float, hence the comparison without a tolerance.
TEST(WeightWideningTest, Float16) {
  expectWidening(
      {
          {"zero", 0x0000, 0.0f},
          {"negative zero", 0x8000, -0.0f},
          {"one", 0x3C00, 1.0f},
          {"minus two", 0xC000, -2.0f},
          {"a third", 0x3555, 0.333251953125f},
          {"largest", 0x7BFF, 65504.0f},
          {"smallest subnormal", 0x0001, std::ldexp(1.0f, -24)},
          {"largest subnormal", 0x03FF, std::ldexp(1023.0f, -24)},
          {"smallest normal", 0x0400, std::ldexp(1.0f, -14)},
          {"infinity", 0x7C00, kInfinity},
          {"minus infinity", 0xFC00, -kInfinity},
          {"NaN", 0x7E00, kNaN},
          {"signalling NaN", 0x7C01, kNaN},
      },
      [](uint32_t bits) {
        // Low byte first, as in the file: 0x3C00 becomes 00 3C. This goes through widenToFloat
        // with a single element, so it covers the byte order as well as the conversion.
        const Bytes bytes{static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8)};
        return widenToFloat(bytes, DataType::float16, 1)[0];
      });
}

// The encoding is the upper half of a float32, so 0x3F80 stands for 0x3F800000, which is 1. The
// smallest subnormal is 2^-126 * 2^-7 = 2^-133, and it must not be flushed to zero.
TEST(WeightWideningTest, BFloat16) {
  expectWidening(
      {
          {"one", 0x3F80, 1.0f},
          {"minus three", 0xC040, -3.0f},
          {"negative zero", 0x8000, -0.0f},
          {"smallest subnormal", 0x0001, std::ldexp(1.0f, -133)},
          {"largest", 0x7F7F, std::ldexp(255.0f, 120)},
          {"infinity", 0x7F80, kInfinity},
          {"minus infinity", 0xFF80, -kInfinity},
          {"NaN", 0x7FC0, kNaN},
      },
      [](uint32_t bits) { return bfloat16ToFloat(static_cast<uint16_t>(bits)); });
}

// The top exponent still encodes numbers: 0x78 is 2^8 = 256 and 0x7E is 2^8 * (1 + 6/8) = 448.
// Just the all-ones pattern, with either sign, is NaN, so the usual rule that a full exponent
// means infinity or NaN would be wrong here.
TEST(WeightWideningTest, Float8E4M3FNHasNoInfinity) {
  expectWidening(
      {
          {"zero", 0x00, 0.0f},
          {"negative zero", 0x80, -0.0f},
          {"one", 0x38, 1.0f},
          {"one and a half", 0x3C, 1.5f},
          {"smallest subnormal", 0x01, std::ldexp(1.0f, -9)},
          {"largest subnormal", 0x07, std::ldexp(7.0f, -9)},
          {"smallest normal", 0x08, std::ldexp(1.0f, -6)},
          {"top exponent is finite", 0x78, 256.0f},
          {"largest", 0x7E, 448.0f},
          {"most negative", 0xFE, -448.0f},
          {"NaN", 0x7F, kNaN},
          {"negative NaN", 0xFF, kNaN},
      },
      [](uint32_t bits) { return float8E4M3FNToFloat(static_cast<uint8_t>(bits)); });
}

// Unlike the format above, a full exponent is special here: 0x7C is infinity and a nonzero
// fraction makes it NaN. The largest number is therefore 0x7B, 2^15 * 1.75 = 57344.
TEST(WeightWideningTest, Float8E5M2) {
  expectWidening(
      {
          {"one", 0x3C, 1.0f},
          {"minus two", 0xC0, -2.0f},
          {"smallest subnormal", 0x01, std::ldexp(1.0f, -16)},
          {"largest subnormal", 0x03, std::ldexp(3.0f, -16)},
          {"smallest normal", 0x04, std::ldexp(1.0f, -14)},
          {"largest", 0x7B, 57344.0f},
          {"infinity", 0x7C, kInfinity},
          {"minus infinity", 0xFC, -kInfinity},
          {"NaN", 0x7D, kNaN},
          {"other NaN", 0x7E, kNaN},
      },
      [](uint32_t bits) { return float8E5M2ToFloat(static_cast<uint8_t>(bits)); });
}

// Covers spans of more than one element, where a wrong stride or byte order shows: 00 00 C0 3F is
// 0x3FC00000, which is 1.5.
TEST(WeightWideningTest, WidensWholeSpansLittleEndian) {
  EXPECT_EQ(widenToFloat(Bytes{0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0}, DataType::float32, 2),
            (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(widenToFloat(Bytes{0x80, 0x3F, 0x40, 0xC0}, DataType::bfloat16, 2), (std::vector<float>{1.0f, -3.0f}));
  EXPECT_EQ(widenToFloat(Bytes{0x38, 0x7E}, DataType::float8e4m3fn, 2), (std::vector<float>{1.0f, 448.0f}));
  EXPECT_EQ(widenToFloat(Bytes{0x3C, 0xC0}, DataType::float8e5m2, 2), (std::vector<float>{1.0f, -2.0f}));
  testing::expectError<BundleError>([] { widenToFloat(Bytes{0x00}, DataType::float16, 1); },
                                    "fp16 data of 1 byte does not hold 1 element");
  const Bytes three{0x00, 0x00, 0x80};
  testing::expectError<BundleError>([&] { widenToFloat(three, DataType::float32, 1); },
                                    "fp32 data of 3 bytes does not hold 1 element");
  // One byte would hold one int8 element, so it is the type that is refused here, not the size.
  testing::expectError<BundleError>([] { widenToFloat(Bytes{0x00}, DataType::int8, 1); },
                                    "int8 data cannot be widened to fp32");
}

// Bits times count, rounded up to bytes: 3 * 5 = 15 bits take 2 bytes, 6 * 4 = 24 take exactly 3,
// and 1 * 9 take 2.
TEST(WeightWideningTest, PackedSizesRoundUpToWholeBytes) {
  EXPECT_EQ(packedSize(DataType::uint3, 5), 2u);
  EXPECT_EQ(packedSize(DataType::uint6, 4), 3u);
  EXPECT_EQ(packedSize(DataType::uint1, 9), 2u);
  EXPECT_EQ(packedSize(DataType::float32, 3), 12u);
  EXPECT_EQ(packedSize(DataType::float16, 0), 0u);
}

}  // namespace
}  // namespace sonmark::coreml
