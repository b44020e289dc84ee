#include "Sonmark/Platform/ModelRuntime/Memory/AllocationBounds.h"

#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sonmark {

namespace {

using detail::AllocationBound;

thread_local AllocationBound* currentBound = nullptr;

// The blocks allocated under a load's bound, by address, while they live and the scope stands:
// freeing one gives its bytes back to its scope, which may be on another thread by then.
struct Held {
  AllocationBound* bound;
  int64_t bytes;
};

std::mutex& heldMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<void*, Held>& heldBlocks() {
  static auto* blocks = new std::unordered_map<void*, Held>();
  return *blocks;
}

// Mirrors heldBlocks().size(): a free looks the block up only while some load counts.
std::atomic<std::size_t> heldCount{0};

c10::DeleterFnPtr innerDeleter = nullptr;

void releaseBlock(void* data) {
  if (heldCount.load(std::memory_order_acquire) != 0) {
    std::lock_guard lock(heldMutex());
    auto& blocks = heldBlocks();
    if (const auto found = blocks.find(data); found != blocks.end()) {
      found->second.bound->held -= found->second.bytes;
      blocks.erase(found);
      heldCount.fetch_sub(1, std::memory_order_release);
    }
  }
  innerDeleter(data);
}

[[noreturn]] void refuse(std::size_t bytes, const AllocationBound& bound) {
  const std::string limit = std::to_string(bound.limit);
  std::string text = "an array of " + std::to_string(bytes) + " bytes ";
  text += bound.countsHeld
              ? "would pass the " + limit + " bytes a load's graph passes may hold (" + std::to_string(bound.held) +
                    " are held)"
              : "is past the " + limit + " bytes one array of this prediction may take";
  throw c10::Error(text, "");
}

// libtorch's CPU allocator with the bounds of the allocating thread. Its blocks carry
// releaseBlock, as raw_deleter promises; ideep allocates and frees through that pair.
class BoundedCPUAllocator final : public c10::Allocator {
 public:
  explicit BoundedCPUAllocator(c10::Allocator* inner) : inner_(inner) {}

  c10::DataPtr allocate(std::size_t bytes) const override {
    AllocationBound* bound = currentBound;
    if (bound == nullptr) return wrapped(inner_->allocate(bytes));
    constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<int64_t>::max());
    const auto requested = static_cast<int64_t>(std::min(bytes, kLargest));
    if (!bound->countsHeld) {
      if (requested > bound->limit) refuse(bytes, *bound);
      return wrapped(inner_->allocate(bytes));
    }
    {
      std::lock_guard lock(heldMutex());
      if (requested > bound->limit - bound->held) {
        if (requested > bound->refusedRequest) {
          bound->refusedRequest = requested;
          bound->heldAtRefusal = bound->held;
        }
        refuse(bytes, *bound);
      }
    }
    c10::DataPtr block = wrapped(inner_->allocate(bytes));
    if (block.get() != nullptr && block.get_deleter() == &releaseBlock) {
      std::lock_guard lock(heldMutex());
      heldBlocks()[block.get()] = {bound, requested};
      bound->held += requested;
      heldCount.fetch_add(1, std::memory_order_release);
    }
    return block;
  }

  c10::DeleterFnPtr raw_deleter() const override { return &releaseBlock; }

 private:
  // The inner allocator's block under releaseBlock. Its blocks are their own contexts, freed
  // by its raw deleter (as the default CPU allocator's are).
  static c10::DataPtr wrapped(c10::DataPtr block) {
    if (block.get() == nullptr || block.get() != block.get_context() || block.get_deleter() != innerDeleter) {
      return block;
    }
    const c10::Device device = block.device();
    void* data = block.release_context();
    return {data, data, &releaseBlock, device};
  }

  c10::Allocator* inner_;
};

void enter(AllocationBound& bound) {
  bound.previous = currentBound;
  currentBound = &bound;
}

void leave(AllocationBound& bound) {
  currentBound = bound.previous;
  if (!bound.countsHeld) return;
  // What outlives the scope (a folded constant, a weight) is freed as any block is from now on.
  std::lock_guard lock(heldMutex());
  auto& blocks = heldBlocks();
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (it->second.bound == &bound) {
      it = blocks.erase(it);
      heldCount.fetch_sub(1, std::memory_order_release);
    } else {
      ++it;
    }
  }
}

}  // namespace

bool installAllocationBounds() {
  static const bool installed = [] {
    c10::Allocator* inner = c10::GetCPUAllocator();
    // Without a raw deleter its blocks could not be told apart when freed: no bounds then.
    innerDeleter = inner->raw_deleter();
    if (innerDeleter == nullptr) return false;
    static BoundedCPUAllocator bounded(inner);
    c10::SetCPUAllocator(&bounded, std::numeric_limits<uint8_t>::max());
    return c10::GetCPUAllocator() == &bounded;
  }();
  return installed;
}

LoadAllocations::LoadAllocations(int64_t limit) {
  bound_.limit = limit;
  bound_.countsHeld = true;
  enter(bound_);
}

LoadAllocations::~LoadAllocations() { leave(bound_); }

std::optional<LoadAllocations::Refusal> LoadAllocations::refusal() const {
  if (bound_.refusedRequest == 0) return std::nullopt;
  return Refusal{bound_.refusedRequest, bound_.heldAtRefusal};
}

PredictionAllocations::PredictionAllocations(int64_t limit) {
  bound_.limit = limit;
  enter(bound_);
}

PredictionAllocations::~PredictionAllocations() { leave(bound_); }

}  // namespace sonmark
