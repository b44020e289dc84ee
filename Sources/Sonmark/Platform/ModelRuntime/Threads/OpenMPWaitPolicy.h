#pragma once

#include <cstdint>

// How long the OpenMP threads of libtorch, oneDNN and OpenBLAS spin at a barrier before they
// sleep. libgomp spins 300000 rounds by default, milliseconds on today's cores: on a machine whose
// other processes keep cores busy, a team's threads spin there on the cores its late threads
// need, and a window of an encoder at a fixed team ran many times slower than on one thread.
// libgomp reads GOMP_SPINCOUNT and OMP_WAIT_POLICY once, as it loads, before any code of the
// program runs, and an environment changed later has no effect; so a program sets the count by
// starting itself once more with it, before its libraries initialise:
//
//     SONMARK_OPENMP_WAIT_POLICY_AT_START();  // at namespace scope in one source of the program
//
// A value of either variable in the environment is left as it is, and a process that does not
// load libgomp is left alone. The started program sees the environment it was given: the count is
// taken out again once libgomp has read it, so child processes inherit none of it.
namespace sonmark {

// The spin count programs start with, measured with BM_OpenMPSpinCounts in
// Benchmarks/ModelRuntimeBenchmark (the figures are beside the value in the source).
extern const char* const kOpenMPSpinCount;

// The rounds libgomp spins at a barrier before its threads sleep, as it reads them from
// GOMP_SPINCOUNT (`spinCount`) and OMP_WAIT_POLICY (`waitPolicy`), either null when unset: a count
// with an optional k, M, G or T, or "infinite" (the largest value); without a valid count, 300000
// by default, none for a passive policy and 30 billion for an active one.
std::uint64_t libgompSpinCount(const char* spinCount, const char* waitPolicy);

// The same for this process, from the environment it was started with, the one libgomp read.
std::uint64_t openMPSpinCount();

// Whether libgomp's threads spin longer after a region than the work pool's workers after a call:
// more than 30000 rounds, some 1 ms on today's cores.
bool openMPSpinsLongerThanThePool();

// What the macro below runs, from the program's .preinit_array: before the libraries' own
// initialisation, when neither variable is set and libgomp is loaded, executes the program again
// with GOMP_SPINCOUNT set to kOpenMPSpinCount. Returns when there is nothing to do or the
// execution fails, which leaves libgomp's defaults.
void startWithOpenMPWaitPolicy(int argc, char** argv, char** environment) noexcept;

}  // namespace sonmark

// A .preinit_array entry: glibc runs those before any shared library's constructor (only in
// executables; a shared library cannot have one). A constructor of the program itself would run
// after libgomp's, and a variable set from .preinit_array would not reach libgomp either: glibc's
// own initialisation, which runs between them, takes the environment from the process's start.
#define SONMARK_OPENMP_WAIT_POLICY_AT_START()                                                             \
  [[gnu::used, gnu::section(".preinit_array")]] static void (*const sonmarkOpenMPWaitPolicyAtStart)( \
      int, char**, char**) = &::sonmark::startWithOpenMPWaitPolicy
