// Layers: linear, matrix products, convolutions, pooling, normalisation, resampling and
// attention. Each becomes the aten call a scripted PyTorch module makes for it, so that the
// freeze and oneDNN passes see the same graph.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/MLProgram/MLProgramLowering.h"

namespace sonmark::mlprogram {

namespace {

std::string optionalTensor(const OperationLowering& op, const char* name) {
  return op.has(name) ? op.tensor(name) : "None";
}

// The number of spatial dimensions of x [n, C, *D]: one or two.
std::size_t spatialDimensions(const OperationLowering& op) {
  const int64_t rank = op.rank("x");
  if (rank != 3 && rank != 4) {
    op.fail("x must have rank 3 or 4 (one or two spatial dimensions), not " + std::to_string(rank));
  }
  return static_cast<std::size_t>(rank - 2);
}

// One value per spatial dimension, all `fallback` when absent.
std::vector<int64_t> perDimension(const OperationLowering& op, const char* name, std::size_t dimensions,
                                  int64_t fallback) {
  auto values = op.integers(name, std::vector<int64_t>(dimensions, fallback));
  if (values.size() != dimensions) {
    op.fail(std::string(name) + " must hold " + std::to_string(dimensions) + " values, not " +
            std::to_string(values.size()));
  }
  for (const int64_t value : values) {
    if (value < 1) op.fail(std::string(name) + " must be positive");
  }
  return values;
}

std::optional<int64_t> spatialSize(const OperationLowering& op, std::size_t dimension) {
  return op.input("x").type.shape.at(dimension + 2).size;
}

// The kernel sizes of a convolution's weight [*, *, *K], which must be known at load.
std::vector<int64_t> kernelSizes(const OperationLowering& op, std::size_t dimensions) {
  const auto& shape = op.input("weight").type.shape;
  if (shape.size() != dimensions + 2) {
    op.fail("weight must have rank " + std::to_string(dimensions + 2) + ", not " + std::to_string(shape.size()));
  }
  std::vector<int64_t> sizes;
  for (std::size_t i = 2; i < shape.size(); ++i) {
    if (!shape[i].size) op.fail("the kernel size of weight must be known at load");
    sizes.push_back(*shape[i].size);
  }
  return sizes;
}

// pad: before and after each spatial dimension, zeros when absent.
std::vector<int64_t> customPad(const OperationLowering& op, std::size_t dimensions) {
  auto pad = op.integers("pad", std::vector<int64_t>(2 * dimensions, 0));
  if (pad.size() != 2 * dimensions) {
    op.fail("pad must hold " + std::to_string(2 * dimensions) + " values (before and after each spatial dimension), not " +
            std::to_string(pad.size()));
  }
  return pad;
}

// Padding before and after one spatial dimension: a number known at load or an int expression.
struct Pad {
  std::optional<int64_t> value;
  std::string expression;
  std::string text() const { return value ? std::to_string(*value) : expression; }
};

struct Padding {
  std::vector<Pad> begin;
  std::vector<Pad> end;

  bool known() const {
    for (std::size_t i = 0; i < begin.size(); ++i) {
      if (!begin[i].value || !end[i].value) return false;
    }
    return true;
  }
  // Equal on both sides of every dimension: the kernels' own padding argument takes it.
  bool symmetric() const {
    if (!known()) return false;
    for (std::size_t i = 0; i < begin.size(); ++i) {
      if (*begin[i].value != *end[i].value) return false;
    }
    return true;
  }
  std::vector<int64_t> beginValues() const {
    std::vector<int64_t> values;
    for (const Pad& pad : begin) values.push_back(pad.value.value_or(0));
    return values;
  }
  // As torch pads: the last dimension first, before then after.
  std::string padList() const {
    std::string out = "[";
    for (std::size_t i = begin.size(); i-- > 0;) {
      out += (out.size() > 1 ? ", " : "") + begin[i].text() + ", " + end[i].text();
    }
    return out + "]";
  }
};

// The padding of a sliding window (`windows` = effective kernel extents) as pad_type and pad say.
// "same" pads so that the output has ceil(D / stride) elements, the odd element after (same) or
// before (same_lower); on a size known only at run time with a stride above one the amount is
// computed in the source.
Padding windowPadding(OperationLowering& op, const std::vector<int64_t>& windows, const std::vector<int64_t>& strides) {
  const std::size_t dimensions = windows.size();
  const std::string type = op.text("pad_type", "valid");
  Padding padding{std::vector<Pad>(dimensions, Pad{0, {}}), std::vector<Pad>(dimensions, Pad{0, {}})};
  if (type == "valid") return padding;
  if (type == "custom") {
    const auto pad = customPad(op, dimensions);
    for (std::size_t i = 0; i < dimensions; ++i) {
      if (pad[2 * i] < 0 || pad[2 * i + 1] < 0) op.fail("pad must not be negative");
      padding.begin[i].value = pad[2 * i];
      padding.end[i].value = pad[2 * i + 1];
    }
    return padding;
  }
  if (type != "same" && type != "same_lower") op.fail("pad_type '" + type + "' is not supported");
  const bool lower = type == "same_lower";
  for (std::size_t i = 0; i < dimensions; ++i) {
    const int64_t stride = strides[i];
    const int64_t window = windows[i];
    std::optional<int64_t> total;
    if (const auto size = spatialSize(op, i)) {
      const int64_t out = (*size + stride - 1) / stride;
      total = std::max<int64_t>((out - 1) * stride + window - *size, 0);
    } else if (stride == 1) {
      total = std::max<int64_t>(window - 1, 0);
    }
    if (total) {
      const int64_t before = lower ? *total - *total / 2 : *total / 2;
      padding.begin[i].value = before;
      padding.end[i].value = *total - before;
      continue;
    }
    const std::string size = op.temporary();
    const std::string sum = op.temporary();
    const std::string before = op.temporary();
    const std::string after = op.temporary();
    const std::string s = std::to_string(stride);
    op.statement(size + " = " + op.tensor("x") + ".size(" + std::to_string(i + 2) + ")");
    op.statement(sum + " = max(((" + size + " + " + s + " - 1) // " + s + " - 1) * " + s + " + " +
                 std::to_string(window) + " - " + size + ", 0)");
    op.statement(before + " = " + (lower ? sum + " - " + sum + " // 2" : sum + " // 2"));
    op.statement(after + " = " + sum + " - " + before);
    padding.begin[i] = Pad{std::nullopt, before};
    padding.end[i] = Pad{std::nullopt, after};
  }
  return padding;
}

std::string padded(const std::string& x, const Padding& padding, const std::string& value) {
  return "torch.constant_pad_nd(" + x + ", " + padding.padList() + ", " + value + ")";
}

// Convolutions

// A convolution's strides, dilations and groups, and how far its kernel reaches once dilated.
struct Kernel {
  std::size_t dimensions = 0;
  std::vector<int64_t> strides;
  std::vector<int64_t> dilations;
  std::vector<int64_t> extents;
  int64_t groups = 1;
};

Kernel convolutionKernel(const OperationLowering& op) {
  Kernel kernel;
  kernel.dimensions = spatialDimensions(op);
  kernel.strides = perDimension(op, "strides", kernel.dimensions, 1);
  kernel.dilations = perDimension(op, "dilations", kernel.dimensions, 1);
  kernel.groups = op.integer("groups", 1);
  if (kernel.groups < 1) op.fail("groups must be positive");
  const auto sizes = kernelSizes(op, kernel.dimensions);
  for (std::size_t i = 0; i < kernel.dimensions; ++i) kernel.extents.push_back((sizes[i] - 1) * kernel.dilations[i] + 1);
  return kernel;
}

void convolution(OperationLowering& op) {
  const Kernel kernel = convolutionKernel(op);
  const std::size_t dimensions = kernel.dimensions;
  const Padding padding = windowPadding(op, kernel.extents, kernel.strides);
  std::string x = op.tensor("x");
  std::vector<int64_t> pads(dimensions, 0);
  // Unequal pads need a pad before the kernel, which pads both sides alike.
  if (padding.symmetric()) {
    pads = padding.beginValues();
  } else {
    x = padded(x, padding, "0.0");
  }
  op.bind(0,
          "torch.conv" + std::to_string(dimensions) + "d(" + x + ", " + op.tensor("weight") + ", " +
              optionalTensor(op, "bias") + ", stride=" + scriptIntegers(kernel.strides) + ", padding=" + scriptIntegers(pads) +
              ", dilation=" + scriptIntegers(kernel.dilations) + ", groups=" + std::to_string(kernel.groups) + ")",
          op.input("x").element);
}

// The transposed convolution computes the full output of (D - 1)·stride + window elements and
// keeps the part that starts `begin` elements in: pad crops it on both sides, output_shape sets
// its length; what lies past the full output holds only the bias.
void transposedConvolution(OperationLowering& op) {
  const Kernel kernel = convolutionKernel(op);
  const std::size_t dimensions = kernel.dimensions;
  const auto& strides = kernel.strides;
  const auto& dilations = kernel.dilations;
  const std::string type = op.text("pad_type", "valid");
  if (type != "valid" && type != "same" && type != "custom") op.fail("pad_type '" + type + "' is not supported");
  const auto pad = type == "custom" ? customPad(op, dimensions) : std::vector<int64_t>(2 * dimensions, 0);
  std::vector<int64_t> outputShape;
  if (op.has("output_shape")) {
    outputShape = op.integers("output_shape");
    if (outputShape.size() == dimensions + 2) outputShape.erase(outputShape.begin(), outputShape.begin() + 2);
    if (outputShape.size() != dimensions) {
      op.fail("output_shape must hold the " + std::to_string(dimensions + 2) + " dimensions of the output");
    }
  }
  std::vector<int64_t> paddings;
  std::vector<int64_t> outputPaddings;
  std::string slices = "[:, :";
  bool cropped = false;
  for (std::size_t i = 0; i < dimensions; ++i) {
    const int64_t window = kernel.extents[i];
    int64_t begin = 0;
    int64_t end = 0;  // cropped after; negative: the output runs on past the full output
    if (type == "custom") {
      begin = pad[2 * i];
      end = pad[2 * i + 1];
    } else if (type == "same") {
      // The output has D·stride elements.
      const int64_t total = window - strides[i];
      begin = std::max<int64_t>(total, 0) / 2;
      end = total - begin;
    }
    if (!outputShape.empty()) {
      const auto size = spatialSize(op, i);
      if (!size) op.fail("output_shape needs the spatial sizes of x known at load");
      const int64_t full = (*size - 1) * strides[i] + window;
      if (type == "same") begin = std::max<int64_t>(full - outputShape[i], 0) / 2;
      end = full - begin - outputShape[i];
    }
    if (begin < 0) op.fail("the output cannot start before the full transposed convolution");
    // torch crops `padding` on both sides and extends by output_padding after.
    const int64_t both = end >= 0 ? std::min(begin, end) : begin;
    const int64_t extra = end >= 0 ? 0 : begin - end;
    if (extra >= std::max(strides[i], dilations[i])) {
      op.fail("an output running on " + std::to_string(-end) + " past the full transposed convolution is not supported");
    }
    paddings.push_back(both);
    outputPaddings.push_back(extra);
    // What torch leaves of an unequal crop.
    const int64_t first = begin - both;
    const int64_t last = end >= 0 ? end - both : 0;
    slices += ", ";
    if (first > 0) slices += std::to_string(first);
    slices += ":";
    if (last > 0) slices += std::to_string(-last);
    cropped = cropped || first > 0 || last > 0;
  }
  std::string call = "torch.conv_transpose" + std::to_string(dimensions) + "d(" + op.tensor("x") + ", " +
                     op.tensor("weight") + ", " + optionalTensor(op, "bias") + ", stride=" + scriptIntegers(strides) +
                     ", padding=" + scriptIntegers(paddings) + ", output_padding=" + scriptIntegers(outputPaddings) +
                     ", groups=" + std::to_string(kernel.groups) + ", dilation=" + scriptIntegers(dilations) + ")";
  if (cropped) call += slices + "]";
  op.bind(0, call, op.input("x").element);
}

// Pooling

enum class Pooling { maximum, average, l2 };

// The output length of a window over D + before + after elements; with ceil_mode the last window
// must start within the input or the padding before it, as PyTorch's pooling has it.
int64_t pooledSize(int64_t size, int64_t before, int64_t after, int64_t window, int64_t stride, bool ceil) {
  const int64_t span = size + before + after - window;
  int64_t out = (ceil ? (span + stride - 1) / stride : span / stride) + 1;
  if (ceil && (out - 1) * stride >= size + before) --out;
  return out;
}

void pooling(OperationLowering& op, Pooling kind) {
  const std::size_t dimensions = spatialDimensions(op);
  if (!op.has("kernel_sizes")) op.fail("the parameter 'kernel_sizes' is missing");
  const auto kernel = perDimension(op, "kernel_sizes", dimensions, 1);
  const auto strides = perDimension(op, "strides", dimensions, 1);
  const Padding padding = windowPadding(op, kernel, strides);
  const std::string type = op.text("pad_type", "valid");
  // "same" gives ceil(D / stride) outputs either way.
  bool ceil = op.flag("ceil_mode", false) && type != "same" && type != "same_lower";
  if (kind == Pooling::l2 && ceil) op.fail("ceil_mode is not supported");
  const bool exclude = kind == Pooling::average && op.flag("exclude_padding_from_average", false);
  bool direct = padding.symmetric();
  // PyTorch's kernels pad at most half a window.
  for (std::size_t i = 0; direct && i < dimensions; ++i) direct = *padding.begin[i].value <= kernel[i] / 2;
  if (!direct && ceil) {
    // Padded explicitly, the input's end moves: the ceiling must then make no difference.
    for (std::size_t i = 0; i < dimensions && ceil; ++i) {
      const auto size = spatialSize(op, i);
      if (!size || !padding.known() ||
          pooledSize(*size, *padding.begin[i].value, *padding.end[i].value, kernel[i], strides[i], true) !=
              pooledSize(*size, *padding.begin[i].value, *padding.end[i].value, kernel[i], strides[i], false)) {
        op.fail("ceil_mode with unequal padding, or padding over half the kernel, is not supported");
      }
    }
    ceil = false;
  }
  const std::string x = op.tensor("x");
  const std::string n = std::to_string(dimensions);
  const std::string pads = scriptIntegers(direct ? padding.beginValues() : std::vector<int64_t>(dimensions, 0));
  const std::string window = "kernel_size=" + scriptIntegers(kernel) + ", stride=" + scriptIntegers(strides) + ", padding=" + pads +
                             ", ceil_mode=" + (ceil ? "True" : "False");
  const auto average = [&](const std::string& input, bool includePadding) {
    return "torch.avg_pool" + n + "d(" + input + ", " + window +
           ", count_include_pad=" + (includePadding ? "True" : "False") + ")";
  };
  const auto explicitly = [&](const std::string& input, const std::string& value) {
    return direct ? input : padded(input, padding, value);
  };
  const ElementType element = op.input("x").element;
  switch (kind) {
    case Pooling::maximum:
      op.bind(0,
              "torch.max_pool" + n + "d(" + explicitly(x, "float(\"-inf\")") + ", " + window + ", dilation=" +
                  scriptIntegers(std::vector<int64_t>(dimensions, 1)) + ")",
              element);
      return;
    case Pooling::average:
      if (direct) {
        op.bind(0, average(x, !exclude), element);
      } else if (!exclude) {
        op.bind(0, average(explicitly(x, "0.0"), true), element);
      } else {
        // Sum over the input elements of each window divided by their count.
        const std::string ones = "torch.ones_like(" + x + ".narrow(0, 0, 1).narrow(1, 0, 1))";
        op.bind(0, average(explicitly(x, "0.0"), true) + " / " + average(explicitly(ones, "0.0"), true), element);
      }
      return;
    case Pooling::l2: {
      const int64_t count = std::accumulate(kernel.begin(), kernel.end(), int64_t{1}, std::multiplies<>());
      op.bind(0,
              "torch.sqrt(" + average(explicitly(x + " * " + x, "0.0"), true) + " * " + std::to_string(count) + ".0)",
              element);
      return;
    }
  }
}

// Normalisation

double epsilon(const OperationLowering& op, double fallback) { return op.number("epsilon", fallback); }

// Axes made non-negative and checked, in the order given.
std::vector<int64_t> normalisedAxes(const OperationLowering& op, std::vector<int64_t> axes, int64_t rank) {
  for (int64_t& axis : axes) {
    if (axis < -rank || axis >= rank) op.fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    if (axis < 0) axis += rank;
  }
  auto sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) op.fail("axes must not repeat");
  return axes;
}

void layerNormalisation(OperationLowering& op) {
  const int64_t rank = op.rank("x");
  std::vector<int64_t> all(static_cast<std::size_t>(rank));
  std::iota(all.begin(), all.end(), 0);
  auto axes = normalisedAxes(op, op.integers("axes", all), rank);
  if (axes.empty()) op.fail("axes must name at least one dimension");
  std::sort(axes.begin(), axes.end());
  const std::string eps = scriptFloat(epsilon(op, 1e-5));
  const auto& shape = op.input("x").type.shape;
  // gamma and beta have the shape of the normalised dimensions.
  std::vector<int64_t> normalised;
  for (const int64_t axis : axes) {
    if (shape[static_cast<std::size_t>(axis)].size) normalised.push_back(*shape[static_cast<std::size_t>(axis)].size);
  }
  for (const char* parameter : {"gamma", "beta"}) {
    if (!op.has(parameter)) continue;
    const auto given = op.input(parameter).type.fixedShape();
    if (!given || given->size() != axes.size() || (normalised.size() == axes.size() && *given != normalised)) {
      op.fail(std::string(parameter) + " must have the shape of the normalised dimensions");
    }
    normalised = *given;
  }
  const std::string x = op.tensor("x");
  const bool trailing = axes.back() == rank - 1 && axes.back() - axes.front() + 1 == static_cast<int64_t>(axes.size());
  if (trailing) {
    const std::string sizes = normalised.size() == axes.size()
                                  ? scriptIntegers(normalised)
                                  : x + ".size()[" + std::to_string(axes.front() - rank) + ":]";
    op.bind(0,
            "torch.layer_norm(" + x + ", " + sizes + ", " + optionalTensor(op, "gamma") + ", " +
                optionalTensor(op, "beta") + ", " + eps + ")",
            op.input("x").element);
    return;
  }
  const std::string dims = scriptIntegers(axes);
  const std::string centred = op.temporary();
  op.statement(centred + " = " + x + " - torch.mean(" + x + ", " + dims + ", keepdim=True)");
  std::string y = centred + " * torch.rsqrt(torch.mean(" + centred + " * " + centred + ", " + dims +
                  ", keepdim=True) + " + eps + ")";
  // gamma and beta laid along the normalised axes of x.
  std::vector<int64_t> spread(static_cast<std::size_t>(rank), 1);
  for (std::size_t i = 0; i < axes.size() && normalised.size() == axes.size(); ++i) {
    spread[static_cast<std::size_t>(axes[i])] = normalised[i];
  }
  if (op.has("gamma")) y = "(" + y + ") * " + op.tensor("gamma") + ".reshape(" + scriptIntegers(spread) + ")";
  if (op.has("beta")) y = "(" + y + ") + " + op.tensor("beta") + ".reshape(" + scriptIntegers(spread) + ")";
  op.bind(0, y, op.input("x").element);
}

// Resampling of the last two dimensions, as 2-D images [N, C, H, W].

// x as [N, C, H, W] for the 2-D kernels, and the result back in x's leading dimensions.
void bindPlanes(OperationLowering& op, const std::string& call) {
  const int64_t rank = op.rank("x");
  if (rank < 3) op.fail("x must have rank 3 or more, not " + std::to_string(rank));
  const std::string x = op.tensor("x");
  std::string planes = x;
  if (rank != 4) planes = x + ".reshape([-1, 1, " + x + ".size(-2), " + x + ".size(-1)])";
  std::string y = call;
  y.replace(y.find("@"), 1, planes);
  if (rank != 4) {
    const std::string result = op.temporary();
    op.statement(result + " = " + y);
    y = result + ".reshape(" + x + ".size()[:-2] + " + result + ".size()[-2:])";
  }
  op.bind(0, y, op.input("x").element);
}

std::string scales(const OperationLowering& op) {
  const double height = op.number("scale_factor_height", 1.0);
  const double width = op.number("scale_factor_width", 1.0);
  if (!(height > 0) || !(width > 0)) op.fail("the scale factors must be positive");
  std::string text = "[";
  text += scriptFloat(height) + ", " + scriptFloat(width) + "]";
  return text;
}

std::string targetSize(const OperationLowering& op) {
  const int64_t height = op.integer("target_size_height");
  const int64_t width = op.integer("target_size_width");
  if (height < 1 || width < 1) op.fail("the target sizes must be positive");
  return scriptIntegers({height, width});
}

// DEFAULT mode: output i of n samples the input of size m at min(i·m/n, m − 1), as a resize
// without half-pixel centres. libtorch's kernels sample only half-pixel centres or aligned
// corners, so the two axes are interpolated here, each from its two nearest input rows.
void resizeBilinearDefault(OperationLowering& op, int64_t height, int64_t width) {
  const int64_t rank = op.rank("x");
  if (rank < 3) op.fail("x must have rank 3 or more, not " + std::to_string(rank));
  const ElementType element = op.input("x").element;
  std::string y = op.tensor("x");
  for (const auto& [axis, size] : {std::pair<int, int64_t>{-2, height}, {-1, width}}) {
    const std::string n = std::to_string(size);
    const std::string d = std::to_string(axis);
    const std::string m = op.temporary();
    op.statement(m + " = " + y + ".size(" + d + ")");
    const std::string position = op.temporary();
    op.statement(position + " = torch.clamp(torch.arange(" + n + ", dtype=7) * (float(" + m + ") / " + n +
                 ".0), max=float(" + m + " - 1))");
    const std::string low = op.temporary();
    op.statement(low + " = torch.floor(" + position + ").to(dtype=4)");
    const std::string high = op.temporary();
    op.statement(high + " = torch.clamp(" + low + " + 1, max=" + m + " - 1)");
    const std::string weight = op.temporary();
    op.statement(weight + " = (" + position + " - " + low + ").to(dtype=" + dtypeCode(element) + ")" +
                 (axis == -2 ? ".unsqueeze(1)" : ""));
    const std::string resized = op.temporary();
    op.statement(resized + " = " + y + ".index_select(" + d + ", " + low + ") * (1.0 - " + weight + ") + " + y +
                 ".index_select(" + d + ", " + high + ") * " + weight);
    y = resized;
  }
  op.bind(0, y, element);
}

void resizeBilinear(OperationLowering& op) {
  const std::string mode = op.text("sampling_mode", "DEFAULT");
  const int64_t height = op.integer("target_size_height");
  const int64_t width = op.integer("target_size_width");
  if (mode == "STRICT_ALIGN_CORNERS" && (height == 1 || width == 1)) {
    op.fail("sampling_mode 'STRICT_ALIGN_CORNERS' with a target size of 1 is not supported");
  }
  if (mode == "DEFAULT") {
    if (height < 1 || width < 1) op.fail("the target sizes must be positive");
    resizeBilinearDefault(op, height, width);
    return;
  }
  const bool aligned = mode == "STRICT_ALIGN_CORNERS" || mode == "ALIGN_CORNERS";
  if (!aligned && mode != "UNALIGN_CORNERS") op.fail("sampling_mode '" + mode + "' is not supported");
  bindPlanes(op, "torch.upsample_bilinear2d(@, output_size=" + targetSize(op) + ", align_corners=" +
                     (aligned ? "True" : "False") + ", scale_factors=None)");
}

void upsampleBilinear(OperationLowering& op) {
  // The iOS15 default aligns the corners; half_pixel_centers (iOS16) defaults to the opposite.
  const bool aligned = op.flag("align_corners", true);
  const bool halfPixel = op.flag("half_pixel_centers", !aligned);
  if (aligned && halfPixel) op.fail("align_corners and half_pixel_centers cannot both be true");
  if (!aligned && !halfPixel) op.fail("align_corners and half_pixel_centers both false is not supported");
  bindPlanes(op, "torch.upsample_bilinear2d(@, output_size=None, align_corners=" + std::string(aligned ? "True" : "False") +
                     ", scale_factors=" + scales(op) + ")");
}

// Attention

void scaledDotProductAttention(OperationLowering& op) {
  const std::string query = op.tensor("query");
  const auto& shape = op.input("query").type.shape;
  if (shape.size() < 3) op.fail("query must have rank 3 or more, not " + std::to_string(shape.size()));
  const auto depth = shape.back().size;
  const std::string scale = depth ? scriptFloat(1.0 / std::sqrt(static_cast<double>(*depth)))
                                  : "float(" + query + ".size(-1)) ** -0.5";
  const std::string scores = op.temporary();
  op.statement(scores + " = torch.matmul(" + query + " * " + scale + ", " + op.tensor("key") + ".transpose(-1, -2))");
  if (op.has("attn_mask")) {
    const std::string mask = op.tensor("attn_mask");
    // A boolean mask keeps the positions that are true; any other is added to the scores.
    if (op.input("attn_mask").element == ElementType::boolean) {
      op.statement(scores + " = " + scores + ".masked_fill(torch.logical_not(" + mask + "), float(\"-inf\"))");
    } else {
      op.statement(scores + " = " + scores + " + " + mask);
    }
  }
  op.bind(0, "torch.matmul(torch.softmax(" + scores + ", -1), " + op.tensor("value") + ")", op.input("query").element);
}

// Dimension letters numbered by first appearance: "nchw,nwhu->nchu" is [0 1 2 3], [0 3 2 4], [0 1 2 4].
std::vector<std::vector<int>> einsumIndices(std::string equation) {
  std::vector<std::vector<int>> terms(1);
  std::string letters;
  for (std::size_t i = 0; i < equation.size(); ++i) {
    const char c = equation[i];
    if (c == ' ') continue;
    if (c == ',') {
      terms.emplace_back();
    } else if (c == '-' && i + 1 < equation.size() && equation[i + 1] == '>') {
      terms.emplace_back();
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      auto found = letters.find(c);
      if (found == std::string::npos) {
        found = letters.size();
        letters += c;
      }
      terms.back().push_back(static_cast<int>(found));
    } else {
      return {};
    }
  }
  return terms;
}

// The two forms MIL's einsum takes, as products over the dimension they share (H), broadcast
// on the batch dimensions; the converter writes any other equation as transposes and matmuls.
void einsum(OperationLowering& op) {
  const auto values = op.inputs("values");
  if (values.size() != 2) op.fail("values must hold two tensors");
  const std::string equation = op.text("equation");
  const auto indices = einsumIndices(equation);
  const auto operand = [&](const LoweredValue& value) {
    if (!value.expression.empty()) return value.expression;
    if (!value.constant) op.fail("values must be tensors");
    return op.constantExpression(*value.constant);
  };
  const std::string a = operand(*values[0]);
  const std::string b = operand(*values[1]);
  const std::vector<std::vector<int>> planes{{0, 1, 2, 3}, {0, 3, 2, 4}, {0, 1, 2, 4}};
  const std::vector<std::vector<int>> rows{{0, 1, 2}, {2, 1, 3}, {0, 1, 3}};
  std::string axes;
  if (indices == planes) {
    axes = "1, 2";  // [B, C, H, W1] · [B, W1, H, W2] → [B, C, H, W2]
  } else if (indices == rows) {
    axes = "0, 1";  // [C, H, W1] · [W1, H, W2] → [C, H, W2]
  } else {
    op.fail("equation '" + equation + "' is not supported: only the forms nchw,nwhu->nchu and chw,whr->chr are");
  }
  op.bind(0,
          "torch.matmul(" + a + ".transpose(" + axes + "), " + b + ".transpose(" + axes + ")).transpose(" + axes + ")",
          values[0]->element);
}

}  // namespace

void addNeuralNetworkOperations(OperationTable& table) {
  table["linear"] = [](OperationLowering& op) {
    std::string call = "torch.linear(" + op.tensor("x") + ", " + op.tensor("weight");
    if (op.has("bias")) call += ", " + op.tensor("bias");
    op.bind(0, call + ")", ElementType::float32);
  };
  table["matmul"] = [](OperationLowering& op) {
    std::string x = op.tensor("x");
    std::string y = op.tensor("y");
    // A vector is its own transpose.
    if (op.flag("transpose_x", false) && op.rank("x") >= 2) x += ".transpose(-1, -2)";
    if (op.flag("transpose_y", false) && op.rank("y") >= 2) y += ".transpose(-1, -2)";
    op.bind(0, "torch.matmul(" + x + ", " + y + ")", op.input("x").element);
  };
  table["einsum"] = einsum;
  table["conv"] = convolution;
  table["conv_transpose"] = transposedConvolution;
  table["max_pool"] = [](OperationLowering& op) { pooling(op, Pooling::maximum); };
  table["avg_pool"] = [](OperationLowering& op) { pooling(op, Pooling::average); };
  table["l2_pool"] = [](OperationLowering& op) { pooling(op, Pooling::l2); };
  table["batch_norm"] = [](OperationLowering& op) {
    const int64_t rank = op.rank("x");
    if (rank < 2 || rank > 5) op.fail("x must have rank 2 to 5, not " + std::to_string(rank));
    op.bind(0,
            "torch.batch_norm(" + op.tensor("x") + ", " + optionalTensor(op, "gamma") + ", " +
                optionalTensor(op, "beta") + ", " + op.tensor("mean") + ", " + op.tensor("variance") +
                ", False, 0.0, " + scriptFloat(epsilon(op, 1e-5)) + ", False)",
            op.input("x").element);
  };
  table["instance_norm"] = [](OperationLowering& op) {
    const int64_t rank = op.rank("x");
    if (rank < 3 || rank > 5) op.fail("x must have rank 3 to 5, not " + std::to_string(rank));
    op.bind(0,
            "torch.instance_norm(" + op.tensor("x") + ", " + optionalTensor(op, "gamma") + ", " +
                optionalTensor(op, "beta") + ", None, None, True, 0.0, " + scriptFloat(epsilon(op, 1e-5)) + ", False)",
            op.input("x").element);
  };
  table["layer_norm"] = layerNormalisation;
  table["l2_norm"] = [](OperationLowering& op) {
    // x / sqrt(sum of squares + epsilon) over the last three dimensions, the leading ones a batch.
    const int64_t rank = op.rank("x");
    if (rank < 3) op.fail("x must have rank 3 or more, not " + std::to_string(rank));
    const auto axes = normalisedAxes(op, op.integers("axes", std::vector<int64_t>{-3, -2, -1}), rank);
    const std::string x = op.tensor("x");
    op.bind(0,
            x + " / torch.sqrt(torch.sum(" + x + " * " + x + ", " + scriptIntegers(axes) + ", keepdim=True) + " +
                scriptFloat(epsilon(op, 1e-6)) + ")",
            op.input("x").element);
  };
  table["local_response_norm"] = [](OperationLowering& op) {
    // x / (k + alpha / size · sum of squares over channels c - floor((size-1)/2) … c + ceil((size-1)/2))^beta
    const int64_t rank = op.rank("x");
    if (rank < 3) op.fail("x must have rank 3 or more, not " + std::to_string(rank));
    const int64_t size = op.integer("size");
    if (size < 1) op.fail("size must be positive");
    const int64_t before = (size - 1) / 2;
    const std::string x = op.tensor("x");
    const std::string sums = op.temporary();
    op.statement(sums + " = torch.avg_pool2d(torch.constant_pad_nd((" + x + " * " + x + ").reshape([" + x +
                 ".size(0), 1, " + x + ".size(1), -1]), [0, 0, " + std::to_string(before) + ", " +
                 std::to_string(size - 1 - before) + "], 0.0), kernel_size=[" + std::to_string(size) +
                 ", 1], stride=[1, 1]).reshape(" + x + ".size())");
    const std::string k = scriptFloat(op.number("k", 1.0));
    const std::string alpha = scriptFloat(op.number("alpha", 1e-4));
    const std::string beta = scriptFloat(op.number("beta", 0.75));
    op.bind(0, x + " / torch.pow(" + k + " + " + alpha + " * " + sums + ", " + beta + ")", op.input("x").element);
  };
  table["upsample_nearest_neighbor"] = [](OperationLowering& op) {
    bindPlanes(op, "torch.upsample_nearest2d(@, output_size=None, scale_factors=" + scales(op) + ")");
  };
  table["upsample_bilinear"] = upsampleBilinear;
  table["resize_nearest_neighbor"] = [](OperationLowering& op) {
    bindPlanes(op, "torch.upsample_nearest2d(@, output_size=" + targetSize(op) + ", scale_factors=None)");
  };
  table["resize_bilinear"] = resizeBilinear;
  table["scaled_dot_product_attention"] = scaledDotProductAttention;
}

}  // namespace sonmark::mlprogram
