/*
 * Feeds hand-assembled protobuf bytes to the decoders of model descriptions and whole models, and
 * compares the results with structures built in code. Byte strings are written as annotated hex,
 * turned into bytes by hexBytes and passed to decodeModelDescription or, through decode, to
 * decodeModel. An ML program is also checked against the text reader: the same program given as
 * model.mil text must come out equal. Tables of short models then cover single values and
 * malformed input, where the message must name the byte and the cause. When a byte string changes,
 * the lengths of the messages around it and the byte numbers in the expected errors change with
 * it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"
#include "Sonmark/Platform/CoreML/ModelSpecification.h"
#include "Support/ExpectError.h"

namespace sonmark::coreml {
namespace {

using testing::hexBytes;

// The hex may hold spaces, line breaks and // comments, as the constants below do. The name passed
// along is what error messages start with, as in "model.mlmodel at byte 4: ...".
ModelSpecification decode(std::string_view hex) { return decodeModel(hexBytes(hex), "model.mlmodel"); }

// Three inputs in an order of their own (not sorted): one with enumerated shapes, one with a
// size range open at the top, an optional one with a default; an output, a state, two fields
// the decoder does not read, and metadata with user-defined entries.
constexpr const char* kDescription = R"(
  0a 21                                    // input (33 bytes)
    0a 04 7a 65 74 61                      //   name "zeta"
    1a 19                                  //   type (25)
      2a 17                                //     multiArrayType (23)
        0a 02 01 03                        //       shape [1, 3], packed
        10 a0 80 04                        //       dataType FLOAT32 (65568)
        aa 01 0c                           //       enumeratedShapes (12)
          0a 04 0a 02 01 03                //         shapes [1, 3]
          0a 04 0a 02 01 05                //         shapes [1, 5]
  0a 32                                    // input (50)
    0a 05 61 6c 70 68 61                   //   name "alpha"
    12 05 61 75 64 69 6f                   //   shortDescription "audio"
    1a 22                                  //   type (34)
      2a 20                                //     multiArrayType (32)
        0a 02 01 04                        //       shape [1, 4]
        10 90 80 04                        //       dataType FLOAT16 (65552)
        fa 01 15                           //       shapeRange (21)
          0a 04 08 01 10 01                //         sizeRanges 1...1
          0a 0d 08 02 10 ff ff ff ff ff ff ff ff ff 01  // sizeRanges 2...-1: unbounded
  0a 1f                                    // input (31)
    0a 04 6d 61 73 6b                      //   name "mask"
    1a 17                                  //   type (23)
      2a 12                                //     multiArrayType (18)
        08 02                              //       shape [2], one value to a field
        10 a0 80 08                        //       dataType INT32 (131104)
        c8 02 ff ff ff ff ff ff ff ff ff 01  //     intDefaultValue -1
      c0 3e 01                             //     isOptional
  52 14                                    // output (20)
    0a 06 6c 6f 67 69 74 73                //   name "logits"
    1a 0a 2a 08                            //   type, multiArrayType (8)
      08 01 08 0a                          //     shape [1, 10], one value to a field
      10 a0 80 04                          //     FLOAT32
  6a 15                                    // state (21)
    0a 05 63 61 63 68 65                   //   name "cache"
    1a 0c 42 0a                            //   type, stateType (10)
      0a 08                                //     arrayType (8)
        0a 02 01 04 10 90 80 04            //       shape [1, 4], FLOAT16
  5a 01 78                                 // predictedFeatureName "x": not read
  39 01 02 03 04 05 06 07 08               // field 7, 64-bit: unknown
  a2 06 26                                 // metadata (38)
    0a 04 54 65 73 74                      //   shortDescription "Test"
    12 03 31 2e 30                         //   versionString "1.0"
    1a 02 6d 65                            //   author "me"
    22 03 4d 49 54                         //   license "MIT"
    a2 06 06 0a 01 62 12 01 32             //   userDefined b = 2
    a2 06 06 0a 01 61 12 01 31             //   userDefined a = 1
)";

// A state keeps its shape and data type in the same array member as a multi-array, so states are
// built here too and differ just in the kind passed.
FeatureDescription arrayFeature(std::string name, std::vector<int64_t> shape, ArrayDataType dataType,
                                FeatureKind kind = FeatureKind::multiArray) {
  FeatureDescription feature;
  feature.name = std::move(name);
  feature.kind = kind;
  feature.array.shape = std::move(shape);
  feature.array.dataType = dataType;
  return feature;
}

// Leaves the array member at its default, since the int64 and double feature types in the bytes
// are empty messages that hold neither a shape nor a data type.
FeatureDescription scalarFeature(std::string name, FeatureKind kind) {
  FeatureDescription feature;
  feature.name = std::move(name);
  feature.kind = kind;
  return feature;
}

// Repeated numbers arrive in two encodings and must decode alike: packed, where 0a 02 01 03 gives
// {1, 3} in one field, and one value to a field, where 08 01 08 0a gives {1, 10}. The features are
// expected in the order of the bytes, zeta before alpha before mask, so a decoder that sorted them
// by name would fail.
TEST(ModelSpecificationTest, DecodesADescriptionInItsOwnOrder) {
  ModelDescription expected;
  expected.inputs.push_back(arrayFeature("zeta", {1, 3}, ArrayDataType::float32));
  expected.inputs[0].array.enumeratedShapes = {{1, 3}, {1, 5}};
  expected.inputs.push_back(arrayFeature("alpha", {1, 4}, ArrayDataType::float16));
  expected.inputs[1].shortDescription = "audio";
  // An upper bound of -1 stands for no limit. On the wire it is the ten-byte varint ff ... ff 01,
  // the 64-bit two's complement of -1, so it must be read as a signed number and not as a huge
  // size.
  expected.inputs[1].array.shapeRange = {{1, 1}, {2, -1}};
  expected.inputs.push_back(arrayFeature("mask", {2}, ArrayDataType::int32));
  // The tag c8 02 is the varint 0x48 + 2 * 128 = 328, that is field 41 with wire type 0; the ten
  // bytes after it are -1 again.
  expected.inputs[2].array.defaultValue = -1;
  expected.inputs[2].isOptional = true;
  expected.outputs.push_back(arrayFeature("logits", {1, 10}, ArrayDataType::float32));
  expected.states.push_back(arrayFeature("cache", {1, 4}, ArrayDataType::float16, FeatureKind::state));
  // User-defined entries keep the order of the bytes, b before a, and are not sorted by key.
  expected.metadata = {"Test", "1.0", "me", "MIT", {{"b", "2"}, {"a", "1"}}};

  EXPECT_EQ(decodeModelDescription(hexBytes(kDescription), "coremldata.bin"), expected);
}

TEST(ModelSpecificationTest, DecodesFunctionsAndTheDefaultFunction) {
  // Features can stand inside functions instead of at the top level, so the expected description
  // has no inputs or outputs of its own. The types of main's x and y are messages of length 0: the
  // field's presence alone gives the kind, and a decoder that skipped empty fields would find no
  // type.
  const auto description = decodeModelDescription(hexBytes(R"(
    a2 01 18                               // functions (24)
      0a 04 6d 61 69 6e                    //   name "main"
      12 07 0a 01 78 1a 02 0a 00           //   input "x", int64Type
      1a 07 0a 01 79 1a 02 12 00           //   output "y", doubleType
    a2 01 44                               // functions (68)
      0a 07 70 72 65 66 69 6c 6c           //   name "prefill"
      12 18                                //   input (24)
        0a 01 78                           //     name "x"
        1a 13                              //     type (19)
          2a 0e                            //       multiArrayType (14)
            0a 02 01 02                    //         shape [1, 2]
            10 a0 80 04                    //         FLOAT32
            9d 03 00 00 00 3f              //         floatDefaultValue 0.5
          c0 3e 01                         //       isOptional
      1a 0b                                //   output (11)
        0a 01 79                           //     name "y"
        1a 06 2a 04 10 c0 80 04            //     multiArrayType DOUBLE (65600), no shape
      32 12                                //   state (18)
        0a 02 6b 76                        //     name "kv"
        1a 0c 42 0a 0a 08 0a 02 01 04 10 90 80 04  // stateType, arrayType [1, 4] FLOAT16
    aa 01 07 70 72 65 66 69 6c 6c          // defaultFunctionName "prefill"
  )"),
                                                   "coremldata.bin");

  FunctionDescription main;
  main.name = "main";
  main.inputs.push_back(scalarFeature("x", FeatureKind::int64));
  main.outputs.push_back(scalarFeature("y", FeatureKind::float64));
  FunctionDescription prefill;
  prefill.name = "prefill";
  prefill.inputs.push_back(arrayFeature("x", {1, 2}, ArrayDataType::float32));
  // The default value has one field for each number type. This one is a 32-bit float, tag 9d 03,
  // whose little-endian bytes 00 00 00 3f are 0x3f000000, or 0.5.
  prefill.inputs[0].array.defaultValue = 0.5;
  prefill.inputs[0].isOptional = true;
  // An array without a shape field is valid and decodes to an empty shape.
  prefill.outputs.push_back(arrayFeature("y", {}, ArrayDataType::float64));
  prefill.states.push_back(arrayFeature("kv", {1, 4}, ArrayDataType::float16, FeatureKind::state));

  ModelDescription expected;
  expected.functions = {main, prefill};
  expected.defaultFunctionName = "prefill";
  EXPECT_EQ(description, expected);
  // Without a name, function() gives the one named by defaultFunctionName. That is the second
  // function here, so simply returning the first would not pass.
  EXPECT_EQ(description.function(), prefill);
  EXPECT_EQ(description.function("main"), main);
}

TEST(ModelSpecificationTest, TellsModelTypesByTheirField) {
  struct Case {
    const char* bytes;
    ModelType type;
    int field;
  };
  // The field that is set tells the model type. A tag is a varint of the field number times 8 plus
  // the wire type: b2 1f is 0x32 + 0x1f * 128 = 4018, which is 502 * 8 + 2, so field 502 holding a
  // message of length 0. The other rows are built the same way, and most leave out the
  // specification version, which is no error.
  const Case cases[] = {
      {"08 09 50 01 b2 1f 00", ModelType::mlProgram, 502},  // with isUpdatable (10)
      {"a2 1f 00", ModelType::neuralNetwork, 500},
      {"fa 12 00", ModelType::neuralNetwork, 303},
      {"9a 19 00", ModelType::neuralNetwork, 403},
      {"c2 0c 00", ModelType::pipeline, 200},
      {"ca 0c 00", ModelType::pipeline, 201},
      {"d2 0c 00", ModelType::pipeline, 202},
      {"e2 12 00", ModelType::other, 300},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.bytes);
    const auto model = decode(row.bytes);
    EXPECT_EQ(model.type, row.type);
    // Several fields map to one type, as 200, 201 and 202 all give a pipeline, so the number is
    // kept to tell them apart.
    EXPECT_EQ(model.typeFieldNumber, row.field);
    EXPECT_EQ(model.program.has_value(), row.type == ModelType::mlProgram);
  }
  // An empty program message is still a program. Its version field is missing, which in protobuf
  // reads as 0, and the version is held as a string.
  const auto program = decode("08 09 b2 1f 00");
  EXPECT_EQ(program.specificationVersion, 9);
  EXPECT_EQ(program.program->source, Program::Source::protobuf);
  EXPECT_EQ(program.program->version, "0");
  EXPECT_TRUE(program.program->functions.empty());
}

// One function of a state and a tensor input, with a constant in the weight file, a name-bound
// and a variadic input, immediate scalars, an operation without outputs, a specialization for
// another opset and the program's build information.
constexpr const char* kProgramModel = R"(
  08 09                                    // specificationVersion 9
  b2 1f ce 05                              // mlProgram (718)
    08 01                                  //   version 1
    12 f4 04                               //   functions entry (628)
      0a 04 6d 61 69 6e                    //     key "main"
      12 eb 04                             //     Function (619)
        0a 1f                              //       inputs (31)
          0a 05 63 61 63 68 65             //         name "cache"
          12 16 2a 14 0a 12                //         type: stateType, wrappedType (18)
            0a 10 08 0a 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 02   // tensor fp16 [1, 2]
        0a 17                              //       inputs (23)
          0a 01 78                         //         name "x"
          12 12 0a 10 08 0b 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 02   // tensor fp32 [1, 2]
        12 07 43 6f 72 65 4d 4c 38         //       opset "CoreML8"
        1a 0e                              //       block_specializations entry (14)
          0a 07 43 6f 72 65 4d 4c 37       //         key "CoreML7": another opset's block
          12 03 12 01 78                   //         Block: outputs "x"
        1a 95 04                           //       block_specializations entry (533)
          0a 07 43 6f 72 65 4d 4c 38       //         key "CoreML8"
          12 89 04                         //         Block (521)
            12 01 63                       //           outputs "c"
            12 01 79                       //           outputs "y"
            1a 7a                          //           operations (122): w = const
              0a 05 63 6f 6e 73 74         //             type "const"
              1a 17 0a 01 77 12 12         //             outputs "w"
                0a 10 08 0b 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 02   // fp32 [1, 2]
              2a 17                        //             attributes entry (23)
                0a 04 6e 61 6d 65          //               key "name"
                12 0f 12 04 0a 02 08 02 1a 07 0a 05 22 03 0a 01 77   // string "w"
              2a 3f                        //             attributes entry (63)
                0a 03 76 61 6c             //               key "val"
                12 38                      //               Value (56)
                  12 12 0a 10 08 0b 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 02   // fp32 [1, 2]
                  2a 22                    //                 blobFileValue (34)
                    0a 1e 40 6d 6f 64 65 6c 5f 70 61 74 68 2f 77 65 69 67 68 74 73 2f 77 65 69 67 68 74
                          2e 62 69 6e      //                   fileName "@model_path/weights/weight.bin"
                    10 40                  //                   offset 64
            1a 4f                          //           operations (79): y = add(x = x, y = w)
              0a 03 61 64 64               //             type "add"
              12 0a 0a 01 78 12 05 0a 03 0a 01 78   //    inputs x: binding name "x"
              12 0a 0a 01 79 12 05 0a 03 0a 01 77   //    inputs y: binding name "w"
              1a 17 0a 01 79 12 12         //             outputs "y"
                0a 10 08 0b 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 02   // fp32 [1, 2]
              2a 17 0a 04 6e 61 6d 65 12 0f 12 04 0a 02 08 02 1a 07 0a 05 22 03 0a 01 79   // name "y"
            1a 90 01                       //           operations (144): c = concat
              0a 06 63 6f 6e 63 61 74      //             type "concat"
              12 1b                        //             inputs entry (27)
                0a 04 61 78 69 73          //               key "axis"
                12 13 0a 11 12 0f          //               Argument, Binding, value (15)
                  12 04 0a 02 08 17        //                 int32 scalar
                  1a 07 0a 05 12 03 0a 01 00   //             ints [0]
              12 21                        //             inputs entry (33)
                0a 0a 69 6e 74 65 72 6c 65 61 76 65   //    key "interleave"
                12 13 0a 11 12 0f          //               Argument, Binding, value (15)
                  12 04 0a 02 08 01        //                 bool scalar
                  1a 07 0a 05 1a 03 0a 01 00   //             bools [false]
              12 14                        //             inputs entry (20)
                0a 06 76 61 6c 75 65 73    //               key "values"
                12 0a 0a 03 0a 01 78 0a 03 0a 01 79   //    Argument: bindings "x", "y"
              1a 17 0a 01 63 12 12         //             outputs "c"
                0a 10 08 0b 10 02 1a 04 0a 02 08 02 1a 04 0a 02 08 02   // fp32 [2, 2]
              2a 17 0a 04 6e 61 6d 65 12 0f 12 04 0a 02 08 02 1a 07 0a 05 22 03 0a 01 63   // name "c"
            1a 52                          //           operations (82): s = read_state
              0a 0a 72 65 61 64 5f 73 74 61 74 65   //    type "read_state"
              12 12 0a 05 69 6e 70 75 74 12 09 0a 07 0a 05 63 61 63 68 65   // input: "cache"
              1a 17 0a 01 73 12 12         //             outputs "s"
                0a 10 08 0a 10 02 1a 04 0a 02 08 01 1a 04 0a 02 08 02   // fp16 [1, 2]
              2a 17 0a 04 6e 61 6d 65 12 0f 12 04 0a 02 08 02 1a 07 0a 05 22 03 0a 01 73   // name "s"
            1a 4d                          //           operations (77): write_state, no outputs
              0a 0b 77 72 69 74 65 5f 73 74 61 74 65   //   type "write_state"
              12 0d 0a 04 64 61 74 61 12 05 0a 03 0a 01 73   // data: "s"
              12 12 0a 05 69 6e 70 75 74 12 09 0a 07 0a 05 63 61 63 68 65   // input: "cache"
              2a 1b 0a 04 6e 61 6d 65 12 13 12 04 0a 02 08 02 1a 0b 0a 09 22 07 0a 05 77 72 69 74 65   // "write"
    22 53                                  //   attributes entry (83)
      0a 09 62 75 69 6c 64 49 6e 66 6f     //     key "buildInfo"
      12 46                                //     Value (70)
        12 0e 22 0c 0a 04 0a 02 08 02 12 04 0a 02 08 02   // dict<string, string>
        1a 34 22 32 0a 30                  //       immediateValue, dictionary, values (48)
          0a 1b                            //         key (27), without a type of its own
            1a 19 0a 17 22 15 0a 13 63 6f 72 65 6d 6c 74 6f 6f 6c 73 2d 76 65 72 73 69 6f 6e   // "coremltools-version"
          12 11                            //         value (17)
            12 04 0a 02 08 02 1a 09 0a 07 22 05 0a 03 38 2e 31   // string "8.1"
)";

// The same program as model.mil text.
constexpr const char* kProgramText = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "8.1"}})]
{
    func main<ios18>(state<tensor<fp16, [1, 2]>> cache, tensor<fp32, [1, 2]> x) {
            tensor<fp32, [1, 2]> w = const()[name = string("w"), val = tensor<fp32, [1, 2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            tensor<fp32, [1, 2]> y = add(x = x, y = w)[name = string("y")];
            tensor<fp32, [2, 2]> c = concat(axis = int32(0), interleave = bool(false), values = (x, y))[name = string("c")];
            tensor<fp16, [1, 2]> s = read_state(input = cache)[name = string("s")];
            write_state(data = s, input = cache)[name = string("write")];
    } -> (c, y);
}
)";

// The kind and the empty shape stay at what a default Value and scalar() give, so this equals a
// decoded string scalar.
Value stringScalar(std::string text) {
  Value value;
  value.type = ValueType::scalar(DataType::string);
  value.tensor.strings = {std::move(text)};
  return value;
}

// Checks chosen parts one by one, so that a failure points to its place, and ends by comparing the
// whole program with the one read from kProgramText. The two constants describe one program and
// have to be changed together, down to the order of inputs and attributes.
TEST(ModelSpecificationTest, DecodesAnMLProgramAsTheTextReaderReadsTheSameProgram) {
  const auto model = decode(kProgramModel);
  EXPECT_EQ(model.specificationVersion, 9);
  ASSERT_EQ(model.type, ModelType::mlProgram);
  ASSERT_TRUE(model.program);
  const Program& program = *model.program;
  EXPECT_EQ(program.source, Program::Source::protobuf);
  EXPECT_EQ(program.version, "1");

  ASSERT_EQ(program.functions.size(), 1u);
  const Function& main = program.functions[0];
  EXPECT_EQ(main.name, "main");
  EXPECT_EQ(main.opset, Opset::ios18);
  const auto fp32 = ValueType::tensor(DataType::float32, {Dimension::fixed(1), Dimension::fixed(2)});
  const auto fp16 = ValueType::tensor(DataType::float16, {Dimension::fixed(1), Dimension::fixed(2)});
  EXPECT_EQ(main.inputs, (std::vector<NamedValueType>{{"cache", ValueType::state(fp16)}, {"x", fp32}}));
  // The function has a block for CoreML7 and one for CoreML8, and its own opset is CoreML8. The
  // first block outputs x and has no operations, so picking a block by position instead of by
  // opset would show here.
  EXPECT_EQ(main.outputs, (std::vector<std::string>{"c", "y"}));
  // Fatal on a mismatch, since the checks below index operations up to 4.
  ASSERT_EQ(main.operations.size(), 5u);

  const Operation& constant = main.operations[0];
  EXPECT_EQ(constant.type, "const");
  EXPECT_EQ(*constant.attribute("name"), stringScalar("w"));
  // A constant in the weight file decodes to a reference, the path and the offset 64, with its
  // declared type. No elements are loaded, and the tensor member stays empty.
  Value weights;
  weights.type = fp32;
  weights.kind = Value::Kind::blob;
  weights.blob = {"@model_path/weights/weight.bin", 64};
  EXPECT_EQ(*constant.attribute("val"), weights);

  const Operation& concat = main.operations[2];
  const auto& values = *concat.input("values");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "x");
  EXPECT_EQ(values[1].name, "y");
  // An argument given by name has no value. The check is fatal because the next line looks into
  // the optional.
  ASSERT_TRUE(concat.input("axis")->at(0).value);
  EXPECT_EQ(concat.input("axis")->at(0).value->tensor.integers, std::vector<int64_t>{0});
  EXPECT_EQ(concat.input("interleave")->at(0).value->type, ValueType::scalar(DataType::boolean));
  EXPECT_TRUE(main.operations[4].outputs.empty());
  // This operation has no outputs to name it by and, coming from protobuf, no line in a text, so
  // its description is made from the index passed in.
  EXPECT_EQ(main.operations[4].statementDescription(4), "operation 4");

  // The key of the build information has no type of its own and takes the declared one.
  Value buildInfo;
  buildInfo.type.kind = ValueType::Kind::dictionary;
  buildInfo.type.elements = {ValueType::scalar(DataType::string), ValueType::scalar(DataType::string)};
  buildInfo.kind = Value::Kind::dictionary;
  // Key and value follow each other in one flat vector, here with the string type filled in for
  // the key as well.
  buildInfo.elements = {stringScalar("coremltools-version"), stringScalar("8.1")};
  EXPECT_EQ(program.attributes, (std::vector<std::pair<std::string, Value>>{{"buildInfo", buildInfo}}));

  // Evens out what must differ between the two forms: the text says program(1.3) where the bytes
  // say version 1, and the reader notes a location for each statement, which protobuf does not
  // have.
  Program text = readMILText(kProgramText);
  text.source = Program::Source::protobuf;
  text.version = "1";
  for (auto& function : text.functions) {
    for (auto& operation : function.operations) operation.location = {};
  }
  // Also covers what was not looked at above, such as the add and the read_state operations.
  EXPECT_EQ(program, text);
}

// Gives the type and leaves the elements to the caller. An empty shape adds no dimensions and so
// makes a scalar.
Value tensorValue(DataType dataType, std::vector<int64_t> shape) {
  Value value;
  std::vector<Dimension> dimensions;
  for (const int64_t size : shape) dimensions.push_back(Dimension::fixed(size));
  value.type = ValueType::tensor(dataType, std::move(dimensions));
  return value;
}

// Elements of every float type are held as doubles, so a row states the value that its bytes stand
// for and not their bit pattern.
Value floats(DataType dataType, std::vector<int64_t> shape, std::vector<double> elements) {
  Value value = tensorValue(dataType, std::move(shape));
  value.tensor.floats = std::move(elements);
  return value;
}

// Integers of every width and booleans share one int64_t vector. A uint32 of 4294967295 fits as it
// is, but the highest uint64 does not and is held as -1, the same 64 bits.
Value integers(DataType dataType, std::vector<int64_t> shape, std::vector<int64_t> elements) {
  Value value = tensorValue(dataType, std::move(shape));
  value.tensor.integers = std::move(elements);
  return value;
}

// The program attribute "v" of an otherwise empty program, so that each row holds one value:
//   b2 1f L   mlProgram
//     22 L    attributes entry
//       0a 01 76  key "v"
//       12 L  Value, from byte 10 on
const Value& attributeValue(const ModelSpecification& model) {
  // Gives the function something to refer to when there is no program or not exactly one
  // attribute, so that the row fails in its comparison instead of reading a missing element.
  // Otherwise the reference points into the model passed in; a caller with a temporary model must
  // use it within the same expression.
  static const Value none;
  if (!model.program || model.program->attributes.size() != 1) return none;
  return model.program->attributes[0].second;
}

// After the type, the tags 1a and 0a open the immediate value and its tensor, and the next tag
// says how the elements are stored: 0a floats, 12 ints, 1a bools, 22 strings, 2a longInts, 32
// doubles, 3a raw bytes. For raw bytes the declared element type decides how they are cut up, so
// the same storage serves fp16, int4 and uint1.
TEST(ModelSpecificationTest, DecodesImmediateValuesByTheirTypes) {
  Value blob = tensorValue(DataType::float16, {4, 2});
  blob.kind = Value::Kind::blob;
  blob.blob = {"@model_path/weights/weight.bin", 64};

  // The two elements in the bytes carry no type of their own. Each is expected with the list's
  // element type, tensor<int32, [2]>, filled in, and with integers read by that type: 00 04 gives
  // {0, 4}, while 01 and a ten-byte varint give {1, -1}.
  Value list;
  list.type.kind = ValueType::Kind::list;
  list.type.elements = {ValueType::tensor(DataType::int32, {Dimension::fixed(2)})};
  list.type.length = Dimension::fixed(2);
  list.kind = Value::Kind::list;
  list.elements = {integers(DataType::int32, {2}, {0, 4}), integers(DataType::int32, {2}, {1, -1})};

  // Unlike the list's elements, each member brings its own type along, which here agrees with the
  // member types that the tuple declares.
  Value tuple;
  tuple.type.kind = ValueType::Kind::tuple;
  tuple.type.elements = {ValueType::scalar(DataType::string), ValueType::scalar(DataType::float32)};
  tuple.kind = Value::Kind::tuple;
  tuple.elements = {stringScalar("a"), floats(DataType::float32, {}, {0.5})};

  Value strings = tensorValue(DataType::string, {2});
  strings.tensor.strings = {"a", "bc"};

  // Types narrower than a byte are packed from the lowest bit up. For int4, 87 0f gives 7, then 8,
  // which is -8 in two's complement, then f, which is -1; the last four bits are padding. For
  // uint3, 9d 01 is the number 0x19d, whose groups of three bits from the bottom are 101, 011 and
  // 110, that is 5, 3 and 6. For uint6, 6a 05 is 0x56a: the low six bits give 42 and the rest 21.
  struct Case {
    const char* name;
    const char* bytes;
    Value expected;
  };
  // Wider elements are little-endian. As fp16, 00 38 is 0x3800, or 0.5; as bf16, c0 3f is 0x3fc0,
  // the upper half of the fp32 1.5. In fp8e4m3fn the byte 01 is the smallest subnormal, 2^-9 =
  // 0.001953125, and in fp8e5m2 fc is minus infinity. Among the varints, ac 02 is 0x2c + 2 * 128 =
  // 300, and the last byte of the int64 row, 20, is shifted by 35 bits to give 2^40.
  const Case cases[] = {
      {"fp32 as packed floats",
       "b2 1f 25 22 23 0a 01 76 12 1e  12 0c 0a 0a 08 0b 10 01 1a 04 0a 02 08 02"
       "  1a 0e 0a 0c 0a 0a 0a 08 00 00 80 3f 00 00 00 c0",
       floats(DataType::float32, {2}, {1.0, -2.0})},
      {"fp32 scalar as one float to a field",
       "b2 1f 18 22 16 0a 01 76 12 11  12 04 0a 02 08 0b  1a 09 0a 07 0a 05 0d 00 00 c0 3f",
       floats(DataType::float32, {}, {1.5})},
      {"fp16 as bytes",
       "b2 1f 21 22 1f 0a 01 76 12 1a  12 0c 0a 0a 08 0a 10 01 1a 04 0a 02 08 02  1a 0a 0a 08 3a 06 0a 04 00 38 00 c0",
       floats(DataType::float16, {2}, {0.5, -2.0})},
      {"bf16 as bytes",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 0d 10 01 1a 04 0a 02 08 01  1a 08 0a 06 3a 04 0a 02 c0 3f",
       floats(DataType::bfloat16, {1}, {1.5})},
      {"fp8e4m3fn as bytes, one subnormal",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 28 10 01 1a 04 0a 02 08 02  1a 08 0a 06 3a 04 0a 02 38 01",
       floats(DataType::float8e4m3fn, {2}, {1.0, 0.001953125})},
      {"fp8e5m2 as bytes, one infinite",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 29 10 01 1a 04 0a 02 08 02  1a 08 0a 06 3a 04 0a 02 3c fc",
       floats(DataType::float8e5m2, {2}, {1.0, -std::numeric_limits<double>::infinity()})},
      {"int8 as bytes",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 15 10 01 1a 04 0a 02 08 02  1a 08 0a 06 3a 04 0a 02 ff 7f",
       integers(DataType::int8, {2}, {-1, 127})},
      {"int4 packed low bits first, two's complement",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 19 10 01 1a 04 0a 02 08 03  1a 08 0a 06 3a 04 0a 02 87 0f",
       integers(DataType::int4, {3}, {7, -8, -1})},
      {"uint3 straddling a byte",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 27 10 01 1a 04 0a 02 08 03  1a 08 0a 06 3a 04 0a 02 9d 01",
       integers(DataType::uint3, {3}, {5, 3, 6})},
      {"uint6 straddling a byte",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 26 10 01 1a 04 0a 02 08 02  1a 08 0a 06 3a 04 0a 02 6a 05",
       integers(DataType::uint6, {2}, {42, 21})},
      {"uint1 over two bytes",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 25 10 01 1a 04 0a 02 08 0a  1a 08 0a 06 3a 04 0a 02 0d 03",
       integers(DataType::uint1, {10}, {1, 0, 1, 1, 0, 0, 0, 0, 1, 1})},
      {"uint32 as four bytes",
       "b2 1f 21 22 1f 0a 01 76 12 1a  12 0c 0a 0a 08 21 10 01 1a 04 0a 02 08 01  1a 0a 0a 08 3a 06 0a 04 ff ff ff ff",
       integers(DataType::uint32, {1}, {4294967295})},
      {"int32 as packed ints",
       "b2 1f 29 22 27 0a 01 76 12 22  12 0c 0a 0a 08 17 10 01 1a 04 0a 02 08 02"
       "  1a 12 0a 10 12 0e 0a 0c ff ff ff ff ff ff ff ff ff 01 ac 02",
       integers(DataType::int32, {2}, {-1, 300})},
      {"int64 scalar as longInts",
       "b2 1f 1a 22 18 0a 01 76 12 13  12 04 0a 02 08 18  1a 0b 0a 09 2a 07 08 80 80 80 80 80 20",
       integers(DataType::int64, {}, {int64_t{1} << 40})},
      {"uint64 keeps its bit pattern",
       "b2 1f 1e 22 1c 0a 01 76 12 17  12 04 0a 02 08 22  1a 0f 0a 0d 2a 0b 08 ff ff ff ff ff ff ff ff ff 01",
       integers(DataType::uint64, {}, {-1})},
      {"bool as packed bools",
       "b2 1f 20 22 1e 0a 01 76 12 19  12 0c 0a 0a 08 01 10 01 1a 04 0a 02 08 03  1a 09 0a 07 1a 05 0a 03 01 00 01",
       integers(DataType::boolean, {3}, {1, 0, 1})},
      {"strings",
       "b2 1f 22 22 20 0a 01 76 12 1b  12 0c 0a 0a 08 02 10 01 1a 04 0a 02 08 02"
       "  1a 0b 0a 09 22 07 0a 01 61 0a 02 62 63",
       strings},
      {"fp64 as doubles",
       "b2 1f 25 22 23 0a 01 76 12 1e  12 0c 0a 0a 08 0c 10 01 1a 04 0a 02 08 01"
       "  1a 0e 0a 0c 32 0a 0a 08 00 00 00 00 00 00 d0 3f",
       floats(DataType::float64, {1}, {0.25})},
      {"an unknown dimension takes the size of the data",
       "b2 1f 27 22 25 0a 01 76 12 20  12 0a 0a 08 08 0b 10 01 1a 02 12 00"
       "  1a 12 0a 10 0a 0e 0a 0c 00 00 80 3f 00 00 00 40 00 00 40 40",
       floats(DataType::float32, {3}, {1.0, 2.0, 3.0})},
      {"a record of a weight file",
       "b2 1f 3f 22 3d 0a 01 76 12 38  12 12 0a 10 08 0a 10 02 1a 04 0a 02 08 04 1a 04 0a 02 08 02"
       "  2a 22 0a 1e 40 6d 6f 64 65 6c 5f 70 61 74 68 2f 77 65 69 67 68 74 73 2f 77 65 69 67 68 74 2e 62 69 6e 10 40",
       blob},
      {"a list whose elements take its element type",
       "b2 1f 44 22 42 0a 01 76 12 3d  12 16 12 14 0a 0c 0a 0a 08 17 10 01 1a 04 0a 02 08 02 12 04 0a 02 08 02"
       "  1a 23 1a 21 0a 0a 1a 08 0a 06 12 04 0a 02 00 04"
       "  0a 13 1a 11 0a 0f 12 0d 0a 0b 01 ff ff ff ff ff ff ff ff ff 01",
       list},
      {"a tuple of typed members",
       "b2 1f 3f 22 3d 0a 01 76 12 38  12 0e 1a 0c 0a 04 0a 02 08 02 0a 04 0a 02 08 0b"
       "  1a 26 12 24 0a 0f 12 04 0a 02 08 02 1a 07 0a 05 22 03 0a 01 61"
       "  0a 11 12 04 0a 02 08 0b 1a 09 0a 07 0a 05 0d 00 00 00 3f",
       tuple},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Equality covers the type as well as the elements. In the row with an unknown dimension,
    // twelve bytes of floats make three elements, so the decoded type must say 3.
    EXPECT_EQ(attributeValue(decode(row.bytes)), row.expected);
  }
}

// The operations of function "f" at opset CoreML8, its inputs before them:
//   b2 1f L  12 L  0a 01 66  12 L  [inputs]  12 07 "CoreML8"  1a L  0a 07 "CoreML8"  12 L  [block]
// Without inputs the block starts at byte 32.

// `levels` list types, each the element type of the one around it, as the type of the program
// attribute "v". Generated, since so many lengths cannot be written out by hand.
std::vector<unsigned char> nestedListTypes(int levels) {
  // Puts a tag and a length in front of some content, which makes it one field of the message
  // around it. The tag is a single byte, enough for field numbers up to 15. Because the length
  // comes first, content has to be complete before it is wrapped, so the nesting is built from the
  // inside out.
  const auto wrap = [](unsigned char tag, const std::vector<unsigned char>& content) {
    std::vector<unsigned char> bytes = {tag};
    // Writes the length as a varint, the low seven bits first, with the high bit set while more
    // follow: 300 becomes ac 02. The test stands at the end of the loop so that empty content
    // still gets its one length byte, 00.
    for (std::size_t size = content.size();; size >>= 7) {
      bytes.push_back(static_cast<unsigned char>((size & 0x7f) | (size >= 0x80 ? 0x80 : 0)));
      if (size < 0x80) break;
    }
    bytes.insert(bytes.end(), content.begin(), content.end());
    return bytes;
  };
  std::vector<unsigned char> type = {0x0a, 0x02, 0x08, 0x0b};  // ValueType: tensorType fp32 scalar
  // The inner wrap makes the element type of a list type, the outer one the list type inside a new
  // ValueType, so each round adds two messages of depth.
  for (int level = 0; level < levels; ++level) type = wrap(0x12, wrap(0x0a, type));
  auto value = wrap(0x12, type);
  // An empty list is a valid value at any nesting, so nothing but the depth of the type can make
  // the decoding fail.
  value.insert(value.end(), {0x1a, 0x02, 0x1a, 0x00});  // immediateValue: an empty list
  std::vector<unsigned char> entry = {0x0a, 0x01, 0x76};
  const auto entryValue = wrap(0x12, value);
  entry.insert(entry.end(), entryValue.begin(), entryValue.end());
  // The program attribute's field goes inside the model's field 502. Its tag is b2 1f, but wrap
  // writes just one tag byte, so the second is put in afterwards, between b2 and the length.
  auto model = wrap(0xb2, wrap(0x22, entry));
  model.insert(model.begin() + 1, 0x1f);  // the tag of field 502 takes two bytes
  return model;
}

TEST(ModelSpecificationTest, MalformedModelsFailWithThePlaceAndTheCause) {
  // The whole message is compared, byte number included. Many faults are placed at the start of
  // the content of the message that holds them: in the feature without a type, two tags and two
  // lengths take bytes 0 to 3, and the feature starts at 4. A repeated field is placed at its tag:
  // in the row with a key given twice, the first attribute ends at byte 26 and the second starts
  // at 27.
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  };
  // The sizes in the rows are chosen near a limit. The varint 80 02 is 256, one more than uint8
  // holds. The dimension 80 80 80 80 04 is 2^30, and at two bytes an element it needs 2147483648
  // bytes, one more than a signed 32-bit integer can count. The fp16 row with three bytes lacks a
  // single one of its four.
  const Case cases[] = {
      {"no model type", "08 09", "model.mlmodel at byte 0: the model sets no model type"},
      {"a feature without a type", "12 05 0a 03 0a 01 78", "model.mlmodel at byte 4: the input 'x' has no type"},
      {"a feature type of no kind", "12 07 0a 05 0a 01 78 1a 00",
       "model.mlmodel at byte 9: the input 'x' has no feature type"},
      {"an unknown array data type", "12 0b 0a 09 0a 01 78 1a 04 2a 02 10 07",
       "model.mlmodel at byte 11: the input 'x' has the array data type 7, expected 65552 (Float16), 65568 "
       "(Float32), 65600 (Double), 131080 (Int8) or 131104 (Int32)"},
      {"enumerated shapes and size ranges",
       "12 17 0a 15 0a 01 78 1a 10 2a 0e 10 a0 80 04 aa 01 02 0a 00 fa 01 02 0a 00",
       "model.mlmodel at byte 11: the input 'x' has both enumerated shapes and size ranges"},
      {"a size range upside down", "12 19 0a 17 0a 01 78 1a 12 2a 10 0a 01 02 10 a0 80 04 fa 01 06 0a 04 08 05 10 03",
       "model.mlmodel at byte 21: the input 'x' has the size range 5...3"},
      {"size ranges of another rank",
       "12 1a 0a 18 0a 01 78 1a 13 2a 11 0a 02 01 02 10 a0 80 04 fa 01 06 0a 04 08 00 10 04",
       "model.mlmodel at byte 11: the input 'x' is of rank 2 but has size ranges for rank 1"},
      {"a state without an array", "12 09 6a 07 0a 01 73 1a 02 42 00",
       "model.mlmodel at byte 9: the state 's' has no array type"},
      {"values that disagree with the declared count",
       "b2 1f 25 22 23 0a 01 76 12 1e  12 0c 0a 0a 08 0b 10 01 1a 04 0a 02 08 03"
       "  1a 0e 0a 0c 0a 0a 0a 08 00 00 80 3f 00 00 00 c0",
       "model.mlmodel at byte 28: a tensor<fp32, [3]> value holds 2 elements, expected 3"},
      {"a count that would take more than the bytes hold",
       "b2 1f 23 22 21 0a 01 76 12 1c  12 10 0a 0e 08 0a 10 01 1a 08 0a 06 08 80 80 80 80 04"
       "  1a 08 0a 06 3a 04 0a 02 00 3c",
       "model.mlmodel at byte 32: a tensor<fp16, [1073741824]> value needs 2147483648 bytes but holds 2"},
      {"bytes one short",
       "b2 1f 20 22 1e 0a 01 76 12 19  12 0c 0a 0a 08 0a 10 01 1a 04 0a 02 08 02  1a 09 0a 07 3a 05 0a 03 00 38 00",
       "model.mlmodel at byte 28: a tensor<fp16, [2]> value needs 4 bytes but holds 3"},
      {"floats for an integer type",
       "b2 1f 21 22 1f 0a 01 76 12 1a  12 0c 0a 0a 08 17 10 01 1a 04 0a 02 08 01  1a 0a 0a 08 0a 06 0a 04 00 00 80 3f",
       "model.mlmodel at byte 28: a tensor<int32, [1]> value cannot be given as floats"},
      {"an integer outside its type",
       "b2 1f 1f 22 1d 0a 01 76 12 18  12 0c 0a 0a 08 1f 10 01 1a 04 0a 02 08 01  1a 08 0a 06 12 04 0a 02 80 02",
       "model.mlmodel at byte 28: the value 256 does not fit in uint8"},
      {"a variadic dimension",
       "b2 1f 1b 22 19 0a 01 76 12 14  12 0c 0a 0a 08 0b 10 01 1a 04 12 02 08 01  1a 04 0a 02 0a 00",
       "model.mlmodel at byte 20: a dimension is variadic, which is not supported"},
      {"a rank that disagrees with the dimensions",
       "b2 1f 21 22 1f 0a 01 76 12 1a  12 0c 0a 0a 08 0b 10 02 1a 04 0a 02 08 01  1a 0a 0a 08 0a 06 0a 04 00 00 80 3f",
       "model.mlmodel at byte 14: a tensor type of rank 2 has dimensions for rank 1"},
      {"an unknown element type",
       "b2 1f 19 22 17 0a 01 76 12 12  12 04 0a 02 08 63  1a 0a 0a 08 0a 06 0a 04 00 00 80 3f",
       "model.mlmodel at byte 14: a tensor type has the unknown data type 99"},
      {"a state as a value",
       "b2 1f 23 22 21 0a 01 76 12 1c  12 10 2a 0e 0a 0c 0a 0a 08 0a 10 01 1a 04 0a 02 08 01"
       "  1a 08 0a 06 3a 04 0a 02 00 3c",
       "model.mlmodel at byte 30: a value of type state<tensor<fp16, [1]>> holds a tensor"},
      {"an operation with nested blocks",
       "b2 1f 27 12 25 0a 01 66 12 20 12 07 43 6f 72 65 4d 4c 38 1a 15 0a 07 43 6f 72 65 4d 4c 38 12 0a"
       "  1a 08 0a 04 63 6f 6e 64 22 00",
       "model.mlmodel at byte 40: operation 0 of the function 'f', a cond, holds nested blocks: control flow is not "
       "supported"},
      {"a block with inputs",
       "b2 1f 1f 12 1d 0a 01 66 12 18 12 07 43 6f 72 65 4d 4c 38 1a 0d 0a 07 43 6f 72 65 4d 4c 38 12 02  0a 00",
       "model.mlmodel at byte 32: the block of the function 'f' has inputs: control flow is not supported"},
      {"a name used before it is defined",
       "b2 1f 31 12 2f 0a 01 66 12 2a 12 07 43 6f 72 65 4d 4c 38 1a 1f 0a 07 43 6f 72 65 4d 4c 38 12 14"
       "  1a 12 0a 04 72 65 6c 75 12 0a 0a 01 78 12 05 0a 03 0a 01 7a",
       "model.mlmodel at byte 49: the input 'x' of operation 0 of the function 'f' uses 'z', which is not defined "
       "before it"},
      {"an output the function does not define",
       "b2 1f 20 12 1e 0a 01 66 12 19 12 07 43 6f 72 65 4d 4c 38 1a 0e 0a 07 43 6f 72 65 4d 4c 38 12 03  12 01 71",
       "model.mlmodel at byte 32: the function 'f' outputs 'q', which it does not define"},
      {"a map key given twice",
       "b2 1f 30  22 16 0a 01 76 12 11 12 04 0a 02 08 0b 1a 09 0a 07 0a 05 0d 00 00 c0 3f"
       "  22 16 0a 01 76 12 11 12 04 0a 02 08 0b 1a 09 0a 07 0a 05 0d 00 00 c0 3f",
       "model.mlmodel at byte 27: the program names an attribute 'v' twice"},
      {"an input named twice",
       "b2 1f 33 12 31 0a 01 66 12 2c  0a 09 0a 01 61 12 04 0a 02 08 0b  0a 09 0a 01 61 12 04 0a 02 08 0b"
       "  12 07 43 6f 72 65 4d 4c 38 1a 0b 0a 07 43 6f 72 65 4d 4c 38 12 00",
       "model.mlmodel at byte 21: the function 'f' names the input 'a' twice"},
      {"no block for the function's opset",
       "b2 1f 1d 12 1b 0a 01 66 12 16 12 07 43 6f 72 65 4d 4c 38 1a 0b 0a 07 43 6f 72 65 4d 4c 37 12 00",
       "model.mlmodel at byte 10: the function 'f' has no block for its opset CoreML8"},
      {"an opset before CoreML5",
       "b2 1f 1d 12 1b 0a 01 66 12 16 12 07 43 6f 72 65 4d 4c 34 1a 0b 0a 07 43 6f 72 65 4d 4c 34 12 00",
       "model.mlmodel at byte 10: the function 'f' has the opset 'CoreML4', expected CoreML5 to CoreML9"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    testing::expectError<BundleError>([&] { decode(row.bytes); }, row.error);
  }

  // Each list type nests two messages; with 29 the innermost tensor type stands at depth 63, with
  // 30 at 65, past the cap.
  EXPECT_EQ(attributeValue(decodeModel(nestedListTypes(29), "model.mlmodel")).type.elements.size(), 1u);
  const std::string error = testing::errorText<BundleError>([&] { decodeModel(nestedListTypes(30), "model.mlmodel"); });
  // The byte number is left open, because it follows from the generated lengths; just the
  // beginning and the cause are compared.
  EXPECT_TRUE(error.starts_with("model.mlmodel at byte ")) << error;
  EXPECT_TRUE(error.ends_with(": messages nest deeper than 64 levels")) << error;
}

}  // namespace
}  // namespace sonmark::coreml
