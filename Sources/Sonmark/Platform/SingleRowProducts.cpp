#include "Sonmark/Platform/SingleRowProducts.h"

#include <ATen/Parallel.h>
#include <torch/library.h>
#include <torch/script.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/Platform/LinearAlgebra.h"
#include "Sonmark/Platform/VectorMath.h"

namespace sonmark {

namespace {

using LinearAlgebra::Transpose;

bool isDenseFloat(const at::Tensor& tensor) {
  return tensor.defined() && tensor.scalar_type() == at::kFloat && tensor.layout() == at::kStrided &&
         tensor.device().is_cpu() && !tensor.is_neg() && !tensor.is_conj();
}

// A row of `length` floats, whatever its leading size-1 dimensions and its stride.
bool isSingleRow(const at::Tensor& tensor, int64_t length) {
  return isDenseFloat(tensor) && tensor.dim() >= 1 && tensor.size(-1) == length && tensor.numel() == length;
}

// A row's floats in order, as GEMV reads them: its own memory when they are adjacent, else a copy
// of the strided row (a column of a padded array). Copied by hand: a tensor copy costs more than
// the row.
class PackedRow {
 public:
  explicit PackedRow(const at::Tensor& row) : PackedRow(row, row.stride(-1)) {}
  // A row that runs along a dimension with this stride.
  PackedRow(const at::Tensor& row, int64_t stride) : data_(row.data_ptr<float>()) {
    if (stride == 1) return;
    copy_.resize(static_cast<std::size_t>(row.numel()));
    for (std::size_t i = 0; i < copy_.size(); ++i) copy_[i] = data_[static_cast<int64_t>(i) * stride];
    data_ = copy_.data();
  }
  const float* data() const { return data_; }

 private:
  const float* data_;
  std::vector<float> copy_;
};

// A bias or addend of `length` floats read in order: [n] or [1, n], contiguous.
bool isVector(const at::Tensor& tensor, int64_t length) {
  return isDenseFloat(tensor) && tensor.numel() == length && tensor.dim() >= 1 && tensor.size(-1) == length &&
         tensor.is_contiguous();
}

// A bias's `count` entries from `first`, or zeros for none: the starting value a product is
// added to.
void startFrom(const float* bias, std::size_t first, std::size_t count, float* into) {
  if (bias == nullptr) {
    std::fill_n(into, count, 0.0f);
  } else {
    std::memcpy(into, bias + first, sizeof(float) * count);
  }
}

// A fresh tensor of the given sizes holding `addend`'s floats in order (a contiguous vector), or
// zeros: the starting value GEMV adds its product to.
at::Tensor startingWith(const at::Tensor* addend, at::IntArrayRef sizes, const at::TensorOptions& options) {
  at::Tensor start = at::empty(sizes, options);
  startFrom(addend == nullptr ? nullptr : addend->data_ptr<float>(), 0, static_cast<std::size_t>(start.numel()),
            start.data_ptr<float>());
  return start;
}

// A 2-D float matrix as BLAS reads it: row-major with a row stride, or the transpose of one.
struct MatrixView {
  const float* data = nullptr;
  std::size_t rows = 0;  // as stored
  std::size_t columns = 0;
  std::size_t leading = 0;
  bool transposed = false;  // the logical matrix is the stored one transposed
};

std::optional<MatrixView> matrixView(const at::Tensor& matrix) {
  if (!isDenseFloat(matrix) || matrix.dim() != 2) return std::nullopt;
  const int64_t rows = matrix.size(0);
  const int64_t columns = matrix.size(1);
  if (rows == 0 || columns == 0) return std::nullopt;
  const auto* data = matrix.data_ptr<float>();
  if (matrix.stride(1) == 1 && matrix.stride(0) >= std::max<int64_t>(columns, 1)) {
    return MatrixView{data, static_cast<std::size_t>(rows), static_cast<std::size_t>(columns),
                      static_cast<std::size_t>(matrix.stride(0)), false};
  }
  if (matrix.stride(0) == 1 && matrix.stride(1) >= std::max<int64_t>(rows, 1)) {
    return MatrixView{data, static_cast<std::size_t>(columns), static_cast<std::size_t>(rows),
                      static_cast<std::size_t>(matrix.stride(1)), true};
  }
  return std::nullopt;
}

// y = alpha · M · x + beta · y, for the logical matrix M of `view`.
void gemv(const MatrixView& view, bool transpose, float alpha, const float* x, float beta, float* y) {
  const bool stored = transpose != view.transposed;
  LinearAlgebra::multiplyVector(stored ? Transpose::yes : Transpose::no, view.rows, view.columns, alpha, view.data,
                                view.leading, x, beta, y);
}

// Runs `task(first, count)` over [0, outputs) on the intra-op threads, in runs of outputs that
// each cost `work` multiply-adds per output. A run is a multiple of 16 outputs and a task does at
// least 32768 multiply-adds, so a small product stays on the calling thread.
template <typename Task>
void splitOutputs(int64_t outputs, int64_t work, const Task& task) {
  constexpr int64_t kRun = 16;
  constexpr int64_t kTaskWork = 32768;
  const int64_t runs = (outputs + kRun - 1) / kRun;
  const int64_t grain = std::max<int64_t>(1, kTaskWork / std::max<int64_t>(1, kRun * work));
  at::parallel_for(0, runs, grain, [&](int64_t begin, int64_t end) {
    const int64_t first = begin * kRun;
    task(static_cast<std::size_t>(first), static_cast<std::size_t>(std::min(outputs, end * kRun) - first));
  });
}

// Outputs [first, first + count) of W · x added to y[0, count), for the logical matrix W
// (outputs × inputs) of `view`, on the calling thread.
void addOutputs(const MatrixView& view, const float* x, std::size_t first, std::size_t count, float* y) {
  if (view.transposed) {
    VectorMath::addVectorTimesMatrix(x, view.data + first, view.rows, count, view.leading, y);
  } else {
    VectorMath::addMatrixTimesVector(view.data + first * view.leading, count, view.columns, view.leading, x, y);
  }
}

std::vector<int64_t> withLastSize(const at::Tensor& row, int64_t last) {
  std::vector<int64_t> sizes(row.sizes().begin(), row.sizes().end());
  sizes.back() = last;
  return sizes;
}

at::Tensor linear(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  const auto view = matrixView(weight);
  const bool hasBias = bias.has_value() && bias->defined();
  if (view && input.dim() >= 1 && isSingleRow(input, weight.size(1)) && (!hasBias || isVector(*bias, weight.size(0)))) {
    const int64_t outputs = weight.size(0);
    at::Tensor output =
        hasBias ? startingWith(&*bias, {outputs}, input.options()) : at::empty({outputs}, input.options());
    gemv(*view, false, 1.0f, PackedRow(input).data(), hasBias ? 1.0f : 0.0f, output.data_ptr<float>());
    return output.view(withLastSize(input, outputs));
  }
  return at::linear(input, weight, bias);
}

// Many rows through oneDNN's inner product, one row as above. On this libtorch
// optimize_for_inference hands linear layers to oneDNN only in graphs with convolutions; a
// transformer's layers otherwise run on OpenBLAS's GEMM, which oneDNN outruns on large ones.
at::Tensor oneDnnLinear(const at::Tensor& input, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
  const bool hasBias = bias.has_value() && bias->defined();
  const bool manyRows = input.dim() >= 2 && isDenseFloat(input) && isDenseFloat(weight) && weight.dim() == 2 &&
                        weight.numel() > 0 && input.size(-1) == weight.size(1) && input.numel() > input.size(-1) &&
                        (!hasBias || (isDenseFloat(*bias) && bias->dim() == 1 && bias->size(0) == weight.size(0)));
  if (!manyRows || !at::hasMKLDNN()) return sonmark::linear(input, weight, bias);
  const c10::optional<at::Tensor> denseBias = hasBias ? c10::optional<at::Tensor>(bias->contiguous()) : c10::nullopt;
  return at::mkldnn_linear(input.contiguous().to_mkldnn(), weight.contiguous(), denseBias).to_dense();
}

// x (one row of k) · B (k × n) into a fresh [.., n] tensor shaped like x, plus beta · addend.
c10::optional<at::Tensor> rowTimesMatrix(const at::Tensor& row, const at::Tensor& matrix, const at::Tensor* addend,
                                         double beta, double alpha) {
  if (matrix.dim() != 2 || row.dim() < 1 || !isSingleRow(row, matrix.size(0))) return c10::nullopt;
  const auto view = matrixView(matrix);
  if (!view) return c10::nullopt;
  const int64_t outputs = matrix.size(1);
  const bool add = addend != nullptr && beta != 0;
  if (add && !isVector(*addend, outputs)) return c10::nullopt;
  at::Tensor output = add ? startingWith(addend, {outputs}, row.options()) : at::empty({outputs}, row.options());
  gemv(*view, true, static_cast<float>(alpha), PackedRow(row).data(), add ? static_cast<float>(beta) : 0.0f,
       output.data_ptr<float>());
  return output.view(withLastSize(row, outputs));
}

at::Tensor addmm(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2, const at::Scalar& beta,
                 const at::Scalar& alpha) {
  if (mat1.dim() == 2 && isDenseFloat(self) && self.dim() <= 2 && !beta.isComplex() && !alpha.isComplex()) {
    if (auto product = rowTimesMatrix(mat1, mat2, &self, beta.toDouble(), alpha.toDouble())) return *product;
  }
  return at::addmm(self, mat1, mat2, beta, alpha);
}

at::Tensor mm(const at::Tensor& self, const at::Tensor& mat2) {
  if (self.dim() == 2) {
    if (auto product = rowTimesMatrix(self, mat2, nullptr, 0, 1)) return *product;
  }
  return at::mm(self, mat2);
}

at::Tensor matmul(const at::Tensor& self, const at::Tensor& other) {
  // matmul of a vector drops its dimension; one row of any rank keeps its leading ones.
  if (other.dim() == 2) {
    if (auto product = rowTimesMatrix(self, other, nullptr, 0, 1)) return *product;
  }
  return at::matmul(self, other);
}

std::tuple<at::Tensor, at::Tensor> lstmCell(const at::Tensor& input, at::TensorList hx, const at::Tensor& wIh,
                                            const at::Tensor& wHh, const c10::optional<at::Tensor>& bIh,
                                            const c10::optional<at::Tensor>& bHh) {
  const auto ih = matrixView(wIh);
  const auto hh = matrixView(wHh);
  const bool hasBiasIh = bIh.has_value() && bIh->defined();
  const bool hasBiasHh = bHh.has_value() && bHh->defined();
  const bool single = hx.size() == 2 && ih && hh && input.dim() == 2 && wIh.size(0) == wHh.size(0) &&
                      wHh.size(0) == 4 * wHh.size(1) && isSingleRow(input, wIh.size(1)) &&
                      hx[0].dim() == 2 && isSingleRow(hx[0], wHh.size(1)) && hx[1].dim() == 2 &&
                      isDenseFloat(hx[1]) && hx[1].sizes() == hx[0].sizes() &&
                      (!hasBiasIh || isVector(*bIh, wIh.size(0))) && (!hasBiasHh || isVector(*bHh, wHh.size(0)));
  if (!single) return at::lstm_cell(input, hx, wIh, wHh, bIh, bHh);
  // The gate order and arithmetic of libtorch's own cell, in one parallel region: each task takes
  // a run of hidden units, computes those units' rows of all four gates from both products, and
  // finishes their state. Two GEMVs and the activations between them would cost two regions and
  // a serial pass over the gates.
  const int64_t width = wHh.size(1);
  const PackedRow x(input);
  const PackedRow h(hx[0]);
  const PackedRow cx(hx[1]);
  at::Tensor cy = at::empty(hx[1].sizes(), input.options());
  at::Tensor hy = at::empty(hx[1].sizes(), input.options());
  const float* biasIh = hasBiasIh ? bIh->data_ptr<float>() : nullptr;
  const float* biasHh = hasBiasHh ? bHh->data_ptr<float>() : nullptr;
  float* cyData = cy.data_ptr<float>();
  float* hyData = hy.data_ptr<float>();
  const auto units = [&](std::size_t begin, std::size_t runLength) {
    constexpr std::size_t kBlock = 64;
    std::array<std::array<float, kBlock>, 4> gates;
    std::array<float, kBlock> fromInput;
    for (std::size_t first = begin; first < begin + runLength; first += kBlock) {
      const std::size_t count = std::min(kBlock, begin + runLength - first);
      for (std::size_t gate = 0; gate < 4; ++gate) {
        const std::size_t row = gate * static_cast<std::size_t>(width) + first;
        float* sum = gates[gate].data();
        startFrom(biasHh, row, count, sum);
        addOutputs(*hh, h.data(), row, count, sum);
        startFrom(biasIh, row, count, fromInput.data());
        addOutputs(*ih, x.data(), row, count, fromInput.data());
        for (std::size_t j = 0; j < count; ++j) sum[j] = sum[j] + fromInput[j];
      }
      float* inGate = gates[0].data();
      float* forgetGate = gates[1].data();
      float* cellGate = gates[2].data();
      float* outGate = gates[3].data();
      VectorMath::sigmoidInPlace(inGate, count);
      VectorMath::sigmoidInPlace(forgetGate, count);
      VectorMath::tanhInPlace(cellGate, count);
      VectorMath::sigmoidInPlace(outGate, count);
      float* cyRun = cyData + first;
      float* hyRun = hyData + first;
      const float* cxRun = cx.data() + first;
      for (std::size_t j = 0; j < count; ++j) {
        const float kept = forgetGate[j] * cxRun[j];
        const float added = inGate[j] * cellGate[j];
        cyRun[j] = kept + added;
      }
      std::memcpy(hyRun, cyRun, sizeof(float) * count);
      VectorMath::tanhInPlace(hyRun, count);
      for (std::size_t j = 0; j < count; ++j) hyRun[j] = outGate[j] * hyRun[j];
    }
  };
  splitOutputs(width, 4 * (wIh.size(1) + width), units);
  return {std::move(hy), std::move(cy)};
}

// The routed products a sum of products takes, by the number its operator reads.
enum class ProductKind : int64_t { linear = 0, addmm = 1, oneDnnLinear = 2 };

// relu?(P1 + P2) for two products, each a linear layer (x, w, b) or addmm(b, x, w) with beta and
// alpha 1 (as the pass checks), as a joint network adds its encoder and decoder projections. On
// one row, both products, the sum and the relu run in one parallel region and write one tensor;
// anything else runs as the operations it replaced.
at::Tensor addProducts(const at::Tensor& x1, const at::Tensor& w1, const c10::optional<at::Tensor>& b1, int64_t kind1,
                       const at::Tensor& x2, const at::Tensor& w2, const c10::optional<at::Tensor>& b2, int64_t kind2,
                       bool relu) {
  const auto separately = [&] {
    const auto product = [](const at::Tensor& x, const at::Tensor& w, const c10::optional<at::Tensor>& b,
                            int64_t kind) {
      switch (static_cast<ProductKind>(kind)) {
        case ProductKind::addmm:
          TORCH_CHECK(b.has_value() && b->defined(), "sonmark::add_products: an addmm needs its addend");
          return sonmark::addmm(*b, x, w, 1, 1);
        case ProductKind::oneDnnLinear:
          return oneDnnLinear(x, w, b);
        default:
          return sonmark::linear(x, w, b);
      }
    };
    at::Tensor sum = at::add(product(x1, w1, b1, kind1), product(x2, w2, b2, kind2));
    return relu ? at::relu(sum) : sum;
  };
  struct Product {
    MatrixView weight;  // outputs × inputs
    int64_t outputs = 0;
    const float* bias = nullptr;
  };
  const auto describe = [](const at::Tensor& x, const at::Tensor& w, const c10::optional<at::Tensor>& b,
                           int64_t kind) -> std::optional<Product> {
    // A linear layer's weight is outputs × inputs; addmm's is inputs × outputs and its input a
    // matrix.
    const bool isAddmm = static_cast<ProductKind>(kind) == ProductKind::addmm;
    if (w.dim() != 2 || (isAddmm && x.dim() != 2)) return std::nullopt;
    const at::Tensor weight = isAddmm ? w.t() : w;
    const auto view = matrixView(weight);
    const bool hasBias = b.has_value() && b->defined();
    if (!view || !isSingleRow(x, weight.size(1)) || (hasBias && !isVector(*b, weight.size(0)))) return std::nullopt;
    return Product{*view, weight.size(0), hasBias ? b->data_ptr<float>() : nullptr};
  };
  const auto first = describe(x1, w1, b1, kind1);
  const auto second = describe(x2, w2, b2, kind2);
  if (!first || !second || first->outputs != second->outputs) return separately();
  const int64_t outputs = first->outputs;
  const auto sizes = withLastSize(x1, outputs);
  if (sizes != withLastSize(x2, outputs)) return separately();
  const PackedRow firstRow(x1);
  const PackedRow secondRow(x2);
  at::Tensor output = at::empty({outputs}, x1.options());
  float* y = output.data_ptr<float>();
  const int64_t work = x1.size(-1) + x2.size(-1);
  // Each task takes its whole run of outputs at once, so that a weight stored inputs × outputs is
  // read in runs along its rows rather than a few cache lines a row.
  splitOutputs(outputs, work, [&](std::size_t begin, std::size_t count) {
    float* sum = y + begin;
    std::vector<float> other(count);
    startFrom(first->bias, begin, count, sum);
    addOutputs(first->weight, firstRow.data(), begin, count, sum);
    startFrom(second->bias, begin, count, other.data());
    addOutputs(second->weight, secondRow.data(), begin, count, other.data());
    for (std::size_t j = 0; j < count; ++j) sum[j] = sum[j] + other[j];
    // As libtorch's relu: NaN stays NaN.
    if (relu) {
      for (std::size_t j = 0; j < count; ++j) sum[j] = sum[j] < 0.0f ? 0.0f : sum[j];
    }
  });
  return output.view(sizes);
}

// max(softmax(x, d), d) on one row, as a joint network picks its token: the largest
// probability is 1 / Σ exp(x - max x), at the first index of the largest logit (softmax keeps the
// order), so the probabilities are never written. Anything else, or a row holding NaN or an
// infinity, runs as the two operations.
std::tuple<at::Tensor, at::Tensor> softmaxMaximum(const at::Tensor& self, int64_t softmaxDim, int64_t dim,
                                                  bool keepdim) {
  const auto separately = [&] { return at::max(at::softmax(self, softmaxDim), dim, keepdim); };
  const int64_t rank = self.dim();
  const auto wrap = [rank](int64_t axis) { return axis < 0 ? axis + rank : axis; };
  const int64_t axis = wrap(dim);
  if (!isDenseFloat(self) || rank == 0 || axis < 0 || axis >= rank || wrap(softmaxDim) != axis ||
      self.numel() == 0 || self.numel() != self.size(axis)) {
    return separately();
  }
  const auto count = static_cast<std::size_t>(self.numel());
  const PackedRow row(self, self.stride(axis));
  const float largest = VectorMath::maximumOf(row.data(), count);
  if (!std::isfinite(largest)) return separately();
  const float sum = VectorMath::sumOfExponentials(row.data(), count, largest);
  const auto index = std::find(row.data(), row.data() + count, largest) - row.data();
  std::vector<int64_t> sizes(self.sizes().begin(), self.sizes().end());
  if (keepdim) {
    sizes[static_cast<std::size_t>(axis)] = 1;
  } else {
    sizes.erase(sizes.begin() + axis);
  }
  at::Tensor values = at::empty(sizes, self.options());
  at::Tensor indices = at::empty(sizes, self.options().dtype(at::kLong));
  // As libtorch scales the row: exp(0) times the reciprocal of the sum.
  *values.data_ptr<float>() = 1.0f / sum;
  *indices.data_ptr<int64_t>() = index;
  return {std::move(values), std::move(indices)};
}

struct Route {
  const char* original;
  const char* replacement;
};

constexpr std::array<Route, 5> kRoutes{{
    {"aten::linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", "sonmark::linear"},
    {"aten::addmm(Tensor self, Tensor mat1, Tensor mat2, *, Scalar beta=1, Scalar alpha=1) -> Tensor",
     "sonmark::addmm"},
    {"aten::mm(Tensor self, Tensor mat2) -> Tensor", "sonmark::mm"},
    {"aten::matmul(Tensor self, Tensor other) -> Tensor", "sonmark::matmul"},
    {"aten::lstm_cell(Tensor input, Tensor[] hx, Tensor w_ih, Tensor w_hh, Tensor? b_ih=None, Tensor? b_hh=None) -> "
     "(Tensor, Tensor)",
     "sonmark::lstm_cell"},
}};

constexpr std::array<Route, 1> kOneDnnRoutes{{
    {"aten::linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", "sonmark::linear_onednn"},
}};

// Puts a call of `kind` on `inputs` where `node` was, with the node's outputs, types and metadata.
void replaceNode(torch::jit::Node* node, const char* kind, at::ArrayRef<torch::jit::Value*> inputs) {
  torch::jit::Node* replacement =
      node->owningGraph()->create(c10::Symbol::fromQualString(kind), inputs, node->outputs().size());
  replacement->insertBefore(node);
  replacement->copyMetadata(node);
  for (std::size_t i = 0; i < node->outputs().size(); ++i) {
    replacement->output(i)->setType(node->output(i)->type());
    node->output(i)->replaceAllUsesWith(replacement->output(i));
  }
  node->destroy();
}

int routeBlock(torch::jit::Block* block, std::span<const Route> routes) {
  int rewritten = 0;
  std::vector<torch::jit::Node*> nodes(block->nodes().begin(), block->nodes().end());
  for (torch::jit::Node* node : nodes) {
    for (torch::jit::Block* inner : node->blocks()) rewritten += routeBlock(inner, routes);
    for (const Route& route : routes) {
      if (!node->matches(route.original)) continue;
      replaceNode(node, route.replacement, node->inputs());
      ++rewritten;
      break;
    }
  }
  return rewritten;
}

constexpr const char* kSoftmax = "aten::softmax.int(Tensor self, int dim, ScalarType? dtype=None) -> Tensor";
constexpr const char* kMaximum =
    "aten::max.dim(Tensor self, int dim, bool keepdim=False) -> (Tensor values, Tensor indices)";

// max(softmax(x)) whose probabilities feed nothing else becomes sonmark::softmax_max.
int fuseSoftmaxMaximum(torch::jit::Block* block) {
  int fused = 0;
  std::vector<torch::jit::Node*> nodes(block->nodes().begin(), block->nodes().end());
  for (torch::jit::Node* node : nodes) {
    for (torch::jit::Block* inner : node->blocks()) fused += fuseSoftmaxMaximum(inner);
    if (!node->matches(kMaximum)) continue;
    torch::jit::Node* softmax = node->input(0)->node();
    if (!softmax->matches(kSoftmax) || softmax->owningBlock() != block || softmax->output()->uses().size() != 1) {
      continue;
    }
    const auto dtype = torch::jit::toIValue(softmax->input(2));
    if (!dtype || !dtype->isNone()) continue;
    replaceNode(node, "sonmark::softmax_max", {softmax->input(0), softmax->input(1), node->input(1), node->input(2)});
    softmax->destroy();
    ++fused;
  }
  return fused;
}

constexpr const char* kAdd = "aten::add.Tensor(Tensor self, Tensor other, *, Scalar alpha=1) -> Tensor";
constexpr const char* kRelu = "aten::relu(Tensor self) -> Tensor";

bool isConstantOne(torch::jit::Value* value) {
  const auto constant = torch::jit::toIValue(value);
  return constant &&
         ((constant->isInt() && constant->toInt() == 1) || (constant->isDouble() && constant->toDouble() == 1.0));
}

// A routed linear layer or addmm (beta and alpha 1) in `block` whose result feeds one node only:
// its input, weight and bias, as sonmark::add_products takes them, and its kind.
std::optional<std::array<torch::jit::Value*, 3>> productOperands(torch::jit::Value* value, torch::jit::Block* block,
                                                                 ProductKind& kind) {
  torch::jit::Node* node = value->node();
  if (node->owningBlock() != block || value->uses().size() != 1) return std::nullopt;
  const std::string name = node->kind().toQualString();
  if (name == "sonmark::linear" || name == "sonmark::linear_onednn") {
    kind = name == "sonmark::linear" ? ProductKind::linear : ProductKind::oneDnnLinear;
    return std::array{node->input(0), node->input(1), node->input(2)};
  }
  if (name == "sonmark::addmm" && isConstantOne(node->input(3)) && isConstantOne(node->input(4))) {
    kind = ProductKind::addmm;
    return std::array{node->input(1), node->input(2), node->input(0)};
  }
  return std::nullopt;
}

// P1 + P2 of two routed products that feed nothing else, and a relu that alone takes the sum,
// become sonmark::add_products.
int fuseProductSums(torch::jit::Block* block) {
  int fused = 0;
  // The sums first: a fusion destroys its relu, which comes after the sum in the block.
  std::vector<torch::jit::Node*> sums;
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) fused += fuseProductSums(inner);
    if (node->matches(kAdd) && isConstantOne(node->input(2))) sums.push_back(node);
  }
  for (torch::jit::Node* node : sums) {
    ProductKind firstKind{};
    ProductKind secondKind{};
    const auto first = productOperands(node->input(0), block, firstKind);
    const auto second = productOperands(node->input(1), block, secondKind);
    if (!first || !second) continue;
    torch::jit::Node* products[2] = {node->input(0)->node(), node->input(1)->node()};
    const auto& uses = node->output()->uses();
    torch::jit::Node* relu = uses.size() == 1 ? uses[0].user : nullptr;
    const bool withRelu = relu != nullptr && relu->matches(kRelu) && relu->owningBlock() == block;
    torch::jit::Graph* graph = node->owningGraph();
    torch::jit::WithInsertPoint guard(node);
    const auto kindOf = [&](ProductKind kind) { return graph->insertConstant(static_cast<int64_t>(kind)); };
    const std::vector<torch::jit::Value*> inputs{(*first)[0],  (*first)[1],  (*first)[2],  kindOf(firstKind),
                                                 (*second)[0], (*second)[1], (*second)[2], kindOf(secondKind),
                                                 graph->insertConstant(withRelu)};
    if (withRelu) {
      replaceNode(relu, "sonmark::add_products", inputs);
      node->destroy();
    } else {
      replaceNode(node, "sonmark::add_products", inputs);
    }
    for (torch::jit::Node* product : products) product->destroy();
    ++fused;
  }
  return fused;
}

int64_t linearWeights(torch::jit::Block* block) {
  int64_t weights = 0;
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) weights += linearWeights(inner);
    if (!node->matches(kOneDnnRoutes[0].original)) continue;
    const auto weight = torch::jit::toIValue(node->input(1));
    if (weight && weight->isTensor()) weights += weight->toTensor().numel();
  }
  return weights;
}

}  // namespace

TORCH_LIBRARY(sonmark, library) {
  library.def("linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", &linear);
  library.def("linear_onednn(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", &oneDnnLinear);
  library.def("addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta=1, Scalar alpha=1) -> Tensor", &addmm);
  library.def("mm(Tensor self, Tensor mat2) -> Tensor", &mm);
  library.def("matmul(Tensor self, Tensor other) -> Tensor", &matmul);
  library.def(
      "lstm_cell(Tensor input, Tensor[] hx, Tensor w_ih, Tensor w_hh, Tensor? b_ih=None, Tensor? b_hh=None) -> "
      "(Tensor, Tensor)",
      &lstmCell);
  library.def(
      "add_products(Tensor x1, Tensor w1, Tensor? b1, int kind1, Tensor x2, Tensor w2, Tensor? b2, int kind2, "
      "bool relu) -> Tensor",
      &addProducts);
  library.def("softmax_max(Tensor self, int softmax_dim, int dim, bool keepdim=False) -> (Tensor, Tensor)",
              &softmaxMaximum);
}

int routeSingleRowProducts(torch::jit::Graph& graph) {
  const int routed = routeBlock(graph.block(), kRoutes);
  return routed + fuseSoftmaxMaximum(graph.block()) + fuseProductSums(graph.block());
}

int routeLinearsThroughOneDnn(torch::jit::Graph& graph) { return routeBlock(graph.block(), kOneDnnRoutes); }

int64_t oneDnnLinearWeights(torch::jit::Graph& graph) { return linearWeights(graph.block()); }

}  // namespace sonmark
