#pragma once

// What the conversion of a fixture's TorchScript graph into MIL shares between the tracer and the
// per-operator lowerings. Every value is traced in two lanes of example inputs that differ in the
// sizes of flexible dimensions and in their data, so that a size or a scalar that changes with the
// inputs is told from one that does not.

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <ATen/ATen.h>
#include <torch/csrc/jit/ir/ir.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sonmark::testing::conversion {

inline constexpr int kLanes = 2;

struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The tensor a chain of views starts from. `var` is empty while nothing written into it depends
// on an input: it is then a constant, emitted from its current example when first used.
struct Storage {
  std::vector<at::Tensor> base;  // one per lane
  std::string var;
  int version = 0;
};

// One view taken of a tensor, kept so that a write into the view can be carried back into the
// tensor it views.
struct ViewStep {
  enum class Kind { select, slice, unsqueeze, squeeze, permute, reshape, identity };
  Kind kind = Kind::identity;
  int64_t dim = 0;
  std::vector<int64_t> dims;  // permute: the order; squeeze: the dimensions removed
  // select index and slice bounds per lane, and their vars when they depend on an input
  std::vector<int64_t> starts, ends;
  std::string startVar, endVar;
  int64_t step = 1;
  // reshape: the shape per lane, and its var when it depends on an input
  std::vector<std::vector<int64_t>> shapes;
  std::string shapeVar;
  // reshape: the sizes known only when the program runs, though both lanes may agree on them
  std::vector<bool> unknown;
};

struct Traced {
  enum class Kind { scalar, tensor, list, tuple, dict };
  Kind kind = Kind::scalar;
  // scalar: the value per lane; tensor: the example per lane.
  std::vector<c10::IValue> ex;
  // scalar: the var of an input-dependent scalar (a rank-0 tensor), empty when constant.
  std::string var;
  // tensor
  std::shared_ptr<Storage> storage;
  std::vector<ViewStep> chain;
  // list and tuple items; a list is shared so that append reaches every alias.
  std::shared_ptr<std::vector<Traced>> items;
  // dict entries by key
  std::shared_ptr<std::vector<std::pair<c10::IValue, Traced>>> entries;

  bool isTensor() const { return kind == Kind::tensor; }
  at::Tensor example(int lane = 0) const { return ex.at(lane).toTensor(); }
};

class Tracer;
using Lowering = std::function<std::vector<Traced>(Tracer&, torch::jit::Node*, std::vector<Traced>&)>;
// By qualified operator name ("aten::add"); the lowering tells overloads apart itself.
std::map<std::string, Lowering>& lowerings();
void registerTensorLowerings();

class Tracer {
 public:
  explicit Tracer(std::string modelName) : modelName_(std::move(modelName)) {}

  // Whether the value (or any part of it) depends on an input.
  bool symbolic(const Traced& value) const;

  // The var holding a tensor or scalar, emitting a constant or the views when needed.
  std::string var(const Traced& value);
  // A var of an integer list (a shape, indices): a constant when every item is known.
  std::string intVector(const Traced& list);
  std::string constant(const at::Tensor& tensor);
  std::string scalarConstant(const c10::IValue& value);  // int, float or bool
  // A scalar constant written in the given element type.
  std::string scalarConstant(const c10::IValue& value, const std::string& element);
  std::string intsConstant(const std::vector<int64_t>& values);

  // Emits `type var = op(args)[name = …]` and returns the var. Args are (name, var) pairs; a
  // variadic input is several vars in one arg joined by ", " and written in parentheses.
  std::string emit(const std::string& op, const std::vector<std::pair<std::string, std::string>>& args,
                   const std::string& type);
  // The same for an operation of several outputs: one var per type.
  std::vector<std::string> emitMany(const std::string& op, const std::vector<std::pair<std::string, std::string>>& args,
                                    const std::vector<std::string>& types);
  // The MIL type of a traced tensor or scalar from its lanes; sizes that differ are "?".
  std::string typeOf(const Traced& value) const;
  std::string typeOfLanes(const std::vector<at::Tensor>& lanes) const;

  // Runs the node's own operator on each lane's examples of the inputs.
  std::vector<std::vector<c10::IValue>> runLanes(torch::jit::Node* node, const std::vector<Traced>& inputs);
  // A tensor made by an op from its examples (a new storage holding `var`).
  Traced tensorResult(const std::vector<c10::IValue>& lanes, const std::string& var);
  Traced tensorResult(const std::vector<std::vector<c10::IValue>>& outputs, std::size_t index, const std::string& var);
  // A scalar made from its lanes; symbolic when `var` is set.
  static Traced scalarResult(std::vector<c10::IValue> lanes, std::string var = {});
  Traced fromIValue(const std::vector<c10::IValue>& lanes);

  // Before a write into a tensor: gives a constant tensor a var of its current value, so the
  // write can replace it.
  void prepareWrite(const Traced& view);
  // Writes `value` (a var of the view's shape and type) through the views into their storage.
  void writeThrough(Traced& view, const std::string& value);

  // Inside a branch on an input-dependent condition, whose writes are selected by it.
  bool insideBranch() const { return raising_ > 0; }
  // Before a dictionary entry is set: inside a branch, remembers what it held.
  using Entries = std::shared_ptr<std::vector<std::pair<c10::IValue, Traced>>>;
  void noteEntryWrite(const Entries& entries, const c10::IValue& key);
  [[noreturn]] void fail(torch::jit::Node* node, const std::string& cause) const;

  // Lanes of an input: the examples fixed by the caller.
  std::vector<std::string>& statements() { return statements_; }
  std::vector<std::pair<std::string, at::Tensor>>& blobs() { return blobs_; }
  const std::string& modelName() const { return modelName_; }
  std::string newName() {
    std::string name(1, 'v');
    return name.append(std::to_string(counter_++));
  }

  // Runs a block with its inputs bound; returns its outputs.
  std::vector<Traced> runBlock(torch::jit::Block* block, const std::vector<Traced>& inputs);

  std::map<torch::jit::Value*, Traced> env;
  c10::IValue self;

 private:
  std::vector<Traced> runNode(torch::jit::Node* node);
  std::vector<Traced> runIf(torch::jit::Node* node, std::vector<Traced>& inputs);
  std::vector<Traced> runLoop(torch::jit::Node* node, std::vector<Traced>& inputs);
  Traced merge(torch::jit::Node* node, const Traced& condition, const Traced& whenTrue, const Traced& whenFalse);
  std::string viewVar(const Traced& value);
  // One index per dimension: a constant, or the var of an input-dependent int32 scalar.
  struct Index {
    int64_t value = 0;
    std::string var;
  };
  std::string indexVector(const std::vector<Index>& entries);
  std::string boolsConstant(const std::vector<int64_t>& values);
  // The slice_update writing `value` into `base` through select and slice steps; nothing when a
  // step is of another kind or two of them take the same dimension.
  std::optional<std::string> writeRegion(const std::string& base, const std::vector<at::Tensor>& baseLanes,
                                         const std::vector<ViewStep>& steps, const std::string& value,
                                         const std::vector<at::Tensor>& valueLanes);
  std::string applyView(const std::string& input, const ViewStep& step, const std::vector<at::Tensor>& inLanes,
                        const std::vector<at::Tensor>& outLanes);

  std::string modelName_;
  std::vector<std::string> statements_;
  std::vector<std::pair<std::string, at::Tensor>> blobs_;
  std::map<std::string, std::string> constants_;
  std::map<std::string, std::string> views_;
  int counter_ = 0;
  torch::jit::Node* current_ = nullptr;
  int raising_ = 0;  // how deep inside branches on input-dependent conditions
  // Per such branch: the storages it wrote and the vars they held before.
  std::vector<std::vector<std::pair<std::shared_ptr<Storage>, std::string>>> journals_;
  void assign(const std::shared_ptr<Storage>& storage, const std::string& var);
  struct EntryWrite {
    Entries entries;
    c10::IValue key;
    std::optional<Traced> before;
  };
  std::vector<std::vector<EntryWrite>> entryJournals_;
};

// What the lowerings share.
using Results = std::vector<Traced>;
using Inputs = std::vector<Traced>;
using Lanes = std::vector<std::vector<c10::IValue>>;

bool isNone(const Traced& value);
bool anySymbolic(const Tracer& tracer, const Inputs& inputs);
Traced constantScalar(c10::IValue value);
// The node's own operator on constants: its results are constants too.
Results folded(Tracer& tracer, torch::jit::Node* node, Inputs& inputs);
// Registers a lowering that folds when nothing it reads depends on an input (writes inside an
// input-dependent branch excepted).
void define(const std::string& name, Lowering lowering);
// A result of a lowering: the examples of the node's output `index` and the var holding it.
Traced result(Tracer& tracer, const Lanes& lanes, std::size_t index, const std::string& var);
std::string typeAt(Tracer& tracer, const Lanes& lanes, std::size_t index);
// "fp32" of "tensor<fp32, [2]>" or of "fp32"; the type with another element type.
std::string elementOf(const std::string& type);
std::string elementOf(const Tracer& tracer, const Traced& value);
std::string withElement(const std::string& type, const std::string& element);
// The type with the sizes marked in `unknown` written "?": a size computed from an input (a
// count rounded up) can agree in both lanes, and a runtime takes a declared size as given.
std::string withUnknownSizes(const std::string& type, const std::vector<bool>& unknown);
// Which items of a list of sizes depend on an input (or are -1, inferred when the program runs).
std::vector<bool> unknownSizes(const Tracer& tracer, const Traced& sizes);
// The var of a value in an element type: constants are written in it, others cast.
std::string as(Tracer& tracer, const Traced& value, const std::string& element);
// A constant integer, or integers of a list; input-dependent ones are refused.
int64_t integer(const Traced& value);
std::vector<int64_t> integers(const Traced& value);
int64_t normalized(int64_t axis, int64_t rank);
// "(a, b)": the vars of a variadic input.
std::string joined(const std::vector<std::string>& parts);

// What the tracer's own files share.
// The MIL type of a scalar ("int32" of an int); ConversionError for other kinds.
std::string scalarTypeName(const c10::IValue& value);
// Per-lane ListType/DictType elements for running an operator on examples.
c10::IValue laneValue(const Traced& value, const c10::TypePtr& type, int lane);
// An ATen operator that writes its first input ("add_").
bool inPlace(torch::jit::Node* node);
// Whether both lanes hold the same value: then it does not depend on the inputs.
bool sameLanes(const Traced& value);
// A dict's entry by key, and its update (an absent value removes the entry).
std::optional<Traced> entryOf(const Tracer::Entries& entries, const c10::IValue& key);
void setEntry(const Tracer::Entries& entries, const c10::IValue& key, const std::optional<Traced>& value);

// The MIL element type a tensor of this scalar type is traced as: 64-bit integers narrow to
// int32 as converters narrow them; doubles stay fp64, so fixtures that compute in doubles give
// the same values in both forms.
std::string milType(c10::ScalarType type);
// The ScalarType a tensor of that MIL type holds once lowered (Long becomes Int, Half Float).
c10::ScalarType loweredType(c10::ScalarType type);

}  // namespace sonmark::testing::conversion
