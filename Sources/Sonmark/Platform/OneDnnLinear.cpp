#include "Sonmark/Platform/OneDnnLinear.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <memory>
#include <mutex>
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
  bool operator<(const Geometry& other) const {
    return std::tie(rows, inputs, outputs, bias, threads) <
           std::tie(other.rows, other.inputs, other.outputs, other.bias, other.threads);
  }
};

// A primitive for one geometry, with what it reads and needs. The scratchpad is the caller's, so
// that threads can run one primitive at once.
struct Product {
  dnnl::inner_product_forward primitive;
  dnnl::memory::desc source;
  dnnl::memory::desc weights;
  dnnl::memory::desc bias;
  dnnl::memory::desc destination;
  dnnl::memory::desc scratchpad;
};

// The primitive for `geometry`, made at the calling thread's team size, which must be the
// geometry's.
std::shared_ptr<const Product> productFor(const Geometry& geometry) {
  static std::mutex mutex;
  static std::map<Geometry, std::shared_ptr<const Product>> products;
  std::lock_guard lock(mutex);
  if (const auto found = products.find(geometry); found != products.end()) return found->second;
  if (products.size() >= kMaximumProducts) products.erase(products.begin());
  const dnnl::memory::desc source({geometry.rows, geometry.inputs}, Element::f32, Layout::ab);
  const dnnl::memory::desc anyWeights({geometry.outputs, geometry.inputs}, Element::f32, Layout::any);
  const dnnl::memory::desc bias =
      geometry.bias ? dnnl::memory::desc({geometry.outputs}, Element::f32, Layout::a) : dnnl::memory::desc();
  const dnnl::memory::desc destination({geometry.rows, geometry.outputs}, Element::f32, Layout::ab);
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::inner_product_forward::desc description(dnnl::prop_kind::forward_inference, source, anyWeights, bias,
                                                      destination);
  const dnnl::inner_product_forward::primitive_desc chosen(description, attributes, engine());
  auto product = std::make_shared<const Product>(Product{
      dnnl::inner_product_forward(chosen), source, chosen.weights_desc(), bias, destination, chosen.scratchpad_desc()});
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
at::Tensor scratchpadFor(const Product& product) {
  const std::size_t bytes = product.scratchpad.get_size();
  return bytes == 0 ? at::Tensor() : at::empty({static_cast<int64_t>(bytes)}, at::TensorOptions().dtype(at::kByte));
}

}  // namespace

at::Tensor pack(const at::Tensor& weight, bool bias) {
  if (!isDenseFloat(weight) || weight.dim() != 2 || weight.numel() == 0) return {};
  try {
    const dnnl::memory::desc layout = packedLayout(weight.size(1), weight.size(0), bias);
    const at::Tensor dense = weight.contiguous();
    const at::Tensor packed = at::empty({static_cast<int64_t>(layout.get_size() / sizeof(float))},
                                        weight.options().memory_format(at::MemoryFormat::Contiguous));
    const dnnl::memory::desc plain({weight.size(0), weight.size(1)}, Element::f32, Layout::ab);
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
               int64_t inputs) {
  TORCH_CHECK(isDenseFloat(input) && input.dim() >= 1 && input.size(-1) == inputs && inputs > 0,
              "sonmark::linear_onednn_packed takes an input of 32-bit floats whose last dimension is ", inputs);
  TORCH_CHECK(isDenseFloat(packed) && packed.is_contiguous() && outputs > 0,
              "sonmark::linear_onednn_packed takes a packed weight");
  TORCH_CHECK(bias == nullptr || (isDenseFloat(*bias) && bias->dim() == 1 && bias->size(0) == outputs),
              "sonmark::linear_onednn_packed takes a bias of ", outputs, " floats");
  const int64_t rows = input.numel() / inputs;
  std::vector<int64_t> sizes(input.sizes().begin(), input.sizes().end());
  sizes.back() = outputs;
  at::Tensor output = at::empty(sizes, input.options().memory_format(at::MemoryFormat::Contiguous));
  if (rows == 0) return output;
  try {
    const dnnl::memory::desc layout = packedLayout(inputs, outputs, bias != nullptr);
    TORCH_CHECK(static_cast<std::size_t>(packed.numel()) * sizeof(float) == layout.get_size(),
                "sonmark::linear_onednn_packed: the packed weight does not hold ", outputs, " × ", inputs, " weights");
    const auto found = productFor({rows, inputs, outputs, bias != nullptr, omp_get_max_threads()});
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
    const at::Tensor scratchpad = scratchpadFor(product);
    std::unordered_map<int, dnnl::memory> arguments{
        {DNNL_ARG_SRC, dnnl::memory(product.source, engine(), source.data_ptr())},
        {DNNL_ARG_WEIGHTS, weights},
        {DNNL_ARG_DST, dnnl::memory(product.destination, engine(), output.data_ptr())},
        {DNNL_ARG_SCRATCHPAD,
         dnnl::memory(product.scratchpad, engine(), scratchpad.defined() ? scratchpad.data_ptr() : nullptr)}};
    if (bias != nullptr) arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(product.bias, engine(), denseBias.data_ptr()));
    product.primitive.execute(stream(), arguments);
    stream().wait();
  } catch (const dnnl::error& error) {
    TORCH_CHECK(false, "oneDNN's inner product failed: ", error.what());
  }
  return output;
}

}  // namespace sonmark::OneDnnLinear
