#pragma once

#include <cstdint>

namespace at {
class Tensor;
}

// Linear layers of many rows through oneDNN's inner product, called directly, with each weight
// reordered once into the blocked layout the primitive reads. Through libtorch's own entry point
// the same primitive reorders the whole weight on every call and the rows are copied in and out
// of oneDNN's tensors besides: a 1024 × 4096 layer over 188 rows took 1.9 ms at eight threads
// there and 1.1 ms here.
namespace sonmark::OneDnnLinear {

// The weight (outputs × inputs, dense 32-bit floats) in the layout the inner product reads, as a
// flat tensor; undefined when oneDNN cannot take it.
at::Tensor pack(const at::Tensor& weight, bool bias);

// input (…, inputs) · weightᵀ + bias, from the outputs × inputs weight that `pack` made with the
// same `bias` flag; `bias` is null or `outputs` dense floats. Throws c10::Error when the arguments
// do not fit.
at::Tensor run(const at::Tensor& input, const at::Tensor& packed, const at::Tensor* bias, int64_t outputs,
               int64_t inputs);

}  // namespace sonmark::OneDnnLinear
