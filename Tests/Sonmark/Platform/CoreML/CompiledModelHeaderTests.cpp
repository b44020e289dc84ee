/*
 * Checks the reader of coremldata.bin against bytes written out by hand: a fixed 83-byte header, a
 * protobuf description of the length the header gives, and a 16-byte trailer for each function.
 * The parts are separate hex constants that the helpers join, so a test can swap the description
 * or the number of trailers. The malformed cases patch or cut the valid file at fixed offsets, so
 * a change in the length of a constant shifts the offsets and messages they expect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HexBytes.h"
#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/CompiledModelHeader.h"
#include "Support/ExpectError.h"

namespace sonmark::coreml {
namespace {

using testing::hexBytes;

// coremldata.bin of a one-function program, byte by byte.
constexpr const char* kHeader = R"(
  f6 01 00 00                              // 0x00 model type 502
  09 00 00 00                              // 0x04 opaque word
  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00   // 0x08 zeros
  07 00 00 00                              // 0x1c length of the string
  00 00 00 00                              // 0x20 zeros
  67 65 6e 65 72 69 63                     // 0x24 "generic"
  08                                       // 0x2b specification version
  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00   // 0x2c zeros (31)
  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
  2b 00 00 00 00 00 00 00                  // 0x4b description length 43
)";

// The lengths nest, so adding a byte means correcting each length around it. The array takes 4 + 4
// + 10 = 18 bytes, the type 2 + 18 + 3 = 23, the input 3 + 2 + 23 = 28. With their two-byte
// prefixes the input and output take 30 + 13 = 43, the length stored at 0x4b.
constexpr const char* kDescription = R"(
  0a 1c                                    // 0x53 input (28)
    0a 01 78                               //   name "x"
    1a 17                                  //   type (23)
      2a 12                                //     multiArrayType (18)
        0a 02 01 02                        //       shape [1, 2]
        10 a0 80 04                        //       FLOAT32
        e9 03 00 00 00 00 00 00 d0 3f      //       doubleDefaultValue 0.25
      c0 3e 01                             //     isOptional
  52 0b                                    // 0x71 output (11)
    0a 01 79                               //   name "y"
    1a 06 2a 04 10 a0 80 04                //   FLOAT32, no shape
)";

// Sixteen bytes: the model type 502 again as a little-endian 32-bit number, then twelve zeros.
constexpr const char* kTrailer = "f6 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Converts each part on its own and joins the results in the order given, without anything between
// them.
std::vector<unsigned char> bytesOf(std::initializer_list<const char*> parts) {
  std::vector<unsigned char> bytes;
  for (const char* part : parts) {
    const auto more = hexBytes(part);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return bytes;
}

TEST(CompiledModelHeaderTest, ReadsTheHeaderTheDescriptionAndTheTrailer) {
  const auto bytes = bytesOf({kHeader, kDescription, kTrailer});
  // 83 + 43 + 16 = 142 bytes. Checked first, because a miscounted constant would otherwise show up
  // as a reader error.
  ASSERT_EQ(bytes.size(), 0x53u + 43 + 16);
  const auto header = readCompiledModelHeader(bytes);

  ModelDescription expected;
  FeatureDescription input;
  input.name = "x";
  input.array.shape = {1, 2};
  input.array.dataType = ArrayDataType::float32;
  input.array.defaultValue = 0.25;
  input.isOptional = true;
  expected.inputs.push_back(input);
  // The output's bytes hold no shape, so the expected shape stays empty.
  FeatureDescription output;
  output.name = "y";
  output.array.dataType = ArrayDataType::float32;
  expected.outputs.push_back(output);

  // The word at 0x04 is 9 and the version at 0x2b is 8, so a reader that took one for the other
  // would fail here.
  EXPECT_EQ(header.opaqueWord, 9u);
  EXPECT_EQ(header.specificationVersion, 8);
  EXPECT_EQ(header.functionTrailerCount, 1u);
  EXPECT_EQ(header.description, expected);
}

// Two functions, "b" the default, and a trailer for each.
constexpr const char* kFunctions = R"(
  a2 01 03 0a 01 61                        // functions: name "a"
  a2 01 03 0a 01 62                        // functions: name "b"
  aa 01 01 62                              // defaultFunctionName "b"
)";

// Puts the two-function description in place of the usual one, followed by as many trailers as are
// passed, which may disagree with the number of functions.
std::vector<unsigned char> multifunction(std::initializer_list<const char*> trailers) {
  auto bytes = bytesOf({kHeader, kFunctions});
  // The new description is 6 + 6 + 4 = 16 bytes long. Patching the low byte is enough, as the
  // other seven bytes of the length are zero already.
  bytes[0x4b] = 16;
  for (const char* trailer : trailers) {
    const auto more = hexBytes(trailer);
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return bytes;
}

TEST(CompiledModelHeaderTest, CountsATrailerForEachFunction) {
  const auto header = readCompiledModelHeader(multifunction({kTrailer, kTrailer}));
  EXPECT_EQ(header.functionTrailerCount, 2u);
  ASSERT_EQ(header.description.functions.size(), 2u);
  // The default is the second function, so a reader that simply took the first would give "a".
  EXPECT_EQ(header.description.function()->name, "b");
  testing::expectError<BundleError>([] { readCompiledModelHeader(multifunction({kTrailer})); },
                                    "coremldata.bin: the description lists 2 functions but 1 function trailer "
                                    "follows it");
}

// Starts each patched or cut file from the same valid bytes, so that the message can be traced to
// one change.
TEST(CompiledModelHeaderTest, MalformedFilesFailNamingWhatTheyHold) {
  const auto valid = bytesOf({kHeader, kDescription, kTrailer});
  // Works on a copy, so the cases do not affect each other, and at() throws if a replacement would
  // run past the end instead of growing the file.
  const auto changed = [&](std::size_t offset, std::initializer_list<unsigned char> replacement) {
    auto bytes = valid;
    for (const unsigned char byte : replacement) bytes.at(offset++) = byte;
    return bytes;
  };
  // The size must not exceed that of the valid file, since the iterator is moved without a check.
  const auto prefix = [&](std::size_t size) { return std::vector<unsigned char>(valid.begin(), valid.begin() + size); };
  // At 19 bytes this is shorter than the header, so the reader has to recognise it before it
  // complains about the length.
  const std::string linuxForm = "sonmark-mlmodelc 1\n";

  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* error;
  };
  // The 59 bytes after the header are 43 of description and 16 of trailer, and the trailer starts
  // at 83 + 43 = 126. Raising the input's length from 28 to 42 exceeds the 41 bytes left after its
  // two-byte prefix. Changing the type's key from 1a to 7a turns field 3 into field 15 with the
  // same wire type, so the reader passes over it and finds no type; the error gives byte 85, where
  // the input's message begins.
  const Case cases[] = {
      {"this project's Linux form", std::vector<unsigned char>(linuxForm.begin(), linuxForm.end()),
       "coremldata.bin: the file is this project's Linux form (\"sonmark-mlmodelc 1\"), not a compiled ML program"},
      {"a NeuralNetwork's model type", changed(0, {0xf4}),
       "coremldata.bin: the file starts with f4 01 00 00 (model type 500), expected f6 01 00 00 (model type 502, an "
       "ML program)"},
      {"an empty file", {}, "coremldata.bin: the file is 0 bytes long, shorter than the 83-byte header"},
      {"a header cut short", prefix(0x40),
       "coremldata.bin: the file is 64 bytes long, shorter than the 83-byte header"},
      {"a string of another length", changed(0x1c, {0x08}),
       "coremldata.bin: the string at byte 28 is 8 bytes long, expected 7 (\"generic\")"},
      {"another string", changed(0x24, {'G', 0x01}),
       "coremldata.bin: the string at byte 36 is \"G\\x01neric\", expected \"generic\""},
      {"a description past the end", changed(0x4b, {0xa0, 0x0f}),
       "coremldata.bin: the description is 4000 bytes long but only 59 follow the header"},
      {"a description length of 2^64 - 1", changed(0x4b, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "coremldata.bin: the description is 18446744073709551615 bytes long but only 59 follow the header"},
      {"no trailer", prefix(0x53 + 43), "coremldata.bin: no function trailer follows the description"},
      {"a trailer cut short", prefix(valid.size() - 1),
       "coremldata.bin: 15 bytes follow the description, not a whole number of 16-byte function trailers"},
      {"a trailer of another type", changed(0x53 + 43, {0x05}),
       "coremldata.bin: the function trailer at byte 126 starts with 261, expected 502"},
      {"a trailer with more than zeros", changed(valid.size() - 1, {0x01}),
       "coremldata.bin: the function trailer at byte 126 is not zero after its model type"},
      // The errors of the description name their byte in the file, not in the description.
      {"a description truncated inside", changed(0x53 + 1, {0x2a}),
       "coremldata.bin at byte 83: the length 42 of field 1 runs past the end of its message (41 bytes remain)"},
      {"an input without a type", changed(0x53 + 5, {0x7a}), "coremldata.bin at byte 85: the input 'x' has no type"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testing::expectError<BundleError>([&] { readCompiledModelHeader(row.bytes); }, row.error);
  }
  // A caller can pass the name to show in the message; without it the reader says
  // "coremldata.bin". Two bytes do not even hold the model type, so the length must be checked
  // before the type is read.
  testing::expectError<BundleError>([&] { readCompiledModelHeader(prefix(2), "model/coremldata.bin"); },
                                    "model/coremldata.bin: the file is 2 bytes long, shorter than the 83-byte header");
}

}  // namespace
}  // namespace sonmark::coreml
