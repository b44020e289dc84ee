#pragma once

// How an ML program runs: each function is lowered once, at load, to TorchScript source whose
// forward takes and returns named tensors, as this runtime's own bundles do. The frozen and
// oneDNN forms, the form cache and state passing then apply to it unchanged. Each operation is
// lowered by a function of its group (elementwise, tensor, neural network, recurrent, compressed
// weights, states), which reads the operation's inputs through an OperationLowering and writes
// the statements that compute its outputs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonmark/Platform/CoreML/BundleReader.h"
#include "Sonmark/Platform/CoreML/MILProgram.h"
#include "Sonmark/Platform/Error.h"
#include "Sonmark/Platform/ModelRuntime/Memory/LoadBudget.h"

namespace at {
class Tensor;
}  // namespace at

namespace torch::jit {
struct Module;
}  // namespace torch::jit

namespace sonmark::mlprogram {

// A function that cannot be lowered. The text names the model, the program file, the function
// and the statement; the model loader reports it as the load's error.
class LoweringError : public Error {
 public:
  using Error::Error;
};

// The element type a value is computed in. Floating-point types narrower than 32 bits are
// computed in float32: libtorch's CPU kernels for them are few and slow, and the outputs and
// states are converted to their described types at the end.
enum class ElementType { float32, float64, int8, uint8, int16, int32, int64, boolean };

ElementType computedType(coreml::DataType type);
// The element type as the generated source writes a dtype: libtorch's ScalarType number ("6"
// for float32), since the source's resolver knows no dtype names.
const char* dtypeCode(ElementType type);
// Bytes of one element as the lowered module holds it.
int64_t elementBytes(ElementType type);
// Literals of the generated source: a float written exactly ("0.1", "float(\"inf\")") and a
// List[int] ("[1, -1]").
std::string scriptFloat(double value);
std::string scriptIntegers(const std::vector<int64_t>& values);

inline bool isFloating(ElementType type) { return type == ElementType::float32 || type == ElementType::float64; }

// A value of the function as the lowered source names it.
struct LoweredValue {
  std::string expression;  // "v12", "self.c3"
  coreml::ValueType type;  // as the program declares it
  ElementType element = ElementType::float32;
  // Set when the value is known at load: a const, an immediate, a folded compressed weight.
  std::shared_ptr<const at::Tensor> constant;
  // The program's own value, for immediates and consts: strings and parameters are read here.
  const coreml::Value* literal = nullptr;
};

class FunctionLowering;

// One operation being lowered.
class OperationLowering {
 public:
  OperationLowering(FunctionLowering& function, const coreml::Operation& operation, std::size_t index);

  const coreml::Operation& operation() const { return operation_; }
  const std::string& type() const { return operation_.type; }

  // Inputs
  bool has(std::string_view input) const;
  // The one value bound to an input; fails the load when the input is absent or variadic.
  const LoweredValue& input(std::string_view input) const;
  // Every value bound to a variadic input, in order.
  std::vector<const LoweredValue*> inputs(std::string_view input) const;
  // The source expression of an input's tensor.
  std::string tensor(std::string_view name) const;
  // The same for one value of an input (a member of a variadic input).
  std::string tensor(const LoweredValue& value, std::string_view name) const;
  int64_t rank(std::string_view input) const;

  // Parameters known at load, read from an input or, for ops that carry them so, an attribute.
  // Each fails the load when the value is absent (and no fallback is given) or not known at load.
  std::string text(std::string_view name, std::optional<std::string> fallback = std::nullopt) const;
  bool flag(std::string_view name, std::optional<bool> fallback = std::nullopt) const;
  int64_t integer(std::string_view name, std::optional<int64_t> fallback = std::nullopt) const;
  double number(std::string_view name, std::optional<double> fallback = std::nullopt) const;
  std::vector<int64_t> integers(std::string_view name, std::optional<std::vector<int64_t>> fallback = std::nullopt) const;
  std::vector<double> numbers(std::string_view name) const;
  // Whether the named input or attribute is known at load.
  bool isConstant(std::string_view name) const;
  // A List[int] expression: a literal when the values are known at load, else converted from the
  // int tensor at run time.
  std::string integerList(std::string_view input);
  // The value known at load (null when it is not).
  const at::Tensor* constant(std::string_view name) const;
  // The one-element integer values, in order, that a concat along its only axis made the input
  // of; empty when the input is no such concat. Shape arithmetic builds slice bounds so, most
  // elements known at load.
  std::vector<const LoweredValue*> concatenatedElements(std::string_view input) const;

  // Outputs
  std::size_t outputCount() const { return operation_.outputs.size(); }
  const coreml::ValueType& outputType(std::size_t output = 0) const;
  ElementType outputElement(std::size_t output = 0) const;

  // Writing
  // A fresh name for a temporary of the generated source.
  std::string temporary();
  // One statement of the generated source, as written (no indentation).
  void statement(const std::string& code);
  // Binds an output to an expression of the element type `produces`; a cast to the output's
  // computed type follows when they differ.
  void bind(std::size_t output, const std::string& expression, std::optional<ElementType> produces = std::nullopt);
  // Binds an output to a value known at load (a weight, a folded constant).
  void bindConstant(std::size_t output, const at::Tensor& value);
  // Binds an output to a value of the program (a const's val): tensors become known at load,
  // strings stay parameters that later ops read.
  void bindLiteral(std::size_t output, const coreml::Value& literal);

  // States: the buffer a state input names, as the program has it now (the buffer passed in,
  // in its described element type, until the program writes it), and writing it.
  // Whether the input's value lives in a tensor the program made for it alone (see `own`) and
  // this operation is the only one to read it of those that lead to an output or a state: the
  // operation may then write into it in place.
  bool ownsSoleUse(std::string_view input) const;
  // Marks an output bound to a fresh tensor that nothing else views.
  void own(std::size_t output);
  // Whether the input's value, owned as above, is memory of the caller's whose writes wait for
  // the end of the call: a state's buffer itself, or an input that only slice_updates lead to an
  // output, which the model writes into the array the output goes to.
  bool holdsCallerBuffer(std::string_view input) const;
  // Writes `value` into `region` (a view of the buffer the input holds) once the whole call has
  // succeeded, as the last thing it does; `output`, bound to the buffer, holds it too.
  void writeLater(std::string_view input, std::size_t output, const std::string& region, const std::string& value);
  std::string readState(std::string_view input) const;
  void writeState(std::string_view input, const std::string& expression);
  // The type the function declares for the state an input names ("state<tensor<fp16, [1, 4]>>").
  const coreml::ValueType& stateType(std::string_view input) const;
  // A tensor known at load as an expression of the generated source (a buffer of the module).
  std::string constantExpression(const at::Tensor& value);

  // The weight data a BLOBFILE value names, decoded to a tensor of its own element type (sub-byte
  // types as int8 or uint8 elements); cached by file and offset.
  at::Tensor blobTensor(const coreml::Value& value);
  // Values folded at load under a key the op makes of what it reads, made by `make` the first
  // time the function's lowering meets the key: ops that read the same weights decode them once.
  std::vector<at::Tensor> folded(const std::string& key, const std::function<std::vector<at::Tensor>()>& make);

  // The load's budget. Counts `bytes` this op makes at load (decoded weights), or fails the load
  // naming what (`made`, "it decodes to") takes them, before they are allocated.
  void spend(int64_t bytes, const std::string& made);
  // Fails the load when a value of `bytes` that libtorch's passes would fold at load, as the
  // op reads only values known then, does not fit in what the budget has left.
  void expectFolded(int64_t bytes);
  // Whether every value the op reads is known at load.
  bool readsOnlyKnownValues() const;

  // Fails the load: "<op> (<statement>): <cause>".
  [[noreturn]] void fail(const std::string& cause) const;

 private:
  const coreml::Value* parameter(std::string_view name) const;
  FunctionLowering& function_;
  const coreml::Operation& operation_;
  std::size_t index_;
};

// An axis of an input with `rank` dimensions, counted from the end when negative; fails the load
// naming `name` when it is outside them.
int64_t normalizedAxis(const OperationLowering& op, int64_t axis, int64_t rank, std::string_view name = "axis");

using OperationLoweringFunction = std::function<void(OperationLowering&)>;
using OperationTable = std::map<std::string, OperationLoweringFunction, std::less<>>;

// The groups of ops; each adds its lowerings to the table.
void addElementwiseOperations(OperationTable& table);
void addTensorOperations(OperationTable& table);
void addNeuralNetworkOperations(OperationTable& table);
void addRecurrentOperations(OperationTable& table);
void addCompressedWeightOperations(OperationTable& table);
void addStateOperations(OperationTable& table);

// Every op this runtime runs.
const OperationTable& operationTable();

// Why one operation of a function cannot run: the op, whether the op itself is unknown (rather
// than a case of it), and the cause as the load's error gives it ("conv (statement at line 12
// (y)): …").
struct LoweringFailure {
  std::string operation;
  bool unknownOperation = false;
  std::string cause;
};

// Every operation of the function that keeps it from running, each once; the operations that
// read what a refused one would have made are passed over. For the census, before a load.
std::vector<LoweringFailure> loweringFailures(const coreml::MLProgramBundle& bundle, const coreml::Function& function);

// The budget of a load of the bundle: its files are its program and its weight files.
LoadBudget loadBudget(const coreml::MLProgramBundle& bundle);

// Lowers one function of the bundle into a module whose forward maps the inputs (and states)
// by name to the outputs (and the states it wrote). A function that updates a state in its own
// buffer, or an input that it hands back as an output updated, returns beside that dictionary the
// copies still to make: by state, or by output, regions of the buffer (of the input, for an
// output) each followed by its value, in order. `name` is the model's, for errors. Throws
// LoweringError naming the op and the statement for anything it cannot run, also where a
// library it calls fails, and for a function whose constants, decoded weights and states pass the
// bundle's budget, and nothing else. Returns that budget with what the function spent of it.
LoadBudget lowerFunction(const coreml::MLProgramBundle& bundle, const coreml::Function& function,
                         const std::string& name, torch::jit::Module& module);

}  // namespace sonmark::mlprogram
