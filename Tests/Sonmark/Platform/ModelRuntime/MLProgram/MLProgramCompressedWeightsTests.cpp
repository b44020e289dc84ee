/*
 * Checks that MIL programs with compressed weights (quantised, looked up in tables, sparse or
 * cast) load and yield the expected dense values, and that inconsistent ones are refused with a
 * precise message. Most programs are text with BLOB(n) markers: the weight file is built first,
 * because its offsets replace the markers, and the program then runs without inputs, so that its
 * output is the folded weight itself. Other tests lower a program to see which buffers share
 * storage, load a written package, or quantise activations at run time. Expected values are
 * exactly representable, so results are compared for equality.
 */
#include <gtest/gtest.h>

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <functional>
#include <ios>
#include <sstream>
#include <string>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/ModelRuntime/MLModel.h"
#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/CoreML/MLProgramFixtures.h"
#include "Support/ExpectError.h"
#include "Support/Fixtures/FixtureModels.h"
#include "Support/TestEnvironment.h"

namespace sonmark {
namespace {

namespace bundle = testing::bundle;
using bundle::BlobType;
using testing::floatArray;
using testing::floatValues;
using testing::milFunction;
using testing::predict;

// "BLOB(n)" in a statement stands for the n-th blob of the weight file.
std::string withBlobs(std::string text, const std::vector<uint64_t>& offsets) {
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // The closing parenthesis belongs to the marker, so that BLOB(1) does not match the start of
    // BLOB(10).
    const std::string marker = "BLOB(" + std::to_string(i) + ")";
    const std::string reference = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                                  std::to_string(offsets[i]) + "))";
    // The search resumes behind the inserted text, so a blob can be referenced several times in
    // one statement and the replacement is not scanned again. A marker whose index has no offset
    // stays in the text as it is.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + reference.size())) {
      text.replace(at, marker.size(), reference);
    }
  }
  return text;
}

// A program of `statements`, with its blobs in weights/weight.bin.
std::string programText(const std::string& signature, const std::vector<std::string>& statements,
                        const std::string& outputs, const std::string& opset, const bundle::WeightFileImage& weights) {
  std::vector<std::string> body;
  for (const auto& statement : statements) body.push_back(withBlobs(statement, weights.offsets));
  return milFunction(signature, body, outputs, opset);
}

// The blobs are laid out first, since the text needs their offsets; text and weight bytes are then
// loaded together. The n of a BLOB(n) marker is therefore a position in `blobs`, and reordering
// that list means renumbering the markers.
std::shared_ptr<MLModel> loadWithBlobs(const std::string& signature, const std::vector<std::string>& statements,
                                       const std::string& outputs, const std::string& opset,
                                       const std::vector<bundle::Blob>& blobs) {
  const auto weights = bundle::writeWeightFile(blobs);
  testing::MILWeightFiles files;
  // A program whose weights are inline immediates is loaded with no weight file at all.
  if (!blobs.empty()) files.push_back({"weights/weight.bin", weights.bytes});
  return testing::loadMILProgram(programText(signature, statements, outputs, opset, weights), files);
}

// A tensor immediate as the compiler writes one: rows of rows down to the elements, floats as C99
// hex floats.
std::string literal(const std::string& dtype, const std::vector<int64_t>& shape, const std::vector<double>& values) {
  // Element types that start with "fp" print as floats, the others as integers. For example,
  // literal("fp32", {2, 1}, {0.5, 3}) gives tensor<fp32, [2, 1]>([[0x1p-1], [0x1.8p+1]]).
  const bool floating = dtype.rfind("fp", 0) == 0;
  std::ostringstream text;
  text << "tensor<" << dtype << ", [";
  for (std::size_t d = 0; d < shape.size(); ++d) text << (d > 0 ? ", " : "") << shape[d];
  // Hex floats carry the binary value exactly, so no decimal rounding can creep into a scale or a
  // table. The flag affects only floating-point output, which is why the integer branch below
  // casts before it prints.
  text << "]>(" << std::hexfloat;
  std::size_t next = 0;
  // Descends one dimension per level and writes an element once `d` reaches the rank; an empty
  // shape thus gives a bare value without brackets. `next` lives outside the lambda, so the values
  // are taken in row-major order across the calls. Too few values make at() throw. It is a
  // std::function because the lambda has to call itself.
  const std::function<void(std::size_t)> rows = [&](std::size_t d) {
    if (d == shape.size()) {
      if (floating) {
        text << values.at(next++);
      } else {
        text << static_cast<int64_t>(values.at(next++));
      }
      return;
    }
    text << "[";
    for (int64_t i = 0; i < shape[d]; ++i) {
      if (i > 0) text << ", ";
      rows(d + 1);
    }
    text << "]";
  };
  rows(0);
  text << ")";
  return text.str();
}

// Entry i holds the value i, so a lookup returns the index itself and a wrongly unpacked index
// shows directly in the result.
std::vector<double> table(int entries) {
  std::vector<double> values;
  for (int i = 0; i < entries; ++i) values.push_back(i);
  return values;
}

// One program and the values its "w" must have, flattened in row-major order. `blobs` is what the
// BLOB(n) markers count through and stays empty when the weights are written inline. The ios16
// programs pass parameters as attributes in brackets, the ios18 ones as inputs in parentheses.
struct FoldedCase {
  const char* name;
  const char* opset;
  std::vector<std::string> statements;  // the last one binds "w"
  std::vector<bundle::Blob> blobs;
  std::vector<float> expected;
};

// A table's shape gives the number of tables along each weight axis, then the entries per table,
// then the vector length: [2, 1, 4, 1] is a table of four scalars for each of two rows. Vectors
// lie along vector_axis: with entries (1, 2) and (3, 4), the indices 0, 1 give the columns 1, 2
// and 3, 4 along the first axis, but the row 1, 2, 3, 4 along the last. The mask of a sparse
// vector lookup grows the same way, so three set elements become six for vectors of two.
TEST(MLProgramCompressedWeightsTest, FoldsEachFormOfCompressedWeights) {
  // 3 · (1 + 2^-10) = 3.0029296875 lies half way between two fp16 values: it rounds to the even one.
  const float roundedUp = 3.00390625f;
  // Dequantising computes (q - zero point) · scale: with scale 0.5 and zero point 2, the byte 255
  // gives 126.5. Blockwise parameters cover equal blocks of the data: a scale of [2, 2] on data of
  // [2, 4] means blocks of two columns, so the int4 value 7 at the end of row 0 gets offset -1 and
  // scale 1 and becomes 8. In sparse forms the mask gives the positions and the values fill them
  // in order: mask 0, 1, 1, 1, 0, 0 with indices 3, 0, 2 becomes 0, 2, 0.5, 1.5, 0, 0.
  const std::vector<FoldedCase> cases = {
      {"affine, one scale and zero point",
       "ios16",
       {"tensor<fp32, [2, 3]> w = constexpr_affine_dequantize()[axis = int32(0), name = string(\"w\"), "
        "quantized_data = tensor<uint8, [2, 3]>(BLOB(0)), scale = fp32(0x1p-1), zero_point = uint8(2)];"},
       {bundle::integerBlob(BlobType::uint8, 1, {0, 1, 2, 3, 4, 255})},
       {-1, -0.5f, 0, 0.5f, 1, 126.5f}},
      {"affine, per channel along a negative axis",
       "ios16",
       {"tensor<fp16, [2, 2]> w = constexpr_affine_dequantize()[axis = int32(-1), name = string(\"w\"), "
        "quantized_data = tensor<int8, [2, 2]>(BLOB(0)), scale = " +
        literal("fp16", {2}, {0.5, 2}) + ", zero_point = tensor<int8, [2]>([1, -1])];"},
       {bundle::integerBlob(BlobType::int8, 1, {-3, 5, 7, -1})},
       {-2, 12, 3, 0}},
      {"affine with its parameters as inputs and a float zero point",
       "ios18",
       {"tensor<fp32, [3]> w = constexpr_affine_dequantize(axis = int32(0), quantized_data = tensor<uint8, [3]>([10, "
        "11, 12]), scale = " +
        literal("fp32", {3}, {1, 2, 4}) + ", zero_point = " + literal("fp32", {3}, {10.5, 10, 0}) +
        ")[name = string(\"w\")];"},
       {},
       {-0.5f, 2, 48}},
      // 3, 0, 1, 2, 2, 1 in two bits each, low bits first: 0b10'01'00'11, 0b0000'01'10.
      {"one table, 2-bit indices packed low bits first",
       "ios16",
       {"tensor<fp32, [2, 3]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>(BLOB(0)), lut = " +
        literal("fp32", {4}, {-1, 0, 0.5, 2}) + ", name = string(\"w\"), shape = tensor<uint32, [2]>([2, 3])];"},
       {bundle::integerBlob(BlobType::uint8, 1, {0x93, 0x06})},
       {2, -1, 0, 0.5f, 0.5f, 0}},
      // 5, 63, 40 in six bits each: the second spans bytes 0 and 1, the third bytes 1 and 2.
      {"one table, 6-bit indices across bytes",
       "ios16",
       {"tensor<fp16, [3]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [3]>(BLOB(0)), lut = " +
        literal("fp16", {64}, table(64)) + ", name = string(\"w\"), shape = tensor<uint32, [1]>([3])];"},
       {bundle::integerBlob(BlobType::uint8, 1, {0xC5, 0x8F, 0x02})},
       {5, 63, 40}},
      {"a table per row",
       "ios18",
       {"tensor<fp32, [2, 4]> w = constexpr_lut_to_dense(indices = tensor<uint2, [2, 4]>(BLOB(0)), lut = "
        "tensor<fp32, [2, 1, 4, 1]>(BLOB(1)))[name = string(\"w\")];"},
       {bundle::packedBlob(BlobType::uint2, 2, {0, 1, 2, 3, 3, 2, 1, 0}),
        bundle::float32Blob({0, 1, 2, 3, 10, 20, 30, 40})},
       {0, 1, 2, 3, 40, 30, 20, 10}},
      // uint4 elements 1 … 8, the low nibble first in each byte.
      {"a table per pair of columns",
       "ios18",
       {"tensor<fp32, [2, 4]> w = constexpr_lut_to_dense(indices = tensor<uint4, [2, 4]>(BLOB(0)), lut = "
        "tensor<fp32, [1, 2, 16, 1]>(BLOB(1)))[name = string(\"w\")];"},
       {bundle::Blob{static_cast<uint32_t>(BlobType::uint4), std::string("\x21\x43\x65\x87", 4), 0},
        [] {
          // Table 0 holds 0 … 15 and serves columns 0 and 1; table 1 holds 100 … 115 and serves
          // columns 2 and 3. The result thus shows which table was read: element 3, in column 2,
          // becomes 103.
          std::vector<float> values;
          for (int i = 0; i < 16; ++i) values.push_back(static_cast<float>(i));
          for (int i = 0; i < 16; ++i) values.push_back(static_cast<float>(100 + i));
          return bundle::float32Blob(values);
        }()},
       {1, 2, 103, 104, 5, 6, 107, 108}},
      {"vector palettes along the first axis",
       "ios18",
       {"tensor<fp32, [4, 2]> w = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([[0, 1], [1, 1]]), lut = " +
        literal("fp32", {1, 1, 2, 2}, {1, 2, 3, 4}) + ", vector_axis = int32(0))[name = string(\"w\")];"},
       {},
       {1, 3, 2, 4, 3, 3, 4, 4}},
      {"vector palettes along the last axis",
       "ios18",
       {"tensor<fp32, [2, 4]> w = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([[0, 1], [1, 1]]), lut = " +
        literal("fp32", {1, 1, 2, 2}, {1, 2, 3, 4}) + ", vector_axis = int32(-1))[name = string(\"w\")];"},
       {},
       {1, 2, 3, 4, 3, 4, 3, 4}},
      {"a quantized table",
       "ios18",
       {"tensor<fp32, [1, 2, 1]> t = constexpr_blockwise_shift_scale(data = tensor<int8, [1, 2, 1]>([[[2], [-4]]]), "
        "scale = " +
            literal("fp32", {1, 1, 1}, {0.5}) + ")[name = string(\"t\")];",
        "tensor<fp32, [3]> w = constexpr_lut_to_dense(indices = tensor<uint1, [3]>([1, 0, 1]), lut = t)"
        "[name = string(\"w\")];"},
       {},
       {-2, 1, -2}},
      // Elements 1, 4 and 9 of ten: 0b0001'0010, 0b0000'0010.
      {"a mask packed low bits first",
       "ios16",
       {"tensor<fp32, [2, 5]> w = constexpr_sparse_to_dense()[mask = tensor<uint8, [2]>(BLOB(0)), name = "
        "string(\"w\"), nonzero_data = " +
        literal("fp32", {3}, {7, -2, 0.25}) + ", shape = tensor<uint32, [2]>([2, 5])];"},
       {bundle::integerBlob(BlobType::uint8, 1, {0x12, 0x02})},
       {0, 7, 0, 0, -2, 0, 0, 0, 0, 0.25f}},
      {"a uint1 mask",
       "ios18",
       {"tensor<fp16, [2, 3]> w = constexpr_sparse_to_dense(mask = tensor<uint1, [2, 3]>(BLOB(0)), nonzero_data = " +
        literal("fp16", {3}, {1.5, -2, 4}) + ")[name = string(\"w\")];"},
       {bundle::packedBlob(BlobType::uint1, 1, {1, 0, 0, 1, 1, 0})},
       {1.5f, 0, 0, -2, 4, 0}},
      {"int4 blocks of two columns with offsets",
       "ios18",
       {"tensor<fp16, [2, 4]> w = constexpr_blockwise_shift_scale(data = tensor<int4, [2, 4]>(BLOB(0)), offset = "
        "tensor<int4, [2, 2]>(BLOB(1)), scale = tensor<fp16, [2, 2]>(BLOB(2)))[name = string(\"w\")];"},
       {bundle::packedBlob(BlobType::int4, 4, {-8, -1, 0, 7, 1, 2, 3, 4}),
        bundle::packedBlob(BlobType::int4, 4, {0, -1, 1, 0}), bundle::float16Blob({0.5f, 1, 2, 0.25f})},
       {-4, -0.5f, 1, 8, 0, 2, 0.75f, 1}},
      {"uint4 per channel without offsets",
       "ios18",
       {"tensor<fp32, [3, 2]> w = constexpr_blockwise_shift_scale(data = tensor<uint4, [3, 2]>(BLOB(0)), scale = " +
        literal("fp32", {3, 1}, {1, 0.5, -1}) + ")[name = string(\"w\")];"},
       {bundle::packedBlob(BlobType::uint4, 4, {15, 0, 1, 2, 3, 4})},
       {15, 0, 0.5f, 1, -3, -4}},
      {"uint8 per tensor, the parameters named consts",
       "ios18",
       {"tensor<uint8, [4]> d = const()[name = string(\"d\"), val = tensor<uint8, [4]>(BLOB(0))];",
        "tensor<fp32, [1]> s = const()[name = string(\"s\"), val = " + literal("fp32", {1}, {0.5}) + "];",
        "tensor<uint8, [1]> o = const()[name = string(\"o\"), val = tensor<uint8, [1]>([128])];",
        "tensor<fp32, [4]> w = constexpr_blockwise_shift_scale(data = d, offset = o, scale = s)[name = "
        "string(\"w\")];"},
       {bundle::integerBlob(BlobType::uint8, 1, {0, 128, 255, 129})},
       {-64, 0, 63.5f, 0.5f}},
      {"int8 with fp16 results rounded half to even",
       "ios18",
       {"tensor<fp16, [2]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [2]>([3, 1]), scale = "
        "tensor<fp16, [1]>([0x1.004p+0]))[name = string(\"w\")];"},
       {},
       {roundedUp, 1.0009765625f}},
      {"a sparse lookup into a dense tensor",
       "ios18",
       {"tensor<uint1, [2, 3]> m, tensor<fp32, [3]> v = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, 3]>("
        "BLOB(0)), indices_nonzero_data = tensor<uint2, [3]>(BLOB(1)), lut = tensor<fp32, [1, 1, 4, 1]>(BLOB(2)))"
        "[name = string(\"mv\")];",
        "tensor<fp32, [2, 3]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[name = string(\"w\")];"},
       {bundle::packedBlob(BlobType::uint1, 1, {0, 1, 1, 1, 0, 0}), bundle::packedBlob(BlobType::uint2, 2, {3, 0, 2}),
        bundle::float32Blob({0.5f, 1, 1.5f, 2})},
       {0, 2, 0.5f, 1.5f, 0, 0}},
      {"a sparse lookup of vectors, the mask grown along their axis",
       "ios18",
       {"tensor<uint1, [2, 6]> m, tensor<fp32, [6]> v = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, 3]>("
        "BLOB(0)), indices_nonzero_data = tensor<uint2, [3]>(BLOB(1)), lut = tensor<fp32, [1, 1, 4, 2]>(BLOB(2)), "
        "vector_axis = int32(1))[name = string(\"mv\")];",
        "tensor<fp32, [2, 6]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[name = string(\"w\")];"},
       {bundle::packedBlob(BlobType::uint1, 1, {0, 1, 1, 1, 0, 0}), bundle::packedBlob(BlobType::uint2, 2, {3, 0, 2}),
        bundle::float32Blob({1, 2, 3, 4, 5, 6, 7, 8})},
       {0, 0, 7, 8, 1, 2, 5, 6, 0, 0, 0, 0}},
      {"sparse data dequantised per row",
       "ios18",
       {"tensor<uint1, [2, 2]> m, tensor<fp32, [2]> v = constexpr_sparse_blockwise_shift_scale(data_mask = "
        "tensor<uint1, [2, 2]>(BLOB(0)), nonzero_data = tensor<int8, [2]>([4, -2]), offset = tensor<int8, [2, 1]>("
        "[[2], [0]]), scale = " +
            literal("fp32", {2, 1}, {0.5, 3}) + ")[name = string(\"mv\")];",
        "tensor<fp32, [2, 2]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = v)[name = string(\"w\")];"},
       {bundle::packedBlob(BlobType::uint1, 1, {1, 0, 0, 1})},
       {1, 0, 0, -6}},
      {"fp16 cast to fp32",
       "ios16",
       {"tensor<fp32, [2]> w = constexpr_cast()[name = string(\"w\"), output_dtype = string(\"fp32\"), source_val = "
        "tensor<fp16, [2]>(BLOB(0))];"},
       {bundle::float16Blob({0.5f, -3})},
       {0.5f, -3}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The signature is empty and predict gets no inputs, so "w" depends on nothing but the stored
    // weights.
    const auto model = loadWithBlobs("", row.statements, "w", row.opset, row.blobs);
    // Compared without a tolerance on purpose: the two fp16 neighbours in the half-to-even case,
    // 3.001953125 and 3.00390625, are less than 0.002 apart, and a loose comparison would accept
    // either.
    EXPECT_EQ(floatValues(*predict(*model, {}).at("w")), row.expected);
  }
}

// The error has to come from loading, since that is when the weights are folded; no program here
// is run. Its text must name the op, the statement and the parameter that does not fit.
TEST(MLProgramCompressedWeightsTest, RefusesWeightsWhoseShapesOrTypesDisagree) {
  // `error` is the message from the op's name on; the check below puts "function main: " in front.
  // There is no opset field because these programs are loaded as ios18, including those written in
  // the attribute style.
  struct Refusal {
    std::string statement;
    std::vector<bundle::Blob> blobs;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"tensor<fp32, [4, 2]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [4, 2]>(BLOB(0)), scale = " +
           literal("fp32", {3, 1}, {1, 1, 1}) + ")[name = string(\"w\")];",
       {bundle::integerBlob(BlobType::int8, 1, {0, 0, 0, 0, 0, 0, 0, 0})},
       "constexpr_blockwise_shift_scale (statement at line 4 (w)): 'scale' has shape [3, 1], which does not divide "
       "the data's shape [4, 2] into blocks"},
      {"tensor<fp32, [2, 3]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [3]>([0, 0, 0]), lut = " +
           literal("fp32", {4}, {0, 1, 2, 3}) + ", name = string(\"w\"), shape = tensor<uint32, [2]>([2, 3])];",
       {},
       "constexpr_lut_to_dense (statement at line 4 (w)): 'indices' has shape [3], but 6 indices of 2 bits take [2] "
       "bytes"},
      {"tensor<fp32, [2]> w = constexpr_lut_to_dense(indices = tensor<uint1, [2]>([0, 1]), lut = " +
           literal("fp32", {1, 4, 1}, {0, 1, 2, 3}) + ")[name = string(\"w\")];",
       {},
       "constexpr_lut_to_dense (statement at line 4 (w)): 'lut' holds 4 entries per table; uint1 indices take 2"},
      {"tensor<fp32, [2, 2]> w = constexpr_lut_to_dense(indices = tensor<uint1, [1, 2]>([[0, 1]]), lut = " +
           literal("fp32", {1, 1, 2, 2}, {0, 1, 2, 3}) + ")[name = string(\"w\")];",
       {},
       "constexpr_lut_to_dense (statement at line 4 (w)): a table of vectors of 2 needs a 'vector_axis'"},
      // Bit 15 lies past the ten elements.
      {"tensor<fp32, [2, 5]> w = constexpr_sparse_to_dense()[mask = tensor<uint8, [2]>([18, 130]), name = "
       "string(\"w\"), nonzero_data = " +
           literal("fp32", {3}, {1, 2, 3}) + ", shape = tensor<uint32, [2]>([2, 5])];",
       {},
       "constexpr_sparse_to_dense (statement at line 4 (w)): 'mask' sets bits past its 10 elements"},
      {"tensor<fp32, [3]> w = constexpr_sparse_to_dense(mask = tensor<uint1, [3]>([1, 1, 1]), nonzero_data = " +
           literal("fp32", {2}, {1, 2}) + ")[name = string(\"w\")];",
       {},
       "constexpr_sparse_to_dense (statement at line 4 (w)): 'mask' sets 3 elements, but 'nonzero_data' holds 2 "
       "values"},
      {"tensor<fp32, [2]> w = constexpr_affine_dequantize()[axis = int32(0), name = string(\"w\"), quantized_data = "
       "tensor<int8, [2]>([1, 2]), scale = fp32(1), zero_point = uint8(1)];",
       {},
       "constexpr_affine_dequantize (statement at line 4 (w)): 'zero_point' is tensor<uint8, []>; its elements must be "
       "int8, fp16 or fp32"},
      {"tensor<fp32, [2]> w = constexpr_blockwise_shift_scale(data = tensor<int16, [2]>([1, 2]), scale = " +
           literal("fp32", {1}, {1}) + ")[name = string(\"w\")];",
       {},
       "constexpr_blockwise_shift_scale (statement at line 4 (w)): 'data' is tensor<int16, [2]>; its elements must "
       "be int4, uint4, int8, uint8, fp16 or fp32"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.statement);
    const std::string text =
        testing::errorText<MLModelError>([&] { loadWithBlobs("", {refusal.statement}, "w", "ios18", refusal.blobs); });
    // A substring search leaves room for context around the message, while the part that is
    // searched still pins the op, the line, the names and the shapes.
    EXPECT_NE(text.find("function main: " + refusal.error), std::string::npos) << text;
  }
  // Weights are folded at load, so they cannot come from the program's inputs.
  const std::string text = testing::errorText<MLModelError>([] {
    // `x` is an input of the function, so it has no value yet when the program is loaded, and the
    // refusal must come there and not at predict.
    loadWithBlobs(
        "tensor<fp32, [2]> x",
        {"tensor<fp32, [2]> w = constexpr_blockwise_shift_scale(data = x, scale = " + literal("fp32", {1}, {1}) +
         ")"
         "[name = string(\"w\")];"},
        "w", "ios18", {});
  });
  EXPECT_NE(text.find("(statement at line 4 (w)): 'data' must be known at load"), std::string::npos) << text;
}

// Decoding the same bytes once per use would hold several dense copies of one weight. The test
// compares data pointers in the lowered module, then runs the program to see that sharing leaves
// the sums right.
TEST(MLProgramCompressedWeightsTest, DecodesWeightsThatOpsShareOnce) {
  const auto weights =
      bundle::writeWeightFile({bundle::packedBlob(BlobType::int4, 4, {1, -2, 3, -4}), bundle::float16Blob({0.5f, 2}),
                               bundle::float16Blob({1, 1}), bundle::integerBlob(BlobType::uint8, 1, {4, 6, 8, 10})});
  // Ends inside an open marker: each statement appends "1)))" or "2)))", which closes the marker,
  // the tensor and the call. programText replaces the markers afterwards, when they are whole.
  const std::string blockwise =
      "constexpr_blockwise_shift_scale(data = tensor<int4, [2, 2]>(BLOB(0)), scale = "
      "tensor<fp16, [2, 1]>(BLOB(";
  // The same weights in both forms, each op with immediates of its own.
  const std::string affine =
      "constexpr_affine_dequantize()[axis = int32(0), quantized_data = tensor<uint8, [2, 2]>("
      "BLOB(3)), scale = fp16(0x1p-1), zero_point = uint8(4), name = string(\"";
  // w1 and w2 read the same data and scale blobs. w3 reads the same data with another scale, so it
  // must not share their buffer. u1 and u2 share a data blob and have equal but separately written
  // immediates. Reordering the adds would renumber the buffers checked below.
  const std::string text =
      programText("",
                  {"tensor<fp16, [2, 2]> w1 = " + blockwise + "1)))[name = string(\"w1\")];",
                   "tensor<fp16, [2, 2]> w2 = " + blockwise + "1)))[name = string(\"w2\")];",
                   "tensor<fp16, [2, 2]> w3 = " + blockwise + "2)))[name = string(\"w3\")];",
                   "tensor<fp16, [2, 2]> u1 = " + affine + "u1\")];", "tensor<fp16, [2, 2]> u2 = " + affine + "u2\")];",
                   "tensor<fp16, [2, 2]> a = add(x = w1, y = w2)[name = string(\"a\")];",
                   "tensor<fp16, [2, 2]> b = add(x = a, y = w3)[name = string(\"b\")];",
                   "tensor<fp16, [2, 2]> c = add(x = u1, y = u2)[name = string(\"c\")];"},
                  "b, c", "ios18", weights);
  testing::TemporaryDirectory folder;
  // Written to disk because the bundle is read twice: by readCompiledMLProgram for lowering, and
  // by MLModel::load for the run at the end.
  const auto path = testing::writeMILBundle(folder.path(), "Shared", text, {{"weights/weight.bin", weights.bytes}});
  const coreml::MLProgramBundle program = coreml::readCompiledMLProgram(path);
  torch::jit::Module module("Empty");
  // Puts the function's weights into the empty module as attributes c0, c1 and so on, where they
  // can be inspected without running anything.
  mlprogram::lowerFunction(program, program.program.functions.front(), "Shared", module);
  // Buffers in the order the adds read them: w1, w2, w3, u1, u2.
  const auto buffer = [&](int index) { return module.attr("c" + std::to_string(index)).toTensor(); };
  // Equal pointers show that the storage is shared, which comparing values could not tell from two
  // equal copies.
  EXPECT_EQ(buffer(0).data_ptr(), buffer(1).data_ptr());
  EXPECT_NE(buffer(0).data_ptr(), buffer(2).data_ptr());
  EXPECT_EQ(buffer(3).data_ptr(), buffer(4).data_ptr());
  // The data 1, -2, 3, -4 has scale 0.5 in row 0 and 2 in row 1, which gives 0.5, -1, 6, -8. Both
  // scales of w3 are 1, so it keeps the data. u1 takes 4 from 4, 6, 8, 10 and halves the rest: 0,
  // 1, 2, 3.
  EXPECT_TRUE(buffer(0).equal(torch::tensor({0.5f, -1.0f, 6.0f, -8.0f}).reshape({2, 2})));
  EXPECT_TRUE(buffer(2).equal(torch::tensor({1.0f, -2.0f, 3.0f, -4.0f}).reshape({2, 2})));
  EXPECT_TRUE(buffer(3).equal(torch::tensor({0.0f, 1.0f, 2.0f, 3.0f}).reshape({2, 2})));

  const auto model = MLModel::load(path);
  const auto outputs = predict(*model, {});
  // b is w1 + w2 + w3: its first element is 0.5 + 0.5 + 1 = 2, its third 6 + 6 + 3 = 15. c is u1 +
  // u2, twice 0, 1, 2, 3.
  EXPECT_EQ(floatValues(*outputs.at("b")), (std::vector<float>{2, -4, 15, -20}));
  EXPECT_EQ(floatValues(*outputs.at("c")), (std::vector<float>{0, 2, 4, 6}));
}

// Here the program is assembled from operation structures and written as a package, not as text,
// so a blob reference is a typed value with a file and an offset. Both places where a blob can
// stand are covered: an op's inputs and its attributes.
TEST(MLProgramCompressedWeightsTest, PackagesBindWeightFilesToTheInputsOfCompressedWeights) {
  namespace mil = bundle;
  const auto weights = bundle::writeWeightFile(
      {bundle::packedBlob(BlobType::uint4, 4, {1, 3, 15, 0}), bundle::integerBlob(BlobType::uint8, 1, {0x1B})});
  // The blob values below carry this path with an offset from `weights`, so the bytes given to the
  // package must come from that same image.
  const std::string file = "@model_path/weights/weight.bin";
  mil::MilFunction function;
  function.opset = "CoreML8";
  // iOS18: the inputs are weight-file values.
  function.operations.push_back(
      {"constexpr_blockwise_shift_scale",
       {{"data",
         {mil::MilArgument{
             "", mil::MilValue::blob(mil::MilType::tensor(mil::MilDataType::uint4, {4}), file, weights.offsets[0])}}},
        {"scale", {mil::MilArgument{"", mil::MilValue::floats32({0.5f}, {1})}}}},
       {{"w", mil::MilType::tensor(mil::MilDataType::fp32, {4})}},
       {{"name", mil::MilValue::text("w")}}});
  // iOS16: the same as attributes; 3, 2, 1, 0 in two bits each is 0b00'01'10'11.
  function.operations.push_back(
      {"constexpr_lut_to_dense",
       {},
       {{"v", mil::MilType::tensor(mil::MilDataType::fp32, {4})}},
       {{"name", mil::MilValue::text("v")},
        {"indices", mil::MilValue::blob(mil::MilType::tensor(mil::MilDataType::uint8, {1}), file, weights.offsets[1])},
        {"lut", mil::MilValue::floats32({-1, 1, 2, 4}, {4})},
        {"shape", mil::MilValue::int32s({4}, {1})}}});
  // These names must agree with the outputs of the two operations above and with the array
  // features described for the package below.
  function.outputs = {"w", "v"};
  bundle::PackageContents package;
  package.program.functions = {function};
  package.description.outputs = {bundle::arrayFeature("w", coreml::ArrayDataType::float32, {4}),
                                 bundle::arrayFeature("v", coreml::ArrayDataType::float32, {4})};
  package.weights = weights.bytes;
  testing::TemporaryDirectory folder;
  bundle::writePackage(folder.path() / "Compressed.mlpackage", package);
  // The package is handed to load as it stands, with no compileModel call before it.
  const auto outputs = predict(*MLModel::load(folder.path() / "Compressed.mlpackage"), {});
  // With no offset given, w is the data 1, 3, 15, 0 times 0.5.
  EXPECT_EQ(floatValues(*outputs.at("w")), (std::vector<float>{0.5f, 1.5f, 7.5f, 0}));
  // The indices 3, 2, 1, 0 read the table -1, 1, 2, 4 from its last entry back to its first.
  EXPECT_EQ(floatValues(*outputs.at("v")), (std::vector<float>{4, 2, 1, -1}));
}

// Unlike the compressed weights above, x is quantised while the model runs. Passing it through
// quantize and then dequantize with the same parameters returns it rounded to a multiple of the
// scale and clipped to the integer type's range, so the output reveals both the rounding and the
// clipping.
TEST(MLProgramCompressedWeightsTest, QuantizesAndDequantizesActivations) {
  // x / 0.25 = 1.2, -2.4, 4.4, 160, 2.5 → 1, -2, 4, 160, 2 (half to even) → + (-10), clipped to int8.
  const std::string perTensor =
      milFunction("tensor<fp32, [5]> x",
                  {"tensor<int8, [5]> q = quantize(input = x, output_dtype = string(\"int8\"), scale = fp32(0x1p-2), "
                   "zero_point = int8(-10))[name = string(\"q\")];",
                   "tensor<fp32, [5]> y = dequantize(input = q, scale = fp32(0x1p-2), zero_point = int8(-10))"
                   "[name = string(\"y\")];"},
                  "y", "ios17");
  const auto model = testing::loadMILProgram(perTensor);
  // The int8 values are -9, -12, -6, 127 and -8; dequantize adds 10 and multiplies by 0.25. The
  // input 40 would need 150, is clipped to 127 and returns as 137 · 0.25 = 34.25. The input 0.625
  // returns as 0.5, because 2.5 rounds to the even 2.
  EXPECT_EQ(floatValues(*predict(*model, {{"x", floatArray({5}, {0.3f, -0.6f, 1.1f, 40, 0.625f})}}).at("y")),
            (std::vector<float>{0.25f, -0.5f, 1, 34.25f, 0.5f}));

  // Per channel along axis 1: scales 1 and 0.25, zero points 0 and 100 (uint8, clipped to 0…255).
  const std::string perChannel = milFunction(
      "tensor<fp32, [2, 2]> x",
      {"tensor<uint8, [2, 2]> q = quantize(axis = int32(1), input = x, output_dtype = string(\"uint8\"), scale = " +
           literal("fp32", {2}, {1, 0.25}) + ", zero_point = tensor<uint8, [2]>([0, 100]))[name = string(\"q\")];",
       "tensor<fp16, [2, 2]> y = dequantize(axis = int32(-1), input = q, scale = " + literal("fp16", {2}, {1, 0.25}) +
           ", zero_point = tensor<uint8, [2]>([0, 100]))[name = string(\"y\")];",
       // A const input is dequantised at load.
       "tensor<int8, [2]> k = const()[name = string(\"k\"), val = tensor<int8, [2]>([-3, 5])];",
       "tensor<fp32, [2]> z = dequantize(input = k, scale = fp32(0x1p-1), zero_point = int8(1))[name = "
       "string(\"z\")];"},
      "y, z", "ios17");
  const auto channels = testing::loadMILProgram(perChannel);
  // quantize names the channel axis 1 and dequantize names it -1; for a rank of 2 they are the
  // same axis, so the round trip fits only if negative axes count from the end. The clipped -30 is
  // stored as 0 and comes back as (0 - 100) · 0.25 = -25, the lowest value that column can hold.
  const auto outputs = predict(*channels, {{"x", floatArray({2, 2}, {-200, 1, 2.5f, -30})}});
  // Column 0: -200 → 0, 2.5 → 2; column 1: 1 / 0.25 + 100 = 104, -30 / 0.25 + 100 = -20 → 0.
  EXPECT_EQ(floatValues(*outputs.at("y")), (std::vector<float>{0, 1, 2, -25}));
  // z does not depend on x: (-3 - 1) · 0.5 = -2 and (5 - 1) · 0.5 = 2.
  EXPECT_EQ(floatValues(*outputs.at("z")), (std::vector<float>{-2, 2}));

  // The zero point must have the element type that output_dtype names. A uint8 one for int8
  // results is refused at load, before an input is given.
  const std::string text = testing::errorText<MLModelError>([] {
    testing::loadMILProgram(milFunction("tensor<fp32, [2]> x",
                                        {"tensor<int8, [2]> q = quantize(input = x, output_dtype = string(\"int8\"), "
                                         "scale = fp32(0x1p-2), zero_point = uint8(3))[name = string(\"q\")];",
                                         "tensor<fp32, [2]> y = dequantize(input = q, scale = fp32(0x1p-2))"
                                         "[name = string(\"y\")];"},
                                        "y", "ios17"));
  });
  EXPECT_NE(
      text.find("quantize (statement at line 4 (q)): 'zero_point' is tensor<uint8, []>; its elements must be int8"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace sonmark
