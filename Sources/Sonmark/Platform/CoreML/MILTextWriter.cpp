/*
 * Writes a Program as text by appending to one string, from the header down through attributes,
 * functions and statements to types and literals. The helpers check what they write and throw
 * Unwritable with a bare cause; writeFunction puts the statement before a cause from its body, and
 * writeMILText puts the function's name before that and throws a BundleError. A throw may leave
 * half-written text behind, which does no harm because the string is local to writeMILText and is
 * lost with it. Literals pass through writeLiteral, which writes the type, and writePayload, which
 * writes the content and recurses through writeMember.
 */
#include "Sonmark/Platform/CoreML/MILTextWriter.h"

#include <charconv>
#include <cmath>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/MILTextReader.h"

namespace sonmark::coreml {

namespace {

// Why a part of the program cannot be written; the caller adds where it stands.
struct Unwritable {
  // A phrase without a place or a full stop, so that each catch can put its own prefix before it,
  // as in "function 'f': ...: the name 'a b' is no identifier".
  std::string cause;
};

// Keeps a long name from flooding the message: 40 bytes are shown whole, and of 41 the first 40
// followed by "...".
std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 40;
  return "'" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "...'" : "'");
}

// Names stand bare in the text, with no quotes or escapes, so one holding a space or a comma would
// read back as several tokens. An empty name fails too.
void writeName(std::string& out, std::string_view name) {
  if (!isMILIdentifier(name)) throw Unwritable{"the name " + shown(name) + " is no identifier"};
  out += name;
}

// A known size wins over a symbol. A size of 3 gives 3, an unknown size with the symbol n gives n,
// and one without a symbol gives a question mark.
void writeDimension(std::string& out, const Dimension& dimension) {
  if (dimension.size) {
    out += std::to_string(*dimension.size);
  } else if (dimension.symbol.empty()) {
    out += '?';
  } else {
    writeName(out, dimension.symbol);
  }
}

// Recurses through the member types. A tensor of rank 0 becomes its bare element type, int32,
// while rank 1 with size 4 becomes tensor<int32, [4]>.
void writeType(std::string& out, const ValueType& type) {
  const auto members = [&] {
    for (std::size_t i = 0; i < type.elements.size(); ++i) {
      if (i > 0) out += ", ";
      writeType(out, type.elements[i]);
    }
  };
  switch (type.kind) {
    case ValueType::Kind::tensor:
      if (type.shape.empty()) {
        out += dataTypeName(type.dataType);
        return;
      }
      out += "tensor<";
      out += dataTypeName(type.dataType);
      out += ", [";
      for (std::size_t i = 0; i < type.shape.size(); ++i) {
        if (i > 0) out += ", ";
        writeDimension(out, type.shape[i]);
      }
      out += "]>";
      return;
    case ValueType::Kind::state:
    case ValueType::Kind::tuple:
    case ValueType::Kind::dictionary: {
      const bool wrapsOne = type.kind == ValueType::Kind::state;
      const bool pair = type.kind == ValueType::Kind::dictionary;
      // A state wraps exactly one type and a dictionary has a key type and a value type. The last
      // test matters for tuples, which may have any number of members but zero.
      if ((wrapsOne && type.elements.size() != 1) || (pair && type.elements.size() != 2) || type.elements.empty()) {
        throw Unwritable{"the type " + typeDescription(type) + " has the wrong number of members"};
      }
      out += wrapsOne ? "state<" : pair ? "dict<" : "tuple<";
      members();
      out += '>';
      return;
    }
    case ValueType::Kind::list:
      if (type.elements.size() != 1) throw Unwritable{"the list type " + typeDescription(type) + " has no element type"};
      out += "list<";
      members();
      out += ", ";
      writeDimension(out, type.length);
      out += '>';
      return;
  }
}

// Quotes, backslashes and control bytes are escaped, so the text stays on one line: the byte 0x01
// becomes \x01, with two hex digits in each case. Bytes from 0x80 up pass unchanged, which keeps
// UTF-8 sequences whole.
void writeString(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative; without the cast it would pass for a
    // control character and index kHex below its start.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// C99 hex floats hold every double exactly: 0x1.8p-3, -0x0p+0.
void writeFloat(std::string& out, double value) {
  // The sign bit is tested instead of value < 0, because -0.0 compares equal to zero and would
  // lose its sign.
  if (std::signbit(value)) out += '-';
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  char digits[32];
  // to_chars writes neither the 0x prefix nor a plus sign before the number, and the sign is
  // already out, hence fabs. 0.1875 gives 1.8p-3. The longest result, such as
  // 1.fffffffffffffp-1022, has 21 characters, so the buffer cannot run out.
  const auto result = std::to_chars(digits, digits + sizeof digits, std::fabs(value), std::chars_format::hex);
  out += "0x";
  out.append(digits, result.ptr);
}

// The elements of a tensor of `type`, in the vector its element type uses; its count must fit
// the shape, where a rank-1 shape of unknown size takes the count.
struct Elements {
  // Refers into the Value given to the constructor, which must outlive this object.
  const TensorValue& tensor;
  DataType dataType;
  std::vector<int64_t> shape;

  // Makes all the checks up front, since write and writeRows index the vectors without any of
  // their own.
  explicit Elements(const Value& value) : tensor(value.tensor), dataType(value.type.dataType) {
    const ValueType& type = value.type;
    const std::size_t count = tensor.count();
    // Picks the one vector that write will read for this type; booleans share the integers. Were a
    // float tensor's numbers held in integers, this would be 0 and differ from the count below.
    const std::size_t held = dataType == DataType::string ? tensor.strings.size()
                             : isFloatingPoint(dataType)  ? tensor.floats.size()
                                                          : tensor.integers.size();
    const auto fixed = type.fixedShape();
    if (fixed) {
      shape = *fixed;
    } else if (type.shape.size() == 1) {
      // A shape [?] with five elements is written as a row of five, from which the size can be
      // told again.
      shape = {static_cast<int64_t>(count)};
    } else {
      throw Unwritable{"a value of " + typeDescription(type) + " needs the sizes of its dimensions"};
    }
    if (held != count) throw Unwritable{"a value of " + typeDescription(type) + " holds elements of another type"};
    const auto expected = elementCount(shape);
    // elementCount gives nothing for a shape past the element limit, so that case fails here as
    // well. A shape [2, 3] needs exactly 6 elements.
    if (!expected || static_cast<std::size_t>(*expected) != count) {
      throw Unwritable{"a value of " + typeDescription(type) + " holds " + std::to_string(count) + " elements"};
    }
    // Each dimension is a level of brackets, which the reader takes only so deep (and which
    // writeRows recurses through).
    if (shape.size() >= static_cast<std::size_t>(kMaximumNesting)) {
      throw Unwritable{"a value of " + typeDescription(type) + " nests deeper than model.mil may"};
    }
  }

  void write(std::string& out, std::size_t index) const {
    if (dataType == DataType::string) {
      writeString(out, tensor.strings[index]);
    } else if (dataType == DataType::boolean) {
      out += tensor.integers[index] != 0 ? "true" : "false";
    } else if (isFloatingPoint(dataType)) {
      writeFloat(out, tensor.floats[index]);
    } else if (dataType == DataType::uint64) {
      // Values of uint64 are held as their bit pattern in an int64_t: a stored -1 is written as
      // 18446744073709551615.
      out += std::to_string(static_cast<uint64_t>(tensor.integers[index]));
    } else {
      out += std::to_string(tensor.integers[index]);
    }
  }

  // Rows of rows along `axis` from element `first`; returns the element after them.
  std::size_t writeRows(std::string& out, std::size_t axis, std::size_t first) const {
    // For the shape [2, 3] the outer call starts at 0, its first row writes elements 0 to 2 and
    // returns 3, and the second row writes 3 to 5 and returns 6. A dimension of size 0 writes []
    // and uses up no element.
    out += '[';
    for (int64_t i = 0; i < shape[axis]; ++i) {
      if (i > 0) out += ", ";
      if (axis + 1 < shape.size()) {
        first = writeRows(out, axis + 1, first);
      } else {
        write(out, first++);
      }
    }
    out += ']';
    return first;
  }
};

// Whether a value of type `held` reads back as itself when written under `declared`.
bool fits(const ValueType& declared, const ValueType& held) {
  // The test is one-sided. A declared [?] takes a held [4], because the written rows show the
  // size, while a declared [3] refuses it. Kinds, ranks and element types must agree exactly.
  if (declared.kind != held.kind || declared.elements.size() != held.elements.size()) return false;
  if (declared.kind == ValueType::Kind::tensor) {
    if (declared.dataType != held.dataType || declared.shape.size() != held.shape.size()) return false;
    for (std::size_t i = 0; i < declared.shape.size(); ++i) {
      if (declared.shape[i].size && declared.shape[i] != held.shape[i]) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < declared.elements.size(); ++i) {
    if (!fits(declared.elements[i], held.elements[i])) return false;
  }
  // The same rule for the length of a list: a declared unknown length takes any held one.
  return declared.length == held.length || !declared.length.size;
}

// Declared ahead because writeMember and writePayload call each other.
void writePayload(std::string& out, const Value& value);

// A member is written as its payload alone, without its type, so a reader can only give it the
// type the container declares. A member that differs from that would come back as something else.
void writeMember(std::string& out, const ValueType& declared, const Value& member) {
  if (!fits(declared, member.type)) {
    throw Unwritable{"a member of type " + typeDescription(member.type) + " stands where its container declares " +
                     typeDescription(declared)};
  }
  writePayload(out, member);
}

void writePayload(std::string& out, const Value& value) {
  const ValueType& type = value.type;
  switch (value.kind) {
    case Value::Kind::tensor: {
      if (!type.isTensor()) throw Unwritable{"a tensor value has the type " + typeDescription(type)};
      const Elements elements(value);
      // A scalar is written as its one element without brackets; writeRows needs at least one
      // axis.
      if (elements.shape.empty()) {
        elements.write(out, 0);
      } else {
        elements.writeRows(out, 0, 0);
      }
      return;
    }
    case Value::Kind::blob:
      // The text gives only a path and an offset, so nothing in it could supply the size of an
      // unknown dimension.
      if (!type.isTensor() || !type.fixedShape()) {
        throw Unwritable{"a BLOBFILE value has the type " + typeDescription(type)};
      }
      out += "BLOBFILE(path = string(";
      writeString(out, value.blob.path);
      out += "), offset = uint64(" + std::to_string(value.blob.offset) + "))";
      return;
    case Value::Kind::tuple:
      if (type.kind != ValueType::Kind::tuple || type.elements.size() != value.elements.size()) {
        throw Unwritable{"a tuple of " + std::to_string(value.elements.size()) + " members has the type " +
                         typeDescription(type)};
      }
      out += '(';
      for (std::size_t i = 0; i < value.elements.size(); ++i) {
        if (i > 0) out += ", ";
        writeMember(out, type.elements[i], value.elements[i]);
      }
      out += ')';
      return;
    case Value::Kind::list:
      // A known length must match the number of elements; a list of unknown length takes any
      // number.
      if (type.kind != ValueType::Kind::list || type.elements.size() != 1 ||
          (type.length.size && static_cast<std::size_t>(*type.length.size) != value.elements.size())) {
        throw Unwritable{"a list of " + std::to_string(value.elements.size()) + " elements has the type " +
                         typeDescription(type)};
      }
      out += '[';
      for (std::size_t i = 0; i < value.elements.size(); ++i) {
        if (i > 0) out += ", ";
        writeMember(out, type.elements[0], value.elements[i]);
      }
      out += ']';
      return;
    case Value::Kind::dictionary:
      // Keys and values lie flat in one vector, key first: two entries are four elements k0, v0,
      // k1, v1, written as {{k0, v0}, {k1, v1}}. An odd number would leave a key without a value.
      if (type.kind != ValueType::Kind::dictionary || type.elements.size() != 2 || value.elements.size() % 2 != 0) {
        throw Unwritable{"a dictionary of " + std::to_string(value.elements.size()) + " keys and values has the type " +
                         typeDescription(type)};
      }
      out += '{';
      for (std::size_t i = 0; i < value.elements.size(); i += 2) {
        if (i > 0) out += ", ";
        out += '{';
        writeMember(out, type.elements[0], value.elements[i]);
        out += ", ";
        writeMember(out, type.elements[1], value.elements[i + 1]);
        out += '}';
      }
      out += '}';
      return;
  }
}

// Which literals a place admits: tensors and blobs in statements, any kind in the attributes of
// programs and functions.
enum class Values { tensors, any };

void writeLiteral(std::string& out, const Value& value, Values values) {
  if (values == Values::tensors && value.kind != Value::Kind::tensor && value.kind != Value::Kind::blob) {
    throw Unwritable{"a function body holds only tensor values, not " + typeDescription(value.type)};
  }
  if (value.type.kind == ValueType::Kind::state) throw Unwritable{"a value has the type " + typeDescription(value.type)};
  writeType(out, value.type);
  out += '(';
  writePayload(out, value);
  out += ')';
}

// An empty list writes nothing, not even brackets, so callers add their surrounding space or line
// break only when there are attributes.
void writeAttributes(std::string& out, const std::vector<std::pair<std::string, Value>>& attributes, Values values) {
  if (attributes.empty()) return;
  out += '[';
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ", ";
    writeName(out, attributes[i].first);
    out += " = ";
    writeLiteral(out, attributes[i].second, values);
  }
  out += ']';
}

void writeTypedName(std::string& out, const NamedValueType& named) {
  writeType(out, named.type);
  out += ' ';
  writeName(out, named.name);
}

// A value takes precedence over a name when an argument has both.
void writeArgument(std::string& out, const Argument& argument) {
  if (argument.value) {
    writeLiteral(out, *argument.value, Values::tensors);
  } else {
    writeName(out, argument.name);
  }
}

void writeStatement(std::string& out, const Operation& operation) {
  out += "        ";
  for (std::size_t i = 0; i < operation.outputs.size(); ++i) {
    if (!operation.outputs[i].type.isTensor()) {
      throw Unwritable{"an output has the type " + typeDescription(operation.outputs[i].type)};
    }
    if (i > 0) out += ", ";
    writeTypedName(out, operation.outputs[i]);
  }
  // A statement without outputs starts directly with the operation's type.
  if (!operation.outputs.empty()) out += " = ";
  writeName(out, operation.type);
  out += '(';
  for (std::size_t i = 0; i < operation.inputs.size(); ++i) {
    const auto& [name, arguments] = operation.inputs[i];
    if (i > 0) out += ", ";
    writeName(out, name);
    out += " = ";
    // One argument is written bare, as x = a, and several in parentheses, as values = (a, b).
    if (arguments.size() == 1) {
      writeArgument(out, arguments[0]);
      continue;
    }
    if (arguments.empty()) throw Unwritable{"the input " + shown(name) + " has no values"};
    out += '(';
    for (std::size_t j = 0; j < arguments.size(); ++j) {
      if (j > 0) out += ", ";
      writeArgument(out, arguments[j]);
    }
    out += ')';
  }
  out += ')';
  writeAttributes(out, operation.attributes, Values::tensors);
  out += ";\n";
}

void writeFunction(std::string& out, const Function& function) {
  out += "    func ";
  writeName(out, function.name);
  out += '<';
  out += opsetName(function.opset);
  out += ">(";
  for (std::size_t i = 0; i < function.inputs.size(); ++i) {
    const ValueType& type = function.inputs[i].type;
    // States may enter a function as inputs, but writeStatement admits only tensors as outputs of
    // an operation.
    if (type.kind != ValueType::Kind::tensor && type.kind != ValueType::Kind::state) {
      throw Unwritable{"an input has the type " + typeDescription(type)};
    }
    if (i > 0) out += ", ";
    writeTypedName(out, function.inputs[i]);
  }
  out += ')';
  if (!function.attributes.empty()) out += ' ';
  writeAttributes(out, function.attributes, Values::any);
  out += " {\n";
  for (std::size_t i = 0; i < function.operations.size(); ++i) {
    try {
      writeStatement(out, function.operations[i]);
    } catch (const Unwritable& unwritable) {
      // Thrown anew with the statement in front; the function's name is added one level up.
      throw Unwritable{function.operations[i].statementDescription(i) + ": " + unwritable.cause};
    }
  }
  out += "    } -> (";
  for (std::size_t i = 0; i < function.outputs.size(); ++i) {
    if (i > 0) out += ", ";
    writeName(out, function.outputs[i]);
  }
  out += ");\n";
}

}  // namespace

std::string writeMILText(const Program& program) {
  std::string out;
  // An empty optional compares unequal to bareText, so a version that dialectOfVersion does not
  // know also becomes "1.3", as the version "1" of a protobuf does.
  const std::string_view version =
      dialectOfVersion(program.version) == Program::Source::bareText ? std::string_view(program.version) : "1.3";
  out += "program(";
  out += version;
  out += ")\n";
  try {
    if (!program.attributes.empty()) {
      writeAttributes(out, program.attributes, Values::any);
      out += '\n';
    }
  } catch (const Unwritable& unwritable) {
    throw BundleError("model.mil cannot hold the program's attributes: " + unwritable.cause);
  }
  out += "{\n";
  for (const auto& function : program.functions) {
    try {
      writeFunction(out, function);
    } catch (const Unwritable& unwritable) {
      throw BundleError("model.mil cannot hold function " + shown(function.name) + ": " + unwritable.cause);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace sonmark::coreml
