#pragma once

#include <pulse/pulseaudio.h>

namespace sonmark::audiotap {

// One connection to the sound server, served by libpulse's threaded main loop. Callbacks run
// on the main loop's thread with its lock held; other threads take the lock with `Lock`.
class PulseConnection {
 public:
  PulseConnection();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Connects to the given server, or else the default one (PULSE_SERVER or the user's),
  // without spawning one, and waits until the connection is ready. Returns 0, or the
  // PulseAudio error code.
  int connect(const char* clientName, const char* server = nullptr);

  bool isReady();
  pa_context* context() const { return context_; }
  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_mainloop_api* api() const;
  // The context's last error, or PA_ERR_UNKNOWN when it has none.
  int lastError() const;

  // Waits, with the lock held, until the operation has finished; false when it was cancelled
  // (the connection failed). Takes over the operation's reference.
  bool await(pa_operation* operation);
  // Wakes a thread in `await`; for the callbacks of awaited operations.
  void signal();

  class Lock {
   public:
    explicit Lock(PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

 private:
  static void stateChanged(pa_context* context, void* userdata);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

}  // namespace sonmark::audiotap
