#include "Sonmark/Platform/ModelRuntime/Kernels/SingleRowProducts.h"

// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/library.h>
#include <torch/csrc/jit/ir/alias_analysis.h>
#include <torch/script.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Kernels/OneDnnLinear.h"
#include "Sonmark/Platform/ModelRuntime/Kernels/SingleRowKernels.h"

namespace sonmark {

namespace {

using SingleRowKernels::isDenseFloat;

struct Route {
  const char* original;
  const char* replacement;
};

constexpr std::array<Route, 10> kRoutes{{
    {"aten::linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", "sonmark::linear"},
    {"aten::addmm(Tensor self, Tensor mat1, Tensor mat2, *, Scalar beta=1, Scalar alpha=1) -> Tensor",
     "sonmark::addmm"},
    {"aten::mm(Tensor self, Tensor mat2) -> Tensor", "sonmark::mm"},
    {"aten::matmul(Tensor self, Tensor other) -> Tensor", "sonmark::matmul"},
    {"aten::lstm_cell(Tensor input, Tensor[] hx, Tensor w_ih, Tensor w_hh, Tensor? b_ih=None, Tensor? b_hh=None) -> "
     "(Tensor, Tensor)",
     "sonmark::lstm_cell"},
    {"aten::lstm.input(Tensor input, Tensor[] hx, Tensor[] params, bool has_biases, int num_layers, float dropout, "
     "bool train, bool bidirectional, bool batch_first) -> (Tensor, Tensor, Tensor)",
     "sonmark::lstm"},
    {"aten::embedding(Tensor weight, Tensor indices, int padding_idx=-1, bool scale_grad_by_freq=False, "
     "bool sparse=False) -> Tensor",
     "sonmark::embedding"},
    {"aten::argmax(Tensor self, int? dim=None, bool keepdim=False) -> Tensor", "sonmark::argmax"},
    {"aten::to.dtype(Tensor(a) self, ScalarType dtype, bool non_blocking=False, bool copy=False, "
     "MemoryFormat? memory_format=None) -> Tensor(a)",
     "sonmark::to"},
    {"aten::stack(Tensor[] tensors, int dim=0) -> Tensor", "sonmark::stack"},
}};

constexpr const char* kPackedLinear = "sonmark::linear_onednn_packed";
constexpr const char* kOneDnnProduct = "sonmark::matmul_onednn";
constexpr const char* kMatmul = "aten::matmul(Tensor self, Tensor other) -> Tensor";

constexpr std::array<Route, 1> kOneDnnRoutes{{
    {"aten::linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", "sonmark::linear_onednn"},
}};

// Puts a call of `kind` on `inputs` in place of `node`, with the node's outputs, types and
// metadata, where the node was or before `place` when given.
void replaceNode(torch::jit::Node* node, const char* kind, at::ArrayRef<torch::jit::Value*> inputs,
                 torch::jit::Node* place = nullptr) {
  torch::jit::Node* replacement =
      node->owningGraph()->create(c10::Symbol::fromQualString(kind), inputs, node->outputs().size());
  replacement->insertBefore(place != nullptr ? place : node);
  replacement->copyMetadata(node);
  for (std::size_t i = 0; i < node->outputs().size(); ++i) {
    replacement->output(i)->setType(node->output(i)->type());
    node->output(i)->replaceAllUsesWith(replacement->output(i));
  }
  node->destroy();
}

int routeBlock(torch::jit::Block* block, std::span<const Route> routes) {
  int rewritten = 0;
  std::vector<torch::jit::Node*> nodes(block->nodes().begin(), block->nodes().end());
  for (torch::jit::Node* node : nodes) {
    for (torch::jit::Block* inner : node->blocks()) rewritten += routeBlock(inner, routes);
    for (const Route& route : routes) {
      if (!node->matches(route.original)) continue;
      replaceNode(node, route.replacement, node->inputs());
      ++rewritten;
      break;
    }
  }
  return rewritten;
}

constexpr const char* kSoftmax = "aten::softmax.int(Tensor self, int dim, ScalarType? dtype=None) -> Tensor";
constexpr const char* kMaximum =
    "aten::max.dim(Tensor self, int dim, bool keepdim=False) -> (Tensor values, Tensor indices)";

// max(softmax(x)) whose probabilities feed nothing else, with the softmax moved to just before
// the maximum where alias analysis allows it: the fused operator reads x there.
void findSoftmaxMaximums(torch::jit::Block* block, torch::jit::AliasDb& aliases,
                         std::vector<torch::jit::Node*>& maximums) {
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) findSoftmaxMaximums(inner, aliases, maximums);
    // A move can put a node already seen after this one.
    if (!node->matches(kMaximum) || std::find(maximums.begin(), maximums.end(), node) != maximums.end()) continue;
    torch::jit::Node* softmax = node->input(0)->node();
    if (!softmax->matches(kSoftmax) || softmax->owningBlock() != block || softmax->output()->uses().size() != 1) {
      continue;
    }
    const auto dtype = torch::jit::toIValue(softmax->input(2));
    if (!dtype || !dtype->isNone()) continue;
    if (aliases.moveBeforeTopologicallyValid(softmax, node)) maximums.push_back(node);
  }
}

int fuseSoftmaxMaximums(const std::vector<torch::jit::Node*>& maximums) {
  int fused = 0;
  for (torch::jit::Node* node : maximums) {
    torch::jit::Node* softmax = node->input(0)->node();
    if (softmax->next() != node) continue;  // a later move put a node between them
    replaceNode(node, "sonmark::softmax_max", {softmax->input(0), softmax->input(1), node->input(1), node->input(2)});
    softmax->destroy();
    ++fused;
  }
  return fused;
}

constexpr const char* kAmax = "aten::amax(Tensor self, int[1] dim=[], bool keepdim=False) -> Tensor";
// Argmax is routed before the fusions look for it.
constexpr const char* kArgmax = "sonmark::argmax(Tensor self, int? dim=None, bool keepdim=False) -> Tensor";

// The maximum taken apart, amax(softmax(x), [d]) and argmax(softmax(x), d), as ML programs write
// it (reduce_max and reduce_argmax), each with its own keepdim.
struct SoftmaxMaximumPair {
  torch::jit::Node* values = nullptr;
  torch::jit::Node* indices = nullptr;
  int64_t axis = 0;
};

std::optional<bool> constantBool(torch::jit::Value* value) {
  const auto constant = torch::jit::toIValue(value);
  if (!constant || !constant->isBool()) return std::nullopt;
  return constant->toBool();
}

// The axis that both reduce, as written or counted from the end of the softmax's rank.
std::optional<int64_t> commonAxis(torch::jit::Node* values, torch::jit::Node* indices) {
  // The list of axes is a constant in a frozen graph and a list of one constant before.
  torch::jit::Value* axes = values->input(1);
  const auto list = torch::jit::toIValue(axes);
  std::optional<int64_t> reduced;
  if (list && list->isIntList() && list->toIntList().size() == 1) {
    reduced = list->toIntList().get(0);
  } else if (axes->node()->kind() == c10::prim::ListConstruct && axes->node()->inputs().size() == 1) {
    const auto only = torch::jit::toIValue(axes->node()->input(0));
    if (only && only->isInt()) reduced = only->toInt();
  }
  const auto axis = torch::jit::toIValue(indices->input(1));
  if (!reduced || !axis || !axis->isInt()) return std::nullopt;
  const int64_t first = *reduced;
  const int64_t second = axis->toInt();
  if (first == second) return first;
  const auto type = values->input(0)->type()->cast<c10::TensorType>();
  const auto rank = type ? type->dim() : c10::optional<std::size_t>();
  if (!rank) return std::nullopt;
  const auto wrap = [&](int64_t dim) { return dim < 0 ? dim + static_cast<int64_t>(*rank) : dim; };
  if (wrap(first) != wrap(second)) return std::nullopt;
  return wrap(first);
}

// Such pairs whose probabilities feed nothing else, with the softmax moved to just before the
// first of the two where alias analysis allows it: the fused operator is made there.
void findSoftmaxMaximumPairs(torch::jit::Block* block, torch::jit::AliasDb& aliases,
                             std::vector<SoftmaxMaximumPair>& pairs) {
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) findSoftmaxMaximumPairs(inner, aliases, pairs);
    if (!node->matches(kAmax) && !node->matches(kArgmax)) continue;
    torch::jit::Node* softmax = node->input(0)->node();
    if (!softmax->matches(kSoftmax) || softmax->owningBlock() != block || softmax->output()->uses().size() != 2) {
      continue;
    }
    const auto dtype = torch::jit::toIValue(softmax->input(2));
    if (!dtype || !dtype->isNone()) continue;
    const auto& uses = softmax->output()->uses();
    torch::jit::Node* other = uses[0].user == node ? uses[1].user : uses[0].user;
    torch::jit::Node* values = node->matches(kAmax) ? node : other;
    torch::jit::Node* indices = values == node ? other : node;
    // The first of the two, each reading the probabilities as its input.
    if (other == node || other->owningBlock() != block || !other->isAfter(node) || !values->matches(kAmax) ||
        !indices->matches(kArgmax) || values->input(0) != softmax->output() ||
        indices->input(0) != softmax->output() || !constantBool(values->input(2)) ||
        !constantBool(indices->input(2))) {
      continue;
    }
    const auto axis = commonAxis(values, indices);
    if (axis && aliases.moveBeforeTopologicallyValid(softmax, node)) pairs.push_back({values, indices, *axis});
  }
}

// Each pair becomes one sonmark::softmax_max where the first of the two was; an output whose
// keepdim differs from the fused one's loses its reduced dimension.
int fuseSoftmaxMaximumPairs(torch::jit::Graph& graph, const std::vector<SoftmaxMaximumPair>& pairs) {
  int fused = 0;
  for (const SoftmaxMaximumPair& pair : pairs) {
    torch::jit::Node* first = pair.values->isBefore(pair.indices) ? pair.values : pair.indices;
    torch::jit::Node* softmax = first->input(0)->node();
    if (softmax->next() != first) continue;  // a later move put a node between them
    const bool keepValues = *constantBool(pair.values->input(2));
    const bool keepIndices = *constantBool(pair.indices->input(2));
    const bool keep = keepValues || keepIndices;
    const torch::jit::WithInsertPoint point(first);
    torch::jit::Value* axis = graph.insertConstant(pair.axis);
    torch::jit::Value* keepdim = graph.insertConstant(keep);
    torch::jit::Node* maximum = graph.create(c10::Symbol::fromQualString("sonmark::softmax_max"),
                                             {softmax->input(0), softmax->input(1), axis, keepdim}, 2);
    maximum->insertBefore(first);
    maximum->copyMetadata(first);
    const std::array<std::pair<torch::jit::Node*, bool>, 2> parts{
        {{pair.values, keepValues}, {pair.indices, keepIndices}}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto [node, kept] = parts[i];
      torch::jit::Value* output = maximum->output(i);
      output->setType(kept == keep ? node->output()->type() : c10::TensorType::get());
      if (kept != keep) output = graph.insert(c10::Symbol::fromQualString("aten::squeeze"), {output, axis});
      node->output()->replaceAllUsesWith(output);
    }
    pair.values->destroy();
    pair.indices->destroy();
    softmax->destroy();
    ++fused;
  }
  return fused;
}

constexpr const char* kAdd = "aten::add.Tensor(Tensor self, Tensor other, *, Scalar alpha=1) -> Tensor";
constexpr const char* kRelu = "aten::relu(Tensor self) -> Tensor";

bool isConstantOne(torch::jit::Value* value) {
  const auto constant = torch::jit::toIValue(value);
  return constant && ((constant->isInt() && constant->toInt() == 1) ||
                      (constant->isDouble() && constant->toDouble() == 1.0));
}

// A routed product adding its bias with beta = alpha = 1: the indices of its row, matrix and
// bias inputs (bias -1 for none), and whether the matrix is a linear layer's weight.
struct ProductInputs {
  int row = 0;
  int matrix = 1;
  int bias = -1;
  bool weight = false;
};

std::optional<ProductInputs> productInputs(const torch::jit::Node* node) {
  const std::string kind = node->kind().toQualString();
  if (kind == "sonmark::linear") return ProductInputs{0, 1, 2, true};
  if (kind == "sonmark::mm") return ProductInputs{0, 1, -1, false};
  if (kind == "sonmark::addmm" && isConstantOne(node->input(3)) && isConstantOne(node->input(4))) {
    return ProductInputs{1, 2, 0, false};
  }
  return std::nullopt;
}

// A routed product's row, matrix, bias (None for none) and whether the matrix is a weight: the
// operands a fused operator takes for it, with constants inserted at the insertion point.
std::vector<torch::jit::Value*> productOperands(torch::jit::Graph& graph, torch::jit::Node* product,
                                                const ProductInputs& inputs) {
  const auto input = [&](int index) { return product->input(static_cast<std::size_t>(index)); };
  return {input(inputs.row), input(inputs.matrix),
          inputs.bias >= 0 ? input(inputs.bias) : graph.insertConstant(c10::IValue()),
          graph.insertConstant(inputs.weight)};
}

// A sum a + p with alpha 1 whose operand p is a routed product used only there; a as well, when
// it is such a product (`first`, made before p).
struct ProductSum {
  torch::jit::Node* add = nullptr;
  torch::jit::Node* product = nullptr;
  ProductInputs inputs;
  std::size_t otherOperand = 0;
  torch::jit::Node* first = nullptr;
  ProductInputs firstInputs;
};

// Finds the sums of `block` and moves each product to just before its sum where alias analysis
// allows it: the fused operator reads the product's inputs there, so nothing in between may
// write them. Of two products the later one is taken, and the other moved to just before it.
void findProductSums(torch::jit::Block* block, torch::jit::AliasDb& aliases, std::vector<ProductSum>& sums) {
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) findProductSums(inner, aliases, sums);
    if (!node->matches(kAdd) || !isConstantOne(node->input(2))) continue;
    // A move can put a node already seen after this one.
    if (std::any_of(sums.begin(), sums.end(), [&](const ProductSum& seen) { return seen.add == node; })) continue;
    std::optional<ProductSum> sum;
    for (std::size_t operand : {1, 0}) {
      torch::jit::Value* value = node->input(operand);
      torch::jit::Node* product = value->node();
      if (product->owningBlock() != block || value->uses().size() != 1) continue;
      const auto inputs = productInputs(product);
      if (inputs && (!sum || product->isAfter(sum->product)))
        sum = ProductSum{node, product, *inputs, 1 - operand, nullptr, {}};
    }
    if (!sum || !aliases.moveBeforeTopologicallyValid(sum->product, node)) continue;
    torch::jit::Value* other = node->input(sum->otherOperand);
    torch::jit::Node* first = other->node();
    const auto firstInputs = productInputs(first);
    if (firstInputs && first->owningBlock() == block && other->uses().size() == 1 &&
        aliases.moveBeforeTopologicallyValid(first, sum->product)) {
      sum->first = first;
      sum->firstInputs = *firstInputs;
    }
    sums.push_back(*sum);
  }
}

// a + p (or p + a) with alpha 1, where p is a routed product used only there, becomes
// sonmark::add_product, or sonmark::sum_of_products when a is such a product too, taking along a
// relu that alone reads the sum.
int fuseProductSums(torch::jit::Graph& graph, const std::vector<ProductSum>& sums) {
  int fused = 0;
  for (const ProductSum& sum : sums) {
    // A later move may have put a node between them.
    if (sum.product->next() != sum.add) continue;
    torch::jit::Value* result = sum.add->output();
    torch::jit::Node* relu = nullptr;
    if (result->uses().size() == 1 && result->uses()[0].user->matches(kRelu)) relu = result->uses()[0].user;
    // Made where the sum was: a relu further on may come after writes to what the sum reads.
    const torch::jit::WithInsertPoint point(sum.add);
    std::vector<torch::jit::Value*> inputs = productOperands(graph, sum.product, sum.inputs);
    const bool both = sum.first != nullptr && sum.first->next() == sum.product;
    if (both) {
      const auto first = productOperands(graph, sum.first, sum.firstInputs);
      inputs.insert(inputs.begin(), first.begin(), first.end());
    } else {
      inputs.insert(inputs.begin(), sum.add->input(sum.otherOperand));
    }
    inputs.push_back(graph.insertConstant(relu != nullptr));
    replaceNode(relu != nullptr ? relu : sum.add, both ? "sonmark::sum_of_products" : "sonmark::add_product", inputs,
                sum.add);
    if (relu != nullptr) sum.add->destroy();  // else replaced above
    sum.product->destroy();
    if (both) sum.first->destroy();
    ++fused;
  }
  return fused;
}

// A constant float matrix or vector of the graph, if `value` is one.
std::optional<at::Tensor> constantFloats(torch::jit::Value* value, int64_t rank) {
  const auto constant = torch::jit::toIValue(value);
  if (!constant || !constant->isTensor()) return std::nullopt;
  const at::Tensor& tensor = constant->toTensor();
  if (!isDenseFloat(tensor) || tensor.dim() != rank) return std::nullopt;
  return tensor;
}

// The routed matrix products of `block` and the blocks inside it.
void findMatrixProducts(torch::jit::Block* block, std::vector<torch::jit::Node*>& products) {
  static const auto matmulKind = c10::Symbol::fromQualString("sonmark::matmul");
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) findMatrixProducts(inner, products);
    if (node->kind() == matmulKind) products.push_back(node);
  }
}

// Inference optimisation splits a linear layer into a matrix product by its transposed weight and
// an addition of its bias, which would run apart. A product by a constant matrix becomes a linear
// layer again, on a transposed view of that matrix, taking along the addition of a constant bias
// that alone reads it: one GEMV with its bias for one row, and the products that the fusions
// below know.
int restoreLinearLayers(torch::jit::Graph& graph) {
  int restored = 0;
  // Found first: a rewrite removes nodes after the product (its sum, the constant it read).
  std::vector<torch::jit::Node*> products;
  findMatrixProducts(graph.block(), products);
  for (torch::jit::Node* node : products) {
    torch::jit::Block* block = node->owningBlock();
    const auto matrix = constantFloats(node->input(1), 2);
    if (!matrix) continue;
    torch::jit::Node* sum = nullptr;
    torch::jit::Value* bias = nullptr;
    const auto& uses = node->output()->uses();
    if (uses.size() == 1 && uses[0].user->matches(kAdd) && isConstantOne(uses[0].user->input(2)) &&
        uses[0].user->owningBlock() == block) {
      torch::jit::Value* other = uses[0].user->input(1 - uses[0].offset);
      const auto vector = uses[0].offset < 2 ? constantFloats(other, 1) : std::nullopt;
      if (vector && vector->size(0) == matrix->size(1)) {
        sum = uses[0].user;
        bias = other;
      }
    }
    const torch::jit::WithInsertPoint point(node);
    torch::jit::Node* linear = graph.create(c10::Symbol::fromQualString("sonmark::linear"),
                                            {node->input(0), graph.insertConstant(matrix->t()),
                                             bias != nullptr ? bias : graph.insertConstant(c10::IValue())},
                                            1);
    linear->insertBefore(node);
    linear->copyMetadata(node);
    torch::jit::Node* replaced = sum != nullptr ? sum : node;
    linear->output()->setType(replaced->output()->type());
    replaced->output()->replaceAllUsesWith(linear->output());
    if (sum != nullptr) sum->destroy();
    torch::jit::Node* transposed = node->input(1)->node();
    node->destroy();
    if (!transposed->hasUses()) transposed->destroy();
    ++restored;
  }
  return restored;
}

constexpr const char* kSlice =
    "aten::slice.Tensor(Tensor(a) self, int dim=0, int? start=None, int? end=None, int step=1) -> Tensor(a)";

std::optional<int64_t> constantInt(torch::jit::Value* value) {
  const auto constant = torch::jit::toIValue(value);
  if (!constant || !constant->isInt()) return std::nullopt;
  return constant->toInt();
}

// A softmax maximum of a routed product's slices, with the slices' bounds as libtorch reads an
// absent one.
struct ProductSoftmax {
  torch::jit::Node* maximum = nullptr;
  torch::jit::Node* product = nullptr;
  ProductInputs inputs;
  std::vector<int64_t> dims;
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
  std::vector<torch::jit::Node*> slices;  // from the softmax back to the product
};

// Finds the fused softmax maximums of `block` that read a routed product through constant slices
// of step 1, where nothing writes the product or a view of it: the fused operator summarises the
// product where it is made.
void findProductSoftmaxes(torch::jit::Block* block, torch::jit::AliasDb& aliases, std::vector<ProductSoftmax>& found) {
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) findProductSoftmaxes(inner, aliases, found);
    static const auto softmaxMaximumKind = c10::Symbol::fromQualString("sonmark::softmax_max");
    if (node->kind() != softmaxMaximumKind || !constantInt(node->input(1)) || !constantInt(node->input(2)) ||
        !torch::jit::toIValue(node->input(3))) {
      continue;
    }
    ProductSoftmax softmax;
    softmax.maximum = node;
    torch::jit::Value* value = node->input(0);
    bool constantSlices = true;
    while (constantSlices && value->node()->matches(kSlice) && value->node()->owningBlock() == block) {
      torch::jit::Node* slice = value->node();
      const auto dim = constantInt(slice->input(1));
      const auto start = torch::jit::toIValue(slice->input(2));
      const auto end = torch::jit::toIValue(slice->input(3));
      const auto step = constantInt(slice->input(4));
      constantSlices =
          dim && start && (start->isNone() || start->isInt()) && end && (end->isNone() || end->isInt()) && step == 1;
      softmax.dims.insert(softmax.dims.begin(), dim.value_or(0));
      softmax.starts.insert(softmax.starts.begin(), start && start->isInt() ? start->toInt() : 0);
      softmax.ends.insert(softmax.ends.begin(),
                          end && end->isInt() ? end->toInt() : std::numeric_limits<int64_t>::max());
      softmax.slices.push_back(slice);
      value = slice->input(0);
    }
    softmax.product = value->node();
    const auto inputs = productInputs(softmax.product);
    const bool taken = std::any_of(found.begin(), found.end(),
                                   [&](const ProductSoftmax& seen) { return seen.product == softmax.product; });
    if (!constantSlices || !inputs || taken || softmax.product->owningBlock() != block || aliases.hasWriters(value)) {
      continue;
    }
    softmax.inputs = *inputs;
    found.push_back(std::move(softmax));
  }
}

// max(softmax(p[slices])) over a routed product p becomes sonmark::product_softmax_max, made where
// p was; slices that fed only the softmax go.
int fuseProductSoftmaxes(torch::jit::Graph& graph, const std::vector<ProductSoftmax>& found) {
  for (const ProductSoftmax& softmax : found) {
    torch::jit::Node* product = softmax.product;
    torch::jit::Node* maximum = softmax.maximum;
    const torch::jit::WithInsertPoint point(product);
    const auto constant = [&](torch::jit::Value* value) { return graph.insertConstant(*torch::jit::toIValue(value)); };
    std::vector<torch::jit::Value*> inputs = productOperands(graph, product, softmax.inputs);
    inputs.insert(inputs.end(), {graph.insertConstant(softmax.dims), graph.insertConstant(softmax.starts),
                                 graph.insertConstant(softmax.ends), constant(maximum->input(1)),
                                 constant(maximum->input(2)), constant(maximum->input(3))});
    torch::jit::Node* fused = graph.create(c10::Symbol::fromQualString("sonmark::product_softmax_max"), inputs, 3);
    fused->insertBefore(product);
    fused->copyMetadata(product);
    fused->output(0)->setType(product->output()->type());
    product->output()->replaceAllUsesWith(fused->output(0));
    for (std::size_t i = 0; i < 2; ++i) {
      fused->output(i + 1)->setType(maximum->output(i)->type());
      maximum->output(i)->replaceAllUsesWith(fused->output(i + 1));
    }
    maximum->destroy();
    product->destroy();
    for (torch::jit::Node* slice : softmax.slices) {
      if (slice->output()->hasUses()) break;
      slice->destroy();
    }
  }
  return static_cast<int>(found.size());
}

// Linear layers become oneDNN's: on a weight reordered once where the weight and bias are
// constants (one packed copy for each weight, and the weight itself goes when nothing else
// reads it), on the weight as it is otherwise.
int routeLinearsThroughOneDnnIn(torch::jit::Graph& graph, torch::jit::Block* block,
                                std::map<std::pair<c10::TensorImpl*, bool>, torch::jit::Value*>& packedWeights,
                                std::vector<torch::jit::Node*>& weightConstants) {
  int rewritten = 0;
  std::vector<torch::jit::Node*> nodes(block->nodes().begin(), block->nodes().end());
  for (torch::jit::Node* node : nodes) {
    for (torch::jit::Block* inner : node->blocks()) {
      rewritten += routeLinearsThroughOneDnnIn(graph, inner, packedWeights, weightConstants);
    }
    if (node->matches(kMatmul)) {
      // Products by a constant are linear layers, which the single-row routing restores.
      if (torch::jit::toIValue(node->input(1))) continue;
      const torch::jit::WithInsertPoint here(node);
      replaceNode(node, kOneDnnProduct, {node->input(0), node->input(1), graph.insertConstant(1.0)});
      ++rewritten;
      continue;
    }
    if (!node->matches(kOneDnnRoutes[0].original)) continue;
    ++rewritten;
    const auto weight = constantFloats(node->input(1), 2);
    const bool noBias = node->input(2)->type()->kind() == c10::TypeKind::NoneType;
    if (!weight || (!noBias && !constantFloats(node->input(2), 1))) {
      replaceNode(node, kOneDnnRoutes[0].replacement, node->inputs());
      continue;
    }
    const std::pair key{weight->unsafeGetTensorImpl(), !noBias};
    auto found = packedWeights.find(key);
    if (found == packedWeights.end()) {
      const at::Tensor packed = OneDnnLinear::pack(*weight, !noBias);
      if (!packed.defined()) {
        replaceNode(node, kOneDnnRoutes[0].replacement, node->inputs());
        continue;
      }
      const torch::jit::WithInsertPoint start(graph.block()->nodes().front());
      found = packedWeights.emplace(key, graph.insertConstant(packed)).first;
    }
    if (node->input(1)->node()->kind() == c10::prim::Constant) weightConstants.push_back(node->input(1)->node());
    const torch::jit::WithInsertPoint here(node);
    replaceNode(node, kPackedLinear,
                {node->input(0), found->second, node->input(2), graph.insertConstant(weight->size(0)),
                 graph.insertConstant(weight->size(1)),
                 graph.insertConstant(static_cast<int64_t>(OneDnnLinear::Activation::none)), graph.insertConstant(1.0),
                 graph.insertConstant(c10::IValue())});
  }
  return rewritten;
}

// Where a fused node of oneDNN's holds its epilogue: a packed linear layer all three, an
// activation product its scale alone.
struct EpilogueInputs {
  const char* kind;
  std::optional<std::size_t> activation;
  std::size_t scale;
  std::optional<std::size_t> residual;
};

constexpr std::array<EpilogueInputs, 2> kEpilogueInputs{{
    {kPackedLinear, 5, 6, 7},
    {kOneDnnProduct, std::nullopt, 2, std::nullopt},
}};

constexpr const char* kMulScalar = "aten::mul.Scalar(Tensor self, Scalar other) -> Tensor";

// One operation that a fused node can take into its epilogue: `user` reads the node's output
// alone and becomes the node, with `input` set to `value`.
struct EpilogueStep {
  torch::jit::Node* node = nullptr;
  torch::jit::Node* user = nullptr;
  std::size_t input = 0;
  c10::IValue value;  // a flag or scale
  // The user's operand that is the residual, read when the step is taken: an earlier step may
  // have replaced the value that was there when it was found.
  std::optional<std::size_t> residualOperand;
};

constexpr const char* kSilu = "aten::silu(Tensor self) -> Tensor";

bool hasNoActivation(torch::jit::Value* value) {
  const auto constant = torch::jit::toIValue(value);
  return constant && constant->isInt() &&
         constant->toInt() == static_cast<int64_t>(OneDnnLinear::Activation::none);
}

bool isNone(torch::jit::Value* value) {
  const auto constant = torch::jit::toIValue(value);
  return constant && constant->isNone();
}

// The step the node's one user allows, if any, in the epilogue's order: a relu or SiLU, then a scale by
// a constant double, then a residual; each only where nothing that comes later in that order was
// taken yet.
std::optional<EpilogueStep> epilogueStep(torch::jit::Node* node, const EpilogueInputs& epilogue) {
  torch::jit::Value* output = node->output();
  if (output->uses().size() != 1) return std::nullopt;
  torch::jit::Node* user = output->uses()[0].user;
  if (user->owningBlock() != node->owningBlock()) return std::nullopt;
  if (epilogue.residual && !isNone(node->input(*epilogue.residual))) return std::nullopt;
  const auto scale = torch::jit::toIValue(node->input(epilogue.scale));
  if (!scale || !scale->isDouble()) return std::nullopt;
  const bool unscaled = scale->toDouble() == 1.0;
  if (epilogue.activation && hasNoActivation(node->input(*epilogue.activation)) && unscaled) {
    for (const auto& [schema, activation] : {std::pair{kRelu, OneDnnLinear::Activation::relu},
                                             std::pair{kSilu, OneDnnLinear::Activation::silu}}) {
      if (user->matches(schema)) {
        return EpilogueStep{node, user, *epilogue.activation, static_cast<int64_t>(activation), std::nullopt};
      }
    }
  }
  if (user->matches(kMulScalar) && user->input(0) == output && unscaled) {
    const auto factor = torch::jit::toIValue(user->input(1));
    if (factor && factor->isDouble()) return EpilogueStep{node, user, epilogue.scale, *factor, std::nullopt};
  }
  if (epilogue.residual && user->matches(kAdd) && isConstantOne(user->input(2))) {
    return EpilogueStep{node, user, *epilogue.residual, {}, user->input(0) == output ? 1u : 0u};
  }
  return std::nullopt;
}

// Finds one step for each fused node of `block` and moves the node to just before its user where
// alias analysis allows it: the node reads its inputs there once it has taken the step.
void findEpilogueSteps(torch::jit::Block* block, torch::jit::AliasDb& aliases, std::vector<EpilogueStep>& steps) {
  std::vector<torch::jit::Node*> nodes(block->nodes().begin(), block->nodes().end());
  for (torch::jit::Node* node : nodes) {
    for (torch::jit::Block* inner : node->blocks()) findEpilogueSteps(inner, aliases, steps);
    for (const EpilogueInputs& epilogue : kEpilogueInputs) {
      if (std::strcmp(node->kind().toQualString(), epilogue.kind) != 0) continue;
      auto step = epilogueStep(node, epilogue);
      if (step && aliases.moveBeforeTopologicallyValid(node, step->user)) steps.push_back(std::move(*step));
    }
  }
}

int applyEpilogueSteps(torch::jit::Graph& graph, const std::vector<EpilogueStep>& steps) {
  int applied = 0;
  for (const EpilogueStep& step : steps) {
    // A later move may have put a node between them.
    if (step.node->next() != step.user) continue;
    const torch::jit::WithInsertPoint point(step.user);
    std::vector<torch::jit::Value*> inputs(step.node->inputs().begin(), step.node->inputs().end());
    inputs[step.input] =
        step.residualOperand ? step.user->input(*step.residualOperand) : graph.insertConstant(step.value);
    replaceNode(step.user, step.node->kind().toQualString(), inputs);
    step.node->destroy();
    ++applied;
  }
  return applied;
}

// Packed linear layers take along a relu or SiLU, a scale and a residual sum that alone read their
// outputs, as a feed-forward block's x + 0.5 · linear(relu(linear(x))) has them, and products of
// activations a scale, as attention scales its scores: oneDNN applies them to each block of
// outputs while it is in the cache, where each was a pass over the whole output (7% of an
// encoder's time at fifteen threads).
int fuseOneDnnEpilogues(torch::jit::Graph& graph) {
  int fused = 0;
  for (;;) {
    std::vector<EpilogueStep> steps;
    {
      torch::jit::AliasDb aliases(std::shared_ptr<torch::jit::Graph>(&graph, [](torch::jit::Graph*) {}));
      findEpilogueSteps(graph.block(), aliases, steps);
    }
    const int applied = applyEpilogueSteps(graph, steps);
    if (applied == 0) return fused;
    fused += applied;
  }
}

int64_t linearWeights(torch::jit::Block* block) {
  int64_t weights = 0;
  for (torch::jit::Node* node : block->nodes()) {
    for (torch::jit::Block* inner : node->blocks()) weights += linearWeights(inner);
    if (!node->matches(kOneDnnRoutes[0].original)) continue;
    const auto weight = torch::jit::toIValue(node->input(1));
    if (weight && weight->isTensor()) weights += weight->toTensor().numel();
  }
  return weights;
}

}  // namespace

// The operators the rewrites route to are defined with the rewrites: a program that links the
// rewrites from the static library then links the operators too, which a registration of their
// own would not make it do.
TORCH_LIBRARY(sonmark, library) { SingleRowKernels::define(library); }

int routeSingleRowProducts(torch::jit::Graph& graph) {
  const int routed = routeBlock(graph.block(), kRoutes) + restoreLinearLayers(graph);
  // Nodes are only moved while the analysis lives, and replaced after.
  std::vector<ProductSum> sums;
  std::vector<torch::jit::Node*> maximums;
  std::vector<SoftmaxMaximumPair> pairs;
  {
    // The analysis takes shared ownership; it lives only in this scope, the graph longer.
    torch::jit::AliasDb aliases(std::shared_ptr<torch::jit::Graph>(&graph, [](torch::jit::Graph*) {}));
    findProductSums(graph.block(), aliases, sums);
    findSoftmaxMaximums(graph.block(), aliases, maximums);
    findSoftmaxMaximumPairs(graph.block(), aliases, pairs);
  }
  const int fused =
      fuseProductSums(graph, sums) + fuseSoftmaxMaximums(maximums) + fuseSoftmaxMaximumPairs(graph, pairs);
  std::vector<ProductSoftmax> softmaxes;
  {
    torch::jit::AliasDb aliases(std::shared_ptr<torch::jit::Graph>(&graph, [](torch::jit::Graph*) {}));
    findProductSoftmaxes(graph.block(), aliases, softmaxes);
  }
  return routed + fused + fuseProductSoftmaxes(graph, softmaxes);
}

int routeLinearsThroughOneDnn(torch::jit::Graph& graph) {
  std::map<std::pair<c10::TensorImpl*, bool>, torch::jit::Value*> packedWeights;
  std::vector<torch::jit::Node*> weightConstants;
  const int rewritten = routeLinearsThroughOneDnnIn(graph, graph.block(), packedWeights, weightConstants);
  std::sort(weightConstants.begin(), weightConstants.end());
  weightConstants.erase(std::unique(weightConstants.begin(), weightConstants.end()), weightConstants.end());
  for (torch::jit::Node* constant : weightConstants) {
    if (!constant->output()->hasUses()) constant->destroy();
  }
  fuseOneDnnEpilogues(graph);
  return rewritten;
}

int64_t oneDnnLinearWeights(torch::jit::Graph& graph) { return linearWeights(graph.block()); }

}  // namespace sonmark
