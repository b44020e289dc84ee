// Network operators (products, convolutions, norms, reductions, recurrent cells), tensors made
// from sizes, and writes into tensors, as a converter lowers them into MIL.

#include "Support/MLProgram/MLProgramTracer.h"

#include <torch/script.h>

#include <algorithm>
#include <numeric>

namespace sonmark::testing::conversion {

using torch::jit::Node;
using Results = std::vector<Traced>;
using Inputs = std::vector<Traced>;
using Lanes = std::vector<std::vector<c10::IValue>>;

namespace {

std::string boolConstant(Tracer& tracer, bool value) { return tracer.scalarConstant(value); }

// A write into the first input: `value` computes the new contents from the var the tensor held
// before the write and the examples after it.
using WriteValue = std::function<std::string(Tracer&, Node*, Inputs&, const std::string& before, const Lanes&)>;
// Registers the handler for an in-place operator. The shared steps live here, and the `value`
// callback only supplies the var holding the new contents. Storing goes by plain assignment into
// the table, so defining the same name twice leaves the later handler in force.
void defineWrite(const std::string& name, WriteValue value) {
  lowerings()[name] = [value = std::move(value)](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    // With nothing symbolic among the inputs the write can be folded on the examples. Inside a
    // branch it is emitted even then, because the folding shortcut is taken only outside branches.
    if (!anySymbolic(tracer, inputs) && !tracer.insideBranch()) return folded(tracer, node, inputs);
    Traced& target = inputs[0];
    tracer.prepareWrite(target);
    // The var must be read here. runLanes below runs the in-place operator on the examples and
    // writeThrough then replaces the contents, so a var taken later could stand for the tensor
    // after the write, and a handler such as the one for add_ would apply its operand to the wrong
    // values.
    const std::string before = tracer.var(target);
    const auto lanes = tracer.runLanes(node, inputs);
    tracer.writeThrough(target, value(tracer, node, inputs, before, lanes));
    // An in-place operator returns its own target, so the node's result is the written tensor and
    // not a fresh one.
    return {target};
  };
}

// A var of `source` (of any type) in the shape and element type of `like`'s examples.
std::string broadcastTo(Tracer& tracer, const Traced& source, const std::string& likeVar, const std::string& likeType) {
  // The element type is converted before any shape work, because the elementwise operators below
  // take both operands in one type. A scalar source is fine too: its type is then just the element
  // name, which differs from a tensor type and so leads on to the broadcast.
  std::string v = as(tracer, source, elementOf(likeType));
  const std::string sourceType = source.kind == Traced::Kind::tensor ? withElement(tracer.typeOf(source), elementOf(likeType))
                                                                     : elementOf(likeType);
  // Equal type strings mean that shape and element already match, so no operator is emitted.
  if (sourceType == likeType) return v;
  // Booleans cannot be added, so or-ing with an all-false tensor plays the part that adding zeros
  // plays for numbers: it leaves the values alone and lets the operator broadcast.
  if (elementOf(likeType) == "bool") {
    const std::string none = tracer.emit("fill_like", {{"ref_tensor", likeVar}, {"value", boolConstant(tracer, false)}},
                                         likeType);
    return tracer.emit("logical_or", {{"x", none}, {"y", v}}, likeType);
  }
  const std::string zero = elementOf(likeType) == "int32" ? tracer.scalarConstant(int64_t{0}) : tracer.scalarConstant(0.0);
  // The zeros carry the full target shape and the addition stretches `v` to it. For example, a
  // source of [3, 1] against a `like` of [3, 4] gives zeros of [3, 4], and the sum repeats the
  // single column four times.
  const std::string zeros = tracer.emit("fill_like", {{"ref_tensor", likeVar}, {"value", zero}}, likeType);
  return tracer.emit("add", {{"x", zeros}, {"y", v}}, likeType);
}

// Reductions over `dims` (all when none), keeping them when asked.
std::string reduce(Tracer& tracer, const std::string& op, const Traced& input, const std::vector<int64_t>& dims, bool keep,
                   const std::string& outType, const std::string& element) {
  // `element` is the type the input is converted to before reducing, while `outType` is the full
  // type of the result. Callers choose both, as some reduce in another type than the one they
  // return.
  std::vector<std::pair<std::string, std::string>> args{{"keep_dims", boolConstant(tracer, keep)},
                                                        {"x", as(tracer, input, element)}};
  // With no dims the axes argument is left out, which MIL takes as a reduction over the whole
  // tensor. Negative dims are counted from the end, so -1 on a rank 3 input becomes axis 2.
  if (!dims.empty()) {
    std::vector<int64_t> axes;
    for (const int64_t d : dims) axes.push_back(normalized(d, input.example().dim()));
    // Put at the front to keep the argument names in alphabetical order, as in the other emit
    // calls here.
    args.insert(args.begin(), {"axes", tracer.intsConstant(axes)});
  }
  return tracer.emit(op, args, outType);
}

std::vector<int64_t> dimsOf(const Traced& value) {
  // A dim of None and an empty list both end up as no dims, which reduce() turns into a reduction
  // over everything.
  if (isNone(value)) return {};
  return integers(value);
}

// Registers a numeric reduction whose result type comes from running the operator on the examples.
// That way a dtype input or PyTorch's own promotion, such as a sum of int32 giving int64, needs no
// handling of its own.
void reduction(const std::string& name, const std::string& op) {
  define(name, [op](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    std::vector<int64_t> dims;
    bool keep = false;
    // Only the forms with a dim and a keepdim have three or more inputs. In a shorter form such as
    // sum(x, dtype) the second input is not a dim, so the defaults stay and the whole tensor is
    // reduced.
    if (inputs.size() >= 3 && !inputs[1].isTensor()) {
      dims = dimsOf(inputs[1]);
      keep = inputs[2].ex.at(0).toBool();
    }
    std::string element = elementOf(type);
    // The numeric reductions do not work on booleans, so a boolean result, such as amax of a mask,
    // is computed on 0 and 1 as int32 and cast back afterwards.
    if (element == "bool") element = "int32";
    std::string v = reduce(tracer, op, inputs[0], dims, keep, withElement(type, element), element);
    if (elementOf(type) != element) v = tracer.emit("cast", {{"dtype", "string(\"" + elementOf(type) + "\")"}, {"x", v}}, type);
    return {result(tracer, lanes, 0, v)};
  });
}

// all and any: the minimum or maximum of the values as integers.
void logicalReduction(const std::string& name, const std::string& op) {
  define(name, [op](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    std::vector<int64_t> dims;
    bool keep = false;
    // The one-input form reduces everything. The longer form gives dim and keepdim, read in the
    // same way as for the numeric reductions.
    if (inputs.size() >= 3) {
      dims = dimsOf(inputs[1]);
      keep = inputs[2].ex.at(0).toBool();
    }
    // Going through bool first turns nonzero values into 1 before the minimum or maximum is taken.
    // For `any` over {-1, 0}, the maximum of the raw values would be 0, meaning false, while the
    // flags {1, 0} give 1, meaning true.
    const std::string asBool = as(tracer, inputs[0], "bool");
    const Traced flags = tracer.tensorResult(inputs[0].ex, asBool);
    const std::string v = reduce(tracer, op, flags, dims, keep, withElement(type, "int32"), "int32");
    return {result(tracer, lanes, 0, tracer.emit("cast", {{"dtype", "string(\"bool\")"}, {"x", v}}, type))};
  });
}

// A tensor of the given sizes (a traced list) filled with one value.
std::string filled(Tracer& tracer, const Traced& sizes, const Traced& value, const std::string& type) {
  // The sizes go in as a vector var, so they may depend on the traced inputs. Sizes that do are
  // marked unknown in the type, since the number seen in the examples holds only for those
  // examples. The value is converted to the result's element type, which lets callers pass an
  // integer 0 or 1 for float tensors too.
  return tracer.emit("fill", {{"shape", tracer.intVector(sizes)}, {"value", as(tracer, value, elementOf(type))}},
                     withUnknownSizes(type, unknownSizes(tracer, sizes)));
}

}  // namespace

// Fills the table of handlers; nothing is traced here. A handler typically runs the node on the
// example lanes, takes the MIL type from those outputs, emits the operators and pairs the
// resulting var with the examples through result(). Handlers outlive this function, so loop values
// are copied into them by init-captures, which C++17 also requires for structured bindings.
void registerNetworkLowerings() {
  // Products
  for (const char* name : {"aten::matmul", "aten::mm", "aten::bmm"}) {
    // All three names share one handler, since MIL's matmul covers plain matrices, batches and
    // broadcast batch dimensions. The operands are not transposed, and both are brought to fp32
    // first.
    define(name, [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      const std::string type = typeAt(tracer, lanes, 0);
      return {result(tracer, lanes, 0,
                     tracer.emit("matmul", {{"transpose_x", boolConstant(tracer, false)}, {"transpose_y", boolConstant(tracer, false)},
                                            {"x", as(tracer, inputs[0], "fp32")}, {"y", as(tracer, inputs[1], "fp32")}},
                                 type))};
    });
  }
  define("aten::linear", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    std::vector<std::pair<std::string, std::string>> args{{"weight", as(tracer, inputs[1], "fp32")},
                                                          {"x", as(tracer, inputs[0], "fp32")}};
    // The bias is optional in two ways: the input may be absent or may be None. In both cases the
    // argument is left out instead of being filled with zeros.
    if (inputs.size() > 2 && !isNone(inputs[2])) args.insert(args.begin(), {"bias", as(tracer, inputs[2], "fp32")});
    return {result(tracer, lanes, 0, tracer.emit("linear", args, typeAt(tracer, lanes, 0)))};
  });
  define("aten::addmm", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    for (std::size_t i = 3; i < 5 && i < inputs.size(); ++i) {
      // Inputs 3 and 4 are beta and alpha. Only a factor of 1 can be dropped, as the matmul and
      // add below have no place for a scale, so other values are refused before anything is
      // emitted.
      if (inputs[i].ex.at(0).toScalar().toDouble() != 1.0) tracer.fail(node, "addmm with beta or alpha other than 1");
    }
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    // The product already has the shape of the result, so `type` serves both operators. The added
    // tensor may be smaller: a [4] row added to a [2, 4] product is broadcast by the add.
    const std::string product =
        tracer.emit("matmul", {{"transpose_x", boolConstant(tracer, false)}, {"transpose_y", boolConstant(tracer, false)},
                               {"x", as(tracer, inputs[1], "fp32")}, {"y", as(tracer, inputs[2], "fp32")}},
                    type);
    return {result(tracer, lanes, 0, tracer.emit("add", {{"x", product}, {"y", as(tracer, inputs[0], "fp32")}}, type))};
  });

  // Convolutions: explicit pads, as converters give them.
  for (const char* name : {"aten::conv1d", "aten::conv2d"}) {
    define(name, [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      // Taken from the weight, whose first two dimensions are the channels and the rest the
      // kernel: a conv2d weight of rank 4 gives 2 spatial dimensions.
      const int64_t spatial = inputs[1].example().dim() - 2;
      auto repeated = [&](const Traced& value) {
        auto values = integers(value);
        // PyTorch accepts a single number for all spatial dimensions, while the MIL argument has
        // one entry per dimension. A stride of [2] in a conv2d becomes [2, 2]; longer lists pass
        // unchanged.
        if (values.size() == 1) values.assign(static_cast<std::size_t>(spatial), values[0]);
        return values;
      };
      const auto strides = repeated(inputs[3]);
      const auto dilations = repeated(inputs[5]);
      std::vector<std::pair<std::string, std::string>> args;
      if (!isNone(inputs[2])) args.emplace_back("bias", as(tracer, inputs[2], "fp32"));
      args.emplace_back("dilations", tracer.intsConstant(dilations));
      args.emplace_back("groups", tracer.scalarConstant(integer(inputs[6])));
      // Padding comes either as a mode name or as numbers. A name becomes the pad type and needs
      // no pad list; only the two modes checked below are accepted.
      if (inputs[4].kind == Traced::Kind::scalar && inputs[4].ex.at(0).isString()) {
        const std::string mode = inputs[4].ex.at(0).toStringRef();
        if (mode != "same" && mode != "valid") tracer.fail(node, "padding '" + mode + "'");
        args.emplace_back("pad_type", "string(\"" + mode + "\")");
      } else {
        std::vector<int64_t> pads;
        // MIL wants a begin and an end amount for each spatial dimension, side by side, while
        // PyTorch gives one amount used on both sides. A padding of [1, 2] therefore becomes [1,
        // 1, 2, 2].
        for (const int64_t p : repeated(inputs[4])) {
          pads.push_back(p);
          pads.push_back(p);
        }
        args.emplace_back("pad", tracer.intsConstant(pads));
        args.emplace_back("pad_type", "string(\"custom\")");
      }
      args.emplace_back("strides", tracer.intsConstant(strides));
      args.emplace_back("weight", as(tracer, inputs[1], "fp32"));
      args.emplace_back("x", as(tracer, inputs[0], "fp32"));
      return {result(tracer, lanes, 0, tracer.emit("conv", args, typeAt(tracer, lanes, 0)))};
    });
  }

  define("aten::layer_norm", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const int64_t rank = inputs[0].example().dim();
    // Only the length of the normalized shape matters, because it describes the trailing
    // dimensions of the input. With rank 3, a shape of one entry gives axes {2} and a shape of two
    // entries gives axes {1, 2}.
    const auto count = static_cast<int64_t>(integers(inputs[1]).size());
    std::vector<int64_t> axes;
    for (int64_t d = rank - count; d < rank; ++d) axes.push_back(d);
    std::vector<std::pair<std::string, std::string>> args{{"axes", tracer.intsConstant(axes)}};
    // Input 3 is the bias, called beta in MIL, and input 2 the weight, called gamma. Their order
    // is swapped here only to keep the names alphabetical. Either may be None when the norm has no
    // learned parameters, and its argument is then omitted.
    if (!isNone(inputs[3])) args.emplace_back("beta", as(tracer, inputs[3], "fp32"));
    args.emplace_back("epsilon", tracer.scalarConstant(inputs[4].ex.at(0).toDouble()));
    if (!isNone(inputs[2])) args.emplace_back("gamma", as(tracer, inputs[2], "fp32"));
    args.emplace_back("x", as(tracer, inputs[0], "fp32"));
    return {result(tracer, lanes, 0, tracer.emit("layer_norm", args, typeAt(tracer, lanes, 0)))};
  });

  define("aten::embedding", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    // The table is the first input and the indices the second. Gathering along axis 0 replaces
    // that axis by the shape of the indices: a [100, 16] table with [2, 5] indices gives [2, 5,
    // 16]. The remaining inputs, such as padding_idx, do not change the forward values and are not
    // read.
    return {result(tracer, lanes, 0,
                   tracer.emit("gather", {{"axis", tracer.scalarConstant(int64_t{0})}, {"indices", as(tracer, inputs[1], "int32")},
                                          {"validate_indices", boolConstant(tracer, false)}, {"x", as(tracer, inputs[0], "fp32")}},
                               typeAt(tracer, lanes, 0)))};
  });
  define("aten::index_select", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const int64_t axis = normalized(integer(inputs[1]), inputs[0].example().dim());
    const std::string type = typeAt(tracer, lanes, 0);
    // Unlike embedding, this keeps the element type of the result, so that selecting from an
    // integer tensor does not pass through fp32.
    return {result(tracer, lanes, 0,
                   tracer.emit("gather", {{"axis", tracer.scalarConstant(axis)}, {"indices", as(tracer, inputs[2], "int32")},
                                          {"validate_indices", boolConstant(tracer, false)},
                                          {"x", as(tracer, inputs[0], elementOf(type))}},
                               type))};
  });

  for (const auto& [name, logarithm] : {std::pair{"aten::softmax", false}, std::pair{"aten::log_softmax", true}}) {
    define(name, [logarithm = logarithm](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      const std::string type = typeAt(tracer, lanes, 0);
      const int64_t axis = normalized(integer(inputs[1]), inputs[0].example().dim());
      std::string v = tracer.emit("softmax", {{"axis", tracer.scalarConstant(axis)}, {"x", as(tracer, inputs[0], "fp32")}}, type);
      // The logarithm is a second operator on the softmax result. It works element by element, so
      // the axis is already dealt with and the type stays the same.
      if (logarithm) v = tracer.emit("log", {{"x", v}}, type);
      return {result(tracer, lanes, 0, v)};
    });
  }

  reduction("aten::sum", "reduce_sum");
  reduction("aten::mean", "reduce_mean");
  reduction("aten::amax", "reduce_max");
  reduction("aten::amin", "reduce_min");
  reduction("aten::prod", "reduce_prod");
  logicalReduction("aten::all", "reduce_min");
  logicalReduction("aten::any", "reduce_max");
  for (const auto& [name, op, arg] : {std::tuple{"aten::max", "reduce_max", "reduce_argmax"},
                                      std::tuple{"aten::min", "reduce_min", "reduce_argmin"}}) {
    define(name, [op = std::string(op), arg = std::string(arg), binary = std::string(op == std::string("reduce_max") ? "maximum" : "minimum")](
                     Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      const std::string type = typeAt(tracer, lanes, 0);
      const std::string element = elementOf(type);
      // One name covers three signatures, told apart in this order: max(x), max(x, other), and
      // max(x, dim, keepdim). The count has to be tested first, because the next test reads the
      // second input.
      if (inputs.size() == 1) return {result(tracer, lanes, 0, reduce(tracer, op, inputs[0], {}, false, type, element))};
      // A tensor as second input means the elementwise form. Both sides are converted to the
      // promoted element type that the examples produced.
      if (inputs[1].isTensor()) {
        return {result(tracer, lanes, 0,
                       tracer.emit(binary, {{"x", as(tracer, inputs[0], element)}, {"y", as(tracer, inputs[1], element)}}, type))};
      }
      const int64_t axis = normalized(integer(inputs[1]), inputs[0].example().dim());
      const bool keep = inputs[2].ex.at(0).toBool();
      const std::string values = reduce(tracer, op, inputs[0], {axis}, keep, type, element);
      // The dim form returns two results. The indices come from a separate arg operator over the
      // same axis and with the same keep flag, so that their shape matches the values; their type
      // is read from the second output.
      const std::string indices = tracer.emit(
          arg, {{"axis", tracer.scalarConstant(axis)}, {"keep_dims", boolConstant(tracer, keep)}, {"x", as(tracer, inputs[0], element)}},
          typeAt(tracer, lanes, 1));
      return {result(tracer, lanes, 0, values), result(tracer, lanes, 1, indices)};
    });
  }
  define("aten::argmax", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    std::string x = as(tracer, inputs[0], elementOf(tracer.typeOf(inputs[0])));
    int64_t axis = 0;
    // Without a dim, PyTorch returns the position in the flattened tensor, so the input is
    // reshaped to one dimension and searched along axis 0. In a [2, 3] tensor whose largest value
    // is at row 1, column 2, the answer is 1 * 3 + 2 = 5.
    if (isNone(inputs[1])) {
      x = tracer.emit("reshape", {{"shape", tracer.intsConstant({-1})}, {"x", x}},
                      "tensor<" + elementOf(tracer.typeOf(inputs[0])) + ", [" + std::to_string(inputs[0].example().numel()) + "]>");
    } else {
      axis = normalized(integer(inputs[1]), inputs[0].example().dim());
    }
    const bool keep = inputs.size() > 2 && inputs[2].ex.at(0).toBool();
    return {result(tracer, lanes, 0,
                   tracer.emit("reduce_argmax", {{"axis", tracer.scalarConstant(axis)}, {"keep_dims", boolConstant(tracer, keep)}, {"x", x}},
                               type))};
  });

  // Joining
  for (const auto& [name, op] : {std::pair{"aten::cat", "concat"}, std::pair{"aten::stack", "stack"}}) {
    define(name, [op = std::string(op)](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      const std::string type = typeAt(tracer, lanes, 0);
      // The rank is that of the result and not of the inputs, because stack adds a dimension.
      // Stacking [2, 3] tensors at -1 gives rank 3 and so axis 2; counted in the inputs' rank it
      // would be 1. For cat the two ranks agree.
      const int64_t rank = lanes[0][0].toTensor().dim();
      const int64_t axis = normalized(integer(inputs[1]), rank);
      std::vector<std::string> parts;
      for (const auto& item : *inputs[0].items) {
        // PyTorch lets a one-dimensional empty tensor be concatenated with tensors of higher rank
        // and ignores it. MIL's concat needs equal ranks, so such an item is dropped. When the
        // result itself has rank 1, the empty item is valid and stays.
        if (op == "concat" && item.example().numel() == 0 && item.example().dim() == 1 && rank > 1) continue;
        parts.push_back(as(tracer, item, elementOf(type)));
      }
      std::vector<std::pair<std::string, std::string>> args{{"axis", tracer.scalarConstant(axis)}};
      // interleave is an argument of concat only; stack does not take it.
      if (op == "concat") args.emplace_back("interleave", boolConstant(tracer, false));
      args.emplace_back("values", joined(parts));
      return {result(tracer, lanes, 0, tracer.emit(op, args, type))};
    });
  }

  // Tensors made from sizes
  define("aten::zeros", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    // The dtype input is not read: the examples' result already has the right element type, and
    // filled() converts the integer 0 to it.
    return {result(tracer, lanes, 0, filled(tracer, inputs[0], constantScalar(int64_t{0}), typeAt(tracer, lanes, 0)))};
  });
  define("aten::ones", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    return {result(tracer, lanes, 0, filled(tracer, inputs[0], constantScalar(int64_t{1}), typeAt(tracer, lanes, 0)))};
  });
  define("aten::full", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    // The fill value is passed on as traced, so it may itself depend on the inputs.
    return {result(tracer, lanes, 0, filled(tracer, inputs[0], inputs[1], typeAt(tracer, lanes, 0)))};
  });
  for (const auto& [name, fill] : {std::pair{"aten::new_zeros", 0}, std::pair{"aten::new_ones", 1}}) {
    define(name, [fill = fill](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      // The sizes are the second input here, because the first is the tensor the method is called
      // on. That tensor supplies defaults such as the dtype, which the examples already reflect.
      return {result(tracer, lanes, 0, filled(tracer, inputs[1], constantScalar(int64_t{fill}), typeAt(tracer, lanes, 0)))};
    });
  }
  define("aten::new_full", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    return {result(tracer, lanes, 0, filled(tracer, inputs[1], inputs[2], typeAt(tracer, lanes, 0)))};
  });
  // The fill of -1 is a marker and not a value: it tells the handler to take the fill from the
  // second input, as full_like does. For the other two names the second input is not a fill value
  // and must not be read as one.
  for (const auto& [name, fill] : {std::pair{"aten::zeros_like", 0}, std::pair{"aten::ones_like", 1}, std::pair{"aten::full_like", -1}}) {
    define(name, [fill = fill](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      const std::string type = typeAt(tracer, lanes, 0);
      const Traced value = fill >= 0 ? constantScalar(int64_t{fill}) : inputs[1];
      // The reference tensor gives only the shape, including sizes known only at run time. The
      // element type follows the value, hence its conversion to the result's type.
      return {result(tracer, lanes, 0,
                     tracer.emit("fill_like", {{"ref_tensor", tracer.var(inputs[0])}, {"value", as(tracer, value, elementOf(type))}},
                                 type))};
    });
  }
  define("aten::arange", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const std::string element = elementOf(type);
    // arange(end, …), arange(start, end, …) or arange(start, end, step, …): the scalars lead.
    std::vector<Traced> bounds;
    for (const auto& input : inputs) {
      if (input.kind != Traced::Kind::scalar || input.ex.at(0).isNone() || !input.ex.at(0).isScalar()) break;
      bounds.push_back(input);
    }
    // The overload with an empty name takes only an end. Capping the count at 1 keeps a dtype,
    // which also arrives as an integer, from being taken for a second bound.
    const std::size_t count = std::min<std::size_t>(bounds.size(), node->schema().overload_name() == "" ? 1 : 3);
    // The meaning of the first scalar depends on the count: in arange(7) it is the end, with start
    // 0 and step 1, while in arange(2, 8) it is the start and 8 the end.
    const Traced start = count >= 2 ? bounds[0] : constantScalar(int64_t{0});
    const Traced end = count >= 2 ? bounds[1] : bounds[0];
    const Traced step = count >= 3 ? bounds[2] : constantScalar(int64_t{1});
    return {result(tracer, lanes, 0,
                   tracer.emit("range_1d", {{"end", as(tracer, end, element)}, {"start", as(tracer, start, element)},
                                            {"step", as(tracer, step, element)}},
                               type))};
  });

  // Copies and broadcasts
  define("aten::clone", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    // The identity gives the copy a var of its own, apart from that of the source.
    return {result(tracer, lanes, 0, tracer.emit("identity", {{"x", tracer.var(inputs[0])}}, typeAt(tracer, lanes, 0)))};
  });
  for (const char* name : {"aten::expand", "aten::expand_as"}) {
    define(name, [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
      const auto lanes = tracer.runLanes(node, inputs);
      const std::string type = typeAt(tracer, lanes, 0);
      // Built with an empty var because only its example, and so its shape, is read; it is never
      // returned.
      const Traced shaped = result(tracer, lanes, 0, "");
      std::string like;
      // No unknown size in the type means the shape is the same for all inputs, so a constant fill
      // can serve as the shape reference. This is tested first, and thus also covers expand_as
      // when its sizes are fixed.
      if (type.find('?') == std::string::npos) {
        like = tracer.emit("fill", {{"shape", tracer.intsConstant(shaped.example().sizes().vec())},
                                    {"value", elementOf(type) == "bool" ? boolConstant(tracer, false)
                                                                        : elementOf(type) == "int32" ? tracer.scalarConstant(int64_t{0})
                                                                                                     : tracer.scalarConstant(0.0)}},
                           type);
      } else if (std::string(node->kind().toUnqualString()) == "expand_as") {
        // The other tensor already has the wanted shape at run time, so its var is the reference.
        // Its element type does not matter, as broadcastTo() uses it only for the shape.
        like = tracer.var(inputs[1]);
      } else {
        // The sizes asked for, -1 keeping the input's own (counted from the right).
        const auto& sizes = *inputs[1].items;
        const int64_t rank = inputs[0].example().dim();
        // New dimensions are added on the left, so position d in the sizes matches input dimension
        // d - offset. Expanding a [3] tensor to (2, -1) gives offset 1, and the -1 at position 1
        // refers to input dimension 0.
        const int64_t offset = static_cast<int64_t>(sizes.size()) - rank;
        Traced shape;
        shape.kind = Traced::Kind::list;
        shape.items = std::make_shared<std::vector<Traced>>();
        for (std::size_t d = 0; d < sizes.size(); ++d) {
          const Traced& size = sizes[d];
          // Only a size without a var is a literal that can be compared with -1; a traced size is
          // passed on as it is.
          if (size.var.empty() && size.ex.at(0).toInt() == -1) {
            Inputs sized{inputs[0], constantScalar(static_cast<int64_t>(d) - offset)};
            // The input's own size is obtained through the handler for aten::size, so a size that
            // varies remains tied to the input. The lookup happens while tracing and throws if
            // that handler has not been registered by then.
            shape.items->push_back(lowerings().at("aten::size")(tracer, node, sized).at(0));
          } else {
            shape.items->push_back(size);
          }
        }
        like = tracer.emit("fill", {{"shape", tracer.intVector(shape)},
                                    {"value", as(tracer, constantScalar(int64_t{0}), elementOf(type))}},
                           type);
      }
      return {result(tracer, lanes, 0, broadcastTo(tracer, inputs[0], like, type))};
    });
  }
  define("aten::repeat", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const auto reps = integers(inputs[1]);
    std::string x = tracer.var(inputs[0]);
    const int64_t rank = inputs[0].example().dim();
    // tile takes one count per existing axis, whereas repeat may name more dimensions than the
    // tensor has. Leading ones make up the difference: a [3] tensor with repeat(2, 2) is first
    // reshaped to [1, 3] and then tiled to [2, 6].
    if (static_cast<int64_t>(reps.size()) > rank) {
      std::vector<int64_t> shape(reps.size() - static_cast<std::size_t>(rank), 1);
      for (const int64_t s : inputs[0].example().sizes()) shape.push_back(s);
      std::vector<at::Tensor> reshaped;
      // The reshaped examples are needed only to work out the MIL type of the intermediate var.
      for (const auto& lane : inputs[0].ex) reshaped.push_back(lane.toTensor().reshape(shape));
      x = tracer.emit("reshape", {{"shape", tracer.intsConstant(shape)}, {"x", x}}, tracer.typeOfLanes(reshaped));
    }
    return {result(tracer, lanes, 0, tracer.emit("tile", {{"reps", tracer.intsConstant(reps)}, {"x", x}}, type))};
  });
  define("aten::masked_fill", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    // select yields `a` where the condition holds and `b` elsewhere, so the fill value goes into
    // `a` and the original tensor into `b`. The fill is converted to the tensor's element type
    // first.
    return {result(tracer, lanes, 0,
                   tracer.emit("select", {{"a", as(tracer, inputs[2], elementOf(type))}, {"b", as(tracer, inputs[0], elementOf(type))},
                                          {"cond", as(tracer, inputs[1], "bool")}},
                               type))};
  });
  define("aten::triu", [](Tracer& tracer, Node* node, Inputs&) -> Results {
    tracer.fail(node, "triu of an input-dependent tensor");
    return {};
  });
  define("aten::cumsum", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const int64_t axis = normalized(integer(inputs[1]), inputs[0].example().dim());
    // Not exclusive means that a position includes its own element: [1, 2, 3] gives [1, 3, 6]. The
    // input is converted to the result type before summing, so booleans are counted as integers.
    return {result(tracer, lanes, 0,
                   tracer.emit("cumsum", {{"axis", tracer.scalarConstant(axis)}, {"exclusive", boolConstant(tracer, false)},
                                          {"reverse", boolConstant(tracer, false)}, {"x", as(tracer, inputs[0], elementOf(type))}},
                               type))};
  });
  define("aten::scatter", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const int64_t axis = normalized(integer(inputs[1]), inputs[0].example().dim());
    const std::string indices = as(tracer, inputs[2], "int32");
    // The source may be a tensor or a single number. The MIL operator wants an update for each
    // index, so a number is spread over a tensor shaped like the indices, in the element type of
    // the data.
    std::string updates = inputs[3].isTensor() ? as(tracer, inputs[3], elementOf(type))
                                               : tracer.emit("fill_like", {{"ref_tensor", indices}, {"value", as(tracer, inputs[3], elementOf(type))}},
                                                             withElement(tracer.typeOf(inputs[2]), elementOf(type)));
    // The update mode overwrites the entries that the indices name and leaves the others as they
    // were, which is what scatter without a reduction does.
    return {result(tracer, lanes, 0,
                   tracer.emit("scatter_along_axis", {{"axis", tracer.scalarConstant(axis)}, {"data", as(tracer, inputs[0], elementOf(type))},
                                                      {"indices", indices}, {"mode", "string(\"update\")"}, {"updates", updates},
                                                      {"validate_indices", boolConstant(tracer, false)}},
                               type))};
  });

  // Writes
  defineWrite("aten::copy_", [](Tracer& tracer, Node*, Inputs& inputs, const std::string& before, const Lanes&) {
    // The source takes on the target's shape and element type, since copy_ changes neither:
    // copying a [4] row of integers into a [2, 4] float tensor writes the converted row twice.
    return broadcastTo(tracer, inputs[1], before, tracer.typeOf(inputs[0]));
  });
  defineWrite("aten::fill_", [](Tracer& tracer, Node*, Inputs& inputs, const std::string& before, const Lanes&) {
    const std::string type = tracer.typeOf(inputs[0]);
    // The old contents serve only as the shape reference; none of their values survive.
    return tracer.emit("fill_like", {{"ref_tensor", before}, {"value", as(tracer, inputs[1], elementOf(type))}}, type);
  });
  defineWrite("aten::zero_", [](Tracer& tracer, Node*, Inputs& inputs, const std::string& before, const Lanes&) {
    const std::string type = tracer.typeOf(inputs[0]);
    return tracer.emit("fill_like", {{"ref_tensor", before}, {"value", as(tracer, constantScalar(int64_t{0}), elementOf(type))}},
                       type);
  });
  defineWrite("aten::masked_fill_", [](Tracer& tracer, Node*, Inputs& inputs, const std::string& before, const Lanes&) {
    const std::string type = tracer.typeOf(inputs[0]);
    // Where the mask is false the old contents must stay, so `b` is the var from before the write.
    return tracer.emit("select", {{"a", as(tracer, inputs[2], elementOf(type))}, {"b", before}, {"cond", as(tracer, inputs[1], "bool")}},
                       type);
  });
  defineWrite("aten::scatter_", [](Tracer& tracer, Node*, Inputs& inputs, const std::string& before, const Lanes&) {
    const std::string type = tracer.typeOf(inputs[0]);
    const int64_t axis = normalized(integer(inputs[1]), inputs[0].example().dim());
    const std::string indices = as(tracer, inputs[2], "int32");
    std::string updates = inputs[3].isTensor() ? as(tracer, inputs[3], elementOf(type))
                                               : tracer.emit("fill_like", {{"ref_tensor", indices}, {"value", as(tracer, inputs[3], elementOf(type))}},
                                                             withElement(tracer.typeOf(inputs[2]), elementOf(type)));
    // Same lowering as the version that returns a new tensor, except that the data is the var from
    // before the write and the result type is the target's own, which a write cannot change.
    return tracer.emit("scatter_along_axis", {{"axis", tracer.scalarConstant(axis)}, {"data", before}, {"indices", indices},
                                              {"mode", "string(\"update\")"}, {"updates", updates},
                                              {"validate_indices", boolConstant(tracer, false)}},
                       type);
  });
  for (const auto& [name, op] : {std::pair{"aten::add_", "add"}, std::pair{"aten::sub_", "sub"}, std::pair{"aten::mul_", "mul"},
                                 std::pair{"aten::div_", "real_div"}}) {
    defineWrite(name, [op = std::string(op)](Tracer& tracer, Node* node, Inputs& inputs, const std::string& before, const Lanes&) {
      const std::string type = tracer.typeOf(inputs[0]);
      // A third input is the alpha that scales the operand of add_ and sub_. A factor of 1 can be
      // ignored, but x.sub_(y, alpha=2) would need an extra multiplication, so it is refused.
      if (inputs.size() > 2 && inputs[2].ex.at(0).toScalar().toDouble() != 1.0) tracer.fail(node, "an alpha other than 1");
      // The operand is brought to the full shape and element type of the target, so a scalar or a
      // smaller tensor works and the result keeps the target's type. The old contents must be `x`,
      // as sub and real_div depend on the order.
      return tracer.emit(op, {{"x", before}, {"y", broadcastTo(tracer, inputs[1], before, type)}}, type);
    });
  }

  define("aten::equal", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    // The shapes are compared in all lanes, because the elementwise comparison below needs tensors
    // of the same shape and could otherwise fail or broadcast.
    for (int lane = 0; lane < kLanes; ++lane) {
      if (inputs[0].example(lane).sizes() != inputs[1].example(lane).sizes()) {
        tracer.fail(node, "equal of tensors whose shapes differ with the inputs");
      }
    }
    // Comparing in the promoted type avoids false matches: for an integer 1 and a float 1.5 the
    // comparison happens in floats, where they differ, while in integers 1.5 would be cut to 1.
    const std::string element =
        milType(c10::promoteTypes(inputs[0].example().scalar_type(), inputs[1].example().scalar_type()));
    const std::string same = tracer.emit("equal", {{"x", as(tracer, inputs[0], element)}, {"y", as(tracer, inputs[1], element)}},
                                         withElement(tracer.typeOf(inputs[0]), "bool"));
    const Traced flags = tracer.tensorResult(inputs[0].ex, same);
    // The flags are reduced as integers, and their minimum is 1 only if no element differs. With
    // no dims and no kept dimensions the result is a scalar, hence the bare types here and in the
    // cast.
    const std::string all = reduce(tracer, "reduce_min", flags, {}, false, "int32", "int32");
    return {result(tracer, lanes, 0, tracer.emit("cast", {{"dtype", "string(\"bool\")"}, {"x", all}}, "bool"))};
  });
  define("aten::tensor", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const Traced& data = inputs[0];
    // A single number gives a tensor without dimensions. The identity gives it a var of the
    // result's type after the conversion.
    if (data.kind == Traced::Kind::scalar) {
      return {result(tracer, lanes, 0, tracer.emit("identity", {{"x", as(tracer, data, elementOf(type))}}, type))};
    }
    if (data.kind != Traced::Kind::list) tracer.fail(node, "a tensor made from nested lists");
    std::vector<std::string> parts;
    for (const auto& item : *data.items) {
      if (item.kind != Traced::Kind::scalar) tracer.fail(node, "a tensor made from nested lists");
      // Each number becomes a tensor of shape [1], and the concat below joins them along axis 0,
      // so three numbers give [3]. Building it from vars keeps numbers that depend on the inputs
      // traced, where one constant would freeze them.
      parts.push_back(tracer.emit("expand_dims", {{"axes", tracer.intsConstant({0})}, {"x", as(tracer, item, elementOf(type))}},
                                  "tensor<" + elementOf(type) + ", [1]>"));
    }
    return {result(tracer, lanes, 0,
                   tracer.emit("concat", {{"axis", tracer.scalarConstant(int64_t{0})}, {"interleave", boolConstant(tracer, false)},
                                          {"values", joined(parts)}},
                               type))};
  });
  define("aten::index", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const auto& indices = *inputs[1].items;
    int64_t axis = -1;
    for (std::size_t d = 0; d < indices.size(); ++d) {
      // The list has an entry per leading dimension, and None stands for a full slice. For x[:,
      // idx] it is [None, idx], so the tensor's position, 1, is the axis to gather along.
      if (isNone(indices[d])) continue;
      if (axis >= 0) tracer.fail(node, "indexing by more than one tensor");
      axis = static_cast<int64_t>(d);
    }
    if (axis < 0) tracer.fail(node, "indexing by no tensor");
    const Traced& index = indices[static_cast<std::size_t>(axis)];
    // A mask selects a number of elements that depends on its values, which gather cannot express,
    // so it is refused.
    if (index.example().scalar_type() == at::kBool) tracer.fail(node, "indexing by a mask");
    // The shape of the indices takes the place of the indexed axis: a [4, 5, 6] tensor indexed on
    // axis 1 by a [2, 3] tensor gives [4, 2, 3, 6].
    return {result(tracer, lanes, 0,
                   tracer.emit("gather", {{"axis", tracer.scalarConstant(axis)}, {"indices", as(tracer, index, "int32")},
                                          {"validate_indices", boolConstant(tracer, false)},
                                          {"x", as(tracer, inputs[0], elementOf(type))}},
                               type))};
  });
  // triu(x, k): the band from diagonal k up; above the main diagonal, x less the band below it.
  define("aten::triu", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const int64_t k = inputs.size() > 1 ? integer(inputs[1]) : 0;
    const std::string x = as(tracer, inputs[0], elementOf(type));
    // In band_part, -1 keeps everything on that side. For k = 0 the lower bound is 0, which keeps
    // the main diagonal and all above it; for k = -1 it is 1, which also keeps one diagonal below.
    if (k <= 0) {
      return {result(tracer, lanes, 0,
                     tracer.emit("band_part", {{"lower", tracer.scalarConstant(-k)}, {"upper", tracer.scalarConstant(int64_t{-1})}, {"x", x}},
                                 type))};
    }
    // For positive k the band cannot start above the main diagonal, so the part to remove is built
    // instead. With k = 2 the upper bound is 1, and `below` holds everything up to and including
    // diagonal 1.
    const std::string below = tracer.emit(
        "band_part", {{"lower", tracer.scalarConstant(int64_t{-1})}, {"upper", tracer.scalarConstant(k - 1)}, {"x", x}}, type);
    return {result(tracer, lanes, 0, tracer.emit("sub", {{"x", x}, {"y", below}}, type))};
  });
  define("aten::chunk", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const int64_t axis = normalized(integer(inputs[2]), inputs[0].example().dim());
    std::vector<int64_t> sizes;
    std::vector<std::string> types;
    // The sizes are read from the pieces the examples produced and not computed from the count,
    // because they may be uneven: 7 elements in 3 chunks give 3, 3 and 1.
    const auto& pieces = lanes[0][0].toTensorList();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::vector<at::Tensor> piece;
      for (const auto& lane : lanes) piece.push_back(lane[0].toTensorList().get(i));
      // The sizes become constants of the split, so the example lanes must agree on them. If they
      // differ, a constant would be right for one input only.
      if (piece[0].size(axis) != piece[1].size(axis)) tracer.fail(node, "chunks whose sizes depend on the inputs");
      sizes.push_back(piece[0].size(axis));
      types.push_back(tracer.typeOfLanes(piece));
    }
    const auto vars = tracer.emitMany("split", {{"axis", tracer.scalarConstant(axis)}, {"split_sizes", tracer.intsConstant(sizes)},
                                                {"x", tracer.var(inputs[0])}},
                                      types);
    // The node has one output, a list, so the pieces are wrapped in a single list value and not
    // returned as separate results. Each piece pairs its own var with its example from each lane,
    // in the order of the split.
    Traced list;
    list.kind = Traced::Kind::list;
    list.items = std::make_shared<std::vector<Traced>>();
    for (std::size_t i = 0; i < vars.size(); ++i) {
      std::vector<c10::IValue> piece;
      for (const auto& lane : lanes) piece.emplace_back(lane[0].toTensorList().get(i));
      list.items->push_back(tracer.tensorResult(piece, vars[i]));
    }
    return {list};
  });
  define("aten::unfold", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const int64_t rank = inputs[0].example().dim();
    const int64_t axis = normalized(integer(inputs[1]), rank);
    // PyTorch puts the window dimension at the very end, and sliding_windows puts it right after
    // the axis it slides along. The two agree only for the last axis: size 4 and stride 3 on [2,
    // 10] give [2, 3, 4].
    if (axis != rank - 1) tracer.fail(node, "unfold along a dimension other than the last");
    return {result(tracer, lanes, 0,
                   tracer.emit("sliding_windows", {{"axis", tracer.scalarConstant(axis)}, {"size", tracer.scalarConstant(integer(inputs[2]))},
                                                   {"stride", tracer.scalarConstant(integer(inputs[3]))}, {"x", tracer.var(inputs[0])}},
                               typeAt(tracer, lanes, 0)))};
  });

  // Recurrent cells: MIL's lstm over one step, its gates ordered input, forget, output, cell.
  define("aten::lstm_cell", [](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const auto lanes = tracer.runLanes(node, inputs);
    const auto& state = *inputs[1].items;
    // PyTorch stacks the gates along dimension 0 as input, forget, cell, output, so the last two
    // blocks are swapped. Both weights and the bias must go through this, or the gates would be
    // computed with each other's parameters.
    auto reorder = [](const at::Tensor& w) {
      const auto gates = w.chunk(4, 0);
      return at::cat({gates[0], gates[1], gates[3], gates[2]}, 0);
    };
    // The weights are rearranged here, on their example values, and emitted as constants, which is
    // right only if they do not depend on the inputs.
    if (tracer.symbolic(inputs[2]) || tracer.symbolic(inputs[3])) tracer.fail(node, "input-dependent lstm weights");
    // MIL's lstm takes one bias where the PyTorch cell has two, for input and state. Both are
    // added inside the same gate sums, so their sum does the same work; an absent one counts as
    // zero. The additions make new tensors and leave the examples untouched.
    at::Tensor bias = at::zeros({inputs[2].example().size(0)});
    if (inputs.size() > 4 && !isNone(inputs[4])) bias = bias + inputs[4].example();
    if (inputs.size() > 5 && !isNone(inputs[5])) bias = bias + inputs[5].example();
    std::vector<at::Tensor> sequence;
    for (const auto& lane : inputs[0].ex) sequence.push_back(lane.toTensor().unsqueeze(0));
    // The operator expects a leading sequence dimension, so a [batch, features] input becomes a
    // sequence of one step, [1, batch, features]. The unsqueezed examples above exist only to give
    // this var its type.
    const std::string x = tracer.emit("expand_dims", {{"axes", tracer.intsConstant({0})}, {"x", as(tracer, inputs[0], "fp32")}},
                                      tracer.typeOfLanes(sequence));
    const std::string h = typeAt(tracer, lanes, 0);
    std::vector<at::Tensor> outputLanes;
    for (const auto& lane : lanes) outputLanes.push_back(lane.at(0).toTensor().unsqueeze(0));
    // The operator returns the output sequence, the last hidden state and the last cell state, so
    // three types are needed even though the first result is not used.
    const auto outputs = tracer.emitMany(
        "lstm",
        {{"activation", "string(\"tanh\")"}, {"bias", tracer.constant(reorder(bias))}, {"cell_activation", "string(\"tanh\")"},
         {"direction", "string(\"forward\")"}, {"initial_c", as(tracer, state[1], "fp32")}, {"initial_h", as(tracer, state[0], "fp32")},
         {"output_sequence", boolConstant(tracer, false)}, {"recurrent_activation", "string(\"sigmoid\")"},
         {"weight_hh", tracer.constant(reorder(inputs[3].example()))}, {"weight_ih", tracer.constant(reorder(inputs[2].example()))},
         {"x", x}},
        {tracer.typeOfLanes(outputLanes), h, typeAt(tracer, lanes, 1)});
    // The cell returns the hidden and cell states without the sequence dimension, which are the
    // operator's second and third results.
    return {result(tracer, lanes, 0, outputs[1]), result(tracer, lanes, 1, outputs[2])};
  });
}

}  // namespace sonmark::testing::conversion
