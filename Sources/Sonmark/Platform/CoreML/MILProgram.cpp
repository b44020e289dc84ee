/*
 * Provides the lookups and small helpers behind the in-memory MIL program. Constant tables tie
 * element types and opsets to their names in model.mil and in the protobuf, and the conversions in
 * both directions search those tables, so a value missing there comes back as "unknown", 0 or
 * nothing. The rest builds and prints value types, finds inputs, attributes and functions by name,
 * and computes element counts with a limit.
 */
#include "Sonmark/Platform/CoreML/MILProgram.h"

#include <array>

namespace sonmark::coreml {

namespace {

struct DataTypeEntry {
  DataType type;
  const char* name;
  int bits;
};

// Names, widths and accepted protobuf numbers all come from this table. A new type needs an entry
// and a larger array size: too small a size does not compile, while too large a one leaves entries
// with a null name, which dataTypeFromName would then compare against. A bool counts as 8 bits,
// and a string has no fixed width and gets 0.
constexpr std::array<DataTypeEntry, 22> kDataTypes = {{
    {DataType::boolean, "bool", 8},
    {DataType::string, "string", 0},
    {DataType::float16, "fp16", 16},
    {DataType::float32, "fp32", 32},
    {DataType::float64, "fp64", 64},
    {DataType::bfloat16, "bf16", 16},
    {DataType::int8, "int8", 8},
    {DataType::int16, "int16", 16},
    {DataType::int32, "int32", 32},
    {DataType::int64, "int64", 64},
    {DataType::int4, "int4", 4},
    {DataType::uint8, "uint8", 8},
    {DataType::uint16, "uint16", 16},
    {DataType::uint32, "uint32", 32},
    {DataType::uint64, "uint64", 64},
    {DataType::uint4, "uint4", 4},
    {DataType::uint2, "uint2", 2},
    {DataType::uint1, "uint1", 1},
    {DataType::uint6, "uint6", 6},
    {DataType::uint3, "uint3", 3},
    {DataType::float8e4m3fn, "fp8e4m3fn", 8},
    {DataType::float8e5m2, "fp8e5m2", 8},
}};

const DataTypeEntry* entryOf(DataType type) {
  for (const auto& entry : kDataTypes) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

// The order matters: kProtobufOpsets is matched to this table by index.
constexpr std::array<std::pair<Opset, const char*>, 5> kOpsets = {{
    {Opset::ios15, "ios15"},
    {Opset::ios16, "ios16"},
    {Opset::ios17, "ios17"},
    {Opset::ios18, "ios18"},
    {Opset::ios26, "ios26"},
}};

// Entry i names the same opset as kOpsets[i], so "CoreML7" at index 2 gives ios17. Both tables
// must grow together.
constexpr std::array<const char*, 5> kProtobufOpsets = {"CoreML5", "CoreML6", "CoreML7", "CoreML8", "CoreML9"};

// A known size wins over a symbol; an unknown dimension prints its symbol, or "?" when it has
// none.
std::string dimensionText(const Dimension& dimension) {
  if (dimension.size) return std::to_string(*dimension.size);
  return dimension.symbol.empty() ? "?" : dimension.symbol;
}

// Linear search in the order written, so the first of several equal names wins. The pointer refers
// into the vector and is valid as long as the vector is not changed.
template <typename Named>
const auto* findNamed(const std::vector<std::pair<std::string, Named>>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.first == name) return &entry.second;
  }
  // The cast gives both returns the same type; the deduced return type cannot be worked out from a
  // bare nullptr.
  return static_cast<const Named*>(nullptr);
}

}  // namespace

const char* dataTypeName(DataType type) {
  const auto* entry = entryOf(type);
  return entry != nullptr ? entry->name : "unknown";
}

std::optional<DataType> dataTypeFromName(std::string_view name) {
  for (const auto& entry : kDataTypes) {
    if (name == entry.name) return entry.type;
  }
  return std::nullopt;
}

std::optional<DataType> dataTypeFromProtobuf(int64_t value) {
  for (const auto& entry : kDataTypes) {
    // Searching the table instead of casting keeps numbers in the gaps out: 14 lies between
    // bfloat16 and int8 and yields nothing.
    if (static_cast<int64_t>(entry.type) == value) return entry.type;
  }
  return std::nullopt;
}

int bitWidth(DataType type) {
  const auto* entry = entryOf(type);
  return entry != nullptr ? entry->bits : 0;
}

// Like the two tests below, this keeps its own list apart from kDataTypes, so a new type must be
// added by hand or it counts as none of them. Booleans and strings are in none of the three.
bool isFloatingPoint(DataType type) {
  switch (type) {
    case DataType::float16:
    case DataType::float32:
    case DataType::float64:
    case DataType::bfloat16:
    case DataType::float8e4m3fn:
    case DataType::float8e5m2: return true;
    default: return false;
  }
}

bool isSignedInteger(DataType type) {
  switch (type) {
    case DataType::int4:
    case DataType::int8:
    case DataType::int16:
    case DataType::int32:
    case DataType::int64: return true;
    default: return false;
  }
}

bool isUnsignedInteger(DataType type) {
  switch (type) {
    case DataType::uint1:
    case DataType::uint2:
    case DataType::uint3:
    case DataType::uint4:
    case DataType::uint6:
    case DataType::uint8:
    case DataType::uint16:
    case DataType::uint32:
    case DataType::uint64: return true;
    default: return false;
  }
}

const char* opsetName(Opset opset) {
  for (const auto& [value, name] : kOpsets) {
    if (value == opset) return name;
  }
  return "unknown";
}

std::optional<Opset> opsetFromName(std::string_view name) {
  for (const auto& [value, text] : kOpsets) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::optional<Opset> opsetFromProtobufName(std::string_view name) {
  for (std::size_t i = 0; i < kProtobufOpsets.size(); ++i) {
    if (name == kProtobufOpsets[i]) return kOpsets[i].first;
  }
  return std::nullopt;
}

ValueType ValueType::tensor(DataType dataType, std::vector<Dimension> shape) {
  ValueType type;
  type.kind = Kind::tensor;
  type.dataType = dataType;
  type.shape = std::move(shape);
  return type;
}

// The tensor type goes into elements[0]. The outer dataType and shape keep their defaults, so read
// them from the element.
ValueType ValueType::state(ValueType wrapped) {
  ValueType type;
  type.kind = Kind::state;
  type.elements.push_back(std::move(wrapped));
  return type;
}

// A scalar gives an empty list, which differs from no value at all. The kind is not looked at, so
// a state or list type, whose own shape is normally empty, gives an empty list too.
std::optional<std::vector<int64_t>> ValueType::fixedShape() const {
  std::vector<int64_t> sizes;
  sizes.reserve(shape.size());
  for (const auto& dimension : shape) {
    if (!dimension.size) return std::nullopt;
    sizes.push_back(*dimension.size);
  }
  return sizes;
}

// Calls itself for nested types, so the depth of recursion is the depth of nesting. A scalar
// prints with empty brackets, as "tensor<fp16, []>".
std::string typeDescription(const ValueType& type) {
  std::string text;
  // Appends to text by reference, so each case must write its opening before calling this.
  const auto joinElements = [&] {
    for (std::size_t i = 0; i < type.elements.size(); ++i) {
      if (i > 0) text += ", ";
      text += typeDescription(type.elements[i]);
    }
  };
  switch (type.kind) {
    case ValueType::Kind::tensor:
      text = std::string("tensor<") + dataTypeName(type.dataType) + ", [";
      for (std::size_t i = 0; i < type.shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += dimensionText(type.shape[i]);
      }
      return text + "]>";
    case ValueType::Kind::state:
      text = "state<";
      joinElements();
      return text + ">";
    case ValueType::Kind::list:
      text = "list<";
      joinElements();
      return text + ", " + dimensionText(type.length) + ">";
    case ValueType::Kind::tuple:
      text = "tuple<";
      joinElements();
      return text + ">";
    case ValueType::Kind::dictionary:
      text = "dict<";
      joinElements();
      return text + ">";
  }
  return text;
}

const std::vector<Argument>* Operation::input(std::string_view name) const { return findNamed(inputs, name); }

const Value* Operation::attribute(std::string_view name) const { return findNamed(attributes, name); }

// Lines count from 1, so 0 marks a statement without a place in a text and the index stands in for
// it. Several outputs are listed as "(a, b)"; without outputs the parentheses are left out.
std::string Operation::statementDescription(std::size_t index) const {
  std::string text = location.line > 0 ? "statement at line " + std::to_string(location.line)
                                       : "operation " + std::to_string(index);
  if (!outputs.empty()) {
    text += " (";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (i > 0) text += ", ";
      text += outputs[i].name;
    }
    text += ")";
  }
  return text;
}

const Value* Function::attribute(std::string_view name) const { return findNamed(attributes, name); }

// Returns a pointer into functions, which adding or removing functions may invalidate.
const Function* Program::function(std::string_view name) const {
  for (const auto& function : functions) {
    if (function.name == name) return &function;
  }
  return nullptr;
}

// An empty shape gives 1, the count of a scalar, and a size of 0 makes the count 0.
std::optional<int64_t> elementCount(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (const int64_t size : shape) {
    if (size < 0) return std::nullopt;
    // Divides before multiplying, so the product cannot overflow. With a limit of 2^32, [65536,
    // 65536] passes because 65536 is not above 2^32 / 65536 = 65536, while [65536, 65537] fails
    // because the quotient drops to 65535.
    if (size > 0 && count > kMaximumTensorElements / size) return std::nullopt;
    count *= size;
  }
  return count;
}

}  // namespace sonmark::coreml
