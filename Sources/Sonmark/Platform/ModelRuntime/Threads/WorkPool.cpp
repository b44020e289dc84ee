#include "Sonmark/Platform/ModelRuntime/Threads/WorkPool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "Sonmark/Platform/ModelRuntime/Threads/IntraOpThreads.h"
#include "Sonmark/Platform/ModelRuntime/Threads/OpenMPTeam.h"

namespace sonmark {

// Measured with BM_DecodeWorkerSpin (Benchmarks/ModelRuntimeBenchmark): decode windows of
// Parakeet's geometry at the default team, spins alternating in one run, medians, on a machine
// that other builds kept at a load average of 16: 0, 5, 20, 50, 200 and 1000 µs took 172, 190,
// 165, 165, 92 and 71 ms a window at 8 threads with no busy processes of the benchmark's own, and
// 219, 229, 201, 185, 201 and 156 ms at 3 threads with 7 of them; at a load of 31, 1000 µs took
// 140 ms against 175 to 195 for the shorter spins. A decode call leaves gaps of tens of
// microseconds between its products, and a worker that sleeps through one arrives after the
// caller has claimed most of the next product. A pool idle for longer costs its workers 1 ms of
// spinning once.
const std::chrono::nanoseconds WorkPool::kSpin = std::chrono::microseconds(1000);

namespace {

using Clock = std::chrono::steady_clock;

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Waits as one of the sleepers that a wake of any of `bits` reaches.
void futexWaitFor(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr,
          bits);
}

// Wakes the sleepers waiting with any of `bits`.
void futexWakeFor(std::atomic<std::uint32_t>& word, std::uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_BITSET_PRIVATE,
          std::numeric_limits<int>::max(), nullptr, nullptr, bits);
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Set while this thread runs an item, so that a call from inside one runs inline.
thread_local bool insideItem = false;

class ItemScope {
 public:
  ItemScope() : previous_(insideItem) { insideItem = true; }
  ~ItemScope() { insideItem = previous_; }
  ItemScope(const ItemScope&) = delete;
  ItemScope& operator=(const ItemScope&) = delete;

 private:
  bool previous_;
};

// A call's items are claimed in at most this many parts, one bit each of its slot's claim word.
constexpr int kParts = 32;
constexpr std::uint32_t kAllClaimed = ~std::uint32_t{0};

// A slot's claim word: its generation in the high half, the parts of its call claimed so far in
// the low half. Parts a call does not have start claimed, so a call whose parts are all claimed
// looks as a closed slot does, and a claim can succeed only while the call it read is open: a
// compare-and-swap that finds the same word saw the same generation throughout, and with it the
// same work, which a caller writes only while its slot has nothing left to claim.
constexpr std::uint64_t claimWord(std::uint32_t generation, std::uint32_t claimed) {
  return (std::uint64_t{generation} << 32) | claimed;
}
constexpr std::uint32_t generationOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
constexpr std::uint32_t claimedOf(std::uint64_t word) { return static_cast<std::uint32_t>(word); }

// Concurrent calls at most; a call finding every slot taken runs inline.
constexpr std::size_t kSlots = 8;

// The bit of the futex wakes that reach `worker`.
std::uint32_t wakeBitOf(int worker) { return std::uint32_t{1} << (worker % 32); }

// One call in progress. Only its caller writes the work, while nothing of the slot's last call is
// left to claim.
struct alignas(64) Slot {
  std::atomic<bool> taken{false};
  std::atomic<WorkPool::Work> work{nullptr};
  std::atomic<const void*> context{nullptr};
  std::atomic<std::size_t> items{0};
  std::atomic<int> helpers{0};  // workers 0 .. helpers - 1 may take part
  alignas(64) std::atomic<std::uint64_t> claims{claimWord(0, kAllClaimed)};
  alignas(64) std::atomic<std::uint32_t> done{0};  // parts finished
  std::atomic<std::uint32_t> callerAsleep{0};
  std::atomic<bool> failed{false};
  std::mutex failureMutex;
  std::exception_ptr failure;

  // Claims parts of `generation` and runs their items until none is left, its own part `home`
  // first: participant p of a call takes part p first, so a worker keeps the same share of a
  // product's weights call after call, in its own caches, as a fixed team does. Returns the parts
  // it ran.
  std::uint32_t claimAndRun(std::uint32_t generation, int home, WorkPool::Work runItem, const void* runContext,
                            std::size_t count, int parts) {
    std::uint32_t taken = 0;
    std::uint64_t word = claims.load(std::memory_order_acquire);
    while (generationOf(word) == generation && claimedOf(word) != kAllClaimed) {
      const std::uint32_t free = ~claimedOf(word);
      int part = home;
      if (part >= parts || (free & (std::uint32_t{1} << part)) == 0) {
        // The next free part after home, wrapping.
        const std::uint32_t after = home + 1 < kParts ? free & (kAllClaimed << (home + 1)) : 0;
        part = __builtin_ctz(after != 0 ? after : free);
      }
      if (!claims.compare_exchange_weak(word, word | (std::uint64_t{1} << part), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        continue;
      }
      ++taken;
      const std::size_t first = count * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
      const std::size_t last = count * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts);
      for (std::size_t item = first; item < last && !failed.load(std::memory_order_relaxed); ++item) {
        try {
          runItem(runContext, item);
        } catch (...) {
          std::lock_guard lock(failureMutex);
          if (!failure) failure = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      word = claims.load(std::memory_order_acquire);
    }
    return taken;
  }
};

int partsFor(std::size_t items) { return static_cast<int>(std::min<std::size_t>(items, kParts)); }

}  // namespace

struct WorkPool::State {
  std::array<Slot, kSlots> slots;
  std::atomic<std::int64_t> spinNanoseconds;
  const Threads callThreads;
  // Whether the call opened last lets the workers spin once it is all taken.
  std::atomic<bool> spinAfterLastCall{true};
  // The workers the call opened last may take part with.
  std::atomic<int> lastHelpers{0};
  // Bumped whenever a call opens; sleeping workers wait on it.
  alignas(64) std::atomic<std::uint32_t> epoch{0};
  std::atomic<std::uint32_t> sleeping{0};  // the wake bits of the workers asleep
  std::atomic<bool> stopping{false};
  alignas(64) std::atomic<int> started{0};
  std::mutex threadsMutex;
  std::vector<std::thread> threads;

  State(std::chrono::nanoseconds spin, Threads taken) : spinNanoseconds(spin.count()), callThreads(taken) {}

  void ensureWorkers(int count) {
    if (started.load(std::memory_order_acquire) >= count) return;
    std::lock_guard lock(threadsMutex);
    while (static_cast<int>(threads.size()) < count) {
      const int worker = static_cast<int>(threads.size());
      threads.emplace_back([this, worker] { workerLoop(worker); });
      started.store(worker + 1, std::memory_order_release);
    }
  }

  // Works on the open calls that `worker` may take part in; false when there was none.
  bool help(int worker) {
    bool helped = false;
    for (Slot& slot : slots) {
      const std::uint64_t word = slot.claims.load(std::memory_order_acquire);
      if (claimedOf(word) == kAllClaimed) continue;
      // What is read here may belong to a later call; the claims check it is still this one.
      const Work runItem = slot.work.load(std::memory_order_relaxed);
      const void* runContext = slot.context.load(std::memory_order_relaxed);
      const std::size_t count = slot.items.load(std::memory_order_relaxed);
      if (worker >= slot.helpers.load(std::memory_order_relaxed)) continue;
      const int parts = partsFor(count);
      std::uint32_t taken = 0;
      {
        const ItemScope scope;
        taken = slot.claimAndRun(generationOf(word), worker + 1, runItem, runContext, count, parts);
      }
      if (taken == 0) continue;
      helped = true;
      if (slot.done.fetch_add(taken, std::memory_order_seq_cst) + taken == static_cast<std::uint32_t>(parts) &&
          slot.callerAsleep.load(std::memory_order_seq_cst) != 0) {
        futexWake(slot.done, 1);
      }
    }
    return helped;
  }

  void workerLoop(int worker) {
    // Items run on a team of one: a library they call (OpenBLAS, oneDNN) would otherwise start an
    // OpenMP team from this thread.
    omp_set_num_threads(1);
    // A worker spins from the last call that it helped or that wanted it: one that calls keep
    // leaving out (a smaller team on a busy machine) would otherwise spin through all of them, on
    // the cores those calls need.
    Clock::time_point until{};
    bool helped = true;
    while (!stopping.load(std::memory_order_acquire)) {
      const std::uint32_t seen = epoch.load(std::memory_order_seq_cst);
      const bool wanted = worker < lastHelpers.load(std::memory_order_relaxed);
      if (help(worker)) {
        helped = true;
        continue;
      }
      if (!spinAfterLastCall.load(std::memory_order_relaxed)) {
        until = Clock::now();
      } else if (helped || wanted) {
        until = Clock::now() + std::chrono::nanoseconds(spinNanoseconds.load(std::memory_order_relaxed));
      }
      helped = false;
      bool opened = false;
      do {
        for (int i = 0; i < 32 && !opened; ++i) {
          relax();
          opened = epoch.load(std::memory_order_relaxed) != seen;
        }
      } while (!opened && Clock::now() < until);
      if (opened) continue;
      // Workers sharing a wake bit (those 32 apart) may clear it for each other; a worker's own
      // wait then ends at the next call that wakes the bit, or at its epoch check.
      sleeping.fetch_or(wakeBitOf(worker), std::memory_order_seq_cst);
      if (epoch.load(std::memory_order_seq_cst) == seen && !stopping.load(std::memory_order_seq_cst)) {
        futexWaitFor(epoch, seen, wakeBitOf(worker));
      }
      sleeping.fetch_and(~wakeBitOf(worker), std::memory_order_relaxed);
    }
  }

  Slot* takeSlot() {
    for (Slot& slot : slots) {
      if (!slot.taken.load(std::memory_order_relaxed) && !slot.taken.exchange(true, std::memory_order_acquire)) {
        return &slot;
      }
    }
    return nullptr;
  }
};

WorkPool::WorkPool(std::chrono::nanoseconds spin, Threads threads) : state_(std::make_unique<State>(spin, threads)) {}

WorkPool::~WorkPool() {
  state_->stopping.store(true, std::memory_order_seq_cst);
  state_->epoch.fetch_add(1, std::memory_order_seq_cst);
  futexWake(state_->epoch, std::numeric_limits<int>::max());
  for (std::thread& thread : state_->threads) thread.join();
}

WorkPool& WorkPool::shared() {
  // Never destroyed: workers may be asleep at exit, and nothing orders the end of a static pool
  // against the statics of other libraries whose work might still call it.
  static WorkPool* const pool = new WorkPool(kSpin, Threads::freeCores);
  return *pool;
}

int WorkPool::workers() const { return state_->started.load(std::memory_order_acquire); }

std::chrono::nanoseconds WorkPool::spin() const {
  return std::chrono::nanoseconds(state_->spinNanoseconds.load(std::memory_order_relaxed));
}

void WorkPool::setSpin(std::chrono::nanoseconds spin) {
  state_->spinNanoseconds.store(spin.count(), std::memory_order_relaxed);
}

void WorkPool::runItems(std::size_t items, int team, Work work, const void* context, Afterwards afterwards) {
  if (items == 0) return;
  // Items run on a team of one, on this thread too; restored on the way out.
  struct OneThreadTeam {
    int previous = omp_get_max_threads();
    OneThreadTeam() {
      if (previous != 1) omp_set_num_threads(1);
    }
    ~OneThreadTeam() {
      if (previous != 1) omp_set_num_threads(previous);
    }
  };
  const auto runInline = [&] {
    const OneThreadTeam one;
    const ItemScope scope;
    for (std::size_t item = 0; item < items; ++item) work(context, item);
  };
  const int parts = partsFor(items);
  // A fixed team of 15 beside 7 busy processes on 15 cores took 261 to 274 ms a decode window with
  // all 15 threads on the pool, 57 to 58 ms on the 8 free cores; 8 threads alone took 43 to 49 ms.
  if (state_->callThreads == Threads::freeCores && team > 1 && !insideItem) team = std::min(team, freeCores());
  const int helpers = std::min(parts, std::max(team, 1)) - 1;
  if (helpers == 0 || insideItem) return runInline();
  Slot* const slot = state_->takeSlot();
  if (slot == nullptr) return runInline();
  const struct Release {
    Slot* slot;
    ~Release() { slot->taken.store(false, std::memory_order_release); }
  } release{slot};
  state_->ensureWorkers(helpers);

  const std::uint32_t generation = generationOf(slot->claims.load(std::memory_order_relaxed)) + 1;
  slot->work.store(work, std::memory_order_relaxed);
  slot->context.store(context, std::memory_order_relaxed);
  slot->items.store(items, std::memory_order_relaxed);
  slot->helpers.store(helpers, std::memory_order_relaxed);
  slot->done.store(0, std::memory_order_relaxed);
  slot->failed.store(false, std::memory_order_relaxed);
  slot->failure = nullptr;
  state_->spinAfterLastCall.store(afterwards == Afterwards::spin, std::memory_order_relaxed);
  state_->lastHelpers.store(helpers, std::memory_order_relaxed);
  const std::uint32_t absent = parts == kParts ? 0 : kAllClaimed << parts;
  slot->claims.store(claimWord(generation, absent), std::memory_order_seq_cst);
  state_->epoch.fetch_add(1, std::memory_order_seq_cst);
  std::uint32_t bits = 0;
  for (int worker = 0; worker < std::min(helpers, 32); ++worker) bits |= wakeBitOf(worker);
  if ((state_->sleeping.load(std::memory_order_seq_cst) & bits) != 0) futexWakeFor(state_->epoch, bits);

  std::uint32_t taken = 0;
  {
    const OneThreadTeam one;
    const ItemScope scope;
    taken = slot->claimAndRun(generation, 0, work, context, items, parts);
  }
  // Only parts others claimed are left to wait for; they are running now.
  const auto count = static_cast<std::uint32_t>(parts);
  std::uint32_t finished = slot->done.fetch_add(taken, std::memory_order_seq_cst) + taken;
  const auto until = Clock::now() + spin();
  while (finished != count && Clock::now() < until) {
    for (int i = 0; i < 32 && finished != count; ++i) {
      relax();
      finished = slot->done.load(std::memory_order_acquire);
    }
  }
  while (finished != count) {
    slot->callerAsleep.store(1, std::memory_order_seq_cst);
    finished = slot->done.load(std::memory_order_seq_cst);
    if (finished != count) futexWait(slot->done, finished);
    slot->callerAsleep.store(0, std::memory_order_relaxed);
    finished = slot->done.load(std::memory_order_acquire);
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
}

int workTeam() {
  if (insideItem || omp_in_parallel()) return 1;
  const int chosen = predictionTeam();
  return chosen > 0 ? chosen : std::max(1, omp_get_max_threads());
}

}  // namespace sonmark
