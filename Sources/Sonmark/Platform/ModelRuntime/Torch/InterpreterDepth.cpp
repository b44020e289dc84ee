/*
 * Walks a graph block by block, nested blocks first, and cuts long chains of single-use values by
 * adding drops.
 */
#include "Sonmark/Platform/ModelRuntime/Torch/InterpreterDepth.h"

#include <torch/csrc/jit/ir/ir.h>

namespace sonmark {

namespace {

int boundBlock(torch::jit::Block* block) {
  int added = 0;
  int run = 0;
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) added += boundBlock(inner);
    // Constants are loaded, never emitted inside their readers.
    if (node->kind() == c10::prim::Constant || ++run < kMaximumInlineRun) continue;
    // A node that fails these tests leaves the run uncut, so the next one that passes gets the
    // drop.
    if (node->outputs().size() != 1 || node->output()->uses().size() != 1) continue;
    torch::jit::Node* reader = node->output()->uses()[0].user;
    if (reader == block->return_node() || reader->owningBlock() != block) continue;
    // The walk later reaches this drop too; having no output, it never gets one itself.
    block->owningGraph()->create(c10::prim::Drop, {node->output()}, 0)->insertAfter(reader);
    run = 0;
    ++added;
  }
  return added;
}

}  // namespace

int boundInlineDepth(torch::jit::Graph& graph) { return boundBlock(graph.block()); }

}  // namespace sonmark
