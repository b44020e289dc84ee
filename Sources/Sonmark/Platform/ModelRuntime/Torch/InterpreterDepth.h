#pragma once

namespace torch::jit {
struct Graph;
}  // namespace torch::jit

namespace sonmark {

// The longest run of nodes that boundInlineDepth lets the interpreter emit inside one another.
inline constexpr int kMaximumInlineRun = 256;

// libtorch's interpreter emits a value that only the next node reads inside that node's own
// emission, and the value's inputs inside it in turn, so building the code of a chain of such
// values (a long program of elementwise ops) recurses once per node in the chain: 10,000
// chained adds overflowed an 8 MiB stack. Every kMaximumInlineRun nodes, gives such a value a
// second use, a drop right after its reader, which ends the chain there at the cost of one drop
// instruction. Returns the drops added.
int boundInlineDepth(torch::jit::Graph& graph);

}  // namespace sonmark
