/*
 * Checks the writer of model.mil text from both sides: against a text spelled out in full, and by
 * reading back what it wrote. Small helpers build values and const operations by hand; the
 * programs made from them, or read from the shared samples, go through writeMILText and, for the
 * round trips, through readMILText again. Samples are compared as programs and not as text, once
 * placeless has evened out what rewriting changes. The last test alters one detail of a valid
 * program at a time and expects a BundleError with an exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "MILTextSamples.h"
#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Sonmark/Platform/CoreML/MILTextWriter.h"
#include "Support/ExpectError.h"

namespace sonmark::coreml {
namespace {

ValueType tensor(DataType type, std::vector<Dimension> shape) { return ValueType::tensor(type, std::move(shape)); }

// The kind stays at its default, which the writer puts out as an immediate tensor; the list,
// tuple, dictionary and blob values below set theirs themselves. Braced arguments fill floats,
// integers and strings in that order, so {{}, {0, 4}, {}} holds two integers.
Value tensorValue(ValueType type, TensorValue tensor) {
  Value value;
  value.type = std::move(type);
  value.tensor = std::move(tensor);
  return value;
}

Value text(std::string string) { return tensorValue(ValueType::scalar(DataType::string), {{}, {}, {std::move(string)}}); }

Operation constant(std::string name, Value value) {
  Operation operation;
  operation.type = "const";
  // Copies the type out before the next statement moves the value away; in the other order the
  // output could be given a moved-from type.
  operation.outputs = {{name, value.type}};
  operation.attributes = {{"name", text(name)}, {"val", std::move(value)}};
  return operation;
}

// What the writer gives back once read, but for what text does not keep.
Program placeless(Program program) {
  // kLinearWrapped comes in as program(1.0) in the wrapped dialect but is written as bare
  // program(1.3), so both sides of a comparison are set to what the writer yields.
  program.source = Program::Source::bareText;
  program.version = "1.3";
  for (auto& function : program.functions) {
    // Locations tell where a statement stood in the text that was read, and the writer lays its
    // text out anew, so equal programs may differ in them.
    for (auto& operation : function.operations) operation.location = {};
  }
  return program;
}

TEST(MILTextWriterTests, WritesTheBareDialect) {
  const auto fixed = [](int64_t size) { return Dimension::fixed(size); };
  const ValueType pair = tensor(DataType::int32, {fixed(2)});
  // No length is set, and the expected text shows that as a question mark: list<tensor<int32,
  // [2]>, ?>.
  ValueType ranges;
  ranges.kind = ValueType::Kind::list;
  ranges.elements = {pair};
  ValueType shapes;
  shapes.kind = ValueType::Kind::tuple;
  shapes.elements = {ValueType::scalar(DataType::string), ranges};
  Value range = tensorValue(pair, {{}, {0, 4}, {}});
  Value rangeList;
  rangeList.kind = Value::Kind::list;
  rangeList.type = ranges;
  rangeList.elements = {range};
  Value shapeInformation;
  shapeInformation.kind = Value::Kind::tuple;
  shapeInformation.type = shapes;
  shapeInformation.elements = {text("RangeDims"), rangeList};

  Value buildInfo;
  buildInfo.kind = Value::Kind::dictionary;
  buildInfo.type.kind = ValueType::Kind::dictionary;
  buildInfo.type.elements = {ValueType::scalar(DataType::string), ValueType::scalar(DataType::string)};
  // Keys and values alternate in one flat vector, while the type's two elements are the key type
  // and the value type.
  buildInfo.elements = {text("k"), text("v")};

  Value weight;
  weight.kind = Value::Kind::blob;
  weight.type = tensor(DataType::float16, {fixed(4)});
  weight.blob = {"@model_path/weights/weight.bin", 64};

  const ValueType matrix = tensor(DataType::float32, {fixed(2), fixed(2)});
  Function main;
  main.name = "main";
  main.opset = Opset::ios18;
  main.inputs = {{"x", tensor(DataType::float16, {fixed(1), Dimension::unknown(), Dimension::unknown("n")})},
                 {"s", ValueType::state(tensor(DataType::float16, {fixed(2)}))}};
  main.attributes = {{"shapes", shapeInformation}};
  // The constants cover spellings that are easy to lose. 0.1 is written with all its double digits
  // although its type is fp32, -0.0 keeps its sign, and the smallest subnormal becomes
  // 0x0.0000000000001p-1022. An unsigned 64-bit value is held as the int64_t of the same bits, so
  // -1 is written as 18446744073709551615. In the string, the quote, backslash, newline and
  // control byte are escaped, while the two UTF-8 bytes of é pass through.
  main.operations = {
      constant("c", tensorValue(matrix, {{0.1, -2.5, -0.0, std::numeric_limits<double>::denorm_min()}, {}, {}})),
      constant("f", tensorValue(tensor(DataType::float32, {fixed(3)}),
                                {{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()},
                                 {},
                                 {}})),
      constant("i", tensorValue(ValueType::scalar(DataType::uint64), {{}, {-1}, {}})),
      constant("b", tensorValue(tensor(DataType::boolean, {fixed(2)}), {{}, {1, 0}, {}})),
      constant("t", text("a\"b\\\n\x01\xC3\xA9")),
      constant("w", weight),
  };
  Operation concat;
  concat.type = "concat";
  concat.outputs = {{"y", tensor(DataType::float32, {fixed(4), fixed(2)})}};
  // An argument is either a name or an immediate value: axis has an empty name and a value, the
  // others a name and nullopt. Two arguments under one input are written in parentheses, as in
  // values = (c, c).
  concat.inputs = {{"axis", {{{}, tensorValue(ValueType::scalar(DataType::int32), {{}, {0}, {}})}}},
                   {"values", {{"c", std::nullopt}, {"c", std::nullopt}}}};
  Operation write;
  write.type = "write_state";
  write.inputs = {{"data", {{"w", std::nullopt}}}, {"input", {{"s", std::nullopt}}}};
  main.operations.push_back(concat);
  main.operations.push_back(write);
  main.outputs = {"y", "x"};

  Program program;
  // Set to the wrapped dialect and 1.0 on purpose: the expected text is bare and says 1.3,
  // whatever the program came from.
  program.source = Program::Source::wrappedText;
  program.version = "1.0";
  program.attributes = {{"buildInfo", buildInfo}};
  program.functions = {main};

  const std::string expected = R"mil(program(1.3)
[buildInfo = dict<string, string>({{"k", "v"}})]
{
    func main<ios18>(tensor<fp16, [1, ?, n]> x, state<tensor<fp16, [2]>> s) [shapes = tuple<string, list<tensor<int32, [2]>, ?>>(("RangeDims", [[0, 4]]))] {
        tensor<fp32, [2, 2]> c = const()[name = string("c"), val = tensor<fp32, [2, 2]>([[0x1.999999999999ap-4, -0x1.4p+1], [-0x0p+0, 0x0.0000000000001p-1022]])];
        tensor<fp32, [3]> f = const()[name = string("f"), val = tensor<fp32, [3]>([inf, -inf, nan])];
        uint64 i = const()[name = string("i"), val = uint64(18446744073709551615)];
        tensor<bool, [2]> b = const()[name = string("b"), val = tensor<bool, [2]>([true, false])];
        string t = const()[name = string("t"), val = string("a\"b\\\n\x01é")];
        tensor<fp16, [4]> w = const()[name = string("w"), val = tensor<fp16, [4]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
        tensor<fp32, [4, 2]> y = concat(axis = int32(0), values = (c, c));
        write_state(data = w, input = s);
    } -> (y, x);
}
)mil";
  EXPECT_EQ(writeMILText(program), expected);
}

TEST(MILTextWriterTests, SamplesReadBackUnchanged) {
  for (const std::string_view sample : samples::kAll) {
    const Program program = readMILText(sample);
    const std::string written = writeMILText(program);
    EXPECT_EQ(placeless(readMILText(written)), placeless(program)) << written;
  }
}

TEST(MILTextWriterTests, FloatsReadBackBitForBit) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0 / 3,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::quiet_NaN()};
  // Bit patterns from a linear congruential sequence: every exponent and mantissa shape.
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 2000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    double value = 0;
    std::memcpy(&value, &state, sizeof value);
    // The text spells a NaN as plain nan, with no room for its payload, so random NaNs could not
    // come back bit for bit; the one in the list above is checked by sign alone.
    if (!std::isnan(value)) values.push_back(value);
  }
  Function main;
  main.name = "main";
  main.opset = Opset::ios18;
  main.operations = {constant(
      "c", tensorValue(ValueType::tensor(DataType::float64, {Dimension::fixed(static_cast<int64_t>(values.size()))}),
                       {values, {}, {}}))};
  main.outputs = {"c"};
  Program program;
  program.functions = {main};

  const Program back = readMILText(writeMILText(program));
  const auto& read = back.functions.at(0).operations.at(0).attribute("val")->tensor.floats;
  ASSERT_EQ(read.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) {
      EXPECT_TRUE(std::isnan(read[i]) && std::signbit(read[i]) == std::signbit(values[i]));
    } else {
      // Compares bits because == would take -0.0 for 0.0.
      EXPECT_EQ(std::memcmp(&read[i], &values[i], sizeof(double)), 0) << values[i];
    }
  }
}

TEST(MILTextWriterTests, RefusesWhatTheTextCannotHold) {
  const Program valid = readMILText(samples::kSplit);
  const struct {
    const char* name;
    std::function<void(Program&)> change;
    const char* error;
  } cases[] = {
      {"a function name that is no identifier", [](Program& p) { p.functions[0].name = "main() {} -> (); func f"; },
       "model.mil cannot hold function 'main() {} -> (); func f': the name 'main() {} -> (); func f' is no identifier"},
      {"an operation type that is no identifier", [](Program& p) { p.functions[0].operations[1].type = "split.v2"; },
       "model.mil cannot hold function 'main': statement at line 5 (a, b): the name 'split.v2' is no identifier"},
      {"a symbol that is no identifier",
       [](Program& p) { p.functions[0].inputs[0].type.shape[0] = Dimension::unknown("1x"); },
       "model.mil cannot hold function 'main': the name '1x' is no identifier"},
      {"elements that disagree with the type",
       [](Program& p) { p.functions[0].operations[2].inputs[2].second[2].value->tensor.floats.push_back(1); },
       "model.mil cannot hold function 'main': statement at line 6 (joined): a value of tensor<fp32, [1, 1]> holds 2 "
       "elements"},
      {"elements in the wrong vector",
       [](Program& p) { p.functions[0].operations[0].attributes[1].second.tensor.floats = {1}; },
       "model.mil cannot hold function 'main': statement at line 4 (axis): a value of tensor<int32, []> holds "
       "elements of another type"},
      {"a tuple in a body",
       [](Program& p) {
         // Attribute 1 is val, after name. Only the two kinds change, so the type is a tuple
         // without members and the message prints it as tuple<>.
         Value& value = p.functions[0].operations[0].attributes[1].second;
         value.kind = Value::Kind::tuple;
         value.type.kind = ValueType::Kind::tuple;
       },
       "model.mil cannot hold function 'main': statement at line 4 (axis): a function body holds only tensor values, "
       "not tuple<>"},
      {"an input without values", [](Program& p) { p.functions[0].operations[1].inputs[0].second.clear(); },
       "model.mil cannot hold function 'main': statement at line 5 (a, b): the input 'axis' has no values"},
  };
  for (const auto& row : cases) {
    // A fresh copy for each row keeps one change from showing up in the next.
    Program program = valid;
    row.change(program);
    EXPECT_EQ(testing::errorText<BundleError>([&] { writeMILText(program); }), row.error) << row.name;
  }
}

}  // namespace
}  // namespace sonmark::coreml
