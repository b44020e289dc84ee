#pragma once

namespace sonmark {

// While in scope, model predictions made on the calling thread use at most `threads`
// intra-op threads. Stages that run side by side then share the cores instead of each
// claiming all of them.
class ScopedIntraOpThreads {
 public:
  explicit ScopedIntraOpThreads(int threads);
  ~ScopedIntraOpThreads();
  ScopedIntraOpThreads(const ScopedIntraOpThreads&) = delete;
  ScopedIntraOpThreads& operator=(const ScopedIntraOpThreads&) = delete;

 private:
  int previous_;
};

// The machine's cores, the intra-op threads a prediction uses by default.
int availableCores();

}  // namespace sonmark
