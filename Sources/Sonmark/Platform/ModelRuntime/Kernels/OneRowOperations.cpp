#include "Sonmark/Platform/ModelRuntime/Kernels/OneRowOperations.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <ATen/ATen.h>
#include <torch/library.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace sonmark::OneRowOperations {

namespace {

// Beyond this many values the arithmetic outweighs libtorch's set-up, and its own kernels win.
constexpr int64_t kFewValues = 4096;

bool isPlainCpu(const at::Tensor& tensor) {
  return tensor.defined() && tensor.layout() == at::kStrided && tensor.device().is_cpu() && !tensor.is_neg() &&
         !tensor.is_conj();
}

bool isIndex(at::ScalarType type) { return type == at::kLong || type == at::kInt; }

int64_t indexAt(const at::Tensor& tensor) {
  return tensor.scalar_type() == at::kLong ? *tensor.data_ptr<int64_t>() : *tensor.data_ptr<int32_t>();
}

// Sizes without `axis`, or with it as 1 when the dimension is kept.
std::vector<int64_t> reducedSizes(const at::Tensor& tensor, int64_t axis, bool keepdim) {
  std::vector<int64_t> sizes = tensor.sizes().vec();
  if (keepdim) {
    sizes[static_cast<std::size_t>(axis)] = 1;
  } else {
    sizes.erase(sizes.begin() + axis);
  }
  return sizes;
}

template <typename From, typename To>
void convert(const at::Tensor& from, at::Tensor& to) {
  const From* source = from.data_ptr<From>();
  To* target = to.data_ptr<To>();
  for (int64_t i = 0; i < from.numel(); ++i) target[i] = static_cast<To>(source[i]);
}

template <typename From>
void convertFrom(const at::Tensor& from, at::Tensor& to) {
  switch (to.scalar_type()) {
    case at::kLong:
      convert<From, int64_t>(from, to);
      break;
    case at::kInt:
      convert<From, int32_t>(from, to);
      break;
    default:
      convert<From, float>(from, to);
      break;
  }
}

// One index into a dense float table copies its row.
at::Tensor embedding(const at::Tensor& weight, const at::Tensor& indices, int64_t paddingIndex,
                     bool scaleGradByFrequency, bool sparse) {
  if (isPlainCpu(weight) && weight.scalar_type() == at::kFloat && weight.dim() == 2 && weight.stride(1) == 1 &&
      isPlainCpu(indices) && indices.numel() == 1 && isIndex(indices.scalar_type())) {
    const int64_t index = indexAt(indices);
    // Anything out of range is left to libtorch, for its error.
    if (index >= 0 && index < weight.size(0) && weight.size(1) > 0) {
      std::vector<int64_t> sizes = indices.sizes().vec();
      sizes.push_back(weight.size(1));
      at::Tensor row = at::empty(sizes, weight.options());
      std::memcpy(row.data_ptr<float>(), weight.data_ptr<float>() + index * weight.stride(0),
                  sizeof(float) * static_cast<std::size_t>(weight.size(1)));
      return row;
    }
  }
  return at::embedding(weight, indices, paddingIndex, scaleGradByFrequency, sparse);
}

// One row of floats along `dim`: the first largest value, or the first NaN, as libtorch picks it.
at::Tensor argmax(const at::Tensor& self, c10::optional<int64_t> dim, bool keepdim) {
  const int64_t rank = self.dim();
  const int64_t axis = dim && *dim < 0 ? *dim + rank : dim.value_or(-1);
  if (!dim || !isPlainCpu(self) || self.scalar_type() != at::kFloat || axis < 0 || axis >= rank || self.numel() == 0 ||
      self.numel() != self.size(axis) || self.numel() > kFewValues) {
    return at::argmax(self, dim, keepdim);
  }
  const float* values = self.data_ptr<float>();
  const int64_t stride = self.stride(axis);
  int64_t best = 0;
  float largest = values[0];
  for (int64_t i = 1; i < self.numel() && !std::isnan(largest); ++i) {
    const float value = values[i * stride];
    if (std::isnan(value) || value > largest) {
      best = i;
      largest = value;
    }
  }
  at::Tensor index = at::empty(reducedSizes(self, axis, keepdim), self.options().dtype(at::kLong));
  *index.data_ptr<int64_t>() = best;
  return index;
}

// A few integers into int32, int64 or float.
at::Tensor to(const at::Tensor& self, at::ScalarType dtype, bool nonBlocking, bool copy,
              c10::optional<at::MemoryFormat> memoryFormat) {
  const auto format = memoryFormat.value_or(at::MemoryFormat::Preserve);
  // Integers only: a float that no integer holds has no defined conversion.
  if (!isPlainCpu(self) || !isIndex(self.scalar_type()) || self.scalar_type() == dtype ||
      (!isIndex(dtype) && dtype != at::kFloat) || !self.is_contiguous() || self.dim() >= 4 ||
      self.numel() > kFewValues || (format != at::MemoryFormat::Preserve && format != at::MemoryFormat::Contiguous)) {
    return self.to(dtype, nonBlocking, copy, memoryFormat);
  }
  at::Tensor converted = at::empty(self.sizes(), self.options().dtype(dtype));
  if (self.scalar_type() == at::kLong) {
    convertFrom<int64_t>(self, converted);
  } else {
    convertFrom<int32_t>(self, converted);
  }
  return converted;
}

// A few same-shaped dense float tensors whose dimensions before `dim` are all 1: stacking them is
// writing them one after another.
at::Tensor stack(at::TensorList tensors, int64_t dim) {
  const auto fallback = [&] { return at::stack(tensors, dim); };
  if (tensors.empty()) return fallback();
  const at::Tensor& first = tensors[0];
  const int64_t rank = first.dim();
  const int64_t axis = dim < 0 ? dim + rank + 1 : dim;
  if (axis < 0 || axis > rank) return fallback();
  int64_t leading = 1;
  for (int64_t d = 0; d < axis; ++d) leading *= first.size(d);
  if (leading != 1 || first.numel() * static_cast<int64_t>(tensors.size()) > kFewValues) return fallback();
  for (const at::Tensor& tensor : tensors) {
    if (!isPlainCpu(tensor) || tensor.scalar_type() != at::kFloat || !tensor.is_contiguous() ||
        tensor.sizes() != first.sizes()) {
      return fallback();
    }
  }
  std::vector<int64_t> sizes = first.sizes().vec();
  sizes.insert(sizes.begin() + axis, static_cast<int64_t>(tensors.size()));
  at::Tensor stacked = at::empty(sizes, first.options());
  float* target = stacked.data_ptr<float>();
  const auto count = static_cast<std::size_t>(first.numel());
  if (count == 0) return stacked;  // an empty tensor may have no memory to copy from
  for (const at::Tensor& tensor : tensors) {
    std::memcpy(target, tensor.data_ptr<float>(), sizeof(float) * count);
    target += count;
  }
  return stacked;
}

}  // namespace

void define(torch::Library& library) {
  library.def(
      "embedding(Tensor weight, Tensor indices, int padding_idx=-1, bool scale_grad_by_freq=False, "
      "bool sparse=False) -> Tensor",
      &embedding);
  library.def("argmax(Tensor self, int? dim=None, bool keepdim=False) -> Tensor", &argmax);
  // May return `self` itself, as libtorch's does, which alias analysis must know.
  library.def(
      "to(Tensor(a) self, ScalarType dtype, bool non_blocking=False, bool copy=False, "
      "MemoryFormat? memory_format=None) -> Tensor(a)",
      &to);
  library.def("stack(Tensor[] tensors, int dim=0) -> Tensor", &stack);
}

}  // namespace sonmark::OneRowOperations
