#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Support/TestEnvironment.h"

namespace sonmark::testing {

// A private PulseAudio server for one test: its own runtime folder and socket, a 48 kHz null
// sink "test_sink" and a null source "test_source" (a microphone stand-in). Stopped by its pid.
class PulseDaemon {
 public:
  PulseDaemon();
  ~PulseDaemon();

  // "unix:<socket>", for PULSE_SERVER and libpulse's server arguments.
  const std::string& server() const { return server_; }
  // What a client of this server needs in its environment.
  Environment clientEnvironment() const;
  const std::filesystem::path& folder() const { return folder_.path(); }
  // Runs pactl against this server; true when it succeeded.
  bool pactl(const std::vector<std::string>& arguments) const;
  std::string log() const;

 private:
  TemporaryDirectory folder_;
  std::string server_;
  std::unique_ptr<ChildProcess> process_;
};

// Whether the PulseAudio server program is installed.
bool pulseAudioInstalled();

}  // namespace sonmark::testing
