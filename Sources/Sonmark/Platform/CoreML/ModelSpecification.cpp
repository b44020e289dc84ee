/*
 * Decodes a Model protobuf, or a ModelDescription message alone, into this layer's own types.
 * decodeModel walks the top-level fields, passes the description to decodeDescription and, for an
 * ML program, the model-type message to a ProgramDecoder. The decoders loop over next(), choose
 * fields by number and mostly pass over numbers they do not list; errors leave through the
 * reader's fail with an offset into the file. ProgramDecoder carries state between its methods:
 * scope_, cleared for each function and filled in the order of definition, and typeBudget_, spent
 * over the whole program. One decoder therefore serves one program.
 */
#include "Sonmark/Platform/CoreML/ModelSpecification.h"

#include <array>
#include <bit>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Sonmark/Platform/CoreML/ProtobufWire.h"
#include "Sonmark/Platform/CoreML/WeightFile.h"

namespace sonmark::coreml {

namespace {

using Field = ProtobufField;
using Reader = ProtobufReader;

// Unsigned fields are compared with this before they are cast to int64_t, where a larger value
// would turn negative.
constexpr auto kInt64Maximum = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::string quotedName(std::string_view name) { return "'" + std::string(name) + "'"; }

// Description

void appendSizes(const Reader& reader, const Field& field, const std::string& what, std::vector<int64_t>& sizes) {
  // Appends to `sizes` without clearing it, because a repeated field that is not packed arrives as
  // one field for each size.
  std::vector<uint64_t> bits;
  reader.appendVarints(field, bits);
  for (const uint64_t value : bits) {
    // Protobuf sends a negative int64 as the varint of its 64-bit pattern, so -1 arrives as 2^64 -
    // 1 and must be turned back before its sign can be tested.
    const auto size = std::bit_cast<int64_t>(value);
    if (size < 0) reader.fail(field.offset, what + " has the size " + std::to_string(size) + " in a shape");
    sizes.push_back(size);
  }
}

std::vector<std::vector<int64_t>> decodeEnumeratedShapes(Reader reader, const std::string& what) {
  std::vector<std::vector<int64_t>> shapes;
  while (const auto field = reader.next()) {
    if (field->number != 1) continue;
    Reader shapeReader = reader.message(*field);
    std::vector<int64_t> shape;
    while (const auto sizes = shapeReader.next()) {
      if (sizes->number == 1) appendSizes(shapeReader, *sizes, what, shape);
    }
    // A shape message without sizes is kept as an empty shape; decodeArrayFeature refuses it when
    // the feature has a rank.
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

std::vector<SizeRange> decodeShapeRange(Reader reader, const std::string& what) {
  std::vector<SizeRange> ranges;
  while (const auto field = reader.next()) {
    if (field->number != 1) continue;
    Reader rangeReader = reader.message(*field);
    // Set explicitly because the struct's own default for the upper bound is -1, which would turn
    // an upper bound left out as 0 into an unbounded range.
    SizeRange range{0, 0};  // both bounds are 0 when not written
    while (const auto bound = rangeReader.next()) {
      if (bound->number == 1) {
        const uint64_t lower = rangeReader.uint64Value(*bound);
        if (lower > kInt64Maximum) {
          rangeReader.fail(bound->offset, what + " has the lower bound " + std::to_string(lower) + " in a size range");
        }
        range.lower = static_cast<int64_t>(lower);
      } else if (bound->number == 2) {
        // The upper bound is signed, unlike the lower one, because a negative value stands for no
        // bound.
        range.upper = rangeReader.int64Value(*bound);
      }
    }
    // A negative upper bound skips the comparison: 1 with -1 is a valid open range, while 5 with 3
    // fails.
    if (range.upper >= 0 && range.lower > range.upper) {
      reader.fail(field->offset, what + " has the size range " + std::to_string(range.lower) + "..." +
                                     std::to_string(range.upper));
    }
    ranges.push_back(range);
  }
  return ranges;
}

ArrayFeature decodeArrayFeature(Reader reader, const std::string& what) {
  ArrayFeature array;
  // Kept apart from array.dataType, whose default of float32 would hide a type that was never
  // written.
  std::optional<ArrayDataType> dataType;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1: appendSizes(reader, *field, what, array.shape); break;
      case 2: {
        const int32_t raw = reader.int32Value(*field);
        dataType = arrayDataTypeFromRawValue(raw);
        if (!dataType) {
          reader.fail(field->offset, what + " has the array data type " + std::to_string(raw) +
                                         ", expected 65552 (Float16), 65568 (Float32), 65600 (Double), "
                                         "131080 (Int8) or 131104 (Int32)");
        }
        break;
      }
      case 21: array.enumeratedShapes = decodeEnumeratedShapes(reader.message(*field), what); break;
      case 31: array.shapeRange = decodeShapeRange(reader.message(*field), what); break;
      // The default may come as an int32, a float or a double. Each converts to double without
      // loss, and the last one written wins.
      case 41: array.defaultValue = reader.int32Value(*field); break;
      case 51: array.defaultValue = reader.floatValue(*field); break;
      case 61: array.defaultValue = reader.doubleValue(*field); break;
      default: break;
    }
  }
  const std::size_t start = reader.fileOffset();
  // The checks from here on wait for the end of the loop because they compare fields, which may
  // arrive in any order.
  if (!dataType) reader.fail(start, what + " has no array data type");
  array.dataType = *dataType;
  if (!array.enumeratedShapes.empty() && !array.shapeRange.empty()) {
    reader.fail(start, what + " has both enumerated shapes and size ranges");
  }
  // An empty shape says nothing about the rank (an output whose shape is known only at run time).
  if (!array.shape.empty()) {
    const std::string rank = what + " is of rank " + std::to_string(array.shape.size());
    if (!array.shapeRange.empty() && array.shapeRange.size() != array.shape.size()) {
      reader.fail(start, rank + " but has size ranges for rank " + std::to_string(array.shapeRange.size()));
    }
    // With the shape [1, 80], an enumerated shape [1, 80, 100] fails, being of rank 3 against 2.
    for (const auto& shape : array.enumeratedShapes) {
      if (shape.size() != array.shape.size()) {
        reader.fail(start, rank + " but has an enumerated shape of rank " + std::to_string(shape.size()));
      }
    }
  }
  return array;
}

// The feature's kind is the FeatureType member that is set; only arrays and states keep their
// content.
void decodeFeatureType(Reader reader, FeatureDescription& feature, const std::string& what) {
  bool hasKind = false;
  while (const auto field = reader.next()) {
    // The optional flag stands beside the feature type and is no kind itself, so it does not set
    // hasKind.
    if (field->number == 1000) {
      feature.isOptional = reader.boolValue(*field);
      continue;
    }
    // Leaves only 1 to 8, the values of FeatureKind, so the cast below always names an enumerator.
    if (field->number < 1 || field->number > 8) continue;
    Reader member = reader.message(*field);
    hasKind = true;
    feature.kind = static_cast<FeatureKind>(field->number);
    // Should a second kind follow, it replaces the first, and the array of the earlier one must
    // not stay behind.
    feature.array = {};
    if (feature.kind == FeatureKind::multiArray) {
      feature.array = decodeArrayFeature(member, what);
    } else if (feature.kind == FeatureKind::state) {
      bool hasArray = false;
      while (const auto arrayType = member.next()) {
        if (arrayType->number != 1) continue;
        feature.array = decodeArrayFeature(member.message(*arrayType), what);
        hasArray = true;
      }
      // A state is described by the array it holds, so one without it is refused, whereas other
      // kinds than arrays and states may be empty.
      if (!hasArray) member.fail(field->offset, what + " has no array type");
    }
  }
  if (!hasKind) reader.fail(reader.fileOffset(), what + " has no feature type");
}

FeatureDescription decodeFeature(Reader reader, const char* role) {
  FeatureDescription feature;
  // The type is set aside until the loop ends: its errors name the feature, and the name may be
  // written after it.
  std::optional<Reader> type;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1: feature.name = reader.stringValue(*field); break;
      case 2: feature.shortDescription = reader.stringValue(*field); break;
      case 3: type = reader.message(*field); break;
      default: break;
    }
  }
  const std::string what = std::string("the ") + role + " " + quotedName(feature.name);
  if (!type) reader.fail(reader.fileOffset(), what + " has no type");
  decodeFeatureType(*type, feature, what);
  return feature;
}

// Features keep the order in which they are written. The role passed to decodeFeature serves only
// the error messages.
FunctionDescription decodeFunctionDescription(Reader reader) {
  FunctionDescription function;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1: function.name = reader.stringValue(*field); break;
      case 2: function.inputs.push_back(decodeFeature(reader.message(*field), "input")); break;
      case 3: function.outputs.push_back(decodeFeature(reader.message(*field), "output")); break;
      case 6: function.states.push_back(decodeFeature(reader.message(*field), "state")); break;
      default: break;
    }
  }
  return function;
}

ModelMetadata decodeMetadata(Reader reader) {
  ModelMetadata metadata;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1: metadata.shortDescription = reader.stringValue(*field); break;
      case 2: metadata.versionString = reader.stringValue(*field); break;
      case 3: metadata.author = reader.stringValue(*field); break;
      case 4: metadata.license = reader.stringValue(*field); break;
      case 100: {
        Reader entry = reader.message(*field);
        // A part that is not written stays an empty string. Pairs are kept in file order, and a
        // repeated key is kept as another pair.
        std::pair<std::string, std::string> pair;
        while (const auto part = entry.next()) {
          if (part->number == 1) pair.first = entry.stringValue(*part);
          if (part->number == 2) pair.second = entry.stringValue(*part);
        }
        metadata.userDefined.push_back(std::move(pair));
        break;
      }
      default: break;
    }
  }
  return metadata;
}

// Features and functions accumulate over their repeated fields, while a second default name or
// metadata message replaces the first.
ModelDescription decodeDescription(Reader reader) {
  ModelDescription description;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1: description.inputs.push_back(decodeFeature(reader.message(*field), "input")); break;
      case 10: description.outputs.push_back(decodeFeature(reader.message(*field), "output")); break;
      case 13: description.states.push_back(decodeFeature(reader.message(*field), "state")); break;
      case 20: description.functions.push_back(decodeFunctionDescription(reader.message(*field))); break;
      case 21: description.defaultFunctionName = reader.stringValue(*field); break;
      case 100: description.metadata = decodeMetadata(reader.message(*field)); break;
      default: break;
    }
  }
  return description;
}

// For example, int8 takes -128 to 127 and uint4 takes 0 to 15. Types that are no integers give
// false; tensorValue has ruled them out with encodingFits before it asks.
bool fitsIn(int64_t value, DataType type) {
  const int bits = bitWidth(type);
  if (isSignedInteger(type)) {
    // Must come before the shift: the limit for 64 bits would be 2^63, which int64_t cannot hold.
    if (bits >= 64) return true;
    const int64_t limit = int64_t{1} << (bits - 1);
    return value >= -limit && value < limit;
  }
  if (isUnsignedInteger(type)) {
    // uint64 values travel as their bit pattern.
    if (bits >= 64) return true;
    return value >= 0 && value < (int64_t{1} << bits);
  }
  return false;
}

// Program

enum class Encoding { none, floats, ints, bools, strings, longInts, doubles, bytes };

const char* encodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::none: return "nothing";
    case Encoding::floats: return "floats";
    case Encoding::ints: return "ints";
    case Encoding::bools: return "bools";
    case Encoding::strings: return "strings";
    case Encoding::longInts: return "longInts";
    case Encoding::doubles: return "doubles";
    case Encoding::bytes: return "bytes";
  }
  return "unknown";
}

bool encodingFits(Encoding encoding, DataType type) {
  switch (encoding) {
    // A value without data is let through here; the element count in tensorValue then decides
    // whether the type allows it.
    case Encoding::none: return true;
    case Encoding::floats:
    case Encoding::doubles: return isFloatingPoint(type);
    case Encoding::ints:
    case Encoding::longInts: return isSignedInteger(type) || isUnsignedInteger(type);
    case Encoding::bools: return type == DataType::boolean;
    case Encoding::strings: return type == DataType::string;
    // Raw bytes are taken for the listed types only. Strings, booleans and uint64, for example,
    // must use another member.
    case Encoding::bytes:
      switch (type) {
        case DataType::float16:
        case DataType::bfloat16:
        case DataType::float8e4m3fn:
        case DataType::float8e5m2:
        case DataType::int8:
        case DataType::uint8:
        case DataType::int4:
        case DataType::uint1:
        case DataType::uint2:
        case DataType::uint3:
        case DataType::uint4:
        case DataType::uint6:
        case DataType::uint32: return true;
        default: return false;
      }
  }
  return false;
}

// Type nodes and dimensions: what copying a type costs.
int64_t typeCost(const ValueType& type) {
  // One for the node and one for each dimension, plus the members: a tuple of two rank-2 tensors
  // costs 1 + 3 + 3 = 7.
  int64_t cost = 1 + static_cast<int64_t>(type.shape.size());
  for (const auto& element : type.elements) cost += typeCost(element);
  return cost;
}

// A map entry's key, and a reader of its value's message (an empty one when the entry has none).
std::pair<std::string, Reader> mapEntry(const Reader& parent, const Field& field) {
  Reader entry = parent.message(field);
  std::string key;
  // The value is kept as a field and opened after the loop, so a key and a value may come in
  // either order and the last of each counts. A key that is missing stays empty, which checkKey
  // refuses.
  std::optional<Field> value;
  while (const auto part = entry.next()) {
    if (part->number == 1) key = entry.stringValue(*part);
    if (part->number == 2) value = *part;
  }
  // The empty reader stands at the end of the entry, so an error about the missing content still
  // points to this entry in the file.
  return {std::move(key), value ? entry.message(*value) : entry.emptyMessage(field.bytesOffset + field.bytes.size())};
}

// The keys of a program's maps are names: each is given once, and none is empty. `keys` holds
// the ones seen before.
void checkKey(const Reader& reader, const Field& field, const std::string& key, std::unordered_set<std::string>& keys,
              const std::string& owner, const char* kind) {
  // Must run before the caller moves the key away, as it stores a copy in `keys`. A repeated key
  // is an error here, where a plain protobuf map would keep the last one.
  if (key.empty()) reader.fail(field.offset, owner + " has " + kind + " without a name");
  if (!keys.insert(key).second) reader.fail(field.offset, owner + " names " + kind + " " + quotedName(key) + " twice");
}

// The program holds what model.mil text can hold, checked as the text reader checks it: names
// defined once and before their use, tensors in function bodies, no control flow.
class ProgramDecoder {
 public:
  // The size is that of the whole file in bytes, and each byte pays for two units of typeCost: a
  // file of 1,000 bytes may copy declared types worth 2,000. The budget is never refilled.
  explicit ProgramDecoder(std::size_t size) : typeBudget_(2 * static_cast<int64_t>(size)) {}
  Program program(Reader reader);

 private:
  Function function(std::string name, Reader reader);
  void block(Function& function, Reader reader);
  Operation operation(Reader reader, std::size_t index, const Function& function);
  std::vector<Argument> argument(Reader reader, const std::string& what);
  Value bodyValue(Reader reader, const std::string& what);
  NamedValueType namedValueType(Reader reader);
  ValueType valueType(Reader reader);
  ValueType tensorType(Reader reader);
  Dimension dimension(Reader reader);
  // `declared` is null where a value must bring its own type. Otherwise it points into the
  // container's type, which has to stay unchanged during the call.
  Value value(Reader reader, const ValueType* declared);
  void immediateValue(Reader reader, Value& value);
  // The type is passed for writing because completeShape may fill in an unknown dimension from the
  // data.
  TensorValue tensorValue(Reader reader, ValueType& type);
  // `declared` is the element count of a fully known shape, or empty when a dimension is unknown.
  void bytesValue(const Reader& reader, std::size_t offset, std::span<const unsigned char> bytes,
                  const ValueType& type, std::optional<int64_t> declared, TensorValue& tensor);
  void completeShape(const Reader& reader, std::size_t offset, ValueType& type, std::size_t count);

  // Members of tuples, lists and dictionaries may leave their type to the container; copies of
  // a large declared type must stay in proportion to the bytes.
  int64_t typeBudget_;
  // The names defined so far in the function being decoded.
  std::unordered_set<std::string> scope_;
};

Program ProgramDecoder::program(Reader reader) {
  Program program;
  program.source = Program::Source::protobuf;
  int64_t version = 0;
  // Functions and attributes have separate sets, so a function and an attribute may share a name.
  std::unordered_set<std::string> functionNames;
  std::unordered_set<std::string> attributeNames;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1: version = reader.int64Value(*field); break;
      case 2: {
        auto [name, functionReader] = mapEntry(reader, *field);
        checkKey(reader, *field, name, functionNames, "the program", "a function");
        program.functions.push_back(function(std::move(name), functionReader));
        break;
      }
      case 4: {
        auto [name, valueReader] = mapEntry(reader, *field);
        checkKey(reader, *field, name, attributeNames, "the program", "an attribute");
        // Null, since an attribute has no container from which it could take a type.
        program.attributes.emplace_back(std::move(name), value(valueReader, nullptr));
        break;
      }
      default: break;
    }
  }
  // The number becomes text, so version 1 is "1", and a program that gives none has "0".
  program.version = std::to_string(version);
  return program;
}

Function ProgramDecoder::function(std::string name, Reader reader) {
  Function function;
  function.name = std::move(name);
  const std::string owner = "the function " + quotedName(function.name);
  std::string opsetName;
  // Blocks are only collected in the loop. Decoding one needs the opset and the names of all
  // inputs, and either may be written after the blocks.
  std::vector<std::pair<std::string, Reader>> blocks;
  std::unordered_set<std::string> blockKeys;
  std::unordered_set<std::string> attributeNames;
  // Names belong to one function; without this, a second function could not use a name of the
  // first, or could read a value it never defined.
  scope_.clear();
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1: {
        NamedValueType input = namedValueType(reader.message(*field));
        if (input.type.kind != ValueType::Kind::tensor && input.type.kind != ValueType::Kind::state) {
          reader.fail(field->offset, owner + " has the input " + quotedName(input.name) + " of type " +
                                         typeDescription(input.type) + ", expected a tensor or state type");
        }
        // Inputs enter the scope first, so operations can read them and cannot define them again.
        if (!scope_.insert(input.name).second) {
          reader.fail(field->offset, owner + " names the input " + quotedName(input.name) + " twice");
        }
        function.inputs.push_back(std::move(input));
        break;
      }
      case 2: opsetName = reader.stringValue(*field); break;
      case 3: {
        auto entry = mapEntry(reader, *field);
        checkKey(reader, *field, entry.first, blockKeys, owner, "a block specialization");
        blocks.push_back(std::move(entry));
        break;
      }
      case 4: {
        auto [key, valueReader] = mapEntry(reader, *field);
        checkKey(reader, *field, key, attributeNames, owner, "an attribute");
        function.attributes.emplace_back(std::move(key), value(valueReader, nullptr));
        break;
      }
      default: break;
    }
  }
  const auto opset = opsetFromProtobufName(opsetName);
  if (!opset) {
    reader.fail(reader.fileOffset(), owner + " has the opset '" + opsetName + "', expected CoreML5 to CoreML9");
  }
  function.opset = *opset;
  // Other specializations serve other opsets; the function's own opset names the one it runs.
  for (auto& [key, blockReader] : blocks) {
    // Only this block is decoded. The contents of the others are not looked at, so an operation in
    // them that is not supported does not fail the program.
    if (key == opsetName) {
      block(function, blockReader);
      return function;
    }
  }
  reader.fail(reader.fileOffset(), owner + " has no block for its opset " + opsetName);
}

void ProgramDecoder::block(Function& function, Reader reader) {
  const std::string owner = "the block of the function " + quotedName(function.name);
  // Each output keeps its offset, so that the checks after the loop can still point to the field.
  std::vector<std::pair<std::string, std::size_t>> outputs;
  while (const auto field = reader.next()) {
    switch (field->number) {
      // fail does not return, so this case needs no break and cannot run into the next one.
      case 1: reader.fail(field->offset, owner + " has inputs: control flow is not supported");
      case 2: outputs.emplace_back(reader.stringValue(*field), field->offset); break;
      case 3:
        // Tested before the next operation is decoded, so no more than kMaximumOperations are ever
        // held.
        if (function.operations.size() == kMaximumOperations) {
          reader.fail(field->offset, owner + " holds more than " + std::to_string(kMaximumOperations) + " operations");
        }
        // The size before the append is the operation's index, which its error messages use.
        function.operations.push_back(operation(reader.message(*field), function.operations.size(), function));
        break;
      case 4: reader.fail(field->offset, owner + " has attributes, which are not supported");
      default: break;
    }
  }
  // Outputs may be written before the operations that define them.
  std::unordered_set<std::string> returned;
  for (auto& [output, offset] : outputs) {
    const std::string what = "the function " + quotedName(function.name) + " outputs " + quotedName(output);
    // scope_ also holds the function's inputs, so a block may return an input directly.
    if (!scope_.contains(output)) reader.fail(offset, what + ", which it does not define");
    // The set makes the output names of a function unique.
    if (!returned.insert(output).second) reader.fail(offset, what + " twice");
    function.outputs.push_back(std::move(output));
  }
}

Operation ProgramDecoder::operation(Reader reader, std::size_t index, const Function& function) {
  Operation operation;
  // The type and outputs first, so that errors in the inputs can name the statement.
  std::optional<std::size_t> blocksOffset;
  std::vector<std::size_t> outputOffsets;
  // Runs on a copy, so `reader` still stands at the start of the message for the second pass over
  // inputs and attributes.
  for (Reader first = reader; const auto field = first.next();) {
    switch (field->number) {
      case 1: operation.type = first.stringValue(*field); break;
      case 3:
        operation.outputs.push_back(namedValueType(first.message(*field)));
        outputOffsets.push_back(field->offset);
        break;
      case 4: blocksOffset = field->offset; break;
      default: break;
    }
  }
  const std::string owner = operation.statementDescription(index) + " of the function " + quotedName(function.name);
  if (operation.type.empty()) reader.fail(reader.fileOffset(), owner + " has no type");
  // The two control-flow types are refused by name as well, so they fail even when they carry no
  // block; the error then points to the operation itself.
  if (blocksOffset || operation.type == "cond" || operation.type == "while_loop") {
    reader.fail(blocksOffset.value_or(reader.fileOffset()),
                owner + ", a " + operation.type + ", holds nested blocks: control flow is not supported");
  }
  std::unordered_set<std::string> defined;
  for (std::size_t i = 0; i < operation.outputs.size(); ++i) {
    const auto& output = operation.outputs[i];
    if (!output.type.isTensor()) {
      reader.fail(outputOffsets[i], owner + " has the output " + quotedName(output.name) + " of type " +
                                        typeDescription(output.type) + ", expected a tensor type");
    }
    // The outputs are compared with the scope but not yet added to it; `defined` catches a name
    // that one operation gives to two of its outputs.
    if (scope_.contains(output.name)) {
      reader.fail(outputOffsets[i], owner + " defines " + quotedName(output.name) + ", which is already defined");
    }
    if (!defined.insert(output.name).second) {
      reader.fail(outputOffsets[i], owner + " defines " + quotedName(output.name) + " twice");
    }
  }
  std::unordered_set<std::string> inputNames;
  std::unordered_set<std::string> attributeNames;
  // The second pass. By now the outputs are known, and `owner` can describe the statement in any
  // error about an input or attribute.
  while (const auto field = reader.next()) {
    if (field->number == 2) {
      auto [name, argumentReader] = mapEntry(reader, *field);
      checkKey(reader, *field, name, inputNames, owner, "an input");
      // Decoded before the name is moved into operation.inputs, because the error text is built
      // from it.
      auto arguments = argument(argumentReader, "the input " + quotedName(name) + " of " + owner);
      operation.inputs.emplace_back(std::move(name), std::move(arguments));
    } else if (field->number == 5) {
      auto [name, valueReader] = mapEntry(reader, *field);
      checkKey(reader, *field, name, attributeNames, owner, "an attribute");
      // Attributes of operations must be tensors, while those of functions and programs go through
      // value() and may be of any kind.
      Value attribute = bodyValue(valueReader, "the attribute " + quotedName(name) + " of " + owner);
      operation.attributes.emplace_back(std::move(name), std::move(attribute));
    }
  }
  // Defined only now: an operation cannot read its own outputs.
  for (const auto& output : operation.outputs) scope_.insert(output.name);
  return operation;
}

std::vector<Argument> ProgramDecoder::argument(Reader reader, const std::string& what) {
  std::vector<Argument> arguments;
  while (const auto field = reader.next()) {
    if (field->number != 1) continue;
    Reader binding = reader.message(*field);
    // Each binding gives one argument, either a name or a value. If several members are written,
    // the last one stands.
    std::optional<Argument> argument;
    while (const auto member = binding.next()) {
      if (member->number == 1) {
        std::string name = binding.stringValue(*member);
        // Because operation() adds names only when it is done, this test enforces definition
        // before use: an operation reading its own output or one of a later operation fails here.
        if (!scope_.contains(name)) {
          binding.fail(member->offset, what + " uses " + quotedName(name) + ", which is not defined before it");
        }
        argument = Argument{std::move(name), std::nullopt};
      }
      // The name stays empty when a value is given, and `value` stays empty when a name is, so the
      // two forms can be told apart.
      if (member->number == 2) argument = Argument{{}, bodyValue(binding.message(*member), what)};
    }
    if (!argument) reader.fail(field->offset, what + " has a binding to nothing");
    arguments.push_back(std::move(*argument));
  }
  // An input without arguments has no written form either; writeStatement refuses it in the same
  // way.
  if (arguments.empty()) reader.fail(reader.fileOffset(), what + " binds nothing");
  return arguments;
}

Value ProgramDecoder::bodyValue(Reader reader, const std::string& what) {
  const std::size_t offset = reader.fileOffset();
  // Written with this-> because the variable being declared already hides the method of the same
  // name.
  Value value = this->value(reader, nullptr);
  if (!value.type.isTensor()) {
    reader.fail(offset, what + " has a value of type " + typeDescription(value.type) + ", expected a tensor type");
  }
  return value;
}

NamedValueType ProgramDecoder::namedValueType(Reader reader) {
  NamedValueType named;
  // The type is decoded after the loop, so a type that is repeated is decoded once, in its last
  // form.
  std::optional<Reader> type;
  while (const auto field = reader.next()) {
    if (field->number == 1) named.name = reader.stringValue(*field);
    if (field->number == 2) type = reader.message(*field);
  }
  if (!type) reader.fail(reader.fileOffset(), "the value " + quotedName(named.name) + " has no type");
  named.type = valueType(*type);
  return named;
}

ValueType ProgramDecoder::valueType(Reader reader) {
  std::optional<ValueType> type;
  // Turns a part that was never written into an error and otherwise moves it out of its optional,
  // which is not used again.
  const auto required = [&](std::optional<ValueType>& member, const char* kind, const char* part) {
    if (!member) reader.fail(reader.fileOffset(), std::string("a ") + kind + " type has no " + part);
    return std::move(*member);
  };
  while (const auto field = reader.next()) {
    // Fields 1 to 5 are the kinds of type. This also leaves 5, the state, as the only number that
    // can reach the default case below.
    if (field->number < 1 || field->number > 5) continue;
    Reader member = reader.message(*field);
    ValueType decoded;
    switch (field->number) {
      case 1: decoded = tensorType(member); break;
      case 2: {
        decoded.kind = ValueType::Kind::list;
        std::optional<ValueType> element;
        // A list type without a length counts as one of unknown length.
        decoded.length = Dimension::unknown();
        while (const auto part = member.next()) {
          if (part->number == 1) element = valueType(member.message(*part));
          if (part->number == 2) decoded.length = dimension(member.message(*part));
        }
        decoded.elements.push_back(required(element, "list", "element type"));
        break;
      }
      case 3:
        decoded.kind = ValueType::Kind::tuple;
        // Members keep their order, since immediateValue matches the values of a tuple to them by
        // position.
        while (const auto part = member.next()) {
          if (part->number == 1) decoded.elements.push_back(valueType(member.message(*part)));
        }
        break;
      case 4: {
        decoded.kind = ValueType::Kind::dictionary;
        std::optional<ValueType> key;
        std::optional<ValueType> mapped;
        while (const auto part = member.next()) {
          if (part->number == 1) key = valueType(member.message(*part));
          if (part->number == 2) mapped = valueType(member.message(*part));
        }
        decoded.elements.push_back(required(key, "dictionary", "key type"));
        decoded.elements.push_back(required(mapped, "dictionary", "value type"));
        break;
      }
      default: {
        std::optional<ValueType> wrapped;
        while (const auto part = member.next()) {
          if (part->number == 1) wrapped = valueType(member.message(*part));
        }
        decoded = ValueType::state(required(wrapped, "state", "wrapped type"));
        // Checked here, so code that receives a state type may rely on elements[0] being a tensor.
        if (!decoded.elements[0].isTensor()) {
          reader.fail(field->offset, "a state type wraps " + typeDescription(decoded.elements[0]) +
                                         ", expected a tensor type");
        }
        break;
      }
    }
    // A later member replaces an earlier one, as in any protobuf oneof.
    type = std::move(decoded);
  }
  if (!type) reader.fail(reader.fileOffset(), "a value type names no type");
  return std::move(*type);
}

ValueType ProgramDecoder::tensorType(Reader reader) {
  int64_t rawType = 0;
  // If the data type is never written, an error points to the message itself.
  std::size_t typeOffset = reader.fileOffset();
  int64_t rank = 0;
  std::vector<Dimension> shape;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 1:
        rawType = reader.int64Value(*field);
        typeOffset = field->offset;
        break;
      case 2: rank = reader.int64Value(*field); break;
      case 3: shape.push_back(dimension(reader.message(*field))); break;
      default: break;
    }
  }
  const auto dataType = dataTypeFromProtobuf(rawType);
  if (!dataType) reader.fail(typeOffset, "a tensor type has the unknown data type " + std::to_string(rawType));
  ValueType type = ValueType::tensor(*dataType, std::move(shape));
  // The rank is written separately from the dimensions and must agree with them. Left out, it is
  // 0, which is right for a scalar.
  if (rank != static_cast<int64_t>(type.shape.size())) {
    reader.fail(reader.fileOffset(), "a tensor type of rank " + std::to_string(rank) + " has dimensions for rank " +
                                         std::to_string(type.shape.size()));
  }
  // Only the known sizes are multiplied: [?, 1000] is tested as 1,000 elements. The check also
  // bounds the product that completeShape forms later.
  std::vector<int64_t> sizes;
  for (const auto& dimension : type.shape) {
    if (dimension.size) sizes.push_back(*dimension.size);
  }
  if (!elementCount(sizes)) {
    reader.fail(reader.fileOffset(), "the type " + typeDescription(type) + " has more than " +
                                         std::to_string(kMaximumTensorElements) + " elements");
  }
  return type;
}

Dimension ProgramDecoder::dimension(Reader reader) {
  std::optional<Dimension> dimension;
  while (const auto field = reader.next()) {
    if (field->number == 1) {
      Reader constant = reader.message(*field);
      // Protobuf leaves out a zero, so a constant dimension without a size has the size 0.
      uint64_t size = 0;
      while (const auto part = constant.next()) {
        if (part->number == 1) size = constant.uint64Value(*part);
      }
      // Must come before the cast, which would make a larger size negative.
      if (size > kInt64Maximum) reader.fail(field->offset, "a dimension has the size " + std::to_string(size));
      dimension = Dimension::fixed(static_cast<int64_t>(size));
    } else if (field->number == 2) {
      Reader unknown = reader.message(*field);
      while (const auto part = unknown.next()) {
        // The flag refuses a dimension only when it is true; written as false, the dimension is
        // plainly unknown.
        if (part->number == 1 && unknown.boolValue(*part)) {
          reader.fail(field->offset, "a dimension is variadic, which is not supported");
        }
      }
      dimension = Dimension::unknown();
    }
  }
  if (!dimension) reader.fail(reader.fileOffset(), "a dimension is neither a size nor unknown");
  return *dimension;
}

// A value without a type of its own, a member of a tuple, list or dictionary, takes the type its
// container declares.
Value ProgramDecoder::value(Reader reader, const ValueType* declared) {
  // Type and content are collected first and decoded afterwards: the content cannot be read
  // without the type, and the two may come in either order.
  Value value;
  std::optional<ValueType> type;
  std::optional<Field> content;
  while (const auto field = reader.next()) {
    switch (field->number) {
      case 2: type = valueType(reader.message(*field)); break;
      case 3:
      // Field 3 is an immediate value and field 5 a file reference. They exclude each other, and
      // the last one written counts.
      case 5: content = *field; break;
      default: break;
    }
  }
  // A type of its own comes before the declared one and costs no budget, as its bytes are in the
  // file.
  if (type) {
    value.type = std::move(*type);
  } else if (declared != nullptr) {
    // Charged before the copy is made. A thousand members that each borrow a rank-4 tensor type
    // cost 5 each, 5,000 in all, so the file must have at least 2,500 bytes.
    typeBudget_ -= typeCost(*declared);
    if (typeBudget_ < 0) {
      reader.fail(reader.fileOffset(), "the values take their containers' types more often than the bytes allow");
    }
    value.type = *declared;
  } else {
    reader.fail(reader.fileOffset(), "a value has no type");
  }
  if (!content) reader.fail(reader.fileOffset(), "a value holds neither an immediate value nor a file reference");
  if (content->number == 3) {
    immediateValue(reader.message(*content), value);
    return value;
  }
  // A file reference carries no element count, so no unknown dimension could be worked out from
  // it.
  if (!value.type.isTensor() || !value.type.fixedShape()) {
    reader.fail(content->offset, "a value of type " + typeDescription(value.type) +
                                     " names a weight file, which only tensors of fixed dimensions can");
  }
  value.kind = Value::Kind::blob;
  Reader blob = reader.message(*content);
  while (const auto field = blob.next()) {
    if (field->number == 1) value.blob.path = blob.stringValue(*field);
    if (field->number == 2) value.blob.offset = blob.uint64Value(*field);
  }
  return value;
}

void ProgramDecoder::immediateValue(Reader reader, Value& value) {
  std::optional<Field> content;
  while (const auto field = reader.next()) {
    // Fields 1 to 4 are the four forms of content. The last one written counts, and earlier ones
    // are not decoded.
    if (field->number >= 1 && field->number <= 4) content = *field;
  }
  if (!content) reader.fail(reader.fileOffset(), "an immediate value holds nothing");
  // The three tables run in parallel and are indexed by the field number less one: field 3 has
  // index 2, a list in each. A change to one has to be made in all.
  static constexpr std::array kinds = {Value::Kind::tensor, Value::Kind::tuple, Value::Kind::list,
                                       Value::Kind::dictionary};
  static constexpr std::array typeKinds = {ValueType::Kind::tensor, ValueType::Kind::tuple, ValueType::Kind::list,
                                           ValueType::Kind::dictionary};
  static constexpr std::array names = {"a tensor", "a tuple", "a list", "a dictionary"};
  const std::size_t member = content->number - 1;
  // Later code rests on this match: valueType gives each list type one element type and each
  // dictionary type two, so the indexing of value.type.elements below stays in range.
  if (value.type.kind != typeKinds[member]) {
    reader.fail(content->offset, "a value of type " + typeDescription(value.type) + " holds " + names[member]);
  }
  value.kind = kinds[member];
  Reader values = reader.message(*content);
  if (value.kind == Value::Kind::tensor) {
    value.tensor = tensorValue(values, value.type);
    return;
  }
  // Counts entries, so a dictionary's key and value together are one member.
  std::size_t members = 0;
  while (const auto field = values.next()) {
    if (field->number != 1) continue;
    Reader element = values.message(*field);
    if (value.kind == Value::Kind::dictionary) {
      std::optional<Value> key;
      std::optional<Value> mapped;
      while (const auto part = element.next()) {
        // The pointer leads into value.type, which does not change while the members are decoded.
        if (part->number == 1) key = this->value(element.message(*part), &value.type.elements[0]);
        if (part->number == 2) mapped = this->value(element.message(*part), &value.type.elements[1]);
      }
      if (!key || !mapped) {
        values.fail(field->offset, "an entry of a " + typeDescription(value.type) + " value lacks its key or value");
      }
      // Keys and values alternate in one vector, the layout that writePayload expects.
      value.elements.push_back(std::move(*key));
      value.elements.push_back(std::move(*mapped));
    } else {
      const ValueType* declared = nullptr;
      if (value.kind == Value::Kind::list) declared = &value.type.elements[0];
      // A member past the declared ones gets no type from the tuple. It fails for lack of a type,
      // or, if it brings its own, at the count below.
      if (value.kind == Value::Kind::tuple && members < value.type.elements.size()) {
        declared = &value.type.elements[members];
      }
      value.elements.push_back(this->value(element, declared));
    }
    ++members;
  }
  // Stays empty for dictionaries and for lists of unknown length, which may have any number of
  // members.
  std::optional<std::size_t> expected;
  if (value.kind == Value::Kind::tuple) expected = value.type.elements.size();
  if (value.kind == Value::Kind::list && value.type.length.size) {
    expected = static_cast<std::size_t>(*value.type.length.size);
  }
  if (expected && members != *expected) {
    reader.fail(content->offset, "a " + typeDescription(value.type) + " value holds " + std::to_string(members) +
                                     " members, expected " + std::to_string(*expected));
  }
}

TensorValue ProgramDecoder::tensorValue(Reader reader, ValueType& type) {
  Encoding encoding = Encoding::none;
  std::size_t encodingOffset = reader.fileOffset();
  std::vector<uint64_t> words;  // varints and 64-bit values
  std::vector<uint32_t> floats;
  std::vector<std::string> strings;
  std::span<const unsigned char> bytes;
  while (const auto field = reader.next()) {
    if (field->number < 1 || field->number > 7) continue;
    static constexpr std::array members = {Encoding::floats,   Encoding::ints,    Encoding::bools, Encoding::strings,
                                           Encoding::longInts, Encoding::doubles, Encoding::bytes};
    // One member of the oneof; a later one replaces an earlier one.
    encoding = members[field->number - 1];
    encodingOffset = field->offset;
    // Drops what an earlier member left, so the data of two members never mixes.
    words.clear();
    floats.clear();
    strings.clear();
    bytes = {};
    Reader member = reader.message(*field);
    while (const auto values = member.next()) {
      if (values->number != 1) continue;
      switch (encoding) {
        case Encoding::floats: member.appendFixed32s(*values, floats); break;
        case Encoding::doubles: member.appendFixed64s(*values, words); break;
        case Encoding::strings: strings.push_back(member.stringValue(*values)); break;
        // A view of the bytes being read, not a copy; bytesValue converts it further down.
        case Encoding::bytes: bytes = member.bytesValue(*values); break;
        // ints, bools and longInts are all varints, and differ only in how the words are converted
        // below.
        default: member.appendVarints(*values, words); break;
      }
    }
  }
  const DataType dataType = type.dataType;
  // Checked before the conversion, so the data goes into the vector that later code reads for this
  // element type.
  if (!encodingFits(encoding, dataType)) {
    reader.fail(encodingOffset, "a " + typeDescription(type) + " value cannot be given as " + encodingName(encoding));
  }
  std::optional<int64_t> declared;
  // Stays empty when a dimension is unknown; the shape then comes from the data.
  if (const auto sizes = type.fixedShape()) declared = elementCount(*sizes);
  TensorValue tensor;
  switch (encoding) {
    case Encoding::none: break;
    case Encoding::floats:
      tensor.floats.reserve(floats.size());
      // The bits are read as a float and widened to double, which is exact for every finite
      // number.
      for (const uint32_t bits : floats) tensor.floats.push_back(std::bit_cast<float>(bits));
      break;
    case Encoding::doubles:
      tensor.floats.reserve(words.size());
      for (const uint64_t bits : words) tensor.floats.push_back(std::bit_cast<double>(bits));
      break;
    case Encoding::ints:
    case Encoding::longInts:
      tensor.integers.reserve(words.size());
      for (const uint64_t bits : words) {
        // longInts keep all 64 bits, so a uint64 of 2^64 - 1 is stored as -1 and fitsIn lets it
        // pass.
        const int64_t number =
            encoding == Encoding::ints ? reader.toInt32(bits, encodingOffset) : std::bit_cast<int64_t>(bits);
        // A 200 given for int8 fails here, and so does a -1 for uint8.
        if (!fitsIn(number, dataType)) {
          reader.fail(encodingOffset, "the value " + std::to_string(number) + " does not fit in " +
                                          dataTypeName(dataType));
        }
        tensor.integers.push_back(number);
      }
      break;
    case Encoding::bools:
      tensor.integers.reserve(words.size());
      // Any nonzero word counts as true and is stored as 1, so the integers of a boolean tensor
      // are just 0 or 1.
      for (const uint64_t bits : words) tensor.integers.push_back(bits != 0 ? 1 : 0);
      break;
    case Encoding::strings: tensor.strings = std::move(strings); break;
    case Encoding::bytes: bytesValue(reader, encodingOffset, bytes, type, declared, tensor); break;
  }
  // With a known shape the count must match exactly, so a value without data passes only if its
  // shape has no elements.
  if (!declared) {
    completeShape(reader, encodingOffset, type, tensor.count());
  } else if (static_cast<int64_t>(tensor.count()) != *declared) {
    reader.fail(encodingOffset, "a " + typeDescription(type) + " value holds " + std::to_string(tensor.count()) +
                                    " elements, expected " + std::to_string(*declared));
  }
  return tensor;
}

// An immediate value's type takes its data's shape, as in model.mil text: a dimension written
// unknown gets the size the element count leaves for it.
void ProgramDecoder::completeShape(const Reader& reader, std::size_t offset, ValueType& type, std::size_t count) {
  // For [2, ?] with 6 elements this ends at 2, and the unknown dimension becomes 3. Five elements
  // would fail, being no multiple of 2.
  int64_t known = 1;
  Dimension* unknown = nullptr;
  for (auto& dimension : type.shape) {
    if (dimension.size) {
      known *= *dimension.size;
    } else if (unknown == nullptr) {
      unknown = &dimension;
    } else {
      // With two unknown dimensions many shapes would fit, so both variables are reset to make the
      // test below fail.
      unknown = nullptr;
      known = 0;
      break;
    }
  }
  const auto elements = static_cast<int64_t>(count);
  // The test for 0 has to stand before the remainder, which would otherwise divide by zero. In [0,
  // ?] any size would fit, so it is refused too.
  if (unknown == nullptr || known == 0 || elements % known != 0) {
    reader.fail(offset, "the shape of a " + typeDescription(type) + " value cannot be told from its " +
                            std::to_string(count) + " elements");
  }
  *unknown = Dimension::fixed(elements / known);
}

// Bytes hold elements of 8 bits or more little-endian, narrower ones packed low bits first, as
// a weight file holds them.
void ProgramDecoder::bytesValue(const Reader& reader, std::size_t offset, std::span<const unsigned char> bytes,
                                const ValueType& type, std::optional<int64_t> declared, TensorValue& tensor) {
  const DataType dataType = type.dataType;
  const int bits = bitWidth(dataType);
  int64_t count = 0;
  if (declared) {
    // The size is checked before anything is made from it.
    const uint64_t needed = packedSize(dataType, *declared);
    // The length must match exactly. Five uint4 elements take 20 bits and so need 3 bytes.
    if (needed != bytes.size()) {
      reader.fail(offset, "a " + typeDescription(type) + " value needs " + std::to_string(needed) +
                              " bytes but holds " + std::to_string(bytes.size()));
    }
    count = *declared;
  } else if (bits % 8 == 0 && bytes.size() % static_cast<std::size_t>(bits / 8) == 0) {
    // Reached only for elements of whole bytes: 12 bytes of uint32 are 3 elements.
    count = static_cast<int64_t>(bytes.size()) / (bits / 8);
  } else {
    // Types narrower than a byte end here when a dimension is unknown, because bytes do not tell
    // padding from data: 3 bytes of uint4 could hold 5 elements or 6.
    reader.fail(offset, "the " + std::to_string(bytes.size()) + " bytes of a " + typeDescription(type) +
                            " value are no whole number of elements");
  }
  if (isFloatingPoint(dataType)) {
    // The floating-point types are widened to one common type, since the tensor keeps a single
    // vector for all of them.
    const auto values = widenToFloat(bytes, dataType, count);
    tensor.floats.assign(values.begin(), values.end());
  } else if (dataType == DataType::uint32) {
    tensor.integers.reserve(static_cast<std::size_t>(count));
    // Both branches above leave a length that is a multiple of 4, so i + 3 stays in range.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      // Each byte is widened to int64_t before its shift, which keeps the result unsigned in
      // meaning: FF FF FF FF gives 4294967295, not -1. The bytes 01 02 00 00 give 513.
      tensor.integers.push_back(int64_t{bytes[i]} | int64_t{bytes[i + 1]} << 8 | int64_t{bytes[i + 2]} << 16 |
                                int64_t{bytes[i + 3]} << 24);
    }
  } else if (isSignedInteger(dataType)) {
    // Signed and unsigned types part here because the top bit of a narrow element means a sign in
    // one and a value in the other: the int4 pattern 1111 is -1, the uint4 one 15.
    const auto values = unpackSigned(bytes, bits, count);
    tensor.integers.assign(values.begin(), values.end());
  } else {
    const auto values = unpackUnsigned(bytes, bits, count);
    tensor.integers.assign(values.begin(), values.end());
  }
}

}  // namespace

ModelDescription decodeModelDescription(std::span<const unsigned char> bytes, std::string_view fileName,
                                        std::size_t fileOffset) {
  // fileOffset tells where `bytes` begins in its file, so that errors give positions in the file
  // and not in the message.
  return decodeDescription(Reader(bytes, fileName, fileOffset));
}

ModelSpecification decodeModel(std::span<const unsigned char> bytes, std::string_view fileName) {
  Reader reader(bytes, fileName);
  ModelSpecification model;
  // Held as a field and opened after the loop, so that a model type which a later one replaces is
  // never decoded. Fields of other wire types cannot hold a message and are passed over.
  std::optional<Field> typeField;
  while (const auto field = reader.next()) {
    if (field->number == 1) {
      model.specificationVersion = reader.int32Value(*field);
    } else if (field->number == 2) {
      model.description = decodeDescription(reader.message(*field));
    } else if (field->number >= 200 && field->wireType == WireType::lengthDelimited) {
      // Every field from 200 on is a member of the model-type oneof; a later one replaces an
      // earlier one.
      typeField = *field;
    }
  }
  if (!typeField) reader.fail(0, "the model sets no model type");
  // Kept for every model, so a caller can still name the type when it is classed as other.
  model.typeFieldNumber = static_cast<int>(typeField->number);
  switch (typeField->number) {
    case 502: model.type = ModelType::mlProgram; break;
    case 500:
    case 303:
    case 403: model.type = ModelType::neuralNetwork; break;
    case 200:
    case 201:
    case 202: model.type = ModelType::pipeline; break;
    default: model.type = ModelType::other; break;
  }
  if (model.type == ModelType::mlProgram) {
    // Only ML programs are decoded further; for the other types the program keeps its initial
    // state. The size passed is that of the whole model, not of the program's message alone.
    model.program = ProgramDecoder(bytes.size()).program(reader.message(*typeField));
  }
  return model;
}

}  // namespace sonmark::coreml
