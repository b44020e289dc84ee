#include "Sonmark/Platform/ModelRuntime/Kernels/SingleRowKernels.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/library.h>
#include <torch/script.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/LinearAlgebra.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/OneDnnLinear.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/OneRowOperations.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/SingleThreadGemv.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/VectorMath.h"
#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPWaitPolicy.h"
#include "Sonmark/Platform/ModelRuntime/Threads/WorkPool.h"

namespace sonmark {

bool SingleRowKernels::isDenseFloat(const at::Tensor& tensor) {
  return tensor.defined() && tensor.scalar_type() == at::kFloat && tensor.layout() == at::kStrided &&
         tensor.device().is_cpu() && !tensor.is_neg() && !tensor.is_conj();
}

namespace {

using LinearAlgebra::Transpose;
using SingleRowKernels::isDenseFloat;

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

// Products with fewer multiply-adds than this run as one GEMV, which threads them as it sees fit.
constexpr std::size_t kSplitMultiplyAdds = std::size_t{1} << 17;
// Outputs are split in runs of this many, so that no two threads write one cache line.
constexpr std::size_t kOutputRun = 16;

// The first output of part `part` of `parts` of `outputs`.
std::size_t firstOutputOf(std::size_t part, std::size_t parts, std::size_t outputs) {
  if (part >= parts) return outputs;
  const std::size_t runs = (outputs + kOutputRun - 1) / kOutputRun;
  return std::min(outputs, runs * part / parts * kOutputRun);
}

// How a product is shared out: the team that takes it and the parts it is cut into, one part when
// the work is too small to share.
struct Split {
  int team = 1;
  std::size_t parts = 1;
  int wholeTeam = 1;  // the team before a cut for the threads, which decides where the parts run
  // One part cut for the threads, of a product the team would have split: it runs on this
  // thread's own kernel, as every part of a split does, and not as one GEMV of the BLAS, whose
  // sums run in another order.
  bool alone = false;
};

// The largest team one-row products take at the default count: the most threads they were
// measured to gain from. Their weights stream from the caches shared by the cores or from memory,
// and each thread more adds its part's call and wait. On this 15-core machine they gained up to
// every core: on the idle machine, decode windows of Parakeet's geometry at the default count
// (two quiet rounds, alternating) took 32 and 34 ms with 15 threads against 50 and 55 with 12,
// and one decoder call 140 and 151 us against 158 and 220; its products as cblas_sgemv, 94 us on
// 15 threads against 105 to 131 on 12. The two layers of a decoder call, as bare GEMV parts on
// the pool, took 78 to 103 us at teams of 12 to 15 (OpenMP's teams: 86 to 117). Past 15 nothing
// was measured. The default count already leaves out the cores other processes keep busy, so
// the cap matters only on a nearly idle machine; a fixed team (SONMARK_INTRA_OP_THREADS, an
// exact scope) is used as it is.
constexpr int kOneRowTeam = 15;

// How products are cut for a team. A product whose outputs are each one dot product (rows of the
// stored matrix, with no softmax summary) comes out the same however it is cut, so it is cut for
// the threads that will take it, the team within the free cores: a fixed team larger than those
// otherwise cut it into parts that fewer threads, or the calling thread alone, then ran one after
// another. Any other product is cut for the whole team, so that its results do not follow the load.
enum class Cut { forTeam, forThreads };

Split splitFor(std::size_t outputs, std::size_t multiplyAdds, Cut cut = Cut::forTeam) {
  const int team = intraOpTeamIsFixed() ? workTeam() : std::min(workTeam(), kOneRowTeam);
  if (team < 2 || outputs < 2 * kOutputRun || multiplyAdds < kSplitMultiplyAdds) return {};
  const int threads = cut == Cut::forThreads && SingleThreadGemv::ownKernels() ? std::min(team, freeCores()) : team;
  if (threads < 2) return {1, 1, team, true};
  const std::size_t runs = (outputs + kOutputRun - 1) / kOutputRun;
  return {threads, std::min(runs, static_cast<std::size_t>(threads)), team};
}

// What a part does with its outputs once they are computed: y = other + y, then relu if asked,
// as libtorch's add and relu would.
struct Epilogue {
  const float* other = nullptr;
  bool relu = false;
};

// Outputs [begin, end) of y = alpha · M · x + beta · start for the logical matrix M of `view`,
// as one GEMV, then the epilogue if any; `start` null stands for zeros.
void gemvPart(const MatrixView& view, bool transpose, float alpha, const float* x, float beta, const float* start,
              float* y, std::size_t begin, std::size_t end, const Epilogue* epilogue) {
  const bool stored = transpose != view.transposed;
  if (start == nullptr) {
    beta = 0.0f;
  } else {
    std::memcpy(y + begin, start + begin, sizeof(float) * (end - begin));
  }
  // Rows of the stored matrix, or columns of the stored matrix when it is used transposed.
  const float* part = view.data + (stored ? begin : begin * view.leading);
  const Transpose operation = stored ? Transpose::yes : Transpose::no;
  const std::size_t m = stored ? view.rows : end - begin;
  const std::size_t n = stored ? end - begin : view.columns;
  // A part of a split, or a product at a team of one, runs on this thread alone; a whole product
  // for a larger team is one GEMV, which OpenBLAS threads as it sees fit.
  if (workTeam() > 1) {
    LinearAlgebra::multiplyVector(operation, m, n, alpha, part, view.leading, x, beta, y + begin);
  } else {
    SingleThreadGemv::multiplyVector(operation, m, n, alpha, part, view.leading, x, beta, y + begin);
  }
  if (epilogue == nullptr) return;
  for (std::size_t i = begin; i < end; ++i) {
    const float sum = epilogue->other[i] + y[i];
    y[i] = epilogue->relu && sum < 0.0f ? 0.0f : sum;  // NaN stays NaN, as through libtorch's relu
  }
}

// What a softmax needs of one part's outputs within a range: their largest value, the first index
// holding it, and the sum of exp(y - largest) over them. A part outside the range keeps the
// defaults, which add nothing.
struct alignas(64) PartSummary {  // one cache line a thread
  float largest = -std::numeric_limits<float>::infinity();
  float sum = 0.0f;
  std::size_t index = 0;
  bool finite = true;
};

// The parts of a softmax over outputs [first, last) of a product, summarised by the threads that
// computed them while the outputs are still in their caches.
struct SoftmaxSummary {
  std::size_t first = 0;
  std::size_t last = 0;
  std::vector<PartSummary> parts;

  void summarise(const float* y, std::size_t begin, std::size_t end, std::size_t part) {
    begin = std::max(begin, first);
    end = std::min(end, last);
    if (begin >= end) return;
    PartSummary& summary = parts[part];
    summary.largest = VectorMath::maximumOf(y + begin, end - begin);
    summary.finite = std::isfinite(summary.largest);
    if (!summary.finite) return;
    summary.sum = VectorMath::sumOfExponentials(y + begin, end - begin, summary.largest);
    summary.index = static_cast<std::size_t>(std::find(y + begin, y + end, summary.largest) - y) - first;
  }

  // The largest probability and its index in the range, from the parts in order; none when a
  // value is NaN or infinite, for which libtorch's own softmax defines the result.
  std::optional<std::pair<float, std::size_t>> largestProbability() const {
    const PartSummary* best = nullptr;
    for (const PartSummary& part : parts) {
      if (!part.finite) return std::nullopt;
      if (part.sum > 0.0f && (best == nullptr || part.largest > best->largest)) best = &part;
    }
    if (best == nullptr) return std::nullopt;
    double sum = 0;
    for (const PartSummary& part : parts) {
      if (part.sum > 0.0f) sum += static_cast<double>(part.sum) * std::exp(double{part.largest} - best->largest);
    }
    // As libtorch scales the row: exp(0) times the reciprocal of the sum.
    return std::pair{1.0f / static_cast<float>(sum), best->index};
  }
};

// Whether a split product runs on libgomp's team rather than on the work pool: when libgomp's
// threads spin long after each region and the team fits the cores other processes leave free.
// libtorch runs a model's other work (a front end, an encoder) on that team, whose threads then
// spin on the cores the pool's workers need (300000 rounds by default, some 9 ms), and two teams
// taking turns on one set of cores pay at every turn. The speech worker's loop on the real
// geometry's decoder and joint, frames/s on the idle 15-core machine, libgomp's team against the
// pool: at libgomp's default 13.2 to 14.7 against 7.4 to 9.8 (10.6 to 11.5 against 6.9 to 7.7 with
// half the cores busy), at 100000 rounds 13.2 and 15.3 against 10.0 and 12.8, at 30000 12.8
// against 12.4, at 10000 10.2 and 11.8 against 12.8 and 13.1. A team larger than the free cores
// (fixed, on a busy machine) takes the pool whatever the count: there an OpenMP region waits for
// threads the kernel has not run.
bool onOpenMPTeam(const Split& split) { return openMPSpinsLongerThanThePool() && split.wholeTeam <= freeCores(); }

// Runs part(begin, end, index) on each part of `outputs` on a team, or once on all of them when
// the split has one part. Parts are runs of outputs, so that no two threads write one cache line.
//
// Products split this way, each part one single-threaded GEMV: threaded by the BLAS instead, a
// decode window ran 10 to 14% slower at six and seven threads, the teams a partly busy machine
// leaves, and no faster at other counts. Whatever a part does with its outputs it does in the
// same item, while they are in its caches: a copy of a bias by the calling thread ran 2% slower
// per window at four to eight threads, as the other cores then read the caller's lines.
template <typename Part>
void splitOutputs(std::size_t outputs, const Split& split, const Part& part) {
  const auto runPart = [&](std::size_t index) {
    const std::size_t begin = firstOutputOf(index, split.parts, outputs);
    const std::size_t end = firstOutputOf(index + 1, split.parts, outputs);
    if (end > begin) part(begin, end, index);
  };
  if (split.parts < 2) {
    // A pool's call of one item runs it on this thread as an item, where GEMV is the thread's own.
    if (split.alone) {
      WorkPool::shared().run(1, 1, runPart);
    } else {
      part(std::size_t{0}, outputs, std::size_t{0});
    }
    return;
  }
  if (onOpenMPTeam(split)) {
    // Parts are claimed, as on the pool: thread t claims part t first, so that call after call it
    // reads the same weights, then any part still free. A thread the kernel runs late finds its
    // part taken by one that finished its own and holds the region up only until it arrives at the
    // end; with parts fixed to threads it held it up for its whole part. A team libgomp gave
    // smaller than asked takes the rest the same way.
    const auto claimed = std::make_unique<std::atomic<bool>[]>(split.parts);
    const auto claim = [&](std::size_t index) {
      return !claimed[index].load(std::memory_order_relaxed) &&
             !claimed[index].exchange(true, std::memory_order_relaxed);
    };
    runOnTeam(split.team, [&] {
      const auto home = static_cast<std::size_t>(omp_get_thread_num());
      if (home < split.parts && claim(home)) runPart(home);
      for (std::size_t offset = 1; offset < split.parts; ++offset) {
        const std::size_t index = (home + offset) % split.parts;
        if (claim(index)) runPart(index);
      }
    });
    return;
  }
  WorkPool::shared().run(split.parts, split.team, runPart);
}

// Whether a split transposed product, with all its parts wider than the outputs its kernel sums in
// registers, would run every part on the calling thread: there it comes out the same as one whole
// product, which streams each row once rather than a piece of it for every part. A fixed team of
// 15 beside busy processes otherwise ran the joint's logits in 15 pieces on one thread.
bool runsWholeOnOneThread(const Split& split, std::size_t outputs) {
  if (split.parts < 2 || !SingleThreadGemv::ownKernels() || onOpenMPTeam(split) ||
      std::min(split.team, freeCores()) > 1) {
    return false;
  }
  for (std::size_t part = 0; part < split.parts; ++part) {
    const std::size_t width =
        firstOutputOf(part + 1, split.parts, outputs) - firstOutputOf(part, split.parts, outputs);
    if (width <= SingleThreadGemv::kNarrowColumns) return false;
  }
  return true;
}

// y = alpha · M · x + beta · start for the logical matrix M of `view`, then the epilogue if any;
// `start` null stands for zeros. Each part copies its own share of `start`. With a summary, each
// part is summarised for a softmax as well.
void gemv(const MatrixView& view, bool transpose, float alpha, const float* x, float beta, const float* start, float* y,
          const Epilogue* epilogue = nullptr, SoftmaxSummary* summary = nullptr) {
  const bool stored = transpose != view.transposed;
  const std::size_t outputs = stored ? view.columns : view.rows;
  const std::size_t inputs = stored ? view.rows : view.columns;
  const Split split = splitFor(outputs, outputs * inputs, !stored && summary == nullptr ? Cut::forThreads : Cut::forTeam);
  if (summary != nullptr) summary->parts.assign(split.parts, PartSummary{});
  if (stored && runsWholeOnOneThread(split, outputs)) {
    // As an item of the pool, where GEMV is the thread's own.
    WorkPool::shared().run(1, 1, [&](std::size_t) {
      gemvPart(view, transpose, alpha, x, beta, start, y, 0, outputs, epilogue);
      if (summary == nullptr) return;
      for (std::size_t part = 0; part < split.parts; ++part) {
        summary->summarise(y, firstOutputOf(part, split.parts, outputs), firstOutputOf(part + 1, split.parts, outputs),
                           part);
      }
    });
    return;
  }
  splitOutputs(outputs, split, [&](std::size_t begin, std::size_t end, std::size_t part) {
    gemvPart(view, transpose, alpha, x, beta, start, y, begin, end, epilogue);
    if (summary != nullptr) summary->summarise(y, begin, end, part);
  });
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
    at::Tensor output = at::empty(withLastSize(input, outputs), input.options());
    gemv(*view, false, 1.0f, PackedRow(input).data(), 1.0f, hasBias ? bias->data_ptr<float>() : nullptr,
         output.data_ptr<float>());
    return output;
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

// residual + scale · relu(linear), as far as asked. A residual that broadcasts, or of another
// element type, is added afterwards as libtorch's add would.
at::Tensor packedLinear(const at::Tensor& input, const at::Tensor& packed, const c10::optional<at::Tensor>& bias,
                        int64_t outputs, int64_t inputs, int64_t activation, double scale,
                        const c10::optional<at::Tensor>& residual) {
  const bool hasBias = bias.has_value() && bias->defined();
  TORCH_CHECK(activation >= 0 && activation <= static_cast<int64_t>(OneDnnLinear::Activation::silu),
              "sonmark::linear_onednn_packed: no activation numbered ", activation);
  OneDnnLinear::Epilogue epilogue{static_cast<OneDnnLinear::Activation>(activation), static_cast<float>(scale),
                                  nullptr};
  const bool hasResidual = residual.has_value() && residual->defined();
  const bool residualFits = hasResidual && isDenseFloat(*residual) && input.dim() >= 1 &&
                            residual->sizes() == at::IntArrayRef(withLastSize(input, outputs));
  if (residualFits) epilogue.residual = &*residual;
  at::Tensor output = OneDnnLinear::run(input, packed, hasBias ? &*bias : nullptr, outputs, inputs, epilogue);
  return hasResidual && !residualFits ? at::add(*residual, output) : output;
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
  at::Tensor output = at::empty(withLastSize(row, outputs), row.options());
  gemv(*view, true, static_cast<float>(alpha), PackedRow(row).data(), static_cast<float>(beta),
       add ? addend->data_ptr<float>() : nullptr, output.data_ptr<float>());
  return output;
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

// scale · self · other for activations through oneDNN's matmul; one row through GEMV as above, and
// what oneDNN cannot take as libtorch's matmul and mul.
at::Tensor oneDnnProduct(const at::Tensor& self, const at::Tensor& other, double scale) {
  if (self.dim() >= 2 && self.size(-2) > 1 && at::hasMKLDNN()) {
    if (auto product = OneDnnLinear::multiply(self, other, static_cast<float>(scale))) return *product;
  }
  at::Tensor product = sonmark::matmul(self, other);
  return scale == 1.0 ? product : at::mul(product, scale);
}

// bias + row · M, where M is a linear layer's weight (out × in) when `weight` is set, else a matrix
// product's right operand (in × out): the product a fused operator starts from, as the routed
// operators compute it whatever its shape.
at::Tensor routedProduct(const at::Tensor& row, const at::Tensor& matrix, const c10::optional<at::Tensor>& bias,
                         bool weight) {
  if (weight) return sonmark::linear(row, matrix, bias);
  return bias.has_value() && bias->defined() ? sonmark::addmm(*bias, row, matrix, 1, 1) : sonmark::mm(row, matrix);
}

// An optional bias's floats, or null for none, as GEMV takes a start.
const float* floatsOf(const c10::optional<at::Tensor>& bias) {
  return bias.has_value() && bias->defined() ? bias->data_ptr<float>() : nullptr;
}

// The product above for one row, as GEMV runs it: the matrix as BLAS reads it, and the product's
// sizes.
struct RowProduct {
  MatrixView view;
  std::vector<int64_t> sizes;
};

std::optional<RowProduct> rowProduct(const at::Tensor& row, const at::Tensor& matrix,
                                     const c10::optional<at::Tensor>& bias, bool weight) {
  const auto view = matrixView(matrix);
  if (!view || row.dim() < 1 || (!weight && row.dim() != 2)) return std::nullopt;
  const int64_t inputs = matrix.size(weight ? 1 : 0);
  const int64_t outputs = matrix.size(weight ? 0 : 1);
  const bool hasBias = bias.has_value() && bias->defined();
  if (!isSingleRow(row, inputs) || (hasBias && !isVector(*bias, outputs))) return std::nullopt;
  return RowProduct{*view, withLastSize(row, outputs)};
}

// other + (bias + row · M), then relu when asked: the sum of two products that a joint network
// adds before its activation, with this product computed last. One row runs as one GEMV whose
// threads add `other` and apply relu to their own outputs, in the order and arithmetic of the
// separate operations; anything else runs as those operations.
at::Tensor addProduct(const at::Tensor& other, const at::Tensor& row, const at::Tensor& matrix,
                      const c10::optional<at::Tensor>& bias, bool weight, bool relu) {
  const auto product = rowProduct(row, matrix, bias, weight);
  if (!product || !isDenseFloat(other) || !other.is_contiguous() || other.sizes() != at::IntArrayRef(product->sizes)) {
    at::Tensor sum = at::add(other, routedProduct(row, matrix, bias, weight));
    return relu ? at::relu(sum) : sum;
  }
  at::Tensor output = at::empty(product->sizes, row.options());
  const Epilogue epilogue{other.data_ptr<float>(), relu};
  gemv(product->view, !weight, 1.0f, PackedRow(row).data(), 1.0f, floatsOf(bias), output.data_ptr<float>(), &epilogue);
  return output;
}

// (bias + row · M) + (bias2 + row2 · M2), then relu when asked: a sum of two products, as a joint
// network adds its encoder's and decoder's projections. For one row both products run in one
// call of the pool, each part its own outputs of both, in the order and arithmetic of the separate
// operations; anything else runs as those operations.
at::Tensor addProducts(const at::Tensor& row, const at::Tensor& matrix, const c10::optional<at::Tensor>& bias,
                       bool weight, const at::Tensor& row2, const at::Tensor& matrix2,
                       const c10::optional<at::Tensor>& bias2, bool weight2, bool relu) {
  const auto first = rowProduct(row, matrix, bias, weight);
  const auto second = rowProduct(row2, matrix2, bias2, weight2);
  if (!first || !second || first->sizes != second->sizes) {
    return addProduct(routedProduct(row, matrix, bias, weight), row2, matrix2, bias2, weight2, relu);
  }
  const std::size_t outputs = static_cast<std::size_t>(first->sizes.back());
  const PackedRow x(row);
  const PackedRow x2(row2);
  const auto firstOutputs = std::make_unique_for_overwrite<float[]>(outputs);
  at::Tensor output = at::empty(second->sizes, row2.options());
  float* y = output.data_ptr<float>();
  const Epilogue epilogue{firstOutputs.get(), relu};
  const std::size_t multiplyAdds = outputs * (static_cast<std::size_t>(row.numel()) + row2.numel());
  const bool dots = !weight == first->view.transposed && !weight2 == second->view.transposed;
  splitOutputs(outputs, splitFor(outputs, multiplyAdds, dots ? Cut::forThreads : Cut::forTeam), [&](std::size_t begin, std::size_t end, std::size_t) {
    gemvPart(first->view, !weight, 1.0f, x.data(), 1.0f, floatsOf(bias), firstOutputs.get(), begin, end, nullptr);
    gemvPart(second->view, !weight2, 1.0f, x2.data(), 1.0f, floatsOf(bias2), y, begin, end, &epilogue);
  });
  return output;
}

// Activates gates [begin, end) of an LSTM cell's four rows of `width`, in libtorch's order: the
// input and forget gates through a sigmoid, the cell gate through tanh, the output gate through a
// sigmoid.
void activateGates(float* gates, std::size_t begin, std::size_t end, std::size_t width) {
  const auto activate = [&](std::size_t first, std::size_t last, void (*activation)(float*, std::size_t)) {
    first = std::max(first, begin);
    last = std::min(last, end);
    if (first < last) activation(gates + first, last - first);
  };
  activate(0, 2 * width, VectorMath::sigmoidInPlace);
  activate(2 * width, 3 * width, VectorMath::tanhInPlace);
  activate(3 * width, 4 * width, VectorMath::sigmoidInPlace);
}

// One LSTM layer's weights as GEMV reads them, with its biases (null when absent).
struct CellWeights {
  MatrixView ih;
  MatrixView hh;
  std::size_t inputs = 0;
  std::size_t width = 0;
  const float* inputBias = nullptr;
  const float* hiddenBias = nullptr;
};

// The layer's weights when they make a cell that GEMV can run on a row of `inputs`: w_ih
// [4·width, inputs], w_hh [4·width, width] and biases of 4·width.
std::optional<CellWeights> cellWeights(const at::Tensor& wIh, const at::Tensor& wHh,
                                       const c10::optional<at::Tensor>& bIh, const c10::optional<at::Tensor>& bHh,
                                       int64_t inputs) {
  const auto ih = matrixView(wIh);
  const auto hh = matrixView(wHh);
  const auto isBias = [&](const c10::optional<at::Tensor>& bias) {
    return floatsOf(bias) == nullptr || isVector(*bias, wHh.size(0));
  };
  if (!ih || !hh || wIh.size(1) != inputs || wIh.size(0) != wHh.size(0) || wHh.size(0) != 4 * wHh.size(1) ||
      !isBias(bIh) || !isBias(bHh)) {
    return std::nullopt;
  }
  return CellWeights{
      *ih, *hh, static_cast<std::size_t>(inputs), static_cast<std::size_t>(wHh.size(1)), floatsOf(bIh), floatsOf(bHh)};
}

// c' and h' of hidden units [begin, end) from their activated gates and c, in libtorch's
// arithmetic.
void updateUnits(const float* gates, std::size_t width, const float* c, float* hy, float* cy, std::size_t begin,
                 std::size_t end) {
  const float* inGate = gates;
  const float* forgetGate = gates + width;
  const float* cellGate = gates + 2 * width;
  const float* outGate = gates + 3 * width;
  for (std::size_t j = begin; j < end; ++j) {
    const float kept = forgetGate[j] * c[j];
    const float added = inGate[j] * cellGate[j];
    cy[j] = kept + added;
  }
  std::memcpy(hy + begin, cy + begin, sizeof(float) * (end - begin));
  VectorMath::tanhInPlace(hy + begin, end - begin);
  for (std::size_t j = begin; j < end; ++j) hy[j] = outGate[j] * hy[j];
}

// One step of the cell on one row: h' and c' from x, h and c, in the gate order and arithmetic
// of libtorch's own cell, with both products as GEMV and the activations on the row in place: a
// tensor operation apiece would cost more than the arithmetic on a row. `hy` and `cy` may be `h`
// and `c`.
void cellStep(const CellWeights& weights, const float* x, const float* h, const float* c, float* hy, float* cy) {
  const std::size_t width = weights.width;
  const std::size_t gateRows = 4 * width;
  const auto work = std::make_unique_for_overwrite<float[]>(2 * gateRows);
  float* gateData = work.get();
  float* inputGateData = gateData + gateRows;
  const bool dots = !weights.ih.transposed && !weights.hh.transposed;
  const Split split = splitFor(width, gateRows * (weights.inputs + width), dots ? Cut::forThreads : Cut::forTeam);
  if (split.parts < 2 && !split.alone) {
    gemvPart(weights.ih, false, 1.0f, x, 1.0f, weights.inputBias, inputGateData, 0, gateRows, nullptr);
    const Epilogue sum{inputGateData, false};
    gemvPart(weights.hh, false, 1.0f, h, 1.0f, weights.hiddenBias, gateData, 0, gateRows, &sum);
    activateGates(gateData, 0, gateRows, width);
    updateUnits(gateData, width, c, hy, cy, 0, width);
    return;
  }
  // Both products in one parallel call: 2 to 4% faster per decode window at four to eight threads
  // than a call per product. Each part takes a run of hidden units, both products' rows of their
  // four gates, then the units' c' and h', so that the calling thread reads no gate written on
  // another core and has no step of its own after the parts. Every part reads all of h, so h'
  // goes to a copy when it is h.
  std::unique_ptr<float[]> hidden;
  float* hOut = hy;
  if (hy == h) {
    hidden = std::make_unique_for_overwrite<float[]>(width);
    hOut = hidden.get();
  }
  splitOutputs(width, split, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t gate = 0; gate < 4; ++gate) {
      const std::size_t first = gate * width + begin;
      const std::size_t last = gate * width + end;
      gemvPart(weights.ih, false, 1.0f, x, 1.0f, weights.inputBias, inputGateData, first, last, nullptr);
      const Epilogue sum{inputGateData, false};
      gemvPart(weights.hh, false, 1.0f, h, 1.0f, weights.hiddenBias, gateData, first, last, &sum);
      activateGates(gateData, first, last, width);
    }
    updateUnits(gateData, width, c, hOut, cy, begin, end);
  });
  if (hOut != hy) std::memcpy(hy, hOut, sizeof(float) * width);
}

std::tuple<at::Tensor, at::Tensor> lstmCell(const at::Tensor& input, at::TensorList hx, const at::Tensor& wIh,
                                            const at::Tensor& wHh, const c10::optional<at::Tensor>& bIh,
                                            const c10::optional<at::Tensor>& bHh) {
  const auto weights = input.dim() == 2 ? cellWeights(wIh, wHh, bIh, bHh, input.size(1)) : std::nullopt;
  const bool single = weights && hx.size() == 2 && isSingleRow(input, wIh.size(1)) && hx[0].dim() == 2 &&
                      isSingleRow(hx[0], wHh.size(1)) && hx[1].dim() == 2 && isDenseFloat(hx[1]) &&
                      hx[1].sizes() == hx[0].sizes();
  if (!single) return at::lstm_cell(input, hx, wIh, wHh, bIh, bHh);
  at::Tensor cy = at::empty(hx[1].sizes(), input.options());
  at::Tensor hy = at::empty(hx[1].sizes(), input.options());
  cellStep(*weights, PackedRow(input).data(), PackedRow(hx[0]).data(), PackedRow(hx[1]).data(), hy.data_ptr<float>(),
           cy.data_ptr<float>());
  return {std::move(hy), std::move(cy)};
}

// A unidirectional LSTM over one sequence (a batch of 1) without projections runs cell
// by cell as above, each step's products as GEMV: libtorch runs each as a GEMM with one row.
// Anything else, and dropout in training, runs as libtorch's own.
std::tuple<at::Tensor, at::Tensor, at::Tensor> lstm(const at::Tensor& input, at::TensorList hx, at::TensorList params,
                                                    bool hasBiases, int64_t numLayers, double dropout, bool train,
                                                    bool bidirectional, bool batchFirst) {
  const auto fallback = [&] {
    return at::lstm(input, hx, params, hasBiases, numLayers, dropout, train, bidirectional, batchFirst);
  };
  const int64_t perLayer = hasBiases ? 4 : 2;
  if (bidirectional || (train && dropout > 0) || numLayers < 1 || hx.size() != 2 ||
      static_cast<int64_t>(params.size()) != numLayers * perLayer || !isDenseFloat(input) || input.dim() != 3 ||
      input.size(batchFirst ? 0 : 1) != 1 || input.numel() == 0) {
    return fallback();
  }
  const at::Tensor& h0 = hx[0];
  const at::Tensor& c0 = hx[1];
  if (!isDenseFloat(h0) || !isDenseFloat(c0) || h0.sizes() != c0.sizes() || h0.dim() != 3 || h0.size(0) != numLayers ||
      h0.size(1) != 1) {
    return fallback();
  }
  const int64_t width = h0.size(-1);
  std::vector<CellWeights> layers;
  for (int64_t layer = 0; layer < numLayers; ++layer) {
    const auto param = [&](int64_t index) { return params[static_cast<std::size_t>(layer * perLayer + index)]; };
    const auto bias = [&](int64_t index) { return hasBiases ? c10::optional<at::Tensor>(param(index)) : c10::nullopt; };
    const auto weights = cellWeights(param(0), param(1), bias(2), bias(3), layer == 0 ? input.size(-1) : width);
    if (!weights || param(1).size(1) != width) return fallback();
    layers.push_back(*weights);
  }
  const int64_t steps = input.size(batchFirst ? 1 : 0);
  const at::Tensor rows = input.reshape({steps, input.size(-1)}).contiguous();
  std::vector<int64_t> outputSizes = input.sizes().vec();
  outputSizes.back() = width;
  at::Tensor output = at::empty(outputSizes, input.options());
  at::Tensor hn = h0.clone(at::MemoryFormat::Contiguous);
  at::Tensor cn = c0.clone(at::MemoryFormat::Contiguous);
  float* hData = hn.data_ptr<float>();
  float* cData = cn.data_ptr<float>();
  const auto rowWidth = static_cast<std::size_t>(width);
  for (int64_t step = 0; step < steps; ++step) {
    const float* x = rows.data_ptr<float>() + step * rows.size(1);
    for (std::size_t layer = 0; layer < layers.size(); ++layer) {
      float* h = hData + layer * rowWidth;
      float* c = cData + layer * rowWidth;
      cellStep(layers[layer], x, h, c, h, c);
      x = h;
    }
    std::memcpy(output.data_ptr<float>() + step * width, x, sizeof(float) * rowWidth);
  }
  return {std::move(output), std::move(hn), std::move(cn)};
}

// What max(x, axis, keepdim) returns for x of these sizes holding one row along `axis`.
std::tuple<at::Tensor, at::Tensor> maximumOfOneRow(std::vector<int64_t> sizes, int64_t axis, bool keepdim, float value,
                                                   int64_t index) {
  if (keepdim) {
    sizes[static_cast<std::size_t>(axis)] = 1;
  } else {
    sizes.erase(sizes.begin() + axis);
  }
  at::Tensor values = at::empty(sizes, at::TensorOptions().dtype(at::kFloat));
  at::Tensor indices = at::empty(sizes, at::TensorOptions().dtype(at::kLong));
  *values.data_ptr<float>() = value;
  *indices.data_ptr<int64_t>() = index;
  return {std::move(values), std::move(indices)};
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
  // As libtorch scales the row: exp(0) times the reciprocal of the sum.
  return maximumOfOneRow(self.sizes().vec(), axis, keepdim, 1.0f / sum, index);
}

// The range [first, last) of a one-row product's `outputs` values, of rank `rank`, that slices
// along `dims` from `starts` to `ends` with step 1 leave, clamped as libtorch clamps them; none
// when a dimension is out of range or a slice empties a leading one.
std::optional<std::pair<int64_t, int64_t>> slicedRange(int64_t rank, int64_t outputs, at::IntArrayRef dims,
                                                       at::IntArrayRef starts, at::IntArrayRef ends) {
  int64_t first = 0;
  int64_t last = outputs;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const int64_t axis = dims[i] < 0 ? dims[i] + rank : dims[i];
    if (axis < 0 || axis >= rank) return std::nullopt;
    const int64_t length = axis == rank - 1 ? last - first : 1;
    const int64_t start = std::clamp<int64_t>(starts[i] < 0 ? starts[i] + length : starts[i], 0, length);
    const int64_t end = std::clamp<int64_t>(ends[i] < 0 ? ends[i] + length : ends[i], start, length);
    if (axis != rank - 1) {
      if (end - start != 1) return std::nullopt;
      continue;
    }
    last = first + end;
    first += start;
  }
  return std::pair{first, last};
}

// The product p = bias + row · M (as above), and max(softmax(s, d), d) of the slice s of p along
// `dims` from `starts` to `ends` (step 1): how a joint network takes its token and probability
// from logits it also reads its duration from. One row runs as one GEMV whose threads summarise
// their own outputs for the softmax while those are in their caches, so that no thread reads the
// whole row again; anything else runs as the separate operations.
std::tuple<at::Tensor, at::Tensor, at::Tensor> productSoftmaxMaximum(const at::Tensor& row, const at::Tensor& matrix,
                                                                     const c10::optional<at::Tensor>& bias, bool weight,
                                                                     at::IntArrayRef dims, at::IntArrayRef starts,
                                                                     at::IntArrayRef ends, int64_t softmaxDim,
                                                                     int64_t dim, bool keepdim) {
  TORCH_CHECK(starts.size() == dims.size() && ends.size() == dims.size(),
              "sonmark::product_softmax_max takes one start and one end per sliced dimension");
  const auto slicedMaximum = [&](at::Tensor product) {
    at::Tensor sliced = product;
    for (std::size_t i = 0; i < dims.size(); ++i) sliced = at::slice(sliced, dims[i], starts[i], ends[i]);
    auto [values, indices] = softmaxMaximum(sliced, softmaxDim, dim, keepdim);
    return std::tuple{std::move(product), std::move(values), std::move(indices)};
  };
  auto product = rowProduct(row, matrix, bias, weight);
  if (!product) return slicedMaximum(routedProduct(row, matrix, bias, weight));
  const auto rank = static_cast<int64_t>(product->sizes.size());
  const auto wrap = [rank](int64_t axis) { return axis < 0 ? axis + rank : axis; };
  const auto range = slicedRange(rank, product->sizes.back(), dims, starts, ends);
  if (!range || range->second <= range->first || wrap(softmaxDim) != rank - 1 || wrap(dim) != rank - 1) {
    return slicedMaximum(routedProduct(row, matrix, bias, weight));
  }
  at::Tensor output = at::empty(product->sizes, row.options());
  SoftmaxSummary summary{static_cast<std::size_t>(range->first), static_cast<std::size_t>(range->second), {}};
  gemv(product->view, !weight, 1.0f, PackedRow(row).data(), 1.0f, floatsOf(bias), output.data_ptr<float>(), nullptr,
       &summary);
  const auto largest = summary.largestProbability();
  if (!largest) return slicedMaximum(std::move(output));
  product->sizes.back() = range->second - range->first;
  auto [values, indices] = maximumOfOneRow(std::move(product->sizes), rank - 1, keepdim, largest->first,
                                           static_cast<int64_t>(largest->second));
  return {std::move(output), std::move(values), std::move(indices)};
}

}  // namespace

void SingleRowKernels::define(torch::Library& library) {
  library.def("linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", &linear);
  library.def("linear_onednn(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", &oneDnnLinear);
  library.def(
      "linear_onednn_packed(Tensor input, Tensor packed, Tensor? bias, int outputs, int inputs, int activation, "
      "float scale, Tensor? residual) -> Tensor",
      &packedLinear);
  library.def("matmul_onednn(Tensor self, Tensor other, float scale) -> Tensor", &oneDnnProduct);
  library.def("addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta=1, Scalar alpha=1) -> Tensor", &addmm);
  library.def("mm(Tensor self, Tensor mat2) -> Tensor", &mm);
  library.def("matmul(Tensor self, Tensor other) -> Tensor", &matmul);
  library.def(
      "lstm_cell(Tensor input, Tensor[] hx, Tensor w_ih, Tensor w_hh, Tensor? b_ih=None, Tensor? b_hh=None) -> "
      "(Tensor, Tensor)",
      &lstmCell);
  library.def(
      "lstm(Tensor input, Tensor[] hx, Tensor[] params, bool has_biases, int num_layers, float dropout, bool train, "
      "bool bidirectional, bool batch_first) -> (Tensor, Tensor, Tensor)",
      &lstm);
  library.def("add_product(Tensor other, Tensor row, Tensor matrix, Tensor? bias, bool weight, bool relu) -> Tensor",
              &addProduct);
  library.def(
      "sum_of_products(Tensor row, Tensor matrix, Tensor? bias, bool weight, Tensor row2, Tensor matrix2, Tensor? "
      "bias2, bool weight2, bool relu) -> Tensor",
      &addProducts);
  library.def("softmax_max(Tensor self, int softmax_dim, int dim, bool keepdim=False) -> (Tensor, Tensor)",
              &softmaxMaximum);
  OneRowOperations::define(library);
  library.def(
      "product_softmax_max(Tensor row, Tensor matrix, Tensor? bias, bool weight, int[] dims, int[] starts, int[] ends, "
      "int softmax_dim, int dim, bool keepdim) -> (Tensor, Tensor, Tensor)",
      &productSoftmaxMaximum);
}

}  // namespace sonmark
