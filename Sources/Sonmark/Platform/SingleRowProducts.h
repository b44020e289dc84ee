#pragma once

namespace torch::jit {
struct Graph;
}

namespace sonmark {

// Rewrites the graph's linear layers, matrix products and LSTM cells into operators that run a
// one-row input as a matrix–vector product (GEMV) and anything else as before: libtorch runs
// one row as a GEMM with m = 1, at a fraction of GEMV's speed. Returns the nodes rewritten.
int routeSingleRowProducts(torch::jit::Graph& graph);

}  // namespace sonmark
