#pragma once

#include <exception>
#include <memory>

#include "Sonmark/Platform/AsyncStream.h"

namespace sonmark {

// Owns the progress stream of long transcriptions. Each session's stream starts with 0.0 and
// ends with 1.0 (or the transcription's error); as soon as one ends, the next one is prepared.
class ProgressEmitter {
 public:
  using Stream = AsyncStream<double>;

  ProgressEmitter();
  ~ProgressEmitter();
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // The current stream, started first if there is none.
  Stream ensureSession();
  Stream currentStream();
  // Clamped to [0, 1]; ignored without an active session.
  void report(double progress);
  void finishSession();
  void failSession(std::exception_ptr error);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sonmark
