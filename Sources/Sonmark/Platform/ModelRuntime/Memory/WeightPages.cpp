#include "Sonmark/Platform/ModelRuntime/Memory/WeightPages.h"

#include <sys/mman.h>
// First: under clang, ATen's List.h needs IValue complete before another libtorch header includes it.
#include <ATen/core/ivalue.h>
#include <torch/script.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace sonmark {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// As libtorch aligns its own allocations, for vector loads.
constexpr std::size_t kAlignment = 64;

// One block of memory holds every placed weight of a module, so rounding to whole huge pages
// costs at most one page per model. Each storage placed in it holds a share of it.
using WeightBlock = std::shared_ptr<void>;

void releaseShare(void* share) { delete static_cast<WeightBlock*>(share); }

void collectConstants(torch::jit::Block* block, std::vector<at::Tensor>& tensors) {
  for (torch::jit::Node* node : block->nodes()) {
    if (node->kind() == c10::prim::Constant && node->output()->type()->cast<c10::TensorType>()) {
      if (const auto value = torch::jit::toIValue(node->output()); value && value->isTensor()) {
        tensors.push_back(value->toTensor());
      }
    }
    for (torch::jit::Block* inner : node->blocks()) collectConstants(inner, tensors);
  }
}

}  // namespace

// "always [madvise] never" names the mode in brackets; an unreadable file (no THP support) counts
// as off.
bool hugePagesAvailable() {
  static const bool available = [] {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(file, modes);
    return !modes.empty() && modes.find("[never]") == std::string::npos;
  }();
  return available;
}

int placeWeightsOnHugePages(torch::jit::Module& module, std::size_t minimumBytes) {
  if (!hugePagesAvailable()) return 0;
  std::vector<at::Tensor> tensors;
  if (const auto forward = module.find_method("forward")) collectConstants(forward->graph()->block(), tensors);
  for (const auto& attribute : module.named_attributes(/*recurse=*/true)) {
    if (attribute.value.isTensor()) tensors.push_back(attribute.value.toTensor());
  }
  std::vector<c10::StorageImpl*> storages;
  std::unordered_set<const c10::StorageImpl*> seen;
  for (const at::Tensor& tensor : tensors) {
    if (!tensor.defined() || tensor.layout() != at::kStrided || !tensor.device().is_cpu() || !tensor.has_storage()) {
      continue;
    }
    c10::StorageImpl* storage = tensor.storage().unsafeGetStorageImpl();
    if (!seen.insert(storage).second || storage->nbytes() < minimumBytes || storage->data() == nullptr) continue;
    // A form that shares its weights with one already placed finds them moved.
    if (storage->data_ptr().get_deleter() == &releaseShare) continue;
    storages.push_back(storage);
  }
  if (storages.empty()) return 0;

  std::vector<std::size_t> offsets;
  std::size_t total = 0;
  for (const c10::StorageImpl* storage : storages) {
    offsets.push_back(total);
    total += (storage->nbytes() + kAlignment - 1) / kAlignment * kAlignment;
  }
  total = (total + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, total);
  if (memory == nullptr) return 0;
  const WeightBlock block(memory, &std::free);
  // Advised before the first touch, so the copies below fault the huge pages in.
  madvise(memory, total, MADV_HUGEPAGE);
  for (std::size_t i = 0; i < storages.size(); ++i) {
    auto* placed = static_cast<char*>(memory) + offsets[i];
    std::memcpy(placed, storages[i]->data(), storages[i]->nbytes());
    storages[i]->set_data_ptr_noswap(
        c10::DataPtr(placed, new WeightBlock(block), &releaseShare, c10::Device(c10::kCPU)));
  }
  return static_cast<int>(storages.size());
}

}  // namespace sonmark
