/*
 * Hands out one shared progress stream at a time and replaces it once it ends. The stream, its
 * producer and the active flag sit in Impl behind one mutex. Ending a stream fires its termination
 * handler, which posts a reset to the thread pool; the reset drops the old session under the mutex
 * and starts the next.
 */
#include "Sonmark/ASR/ProgressEmitter.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "Sonmark/Platform/Concurrency.h"

namespace sonmark {

struct ProgressEmitter::Impl : std::enable_shared_from_this<Impl> {
  std::mutex mutex;
  std::optional<Stream::Continuation> continuation;
  std::optional<Stream> streamStorage;
  bool isActive = false;

  // The caller must hold the mutex. While a stream is stored it is returned as it is, so repeated
  // calls join the same session.
  Stream startSession() {
    if (streamStorage) return *streamStorage;
    auto [stream, producer] = Stream::makeStream();
    streamStorage = stream;
    continuation = producer;
    isActive = true;
    // The reset runs in a task of its own and must not keep the emitter alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    producer.setOnTermination([weak](Stream::Termination) {
      // The reset locks the mutex, so running it inline would deadlock if the stream ended while a
      // caller held that lock.
      ThreadPool::shared().post([weak] {
        if (auto impl = weak.lock()) impl->resetAndPrepareNextSession();
      });
    });
    producer.yield(0.0);
    return stream;
  }

  void resetAndPrepareNextSession() {
    // The old stream is released after the lock: dropping it may run its handler.
    std::optional<Stream> released;
    std::lock_guard lock(mutex);
    continuation.reset();
    released = std::move(streamStorage);
    streamStorage.reset();
    isActive = false;
    startSession();
  }
};

ProgressEmitter::ProgressEmitter() : impl_(std::make_shared<Impl>()) {}

ProgressEmitter::~ProgressEmitter() = default;

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
  std::lock_guard lock(impl_->mutex);
  return impl_->startSession();
}

ProgressEmitter::Stream ProgressEmitter::currentStream() { return ensureSession(); }

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->isActive || !impl_->continuation) return;
  // For example, 1.2 is sent as 1.0 and -0.5 as 0.0.
  impl_->continuation->yield(progress <= 0 ? 0.0 : std::min(progress, 1.0));
}

void ProgressEmitter::finishSession() {
  std::optional<Stream::Continuation> producer;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->isActive) {
      if (!impl_->streamStorage) impl_->startSession();
      return;
    }
    producer = impl_->continuation;
  }
  // Ending the stream runs its termination handler; do that outside the lock.
  if (producer) {
    producer->yield(1.0);
    producer->finish();
  }
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::optional<Stream::Continuation> producer;
  {
    std::lock_guard lock(impl_->mutex);
    producer = impl_->continuation;
  }
  // A failed session ends without the closing 1.0.
  if (producer) producer->finish(std::move(error));
}

}  // namespace sonmark
