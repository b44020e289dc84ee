// Elementwise arithmetic, comparisons, logic, activations, softmax and reductions, with numpy
// broadcasting as MIL defines it (rank-0 operands broadcast against anything).
//
// Operands of different element types are converted to one type first, so that the element type
// each expression produces is known here, not left to libtorch's promotion (which lets a tensor
// with dimensions win over a rank-0 one). Integer arithmetic stays integer; functions that only
// make sense on real numbers (exp, softmax, a mean) compute integers in float32, and the output is
// converted to its declared type.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

namespace sonmark::mlprogram {

namespace {

int byteWidth(ElementType type) {
  switch (type) {
    case ElementType::boolean: return 0;
    case ElementType::int8:
    case ElementType::uint8: return 1;
    case ElementType::int16: return 2;
    case ElementType::int32: return 4;
    default: return 8;
  }
}

// The type two operands are computed in.
ElementType commonType(ElementType a, ElementType b) {
  if (a == b) return a;
  if (isFloating(a) || isFloating(b)) {
    return a == ElementType::float64 || b == ElementType::float64 ? ElementType::float64 : ElementType::float32;
  }
  if (a == ElementType::boolean) return b;
  if (b == ElementType::boolean) return a;
  const bool mixedBytes = (a == ElementType::int8 && b == ElementType::uint8) ||
                          (a == ElementType::uint8 && b == ElementType::int8);
  if (mixedBytes) return ElementType::int16;
  return byteWidth(a) >= byteWidth(b) ? a : b;
}

// The type a function of real numbers computes an input of type `type` in.
ElementType realType(ElementType type) { return isFloating(type) ? type : ElementType::float32; }

// The type libtorch's sums, products and cumulative sums give: integers widen to int64.
ElementType accumulatedType(ElementType type) { return isFloating(type) ? type : ElementType::int64; }

std::string boolLiteral(bool value) { return value ? "True" : "False"; }

// An input's tensor in the element type `type`: converted once into a temporary when it differs.
std::string operand(OperationLowering& op, std::string_view name, ElementType type) {
  const std::string tensor = op.tensor(name);
  if (op.input(name).element == type) return tensor;
  const std::string converted = op.temporary();
  op.statement(converted + " = " + tensor + ".to(dtype=" + dtypeCode(type) + ")");
  return converted;
}

// A rank-0 value known at load, as a number literal of the type `type`, for ops with a scalar
// overload: aten then takes its scalar paths (pow by 2, multiply by a constant).
std::optional<std::string> scalarLiteral(OperationLowering& op, std::string_view name, ElementType type) {
  const LoweredValue& value = op.input(name);
  if (!value.constant || value.constant->dim() != 0 || type == ElementType::boolean) return std::nullopt;
  if (isFloating(type)) return scriptFloat(value.constant->to(at::kDouble).item<double>());
  return std::to_string(value.constant->to(at::kLong).item<int64_t>());
}

// An axis of a rank-`rank` input, made non-negative; a scalar has one axis to reduce.
int64_t normalisedAxis(const OperationLowering& op, int64_t axis, int64_t rank) {
  return normalizedAxis(op, axis, std::max<int64_t>(rank, 1));
}

// Binary ops

enum class BinaryResult { common, real, boolean };

// Integer division of the least integer by -1 overflows, and libtorch's integer quotients and
// remainders then stop the process (SIGFPE) instead of wrapping: such divisors are kept from them.
enum class IntegerDivision { none, quotient, remainder };

struct BinaryOperation {
  const char* name;
  const char* function;
  const char* arguments;  // after the operands
  bool scalarOverload;    // the aten op takes a Scalar as its second operand
  BinaryResult result;
  IntegerDivision division = IntegerDivision::none;
};

constexpr BinaryOperation kBinaryOperations[] = {
    {"add", "torch.add", "", true, BinaryResult::common},
    {"sub", "torch.sub", "", true, BinaryResult::common},
    {"mul", "torch.mul", "", true, BinaryResult::common},
    // True division: integers give float32, converted to the declared type when that is integer.
    {"real_div", "torch.div", "", true, BinaryResult::real},
    {"pow", "torch.pow", "", true, BinaryResult::common},
    {"maximum", "torch.maximum", "", false, BinaryResult::common},
    {"minimum", "torch.minimum", "", false, BinaryResult::common},
    // Python's rules, as the PyTorch operators these come from: the quotient rounds toward
    // negative infinity and the remainder takes the divisor's sign.
    {"floor_div", "torch.div", ", rounding_mode=\"floor\"", true, BinaryResult::common, IntegerDivision::quotient},
    {"mod", "torch.remainder", "", true, BinaryResult::common, IntegerDivision::remainder},
    {"equal", "torch.eq", "", true, BinaryResult::boolean},
    {"not_equal", "torch.ne", "", true, BinaryResult::boolean},
    {"greater", "torch.gt", "", true, BinaryResult::boolean},
    {"greater_equal", "torch.ge", "", true, BinaryResult::boolean},
    {"less", "torch.lt", "", true, BinaryResult::boolean},
    {"less_equal", "torch.le", "", true, BinaryResult::boolean},
    {"logical_and", "torch.logical_and", "", false, BinaryResult::boolean},
    {"logical_or", "torch.logical_or", "", false, BinaryResult::boolean},
    {"logical_xor", "torch.logical_xor", "", false, BinaryResult::boolean},
};

void addBinary(OperationTable& table, const BinaryOperation& operation) {
  table[operation.name] = [operation](OperationLowering& op) {
    const ElementType type = commonType(op.input("x").element, op.input("y").element);
    const std::string x = operand(op, "x", type);
    const ElementType produces = operation.result == BinaryResult::boolean ? ElementType::boolean
                                 : operation.result == BinaryResult::real  ? realType(type)
                                                                           : type;
    const auto apply = [&](const std::string& divisor) {
      return std::string(operation.function) + "(" + x + ", " + divisor + operation.arguments + ")";
    };
    const at::Tensor* constant = op.input("y").constant.get();
    const bool mayDivideByMinusOne = operation.division != IntegerDivision::none && !isFloating(type) &&
                                     (constant == nullptr || constant->eq(-1).any().item<bool>());
    if (!mayDivideByMinusOne) {
      std::optional<std::string> y;
      if (operation.scalarOverload) y = scalarLiteral(op, "y", type);
      op.bind(0, apply(y ? *y : operand(op, "y", type)), produces);
      return;
    }
    // x // -1 = -x (wrapping), x mod -1 = 0 = x mod 1.
    const std::string y = operand(op, "y", type);
    const std::string byMinusOne = op.temporary();
    const std::string divisor = op.temporary();
    op.statement(byMinusOne + " = torch.eq(" + y + ", -1)");
    op.statement(divisor + " = torch.masked_fill(" + y + ", " + byMinusOne + ", 1)");
    op.bind(0, operation.division == IntegerDivision::quotient
                   ? "torch.where(" + byMinusOne + ", torch.neg(" + x + "), " + apply(divisor) + ")"
                   : apply(divisor),
            produces);
  };
}

// Unary ops

using Formula = std::function<std::string(OperationLowering& op, const std::string& x)>;

std::string call(const char* function, const std::string& x, const std::string& arguments = "") {
  return std::string(function) + "(" + x + arguments + ")";
}

// A function of real numbers: integer inputs compute in float32.
void addReal(OperationTable& table, const char* name, Formula formula) {
  table[name] = [formula = std::move(formula)](OperationLowering& op) {
    const ElementType type = realType(op.input("x").element);
    op.bind(0, formula(op, operand(op, "x", type)), type);
  };
}

void addReal(OperationTable& table, const char* name, const char* function) {
  addReal(table, name, [function](OperationLowering&, const std::string& x) { return call(function, x); });
}

// A function that keeps its input's element type, integers included.
void addKeepingType(OperationTable& table, const char* name, const char* function) {
  table[name] = [function](OperationLowering& op) {
    op.bind(0, call(function, op.tensor("x")), op.input("x").element);
  };
}

// Rounding: integers are already whole.
void addRounding(OperationTable& table, const char* name, const char* function) {
  table[name] = [function](OperationLowering& op) {
    const ElementType type = op.input("x").element;
    op.bind(0, isFloating(type) ? call(function, op.tensor("x")) : op.tensor("x"), type);
  };
}

// "x + epsilon" with the op's epsilon (or its default).
std::string plusEpsilon(OperationLowering& op, const std::string& x, double fallback) {
  const double epsilon = op.number("epsilon", fallback);
  return epsilon == 0 ? x : "torch.add(" + x + ", " + scriptFloat(epsilon) + ")";
}

std::string parameter(OperationLowering& op, const char* name, std::optional<double> fallback = std::nullopt) {
  return scriptFloat(op.number(name, fallback));
}

void addUnaryOperations(OperationTable& table) {
  for (const auto& [name, function] : std::initializer_list<std::pair<const char*, const char*>>{
           {"sqrt", "torch.sqrt"},   {"exp", "torch.exp"},     {"exp2", "torch.exp2"},       {"sin", "torch.sin"},
           {"cos", "torch.cos"},     {"tan", "torch.tan"},     {"asin", "torch.asin"},       {"acos", "torch.acos"},
           {"atan", "torch.atan"},   {"sinh", "torch.sinh"},   {"cosh", "torch.cosh"},       {"tanh", "torch.tanh"},
           {"sigmoid", "torch.sigmoid"}, {"silu", "torch.silu"}, {"softplus", "torch.softplus"}, {"erf", "torch.erf"}}) {
    addReal(table, name, function);
  }
  for (const auto& [name, function] : std::initializer_list<std::pair<const char*, const char*>>{
           {"abs", "torch.abs"}, {"square", "torch.square"}, {"sign", "torch.sign"}, {"relu", "torch.relu"}}) {
    addKeepingType(table, name, function);
  }
  // torch.round rounds half to even, as MIL's round does.
  addRounding(table, "round", "torch.round");
  addRounding(table, "floor", "torch.floor");
  addRounding(table, "ceil", "torch.ceil");

  addReal(table, "rsqrt", [](OperationLowering& op, const std::string& x) {
    return call("torch.rsqrt", plusEpsilon(op, x, 1e-12));
  });
  addReal(table, "log", [](OperationLowering& op, const std::string& x) {
    return call("torch.log", plusEpsilon(op, x, 1e-45));
  });
  addReal(table, "inverse", [](OperationLowering& op, const std::string& x) {
    return call("torch.reciprocal", plusEpsilon(op, x, 1e-4));
  });
  addReal(table, "softsign", [](OperationLowering&, const std::string& x) {
    return "torch.div(" + x + ", torch.add(torch.abs(" + x + "), 1.0))";
  });
  addReal(table, "sigmoid_hard", [](OperationLowering& op, const std::string& x) {
    return "torch.clamp(torch.add(torch.mul(" + x + ", " + parameter(op, "alpha", 0.2) + "), " +
           parameter(op, "beta", 0.5) + "), 0.0, 1.0)";
  });
  addReal(table, "relu6", [](OperationLowering&, const std::string& x) { return call("torch.hardtanh", x, ", 0.0, 6.0"); });
  addReal(table, "leaky_relu", [](OperationLowering& op, const std::string& x) {
    return call("torch.leaky_relu", x, ", " + parameter(op, "alpha", 0.01));
  });
  addReal(table, "elu", [](OperationLowering& op, const std::string& x) {
    return call("torch.elu", x, ", " + parameter(op, "alpha", 1.0));
  });
  addReal(table, "gelu", [](OperationLowering& op, const std::string& x) {
    const std::string mode = op.text("mode", "EXACT");
    if (mode == "EXACT") return call("torch.gelu", x);
    if (mode == "TANH_APPROXIMATION") return call("torch.gelu", x, ", approximate=\"tanh\"");
    if (mode == "SIGMOID_APPROXIMATION") return "torch.mul(" + x + ", torch.sigmoid(torch.mul(" + x + ", 1.702)))";
    op.fail("the mode '" + mode + "' is not supported");
  });
  addReal(table, "clip", [](OperationLowering& op, const std::string& x) {
    return call("torch.clamp", x, ", " + parameter(op, "alpha") + ", " + parameter(op, "beta"));
  });
  // Below zero alpha·x, and never above beta.
  addReal(table, "clamped_relu", [](OperationLowering& op, const std::string& x) {
    return "torch.clamp_max(torch.leaky_relu(" + x + ", " + parameter(op, "alpha", 0.01) + "), " +
           parameter(op, "beta", 6.0) + ")";
  });
  // x from alpha on, else 0 (torch.threshold would drop x equal to alpha).
  addReal(table, "thresholded_relu", [](OperationLowering& op, const std::string& x) {
    return "torch.where(torch.ge(" + x + ", " + parameter(op, "alpha", 1.0) + "), " + x + ", 0.0)";
  });
  addReal(table, "softmax", [](OperationLowering& op, const std::string& x) {
    const int64_t axis = normalisedAxis(op, op.integer("axis", -1), op.rank("x"));
    return call("torch.softmax", x, ", " + std::to_string(axis));
  });

  table["logical_not"] = [](OperationLowering& op) {
    op.bind(0, call("torch.logical_not", op.tensor("x")), ElementType::boolean);
  };
  table["select"] = [](OperationLowering& op) {
    const ElementType type = commonType(op.input("a").element, op.input("b").element);
    // A condition of numbers holds where it is non-zero.
    const std::string condition = operand(op, "cond", ElementType::boolean);
    op.bind(0, "torch.where(" + condition + ", " + operand(op, "a", type) + ", " + operand(op, "b", type) + ")",
            type);
  };
}

// Reductions

// The axes to reduce, ascending and non-negative: all of them when `axes` is absent.
std::vector<int64_t> reductionAxes(OperationLowering& op) {
  const int64_t rank = op.rank("x");
  std::vector<int64_t> axes;
  if (!op.has("axes")) {
    for (int64_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
    return axes;
  }
  for (const int64_t axis : op.integers("axes")) axes.push_back(normalisedAxis(op, axis, rank));
  // numpy reduces nothing over an empty tuple of axes, libtorch everything over an empty list.
  if (axes.empty()) op.fail("an empty list of axes is not supported");
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) op.fail("the axes name one axis twice");
  return axes;
}

// A reduction by `function(x, axes, keepdim=…)`, after `prepare` (squares, absolute values).
void addReduction(OperationTable& table, const char* name, const char* function, bool real, bool accumulates,
                  const char* prepare = nullptr, const char* finish = nullptr) {
  table[name] = [=](OperationLowering& op) {
    const ElementType input = op.input("x").element;
    const ElementType type = real ? realType(input) : input;
    std::string x = operand(op, "x", type);
    if (prepare != nullptr) x = call(prepare, x);
    std::string reduced = std::string(function) + "(" + x + ", " + scriptIntegers(reductionAxes(op)) +
                          ", keepdim=" + boolLiteral(op.flag("keep_dims", false)) + ")";
    if (finish != nullptr) reduced = call(finish, reduced);
    op.bind(0, reduced, accumulates ? accumulatedType(type) : type);
  };
}

void addReductionOperations(OperationTable& table) {
  addReduction(table, "reduce_sum", "torch.sum", false, true);
  addReduction(table, "reduce_mean", "torch.mean", true, false);
  addReduction(table, "reduce_max", "torch.amax", false, false);
  addReduction(table, "reduce_min", "torch.amin", false, false);
  addReduction(table, "reduce_l1_norm", "torch.sum", false, true, "torch.abs");
  addReduction(table, "reduce_sum_square", "torch.sum", false, true, "torch.square");
  addReduction(table, "reduce_l2_norm", "torch.sum", true, false, "torch.square", "torch.sqrt");
  addReduction(table, "reduce_log_sum", "torch.sum", true, false, nullptr, "torch.log");
  addReduction(table, "reduce_log_sum_exp", "torch.logsumexp", true, false);

  // torch.prod reduces one axis at a time: the highest first, so the lower ones keep their place.
  table["reduce_prod"] = [](OperationLowering& op) {
    const ElementType type = op.input("x").element;
    const bool keep = op.flag("keep_dims", false);
    const auto axes = reductionAxes(op);
    std::string reduced = op.tensor("x");
    if (!keep && static_cast<int64_t>(axes.size()) == op.rank("x")) {
      reduced = call("torch.prod", reduced);
    } else {
      for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
        reduced = call("torch.prod", reduced, ", " + std::to_string(*axis) + ", keepdim=" + boolLiteral(keep));
      }
    }
    op.bind(0, reduced, accumulatedType(type));
  };

  // The index of the first maximum or minimum along one axis.
  for (const auto& [name, function] : std::initializer_list<std::pair<const char*, const char*>>{
           {"reduce_argmax", "torch.argmax"}, {"reduce_argmin", "torch.argmin"}}) {
    table[name] = [function = function](OperationLowering& op) {
      const int64_t axis = normalisedAxis(op, op.integer("axis", -1), op.rank("x"));
      op.bind(0, call(function, op.tensor("x"), ", " + std::to_string(axis) +
                                                    ", keepdim=" + boolLiteral(op.flag("keep_dims", false))),
              ElementType::int64);
    };
  }

  table["cumsum"] = [](OperationLowering& op) {
    const int64_t rank = op.rank("x");
    const int64_t axis = normalisedAxis(op, op.integer("axis", 0), rank);
    const bool reverse = op.flag("reverse", false);
    const std::string flip = ", [" + std::to_string(axis) + "])";
    std::string x = op.tensor("x");
    if (reverse) x = "torch.flip(" + x + flip;
    std::string sum = "torch.cumsum(" + x + ", " + std::to_string(axis) + ")";
    if (op.flag("exclusive", false)) {
      // Shifted one place along the axis: a zero in front, the last sum dropped.
      std::vector<int64_t> pads;
      for (int64_t dimension = rank - 1; dimension >= axis; --dimension) {
        pads.push_back(dimension == axis ? 1 : 0);
        pads.push_back(dimension == axis ? -1 : 0);
      }
      sum = "torch.constant_pad_nd(" + sum + ", " + scriptIntegers(pads) + ", 0)";
    }
    if (reverse) sum = "torch.flip(" + sum + flip;
    op.bind(0, sum, accumulatedType(op.input("x").element));
  };
}

}  // namespace

void addElementwiseOperations(OperationTable& table) {
  for (const auto& operation : kBinaryOperations) addBinary(table, operation);
  addUnaryOperations(table);
  addReductionOperations(table);
}

}  // namespace sonmark::mlprogram
