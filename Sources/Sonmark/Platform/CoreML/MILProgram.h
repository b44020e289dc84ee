#pragma once

// The program of a compiled ML program or of a package, one representation whether it was read
// from a model.mil text or from a Model protobuf: functions with typed inputs, operations with
// named inputs, attributes and typed outputs, and constants that are either immediate or name a
// record of a weight file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonmark::coreml {

// Element types of MIL tensors, numbered as the program protobuf numbers them.
enum class DataType : int {
  boolean = 1,
  string = 2,
  float16 = 10,
  float32 = 11,
  float64 = 12,
  bfloat16 = 13,
  int8 = 21,
  int16 = 22,
  int32 = 23,
  int64 = 24,
  int4 = 25,
  uint8 = 31,
  uint16 = 32,
  uint32 = 33,
  uint64 = 34,
  uint4 = 35,
  uint2 = 36,
  uint1 = 37,
  uint6 = 38,
  uint3 = 39,
  float8e4m3fn = 40,
  float8e5m2 = 41,
};

// The name model.mil writes ("fp16", "int32", "bool", …).
const char* dataTypeName(DataType type);
std::optional<DataType> dataTypeFromName(std::string_view name);
// Only the values listed above.
std::optional<DataType> dataTypeFromProtobuf(int64_t value);
// Bits per element: 1 to 64; 0 for strings.
int bitWidth(DataType type);
bool isFloatingPoint(DataType type);
bool isSignedInteger(DataType type);
bool isUnsignedInteger(DataType type);

enum class Opset { ios15, ios16, ios17, ios18, ios26 };

// "ios15" … "ios26"; the protobuf names the same opsets "CoreML5" … "CoreML9".
const char* opsetName(Opset opset);
std::optional<Opset> opsetFromName(std::string_view name);
std::optional<Opset> opsetFromProtobufName(std::string_view name);

// One dimension of a tensor type: a size, or a size known only when the program runs ("?" or a
// symbol such as "is0" in the text).
struct Dimension {
  std::optional<int64_t> size;
  std::string symbol;  // empty for "?" and for sizes

  static Dimension fixed(int64_t size) { return {size, {}}; }
  static Dimension unknown(std::string symbol = {}) { return {std::nullopt, std::move(symbol)}; }
  bool operator==(const Dimension&) const = default;
};

struct ValueType {
  enum class Kind { tensor, state, list, tuple, dictionary };

  Kind kind = Kind::tensor;
  // Tensors: the element type and the shape; an empty shape is a scalar (rank 0).
  DataType dataType = DataType::float32;
  std::vector<Dimension> shape;
  // state: the wrapped tensor type; list: the element type; tuple: the members;
  // dictionary: the key type, then the value type.
  std::vector<ValueType> elements;
  // list: the length, unknown when written "?".
  Dimension length;

  static ValueType tensor(DataType dataType, std::vector<Dimension> shape);
  static ValueType scalar(DataType dataType) { return tensor(dataType, {}); }
  static ValueType state(ValueType wrapped);

  bool isTensor() const { return kind == Kind::tensor; }
  bool isScalar() const { return kind == Kind::tensor && shape.empty(); }
  // The shape when every dimension is a size.
  std::optional<std::vector<int64_t>> fixedShape() const;
  bool operator==(const ValueType&) const = default;
};

// "tensor<fp16, [1, ?, 80]>", "state<tensor<fp16, [1, 4]>>", "list<tensor<int32, [2]>, ?>".
std::string typeDescription(const ValueType& type);

// The elements of an immediate tensor in row-major order; which vector holds them follows the
// element type: floating-point types in `floats`, booleans (0 or 1) and every integer type in
// `integers` (uint64 as its bit pattern), strings in `strings`.
struct TensorValue {
  std::vector<double> floats;
  std::vector<int64_t> integers;
  std::vector<std::string> strings;

  std::size_t count() const { return floats.size() + integers.size() + strings.size(); }
  bool operator==(const TensorValue&) const = default;
};

// A constant stored in a weight file: `offset` names the record that describes the data, not
// the data itself. The path is as written ("@model_path/weights/weight.bin").
struct BlobReference {
  std::string path;
  uint64_t offset = 0;
  bool operator==(const BlobReference&) const = default;
};

struct Value {
  enum class Kind { tensor, blob, tuple, list, dictionary };

  ValueType type;
  Kind kind = Kind::tensor;
  TensorValue tensor;           // tensor
  BlobReference blob;           // blob (of a tensor type)
  std::vector<Value> elements;  // tuple and list; dictionary: key, value, key, value, …

  bool operator==(const Value&) const = default;
};

// One input of an operation: a value named in the function, or an immediate value.
struct Argument {
  std::string name;            // empty when the argument is immediate
  std::optional<Value> value;  // set when immediate

  bool isName() const { return !value.has_value(); }
  bool operator==(const Argument&) const = default;
};

struct NamedValueType {
  std::string name;
  ValueType type;
  bool operator==(const NamedValueType&) const = default;
};

// Where a statement stands in model.mil; 0 for a program read from a protobuf.
struct SourceLocation {
  int line = 0;
  int column = 0;
  bool operator==(const SourceLocation&) const = default;
};

struct Operation {
  std::string type;  // "conv", "const", "constexpr_blockwise_shift_scale", …
  // In the order written; a variadic input ("values = (a, b)") has several arguments.
  std::vector<std::pair<std::string, std::vector<Argument>>> inputs;
  std::vector<NamedValueType> outputs;  // none for write_state
  std::vector<std::pair<std::string, Value>> attributes;
  SourceLocation location;

  // Null when absent.
  const std::vector<Argument>* input(std::string_view name) const;
  const Value* attribute(std::string_view name) const;
  // How errors name the statement: "statement at line 12 (conv_0)" or "operation 7 (conv_0)".
  std::string statementDescription(std::size_t index) const;
  bool operator==(const Operation&) const = default;
};

struct Function {
  std::string name;
  Opset opset = Opset::ios15;
  std::vector<NamedValueType> inputs;
  std::vector<std::pair<std::string, Value>> attributes;
  std::vector<Operation> operations;
  std::vector<std::string> outputs;

  const Value* attribute(std::string_view name) const;
  bool operator==(const Function&) const = default;
};

struct Program {
  enum class Source {
    wrappedText,  // model.mil, program(1.0): every scalar written as a tensor
    bareText,     // model.mil, program(1.3) and later: bare scalar types
    protobuf,     // the ML program of a Model protobuf
  };

  Source source = Source::bareText;
  std::string version;  // "1.0", "1.3"; the protobuf's version number as text
  std::vector<std::pair<std::string, Value>> attributes;
  std::vector<Function> functions;

  // Null when no function has the name.
  const Function* function(std::string_view name) const;
  bool operator==(const Program&) const = default;
};

// How far values, types and protobuf messages may nest, and how many elements a tensor type
// may declare: downloaded files drive both.
inline constexpr int kMaximumNesting = 64;
inline constexpr int64_t kMaximumTensorElements = int64_t{1} << 32;
// How many operations a function may hold. Real encoders and decoders hold a few thousand, their
// consts included; a program past this is refused as it is read, before the rest of it is.
inline constexpr std::size_t kMaximumOperations = 200000;

// The element count of a fixed shape; nothing when a size is negative or the count passes
// kMaximumTensorElements.
std::optional<int64_t> elementCount(const std::vector<int64_t>& shape);

}  // namespace sonmark::coreml
