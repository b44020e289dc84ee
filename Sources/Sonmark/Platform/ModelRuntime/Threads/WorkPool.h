#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace sonmark {

// Threads of our own for the parallel regions the runtime writes itself: one-row products and the
// LSTM cell, unless libgomp's threads spin long and their team fits the free cores, and the tiles
// of oneDNN products whose team is larger than the free cores. An OpenMP region ends only when
// every thread of its team has arrived, so on a busy machine one thread the kernel has not run
// holds up the rest, which spin on the cores it needs. Here the items of a call, cut into at most
// 32 parts of consecutive items, are claimed part by part from one shared word; the calling
// thread claims parts too, and the call returns as soon as every claimed part is done: a worker
// that has not started by then claims nothing and holds up nothing. Each thread claims its own
// part first (the caller the first, worker w part w + 1), so that call after call a worker runs
// the same share of a product, on weights still in its caches, as a fixed team does; then
// whatever is left. Workers that find no work spin briefly, then sleep; after a call whose caller
// turns to other parallel work next, they sleep at once.
//
// Calls from several threads at once run side by side on the same workers; a call made from
// inside an item runs inline, on its thread alone.
class WorkPool {
 public:
  // How many threads a call takes: as many as its team, or no more than the cores other
  // processes leave free. A worker the kernel takes off its core in the middle of a part holds up
  // the call as an OpenMP thread holds up its region; the call keeps its items either way, so its
  // parts and its results stay those of the whole team.
  enum class Threads { team, freeCores };

  // Workers spin `spin` for work before they sleep; the caller waits as long for the items
  // others claimed before it sleeps.
  explicit WorkPool(std::chrono::nanoseconds spin = kSpin, Threads threads = Threads::team);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The pool the runtime's regions share, on the free cores.
  static WorkPool& shared();

  // What the workers do once a call's items are all taken. A caller that goes on to OpenMP
  // regions (libtorch's, between an encoder's products) asks them to sleep: spinning, they
  // would hold the cores those regions' threads need, and each region waits for its last thread.
  enum class Afterwards { spin, sleep };

  // Runs body(item) once for every item in [0, items) on at most `team` threads (and at most 32;
  // fewer where the pool keeps to the free cores), the calling thread among them, and returns
  // when all are done. The first exception an item throws is rethrown here once the items claimed
  // have finished; items not yet begun by then are skipped. Items run with an OpenMP team of one,
  // so that libraries they call do not start teams of their own.
  template <typename Body>
  void run(std::size_t items, int team, const Body& body, Afterwards afterwards = Afterwards::spin) {
    runItems(
        items, team, [](const void* context, std::size_t item) { (*static_cast<const Body*>(context))(item); }, &body,
        afterwards);
  }

  // The workers started so far.
  int workers() const;

  std::chrono::nanoseconds spin() const;
  void setSpin(std::chrono::nanoseconds spin);

  static const std::chrono::nanoseconds kSpin;

  // An item's work, on the context the call was given.
  using Work = void (*)(const void* context, std::size_t item);

 private:
  void runItems(std::size_t items, int team, Work work, const void* context, Afterwards afterwards);

  struct State;
  std::unique_ptr<State> state_;
};

// The team a region started now on this thread may use: the prediction's team
// (ScopedPredictionThreads), else the OpenMP team size that the thread budget (IntraOpThreads)
// sets for the thread, or 1 inside an OpenMP region or an item of a pool.
int workTeam();

// Runs body(item) for every item in [0, items) on the shared pool at workTeam().
template <typename Body>
void parallelFor(std::size_t items, const Body& body) {
  WorkPool::shared().run(items, workTeam(), body);
}

}  // namespace sonmark
