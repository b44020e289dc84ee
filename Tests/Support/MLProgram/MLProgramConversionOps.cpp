// How each TorchScript operator a fixture uses becomes MIL: the structural ones (lists,
// dictionaries, sizes) always run in the tracer; the others fold when nothing they read depends
// on an input, and emit MIL operations otherwise.

#include "Support/MLProgram/MLProgramTracer.h"

#include <torch/script.h>

#include <algorithm>

namespace sonmark::testing::conversion {

using torch::jit::Node;
using Results = std::vector<Traced>;
using Inputs = std::vector<Traced>;

namespace {

// The var of a value in the given MIL element type.
// The result of a lowering whose example outputs come from the node's own operator.
int64_t rankOf(const Traced& value) { return value.isTensor() ? value.example().dim() : 0; }

// Elementwise operations computed in the type of their result (or, for comparisons and logical
// operations, in the type both inputs promote to).
// `reversed`: rsub, other less alpha times self.
void binary(const std::string& name, const std::string& op, bool comparison = false, bool reversed = false) {
  // The TorchScript operator runs on the example values of each lane first, so the MIL operation's
  // type and shape are read off PyTorch's own answer instead of being worked out here. The lanes
  // then go along with the emitted var as the result's new examples.
  define(name, [op, comparison, reversed](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    // Operands are cast to the result's element type before the operation. An int32 tensor plus an
    // fp32 tensor has an fp32 result, so the integer side is cast first and the add sees two fp32
    // operands.
    std::string type = elementOf(tracer, out);
    // The result of a comparison is bool, which is no type to compare in: 2.0 and 3.0 would both
    // become true. The operands take their promoted type instead, from the example of a tensor or
    // from the static JIT type of a scalar.
    if (comparison) {
      const auto promoted = c10::promoteTypes(
          inputs[0].isTensor() ? inputs[0].example().scalar_type() : c10::scalarTypeFromJitType(*node->inputs()[0]->type()),
          inputs[1].isTensor() ? inputs[1].example().scalar_type() : c10::scalarTypeFromJitType(*node->inputs()[1]->type()));
      type = milType(promoted);
    }
    if (op == "logical_and" || op == "logical_or" || op == "logical_xor") type = "bool";
    std::string x = as(tracer, inputs[0], type), y = as(tracer, inputs[1], type);
    if (inputs.size() > 2 && !isNone(inputs[2]) && inputs[2].kind == Traced::Kind::scalar) {
      // alpha of add and sub
      const Traced& alpha = inputs[2];
      // A constant 1 or 1.0 needs no mul. An alpha that has a var depends on an input, so an
      // example value of 1 proves nothing about other inputs and the mul is still emitted.
      if (!(alpha.var.empty() && alpha.ex.at(0).isInt() && alpha.ex.at(0).toInt() == 1) &&
          !(alpha.var.empty() && alpha.ex.at(0).isDouble() && alpha.ex.at(0).toDouble() == 1.0)) {
        // Alpha belongs to the operand that is subtracted, which is self (x) for rsub and other
        // (y) for the rest. For rsub with self 3, other 10 and alpha 2, x becomes 6 here, and the
        // swap below turns the operation into 10 - 6 = 4.
        std::string& scaled = reversed ? x : y;
        scaled = tracer.emit("mul", {{"x", scaled}, {"y", as(tracer, alpha, type)}}, tracer.typeOf(inputs[reversed ? 0 : 1]));
      }
    }
    // This has to follow the scaling, which still picks its operand by the order of the node's
    // inputs.
    if (reversed) std::swap(x, y);
    return {result(tracer, lanes, 0, tracer.emit(op, {{"x", x}, {"y", y}}, tracer.typeOf(out)))};
  });
}

// With `floating`, the input is cast to the result's type before the operation: sqrt of an integer
// tensor has a floating result, so its operand must be floating too. Without it, the operation
// runs in the input's own type, as for abs.
void unary(const std::string& name, const std::string& op, bool floating = true) {
  define(name, [op, floating](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    const std::string type = floating ? elementOf(tracer, out) : elementOf(tracer, inputs[0]);
    return {result(tracer, lanes, 0, tracer.emit(op, {{"x", as(tracer, inputs[0], type)}}, tracer.typeOf(out)))};
  });
}

// The var of a value cast to the type of the node's result, for conversions.
void conversion(const std::string& name) {
  // Only the first input is converted. The target type is taken from the example output, so it
  // does not matter whether the operator names it by a dtype argument, by another tensor or by its
  // own name.
  define(name, [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    const std::string type = elementOf(tracer, out);
    // When PyTorch hands back the same storage, nothing was converted. The result keeps the
    // input's var and chain, so it goes on standing for the same tensor, and no operation is
    // emitted.
    if (inputs[0].isTensor() && out.isTensor() && out.example().is_alias_of(inputs[0].example())) {
      Traced same = inputs[0];
      same.ex = out.ex;
      return {same};
    }
    std::string v = tracer.var(inputs[0]);
    // Turning a tensor into a scalar, as item does, accepts a single element of higher rank, such
    // as shape [1]. The reshape to an empty shape drops those dimensions so that the var matches
    // the scalar type declared for the result.
    if (rankOf(inputs[0]) > 0 && !out.isTensor()) {
      v = tracer.emit("reshape", {{"shape", tracer.intsConstant({})}, {"x", v}}, elementOf(tracer, inputs[0]));
    }
    // Conversion to bool is written as a comparison with zero, so 0.5 and -2 both give true. The
    // value is brought to fp32 first, because the zero it is compared with is a floating constant.
    if (type == "bool" && elementOf(tracer, inputs[0]) != "bool") {
      std::string declared = tracer.typeOf(out);
      const auto comma = declared.find(',');
      // The fp32 type is built from the bool one by keeping all that follows the first comma:
      // "tensor<bool, [2, 3]>" becomes "tensor<fp32, [2, 3]>". A type without a comma is a plain
      // scalar and becomes "fp32".
      declared = comma == std::string::npos ? "fp32" : "tensor<fp32" + declared.substr(comma);
      const std::string wide = elementOf(tracer, inputs[0]) == "fp32"
                                   ? v
                                   : tracer.emit("cast", {{"dtype", "string(\"fp32\")"}, {"x", v}}, declared);
      return {result(tracer, lanes, 0,
                     tracer.emit("not_equal", {{"x", wide}, {"y", tracer.scalarConstant(0.0)}}, tracer.typeOf(out)))};
    }
    // The element type stays the same in MIL, so there is nothing to cast. The identity still
    // gives the result a var of its own, apart from the input's.
    if (type == elementOf(tracer, inputs[0])) {
      return {result(tracer, lanes, 0, tracer.emit("identity", {{"x", v}}, tracer.typeOf(out)))};
    }
    return {result(tracer, lanes, 0, tracer.emit("cast", {{"dtype", "string(\"" + type + "\")"}, {"x", v}}, tracer.typeOf(out)))};
  });
}

// Makes a view without emitting any MIL: the copy keeps the input's var and the steps already in
// its chain, and adds one more at the end. Selecting and then slicing thus leaves two steps, in
// the order they apply. The examples are replaced by those of the view, since the copied ones
// still have the shape of the input.
Traced view(const Traced& input, ViewStep step, const std::vector<std::vector<c10::IValue>>& lanes) {
  Traced out = input;
  out.ex.clear();
  for (const auto& lane : lanes) out.ex.push_back(lane.at(0));
  out.chain.push_back(std::move(step));
  return out;
}

// Registers a view: its chain is kept even for constants, so a later write through it reaches
// the tensor it views.
void defineView(const std::string& name, std::function<ViewStep(Tracer&, Node*, Inputs&, const Traced& out)> step) {
  lowerings()[name] = [step = std::move(step)](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    // Some of these operator names also serve values that are no tensors, such as aten::slice on a
    // list. A view chain means nothing there.
    if (!inputs[0].isTensor()) return folded(tracer, node, inputs);
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    return {view(inputs[0], step(tracer, node, inputs, out), lanes)};
  };
}

// Records the target shape of each lane. A shape that is the same in all lanes, with no size known
// to vary, stays constant in the step; otherwise the step also gets a var holding the sizes.
// `shape` is the operator's size list, or null when it has none.
ViewStep reshapeStep(Tracer& tracer, const Traced& out, const Traced* shape) {
  ViewStep step;
  step.kind = ViewStep::Kind::reshape;
  for (const auto& lane : out.ex) step.shapes.push_back(lane.toTensor().sizes().vec());
  bool same = true;
  // Lanes reshaped to [2, 4] and [3, 4] differ in their first size, so the shape cannot be written
  // down as a constant.
  for (const auto& shapeOf : step.shapes) same = same && shapeOf == step.shapes[0];
  // Sizes computed from an input may agree in both lanes (a count rounded up), yet still vary.
  if (shape != nullptr) step.unknown = unknownSizes(tracer, *shape);
  const bool unknown = std::find(step.unknown.begin(), step.unknown.end(), true) != step.unknown.end();
  if (!same || unknown) {
    // Without a size list there is nothing to build the shape var from, so operators such as
    // flatten can only be lowered when their result has a fixed shape.
    if (shape == nullptr) throw ConversionError("a reshape to an input-dependent shape");
    // -1 entries stay, as MIL's reshape infers them too
    step.shapeVar = tracer.intVector(*shape);
  }
  return step;
}

// The Python-level value of a traced scalar; input-dependent ones are refused.
Results sizeOf(Tracer& tracer, Node* node, Inputs& inputs) {
  const Traced& tensor = inputs[0];
  if (!tensor.isTensor()) return folded(tracer, node, inputs);
  const int64_t rank = tensor.example().dim();
  // Reads one dimension in each lane and decides for that dimension alone whether it is constant.
  // With example shapes [1, 80, 100] and [1, 80, 120], size(1) is the constant 80, while size(2)
  // is gathered at run time from the tensor's shape.
  auto dimension = [&](int64_t d) {
    std::vector<c10::IValue> lanes;
    bool same = true;
    for (const auto& lane : tensor.ex) {
      lanes.emplace_back(lane.toTensor().size(d));
      same = same && lane.toTensor().size(d) == tensor.example().size(d);
    }
    // Differing lanes are not enough: the tensor must also be symbolic for its shape to be read in
    // the program.
    if (same || !tracer.symbolic(tensor)) return Tracer::scalarResult(lanes);
    const std::string shape =
        tracer.emit("shape", {{"x", tracer.var(tensor)}}, "tensor<int32, [" + std::to_string(rank) + "]>");
    const std::string value = tracer.emit("gather", {{"axis", tracer.scalarConstant(int64_t{0})},
                                                     {"indices", tracer.scalarConstant(d)},
                                                     {"validate_indices", tracer.scalarConstant(false)}, {"x", shape}},
                                          "int32");
    // The sizes seen in the lanes stay beside the var, so that later lowerings still have example
    // values to run their operators on.
    return Tracer::scalarResult(lanes, value);
  };
  // With a dimension argument the result is one scalar; without it, a list with one entry for each
  // dimension. Since the entries are decided separately, unpacking a shape keeps its fixed sizes
  // constant even if another one varies.
  if (inputs.size() > 1) return {dimension(normalized(integer(inputs[1]), rank))};
  Traced list;
  list.kind = Traced::Kind::list;
  list.items = std::make_shared<std::vector<Traced>>();
  for (int64_t d = 0; d < rank; ++d) list.items->push_back(dimension(d));
  return {list};
}

}  // namespace

void registerStructuralLowerings();
void registerNetworkLowerings();
void registerFourierLowerings();
void registerPoolingLowerings();
void registerPaddingLowerings();
void registerElementwiseLowerings();

// Fills the table that lowerings() returns, keyed by operator name. Views and the size entry are
// stored by assignment, so registering one of those names again replaces the earlier lowering.
// Keep that in mind when adding or moving a call.
void registerTensorLowerings() {
  registerStructuralLowerings();
  registerNetworkLowerings();
  registerPoolingLowerings();
  registerPaddingLowerings();
  registerElementwiseLowerings();
  // Stored in the table directly, because a size may be constant even when the tensor's contents
  // depend on an input. sizeOf settles that itself.
  lowerings()["aten::size"] = sizeOf;

  binary("aten::add", "add");
  binary("aten::sub", "sub");
  binary("aten::rsub", "sub", false, true);
  binary("aten::mul", "mul");
  binary("aten::floordiv", "floor_div");
  binary("aten::remainder", "mod");
  binary("aten::pow", "pow");
  binary("aten::maximum", "maximum");
  binary("aten::minimum", "minimum");
  // The comparisons pass true so that their operands meet in the promoted type and not in the bool
  // of the result.
  binary("aten::eq", "equal", true);
  binary("aten::ne", "not_equal", true);
  binary("aten::lt", "less", true);
  binary("aten::le", "less_equal", true);
  binary("aten::gt", "greater", true);
  binary("aten::ge", "greater_equal", true);
  binary("aten::__and__", "logical_and");
  binary("aten::__or__", "logical_or");
  binary("aten::bitwise_and", "logical_and");
  binary("aten::bitwise_or", "logical_or");
  binary("aten::logical_and", "logical_and");
  binary("aten::logical_or", "logical_or");
  binary("prim::min", "minimum");
  binary("prim::max", "maximum");

  unary("aten::abs", "abs", false);
  unary("prim::abs", "abs", false);
  unary("aten::sqrt", "sqrt");
  unary("aten::rsqrt", "rsqrt");
  unary("aten::exp", "exp");
  unary("aten::log", "log");
  unary("aten::sin", "sin");
  unary("aten::cos", "cos");
  unary("aten::tanh", "tanh");
  unary("aten::sigmoid", "sigmoid");
  unary("aten::relu", "relu");
  unary("aten::silu", "silu");
  unary("aten::floor", "floor");
  unary("aten::ceil", "ceil");
  unary("aten::round", "round");
  unary("aten::sign", "sign");
  unary("aten::erf", "erf");
  unary("aten::__not__", "logical_not");
  unary("aten::logical_not", "logical_not");
  unary("aten::bitwise_not", "logical_not");

  for (const char* name : {"aten::to", "aten::float", "aten::long", "aten::int", "aten::double", "aten::half",
                           "aten::bool", "aten::type_as", "aten::Int", "aten::Float", "aten::Bool", "aten::item",
                           "aten::ScalarImplicit", "aten::FloatImplicit", "aten::IntImplicit"}) {
    conversion(name);
  }

  // The MIL form of div: true division in floats, or the two rounding modes.
  define("aten::div", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    // An absent or None rounding mode leaves this empty, which selects true division. The result
    // is then floating even for integers: 7 / 2 casts both operands and gives 3.5.
    std::string mode;
    if (inputs.size() > 2 && !isNone(inputs[2])) mode = inputs[2].ex.at(0).toStringRef();
    const std::string type = tracer.typeOf(out);
    const std::string element = elementOf(tracer, out);
    if (mode.empty()) {
      return {result(tracer, lanes, 0,
                     tracer.emit("real_div", {{"x", as(tracer, inputs[0], element)}, {"y", as(tracer, inputs[1], element)}},
                                 type))};
    }
    if (mode == "floor") {
      return {result(tracer, lanes, 0,
                     tracer.emit("floor_div", {{"x", as(tracer, inputs[0], element)}, {"y", as(tracer, inputs[1], element)}},
                                 type))};
    }
    if (element != "int32") tracer.fail(node, "div with rounding_mode 'trunc' on floats");
    // Truncation is a floating division followed by a cast to int32, which drops the fraction: -7
    // / 2 gives -3.5 and then -3, where floor_div would give -4. The type of the quotient is the
    // result's with its element replaced, so "tensor<int32, [4]>" becomes "tensor<fp32, [4]>".
    const std::string quotient = tracer.emit(
        "real_div", {{"x", as(tracer, inputs[0], "fp32")}, {"y", as(tracer, inputs[1], "fp32")}},
        "tensor<fp32" + type.substr(type.find(',')));
    return {result(tracer, lanes, 0, tracer.emit("cast", {{"dtype", "string(\"int32\")"}, {"x", quotient}}, type))};
  });

  define("aten::neg", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    const std::string element = elementOf(tracer, out);
    // Negation is a multiplication by -1. The constant holds one value for each of the two lanes
    // and is cast to the result's element type, so integers stay integers.
    const Traced minusOne = Tracer::scalarResult({c10::IValue(int64_t{-1}), c10::IValue(int64_t{-1})});
    return {result(tracer, lanes, 0,
                   tracer.emit("mul", {{"x", as(tracer, inputs[0], element)}, {"y", as(tracer, minusOne, element)}},
                               tracer.typeOf(out)))};
  });

  define("aten::where", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    // The form with only a condition returns indices, whose count depends on the data, and is
    // refused.
    if (inputs.size() != 3) tracer.fail(node, "where with one input");
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    // Both branches are cast to the result's type, so a scalar of another type can stand beside a
    // tensor.
    const std::string element = elementOf(tracer, out);
    return {result(tracer, lanes, 0,
                   tracer.emit("select", {{"a", as(tracer, inputs[1], element)}, {"b", as(tracer, inputs[2], element)},
                                          {"cond", as(tracer, inputs[0], "bool")}},
                               tracer.typeOf(out)))};
  });

  define("aten::clamp", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const Traced out = result(tracer, lanes, 0, "x");
    const std::string element = elementOf(tracer, out);
    const std::string type = tracer.typeOf(out);
    std::string v = as(tracer, inputs[0], element);
    // The lower bound is applied before the upper one, so the upper one wins when they cross, as
    // in PyTorch: clamping 4 to a minimum of 5 and a maximum of 3 gives 5 and then 3. A bound that
    // is None emits nothing.
    if (!isNone(inputs[1])) v = tracer.emit("maximum", {{"x", v}, {"y", as(tracer, inputs[1], element)}}, type);
    if (!isNone(inputs[2])) v = tracer.emit("minimum", {{"x", v}, {"y", as(tracer, inputs[2], element)}}, type);
    return {result(tracer, lanes, 0, v)};
  });

  // Views
  defineView("aten::select", [](Tracer& tracer, Node*, Inputs& inputs, const Traced&) {
    ViewStep step;
    step.kind = ViewStep::Kind::select;
    const int64_t rank = inputs[0].example().dim();
    step.dim = normalized(integer(inputs[1]), rank);
    // The index is kept for each lane as given, negative or not. Only an index that depends on an
    // input also gets a var.
    for (const auto& lane : inputs[2].ex) step.starts.push_back(lane.toInt());
    if (!inputs[2].var.empty()) step.startVar = as(tracer, inputs[2], "int32");
    return step;
  });
  defineView("aten::slice", [](Tracer& tracer, Node*, Inputs& inputs, const Traced&) {
    ViewStep step;
    step.kind = ViewStep::Kind::slice;
    const int64_t rank = inputs[0].example().dim();
    step.dim = normalized(integer(inputs[1]), rank);
    for (int lane = 0; lane < kLanes; ++lane) {
      step.starts.push_back(isNone(inputs[2]) ? 0 : inputs[2].ex.at(lane).toInt());
      // An open end becomes the largest int64 here and is brought into the int32 range below,
      // along with the ends TorchScript writes out itself.
      step.ends.push_back(isNone(inputs[3]) ? INT64_MAX : inputs[3].ex.at(lane).toInt());
    }
    for (auto& end : step.ends) end = std::min<int64_t>(end, INT32_MAX);
    step.step = integer(inputs[4]);
    // The two bounds are treated separately: in x[:n] with n computed from an input, the start
    // stays the constant 0 and only the end has a var.
    if (!inputs[2].var.empty()) step.startVar = as(tracer, inputs[2], "int32");
    if (!inputs[3].var.empty()) step.endVar = as(tracer, inputs[3], "int32");
    return step;
  });
  defineView("aten::unsqueeze", [](Tracer&, Node*, Inputs& inputs, const Traced&) {
    ViewStep step;
    step.kind = ViewStep::Kind::unsqueeze;
    // The new dimension can also go after the last one, hence the extra 1: for a rank 2 tensor, -1
    // means position 2.
    step.dim = normalized(integer(inputs[1]), inputs[0].example().dim() + 1);
    return step;
  });
  defineView("aten::squeeze", [](Tracer&, Node*, Inputs& inputs, const Traced&) {
    ViewStep step;
    step.kind = ViewStep::Kind::squeeze;
    const auto& example = inputs[0].example();
    if (inputs.size() > 1) {
      const int64_t d = normalized(integer(inputs[1]), example.dim());
      // Squeezing a dimension of another size is allowed and changes nothing, so the step then has
      // no dimensions. For shape [1, 3, 1], squeeze(1) lists none, while squeeze() lists 0 and 2.
      if (example.dim() > 0 && example.size(d) == 1) step.dims.push_back(d);
    } else {
      for (int64_t d = 0; d < example.dim(); ++d) {
        if (example.size(d) == 1) step.dims.push_back(d);
      }
    }
    return step;
  });
  defineView("aten::permute", [](Tracer&, Node*, Inputs& inputs, const Traced&) {
    ViewStep step;
    step.kind = ViewStep::Kind::permute;
    const int64_t rank = inputs[0].example().dim();
    for (const int64_t d : integers(inputs[1])) step.dims.push_back(normalized(d, rank));
    return step;
  });
  // A transpose is written as a permutation that swaps two entries of the identity: rank 3 with
  // dimensions 1 and 2 gives [0, 2, 1]. Below rank 2 the identity is left alone, which is what t()
  // needs for a vector.
  auto transposeStep = [](int64_t rank, int64_t a, int64_t b) {
    ViewStep step;
    step.kind = ViewStep::Kind::permute;
    for (int64_t d = 0; d < rank; ++d) step.dims.push_back(d);
    if (rank >= 2) std::swap(step.dims[normalized(a, rank)], step.dims[normalized(b, rank)]);
    return step;
  };
  defineView("aten::transpose", [transposeStep](Tracer&, Node*, Inputs& inputs, const Traced&) {
    return transposeStep(inputs[0].example().dim(), integer(inputs[1]), integer(inputs[2]));
  });
  defineView("aten::t", [transposeStep](Tracer&, Node*, Inputs& inputs, const Traced&) {
    return transposeStep(inputs[0].example().dim(), 0, 1);
  });
  for (const char* name : {"aten::view", "aten::reshape"}) {
    defineView(name, [](Tracer& tracer, Node*, Inputs& inputs, const Traced& out) {
      return reshapeStep(tracer, out, &inputs[1]);
    });
  }
  // The second input of these is a start dimension or another tensor, not a size list, so none is
  // passed on and the target shape comes from the examples alone.
  for (const char* name : {"aten::flatten", "aten::view_as", "aten::reshape_as"}) {
    defineView(name, [](Tracer& tracer, Node*, Inputs&, const Traced& out) { return reshapeStep(tracer, out, nullptr); });
  }
  // These change neither values nor shape. They are still registered as views so that the result
  // continues the input's chain.
  for (const char* name : {"aten::contiguous", "aten::detach", "aten::alias"}) {
    defineView(name, [](Tracer&, Node*, Inputs&, const Traced&) { return ViewStep{}; });
  }
  // Last: it wraps abs for complex values.
  registerFourierLowerings();
}

}  // namespace sonmark::testing::conversion
