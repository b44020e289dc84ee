#pragma once

#include <cstdint>

namespace torch::jit {
struct Graph;
}

namespace sonmark {

// Rewrites the graph's linear layers, matrix products, LSTM cells and LSTM layers into operators
// that run a one-row input as a matrix–vector product (GEMV) and anything else as before: libtorch
// runs one row as a GEMM with m = 1, at a fraction of GEMV's speed.
// - A product by a constant matrix that inference optimisation split off a linear layer becomes
//   that layer again, with the addition of its bias.
// - Embeddings, argmax, integer conversions and stacks go to operators that run a step's few
//   values by hand (OneRowOperations).
// - A product that only a sum reads becomes one operator with that sum and a relu that alone reads
//   it (with the other operand's product too, when that is one, so that both run in one parallel
//   region).
// - The largest probability of a softmax, max(softmax(x)) or its value and index taken apart (amax
//   and argmax over one axis), becomes one operator that on one row writes no probabilities, which joins the product that x slices, if any, so that the product's
//   threads sum their own outputs.
// All only where alias analysis shows that nothing in between writes what they read. Returns the
// nodes rewritten.
int routeSingleRowProducts(torch::jit::Graph& graph);

// Rewrites the graph's linear layers into operators that run them through oneDNN. A constant
// weight is reordered here, once, into the layout oneDNN's matmul reads, and takes the plain
// weight's place (which goes when nothing else reads it); such a layer runs one row through
// oneDNN too, as fast as GEMV, and takes along a relu, a scale by a constant and a residual sum
// that alone read its output, in that order, where alias analysis allows. Any other layer runs
// several rows through oneDNN's inner product and one row as above. Matrix products of two
// activations (attention's) run through oneDNN's matmul too, with a scale that alone reads them.
// Run it on a frozen graph before optimize_for_inference, which would turn the layers into plain
// matrix products. Returns the layers and products rewritten.
int routeLinearsThroughOneDnn(torch::jit::Graph& graph);

// The weights of the linear layers the pass above would rewrite, counting constant weights only
// (a frozen graph's): the work that oneDNN might speed up.
int64_t oneDnnLinearWeights(torch::jit::Graph& graph);

}  // namespace sonmark
