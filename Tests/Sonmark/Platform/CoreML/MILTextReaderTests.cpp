/*
 * Checks readMILText from two sides: texts that must parse are compared with Program values built
 * by hand, and texts that must be refused are compared with the exact message and position. The
 * builders at the top make types, values, arguments and statements, which the sample tests nest
 * into a Function and then a Program. Literal tests go through constantValue, which wraps one
 * literal in a minimal program and hands back the value read. Refusal tests mostly go through
 * inBody and constantOf, whose fixed prefixes decide the line and column in the expected messages.
 * Statement positions belong to the expected programs too, so moving a statement in a sample
 * changes what its test must say.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "MILTextSamples.h"
#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Support/ExpectError.h"

namespace sonmark::coreml {
namespace {

// Building the programs the texts must give

ValueType tensor(DataType type, std::initializer_list<int64_t> sizes) {
  // The sizes become fixed dimensions, so {2, 3} gives a 2 by 3 tensor. Tests that need '?' or a
  // symbol call ValueType::tensor themselves with Dimension::unknown.
  std::vector<Dimension> shape;
  for (const int64_t size : sizes) shape.push_back(Dimension::fixed(size));
  return ValueType::tensor(type, std::move(shape));
}

// Serves lists, tuples and dictionaries, which use `elements` differently: a list has one element
// type, a tuple has one type per member, and a dictionary has the key type followed by the value
// type. Tuples and dictionaries leave `length` at its default; lists pass one.
ValueType container(ValueType::Kind kind, std::vector<ValueType> elements, Dimension length = {}) {
  ValueType type;
  type.kind = kind;
  type.elements = std::move(elements);
  type.length = std::move(length);
  return type;
}

// The numbers lie flat with the last axis running fastest, so a {2, 3} tensor takes its first row
// of three and then its second. Nothing here compares the count with the type; a slip shows up as
// a failed comparison. Doubles stand for the narrower float types as well.
Value floats(ValueType type, std::vector<double> values) {
  Value value;
  value.type = std::move(type);
  value.tensor.floats = std::move(values);
  return value;
}

// Booleans are integers here too, as 0 and 1, and a uint64 is kept as the same 64 bits in an
// int64_t, so its largest value is written -1.
Value integers(ValueType type, std::vector<int64_t> values) {
  Value value;
  value.type = std::move(type);
  value.tensor.integers = std::move(values);
  return value;
}

Value text(std::string string) {
  Value value;
  value.type = ValueType::scalar(DataType::string);
  // A scalar still fills a vector, with one entry, just as a scalar number does in floats and
  // integers.
  value.tensor.strings = {std::move(string)};
  return value;
}

Value blob(ValueType type, uint64_t offset) {
  Value value;
  value.type = std::move(type);
  // A blob value records where the data lies and leaves `tensor` empty. The kind has to be set by
  // hand because the type alone looks the same as that of a value written out in the text.
  value.kind = Value::Kind::blob;
  value.blob = {"@model_path/weights/weight.bin", offset};
  return value;
}

// The elements of a dictionary are one flat list with keys and values in turn, so their order
// carries the pairing. Tuples and lists hold their members in order of position.
Value values(Value::Kind kind, ValueType type, std::vector<Value> elements) {
  Value value;
  value.kind = kind;
  value.type = std::move(type);
  value.elements = std::move(elements);
  return value;
}

// An argument is either a name or a value: here the optional stays empty, while immediate() leaves
// the name empty and fills the optional.
Argument named(std::string name) { return {std::move(name), std::nullopt}; }

Argument immediate(Value value) { return {{}, std::move(value)}; }

// A statement as the samples indent it, at column 13 of `line`.
Operation statement(int line, std::string type, std::vector<NamedValueType> outputs,
                    std::vector<std::pair<std::string, std::vector<Argument>>> inputs,
                    std::vector<std::pair<std::string, Value>> attributes = {}) {
  Operation operation;
  operation.type = std::move(type);
  operation.outputs = std::move(outputs);
  operation.inputs = std::move(inputs);
  operation.attributes = std::move(attributes);
  // Lines and columns count from 1, so a statement behind twelve spaces starts at column 13. A
  // sample with another indent would need another column here.
  operation.location = {line, 13};
  return operation;
}

// "T name = op(…)[name = string("name")]" with the statement's inputs.
Operation named(int line, std::string type, NamedValueType output,
                std::vector<std::pair<std::string, std::vector<Argument>>> inputs) {
  // The name is copied first because the call below both moves `output` and builds text(name), and
  // C++ does not fix the order in which arguments are evaluated. Reading output.name inside the
  // call could meet a string that has already been moved from.
  const std::string name = output.name;
  return statement(line, std::move(type), {std::move(output)}, std::move(inputs), {{"name", text(name)}});
}

Operation constant(int line, NamedValueType output, Value value) {
  // A const has no inputs: its value travels as the attribute "val", listed after "name". The copy
  // comes before the move for the same reason as in named().
  const std::string name = output.name;
  return statement(line, "const", {std::move(output)}, {}, {{"name", text(name)}, {"val", std::move(value)}});
}

const ValueType kString = ValueType::scalar(DataType::string);

// Takes keys and values in turn, so four strings make two entries and an odd count would leave a
// key without a value.
Value buildInfo(std::vector<std::string> entries) {
  std::vector<Value> elements;
  for (auto& entry : entries) elements.push_back(text(std::move(entry)));
  return values(Value::Kind::dictionary, container(ValueType::Kind::dictionary, {kString, kString}),
                std::move(elements));
}

// The value of the attribute "val" of the first statement of `body`.
Value constantValue(const std::string& literal) {
  // The output is declared fp32 whatever type the literal has, so the callers that pass int8,
  // string or blob literals rely on the reader accepting a declared type that differs from the
  // value's.
  const std::string body = "program(1.3)\n{\n    func main<ios18>() {\n            fp32 c = const()[val = " + literal +
                           "];\n    } -> (c);\n}\n";
  // The Program is a temporary that dies at the end of this statement, so the value has to be
  // copied out of it here; returning a pointer or a reference would dangle. at(0) throws if the
  // function or the operation is absent, instead of indexing past the end.
  return *readMILText(body).functions.at(0).operations.at(0).attribute("val");
}

// Reading the samples

TEST(MILTextReaderTests, BothDialectsGiveOneProgram) {
  const ValueType x = tensor(DataType::float32, {1, 3});
  const ValueType y = tensor(DataType::float32, {1, 2});
  Function main;
  main.name = "main";
  main.opset = Opset::ios16;
  main.inputs = {{"x", x}};
  main.operations = {
      constant(5, {"weight", tensor(DataType::float32, {2, 3})},
               floats(tensor(DataType::float32, {2, 3}), {0.5, 0.25, -10, 0, 0.1875, 1})),
      statement(6, "constexpr_affine_dequantize", {{"bias", tensor(DataType::float32, {2})}}, {},
                {{"axis", integers(ValueType::scalar(DataType::int32), {0})},
                 {"name", text("bias")},
                 {"quantized_data", integers(tensor(DataType::int8, {2}), {-128, 127})},
                 {"scale", floats(ValueType::scalar(DataType::float32), {0.0078125})},
                 {"zero_point", integers(ValueType::scalar(DataType::int8), {0})}}),
      named(7, "linear", {"y", y}, {{"bias", {named("bias")}}, {"weight", {named("weight")}}, {"x", {named("x")}}}),
      constant(8, {"axis", ValueType::scalar(DataType::int32)}, integers(ValueType::scalar(DataType::int32), {-1})),
      named(9, "softmax", {"probabilities", y}, {{"axis", {named("axis")}}, {"x", {named("y")}}}),
  };
  main.outputs = {"probabilities"};
  Program expected;
  expected.source = Program::Source::wrappedText;
  expected.version = "1.0";
  expected.attributes = {
      {"buildInfo", buildInfo({"coremlc-component-MIL", "3402.3.1", "coremlc-version", "3402.4.1"})}};
  expected.functions = {main};
  EXPECT_EQ(readMILText(samples::kLinearWrapped), expected);

  // Between the dialects nothing but the source and the version may differ. Types, values, build
  // information and positions stay as set above, so a scalar wrapped as a rank 0 tensor must read
  // the same as a bare one.
  expected.source = Program::Source::bareText;
  expected.version = "1.3";
  EXPECT_EQ(readMILText(samples::kLinearBare), expected);
}

TEST(MILTextReaderTests, ConvolutionWithWeightFileRecords) {
  const ValueType mel = tensor(DataType::float16, {1, 80, 3000});
  // The kernel is 3 wide and the padding is "valid", so a length of 3000 shrinks to 3000 - 3 + 1 =
  // 2998.
  const ValueType out = tensor(DataType::float16, {1, 384, 2998});
  const ValueType weight = tensor(DataType::float16, {384, 80, 3});
  // The bias record follows the weights in the file: 384 x 80 x 3 fp16 values take 184320 bytes,
  // and 64 + 184320 + 64 = 184448, the offset expected for it. The reader has to keep such offsets
  // exactly as written.
  const ValueType bias = tensor(DataType::float16, {384});
  Function main;
  main.name = "main";
  main.opset = Opset::ios18;
  main.inputs = {{"mel", mel}};
  main.operations = {
      constant(5, {"pad_type", kString}, text("valid")),
      constant(6, {"pad", tensor(DataType::int32, {2})}, integers(tensor(DataType::int32, {2}), {0, 0})),
      constant(7, {"groups", ValueType::scalar(DataType::int32)}, integers(ValueType::scalar(DataType::int32), {1})),
      constant(8, {"w", weight}, blob(weight, 64)),
      constant(9, {"b", bias}, blob(bias, 184448)),
      named(10, "conv", {"conv_0", out},
            {{"bias", {named("b")}},
             {"groups", {named("groups")}},
             {"pad", {named("pad")}},
             {"pad_type", {named("pad_type")}},
             {"weight", {named("w")}},
             {"x", {named("mel")}}}),
      named(11, "relu", {"out", out}, {{"x", {named("conv_0")}}}),
  };
  main.outputs = {"out"};
  Program expected;
  // The source is left at its default, so the comparison holds only if a fresh Program counts as
  // bareText, the dialect of version 1.3. The later expected programs that are built from scratch
  // rely on the same default.
  expected.version = "1.3";
  expected.attributes = {{"buildInfo", buildInfo({"coremlc-version", "3510.2.1"})}};
  expected.functions = {main};
  EXPECT_EQ(readMILText(samples::kConvolution), expected);
}

TEST(MILTextReaderTests, StateReadUpdatedAndWritten) {
  // The state input wraps this tensor type, while read_state gives the plain tensor, so k_cache
  // and cache must come back with different types.
  const ValueType cache = tensor(DataType::float16, {1, 4, 8});
  Function main;
  main.name = "main";
  main.opset = Opset::ios18;
  main.inputs = {{"begin", tensor(DataType::int32, {3})},
                 {"end", tensor(DataType::int32, {3})},
                 {"k", tensor(DataType::float16, {1, 1, 8})},
                 {"k_cache", ValueType::state(cache)}};
  // The order of statements carries meaning: the second read_state follows the write and must stay
  // a separate operation, although its input is the same as the first one's. write_state has
  // neither outputs nor a "name" attribute, hence statement() instead of named().
  main.operations = {
      named(4, "read_state", {"cache", cache}, {{"input", {named("k_cache")}}}),
      named(5, "slice_update", {"updated", cache},
            {{"begin", {named("begin")}}, {"end", {named("end")}}, {"update", {named("k")}}, {"x", {named("cache")}}}),
      statement(6, "write_state", {}, {{"data", {named("updated")}}, {"input", {named("k_cache")}}}),
      named(7, "read_state", {"read", cache}, {{"input", {named("k_cache")}}}),
  };
  main.outputs = {"read"};
  Program expected;
  expected.version = "1.3";
  expected.functions = {main};
  EXPECT_EQ(readMILText(samples::kKeyValueCache), expected);
}

TEST(MILTextReaderTests, SeveralOutputsAndVariadicInputs) {
  const ValueType half = tensor(DataType::float32, {1, 2});
  const ValueType int32 = ValueType::scalar(DataType::int32);
  Function main;
  main.name = "main";
  main.opset = Opset::ios17;
  main.inputs = {{"x", tensor(DataType::float32, {1, 4})}};
  // The split is named "split_0", which matches neither of its outputs, so named() cannot build
  // it. In the concat, `values` must keep its written order, b before a, with an unnamed 1 by 1
  // tensor last: widths 2 + 2 + 1 give the 5 of `joined`.
  main.operations = {
      constant(4, {"axis", int32}, integers(int32, {1})),
      statement(5, "split", {{"a", half}, {"b", half}},
                {{"axis", {named("axis")}}, {"num_splits", {immediate(integers(int32, {2}))}}, {"x", {named("x")}}},
                {{"name", text("split_0")}}),
      named(6, "concat", {"joined", tensor(DataType::float32, {1, 5})},
            {{"axis", {named("axis")}},
             {"interleave", {immediate(integers(ValueType::scalar(DataType::boolean), {0}))}},
             {"values", {named("b"), named("a"), immediate(floats(tensor(DataType::float32, {1, 1}), {2}))}}}),
  };
  main.outputs = {"a", "joined"};
  Program expected;
  expected.version = "1.3";
  expected.functions = {main};
  EXPECT_EQ(readMILText(samples::kSplit), expected);
}

TEST(MILTextReaderTests, FunctionAttributesTakeTheirDeclaredTypes) {
  // This '?' stays in the declared dictionary type, but the tensor stored under it takes its size
  // from the data: [4] is expected as int32 [1], not int32 [?]. The list of ranges below keeps its
  // unknown length even though it holds one element.
  const ValueType sizes = ValueType::tensor(DataType::int32, {Dimension::unknown()});
  const ValueType ranges = container(ValueType::Kind::list, {tensor(DataType::int32, {2})}, Dimension::unknown());
  const ValueType defaults = container(
      ValueType::Kind::tuple, {kString, container(ValueType::Kind::dictionary, {kString, sizes})});
  const ValueType rangeDims = container(
      ValueType::Kind::tuple, {kString, container(ValueType::Kind::dictionary, {kString, ranges})});
  // The outer tuple repeats the member types in full, and every nested value carries its own
  // declared type too. elements[1] picks the dictionary type out of a (string, dictionary) tuple,
  // which keeps the value and its type in step.
  const Value flexibleShapes = values(
      Value::Kind::tuple, container(ValueType::Kind::tuple, {defaults, rangeDims}),
      {values(Value::Kind::tuple, defaults,
              {text("DefaultShapes"),
               values(Value::Kind::dictionary, defaults.elements[1],
                      {text("input"), integers(tensor(DataType::int32, {1}), {4})})}),
       values(Value::Kind::tuple, rangeDims,
              {text("RangeDims"),
               values(Value::Kind::dictionary, rangeDims.elements[1],
                      {text("input"), values(Value::Kind::list, ranges,
                                             {integers(tensor(DataType::int32, {2}), {0, 4})})})})});
  const ValueType flexible = ValueType::tensor(DataType::float32, {Dimension::unknown()});

  const Program program = readMILText(samples::kTwoFunctions);
  // Stops the test here if the count is wrong, since the checks below index both functions.
  ASSERT_EQ(program.functions.size(), 2u);
  Function main;
  main.name = "main";
  main.opset = Opset::ios18;
  main.inputs = {{"input", flexible}};
  main.attributes = {{"FlexibleShapeInformation", flexibleShapes}};
  main.operations = {named(4, "relu", {"output", flexible}, {{"x", {named("input")}}})};
  main.outputs = {"output"};
  EXPECT_EQ(program.functions[0], main);

  // Starting from a copy means the second function must repeat the inputs, the opset, the outputs
  // and the flexible shape attribute of the first; just the name and the statements are replaced.
  Function half = main;
  half.name = "half";
  half.operations = {
      constant(7, {"scale", ValueType::scalar(DataType::float32)}, floats(ValueType::scalar(DataType::float32), {0.5})),
      named(8, "mul", {"output", flexible}, {{"x", {named("input")}}, {"y", {named("scale")}}}),
  };
  EXPECT_EQ(program.functions[1], half);
  // Compares addresses, not contents: the lookup must return a pointer into this program's own
  // list and not to a copy. Such a pointer is good only while `program` lives and its list is not
  // resized.
  EXPECT_EQ(program.function("half"), &program.functions[1]);
}

// Versions, layout and literals

TEST(MILTextReaderTests, TheHeaderVersionNamesTheDialect) {
  // Version 1.0 selects the wrapped dialect, and the three later versions select the bare one. 1.4
  // and 2.0 show that a version above 1.3 is read and not refused.
  const struct {
    const char* version;
    Program::Source source;
  } cases[] = {
      {"1.0", Program::Source::wrappedText},
      {"1.3", Program::Source::bareText},
      {"1.4", Program::Source::bareText},
      {"2.0", Program::Source::bareText},
  };
  for (const auto& row : cases) {
    const Program program = readMILText(std::string("program(") + row.version + ")\n{\n}\n");
    EXPECT_EQ(program.source, row.source) << row.version;
    EXPECT_EQ(program.version, row.version);
    // A program with no functions at all is valid input, not an error.
    EXPECT_TRUE(program.functions.empty());
  }
}

TEST(MILTextReaderTests, LayoutDoesNotMatter) {
  // Without a final newline, with Windows line ends, on one line.
  const Program expected = readMILText(samples::kSplit);
  std::string text(samples::kSplit);
  // Relies on the sample ending in a newline, which is the character removed.
  text.pop_back();
  EXPECT_EQ(readMILText(text), expected);
  std::string windows;
  // The result is compared with positions included, so a carriage return must neither start a line
  // of its own nor shift the column of the statement that follows.
  for (const char c : samples::kSplit) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(readMILText(windows), expected);
  std::string oneLine;
  for (const char c : samples::kSplit) oneLine += c == '\n' ? ' ' : c;
  // On one line the statements sit at other positions by design, so the locations are cleared on
  // both sides and the rest must still match. The sample has a single function, so clearing
  // functions[0] covers it.
  Program flat = readMILText(oneLine);
  for (auto& operation : flat.functions[0].operations) operation.location = {};
  Program placeless = expected;
  for (auto& operation : placeless.functions[0].operations) operation.location = {};
  EXPECT_EQ(flat, placeless);
}

TEST(MILTextReaderTests, ScalarsAndNestedLists) {
  const double inf = std::numeric_limits<double>::infinity();
  const ValueType fp32 = ValueType::scalar(DataType::float32);
  // Floats are expected as exact doubles: 0x1.8p-3 is 1.5 / 8 = 0.1875, and
  // 0x0.0000000000001p-1022 is 2^-1074, the smallest positive fp64. A value is not rounded to its
  // element type, so 1e-3 in an fp16 tensor stays the double 1e-3. A '?' or a symbol takes the
  // size found in the data, so [?, n] over [[1, 2, 3]] becomes [1, 3].
  const struct {
    const char* name;
    const char* literal;
    Value value;
  } cases[] = {
      {"hex floats", "tensor<fp32, [4]>([0x1.8p-3, -0x1.4p+3, 0x0p+0, 0x1.fffffep+127])",
       floats(tensor(DataType::float32, {4}), {0.1875, -10, 0, 3.4028234663852886e38})},
      {"subnormal", "fp64(0x0.0000000000001p-1022)", floats(ValueType::scalar(DataType::float64), {4.9406564584124654e-324})},
      {"decimal numbers", "tensor<fp16, [3]>([1.5, -2, 1e-3])", floats(tensor(DataType::float16, {3}), {1.5, -2, 1e-3})},
      {"infinities", "tensor<fp32, [2]>([inf, -inf])", floats(tensor(DataType::float32, {2}), {inf, -inf})},
      {"wrapped scalar", "tensor<fp32, []>(0x1p-1)", floats(fp32, {0.5})},
      {"bare scalar", "fp32(0x1p-1)", floats(fp32, {0.5})},
      {"nested lists", "tensor<fp32, [2, 1]>([[0x1p-1], [0x1p-2]])", floats(tensor(DataType::float32, {2, 1}), {0.5, 0.25})},
      {"rank 3", "tensor<int32, [2, 1, 2]>([[[1, 2]], [[3, 4]]])", integers(tensor(DataType::int32, {2, 1, 2}), {1, 2, 3, 4})},
      {"empty", "tensor<int32, [0]>([])", integers(tensor(DataType::int32, {0}), {})},
      {"empty rows", "tensor<int32, [2, 0]>([[], []])", integers(tensor(DataType::int32, {2, 0}), {})},
      {"unknown sizes take the data's", "tensor<int32, [?, n]>([[1, 2, 3]])",
       integers(tensor(DataType::int32, {1, 3}), {1, 2, 3})},
      {"int8 range", "tensor<int8, [2]>([-128, 127])", integers(tensor(DataType::int8, {2}), {-128, 127})},
      {"int4 range", "tensor<int4, [2]>([-8, 7])", integers(tensor(DataType::int4, {2}), {-8, 7})},
      {"uint6 range", "tensor<uint6, [2]>([0, 63])", integers(tensor(DataType::uint6, {2}), {0, 63})},
      {"int64 range", "tensor<int64, [2]>([-9223372036854775808, 9223372036854775807])",
       integers(tensor(DataType::int64, {2}), {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})},
      {"uint64 as its bits", "uint64(18446744073709551615)", integers(ValueType::scalar(DataType::uint64), {-1})},
      {"booleans", "tensor<bool, [2]>([true, false])", integers(tensor(DataType::boolean, {2}), {1, 0})},
      {"string escapes", R"(string("a\"b\\c\n\t\r\x41\'é"))", text("a\"b\\c\n\t\rA'\xC3\xA9")},
      {"strings", R"(tensor<string, [2]>(["x", ""]))", [] {
         // text() gives a scalar with one string, so the type is replaced and the second string,
         // an empty one, is added to fill the two places.
         Value value = text("x");
         value.type = tensor(DataType::string, {2});
         value.tensor.strings.push_back("");
         return value;
       }()},
      {"blob in the wrapped dialect",
       R"(tensor<uint4, [2, 8]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(128))))",
       blob(tensor(DataType::uint4, {2, 8}), 128)},
  };
  for (const auto& row : cases) EXPECT_EQ(constantValue(row.literal), row.value) << row.name;

  // NaN differs from itself under ==, so these values cannot sit in the table above; they are
  // tested by class and by sign bit instead.
  const Value nan = constantValue("tensor<fp32, [2]>([nan, -nan])");
  ASSERT_EQ(nan.tensor.floats.size(), 2u);
  EXPECT_TRUE(std::isnan(nan.tensor.floats[0]) && !std::signbit(nan.tensor.floats[0]));
  EXPECT_TRUE(std::isnan(nan.tensor.floats[1]) && std::signbit(nan.tensor.floats[1]));
  // -0.0 == 0.0 holds, so a comparison by value would miss a lost minus sign.
  EXPECT_TRUE(std::signbit(constantValue("fp32(-0x0p+0)").tensor.floats[0]));
}

TEST(MILTextReaderTests, SymbolicAndUnknownDimensions) {
  const Program program = readMILText(
      "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, is0, ?]> x, state<tensor<fp16, [2]>> s) {\n"
      "    } -> (x);\n}\n");
  // Inputs have no data to take sizes from, so a symbol keeps its name and a '?' stays unknown
  // without one.
  const auto& inputs = program.functions[0].inputs;
  EXPECT_EQ(inputs[0].type,
            ValueType::tensor(DataType::float32, {Dimension::fixed(1), Dimension::unknown("is0"), Dimension::unknown()}));
  EXPECT_EQ(inputs[1].type, ValueType::state(tensor(DataType::float16, {2})));
  // With an empty body the output refers straight to an input, which counts as a defined name.
  EXPECT_TRUE(program.functions[0].operations.empty());
  EXPECT_EQ(program.functions[0].outputs, std::vector<std::string>{"x"});
}

// Refusals

std::string inBody(const std::string& statements) {
  return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, 4]> x) {\n" + statements + "\n    } -> (x);\n}\n";
}

// The prefix is 31 characters long, so the literal starts at column 32. In uint8(-1) the type and
// the parenthesis fill columns 32 to 37, and the error points at 38.
std::string constantOf(const std::string& literal) { return inBody("        fp32 c = const()[val = " + literal + "];"); }

// nestedTuple(2) gives tuple<tuple<fp32>>. Every level adds six characters in front, so with the
// literal at column 32 the 64th "tuple" starts at 32 + 63 x 6 = 410, the column expected for a
// nesting of 70.
std::string nestedTuple(int depth) {
  std::string type = "fp32";
  for (int i = 0; i < depth; ++i) type = "tuple<" + type + ">";
  return type;
}

TEST(MILTextReaderTests, RefusesWhatTheCompilersDoNotWrite) {
  const struct {
    const char* name;
    // Owns its string because inBody and constantOf return temporaries; a const char* into one of
    // them would dangle before the loop runs.
    std::string text;
    // Compared in full, position included. The position is mostly the start of the offending
    // token, but a wrong element count is reported at the closing bracket: the short row [3] at
    // 4:64, the surplus row at the outer bracket, 4:68. The size limit is checked on the type:
    // 65536 x 65537 = 4295032832 exceeds 4294967296, although the data would lie in a weight file.
    const char* error;
  } cases[] = {
      {"no header", "func main<ios18>() {} -> ();",
       "model.mil:1:1: expected 'program' at the start of the text, found 'func'"},
      {"version without a dot", "program(1)\n{\n}\n",
       "model.mil:1:9: expected a program version such as 1.0 or 1.3, found '1'"},
      {"version 0", "program(0.9)\n{\n}\n", "model.mil:1:9: expected a program version such as 1.0 or 1.3, found '0.9'"},
      {"text after the program", "program(1.3)\n{\n}\n}", "model.mil:4:1: expected the end of the text after the program, found '}'"},
      {"the end too early", "program(1.3)\n{\n    func main<ios18>(",
       "model.mil:3:22: expected a type, found the end of the text"},
      {"unknown opset", "program(1.3)\n{\n    func main<ios14>() {\n    } -> ();\n}\n",
       "model.mil:3:15: expected an opset (ios15, ios16, ios17, ios18 or ios26), found 'ios14'"},
      {"unknown element type", constantOf("tensor<fp128, [1]>([0])"),
       "model.mil:4:39: expected an element type, found 'fp128'"},
      {"unknown type", inBody("        matrix<fp32> y = relu(x = x);"), "model.mil:4:9: expected a type, found 'matrix'"},
      {"a block in a statement", inBody("        tensor<fp32, [1, 4]> y = relu(x = x) {\n        }"),
       "model.mil:4:46: expected ';' after the statement, found '{': nested blocks are not supported"},
      {"a block for a statement", inBody("        {\n        }"),
       "model.mil:4:9: expected a statement or '}', found '{': nested blocks are not supported"},
      {"control flow", inBody("        tensor<fp32, [1, 4]> y = cond(pred = x);"),
       "model.mil:4:34: expected an operation without nested blocks, found 'cond'"},
      {"tuple value in a body", constantOf(R"(tuple<string, string>(("a", "b")))"),
       "model.mil:4:32: expected a tensor type in a function body, found 'tuple<tensor<string, []>, tensor<string, []>>'"},
      {"list-typed output", inBody("        list<fp32, ?> y = make_list();"),
       "model.mil:4:9: expected a tensor type for an output, found 'list<tensor<fp32, []>, ?>'"},
      {"state-typed output", inBody("        state<tensor<fp32, [1]>> y = relu(x = x);"),
       "model.mil:4:9: expected a tensor type for an output, found 'state<tensor<fp32, [1]>>'"},
      {"state of a list", "program(1.3)\n{\n    func main<ios18>(state<list<fp32, 2>> s) {\n    } -> ();\n}\n",
       "model.mil:3:28: expected a tensor type in a state, found 'list<tensor<fp32, []>, 2>'"},
      {"a name defined twice", inBody("        tensor<fp32, [1, 4]> x = relu(x = x);"),
       "model.mil:4:30: expected a new name, found 'x', already defined at 3:43"},
      {"two outputs of one name", inBody("        fp32 a, fp32 a = split(x = x);"),
       "model.mil:4:22: expected a new name, found 'a' twice in one statement"},
      {"a function defined twice",
       "program(1.3)\n{\n    func main<ios18>() {\n    } -> ();\n    func main<ios18>() {\n    } -> ();\n}\n",
       "model.mil:5:10: expected a new function name, found 'main', already defined at 3:10"},
      {"an input given twice", inBody("        tensor<fp32, [1, 4]> y = add(x = x, x = x);"),
       "model.mil:4:45: expected each input once, found 'x' again"},
      {"an attribute given twice", inBody("        tensor<fp32, [1, 4]> y = relu(x = x)[name = string(\"a\"), name = string(\"b\")];"),
       "model.mil:4:66: expected each attribute once, found 'name' again"},
      {"an output of nothing", "program(1.3)\n{\n    func main<ios18>() {\n    } -> (y);\n}\n",
       "model.mil:4:11: expected a name defined in main, found 'y'"},
      {"an output given twice", "program(1.3)\n{\n    func main<ios18>(fp32 x) {\n    } -> (x, x);\n}\n",
       "model.mil:4:14: expected each output once, found 'x' again"},
      {"a name used before it is defined",
       inBody("        tensor<fp32, [1, 4]> y = relu(x = z);\n        tensor<fp32, [1, 4]> z = relu(x = x);"),
       "model.mil:4:43: expected a name defined before this statement, found 'z'"},
      {"a statement reading its own output", inBody("        tensor<fp32, [1, 4]> y = relu(x = y);"),
       "model.mil:4:43: expected a name defined before this statement, found 'y'"},
      {"an empty variadic input", inBody("        tensor<fp32, [1, 4]> y = concat(values = ());"),
       "model.mil:4:51: expected a name or a typed value, found ')'"},
      {"an untyped value", inBody("        tensor<fp32, [1, 4]> y = relu(x = 5);"),
       "model.mil:4:43: expected a name or a typed value, found '5'"},
      {"nesting past the cap", constantOf(nestedTuple(70) + "(0)"),
       "model.mil:4:410: expected at most 64 levels of nesting, found more"},
      {"too many elements", constantOf("tensor<fp32, [65536, 65537]>(BLOBFILE(path = string(\"w\"), offset = uint64(64)))"),
       "model.mil:4:32: expected at most 4294967296 elements, found 'tensor<fp32, [65536, 65537]>'"},
      {"too few elements in a row", constantOf("tensor<fp32, [2, 2]>([[1, 2], [3]])"),
       "model.mil:4:64: expected 2 elements along axis 1 of tensor<fp32, [2, 2]>, found 1"},
      {"too many rows", constantOf("tensor<fp32, [1, 2]>([[1, 2], [3, 4]])"),
       "model.mil:4:68: expected 1 element along axis 0 of tensor<fp32, [1, 2]>, found 2"},
      {"rank 0 written as a list", constantOf("fp32([1])"), "model.mil:4:37: expected a number, found '['"},
      {"int8 out of range", constantOf("tensor<int8, [2]>([-128, 128])"),
       "model.mil:4:57: expected an int8 from -128 to 127, found '128'"},
      {"uint8 below 0", constantOf("uint8(-1)"), "model.mil:4:38: expected a uint8 from 0 to 255, found '-1'"},
      {"uint64 past its range", constantOf("uint64(18446744073709551616)"),
       "model.mil:4:39: expected a uint64 from 0 to 18446744073709551615, found '18446744073709551616'"},
      {"a float in an integer tensor", constantOf("int32(0x1p+0)"), "model.mil:4:38: expected an integer, found '0x1p+0'"},
      {"a number for a bool", constantOf("bool(1)"), "model.mil:4:37: expected true or false, found '1'"},
      {"a float past fp64", constantOf("fp32(1e999)"), "model.mil:4:37: expected a number within the range of fp64, found '1e999'"},
      {"a hex float without exponent", constantOf("fp32(0x1.8)"), "model.mil:4:37: expected a number, found '0x1.8'"},
      {"a number run into a name", constantOf("fp32(12ab)"), "model.mil:4:37: expected a number, found '12ab'"},
      {"an unterminated string", constantOf("string(\"abc);\n"), "model.mil:4:45: expected '\"' to end the string, found the end of the line"},
      {"an unknown escape", constantOf(R"(string("a\qb"))"),
       R"(model.mil:4:41: expected an escape (\n, \t, \r, \", \', \\ or \xHH), found '\q')"},
      {"an unknown character", inBody("        tensor<fp32, [1, 4]> y = relu(x = x) # note"),
       "model.mil:4:46: expected ';' after the statement, found '#'"},
      {"a blob of unknown size", constantOf("tensor<fp16, [?]>(BLOBFILE(path = string(\"w\"), offset = uint64(64)))"),
       "model.mil:4:50: expected a tensor type of fixed dimensions for BLOBFILE, found 'tensor<fp16, [?]>'"},
      {"a blob offset of another type", constantOf("fp16(BLOBFILE(path = string(\"w\"), offset = int32(64)))"),
       "model.mil:4:75: expected uint64 for the offset of BLOBFILE, found 'tensor<int32, []>'"},
      {"a list of the wrong length",
       "program(1.3)\n{\n    func main<ios18>() [shapes = list<int32, 2>([1])] {\n    } -> ();\n}\n",
       "model.mil:3:49: expected 2 elements in list<tensor<int32, []>, 2>, found 1"},
      {"a negative dimension", inBody("        tensor<fp32, [-1]> y = relu(x = x);"),
       "model.mil:4:23: expected a dimension (a size, '?' or a symbol), found '-1'"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(testing::errorText<BundleError>([&] { readMILText(row.text); }), row.error) << row.name;
  }
}

TEST(MILTextReaderTests, ErrorsNameTheFileTheyAreGiven) {
  // The second argument replaces the "model.mil" that begins the messages above. The end of the
  // text is reported one place past the last character: '{' is at 2:1, so the position is 2:2.
  EXPECT_EQ(testing::errorText<BundleError>([] { readMILText("program(1.3)\n{", "Model.mlmodelc/model.mil"); }),
            "Model.mlmodelc/model.mil:2:2: expected 'func' or '}', found the end of the text");
}

TEST(MILTextReaderTests, ValuesStayInProportionToTheText) {
  // Each element of the list copies its large type: without a bound the program would grow with
  // the square of the text.
  std::string type = "tensor<fp32, [0";
  // Gives 2001 dimensions in a type of 6017 characters. The leading 0 makes the tensor empty, so
  // "[]" is a complete value for it and an element costs four characters of text with its
  // separator.
  for (int i = 0; i < 2000; ++i) type += ", 1";
  type += "]>";
  std::string elements = "[]";
  // With the first one this makes 3001 elements. A copy of the type in each would mean 3001 x
  // 2001, about six million dimensions, from roughly 18000 characters of text.
  for (int i = 0; i < 3000; ++i) elements += ", []";
  const std::string text = "program(1.3)\n[big = list<" + type + ", ?>([" + elements + "])]\n{\n}\n";
  // The elements start at column 6036 and are four characters apart, so 6104 = 6036 + 17 x 4 is
  // the start of the 18th. The refusal has to come while the list is being read, long before its
  // 3001 elements are built. Changing the bound or the lengths above moves this column.
  EXPECT_EQ(testing::errorText<BundleError>([&] { readMILText(text); }),
            "model.mil:2:6104: expected values of a size in proportion to the text, found more");
}

}  // namespace
}  // namespace sonmark::coreml
