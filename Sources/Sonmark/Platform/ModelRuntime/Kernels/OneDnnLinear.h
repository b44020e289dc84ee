#pragma once

#include <cstdint>
#include <optional>

namespace at {
class Tensor;
}

// Linear layers of many rows through oneDNN's matmul, called directly, with each weight
// reordered once into the blocked layout the primitive reads. libtorch's own entry point runs
// oneDNN's inner product, reorders the whole weight on every call and copies the rows in and out
// of oneDNN's tensors besides: a 1024 × 4096 layer over 188 rows took 1.9 ms at eight threads
// there and 1.1 ms here.
namespace sonmark::OneDnnLinear {

// The weight (outputs × inputs, dense 32-bit floats) in the layout the matmul reads, as a
// flat tensor; undefined when oneDNN cannot take it.
at::Tensor pack(const at::Tensor& weight, bool bias);

// An activation applied to the product before the rest of the epilogue. The numbers are the ones
// the fused graph node holds.
enum class Activation : int64_t { none = 0, relu = 1, silu = 2 };

// What becomes of the product before it is stored: an activation, then a scale, then a residual
// added (floats shaped as the output), each where set.
struct Epilogue {
  Activation activation = Activation::none;
  float scale = 1.0f;
  const at::Tensor* residual = nullptr;
};

// residual + scale · activation(input (…, inputs) · weightᵀ + bias), as far as `epilogue` asks, from
// the outputs × inputs weight that `pack` made with the same `bias` flag; `bias` is null or
// `outputs` dense floats. Throws c10::Error when the arguments do not fit.
at::Tensor run(const at::Tensor& input, const at::Tensor& packed, const at::Tensor* bias, int64_t outputs,
               int64_t inputs, const Epilogue& epilogue = {});

// scale · left · right for two activations of 32-bit floats, ranks 2 to 4, as libtorch's matmul
// multiplies them (the right operand's batch dimensions equal or 1), through the same matmul;
// each matrix may be strided or transposed. Nothing where oneDNN cannot take the operands.
std::optional<at::Tensor> multiply(const at::Tensor& left, const at::Tensor& right, float scale = 1.0f);

}  // namespace sonmark::OneDnnLinear
