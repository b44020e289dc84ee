#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

namespace sonmark::audiotap {

class PulseConnection;

// What a playback or recording stream tells about the application behind it.
struct StreamOwner {
  std::uint32_t client = PA_INVALID_INDEX;
  std::optional<std::int32_t> pid;          // "application.process.id"
  std::optional<std::string> applicationID; // "application.id"
  std::optional<std::string> binary;        // "application.process.binary"

  static StreamOwner from(const pa_proplist* properties, std::uint32_t client);
};

// A playback stream (sink input) or a recording stream (source output).
struct AudioStream {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t device = PA_INVALID_INDEX;  // its sink or source
  bool corked = false;
  StreamOwner owner;
};

struct SinkDescription {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
  std::uint32_t monitorSource = PA_INVALID_INDEX;
  std::string monitorSourceName;
};

// Readers of the sound server's introspection. Each turns a failed read into its fallback
// (absent, 0 or an empty list) and leaves the error in the connection. They take the
// connection's lock themselves, so they must not run on its main-loop thread.
namespace AudioHAL {

std::optional<std::string> defaultSinkName(PulseConnection& connection);
std::optional<SinkDescription> sink(PulseConnection& connection, const std::string& name);
std::optional<std::vector<SinkDescription>> sinks(PulseConnection& connection);
std::optional<std::vector<AudioStream>> playbackStreams(PulseConnection& connection);
// Recording streams of real inputs: streams recording a monitor (another program's output,
// such as this helper's own capture) are left out.
std::optional<std::vector<AudioStream>> recordingStreams(PulseConnection& connection);
// The default sink's sample rate; 0 when it cannot be read.
double nominalRate(PulseConnection& connection);

}  // namespace AudioHAL

struct AudioProcess {
  std::int32_t pid = -1;
  std::optional<std::string> bundleID;
  std::string name;
  bool runningInput = false;
  bool runningOutput = false;

  // Every process with a playback or recording stream, recording ones first, each in the
  // server's order. Empty when the server cannot be read.
  static std::vector<AudioProcess> all(PulseConnection& connection);
  // Groups streams into processes: by pid where it is known, otherwise by client.
  static std::vector<AudioProcess> fromStreams(const std::vector<AudioStream>& recording,
                                               const std::vector<AudioStream>& playback);
  // The executable's file name, or the process name, or "".
  static std::string processName(std::int32_t pid);
};

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string repairUTF8(const std::string& text);

}  // namespace sonmark::audiotap
