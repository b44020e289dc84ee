// Constants, casts and the ops that move elements without arithmetic: shapes, slices, gathers,
// scatters, concatenation, padding, sorting and filling. Shapes the program declares become
// literals; shapes it computes at run time (flexible inputs drive shape, gather, concat, reshape
// chains on int32) stay tensors and are read into lists where an op needs sizes.

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

namespace sonmark::mlprogram {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// A number as the generated source writes it for a tensor of `element`.
std::string numberLiteral(double value, ElementType element) {
  if (element == ElementType::boolean) return value != 0 ? "True" : "False";
  if (!isFloating(element)) return std::to_string(static_cast<int64_t>(value));
  return scriptFloat(value);
}

int64_t axisOf(const OperationLowering& op, int64_t axis, int64_t rank, const std::string& name = "axis") {
  return normalizedAxis(op, axis, rank, name);
}

// Distinct axes of `name`, each counted from the end when negative.
std::vector<int64_t> axesOf(const OperationLowering& op, const std::string& name, std::vector<int64_t> axes,
                            int64_t rank) {
  std::set<int64_t> seen;
  for (auto& axis : axes) {
    axis = axisOf(op, axis, rank, name);
    if (!seen.insert(axis).second) op.fail(name + " names the axis " + std::to_string(axis) + " twice");
  }
  return axes;
}

// An integer known at load, or an expression of the generated source that computes it.
struct Integer {
  std::optional<int64_t> value;
  std::string code;

  std::string text() const { return value ? std::to_string(*value) : code; }
};

Integer known(int64_t value) { return {value, {}}; }
Integer computed(const std::string& code) { return {std::nullopt, "(" + code + ")"}; }

Integer sizeOf(const LoweredValue& value, const std::string& expression, int64_t dimension) {
  const auto& shape = value.type.shape;
  if (dimension < static_cast<int64_t>(shape.size()) && shape[dimension].size) return known(*shape[dimension].size);
  return computed(expression + ".size(" + std::to_string(dimension) + ")");
}

// An index counted from the end when negative, as Python counts.
Integer fromEnd(const Integer& index, const Integer& size) {
  if (index.value && *index.value >= 0) return index;
  if (index.value && size.value) return known(*index.value + *size.value);
  if (index.value) return computed(size.text() + " - " + std::to_string(-*index.value));
  return computed(index.text() + " + " + size.text() + " if " + index.text() + " < 0 else " + index.text());
}

Integer smaller(const Integer& a, const Integer& b) {
  if (a.value && b.value) return known(std::min(*a.value, *b.value));
  return computed("min(" + a.text() + ", " + b.text() + ")");
}

Integer minus(const Integer& a, const Integer& b) {
  if (a.value && b.value) return known(*a.value - *b.value);
  return computed(a.text() + " - " + b.text());
}

void requireIntegral(const OperationLowering& op, const std::string& input) {
  const ElementType element = op.input(input).element;
  if (isFloating(element) || element == ElementType::boolean) op.fail("'" + input + "' must hold integers");
}

// The output's shape: a literal when the program declares it, else what `runTime` writes.
template <typename Make>
std::string outputShape(const OperationLowering& op, const Make& runTime) {
  if (const auto shape = op.outputType().fixedShape()) return scriptIntegers(*shape);
  return runTime();
}

std::string declaredShape(const OperationLowering& op) {
  return outputShape(op, [&]() -> std::string { op.fail("its output's shape must be known at load"); });
}

// An op that only reshapes a value known at load is folded there.
bool foldReshape(OperationLowering& op) {
  const auto& x = op.input("x");
  const auto shape = op.outputType().fixedShape();
  if (!x.constant || !shape) return false;
  const int64_t count = coreml::elementCount(*shape).value_or(-1);
  if (count != x.constant->numel()) {
    op.fail("its output " + coreml::typeDescription(op.outputType()) + " holds " + std::to_string(count) +
            " elements, but x holds " + std::to_string(x.constant->numel()));
  }
  op.bindConstant(0, x.constant->reshape(*shape));
  return true;
}

// The values of a variadic input as a list of the generated source; all of one element type.
std::string tensorList(const OperationLowering& op, const std::string& input, ElementType& element) {
  const auto values = op.inputs(input);
  if (values.empty()) op.fail("'" + input + "' holds no values");
  std::vector<std::string> parts;
  element = values.front()->element;
  for (const auto* value : values) {
    if (value->element != element) op.fail("the values of '" + input + "' differ in element type");
    parts.push_back(op.tensor(*value, input));
  }
  return "[" + joined(parts) + "]";
}

[[noreturn]] void outOfRange(const OperationLowering& op, const std::string& input, int64_t size) {
  op.fail("'" + input + "' holds an index outside -" + std::to_string(size) + " ..< " + std::to_string(size));
}

// Indices of the input `input` with the negative ones counted back from `size`, as int64
// (what libtorch's gathers and scatters take). Indices known at load are checked there.
std::string wrappedIndices(OperationLowering& op, const std::string& input, const Integer& size) {
  requireIntegral(op, input);
  const auto& indices = op.input(input);
  if (indices.constant && size.value) {
    at::Tensor values = indices.constant->to(at::kLong);
    values = at::where(values < 0, values + *size.value, values);
    if (values.numel() > 0 && (values.min().item<int64_t>() < 0 || values.max().item<int64_t>() >= *size.value)) {
      outOfRange(op, input, *size.value);
    }
    return op.constantExpression(values);
  }
  const std::string raw = op.tensor(input);
  const std::string name = op.temporary();
  std::string code = "torch.where(" + raw + " < 0, " + raw + " + " + size.text() + ", " + raw + ")";
  if (indices.element != ElementType::int64) code += ".to(dtype=4)";
  op.statement(name + " = " + code);
  return name;
}

// Casts, constants and reshapes

void lowerCast(OperationLowering& op) {
  const std::string dtype = op.text("dtype");
  const auto type = coreml::dataTypeFromName(dtype);
  if (!type || *type == coreml::DataType::string) op.fail("dtype '" + dtype + "' is no element type");
  if (computedType(*type) != op.outputElement()) {
    op.fail("dtype '" + dtype + "' differs from its output's element type " +
            coreml::dataTypeName(op.outputType().dataType));
  }
  // Floats become integers truncated toward zero and booleans as != 0, as .to() converts.
  const auto& x = op.input("x");
  if (x.constant) {
    op.bindConstant(0, *x.constant);
  } else {
    op.bind(0, op.tensor("x"), x.element);
  }
}

void lowerReshape(OperationLowering& op) {
  if (foldReshape(op)) return;
  const auto& x = op.input("x");
  const std::string xs = op.tensor("x");
  std::string shape;
  if (op.outputType().fixedShape()) {
    shape = declaredShape(op);
  } else if (op.isConstant("shape")) {
    const auto values = op.integers("shape");
    const int64_t rank = op.rank("x");
    std::vector<std::string> sizes;
    int inferred = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] < -1) op.fail("shape holds the size " + std::to_string(values[i]));
      if (values[i] == -1 && ++inferred > 1) op.fail("shape holds more than one -1");
      if (values[i] == 0) {
        // 0 keeps the input's size, which only a shape of the input's rank can name.
        if (static_cast<int64_t>(values.size()) != rank) op.fail("shape holds a 0 but not the input's rank");
        sizes.push_back(sizeOf(x, xs, static_cast<int64_t>(i)).text());
      } else {
        sizes.push_back(std::to_string(values[i]));
      }
    }
    shape = "[" + joined(sizes) + "]";
  } else {
    shape = op.integerList("shape");
  }
  op.bind(0, "torch.reshape(" + xs + ", " + shape + ")", x.element);
}

void lowerExpandDims(OperationLowering& op) {
  if (foldReshape(op)) return;
  const int64_t rank = op.rank("x");
  const auto given = op.integers("axes");
  auto axes = axesOf(op, "axes", given, rank + static_cast<int64_t>(given.size()));
  std::sort(axes.begin(), axes.end());
  std::string code = op.tensor("x");
  for (const int64_t axis : axes) code += ".unsqueeze(" + std::to_string(axis) + ")";
  op.bind(0, code, op.input("x").element);
}

void lowerSqueeze(OperationLowering& op) {
  if (foldReshape(op)) return;
  const auto& x = op.input("x");
  const int64_t rank = op.rank("x");
  std::vector<int64_t> axes;
  if (op.has("axes")) {
    axes = axesOf(op, "axes", op.integers("axes"), rank);
    for (const int64_t axis : axes) {
      if (x.type.shape[axis].size && *x.type.shape[axis].size != 1) {
        op.fail("axis " + std::to_string(axis) + " has size " + std::to_string(*x.type.shape[axis].size) + ", not 1");
      }
    }
  } else {
    // Without axes, the sizes the program knows to be 1; a size known only at run time stays.
    for (int64_t axis = 0; axis < rank; ++axis) {
      if (x.type.shape[axis].size == 1) axes.push_back(axis);
    }
  }
  if (rank - static_cast<int64_t>(axes.size()) != static_cast<int64_t>(op.outputType().shape.size())) {
    op.fail("it squeezes to rank " + std::to_string(rank - static_cast<int64_t>(axes.size())) +
            " but its output has rank " + std::to_string(op.outputType().shape.size()));
  }
  std::sort(axes.rbegin(), axes.rend());
  std::string code = op.tensor("x");
  for (const int64_t axis : axes) code += ".squeeze(" + std::to_string(axis) + ")";
  op.bind(0, code, x.element);
}

void lowerFlatten2d(OperationLowering& op) {
  if (foldReshape(op)) return;
  const int64_t rank = op.rank("x");
  int64_t axis = op.integer("axis", 1);
  if (axis < -rank || axis > rank) {
    op.fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  }
  if (axis < 0) axis += rank;
  const std::string xs = op.tensor("x");
  std::string code;
  if (axis == 0) {
    code = "torch.reshape(" + xs + ", [1, -1])";
  } else if (axis == rank) {
    code = "torch.reshape(" + xs + ", [-1, 1])";
  } else {
    code = xs + ".flatten(" + std::to_string(axis) + ", -1).flatten(0, " + std::to_string(axis - 1) + ")";
  }
  op.bind(0, code, op.input("x").element);
}

void lowerShape(OperationLowering& op) {
  const auto& x = op.input("x");
  if (const auto shape = x.constant ? std::optional(x.constant->sizes().vec()) : x.type.fixedShape()) {
    op.bindConstant(0, torch::tensor(at::ArrayRef<int64_t>(*shape), at::kLong).to(at::kInt));
    return;
  }
  op.bind(0, "torch.tensor(" + op.tensor("x") + ".size(), dtype=3)", ElementType::int32);
}

// Joining and splitting

void lowerConcat(OperationLowering& op) {
  const auto values = op.inputs("values");
  if (values.empty()) op.fail("'values' holds no values");
  // Scalars (converters emit them for shape arithmetic) count as one element each along axis 0,
  // beside each other or beside vectors; the result is a vector.
  int64_t rank = 0;
  bool scalars = false;
  for (const auto* value : values) {
    const auto valueRank = static_cast<int64_t>(value->type.shape.size());
    scalars = scalars || valueRank == 0;
    rank = std::max(rank, valueRank);
  }
  if (scalars && rank > 1) op.fail("scalars can only be concatenated with scalars or vectors");
  for (const auto* value : values) {
    if (!scalars && static_cast<int64_t>(value->type.shape.size()) != rank) {
      op.fail("the values of 'values' differ in rank");
    }
  }
  const int64_t axis = axisOf(op, op.integer("axis"), std::max<int64_t>(rank, 1));
  const bool interleave = op.flag("interleave", false);
  if (scalars && interleave && values.size() > 1) op.fail("scalars cannot be interleaved");
  if (!interleave && std::all_of(values.begin(), values.end(), [](const auto* value) { return value->constant; })) {
    std::vector<at::Tensor> tensors;
    for (const auto* value : values) tensors.push_back(scalars ? value->constant->reshape({-1}) : *value->constant);
    op.bindConstant(0, at::cat(tensors, axis));
    return;
  }
  ElementType element = ElementType::float32;
  if (scalars) {
    std::vector<std::string> parts;
    element = values.front()->element;
    for (const auto* value : values) {
      if (value->element != element) op.fail("the values of 'values' differ in element type");
      parts.push_back(op.tensor(*value, "values") + ".reshape([-1])");
    }
    op.bind(0, "torch.cat([" + joined(parts) + "], dim=0)", element);
    return;
  }
  const std::string list = tensorList(op, "values", element);
  if (!interleave) {
    op.bind(0, "torch.cat(" + list + ", dim=" + std::to_string(axis) + ")", element);
    return;
  }
  // Interleaved: the inputs' slices along the axis alternate, one from each in turn.
  op.bind(0,
          "torch.stack(" + list + ", dim=" + std::to_string(axis + 1) + ").flatten(" + std::to_string(axis) + ", " +
              std::to_string(axis + 1) + ")",
          element);
}

void lowerStack(OperationLowering& op) {
  const auto values = op.inputs("values");
  if (values.empty()) op.fail("'values' holds no values");
  const int64_t rank = static_cast<int64_t>(values.front()->type.shape.size());
  const int64_t axis = axisOf(op, op.integer("axis"), rank + 1);
  ElementType element = ElementType::float32;
  const std::string list = tensorList(op, "values", element);
  op.bind(0, "torch.stack(" + list + ", dim=" + std::to_string(axis) + ")", element);
}

void lowerSplit(OperationLowering& op) {
  const auto& x = op.input("x");
  const std::string xs = op.tensor("x");
  const int64_t axis = axisOf(op, op.integer("axis"), op.rank("x"));
  const auto count = static_cast<int64_t>(op.outputCount());
  const Integer size = sizeOf(x, xs, axis);
  std::string call;
  if (op.has("split_sizes")) {
    if (op.isConstant("split_sizes")) {
      const auto sizes = op.integers("split_sizes");
      if (static_cast<int64_t>(sizes.size()) != count) op.fail("split_sizes does not give one size per output");
      int64_t total = 0;
      for (const int64_t part : sizes) {
        if (part < 0) op.fail("split_sizes holds the size " + std::to_string(part));
        total += part;
      }
      if (size.value && total != *size.value) {
        op.fail("split_sizes add up to " + std::to_string(total) + ", not to the size " + std::to_string(*size.value));
      }
    }
    call = "torch.split_with_sizes(" + xs + ", split_sizes=" + op.integerList("split_sizes") +
           ", dim=" + std::to_string(axis) + ")";
  } else {
    const int64_t parts = op.integer("num_splits");
    if (parts != count) {
      op.fail("num_splits is " + std::to_string(parts) + " for " + std::to_string(count) + " outputs");
    }
    if (size.value && (parts <= 0 || *size.value % parts != 0)) {
      op.fail("num_splits " + std::to_string(parts) + " does not divide the size " + std::to_string(*size.value));
    }
    call = "torch.tensor_split(" + xs + ", sections=" + std::to_string(parts) + ", dim=" + std::to_string(axis) + ")";
  }
  const std::string pieces = op.temporary();
  op.statement(pieces + " = " + call);
  for (int64_t i = 0; i < count; ++i) op.bind(i, pieces + "[" + std::to_string(i) + "]", x.element);
}

void lowerTile(OperationLowering& op) {
  const int64_t rank = op.rank("x");
  std::string reps;
  // A count below 1 keeps its dimension: converted models compute counts at run time (as
  // shape ratios of expand(-1)) that come out as 0 or -1 there.
  if (op.isConstant("reps")) {
    auto counts = op.integers("reps");
    if (static_cast<int64_t>(counts.size()) != rank) op.fail("reps does not give one count per dimension");
    for (auto& value : counts) value = std::max<int64_t>(value, 1);
    reps = scriptIntegers(counts);
  } else {
    reps = op.temporary();
    op.statement(reps + ": List[int] = torch.clamp(" + op.tensor("reps") + ", min=1).to(dtype=4).tolist()");
  }
  op.bind(0, op.tensor("x") + ".repeat(" + reps + ")", op.input("x").element);
}

void lowerPad(OperationLowering& op) {
  const auto& x = op.input("x");
  const int64_t rank = op.rank("x");
  const std::string mode = op.text("mode", "constant");
  if (mode != "constant" && mode != "reflect" && mode != "replicate") op.fail("mode '" + mode + "' is not supported");
  const auto& padShape = op.input("pad").type.shape;
  if (padShape.size() != 1 || !padShape[0].size || *padShape[0].size % 2 != 0 || *padShape[0].size / 2 > rank) {
    op.fail("pad must hold two sizes for each of at most " + std::to_string(rank) + " dimensions");
  }
  int64_t padded = *padShape[0].size / 2;
  // libtorch lists the pads from the last dimension back; the program from the first padded one.
  std::string pads;
  if (op.isConstant("pad")) {
    auto values = op.integers("pad");
    if (std::any_of(values.begin(), values.end(), [](int64_t value) { return value < 0; })) {
      op.fail("pad holds a negative size");
    }
    while (padded > 0 && values[0] == 0 && values[1] == 0) {
      values.erase(values.begin(), values.begin() + 2);
      --padded;
    }
    std::vector<int64_t> reversed;
    for (int64_t d = padded - 1; d >= 0; --d) {
      reversed.push_back(values[2 * d]);
      reversed.push_back(values[2 * d + 1]);
    }
    pads = scriptIntegers(reversed);
  } else {
    pads = op.temporary();
    op.statement(pads + ": List[int] = torch.flip(" + op.tensor("pad") +
                 ".reshape([-1, 2]), dims=[0]).reshape([-1]).to(dtype=4).tolist()");
  }
  const std::string xs = op.tensor("x");
  if (padded == 0) {
    op.bind(0, xs, x.element);
    return;
  }
  if (mode == "constant") {
    op.bind(0,
            "torch.constant_pad_nd(" + xs + ", pad=" + pads +
                ", value=" + numberLiteral(op.number("constant_val", 0), x.element) + ")",
            x.element);
    return;
  }
  // libtorch pads by reflection or replication the last one to three dimensions of a tensor
  // with one more in front: the dimensions before the padded ones become that one.
  if (padded > 3) op.fail("mode '" + mode + "' pads at most the last three dimensions");
  const int64_t leading = rank - padded;
  const std::string call = "torch.pad(%, pad=" + pads + ", mode=\"" + mode + "\")";
  const auto with = [&](const std::string& input) {
    std::string text = call;
    text.replace(text.find('%'), 1, input);
    return text;
  };
  if (leading == 1) {
    op.bind(0, with(xs), x.element);
  } else if (leading == 0) {
    op.bind(0, with(xs + ".unsqueeze(0)") + ".squeeze(0)", x.element);
  } else {
    const std::string flat = op.temporary();
    op.statement(flat + " = " + with(xs + ".flatten(0, " + std::to_string(leading - 1) + ")"));
    const std::string shape =
        outputShape(op, [&] { return xs + ".size()[:" + std::to_string(leading) + "] + " + flat + ".size()[1:]"; });
    op.bind(0, flat + ".reshape(" + shape + ")", x.element);
  }
}

// Slices

// begin, end, stride and the masks of slice_by_index and slice_update, one entry per dimension.
struct SliceParameters {
  std::vector<Integer> begin;
  std::vector<Integer> end;
  std::vector<int64_t> stride;
  std::vector<int64_t> beginMask;
  std::vector<int64_t> endMask;
  std::vector<int64_t> squeezeMask;
};

std::vector<Integer> boundsOf(OperationLowering& op, const std::string& name, int64_t rank) {
  std::vector<Integer> bounds;
  if (op.isConstant(name)) {
    for (const int64_t value : op.integers(name)) bounds.push_back(known(value));
  } else if (const auto elements = op.concatenatedElements(name); static_cast<int64_t>(elements.size()) == rank) {
    // Each bound from its own element: those known at load need no reading at run time.
    for (const LoweredValue* element : elements) {
      if (element->constant) {
        bounds.push_back(known(element->constant->item<int64_t>()));
        continue;
      }
      const std::string bound = op.temporary();
      op.statement(bound + " = int(" + op.tensor(*element, name) + ")");
      bounds.push_back({std::nullopt, bound});
    }
  } else {
    const auto& shape = op.input(name).type.shape;
    if (shape.size() != 1 || !shape[0].size) op.fail("'" + name + "' must have a size known at load");
    const std::string list = op.integerList(name);
    for (int64_t i = 0; i < *shape[0].size; ++i) bounds.push_back({std::nullopt, list + "[" + std::to_string(i) + "]"});
  }
  if (static_cast<int64_t>(bounds.size()) != rank) op.fail("'" + name + "' does not give one index per dimension");
  return bounds;
}

std::vector<int64_t> masksOf(const OperationLowering& op, const std::string& name, int64_t rank, int64_t fallback) {
  auto values = op.integers(name, std::vector<int64_t>(rank, fallback));
  if (static_cast<int64_t>(values.size()) != rank) op.fail("'" + name + "' does not give one entry per dimension");
  return values;
}

SliceParameters sliceParameters(OperationLowering& op, int64_t rank) {
  SliceParameters slice;
  slice.begin = boundsOf(op, "begin", rank);
  slice.end = boundsOf(op, "end", rank);
  slice.stride = masksOf(op, "stride", rank, 1);
  slice.beginMask = masksOf(op, "begin_mask", rank, 0);
  slice.endMask = masksOf(op, "end_mask", rank, 0);
  slice.squeezeMask = masksOf(op, "squeeze_mask", rank, 0);
  for (const int64_t step : slice.stride) {
    if (step == 0) op.fail("stride holds a 0");
  }
  return slice;
}

// The slicing as a chain of libtorch calls on `x`, numpy's semantics: negative indices count
// from the end, bounds clamp, a mask takes the whole dimension in the stride's direction, and a
// squeezed dimension keeps the element at begin. `view` keeps the result a view of `x` (for
// writing into it), which a negative stride cannot be.
std::string slicing(const OperationLowering& op, const LoweredValue& value, const std::string& x,
                    const SliceParameters& slice, bool view) {
  const auto rank = static_cast<int64_t>(slice.begin.size());
  std::string code = x;
  for (int64_t d = 0; d < rank; ++d) {
    if (slice.squeezeMask[d]) continue;
    const int64_t step = slice.stride[d];
    const Integer size = sizeOf(value, x, d);
    const std::string dim = std::to_string(d);
    if (step > 0) {
      const bool fromStart = slice.beginMask[d] || slice.begin[d].value == 0;
      const bool toEnd = slice.endMask[d] || (slice.end[d].value && size.value && *slice.end[d].value >= *size.value);
      if (fromStart && toEnd && step == 1) continue;
      code += ".slice(dim=" + dim;
      if (!fromStart) code += ", start=" + slice.begin[d].text();
      if (!toEnd) code += ", end=" + slice.end[d].text();
      code += ", step=" + std::to_string(step) + ")";
      continue;
    }
    if (view) op.fail("a negative stride is not supported");
    // Reversed, index i becomes size - 1 - i: the slice runs forward over the flipped dimension.
    const Integer last = minus(size, known(1));
    code += ".flip([" + dim + "]).slice(dim=" + dim;
    if (!slice.beginMask[d]) code += ", start=" + minus(last, smaller(fromEnd(slice.begin[d], size), last)).text();
    if (!slice.endMask[d]) code += ", end=" + minus(last, smaller(fromEnd(slice.end[d], size), last)).text();
    code += ", step=" + std::to_string(-step) + ")";
  }
  for (int64_t d = rank - 1; d >= 0; --d) {
    if (!slice.squeezeMask[d]) continue;
    const std::string index = slice.beginMask[d] ? (slice.stride[d] > 0 ? "0" : "-1") : slice.begin[d].text();
    code += ".select(" + std::to_string(d) + ", " + index + ")";
  }
  return code;
}

void lowerSliceByIndex(OperationLowering& op) {
  const auto& x = op.input("x");
  const auto slice = sliceParameters(op, op.rank("x"));
  op.bind(0, slicing(op, x, op.tensor("x"), slice, false), x.element);
}

void lowerSliceUpdate(OperationLowering& op) {
  const auto& x = op.input("x");
  const auto slice = sliceParameters(op, op.rank("x"));
  // Out of place, so the program's x stays as it was, unless x is a tensor of the program's own
  // that nothing reads after this: the updates of a cache chained in one call then copy it once.
  // The caller's state buffer, or an input that only these updates lead to an output, is written
  // only once the call has succeeded, by the model.
  std::string out = op.tensor("x");
  if (!op.ownsSoleUse("x")) {
    out = op.temporary();
    op.statement(out + " = " + op.tensor("x") + ".clone()");
  }
  const std::string region = slicing(op, x, out, slice, true);
  if (op.holdsCallerBuffer("x")) {
    op.writeLater("x", 0, region, op.tensor("update"));
  } else {
    op.statement(region + ".copy_(" + op.tensor("update") + ")");
  }
  op.bind(0, out, x.element);
  op.own(0);
}

void lowerSliceBySize(OperationLowering& op) {
  const auto& x = op.input("x");
  const int64_t rank = op.rank("x");
  const auto begin = boundsOf(op, "begin", rank);
  const auto sizes = op.integers("size");
  if (static_cast<int64_t>(sizes.size()) != rank) op.fail("'size' does not give one size per dimension");
  std::string code = op.tensor("x");
  for (int64_t d = 0; d < rank; ++d) {
    if (sizes[d] < -1) op.fail("'size' holds the size " + std::to_string(sizes[d]));
    if (sizes[d] == -1 && begin[d].value == 0) continue;
    code += ".slice(dim=" + std::to_string(d) + ", start=" + begin[d].text();
    if (sizes[d] != -1) {
      const Integer end = begin[d].value ? known(*begin[d].value + sizes[d])
                                         : computed(begin[d].text() + " + " + std::to_string(sizes[d]));
      code += ", end=" + end.text();
    }
    code += ")";
  }
  op.bind(0, code, x.element);
}

// Gathers

void lowerGather(OperationLowering& op) {
  const auto& x = op.input("x");
  const auto& indices = op.input("indices");
  const int64_t rank = op.rank("x");
  const int64_t indexRank = op.rank("indices");
  const int64_t axis = axisOf(op, op.integer("axis", 0), rank);
  const int64_t batch = op.integer("batch_dims", 0);
  if (batch < 0 || batch > indexRank || batch > axis) {
    op.fail("batch_dims " + std::to_string(batch) + " must lie within the indices' rank and the axis");
  }
  const std::string xs = op.tensor("x");
  const Integer size = sizeOf(x, xs, axis);
  const std::string ax = std::to_string(axis);
  if (batch == 0 && indexRank == 0 && indices.constant) {
    // One index known at load: select counts a negative one from the end and checks bounds.
    requireIntegral(op, "indices");
    const auto at = indices.constant->item<int64_t>();
    if (size.value && (at < -*size.value || at >= *size.value)) outOfRange(op, "indices", *size.value);
    op.bind(0, xs + ".select(" + ax + ", " + std::to_string(at) + ")", x.element);
    return;
  }
  const std::string index = wrappedIndices(op, "indices", size);
  const std::string shape = outputShape(op, [&] {
    return xs + ".size()[:" + ax + "] + " + op.tensor("indices") + ".size()[" + std::to_string(batch) + ":] + " + xs +
           ".size()[" + std::to_string(axis + 1) + ":]";
  });
  if (batch == 0) {
    if (axis == 0 && rank == 2) {
      op.bind(0, "torch.embedding(" + xs + ", " + index + ")", x.element);
    } else if (indexRank == 1) {
      op.bind(0, "torch.index_select(" + xs + ", dim=" + ax + ", index=" + index + ")", x.element);
    } else {
      op.bind(
          0, "torch.index_select(" + xs + ", dim=" + ax + ", index=" + index + ".reshape([-1])).reshape(" + shape + ")",
          x.element);
    }
    return;
  }
  // Per batch: x as [batch, before, axis, after] and the indices as [batch, n], gathered along
  // the axis with the indices spread over the dimensions around it.
  const auto flattened = [](std::string code, int64_t from, int64_t count) {
    if (count == 0) return code + ".unsqueeze(" + std::to_string(from) + ")";
    if (count > 1) return code + ".flatten(" + std::to_string(from) + ", " + std::to_string(from + count - 1) + ")";
    return code;
  };
  const std::string x4 = op.temporary();
  const std::string i2 = op.temporary();
  std::string xb = flattened(xs, 0, batch);
  xb = flattened(xb, 1, axis - batch);
  op.statement(x4 + " = " + flattened(xb, 3, rank - axis - 1));
  op.statement(i2 + " = " + flattened(flattened(index, 0, batch), 1, indexRank - batch));
  const std::string spread = i2 + ".unsqueeze(1).unsqueeze(3).expand([" + x4 + ".size(0), " + x4 + ".size(1), " + i2 +
                             ".size(1), " + x4 + ".size(3)])";
  op.bind(0, "torch.gather(" + x4 + ", 2, " + spread + ").reshape(" + shape + ")", x.element);
}

void lowerGatherAlongAxis(OperationLowering& op) {
  const auto& x = op.input("x");
  const int64_t rank = op.rank("x");
  if (op.rank("indices") != rank) op.fail("indices must have the rank of x");
  const int64_t axis = axisOf(op, op.integer("axis", 0), rank);
  const std::string xs = op.tensor("x");
  const std::string index = wrappedIndices(op, "indices", sizeOf(x, xs, axis));
  op.bind(0, "torch.gather(" + xs + ", " + std::to_string(axis) + ", " + index + ")", x.element);
}

// The components of gather_nd's and scatter_nd's indices (their last dimension) as int64
// tensors, for advanced indexing, which counts negative indices from the end and checks bounds.
std::vector<std::string> indexComponents(OperationLowering& op, int64_t rank, int64_t batch) {
  requireIntegral(op, "indices");
  const auto& indices = op.input("indices");
  const int64_t indexRank = op.rank("indices");
  if (indexRank < 1 || !indices.type.shape.back().size) op.fail("the last dimension of indices must be known at load");
  const int64_t depth = *indices.type.shape.back().size;
  if (batch < 0 || batch >= indexRank) op.fail("batch_dims " + std::to_string(batch) + " is out of range");
  if (depth < 1 || batch + depth > rank) op.fail("indices of depth " + std::to_string(depth) + " do not fit x");
  std::string all = op.tensor("indices");
  if (indices.element != ElementType::int64) all += ".to(dtype=4)";
  const std::string name = op.temporary();
  op.statement(name + " = " + all);
  std::vector<std::string> components;
  for (int64_t k = 0; k < depth; ++k) components.push_back(name + ".select(-1, " + std::to_string(k) + ")");
  return components;
}

void lowerGatherNd(OperationLowering& op) {
  const auto& x = op.input("x");
  const int64_t rank = op.rank("x");
  const int64_t batch = op.integer("batch_dims", 0);
  auto components = indexComponents(op, rank, batch);
  const std::string xs = op.tensor("x");
  if (batch == 0) {
    op.bind(0, xs + "[" + joined(components) + "]", x.element);
    return;
  }
  // Each batch reads its own x: the batch dimensions index along with the components.
  const int64_t indexRank = op.rank("indices");
  const std::string flat = op.temporary();
  op.statement(flat + " = " + (batch > 1 ? xs + ".flatten(0, " + std::to_string(batch - 1) + ")" : xs));
  for (auto& component : components) {
    if (batch > 1) component += ".flatten(0, " + std::to_string(batch - 1) + ")";
  }
  std::vector<int64_t> spread(indexRank - batch, 1);
  spread[0] = -1;
  components.insert(components.begin(),
                    "torch.arange(end=" + flat + ".size(0)).reshape(" + scriptIntegers(spread) + ")");
  std::string code = flat + "[" + joined(components) + "]";
  if (batch > 1) {
    const int64_t depth = *op.input("indices").type.shape.back().size;
    code += ".reshape(" +
            outputShape(op,
                        [&] {
                          return xs + ".size()[:" + std::to_string(batch) + "] + " + op.tensor("indices") + ".size()[" +
                                 std::to_string(batch) + ":-1] + " + xs + ".size()[" + std::to_string(batch + depth) +
                                 ":]";
                        }) +
            ")";
  }
  op.bind(0, code, x.element);
}

// Scatters

// The call of a scatter that combines as `mode` says, from libtorch's family of functions that
// copy, add or reduce (mul, max, min, and div as a product of reciprocals); `head` opens the
// arguments before the updates.
struct ScatterFunctions {
  const char* copy;
  const char* add;
  const char* reduce;
};

std::string scatterCall(const OperationLowering& op, const ScatterFunctions& functions, const std::string& mode,
                        ElementType element, const std::string& head, std::string updates) {
  if (mode == "update") return std::string("torch.") + functions.copy + head + updates + ")";
  if (mode == "add") return std::string("torch.") + functions.add + head + updates + ")";
  if (mode == "sub") return std::string("torch.") + functions.add + head + "torch.neg(" + updates + "))";
  std::string reduce;
  if (mode == "mul") {
    reduce = "prod";
  } else if (mode == "max") {
    reduce = "amax";
  } else if (mode == "min") {
    reduce = "amin";
  } else if (mode == "div") {
    if (!isFloating(element)) op.fail("mode 'div' is not supported for integers");
    updates = "torch.reciprocal(" + updates + ")";
    reduce = "prod";
  } else {
    op.fail("mode '" + mode + "' is not supported");
  }
  return std::string("torch.") + functions.reduce + head + updates + ", reduce=\"" + reduce + "\")";
}

void lowerScatter(OperationLowering& op) {
  const auto& data = op.input("data");
  const int64_t rank = op.rank("data");
  const int64_t axis = axisOf(op, op.integer("axis", 0), rank);
  const int64_t indexRank = op.rank("indices");
  const std::string mode = op.text("mode", "add");
  const std::string ds = op.tensor("data");
  std::string index = wrappedIndices(op, "indices", sizeOf(data, ds, axis));
  std::string updates = op.tensor("updates");
  // The indices as one list; the updates with their index dimensions as one.
  if (indexRank != 1) index += ".reshape([-1])";
  if (indexRank == 0) updates += ".unsqueeze(" + std::to_string(axis) + ")";
  if (indexRank > 1) updates += ".flatten(" + std::to_string(axis) + ", " + std::to_string(axis + indexRank - 1) + ")";
  const std::string head = "(" + ds + ", " + std::to_string(axis) + ", " + index + ", ";
  op.bind(0, scatterCall(op, {"index_copy", "index_add", "index_reduce"}, mode, data.element, head, updates),
          data.element);
}

void lowerScatterAlongAxis(OperationLowering& op) {
  const auto& data = op.input("data");
  const int64_t rank = op.rank("data");
  if (op.rank("indices") != rank) op.fail("indices must have the rank of data");
  const int64_t axis = axisOf(op, op.integer("axis", 0), rank);
  const std::string mode = op.text("mode", "add");
  const std::string ds = op.tensor("data");
  const std::string index = wrappedIndices(op, "indices", sizeOf(data, ds, axis));
  const std::string head = "(" + ds + ", " + std::to_string(axis) + ", " + index + ", ";
  op.bind(0,
          scatterCall(op, {"scatter", "scatter_add", "scatter_reduce"}, mode, data.element, head, op.tensor("updates")),
          data.element);
}

void lowerScatterNd(OperationLowering& op) {
  const auto& data = op.input("data");
  const std::string mode = op.text("mode", "add");
  if (mode != "update" && mode != "add" && mode != "sub") op.fail("mode '" + mode + "' is not supported");
  const auto components = indexComponents(op, op.rank("data"), 0);
  const std::string list = op.temporary();
  op.statement(list + ": List[Optional[Tensor]] = [" + joined(components) + "]");
  std::string updates = op.tensor("updates");
  if (mode == "sub") updates = "torch.neg(" + updates + ")";
  op.bind(0,
          "torch.index_put(" + op.tensor("data") + ", " + list + ", " + updates +
              ", accumulate=" + (mode == "update" ? "False" : "True") + ")",
          data.element);
}

// Making tensors

// A parameter for an expression: its literal when known at load, else read from its tensor.
std::string scalarParameter(OperationLowering& op, const std::string& name, ElementType element, double fallback) {
  if (!op.has(name) || op.isConstant(name)) return numberLiteral(op.number(name, fallback), element);
  return op.tensor(name) + ".item()";
}

// fill and fill_like: `call` opens libtorch's call, to which the value and type are added; a
// value known only at run time is expanded by `expansion` instead.
void bindFilled(OperationLowering& op, const std::string& call, const std::string& expansion) {
  const ElementType element = op.outputElement();
  if (op.has("value") && !op.isConstant("value")) {
    op.bind(0, op.tensor("value") + expansion, op.input("value").element);
    return;
  }
  op.bind(
      0, call + ", fill_value=" + numberLiteral(op.number("value", 0), element) + ", dtype=" + dtypeCode(element) + ")",
      element);
}

void lowerFill(OperationLowering& op) {
  // A shape and value known at load make a value libtorch folds then; a declared shape counts as
  // every value's does.
  if (!op.outputType().fixedShape() && op.readsOnlyKnownValues()) {
    const std::vector<int64_t> shape = op.integers("shape");
    const auto count = coreml::elementCount(shape);
    if (!count) op.fail("the shape " + scriptIntegers(shape) + " has a negative size or too many elements");
    op.expectFolded(*count * elementBytes(op.outputElement()));
  }
  const std::string shape = op.outputType().fixedShape() ? declaredShape(op) : op.integerList("shape");
  bindFilled(op, "torch.full(" + shape, ".expand(" + shape + ")");
}

void lowerFillLike(OperationLowering& op) {
  const std::string reference = op.tensor("ref_tensor");
  bindFilled(op, "torch.full_like(" + reference, ".expand_as(" + reference + ")");
}

// The coordinates of the elements that are not zero, a row each in row-major order (converters
// lower boolean-mask indexing to it and scatter_nd).
void lowerNonZero(OperationLowering& op) {
  const ElementType element = op.outputElement();
  if (isFloating(element) || element == ElementType::boolean) op.fail("its output must hold integers");
  op.bind(0, "torch.nonzero(" + op.tensor("x") + ").to(dtype=" + dtypeCode(element) + ")", element);
}

void lowerRange1d(OperationLowering& op) {
  const ElementType element = op.outputElement();
  if (op.isConstant("start") && op.isConstant("end") && op.isConstant("step")) {
    const double step = op.number("step");
    if (step == 0) op.fail("step is 0");
    // Known at load, so libtorch folds it then: a range to 2e9 would make 8 GB.
    const double count = std::max(std::ceil((op.number("end") - op.number("start")) / step), 0.0);
    const double bytes = count * static_cast<double>(elementBytes(element));
    op.expectFolded(bytes < 0x1p62 ? static_cast<int64_t>(bytes) : int64_t{1} << 62);
  }
  op.bind(0,
          "torch.arange(start=" + scalarParameter(op, "start", element, 0) +
              ", end=" + scalarParameter(op, "end", element, 0) + ", step=" + scalarParameter(op, "step", element, 1) +
              ", dtype=" + dtypeCode(element) + ")",
          element);
}

void lowerOneHot(OperationLowering& op) {
  requireIntegral(op, "indices");
  const int64_t rank = op.rank("indices") + 1;
  const int64_t axis = axisOf(op, op.integer("axis", -1), rank);
  const ElementType element = op.outputElement();
  const std::string depth = op.isConstant("one_hot_vector_size") ? std::to_string(op.integer("one_hot_vector_size"))
                                                                 : "int(" + op.tensor("one_hot_vector_size") + ")";
  std::vector<int64_t> spread(rank, 1);
  spread[axis] = -1;
  // An index outside 0 ..< depth matches no position: its vector is all off_value.
  const std::string mask = "torch.eq(" + op.tensor("indices") + ".unsqueeze(" + std::to_string(axis) +
                           "), torch.arange(end=" + depth + ").reshape(" + scriptIntegers(spread) + "))";
  const double on = op.number("on_value", 1);
  const double off = op.number("off_value", 0);
  if (on == 1 && off == 0) {
    op.bind(0, mask, ElementType::boolean);
    return;
  }
  // where() with two numbers makes float32, int64 or bool as the numbers are.
  const ElementType produced = isFloating(element)               ? ElementType::float32
                               : element == ElementType::boolean ? ElementType::boolean
                                                                 : ElementType::int64;
  op.bind(0, "torch.where(" + mask + ", " + numberLiteral(on, element) + ", " + numberLiteral(off, element) + ")",
          produced);
}

void lowerRandom(OperationLowering& op) {
  // Draws follow the distribution only: libtorch's generator cannot give Apple's sequence,
  // so a seed changes nothing.
  const std::string shape = op.outputType().fixedShape() ? declaredShape(op) : op.integerList("shape");
  const auto number = [&](const char* name, double fallback) {
    return numberLiteral(op.number(name, fallback), ElementType::float32);
  };
  std::string code;
  if (op.type() == "random_uniform") {
    code = "torch.rand(" + shape + ", dtype=6) * (" + number("high", 1) + " - " + number("low", 0) + ") + " +
           number("low", 0);
  } else if (op.type() == "random_normal") {
    code = "torch.randn(" + shape + ", dtype=6) * " + number("stddev", 1) + " + " + number("mean", 0);
  } else {
    code = "torch.bernoulli(torch.full(" + shape + ", fill_value=" + number("prob", 0.5) + ", dtype=6))";
  }
  op.bind(0, code, ElementType::float32);
}

// Reordering

void lowerBandPart(OperationLowering& op) {
  if (op.rank("x") < 2) op.fail("x must have rank 2 or more");
  const int64_t lower = op.integer("lower", -1);
  const int64_t upper = op.integer("upper", -1);
  // A negative bound keeps that whole triangle.
  std::string code = op.tensor("x");
  if (upper >= 0) code = "torch.tril(" + code + ", diagonal=" + std::to_string(upper) + ")";
  if (lower >= 0) code = "torch.triu(" + code + ", diagonal=" + std::to_string(-lower) + ")";
  op.bind(0, code, op.input("x").element);
}

void lowerTopk(OperationLowering& op) {
  const auto& x = op.input("x");
  const int64_t axis = axisOf(op, op.integer("axis", -1), op.rank("x"));
  const std::string k = op.isConstant("k") ? std::to_string(op.integer("k", 1)) : "int(" + op.tensor("k") + ")";
  const bool ascending = op.flag("ascending", false);
  // Sorted whether or not sort asks it: unsorted results may come in any order.
  const std::string result = op.temporary();
  op.statement(result + " = torch.topk(" + op.tensor("x") + ", k=" + k + ", dim=" + std::to_string(axis) +
               ", largest=" + (ascending ? "False" : "True") + ", sorted=True)");
  op.bind(0, result + "[0]", x.element);
  if (op.outputCount() > 1) op.bind(1, result + "[1]", ElementType::int64);
}

void lowerArgsort(OperationLowering& op) {
  const int64_t axis = axisOf(op, op.integer("axis", -1), op.rank("x"));
  // Stable: equal values keep their order.
  op.bind(0,
          "torch.argsort(" + op.tensor("x") + ", stable=True, dim=" + std::to_string(axis) +
              ", descending=" + (op.flag("ascending", false) ? "False" : "True") + ")",
          ElementType::int64);
}

void lowerReverse(OperationLowering& op) {
  const int64_t rank = op.rank("x");
  std::vector<int64_t> all(rank);
  for (int64_t d = 0; d < rank; ++d) all[d] = d;
  const auto axes = axesOf(op, "axes", op.integers("axes", all), rank);
  if (axes.empty()) {
    op.bind(0, op.tensor("x"), op.input("x").element);
    return;
  }
  op.bind(0, "torch.flip(" + op.tensor("x") + ", dims=" + scriptIntegers(axes) + ")", op.input("x").element);
}

void lowerSlidingWindows(OperationLowering& op) {
  const int64_t axis = axisOf(op, op.integer("axis"), op.rank("x"));
  const int64_t size = op.integer("size");
  const int64_t stride = op.integer("stride", 1);
  if (size < 1 || stride < 1) op.fail("size and stride must be positive");
  // libtorch puts each window's elements last; the program right after the windows.
  op.bind(0,
          op.tensor("x") + ".unfold(dimension=" + std::to_string(axis) + ", size=" + std::to_string(size) +
              ", step=" + std::to_string(stride) + ").movedim(-1, " + std::to_string(axis + 1) + ")",
          op.input("x").element);
}

void lowerPixelShuffle(OperationLowering& op) {
  if (op.rank("x") != 4) op.fail("x must have rank 4");
  const bool up = op.type() == "pixel_shuffle";
  const int64_t factor = op.integer(up ? "upscale_factor" : "downscale_factor");
  if (factor < 1) op.fail("the factor must be positive");
  op.bind(0,
          std::string(up ? "torch.pixel_shuffle(" : "torch.pixel_unshuffle(") + op.tensor("x") +
              (up ? ", upscale_factor=" : ", downscale_factor=") + std::to_string(factor) + ")",
          op.input("x").element);
}

}  // namespace

void addTensorOperations(OperationTable& table) {
  table["const"] = [](OperationLowering& op) {
    const coreml::Value* value = op.operation().attribute("val");
    if (value == nullptr) op.fail("it has no val");
    if (op.outputCount() != 1) op.fail("it has " + std::to_string(op.outputCount()) + " outputs; a const has one");
    op.bindLiteral(0, *value);
  };
  table["identity"] = [](OperationLowering& op) { op.bind(0, op.tensor("x"), op.input("x").element); };
  table["cast"] = lowerCast;
  table["reshape"] = lowerReshape;
  table["transpose"] = [](OperationLowering& op) {
    op.bind(0, op.tensor("x") + ".permute(" + op.integerList("perm") + ")", op.input("x").element);
  };
  table["expand_dims"] = lowerExpandDims;
  table["squeeze"] = lowerSqueeze;
  table["flatten2d"] = lowerFlatten2d;
  table["shape"] = lowerShape;
  table["concat"] = lowerConcat;
  table["stack"] = lowerStack;
  table["split"] = lowerSplit;
  table["tile"] = lowerTile;
  table["pad"] = lowerPad;
  table["slice_by_index"] = lowerSliceByIndex;
  table["slice_by_size"] = lowerSliceBySize;
  table["slice_update"] = lowerSliceUpdate;
  table["gather"] = lowerGather;
  table["gather_along_axis"] = lowerGatherAlongAxis;
  table["gather_nd"] = lowerGatherNd;
  table["scatter"] = lowerScatter;
  table["scatter_along_axis"] = lowerScatterAlongAxis;
  table["scatter_nd"] = lowerScatterNd;
  table["fill"] = lowerFill;
  table["fill_like"] = lowerFillLike;
  table["range_1d"] = lowerRange1d;
  table["non_zero"] = lowerNonZero;
  table["one_hot"] = lowerOneHot;
  table["random_uniform"] = lowerRandom;
  table["random_normal"] = lowerRandom;
  table["random_bernoulli"] = lowerRandom;
  table["band_part"] = lowerBandPart;
  table["topk"] = lowerTopk;
  table["argsort"] = lowerArgsort;
  table["reverse"] = lowerReverse;
  table["sliding_windows"] = lowerSlidingWindows;
  table["pixel_shuffle"] = lowerPixelShuffle;
  table["pixel_unshuffle"] = lowerPixelShuffle;
}

}  // namespace sonmark::mlprogram
