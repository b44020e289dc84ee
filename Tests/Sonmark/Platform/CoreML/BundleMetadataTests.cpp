/*
 * Tests how metadata.json is parsed into BundleMetadata and how crossCheck compares the result
 * with a ModelDescription. One stateful model is given three times: as JSON text, as the expected
 * parse and as the matching description. The parsing tests compare whole structures or exact error
 * texts, while the cross-check tests start from the agreeing pair and alter one side. A change to
 * the sample model therefore has to be made in all three places, and a change of wording in an
 * error breaks the case that quotes it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/BundleMetadata.h"
#include "Support/CoreML/CoreMLBundleWriter.h"
#include "Support/ExpectError.h"
#include "Support/TestEnvironment.h"

namespace sonmark::coreml {
namespace {

using testing::bundle::arrayFeature;

// As a compiler writes it for a stateful model with a flexible input: numbers as text except
// the version and the counts, a function list for the one function, keys in no useful order.
constexpr const char* kStatefulMetadata = R"json([
  {
    "metadataOutputVersion" : "3.0",
    "storagePrecision" : "Float16",
    "outputSchema" : [
      {
        "hasShapeFlexibility" : "0",
        "isOptional" : "0",
        "dataType" : "Float16",
        "formattedType" : "MultiArray (Float16)",
        "shortDescription" : "",
        "shape" : "[]",
        "name" : "y",
        "type" : "MultiArray"
      }
    ],
    "modelParameters" : [],
    "specificationVersion" : 9,
    "mlProgramOperationTypeHistogram" : {
      "Ios18.readState" : 1,
      "Ios18.add" : 2,
      "Ios18.writeState" : "1"
    },
    "computePrecision" : "Mixed (Float16, Int32)",
    "stateSchema" : [
      {
        "dataType" : "Float16",
        "isOptional" : "0",
        "formattedType" : "State (Float16 1 × 4)",
        "shortDescription" : "",
        "shape" : "[1, 4]",
        "name" : "k_cache",
        "type" : "State"
      }
    ],
    "isUpdatable" : "0",
    "availability" : {
      "macOS" : "15.0",
      "iOS" : "18.0"
    },
    "modelType" : {
      "name" : "MLModelType_mlProgram"
    },
    "userDefinedMetadata" : {
      "com.github.apple.coremltools.version" : "8.0",
      "com.github.apple.coremltools.source" : "torch==2.4.0"
    },
    "inputSchema" : [
      {
        "shortDescription" : "Features",
        "dataType" : "Float16",
        "hasShapeFlexibility" : "1",
        "isOptional" : "0",
        "shapeFlexibility" : "1 × 1...3000",
        "formattedType" : "MultiArray (Float16 1 × 1)",
        "shapeRange" : "[[1, 1], [1, 3000]]",
        "shape" : "[1, 1]",
        "name" : "x",
        "type" : "MultiArray"
      },
      {
        "hasShapeFlexibility" : "0",
        "isOptional" : "1",
        "dataType" : "Int32",
        "formattedType" : "MultiArray (Int32 1)",
        "shape" : "[1]",
        "name" : "length",
        "type" : "MultiArray"
      }
    ],
    "generatedClassName" : "Model",
    "method" : "predict",
    "functions" : [
      {
        "name" : "main",
        "inputSchema" : [
          { "name" : "x", "type" : "MultiArray", "dataType" : "Float16", "shape" : "[1, 1]" },
          { "name" : "length", "type" : "MultiArray", "dataType" : "Int32", "shape" : "[1]", "isOptional" : "1" }
        ],
        "outputSchema" : [ { "name" : "y", "type" : "MultiArray", "dataType" : "Float16", "shape" : "[]" } ],
        "stateSchema" : [ { "name" : "k_cache", "type" : "State", "dataType" : "Float16", "shape" : "[1, 4]" } ],
        "mlProgramOperationTypeHistogram" : { "Ios18.add" : 2 }
      }
    ],
    "defaultFunctionName" : "main"
  }
]
)json";

// Fills just the four fields that most schema entries share. Optional flags, descriptions,
// formatted type and shape ranges keep their defaults, which is also what the parser has to leave
// when those keys are missing.
MetadataFeature feature(std::string name, std::string type, std::string dataType, std::vector<int64_t> shape) {
  MetadataFeature entry;
  entry.name = std::move(name);
  entry.type = std::move(type);
  entry.dataType = std::move(dataType);
  entry.shape = std::move(shape);
  return entry;
}

// The parse expected from kStatefulMetadata, written out by hand so that it does not depend on the
// parser. Text flags such as "0" and "1" have become booleans, and shape texts such as "[1, 4]"
// have become lists of numbers.
BundleMetadata statefulMetadata() {
  BundleMetadata expected;
  expected.metadataOutputVersion = "3.0";
  expected.modelTypeName = "MLModelType_mlProgram";
  expected.specificationVersion = 9;
  expected.computePrecision = "Mixed (Float16, Int32)";
  expected.storagePrecision = "Float16";
  expected.generatedClassName = "Model";
  expected.method = "predict";
  expected.availability = {{"macOS", "15.0"}, {"iOS", "18.0"}};
  expected.userDefinedMetadata = {{"com.github.apple.coremltools.version", "8.0"},
                                  {"com.github.apple.coremltools.source", "torch==2.4.0"}};
  MetadataFeature x = feature("x", "MultiArray", "Float16", {1, 1});
  x.shortDescription = "Features";
  x.hasShapeFlexibility = true;
  x.shapeFlexibility = "1 × 1...3000";
  x.formattedType = "MultiArray (Float16 1 × 1)";
  // One pair for each dimension, lower bound first: the first dimension is fixed at 1 and the
  // second runs from 1 to 3000, as the text "1 × 1...3000" says.
  x.shapeRange = {{1, 1}, {1, 3000}};
  MetadataFeature length = feature("length", "MultiArray", "Int32", {1});
  length.isOptional = true;
  length.formattedType = "MultiArray (Int32 1)";
  // The shape text "[]" gives an empty list, so this output has no stated dimensions although its
  // type is known.
  MetadataFeature y = feature("y", "MultiArray", "Float16", {});
  y.formattedType = "MultiArray (Float16)";
  MetadataFeature cache = feature("k_cache", "State", "Float16", {1, 4});
  cache.formattedType = "State (Float16 1 × 4)";
  expected.inputs = {x, length};
  expected.outputs = {y};
  expected.states = {cache};
  // In the JSON the writeState count is the text "1" while the other two are numbers; both forms
  // have to give the same kind of count.
  expected.operationHistogram = {{"Ios18.readState", 1}, {"Ios18.add", 2}, {"Ios18.writeState", 1}};
  // The function list gives no formattedType for this input, so the fuller length entry above
  // cannot be reused here.
  MetadataFeature shortLength = feature("length", "MultiArray", "Int32", {1});
  shortLength.isOptional = true;
  // The braces follow the order name, inputs, outputs, states, histogram. The function's own
  // histogram counts only Ios18.add, unlike the model's, so a parser that copied one into the
  // other would be noticed.
  expected.functions = {{"main",
                         {feature("x", "MultiArray", "Float16", {1, 1}), shortLength},
                         {feature("y", "MultiArray", "Float16", {})},
                         {feature("k_cache", "State", "Float16", {1, 4})},
                         {{"Ios18.add", 2}}}};
  expected.defaultFunctionName = "main";
  return expected;
}

// What coremldata.bin says of the same model: inputs in source order, not sorted by name.
ModelDescription statefulDescription() {
  ModelDescription description;
  // The order x, length matters, because crossCheck compares the names in sequence. This
  // description lists no functions, yet it has to agree with metadata that lists "main".
  description.inputs = {arrayFeature("x", ArrayDataType::float16, {1, 1}),
                        arrayFeature("length", ArrayDataType::int32, {1})};
  description.inputs[0].shortDescription = "Features";
  // Has to match the range in statefulMetadata(), since the writer's output for this description
  // is later compared with those inputs.
  description.inputs[0].array.shapeRange = {{1, 1}, {1, 3000}};
  description.inputs[1].isOptional = true;
  description.outputs = {arrayFeature("y", ArrayDataType::float16, {})};
  description.states = {arrayFeature("k_cache", ArrayDataType::float16, {1, 4}, FeatureKind::state)};
  return description;
}

TEST(BundleMetadataTest, ReadsWhatACompilerWrites) {
  EXPECT_EQ(parseBundleMetadata(kStatefulMetadata), statefulMetadata());
}

TEST(BundleMetadataTest, PassesOverUnknownKeysAndMissingOptionalOnes) {
  BundleMetadata expected;
  expected.inputs = {feature("x", "", "", {})};
  // The unknown key "novel" holds an object inside an array, so skipping it means passing over a
  // whole nested value and then carrying on with the enclosing entry.
  EXPECT_EQ(parseBundleMetadata(R"([{"inputSchema": [{"name": "x", "novel": [1, {"a": 2}]}], "future": {}}])"),
            expected);
  EXPECT_EQ(parseBundleMetadata("[{}]"), BundleMetadata());
  // Nulls read as absent, and the flags may be plain JSON values.
  BundleMetadata flags;
  flags.isUpdatable = true;
  flags.inputs = {feature("x", "", "", {})};
  flags.inputs[0].isOptional = true;
  // Here true and 1 both read as a set flag, and an empty shape text gives no dimensions, just as
  // a missing shape does.
  EXPECT_EQ(parseBundleMetadata(R"([{"isUpdatable": true, "storagePrecision": null,
                                     "inputSchema": [{"name": "x", "isOptional": 1, "shape": ""}]}])"),
            flags);
}

// The model's own schema names an input "top" that neither function has, so a lookup that fell
// back to it despite the function list would return the wrong input.
TEST(BundleMetadataTest, PicksTheNamedOrDefaultFunction) {
  const BundleMetadata metadata = parseBundleMetadata(R"([{
    "inputSchema": [{"name": "top"}],
    "functions": [
      {"name": "prefill", "inputSchema": [{"name": "tokens"}], "mlProgramOperationTypeHistogram": {"Ios18.gather": 1}},
      {"name": "decode", "inputSchema": [{"name": "token"}], "stateSchema": [{"name": "cache", "type": "State"}]}
    ],
    "defaultFunctionName": "decode"
  }])");
  // Stops the test if the list came out short, because the lines below dereference the results of
  // function().
  ASSERT_EQ(metadata.functions.size(), 2u);
  // With no name given, defaultFunctionName decides: "decode" is chosen although "prefill" comes
  // first in the list.
  EXPECT_EQ(metadata.function()->name, "decode");
  EXPECT_EQ(metadata.function()->states[0].name, "cache");
  EXPECT_EQ(metadata.function("prefill")->inputs[0].name, "tokens");
  EXPECT_EQ(metadata.function("prefill")->operationHistogram, (OperationHistogram{{"Ios18.gather", 1}}));
  // An unknown name gives an empty result instead of falling back to the default function.
  EXPECT_FALSE(metadata.function("absent"));

  // Without a function list the model's own schemas stand for its one function.
  const BundleMetadata single = parseBundleMetadata(R"([{"inputSchema": [{"name": "top"}]}])");
  EXPECT_EQ(single.function()->inputs[0].name, "top");
  // The function made from the model's schemas is found when no name is given, but asking for
  // "main" finds nothing, as the file never named it.
  EXPECT_FALSE(single.function("main"));
}

// Each message gives the path to the offending value, with array positions counted from zero, then
// what was found and what was expected. For example, functions[1].outputSchema[0].shape points
// into the second function, past a first one that is valid.
TEST(BundleMetadataTest, RefusesMalformedFilesWithTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The number 18446744073709551615 is the largest unsigned 64-bit value, beyond int64, and has to
  // appear in the message unrounded. The depth cases go past 64 levels in two ways: 100 nested
  // arrays, and 70 arrays under an unknown key inside the outer array and object, 72 levels in
  // all. The second shows that skipped values count towards the limit too.
  const std::vector<Case> cases = {
      {"not an array", R"({"modelType": {}})", "expected an array holding one object"},
      {"empty array", "[]", "expected an array holding one object"},
      {"array of numbers", "[1]", "expected an array holding one object"},
      {"version as a word", R"([{"specificationVersion": "nine"}])",
       R"(specificationVersion is the text "nine", expected a whole number)"},
      {"version with a fraction", R"([{"specificationVersion": 9.5}])",
       "specificationVersion is the number 9.5, expected a whole number"},
      {"version past int64", R"([{"specificationVersion": 18446744073709551615}])",
       "specificationVersion is the number 18446744073709551615, expected a whole number"},
      {"model type name as a number", R"([{"modelType": {"name": 5}}])",
       "modelType.name is the number 5, expected text"},
      {"model type as text", R"([{"modelType": "mlProgram"}])",
       R"(modelType is the text "mlProgram", expected an object)"},
      {"schema as an object", R"([{"inputSchema": {"name": "x"}}])", "inputSchema is an object, expected an array"},
      {"schema entry as text", R"([{"outputSchema": ["y"]}])",
       R"(outputSchema[0] is the text "y", expected an object)"},
      {"schema entry without a name", R"([{"inputSchema": [{"name": "x"}, {"type": "MultiArray"}]}])",
       "inputSchema[1] has no name"},
      {"malformed shape", R"([{"inputSchema": [{"name": "x", "shape": "[1, x]"}]}])",
       R"(inputSchema[0].shape is "[1, x]", expected a shape such as "[1, 10]")"},
      {"unclosed shape", R"([{"stateSchema": [{"name": "s", "shape": "[1, 4"}]}])",
       R"(stateSchema[0].shape is "[1, 4", expected a shape such as "[1, 10]")"},
      {"shape past int64", R"([{"inputSchema": [{"name": "x", "shape": "[99999999999999999999]"}]}])",
       R"(inputSchema[0].shape is "[99999999999999999999]", expected a shape such as "[1, 10]")"},
      {"range of one bound", R"([{"inputSchema": [{"name": "x", "shapeRange": "[[1]]"}]}])",
       R"(inputSchema[0].shapeRange is "[[1]]", expected ranges such as "[[1, 1], [1, 3000]]")"},
      {"ranges without a comma", R"([{"inputSchema": [{"name": "x", "shapeRange": "[[1, 1] [1, 2]]"}]}])",
       R"(inputSchema[0].shapeRange is "[[1, 1] [1, 2]]", expected ranges such as "[[1, 1], [1, 3000]]")"},
      {"flag as a word", R"([{"inputSchema": [{"name": "x", "isOptional": "yes"}]}])",
       R"(inputSchema[0].isOptional is the text "yes", expected "0" or "1")"},
      {"flag of two", R"([{"inputSchema": [{"name": "x", "hasShapeFlexibility": 2}]}])",
       R"(inputSchema[0].hasShapeFlexibility is the number 2, expected "0" or "1")"},
      {"negative op count", R"([{"mlProgramOperationTypeHistogram": {"Ios18.add": -1}}])",
       R"(mlProgramOperationTypeHistogram["Ios18.add"] is -1, expected a count)"},
      {"op count as a word", R"([{"mlProgramOperationTypeHistogram": {"Ios18.add": "two"}}])",
       R"(mlProgramOperationTypeHistogram["Ios18.add"] is the text "two", expected a whole number)"},
      {"histogram as an array", R"([{"mlProgramOperationTypeHistogram": []}])",
       "mlProgramOperationTypeHistogram is an array, expected an object"},
      {"functions as an object", R"([{"functions": {"main": {}}}])", "functions is an object, expected an array"},
      {"function without a name", R"([{"functions": [{"inputSchema": []}]}])", "functions[0] has no name"},
      {"malformed shape in a function", R"([{"functions": [{"name": "a"}, {"name": "b",
         "outputSchema": [{"name": "y", "shape": "1, 2"}]}]}])",
       R"(functions[1].outputSchema[0].shape is "1, 2", expected a shape such as "[1, 10]")"},
      {"default function as a number", R"([{"defaultFunctionName": 0}])",
       "defaultFunctionName is the number 0, expected text"},
      {"user metadata of a number", R"([{"userDefinedMetadata": {"k": 1}}])",
       R"(userDefinedMetadata["k"] is the number 1, expected text)"},
      {"nested too deep", std::string(100, '[') + std::string(100, ']'), "nested deeper than 64 levels"},
      {"deep inside an unknown key", "[{\"x\": " + std::string(70, '[') + std::string(70, ']') + "}]",
       "nested deeper than 64 levels"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Called without a second argument, the parser puts "metadata.json" in front of its errors, so
    // the cases list only the text that follows.
    testing::expectError<BundleError>([&] { parseBundleMetadata(test.text); }, "metadata.json: " + test.error);
  }
}

TEST(BundleMetadataTest, TextThatIsNoJsonNamesWhereItStops) {
  // Column 10 is the closing brace, counted from 1: the comma before it promises another key. The
  // second argument replaces the default file name at the start of the message.
  testing::expectError<BundleError>(
      [] { parseBundleMetadata("[{\"a\": 1,}]", "model0/metadata.json"); },
      "model0/metadata.json: not valid JSON: parse error at line 1, column 10: syntax error while parsing object key "
      "- unexpected '}'; expected string literal");
  // Only the start of the message is compared, because the position and the detail after it depend
  // on where the cut at 200 characters falls in the sample.
  const std::string truncated =
      testing::errorText<BundleError>([] { parseBundleMetadata(std::string(kStatefulMetadata).substr(0, 200)); });
  EXPECT_TRUE(truncated.starts_with("metadata.json: not valid JSON: parse error at line")) << truncated;
}

TEST(BundleMetadataTest, ReadsTheFileOrSaysWhyNot) {
  testing::TemporaryDirectory folder;
  const auto file = folder.path() / "metadata.json";
  std::ofstream(file) << kStatefulMetadata;
  EXPECT_EQ(readBundleMetadata(file), statefulMetadata());
  const auto absent = folder.path() / "absent.json";
  // The prefix stays "metadata.json" although the file asked for is absent.json; the full path
  // comes after it in the message.
  testing::expectError<BundleError>([&] { readBundleMetadata(absent); },
                                    "metadata.json: File not found: " + absent.string());
}

TEST(BundleMetadataCrossCheckTest, AgreesWithTheDescriptionInItsOrder) {
  const BundleMetadata metadata = statefulMetadata();
  // An empty function name asks for the default function, which on the metadata side is "main".
  EXPECT_NO_THROW(crossCheck(statefulDescription(), metadata, ""));
  // The function list and the model's own schemas say the same here.
  BundleMetadata unlisted = metadata;
  // The default name is cleared along with the list, so that it does not refer to a function that
  // is gone. The comparison then rests on the model's own schemas.
  unlisted.functions.clear();
  unlisted.defaultFunctionName.clear();
  EXPECT_NO_THROW(crossCheck(statefulDescription(), unlisted, ""));
}

// Names are compared as whole lists before any types. Swapping the two inputs also puts an Int32
// entry where the description has Float16, yet the message is about the order of the names. The
// lists have to match in length as well, so a repeated output "y" is a disagreement.
TEST(BundleMetadataCrossCheckTest, NamesTheFirstDisagreement) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas capture anything; they work
    // on the function passed in.
    void (*change)(MetadataFunction&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"inputs sorted by name", [](MetadataFunction& f) { std::swap(f.inputs[0], f.inputs[1]); },
       "the inputs are (length, x), but the description has (x, length)"},
      {"an input missing", [](MetadataFunction& f) { f.inputs.pop_back(); },
       "the inputs are (x), but the description has (x, length)"},
      {"an input renamed", [](MetadataFunction& f) { f.inputs[1].name = "lengths"; },
       "the inputs are (x, lengths), but the description has (x, length)"},
      {"an extra output", [](MetadataFunction& f) { f.outputs.push_back(f.outputs[0]); },
       "the outputs are (y, y), but the description has (y)"},
      {"no states", [](MetadataFunction& f) { f.states.clear(); },
       "the states are (), but the description has (k_cache)"},
      {"input element type", [](MetadataFunction& f) { f.inputs[0].dataType = "Float32"; },
       "input 'x' is Float32, but the description says Float16"},
      {"output element type", [](MetadataFunction& f) { f.outputs[0].dataType = "Int32"; },
       "output 'y' is Int32, but the description says Float16"},
      {"state element type", [](MetadataFunction& f) { f.states[0].dataType = "Float32"; },
       "state 'k_cache' is Float32, but the description says Float16"},
      {"feature type", [](MetadataFunction& f) { f.inputs[1].type = "Int64"; },
       "input 'length' is of type Int64, but the description says MultiArray"},
      {"a state as an array", [](MetadataFunction& f) { f.states[0].type = "MultiArray"; },
       "state 'k_cache' is of type MultiArray, but the description says State"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    BundleMetadata metadata = statefulMetadata();
    // The change goes to the listed function while the model's own schemas still agree, so the
    // error shows that the listed function is the one compared. The metadata is built afresh for
    // each case, which keeps one change from reaching the next.
    test.change(metadata.functions[0]);
    testing::expectError<BundleError>([&] { crossCheck(statefulDescription(), metadata, ""); },
                                      "metadata.json: " + test.error);
  }
}

TEST(BundleMetadataCrossCheckTest, ChecksTheFunctionAsked) {
  ModelDescription description;
  // These entries hold name, inputs, outputs and states. The metadata entries further down take
  // one more pair of braces, for the operation histogram.
  description.functions = {{"prefill", {arrayFeature("tokens", ArrayDataType::int32, {1, 8})}, {}, {}},
                           {"decode", {arrayFeature("token", ArrayDataType::int32, {1, 1})}, {}, {}}};
  description.defaultFunctionName = "decode";
  BundleMetadata metadata;
  metadata.functions = {{"prefill", {feature("tokens", "MultiArray", "Int32", {1, 8})}, {}, {}, {}},
                        {"decode", {feature("token", "MultiArray", "Float32", {1, 1})}, {}, {}, {}}};
  metadata.defaultFunctionName = "decode";

  // Passes although "decode" disagrees, because only the function asked for is compared.
  EXPECT_NO_THROW(crossCheck(description, metadata, "prefill"));
  // The empty name resolves to "decode" through the default. The message now names the function,
  // which the messages for statefulDescription() leave out, as that description lists none.
  testing::expectError<BundleError>([&] { crossCheck(description, metadata, ""); },
                                    "metadata.json: input 'token' of function 'decode' is Float32, but the "
                                    "description says Int32");
  // The type is put right before the name is changed, so the name is the only disagreement left to
  // report.
  metadata.functions[1].inputs[0].dataType = "Int32";
  metadata.functions[1].inputs[0].name = "tokens";
  testing::expectError<BundleError>([&] { crossCheck(description, metadata, "decode"); },
                                    "metadata.json: the inputs of function 'decode' are (tokens), but the description "
                                    "has (token)");
  // Removes "decode" from the metadata while the description keeps it, so the function is missing
  // on one side only.
  metadata.functions.pop_back();
  testing::expectError<BundleError>([&] { crossCheck(description, metadata, "decode"); },
                                    "metadata.json: lists no function 'decode'");
  // Neither side has "verify", and it is the description's lack that is reported. The last
  // argument takes the place of the default file name in the message.
  testing::expectError<BundleError>([&] { crossCheck(description, metadata, "verify", "model1/metadata.json"); },
                                    "model1/metadata.json: cannot be checked against function 'verify', which the "
                                    "description lacks");
}

// Takes a description through the test writer and the parser and back to crossCheck, so that
// bundles made for other tests carry metadata in the form the parser expects.
TEST(BundleMetadataCrossCheckTest, TheWritersAccountAgreesWithItsDescription) {
  const ModelDescription description = statefulDescription();
  const BundleMetadata written = parseBundleMetadata(testing::bundle::writeMetadataJson(description));
  EXPECT_NO_THROW(crossCheck(description, written, ""));
  // The description names no function, so "main" comes from the writer.
  EXPECT_EQ(written.defaultFunctionName, "main");
  // Goes further than crossCheck, which passed above: the expected inputs also carry the formatted
  // type and the flexibility text, so the writer has to derive "1 × 1...3000" from the ranges {1,
  // 1} and {1, 3000}.
  EXPECT_EQ(written.function()->inputs, statefulMetadata().inputs);
}

}  // namespace
}  // namespace sonmark::coreml
