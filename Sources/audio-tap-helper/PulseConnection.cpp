/*
 * Owns the threaded main loop and the one context on it, and turns their callbacks into waits.
 * connect() and await() sleep on the main loop's condition, releasing its lock meanwhile, until
 * stateChanged or an operation's callback signals.
 */
#include "PulseConnection.h"

#include <stdexcept>

namespace sonmark::audiotap {

PulseConnection::PulseConnection() {
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) throw std::runtime_error("Could not create the PulseAudio main loop");
}

// Callbacks go first, so that disconnecting cannot call back into this object. The lock is
// released before the stop, which joins the loop's thread and would deadlock with the lock held.
PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = nullptr;
  }
  if (running_) pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

pa_mainloop_api* PulseConnection::api() const { return pa_threaded_mainloop_get_api(mainloop_); }

int PulseConnection::connect(const char* clientName, const char* server) {
  // A second call never reconnects; it reports how the existing context stands.
  if (context_ != nullptr) return isReady() ? 0 : lastError();
  if (!running_) {
    if (pa_threaded_mainloop_start(mainloop_) < 0) return PA_ERR_INTERNAL;
    running_ = true;
  }
  Lock lock(*this);
  context_ = pa_context_new(api(), clientName);
  if (context_ == nullptr) return PA_ERR_INTERNAL;
  pa_context_set_state_callback(context_, &PulseConnection::stateChanged, this);
  // On failure the context is kept: lastError() reads it and the destructor releases it.
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return lastError();
  for (;;) {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return 0;
    if (!PA_CONTEXT_IS_GOOD(state)) return lastError();
    pa_threaded_mainloop_wait(mainloop_);
  }
}

bool PulseConnection::isReady() {
  if (context_ == nullptr) return false;
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int PulseConnection::lastError() const {
  const int error = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
  // Never PA_OK, so connect() cannot report a failure as 0.
  return error != PA_OK ? error : PA_ERR_UNKNOWN;
}

bool PulseConnection::await(pa_operation* operation) {
  if (operation == nullptr) return false;
  // Every signal wakes this wait, including those meant for others, so the state is checked again
  // each time.
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_threaded_mainloop_wait(mainloop_);
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

void PulseConnection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

void PulseConnection::stateChanged(pa_context*, void* userdata) {
  // A failing connection cancels the pending operations; wake whoever waits on them.
  static_cast<PulseConnection*>(userdata)->signal();
}

PulseConnection::Lock::Lock(PulseConnection& connection) : mainloop_(connection.mainloop_) {
  pa_threaded_mainloop_lock(mainloop_);
}

PulseConnection::Lock::~Lock() { pa_threaded_mainloop_unlock(mainloop_); }

}  // namespace sonmark::audiotap
