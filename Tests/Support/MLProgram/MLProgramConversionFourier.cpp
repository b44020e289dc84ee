// Fourier transforms as a converter lowers them: MIL has no complex tensors, so a real FFT is a
// matmul with a DFT basis, and the complex result is traced as its real and imaginary parts
// stacked on a new last axis. Only `abs` reads such a pair; any other use is refused.

#include "Support/MLProgram/MLProgramTracer.h"

#include <torch/script.h>

#include <cmath>

namespace sonmark::testing::conversion {

using torch::jit::Node;

namespace {

constexpr double kPi = 3.14159265358979323846;

// "tensor<fp32, [3, 257]>" -> "tensor<fp32, [3, 257, 2]>": the type of the stacked parts.
std::string withPairs(const std::string& type) {
  if (type.rfind("tensor<", 0) != 0) return "tensor<" + type + ", [2]>";
  return type.substr(0, type.size() - 2) + ", 2]>";
}

// The shape of `x` with its last size replaced by `last`, as a var.
std::string shapeWithLast(Tracer& tracer, const Traced& x, const std::string& xVar, const std::vector<int64_t>& last) {
  const int64_t rank = x.example().dim();
  bool fixed = true;
  for (const auto& lane : x.ex) fixed = fixed && lane.toTensor().sizes() == x.example().sizes();
  std::vector<int64_t> lead(x.example().sizes().begin(), x.example().sizes().end() - 1);
  if (fixed || !tracer.symbolic(x)) {
    lead.insert(lead.end(), last.begin(), last.end());
    return tracer.intsConstant(lead);
  }
  const std::string shape = tracer.emit("shape", {{"x", xVar}}, "tensor<int32, [" + std::to_string(rank) + "]>");
  const std::string leading = tracer.emit(
      "slice_by_index", {{"begin", tracer.intsConstant({0})}, {"begin_mask", tracer.constant(at::ones({1}, at::kBool))},
                         {"end", tracer.intsConstant({rank - 1})}, {"end_mask", tracer.constant(at::zeros({1}, at::kBool))},
                         {"stride", tracer.intsConstant({1})}, {"x", shape}},
      "tensor<int32, [" + std::to_string(rank - 1) + "]>");
  return tracer.emit("concat", {{"axis", tracer.scalarConstant(int64_t{0})}, {"interleave", tracer.scalarConstant(false)},
                                {"values", joined({leading, tracer.intsConstant(last)})}},
                     "tensor<int32, [" + std::to_string(rank - 1 + static_cast<int64_t>(last.size())) + "]>");
}

Results rfft(Tracer& tracer, Node* node, Inputs& inputs) {
  const Traced& signal = inputs[0];
  const auto lanes = tracer.runLanes(node, inputs);
  const int64_t rank = signal.example().dim();
  if (rank < 1 || normalized(integer(inputs[2]), rank) != rank - 1) tracer.fail(node, "an FFT along a dimension other than the last");
  const int64_t length = signal.example().size(-1);
  for (const auto& lane : signal.ex) {
    if (lane.toTensor().size(-1) != length) tracer.fail(node, "an FFT over an input-dependent length");
  }
  const int64_t n = isNone(inputs[1]) ? length : integer(inputs[1]);
  const std::string norm = inputs.size() > 3 && !isNone(inputs[3]) ? inputs[3].ex.at(0).toStringRef() : "backward";
  double scale = 1.0;
  if (norm == "forward") {
    scale = 1.0 / static_cast<double>(n);
  } else if (norm == "ortho") {
    scale = 1.0 / std::sqrt(static_cast<double>(n));
  } else if (norm != "backward") {
    tracer.fail(node, "an FFT normalised by '" + norm + "'");
  }
  // Rows past n are zero (the signal is cut to n), and a shorter signal is zero-padded, so only
  // its own rows of the basis count. Real and imaginary columns alternate.
  const int64_t bins = n / 2 + 1;
  auto basis = at::zeros({length, bins, 2}, at::kDouble);
  auto entries = basis.accessor<double, 3>();
  for (int64_t k = 0; k < std::min(length, n); ++k) {
    for (int64_t f = 0; f < bins; ++f) {
      const double angle = 2 * kPi * static_cast<double>((k * f) % n) / static_cast<double>(n);
      entries[k][f][0] = scale * std::cos(angle);
      entries[k][f][1] = -scale * std::sin(angle);
    }
  }
  const std::string x = as(tracer, signal, "fp32");
  const std::string realType = withElement(typeAt(tracer, lanes, 0), "fp32");
  std::vector<at::Tensor> productLanes;
  for (const auto& lane : signal.ex) {
    auto sizes = lane.toTensor().sizes().vec();
    sizes.back() = 2 * bins;
    productLanes.push_back(at::zeros(sizes));
  }
  const std::string product =
      tracer.emit("matmul", {{"transpose_x", tracer.scalarConstant(false)}, {"transpose_y", tracer.scalarConstant(false)},
                             {"x", x}, {"y", tracer.constant(basis.reshape({length, 2 * bins}).to(at::kFloat))}},
                  tracer.typeOfLanes(productLanes));
  const std::string pairs = tracer.emit("reshape", {{"shape", shapeWithLast(tracer, signal, x, {bins, 2})}, {"x", product}},
                                        withPairs(realType));
  return {result(tracer, lanes, 0, pairs)};
}

}  // namespace

void registerFourierLowerings() {
  define("aten::fft_rfft", rfft);

  // |z| of a traced complex tensor: the root of the sum of its parts' squares.
  auto real = lowerings().at("aten::abs");
  lowerings()["aten::abs"] = [real](Tracer& tracer, Node* node, Inputs& inputs) -> Results {
    const Traced& z = inputs[0];
    if (!z.isTensor() || !z.example().is_complex() || !tracer.symbolic(z)) return real(tracer, node, inputs);
    if (!z.chain.empty()) tracer.fail(node, "a view of a complex tensor");
    const auto lanes = tracer.runLanes(node, inputs);
    const std::string type = typeAt(tracer, lanes, 0);
    const std::string pairs = tracer.var(z);
    const std::string squares = tracer.emit("mul", {{"x", pairs}, {"y", pairs}}, withPairs(type));
    const std::string sum = tracer.emit("reduce_sum", {{"axes", tracer.intsConstant({-1})}, {"keep_dims", tracer.scalarConstant(false)},
                                                       {"x", squares}},
                                        type);
    return {result(tracer, lanes, 0, tracer.emit("sqrt", {{"x", sum}}, type))};
  };
}

}  // namespace sonmark::testing::conversion
