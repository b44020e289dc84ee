#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "Sonmark/Platform/CoreML/BundleError.h"
#include "Sonmark/Platform/CoreML/WeightFile.h"
#include "Sonmark/Platform/ModelRuntime/Torch/TorchErrors.h"
#include "Sonmark/Platform/PlatformLog.h"

namespace sonmark::mlprogram {

using coreml::DataType;

ElementType computedType(DataType type) {
  switch (type) {
    case DataType::float64: return ElementType::float64;
    case DataType::int8:
    case DataType::int4: return ElementType::int8;
    case DataType::uint8:
    case DataType::uint1:
    case DataType::uint2:
    case DataType::uint3:
    case DataType::uint4:
    case DataType::uint6: return ElementType::uint8;
    case DataType::int16: return ElementType::int16;
    case DataType::int32:
    case DataType::uint16: return ElementType::int32;
    case DataType::int64:
    case DataType::uint32:
    case DataType::uint64: return ElementType::int64;
    case DataType::boolean: return ElementType::boolean;
    default: return ElementType::float32;
  }
}

const char* dtypeCode(ElementType type) {
  switch (type) {
    case ElementType::float32: return "6";
    case ElementType::float64: return "7";
    case ElementType::int8: return "1";
    case ElementType::uint8: return "0";
    case ElementType::int16: return "2";
    case ElementType::int32: return "3";
    case ElementType::int64: return "4";
    case ElementType::boolean: return "11";
  }
  return "6";
}

int64_t elementBytes(ElementType type) {
  switch (type) {
    case ElementType::float64:
    case ElementType::int64: return 8;
    case ElementType::float32:
    case ElementType::int32: return 4;
    case ElementType::int16: return 2;
    case ElementType::int8:
    case ElementType::uint8:
    case ElementType::boolean: return 1;
  }
  return 4;
}

std::string scriptFloat(double value) {
  if (std::isnan(value)) return "float(\"nan\")";
  if (std::isinf(value)) return value > 0 ? "float(\"inf\")" : "-float(\"inf\")";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  std::string text = buffer;
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string scriptIntegers(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (const int64_t value : values) text += (text.size() > 1 ? ", " : "") + std::to_string(value);
  return text + "]";
}

int64_t normalizedAxis(const OperationLowering& op, int64_t axis, int64_t rank, std::string_view name) {
  if (axis < -rank || axis >= rank) {
    op.fail("the " + std::string(name) + " " + std::to_string(axis) + " is out of range for an input of rank " +
            std::to_string(rank));
  }
  return axis < 0 ? axis + rank : axis;
}

namespace {

at::ScalarType scalarTypeOf(ElementType type) {
  switch (type) {
    case ElementType::float32: return at::kFloat;
    case ElementType::float64: return at::kDouble;
    case ElementType::int8: return at::kChar;
    case ElementType::uint8: return at::kByte;
    case ElementType::int16: return at::kShort;
    case ElementType::int32: return at::kInt;
    case ElementType::int64: return at::kLong;
    case ElementType::boolean: return at::kBool;
  }
  return at::kFloat;
}

// A string literal that TorchScript reads back as exactly these bytes, whatever a package names
// its features: the only place a name of the program may stand in the generated source. Every
// byte outside printable ASCII is an octal escape, which TorchScript takes for any byte (it
// refuses \x escapes).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Runs one op's lowering. What a library throws on the way (libtorch on a fold, the standard
// library) fails the load as the op's own error, naming its statement, with the cause.
void lowerOperation(OperationLowering& op, const OperationLoweringFunction& lowering) {
  try {
    lowering(op);
  } catch (const LoweringError&) {
    throw;
  } catch (const std::exception& error) {
    op.fail(torchMessage(error));
  }
}

}  // namespace

// One function being lowered: the generated source, the values it names, its constants and the
// states it reads and writes.
class FunctionLowering {
 public:
  FunctionLowering(const coreml::MLProgramBundle& bundle, const coreml::Function& function, std::string name)
      : bundle_(bundle), function_(function), name_(std::move(name)), budget_(loadBudget(bundle)) {}

  void lower(torch::jit::Module& module);
  // The same, with what a library throws outside any op failing the load as the function's.
  void lowerChecked(torch::jit::Module& module) {
    try {
      lower(module);
    } catch (const LoweringError&) {
      throw;
    } catch (const std::exception& error) {
      fail(torchMessage(error));
    }
  }

  const coreml::MLProgramBundle& bundle() const { return bundle_; }
  const std::string& name() const { return name_; }
  LoadBudget& budget() { return budget_; }

  // Counts what the lowering makes against the budget before it is made; `what` names it.
  void spend(int64_t bytes, const std::string& what) {
    if (!budget_.spend(bytes)) fail(what + " " + budget_.exceeded(bytes));
  }

  [[noreturn]] void fail(const std::string& cause) const { throw LoweringError(failurePrefix() + cause); }

  std::string failurePrefix() const {
    return "Model '" + name_ + "' cannot be loaded: " + bundle_.programFile + ", function " + function_.name + ": ";
  }

  // Collects every operation's failure instead of stopping at the first; nothing is compiled.
  void collectFailures(std::vector<LoweringFailure>& failures) { failures_ = &failures; }

  const LoweredValue& value(const std::string& name, const coreml::Operation& operation, std::size_t index) const {
    const auto found = values_.find(name);
    if (found == values_.end()) {
      fail(operation.type + " (" + operation.statementDescription(index) + "): no value is named '" + name + "'");
    }
    return found->second;
  }

  // The value an argument binds, null when no value of that name was made.
  const LoweredValue* lookup(const coreml::Argument& argument) {
    if (argument.value) return &immediate(*argument.value);
    const auto found = values_.find(argument.name);
    return found == values_.end() ? nullptr : &found->second;
  }

  // The operation whose output the value is, null for an input of the function.
  const coreml::Operation* producer(const std::string& name) const {
    const auto found = producers_.find(name);
    return found == producers_.end() ? nullptr : &function_.operations[found->second];
  }

  bool isKnownAtLoad(const std::string& name) const {
    const auto found = values_.find(name);
    return found != values_.end() && found->second.constant;
  }

  // The value of an immediate argument, made once per argument.
  const LoweredValue& immediate(const coreml::Value& literal) {
    auto [it, inserted] = immediates_.try_emplace(&literal);
    if (inserted) it->second = constantValue(literal);
    return it->second;
  }

  LoweredValue constantValue(const coreml::Value& literal) {
    LoweredValue value;
    value.type = literal.type;
    value.literal = &literal;
    if (literal.type.isTensor() && literal.type.dataType != DataType::string) {
      value.element = computedType(literal.type.dataType);
      value.constant = std::make_shared<const at::Tensor>(tensorOf(literal).to(scalarTypeOf(value.element)));
    }
    return value;
  }

  at::Tensor tensorOf(const coreml::Value& literal) {
    const auto shape = literal.type.fixedShape().value_or(std::vector<int64_t>{});
    if (literal.kind == coreml::Value::Kind::blob) return blobTensor(literal, shape);
    spend(coreml::elementCount(shape).value_or(0) * elementBytes(computedType(literal.type.dataType)),
          "the constant " + coreml::typeDescription(literal.type) + " takes");
    const auto& data = literal.tensor;
    if (!data.floats.empty()) {
      return torch::tensor(at::ArrayRef<double>(data.floats), at::kDouble).reshape(shape).to(at::kFloat);
    }
    if (!data.integers.empty()) return torch::tensor(at::ArrayRef<int64_t>(data.integers), at::kLong).reshape(shape);
    return torch::zeros(shape, at::kFloat);
  }

  at::Tensor blobTensor(const coreml::Value& literal, const std::vector<int64_t>& shape) {
    const auto key = std::make_pair(literal.blob.path, literal.blob.offset);
    if (const auto cached = blobs_.find(key); cached != blobs_.end()) {
      // The same record read under another shape of as many elements (the reader checked the size).
      if (cached->second.sizes() != at::IntArrayRef(shape)) return cached->second.reshape(shape);
      return cached->second;
    }
    const coreml::WeightFile* file = bundle_.weightFile(literal.blob.path);
    if (file == nullptr) fail("no weight file " + literal.blob.path + " was opened");
    const int64_t count = coreml::elementCount(shape).value_or(0);
    const DataType type = literal.type.dataType;
    spend(count * elementBytes(computedType(type)),
          "the weight at offset " + std::to_string(literal.blob.offset) + " of " + literal.blob.path + " (" +
              coreml::typeDescription(literal.type) + ") takes");
    at::Tensor tensor;
    try {
      const auto bytes = file->data(literal.blob.offset, type, count);
      const auto copied = [&](at::ScalarType scalar) {
        at::Tensor out = at::empty(shape, scalar);
        if (!bytes.empty()) std::memcpy(out.data_ptr(), bytes.data(), bytes.size());
        return out;
      };
      switch (type) {
        case DataType::float32: tensor = copied(at::kFloat); break;
        case DataType::int8: tensor = copied(at::kChar); break;
        case DataType::uint8: tensor = copied(at::kByte); break;
        case DataType::int16: tensor = copied(at::kShort); break;
        case DataType::int32: tensor = copied(at::kInt); break;
        case DataType::uint16: tensor = copied(at::kShort).to(at::kInt).bitwise_and(int64_t{0xFFFF}); break;
        case DataType::uint32: tensor = copied(at::kInt).to(at::kLong).bitwise_and(int64_t{0xFFFFFFFF}); break;
        case DataType::float16:
        case DataType::bfloat16:
        case DataType::float8e4m3fn:
        case DataType::float8e5m2: {
          auto floats = coreml::widenToFloat(bytes, type, count);
          tensor = torch::from_blob(floats.data(), shape, at::kFloat).clone();
          break;
        }
        case DataType::int4: {
          auto values = coreml::unpackSigned(bytes, 4, count);
          tensor = torch::from_blob(values.data(), shape, at::kChar).clone();
          break;
        }
        case DataType::uint1:
        case DataType::uint2:
        case DataType::uint3:
        case DataType::uint4:
        case DataType::uint6: {
          auto values = coreml::unpackUnsigned(bytes, coreml::bitWidth(type), count);
          tensor = torch::from_blob(values.data(), shape, at::kByte).clone();
          break;
        }
        default: fail(std::string("weights of element type ") + coreml::dataTypeName(type) + " cannot be read");
      }
    } catch (const coreml::BundleError& error) {
      fail(error.what());
    }
    blobs_.emplace(key, tensor);
    return tensor;
  }

  std::string constantExpression(const at::Tensor& value) {
    const std::string attribute = "c" + std::to_string(constants_.size());
    constants_.emplace_back(attribute, value);
    return "self." + attribute;
  }

  std::string temporary() { return "t" + std::to_string(temporaries_++); }

  void statement(const std::string& code, const std::string& comment) {
    source_ << "    " << code;
    if (!comment.empty()) source_ << "  # " << comment;
    source_ << "\n";
  }

  void define(const std::string& name, LoweredValue value) { values_[name] = std::move(value); }

  std::string freshName() { return "v" + std::to_string(names_++); }

  // The current value of a state buffer: the buffer as passed in until the program writes it.
  std::string& stateValue(const std::string& state, const coreml::Operation& operation, std::size_t index) {
    const auto found = states_.find(state);
    if (found == states_.end()) {
      fail(operation.type + " (" + operation.statementDescription(index) + "): '" + state + "' is no state of the function");
    }
    return found->second;
  }

  const coreml::ValueType& stateType(const std::string& state, const coreml::Operation& operation, std::size_t index) {
    stateValue(state, operation, index);
    for (const auto& input : function_.inputs) {
      if (input.name == state) return input.type;
    }
    fail(operation.type + " (" + operation.statementDescription(index) + "): '" + state + "' is no state of the function");
  }

  std::vector<at::Tensor> folded(const std::string& key, const std::function<std::vector<at::Tensor>()>& make) {
    if (const auto found = folded_.find(key); found != folded_.end()) return found->second;
    return folded_.emplace(key, make()).first->second;
  }

  // Whether the operation at `index` leads to an output or a state: a converter leaves reads
  // whose values nothing needs (the old contents of a cache it updates), which must not keep
  // the update from writing in place, and must not write in place themselves.
  bool live(std::size_t index) const { return live_.at(index); }
  // How many live operations (and function outputs) read the value.
  int uses(const std::string& name) const {
    const auto found = uses_.find(name);
    return found == uses_.end() ? 0 : found->second;
  }
  // Values held in a tensor the program made for them alone, which no other value views.
  void own(const std::string& name) { owned_.insert(name); }
  bool owns(const std::string& name) const { return owned_.count(name) > 0; }

  // The argument bound to an input of an operation when it is one name, else empty.
  static std::string argument(const coreml::Operation& operation, const char* name) {
    const auto* arguments = operation.input(name);
    if (arguments == nullptr || arguments->size() != 1 || !arguments->front().isName()) return {};
    return arguments->front().name;
  }

  // The one live operation from `from` on that reads `value`: the number of operations when
  // that one use is a function output, npos when the value has more than one.
  std::size_t soleReader(const std::string& value, std::size_t from) const {
    const auto& operations = function_.operations;
    if (uses(value) != 1) return std::string::npos;
    for (std::size_t i = from; i < operations.size(); ++i) {
      if (!live_[i]) continue;
      for (const auto& [name, arguments] : operations[i].inputs) {
        for (const auto& a : arguments) {
          if (a.isName() && a.name == value) return i;
        }
      }
    }
    return operations.size();
  }

  // Follows `value` from the operation at `from` through the slice_updates that are its one
  // reader, each of whose results is read once again. Returns the last value of the chain and
  // its reader as soleReader gives it.
  std::pair<std::string, std::size_t> sliceUpdateChain(std::string value, std::size_t from) const {
    const auto& operations = function_.operations;
    std::size_t reader = soleReader(value, from);
    while (reader < operations.size()) {
      const auto& operation = operations[reader];
      if (operation.type != "slice_update" || argument(operation, "x") != value || argument(operation, "update") == value ||
          operation.outputs.size() != 1) {
        break;
      }
      value = operation.outputs[0].name;
      reader = soleReader(value, reader + 1);
    }
    return {value, reader};
  }

  // A state read once, updated only by a chain of slice_updates that nothing else reads, and
  // written back once: the updates may write into the buffer read, as a key-value cache is
  // meant to be written, instead of copying the whole cache on every call. Where the value read
  // is the caller's buffer itself (a state computed in its own element type), those writes wait
  // for the end of the call (see writeLater), so that a call that fails leaves it as it was.
  void ownStatesUpdatedInPlace() {
    const auto& operations = function_.operations;
    for (const auto& input : function_.inputs) {
      if (input.type.kind != coreml::ValueType::Kind::state) continue;
      std::vector<std::size_t> reads, writes;
      for (std::size_t i = 0; i < operations.size(); ++i) {
        if (argument(operations[i], "input") != input.name) continue;
        if (operations[i].type == "read_state") reads.push_back(i);
        if (operations[i].type == "write_state") writes.push_back(i);
      }
      if (reads.size() != 1 || writes.size() != 1 || operations[reads[0]].outputs.size() != 1) continue;
      const std::string read = operations[reads[0]].outputs[0].name;
      const auto [value, reader] = sliceUpdateChain(read, reads[0] + 1);
      if (reader != writes[0] || argument(operations[reader], "data") != value) continue;
      own(read);
      // Read in the element type it is computed in, the value is the caller's buffer itself.
      const auto& stored = input.type.elements;
      if (!stored.empty() && (stored.front().dataType == DataType::float32 ||
                              stored.front().dataType == DataType::float64 || stored.front().dataType == DataType::int32)) {
        buffers_[read] = input.name;
      }
    }
  }

  // An input read only by a chain of slice_updates whose last value is an output and nothing
  // else, as a key-value cache passed in and handed back: the updates wait for the end of the
  // call (see writeLater) and the model makes them into the array the output goes to. So the
  // cache is copied once, into the output, or not at all when the output's backing is the
  // input's own array, instead of once to update it and again into the backing.
  void ownInputsUpdatedIntoOutputs() {
    const auto& operations = function_.operations;
    for (const auto& input : function_.inputs) {
      if (input.type.kind == coreml::ValueType::Kind::state || !input.type.isTensor()) continue;
      auto [value, reader] = sliceUpdateChain(input.name, 0);
      if (value == input.name) continue;
      // An identity or a cast to the element type the value is computed in binds the same
      // tensor: converters end such a chain with one before the output.
      const ElementType element = computedType(input.type.dataType);
      while (reader < operations.size()) {
        const auto& operation = operations[reader];
        const bool passes = (operation.type == "identity" ||
                             (operation.type == "cast" && operation.outputs.size() == 1 &&
                              computedType(operation.outputs[0].type.dataType) == element)) &&
                            argument(operation, "x") == value && operation.outputs.size() == 1;
        if (!passes) break;
        value = operation.outputs[0].name;
        reader = soleReader(value, reader + 1);
      }
      if (reader != operations.size()) continue;
      own(input.name);
      buffers_[input.name] = value;
    }
  }

  // The buffer whose writes wait for the end of the call that a value is: the state's name, or
  // the output's for an input updated into it (the value read or passed in and the updates
  // chained on it).
  const std::string* buffer(const std::string& name) const {
    const auto found = buffers_.find(name);
    return found == buffers_.end() ? nullptr : &found->second;
  }

  // The copy of `value` into `region`, a view of the buffer `key` names, made by the model once
  // the call has succeeded: forward returns it beside its outputs. `value` already has the
  // region's shape, so that the copy itself cannot fail.
  void writeLater(const std::string& key, const std::string& result, const std::string& region, const std::string& value) {
    buffers_[result] = key;
    deferredWrites_.emplace_back(key, region, value);
  }

  // A state's buffer, which each MLState holds in its described element type from makeState on.
  void spendOnState(const coreml::NamedValueType& state) {
    const coreml::ValueType& tensor = state.type.elements.empty() ? state.type : state.type.elements.front();
    const int64_t count = tensor.fixedShape() ? coreml::elementCount(*tensor.fixedShape()).value_or(0) : 0;
    try {
      spend(count * ((coreml::bitWidth(tensor.dataType) + 7) / 8),
            "the state '" + state.name + "' (" + coreml::typeDescription(state.type) + ") takes");
    } catch (const LoweringError& error) {
      if (failures_ == nullptr) throw;
      failures_->push_back({{}, false, withoutPrefix(error.what())});
    }
  }

  std::string withoutPrefix(std::string cause) const {
    if (cause.rfind(failurePrefix(), 0) == 0) cause.erase(0, failurePrefix().size());
    return cause;
  }

  void noteStateWritten(const std::string& state) {
    if (std::find(written_.begin(), written_.end(), state) == written_.end()) written_.push_back(state);
  }

 private:
  const coreml::MLProgramBundle& bundle_;
  const coreml::Function& function_;
  std::string name_;
  LoadBudget budget_;
  std::ostringstream source_;
  std::unordered_map<std::string, LoweredValue> values_;
  std::unordered_map<const coreml::Value*, LoweredValue> immediates_;
  std::map<std::pair<std::string, uint64_t>, at::Tensor> blobs_;
  std::unordered_map<std::string, std::vector<at::Tensor>> folded_;
  std::vector<std::pair<std::string, at::Tensor>> constants_;
  std::unordered_map<std::string, std::string> states_;
  std::vector<std::string> written_;
  std::unordered_map<std::string, int> uses_;
  std::vector<bool> live_;
  std::unordered_map<std::string, std::size_t> producers_;
  std::unordered_set<std::string> owned_;
  std::unordered_map<std::string, std::string> buffers_;
  // (state or output, region, value) in program order.
  std::vector<std::tuple<std::string, std::string, std::string>> deferredWrites_;
  // Whether an operation reads a value that a refused operation would have made.
  bool readsRefused(const coreml::Operation& operation) const {
    for (const auto& input : operation.inputs) {
      for (const auto& argument : input.second) {
        if (argument.isName() && refused_.count(argument.name) > 0) return true;
      }
    }
    return false;
  }

  void refuseOutputs(const coreml::Operation& operation) {
    for (const auto& output : operation.outputs) {
      refused_.insert(output.name);
      values_.erase(output.name);
    }
  }

  int temporaries_ = 0;
  int names_ = 0;
  std::vector<LoweringFailure>* failures_ = nullptr;
  std::set<std::string> refused_;
};

void FunctionLowering::lower(torch::jit::Module& module) {
  const auto& operations = function_.operations;
  live_.assign(operations.size(), false);
  std::unordered_set<std::string> needed(function_.outputs.begin(), function_.outputs.end());
  for (std::size_t i = operations.size(); i-- > 0;) {
    const auto& operation = operations[i];
    for (const auto& output : operation.outputs) producers_.emplace(output.name, i);
    bool live = operation.type == "write_state" || operation.outputs.empty();
    for (const auto& output : operation.outputs) live = live || needed.count(output.name) > 0;
    if (!live) continue;
    live_[i] = true;
    for (const auto& input : operation.inputs) {
      for (const auto& argument : input.second) {
        if (!argument.isName()) continue;
        needed.insert(argument.name);
        ++uses_[argument.name];
      }
    }
  }
  for (const auto& output : function_.outputs) ++uses_[output];
  ownStatesUpdatedInPlace();
  ownInputsUpdatedIntoOutputs();
  for (std::size_t position = 0; position < function_.inputs.size(); ++position) {
    const auto& input = function_.inputs[position];
    if (input.type.kind == coreml::ValueType::Kind::state) {
      spendOnState(input);
      // Read through read_state only; the buffer keeps its described (half) element type.
      states_[input.name] = "inputs[" + quoted(input.name) + "]";
      continue;
    }
    LoweredValue value;
    value.type = input.type;
    value.element = computedType(input.type.dataType);
    value.expression = freshName();
    std::string read = "inputs[" + quoted(input.name) + "]";
    if (input.type.isTensor() && input.type.dataType != DataType::float32 && isFloating(value.element)) {
      read += ".to(dtype=" + std::string(dtypeCode(value.element)) + ")";
    }
    statement(value.expression + " = " + read, "input " + std::to_string(position));
    define(input.name, std::move(value));
  }

  const OperationTable& table = operationTable();
  for (std::size_t index = 0; index < function_.operations.size(); ++index) {
    const coreml::Operation& operation = function_.operations[index];
    if (failures_ != nullptr && readsRefused(operation)) {
      refuseOutputs(operation);
      continue;
    }
    const auto lowering = table.find(operation.type);
    try {
      if (lowering == table.end()) {
        fail("op '" + operation.type + "' (" + operation.statementDescription(index) + ") is not supported");
      }
      OperationLowering op(*this, operation, index);
      lowerOperation(op, lowering->second);
      for (std::size_t output = 0; output < operation.outputs.size(); ++output) {
        if (values_.find(operation.outputs[output].name) == values_.end()) {
          fail(operation.type + " (" + operation.statementDescription(index) + ") bound no value to its output '" +
               operation.outputs[output].name + "'");
        }
      }
    } catch (const LoweringError& error) {
      if (failures_ == nullptr) throw;
      // Noted, and what it would have made counts as refused, so that its readers add nothing.
      failures_->push_back({operation.type, lowering == table.end(), withoutPrefix(error.what())});
      refuseOutputs(operation);
    }
  }
  if (failures_ != nullptr) return;

  source_ << "    outputs: Dict[str, Tensor] = {}\n";
  for (const auto& output : function_.outputs) {
    const auto found = values_.find(output);
    if (found == values_.end()) fail("the output '" + output + "' names no value");
    std::string expression = found->second.expression;
    if (expression.empty() && found->second.constant) expression = constantExpression(*found->second.constant);
    source_ << "    outputs[" << quoted(output) << "] = " << expression << "\n";
  }
  for (const auto& state : written_) source_ << "    outputs[" << quoted(state) << "] = " << states_.at(state) << "\n";
  // The writes into states' own buffers and into the arrays of outputs updated from an input go
  // back as pairs of region and value, by state or output, for the model to make once nothing
  // can fail any more.
  std::string header = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n";
  if (deferredWrites_.empty()) {
    source_ << "    return outputs\n";
  } else {
    header = "def forward(self, inputs: Dict[str, Tensor]) -> Tuple[Dict[str, Tensor], Dict[str, List[Tensor]]]:\n";
    std::map<std::string, std::string> pairs;
    for (const auto& [key, region, value] : deferredWrites_) {
      std::string& list = pairs[key];
      list += (list.empty() ? "" : ", ") + region + ", " + value;
    }
    source_ << "    writes: Dict[str, List[Tensor]] = {}\n";
    for (const auto& [key, list] : pairs) source_ << "    writes[" << quoted(key) << "] = [" << list << "]\n";
    source_ << "    return outputs, writes\n";
  }

  module = torch::jit::Module("MLProgram");
  for (const auto& [attribute, tensor] : constants_) module.register_buffer(attribute, tensor);
  const std::string source = header + source_.str();
  try {
    module.define(source);
  } catch (const std::exception& error) {
    PlatformLog::debug("MLModel", "Model '" + name_ + "': the lowered source that failed to compile:\n" + source);
    fail("its lowered form does not compile: " + torchMessage(error));
  }
}

// Operation lowering

OperationLowering::OperationLowering(FunctionLowering& function, const coreml::Operation& operation, std::size_t index)
    : function_(function), operation_(operation), index_(index) {}

void OperationLowering::fail(const std::string& cause) const {
  function_.fail(operation_.type + " (" + operation_.statementDescription(index_) + "): " + cause);
}

void OperationLowering::spend(int64_t bytes, const std::string& made) {
  if (!function_.budget().spend(bytes)) fail(made + " " + function_.budget().exceeded(bytes));
}

void OperationLowering::expectFolded(int64_t bytes) {
  if (bytes > function_.budget().remaining()) {
    fail("its value, which libtorch would fold at load, takes " + function_.budget().exceeded(bytes));
  }
}

bool OperationLowering::readsOnlyKnownValues() const {
  for (const auto& [name, arguments] : operation_.inputs) {
    for (const auto& argument : arguments) {
      if (argument.isName() && !function_.isKnownAtLoad(argument.name)) return false;
    }
  }
  return true;
}

bool OperationLowering::has(std::string_view name) const {
  return operation_.input(name) != nullptr || operation_.attribute(name) != nullptr;
}

const LoweredValue& OperationLowering::input(std::string_view name) const {
  const auto* arguments = operation_.input(name);
  if (arguments == nullptr) fail("the input '" + std::string(name) + "' is missing");
  if (arguments->size() != 1) fail("the input '" + std::string(name) + "' takes one value");
  const auto& argument = arguments->front();
  if (argument.value) return function_.immediate(*argument.value);
  return function_.value(argument.name, operation_, index_);
}

std::vector<const LoweredValue*> OperationLowering::inputs(std::string_view name) const {
  const auto* arguments = operation_.input(name);
  if (arguments == nullptr) fail("the input '" + std::string(name) + "' is missing");
  std::vector<const LoweredValue*> values;
  for (const auto& argument : *arguments) {
    values.push_back(argument.value ? &function_.immediate(*argument.value)
                                    : &function_.value(argument.name, operation_, index_));
  }
  return values;
}

std::string OperationLowering::tensor(std::string_view name) const { return tensor(input(name), name); }

std::string OperationLowering::tensor(const LoweredValue& value, std::string_view name) const {
  if (!value.expression.empty()) return value.expression;
  if (!value.constant) fail("the input '" + std::string(name) + "' is no tensor");
  // Made a buffer once per value: a const read by several ops stays one weight.
  auto& mutableValue = const_cast<LoweredValue&>(value);
  mutableValue.expression = function_.constantExpression(*value.constant);
  return mutableValue.expression;
}

int64_t OperationLowering::rank(std::string_view name) const {
  return static_cast<int64_t>(input(name).type.shape.size());
}

const coreml::Value* OperationLowering::parameter(std::string_view name) const {
  if (operation_.input(name) != nullptr) return input(name).literal;
  return operation_.attribute(name);
}

const at::Tensor* OperationLowering::constant(std::string_view name) const {
  if (operation_.input(name) != nullptr) return input(name).constant.get();
  if (const auto* attribute = operation_.attribute(name)) {
    return function_.immediate(*attribute).constant.get();
  }
  return nullptr;
}

bool OperationLowering::isConstant(std::string_view name) const {
  return constant(name) != nullptr || (parameter(name) != nullptr && parameter(name)->type.dataType == DataType::string);
}

std::string OperationLowering::text(std::string_view name, std::optional<std::string> fallback) const {
  const coreml::Value* value = has(name) ? parameter(name) : nullptr;
  if (value == nullptr) {
    if (fallback) return *fallback;
    fail(has(name) ? "the parameter '" + std::string(name) + "' must be known at load"
                   : "the parameter '" + std::string(name) + "' is missing");
  }
  if (value->tensor.strings.size() != 1) fail("the parameter '" + std::string(name) + "' must be one string");
  return value->tensor.strings.front();
}

namespace {

// The elements of a tensor known at load, as doubles.
std::vector<double> elementsOf(const at::Tensor& tensor) {
  const at::Tensor flat = tensor.reshape({-1}).to(at::kDouble).contiguous();
  const double* data = flat.data_ptr<double>();
  return {data, data + flat.numel()};
}

}  // namespace

std::vector<double> OperationLowering::numbers(std::string_view name) const {
  const at::Tensor* value = has(name) ? constant(name) : nullptr;
  if (value == nullptr) {
    fail(has(name) ? "the parameter '" + std::string(name) + "' must be known at load"
                   : "the parameter '" + std::string(name) + "' is missing");
  }
  return elementsOf(*value);
}

double OperationLowering::number(std::string_view name, std::optional<double> fallback) const {
  if (!has(name) && fallback) return *fallback;
  const auto values = numbers(name);
  if (values.size() != 1) fail("the parameter '" + std::string(name) + "' must be one number");
  return values.front();
}

int64_t OperationLowering::integer(std::string_view name, std::optional<int64_t> fallback) const {
  if (!has(name) && fallback) return *fallback;
  const at::Tensor* value = has(name) ? constant(name) : nullptr;
  if (value == nullptr) {
    fail(has(name) ? "the parameter '" + std::string(name) + "' must be known at load"
                   : "the parameter '" + std::string(name) + "' is missing");
  }
  if (value->numel() != 1) fail("the parameter '" + std::string(name) + "' must be one integer");
  return value->reshape({-1}).to(at::kLong).item<int64_t>();
}

bool OperationLowering::flag(std::string_view name, std::optional<bool> fallback) const {
  if (!has(name) && fallback) return *fallback;
  return integer(name) != 0;
}

std::vector<int64_t> OperationLowering::integers(std::string_view name,
                                                 std::optional<std::vector<int64_t>> fallback) const {
  if (!has(name) && fallback) return *fallback;
  const at::Tensor* value = has(name) ? constant(name) : nullptr;
  if (value == nullptr) {
    fail(has(name) ? "the parameter '" + std::string(name) + "' must be known at load"
                   : "the parameter '" + std::string(name) + "' is missing");
  }
  const at::Tensor flat = value->reshape({-1}).to(at::kLong).contiguous();
  const int64_t* data = flat.data_ptr<int64_t>();
  return {data, data + flat.numel()};
}

std::string OperationLowering::integerList(std::string_view name) {
  if (isConstant(name)) return scriptIntegers(integers(name));
  // An annotated assignment: the source's only way to give .tolist() its element type, which
  // must be the tensor's own (int is int64: shape arithmetic in int32 is widened first).
  const std::string list = function_.temporary();
  const std::string widened = input(name).element == ElementType::int64 ? "" : ".to(dtype=4)";
  function_.statement(list + ": List[int] = " + tensor(name) + widened + ".tolist()",
                      operation_.location.line > 0 ? "line " + std::to_string(operation_.location.line) : "");
  return list;
}

std::vector<const LoweredValue*> OperationLowering::concatenatedElements(std::string_view name) const {
  const auto* arguments = operation_.input(name);
  if (arguments == nullptr || arguments->size() != 1 || !arguments->front().isName()) return {};
  const coreml::Operation* concat = function_.producer(arguments->front().name);
  if (concat == nullptr || concat->type != "concat") return {};
  const auto known = [&](const char* input) -> const at::Tensor* {
    const auto* bound = concat->input(input);
    if (bound == nullptr || bound->size() != 1) return nullptr;
    const LoweredValue* value = function_.lookup(bound->front());
    return value != nullptr && value->constant && value->constant->numel() == 1 ? value->constant.get() : nullptr;
  };
  const at::Tensor* axis = known("axis");
  const at::Tensor* interleave = known("interleave");
  if (axis == nullptr || (axis->item<int64_t>() != 0 && axis->item<int64_t>() != -1) ||
      (concat->input("interleave") != nullptr && (interleave == nullptr || interleave->item<bool>()))) {
    return {};
  }
  const auto* values = concat->input("values");
  if (values == nullptr) return {};
  const auto oneElement = [](const LoweredValue* value) {
    const auto shape = value->type.fixedShape();
    return shape && coreml::elementCount(*shape).value_or(0) == 1 &&
           (value->element == ElementType::int32 || value->element == ElementType::int64);
  };
  std::vector<const LoweredValue*> elements;
  for (const auto& argument : *values) {
    const LoweredValue* value = function_.lookup(argument);
    if (value == nullptr || value->type.shape.size() != 1 || !oneElement(value)) return {};
    // The element itself rather than a reshape of it ([1] from a scalar), which then goes unread.
    for (const coreml::Operation* made = argument.isName() ? function_.producer(argument.name) : nullptr;
         made != nullptr && (made->type == "reshape" || made->type == "expand_dims" || made->type == "squeeze");) {
      const auto* x = made->input("x");
      if (x == nullptr || x->size() != 1 || !x->front().isName()) break;
      const LoweredValue* shaped = function_.lookup(x->front());
      if (shaped == nullptr || !oneElement(shaped) || shaped->element != value->element) break;
      value = shaped;
      made = function_.producer(x->front().name);
    }
    elements.push_back(value);
  }
  return elements;
}

const coreml::ValueType& OperationLowering::outputType(std::size_t output) const {
  if (output >= operation_.outputs.size()) fail("it has no output " + std::to_string(output));
  return operation_.outputs[output].type;
}

ElementType OperationLowering::outputElement(std::size_t output) const {
  return computedType(outputType(output).dataType);
}

std::string OperationLowering::temporary() { return function_.temporary(); }

void OperationLowering::statement(const std::string& code) {
  function_.statement(code, operation_.location.line > 0 ? "line " + std::to_string(operation_.location.line) : "");
}

void OperationLowering::bind(std::size_t output, const std::string& expression, std::optional<ElementType> produces) {
  LoweredValue value;
  value.type = outputType(output);
  value.element = outputElement(output);
  if (const auto shape = value.type.fixedShape(); shape && readsOnlyKnownValues()) {
    expectFolded(coreml::elementCount(*shape).value_or(0) * elementBytes(value.element));
  }
  value.expression = function_.freshName();
  std::string code = expression;
  if (produces && *produces != value.element) code = "(" + code + ").to(dtype=" + dtypeCode(value.element) + ")";
  statement(value.expression + " = " + code);
  function_.define(operation_.outputs[output].name, std::move(value));
}

void OperationLowering::bindConstant(std::size_t output, const at::Tensor& tensor) {
  LoweredValue value;
  value.type = outputType(output);
  value.element = outputElement(output);
  value.constant = std::make_shared<const at::Tensor>(tensor.to(scalarTypeOf(value.element)));
  function_.define(operation_.outputs[output].name, std::move(value));
}

void OperationLowering::bindLiteral(std::size_t output, const coreml::Value& literal) {
  outputType(output);  // fails naming the op when it has no such output
  function_.define(operation_.outputs[output].name, function_.constantValue(literal));
}

bool OperationLowering::ownsSoleUse(std::string_view name) const {
  const auto* arguments = operation_.input(name);
  if (arguments == nullptr || arguments->size() != 1 || !arguments->front().isName()) return false;
  const std::string& value = arguments->front().name;
  return function_.live(index_) && function_.owns(value) && function_.uses(value) == 1;
}

void OperationLowering::own(std::size_t output) {
  outputType(output);  // fails naming the op when it has no such output
  function_.own(operation_.outputs[output].name);
}

bool OperationLowering::holdsCallerBuffer(std::string_view name) const {
  const auto* arguments = operation_.input(name);
  return ownsSoleUse(name) && function_.buffer(arguments->front().name) != nullptr;
}

void OperationLowering::writeLater(std::string_view name, std::size_t output, const std::string& region,
                                   const std::string& value) {
  const std::string* key = holdsCallerBuffer(name) ? function_.buffer(operation_.input(name)->front().name) : nullptr;
  if (key == nullptr) fail("the input '" + std::string(name) + "' is no caller's buffer");
  const std::string target = temporary();
  statement(target + " = " + region);
  // Broadcast now, as copy_ would: a value that does not fit fails the call here.
  const std::string fitted = temporary();
  statement(fitted + " = " + value + ".expand(" + target + ".size())");
  function_.writeLater(*key, operation_.outputs.at(output).name, target, fitted);
}

std::string OperationLowering::readState(std::string_view name) const {
  const auto* arguments = operation_.input(name);
  if (arguments == nullptr || arguments->size() != 1 || !arguments->front().isName()) {
    fail("the input '" + std::string(name) + "' must name a state");
  }
  return function_.stateValue(arguments->front().name, operation_, index_);
}

void OperationLowering::writeState(std::string_view name, const std::string& expression) {
  const auto* arguments = operation_.input(name);
  if (arguments == nullptr || arguments->size() != 1 || !arguments->front().isName()) {
    fail("the input '" + std::string(name) + "' must name a state");
  }
  const std::string& state = arguments->front().name;
  function_.stateValue(state, operation_, index_) = expression;
  function_.noteStateWritten(state);
}

const coreml::ValueType& OperationLowering::stateType(std::string_view name) const {
  const auto* arguments = operation_.input(name);
  if (arguments == nullptr || arguments->size() != 1 || !arguments->front().isName()) {
    fail("the input '" + std::string(name) + "' must name a state");
  }
  return function_.stateType(arguments->front().name, operation_, index_);
}

std::string OperationLowering::constantExpression(const at::Tensor& value) { return function_.constantExpression(value); }

at::Tensor OperationLowering::blobTensor(const coreml::Value& value) {
  return function_.blobTensor(value, value.type.fixedShape().value_or(std::vector<int64_t>{}));
}

std::vector<at::Tensor> OperationLowering::folded(const std::string& key,
                                                  const std::function<std::vector<at::Tensor>()>& make) {
  return function_.folded(key, make);
}

const OperationTable& operationTable() {
  static const OperationTable table = [] {
    OperationTable operations;
    addElementwiseOperations(operations);
    addTensorOperations(operations);
    addNeuralNetworkOperations(operations);
    addRecurrentOperations(operations);
    addCompressedWeightOperations(operations);
    addStateOperations(operations);
    return operations;
  }();
  return table;
}

LoadBudget loadBudget(const coreml::MLProgramBundle& bundle) {
  auto bytes = static_cast<int64_t>(bundle.programBytes);
  for (const auto& [path, file] : bundle.weights) bytes = saturatingBytes(1, bytes, static_cast<int64_t>(file->size()));
  return LoadBudget(bytes);
}

LoadBudget lowerFunction(const coreml::MLProgramBundle& bundle, const coreml::Function& function,
                         const std::string& name, torch::jit::Module& module) {
  FunctionLowering lowering(bundle, function, name);
  lowering.lowerChecked(module);
  return lowering.budget();
}

std::vector<LoweringFailure> loweringFailures(const coreml::MLProgramBundle& bundle, const coreml::Function& function) {
  std::vector<LoweringFailure> failures;
  FunctionLowering lowering(bundle, function, bundle.programFile);
  lowering.collectFailures(failures);
  torch::jit::Module unused;
  try {
    lowering.lowerChecked(unused);
  } catch (const LoweringError& error) {
    // A failure of the function as a whole: no operation to blame.
    failures.push_back({{}, false, error.what()});
  }
  return failures;
}

}  // namespace sonmark::mlprogram
