/*
 * Turns the sound server's asynchronous introspection into blocking calls with plain results, and
 * groups the streams it finds into processes. A read takes the connection's lock, starts an
 * operation and waits in await(), while a callback on the main loop's thread fills a reader on the
 * caller's stack. The describe overloads copy what is needed out of libpulse's structures, which
 * are valid only during the callback. The process list joins the recording and playback reads and
 * takes its names from /proc.
 */
#include "AudioHAL.h"

#include <unistd.h>

#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "PulseConnection.h"

namespace sonmark::audiotap {

namespace {

// An empty value counts as missing, so a later stream of the same process can still supply it in
// fromStreams.
std::optional<std::string> property(const pa_proplist* properties, const char* key) {
  if (properties == nullptr) return std::nullopt;
  const char* value = pa_proplist_gets(properties, key);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Null names become empty strings; SystemTap::start treats an empty monitor name as a sink without
// a monitor.
SinkDescription describe(const pa_sink_info& info) {
  SinkDescription sink;
  sink.index = info.index;
  sink.name = info.name != nullptr ? info.name : "";
  sink.sampleSpec = info.sample_spec;
  sink.channelMap = info.channel_map;
  sink.monitorSource = info.monitor_source;
  sink.monitorSourceName = info.monitor_source_name != nullptr ? info.monitor_source_name : "";
  return sink;
}

AudioStream describe(const pa_sink_input_info& info) {
  return {info.index, info.sink, info.corked != 0, StreamOwner::from(info.proplist, info.client)};
}

// Here the device is a source index, not a sink index; recordingStreams compares it with the
// source list.
AudioStream describe(const pa_source_output_info& info) {
  return {info.index, info.source, info.corked != 0, StreamOwner::from(info.proplist, info.client)};
}

// Gives the source's index and whether it is a sink's monitor; a real input has PA_INVALID_INDEX
// as its monitored sink.
std::pair<std::uint32_t, bool> describe(const pa_source_info& info) {
  return {info.index, info.monitor_of_sink != PA_INVALID_INDEX};
}

// Collects the entries of an introspection list; `failed` is set when the server reports an error.
template <class Info>
struct ListReader {
  using Item = decltype(describe(std::declval<const Info&>()));
  PulseConnection* connection;
  std::vector<Item> items;
  bool failed = false;

  // libpulse calls this once per entry with eol 0, then a last time with eol positive at the end
  // or negative on an error. Only that last call wakes the waiting thread.
  static void callback(pa_context*, const Info* info, int eol, void* userdata) {
    auto* self = static_cast<ListReader*>(userdata);
    if (eol < 0) self->failed = true;
    if (eol != 0 || info == nullptr) {
      self->connection->signal();
      return;
    }
    self->items.push_back(describe(*info));
  }
};

// The reader can live on the stack because await() returns only after the operation is done or
// cancelled. Holding the lock from before the start keeps the callback out until the wait releases
// it.
template <class Info, class Start>
auto readList(PulseConnection& connection, Start start)
    -> std::optional<std::vector<typename ListReader<Info>::Item>> {
  ListReader<Info> reader{&connection, {}, false};
  PulseConnection::Lock lock(connection);
  if (connection.context() == nullptr) return std::nullopt;
  // A null operation, when the request could not even be sent, also comes back from await() as
  // false. A completed operation may still have carried a server error, hence the second test.
  if (!connection.await(start(connection.context(), &ListReader<Info>::callback, &reader)) ||
      reader.failed) {
    return std::nullopt;
  }
  // A member is not moved implicitly on return, so without std::move the whole list would be
  // copied.
  return std::move(reader.items);
}

// Server information arrives in a single call without an end marker, so the callback signals at
// once, even for a null info.
struct ServerReader {
  PulseConnection* connection;
  std::optional<std::string> defaultSink;
  static void callback(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<ServerReader*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0') {
      self->defaultSink = info->default_sink_name;
    }
    self->connection->signal();
  }
};

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The pid stays unset unless the whole text is a number that fits: "123abc" stops at 3 of 6
// characters and is refused, and an overflow in stol throws and is swallowed. Zero and negative
// values pass here; fromStreams sorts them out.
StreamOwner StreamOwner::from(const pa_proplist* properties, std::uint32_t client) {
  StreamOwner owner;
  owner.client = client;
  if (const auto text = property(properties, PA_PROP_APPLICATION_PROCESS_ID)) {
    try {
      std::size_t used = 0;
      const long value = std::stol(*text, &used);
      // A long has 64 bits on 64-bit Linux, so the cast below needs this range check.
      if (used == text->size() && value >= std::numeric_limits<std::int32_t>::min() &&
          value <= std::numeric_limits<std::int32_t>::max()) {
        owner.pid = static_cast<std::int32_t>(value);
      }
    } catch (const std::exception&) {
    }
  }
  owner.applicationID = property(properties, PA_PROP_APPLICATION_ID);
  owner.binary = property(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
  return owner;
}

namespace AudioHAL {

// A failed read and a server without a default sink both give nullopt; only the context's error
// tells them apart.
std::optional<std::string> defaultSinkName(PulseConnection& connection) {
  ServerReader reader{&connection, std::nullopt};
  PulseConnection::Lock lock(connection);
  if (connection.context() == nullptr) return std::nullopt;
  if (!connection.await(pa_context_get_server_info(connection.context(), &ServerReader::callback,
                                                   &reader))) {
    return std::nullopt;
  }
  return reader.defaultSink;
}

// An unknown name is reported as a server error through eol, so it gives nullopt like a failed
// read.
std::optional<SinkDescription> sink(PulseConnection& connection, const std::string& name) {
  auto found = readList<pa_sink_info>(
      connection, [&](pa_context* context, pa_sink_info_cb_t callback, void* userdata) {
        return pa_context_get_sink_info_by_name(context, name.c_str(), callback, userdata);
      });
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

std::optional<std::vector<SinkDescription>> sinks(PulseConnection& connection) {
  return readList<pa_sink_info>(connection, pa_context_get_sink_info_list);
}

std::optional<std::vector<AudioStream>> playbackStreams(PulseConnection& connection) {
  return readList<pa_sink_input_info>(connection, pa_context_get_sink_input_info_list);
}

// With source 1 a monitor and source 2 a microphone, streams on 1 are dropped and those on 2 stay.
// A source that appears between the two reads is not in the set, so its streams are kept.
std::optional<std::vector<AudioStream>> recordingStreams(PulseConnection& connection) {
  const auto sources = readList<pa_source_info>(connection, pa_context_get_source_info_list);
  if (!sources) return std::nullopt;
  auto outputs = readList<pa_source_output_info>(connection, pa_context_get_source_output_info_list);
  if (!outputs) return std::nullopt;
  std::set<std::uint32_t> monitors;
  for (const auto& [index, isMonitor] : *sources) {
    if (isMonitor) monitors.insert(index);
  }
  std::erase_if(*outputs, [&](const AudioStream& stream) { return monitors.contains(stream.device); });
  return outputs;
}

double nominalRate(PulseConnection& connection) {
  const auto name = defaultSinkName(connection);
  if (!name) return 0;
  const auto description = sink(connection, *name);
  return description ? static_cast<double>(description->sampleSpec.rate) : 0;
}

}  // namespace AudioHAL

std::vector<AudioProcess> AudioProcess::all(PulseConnection& connection) {
  const auto recording = AudioHAL::recordingStreams(connection);
  const auto playback = AudioHAL::playbackStreams(connection);
  // One failed list empties the result, so no process is shown with only half of its state.
  if (!recording || !playback) return {};
  return fromStreams(*recording, *playback);
}

std::vector<AudioProcess> AudioProcess::fromStreams(const std::vector<AudioStream>& recording,
                                                    const std::vector<AudioStream>& playback) {
  std::vector<AudioProcess> processes;
  // A pid identifies a process; without one, the client connection is the best stand-in.
  std::map<std::pair<bool, std::int64_t>, std::size_t> positions;
  // The key's flag keeps pid 7 and client 7 apart. The map stores positions rather than pointers,
  // since push_back may move the processes.
  auto add = [&](const AudioStream& stream, bool input) {
    const auto& owner = stream.owner;
    const bool byPid = owner.pid && *owner.pid > 0;
    // Both arms convert to unsigned 32 bits, which a positive pid survives unchanged.
    const std::pair<bool, std::int64_t> key{byPid, byPid ? *owner.pid : owner.client};
    auto [found, inserted] = positions.try_emplace(key, processes.size());
    // The first stream of a process settles its pid and name; later ones can only add a missing
    // bundleID and set the running flags.
    if (inserted) {
      AudioProcess process;
      process.pid = owner.pid.value_or(-1);
      process.bundleID = owner.applicationID;
      process.name = processName(process.pid);
      // The stream's own word for its binary, where /proc cannot tell (another pid namespace).
      if (process.name.empty() && process.pid > 0 && owner.binary) process.name = repairUTF8(*owner.binary);
      processes.push_back(std::move(process));
    }
    auto& process = processes[found->second];
    if (!process.bundleID) process.bundleID = owner.applicationID;
    // One uncorked stream is enough: a paused and a playing stream together leave runningOutput
    // true.
    const bool running = !stream.corked;
    (input ? process.runningInput : process.runningOutput) |= running;
  };
  for (const auto& stream : recording) add(stream, true);
  for (const auto& stream : playback) add(stream, false);
  return processes;
}

std::string AudioProcess::processName(std::int32_t pid) {
  if (pid <= 0) return "";
  const std::string folder = "/proc/" + std::to_string(pid);
  char buffer[1024] = {};
  // readlink does not terminate the text, so its returned length bounds the string. If the link
  // cannot be read, the name comes from comm instead.
  const ssize_t length = ::readlink((folder + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (length > 0) return repairUTF8(lastComponent(std::string(buffer, static_cast<std::size_t>(length))));
  std::ifstream comm(folder + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return repairUTF8(name);
  return "";
}

// Decodes one sequence at a time and, on a bad one, replaces a single byte and resumes at the
// next. E2 82 41 gives two replacements and "A": E2 lacks its third byte, 82 cannot lead, and 41
// is plain ASCII.
std::string repairUTF8(const std::string& text) {
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string result;
  result.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      result.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, minimum = 0x10000;
    }
    // A length of 0 means the byte cannot start a sequence. The size test keeps the loop below
    // inside the text when a sequence is cut off at the end.
    bool valid = length > 0 && i + length <= size;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3 A9
    // gives 3, then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t code = valid ? lead & (0x7F >> length) : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and
    // surrogates (ED A0 80 decodes to D800).
    valid = valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (valid) {
      result.append(text, i, length);
      i += length;
    } else {
      result += replacement;
      ++i;
    }
  }
  return result;
}

}  // namespace sonmark::audiotap
