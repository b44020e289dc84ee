#include "Sonmark/Platform/OneDnnLinear.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace sonmark::OneDnnLinear {

namespace {

using Layout = dnnl::memory::format_tag;
using Element = dnnl::memory::data_type;

// The rows and threads the packed layout is chosen for. On the processors tried the layout
// depends on neither; where it does, run() reorders the weight for that call.
constexpr int64_t kReferenceRows = 256;
constexpr int kReferenceThreads = 1;
// Primitives kept at most: one per row count and team size met.
constexpr std::size_t kMaximumProducts = 256;

const dnnl::engine& engine() {
  static const dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
  return cpu;
}

// oneDNN streams are not safe to share between threads.
dnnl::stream& stream() {
  thread_local dnnl::stream own(engine());
  return own;
}

// A primitive divides its work for the team it is made for, so the team is part of its key.
struct Geometry {
  int64_t rows;
  int64_t inputs;
  int64_t outputs;
  bool bias;
  int threads;
  bool relu = false;
  float scale = 1.0f;
  bool residual = false;
  bool operator<(const Geometry& other) const {
    return std::tie(rows, inputs, outputs, bias, threads, relu, scale, residual) <
           std::tie(other.rows, other.inputs, other.outputs, other.bias, other.threads, other.relu, other.scale,
                    other.residual);
  }
};

// A primitive for one geometry, with what it reads and needs. The scratchpad is the caller's, so
// that threads can run one primitive at once.
struct Product {
  dnnl::matmul primitive;
  dnnl::memory::desc source;
  dnnl::memory::desc weights;
  dnnl::memory::desc bias;
  dnnl::memory::desc destination;
  dnnl::memory::desc scratchpad;
  int residualArgument = 0;  // the residual's argument, when the geometry has one
};

// The primitive for `geometry`, made at the calling thread's team size, which must be the
// geometry's. oneDNN's matmul, not its inner product: on AVX-512 the inner product's kernel for
// these shapes ran 110 GFLOP/s a core where the matmul's runs 145 (and 840 against 1160 at
// fifteen threads for a 4096 × 1024 layer).
std::shared_ptr<const Product> productFor(const Geometry& geometry) {
  static std::mutex mutex;
  static std::map<Geometry, std::shared_ptr<const Product>> products;
  std::lock_guard lock(mutex);
  if (const auto found = products.find(geometry); found != products.end()) return found->second;
  if (products.size() >= kMaximumProducts) products.erase(products.begin());
  const dnnl::memory::desc source({geometry.rows, geometry.inputs}, Element::f32, Layout::ab);
  const dnnl::memory::desc anyWeights({geometry.inputs, geometry.outputs}, Element::f32, Layout::any);
  const dnnl::memory::desc bias =
      geometry.bias ? dnnl::memory::desc({1, geometry.outputs}, Element::f32, Layout::ab) : dnnl::memory::desc();
  const dnnl::memory::desc destination({geometry.rows, geometry.outputs}, Element::f32, Layout::ab);
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  // The epilogue runs on each block of outputs while it is in the cache, in place of passes over
  // the whole output.
  dnnl::post_ops epilogue;
  if (geometry.relu) epilogue.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
  if (geometry.scale != 1.0f) epilogue.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, geometry.scale, 0.0f);
  int residualArgument = 0;
  if (geometry.residual) {
    residualArgument = DNNL_ARG_ATTR_MULTIPLE_POST_OP(epilogue.len()) | DNNL_ARG_SRC_1;
    epilogue.append_binary(dnnl::algorithm::binary_add, destination);
  }
  attributes.set_post_ops(epilogue);
  const dnnl::matmul::desc description(source, anyWeights, bias, destination);
  const dnnl::matmul::primitive_desc chosen(description, attributes, engine());
  auto product = std::make_shared<const Product>(Product{dnnl::matmul(chosen), source, chosen.weights_desc(), bias,
                                                         destination, chosen.scratchpad_desc(), residualArgument});
  products.emplace(geometry, product);
  return product;
}

// The layout packed weights are kept in: the one the reference geometry reads.
dnnl::memory::desc packedLayout(int64_t inputs, int64_t outputs, bool bias) {
  const int team = omp_get_max_threads();
  omp_set_num_threads(kReferenceThreads);
  std::shared_ptr<const Product> reference;
  try {
    reference = productFor({kReferenceRows, inputs, outputs, bias, kReferenceThreads});
  } catch (...) {
    omp_set_num_threads(team);
    throw;
  }
  omp_set_num_threads(team);
  return reference->weights;
}

bool isDenseFloat(const at::Tensor& tensor) {
  return tensor.defined() && tensor.scalar_type() == at::kFloat && tensor.layout() == at::kStrided &&
         tensor.device().is_cpu() && !tensor.is_quantized();
}

// A byte buffer for a primitive's scratchpad, or an empty one.
at::Tensor scratchpadFor(const dnnl::memory::desc& scratchpad) {
  const std::size_t bytes = scratchpad.get_size();
  return bytes == 0 ? at::Tensor() : at::empty({static_cast<int64_t>(bytes)}, at::TensorOptions().dtype(at::kByte));
}

// A product of two activations for one geometry: both operands' sizes and strides, the team
// and the scale. Null where oneDNN cannot take it, so that it is not asked again.
using ActivationGeometry = std::tuple<std::vector<int64_t>, int, float>;

struct ActivationProduct {
  dnnl::matmul primitive;
  dnnl::memory::desc left;
  dnnl::memory::desc right;
  dnnl::memory::desc destination;
  dnnl::memory::desc scratchpad;
};

// A plain memory layout of `tensor`'s last `rank` dimensions. Dimensions of size 1 get the
// stride they would have in a dense tensor, which is what oneDNN checks of them.
dnnl::memory::desc plainLayout(const at::Tensor& tensor, int64_t rank) {
  dnnl::memory::dims sizes(tensor.sizes().end() - rank, tensor.sizes().end());
  dnnl::memory::dims strides(tensor.strides().end() - rank, tensor.strides().end());
  int64_t span = 1;
  for (int64_t d = rank - 1; d >= 0; --d) {
    if (sizes[d] == 1) strides[d] = span;
    span = std::max(span, strides[d] * sizes[d]);
  }
  return dnnl::memory::desc(sizes, Element::f32, strides);
}

std::shared_ptr<const ActivationProduct> activationProductFor(const at::Tensor& left, const at::Tensor& right,
                                                              int64_t rank, float scale) {
  std::vector<int64_t> key;
  for (const at::Tensor* operand : {&left, &right}) {
    key.insert(key.end(), operand->sizes().end() - rank, operand->sizes().end());
    key.insert(key.end(), operand->strides().end() - rank, operand->strides().end());
  }
  ActivationGeometry geometry{std::move(key), omp_get_max_threads(), scale};
  static std::mutex mutex;
  static std::map<ActivationGeometry, std::shared_ptr<const ActivationProduct>> products;
  std::lock_guard lock(mutex);
  if (const auto found = products.find(geometry); found != products.end()) return found->second;
  if (products.size() >= kMaximumProducts) products.erase(products.begin());
  std::shared_ptr<const ActivationProduct> product;
  try {
    const dnnl::memory::desc leftLayout = plainLayout(left, rank);
    const dnnl::memory::desc rightLayout = plainLayout(right, rank);
    dnnl::memory::dims sizes(left.sizes().end() - rank, left.sizes().end());
    sizes.back() = right.size(-1);
    const dnnl::memory::desc destination(sizes, Element::f32,
                                         rank == 2 ? Layout::ab : rank == 3 ? Layout::abc : Layout::abcd);
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (scale != 1.0f) {
      dnnl::post_ops epilogue;
      epilogue.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, scale, 0.0f);
      attributes.set_post_ops(epilogue);
    }
    const dnnl::matmul::primitive_desc chosen(dnnl::matmul::desc(leftLayout, rightLayout, destination), attributes,
                                              engine());
    product = std::make_shared<const ActivationProduct>(
        ActivationProduct{dnnl::matmul(chosen), leftLayout, rightLayout, destination, chosen.scratchpad_desc()});
  } catch (const dnnl::error&) {
    product = nullptr;
  }
  products.emplace(std::move(geometry), product);
  return product;
}

}  // namespace

std::optional<at::Tensor> multiply(const at::Tensor& left, const at::Tensor& right, float scale) {
  const int64_t rank = left.dim();
  if (!isDenseFloat(left) || !isDenseFloat(right) || rank < 2 || rank > 4 || right.dim() != rank ||
      right.size(-2) != left.size(-1) || left.numel() == 0 || right.numel() == 0) {
    return std::nullopt;
  }
  bool batchOfOne = true;
  for (int64_t d = 0; d + 2 < rank; ++d) {
    if (right.size(d) != left.size(d) && right.size(d) != 1) return std::nullopt;
    batchOfOne = batchOfOne && left.size(d) == 1;
  }
  std::vector<int64_t> sizes(left.sizes().begin(), left.sizes().end());
  sizes.back() = right.size(-1);
  // A batch of one as plain matrices: oneDNN ran it slower with the batch dimension.
  const int64_t layoutRank = batchOfOne ? 2 : rank;
  const auto product = activationProductFor(left, right, layoutRank, scale);
  if (!product) return std::nullopt;
  at::Tensor output = at::empty(sizes, left.options().memory_format(at::MemoryFormat::Contiguous));
  try {
    const at::Tensor scratchpad = scratchpadFor(product->scratchpad);
    product->primitive.execute(
        stream(), {{DNNL_ARG_SRC, dnnl::memory(product->left, engine(), left.data_ptr())},
                   {DNNL_ARG_WEIGHTS, dnnl::memory(product->right, engine(), right.data_ptr())},
                   {DNNL_ARG_DST, dnnl::memory(product->destination, engine(), output.data_ptr())},
                   {DNNL_ARG_SCRATCHPAD, dnnl::memory(product->scratchpad, engine(),
                                                      scratchpad.defined() ? scratchpad.data_ptr() : nullptr)}});
    stream().wait();
  } catch (const dnnl::error& error) {
    TORCH_CHECK(false, "oneDNN's matrix product failed: ", error.what());
  }
  return output;
}

at::Tensor pack(const at::Tensor& weight, bool bias) {
  if (!isDenseFloat(weight) || weight.dim() != 2 || weight.numel() == 0) return {};
  try {
    const dnnl::memory::desc layout = packedLayout(weight.size(1), weight.size(0), bias);
    const at::Tensor dense = weight.contiguous();
    const at::Tensor packed = at::empty({static_cast<int64_t>(layout.get_size() / sizeof(float))},
                                        weight.options().memory_format(at::MemoryFormat::Contiguous));
    // Rows of outputs, as the matmul's inputs × outputs matrix: its transpose.
    const dnnl::memory::desc plain({weight.size(1), weight.size(0)}, Element::f32, Layout::ba);
    dnnl::memory from(plain, engine(), dense.data_ptr());
    dnnl::memory to(layout, engine(), packed.data_ptr());
    dnnl::reorder(from, to).execute(stream(), from, to);
    stream().wait();
    return packed;
  } catch (const dnnl::error&) {
    return {};
  }
}

at::Tensor run(const at::Tensor& input, const at::Tensor& packed, const at::Tensor* bias, int64_t outputs,
               int64_t inputs, const Epilogue& epilogue) {
  TORCH_CHECK(isDenseFloat(input) && input.dim() >= 1 && input.size(-1) == inputs && inputs > 0,
              "sonmark::linear_onednn_packed takes an input of 32-bit floats whose last dimension is ", inputs);
  TORCH_CHECK(isDenseFloat(packed) && packed.is_contiguous() && outputs > 0,
              "sonmark::linear_onednn_packed takes a packed weight");
  TORCH_CHECK(bias == nullptr || (isDenseFloat(*bias) && bias->dim() == 1 && bias->size(0) == outputs),
              "sonmark::linear_onednn_packed takes a bias of ", outputs, " floats");
  const int64_t rows = input.numel() / inputs;
  std::vector<int64_t> sizes(input.sizes().begin(), input.sizes().end());
  sizes.back() = outputs;
  TORCH_CHECK(epilogue.residual == nullptr ||
                  (isDenseFloat(*epilogue.residual) && epilogue.residual->sizes() == at::IntArrayRef(sizes)),
              "sonmark::linear_onednn_packed takes a residual of 32-bit floats shaped as its output");
  at::Tensor output = at::empty(sizes, input.options().memory_format(at::MemoryFormat::Contiguous));
  if (rows == 0) return output;
  try {
    const dnnl::memory::desc layout = packedLayout(inputs, outputs, bias != nullptr);
    TORCH_CHECK(static_cast<std::size_t>(packed.numel()) * sizeof(float) == layout.get_size(),
                "sonmark::linear_onednn_packed: the packed weight does not hold ", outputs, " × ", inputs, " weights");
    const auto found = productFor({rows, inputs, outputs, bias != nullptr, omp_get_max_threads(), epilogue.relu,
                                   epilogue.scale, epilogue.residual != nullptr});
    const Product& product = *found;
    const at::Tensor source = input.contiguous();
    const at::Tensor denseBias = bias != nullptr ? bias->contiguous() : at::Tensor();
    dnnl::memory weights(layout, engine(), packed.data_ptr());
    at::Tensor reordered;
    if (product.weights != layout) {
      reordered = at::empty({static_cast<int64_t>(product.weights.get_size() / sizeof(float))}, packed.options());
      dnnl::memory target(product.weights, engine(), reordered.data_ptr());
      dnnl::reorder(weights, target).execute(stream(), weights, target);
      weights = target;
    }
    const at::Tensor scratchpad = scratchpadFor(product.scratchpad);
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, dnnl::memory(product.source, engine(), source.data_ptr())},
        {DNNL_ARG_WEIGHTS, weights},
        {DNNL_ARG_DST, dnnl::memory(product.destination, engine(), output.data_ptr())},
        {DNNL_ARG_SCRATCHPAD,
         dnnl::memory(product.scratchpad, engine(), scratchpad.defined() ? scratchpad.data_ptr() : nullptr)}};
    if (bias != nullptr) arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(product.bias, engine(), denseBias.data_ptr()));
    const at::Tensor residual = epilogue.residual != nullptr ? epilogue.residual->contiguous() : at::Tensor();
    if (residual.defined()) {
      arguments.emplace(product.residualArgument, dnnl::memory(product.destination, engine(), residual.data_ptr()));
    }
    product.primitive.execute(stream(), arguments);
    stream().wait();
  } catch (const dnnl::error& error) {
    TORCH_CHECK(false, "oneDNN's matrix product failed: ", error.what());
  }
  return output;
}

}  // namespace sonmark::OneDnnLinear
