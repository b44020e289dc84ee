#pragma once

#include <string>
#include <vector>

namespace sonmark {

// While in scope, model predictions made on the calling thread use at most `threads`
// intra-op threads. Stages that run side by side then share the cores instead of each
// claiming all of them.
// With `exact`, they use exactly `threads`, whatever the load (for measurements).
class ScopedIntraOpThreads {
 public:
  explicit ScopedIntraOpThreads(int threads, bool exact = false);
  ~ScopedIntraOpThreads();
  ScopedIntraOpThreads(const ScopedIntraOpThreads&) = delete;
  ScopedIntraOpThreads& operator=(const ScopedIntraOpThreads&) = delete;

 private:
  int previous_;
  bool previousExact_;
  bool previousScoped_;
};

// The cores this process may run on (its CPU affinity).
int availableCores();

// The intra-op threads a prediction uses by default: the physical cores among the CPUs this
// process may run on, the SMT siblings of one core counting once, as Linux's topology files
// tell them (every CPU counting where they cannot be read).
int defaultIntraOpThreads();

// The physical cores among `cpus` by the topology files under `cpuFolder` (the folder of
// "cpu0", "cpu1" ...): CPUs whose core lists the same siblings count once; a CPU whose
// files cannot be read counts alone.
int physicalCoresOf(const std::vector<int>& cpus, const std::string& cpuFolder = "/sys/devices/system/cpu");

// The environment variable that fixes the intra-op threads of every prediction (a positive
// count), in place of the load-following default below.
inline constexpr const char* kIntraOpThreadsVariable = "SONMARK_INTRA_OP_THREADS";

// The fixed count from the environment, or 0 when unset or not a positive count.
int fixedIntraOpThreads();

// The calling thread's budget: the count a scope above set, else the fixed count from the
// environment, else a count set through libtorch or OMP_NUM_THREADS, else the default above.
int intraOpThreadBudget();

// The intra-op threads a prediction made now on this thread uses: the thread's budget (the
// default unless a scope above sets another), less the cores other processes kept busy over the last
// moments, and at least one. OpenMP teams wait at every barrier for their slowest thread, so a
// team larger than the free cores runs many times slower than one thread; a team that fits
// keeps near its full speed. With the variable above set, the budget is used as it is.
int predictionThreads();

// The cores this process may run on less those other processes kept busy over the last moments,
// at least one: the team predictionThreads() takes where the budget allows.
int freeCores();

// The cores other processes keep busy, from the cores' worth of time they (`others`) and the
// whole machine (`machine`) used over an interval, of the `cores` this process may run on, and
// the threads `runnable` on the machine at its end (-1 when unknown). Time used is rounded,
// except where the machine had no idle time left and more threads wanted to run than it has
// cores: there our own team may have starved the others of cores they wanted, so a fraction of
// a core counts as a whole one. A team one core too large runs many times slower; one core too
// small loses only that core's share.
int busyCoresElsewhere(double others, double machine, int runnable, int cores);

// Whether the calling thread's team is fixed, by the variable above or an exact scope, rather than
// sized by the default and the load.
bool intraOpTeamIsFixed();

// Sets predictionThreads() for the calling thread while in scope: as the team of the runtime's
// own parallel work (predictionTeam()), and as OpenMP's team, the one libtorch, oneDNN's
// primitives and OpenBLAS run on, as far as the free cores allow. A fixed team can be larger
// than those: the runtime's own work then runs on its work pool, where a thread the kernel has
// not run holds up nothing, but OpenMP's regions wait for their slowest thread at every
// barrier, and OpenBLAS's products also spin-wait between their threads, whatever libgomp's
// spin count.
class ScopedPredictionThreads {
 public:
  ScopedPredictionThreads();
  ~ScopedPredictionThreads();
  ScopedPredictionThreads(const ScopedPredictionThreads&) = delete;
  ScopedPredictionThreads& operator=(const ScopedPredictionThreads&) = delete;

 private:
  int previous_;
  int previousTeam_;
  int openMP_;
};

// The team a ScopedPredictionThreads in force on this thread chose, or 0 outside one.
int predictionTeam();

}  // namespace sonmark
