#pragma once

namespace at {
class Tensor;
}

namespace torch {
class Library;
}

// The operators that the rewrites of SingleRowProducts route to. Each runs its one-row case by
// hand, a large product's outputs split among the OpenMP team, and any other case through oneDNN
// or as libtorch's own operations, with the same result.
namespace sonmark::SingleRowKernels {

// Defines sonmark::linear, addmm, mm, matmul, lstm_cell, lstm, the oneDNN linear layers and
// products, the fused sums, softmax maximums and product softmax maximums, and the operations of
// OneRowOperations.
void define(torch::Library& library);

// A float tensor in strided CPU memory, neither negated nor conjugated: what GEMV can read.
bool isDenseFloat(const at::Tensor& tensor);

}  // namespace sonmark::SingleRowKernels
