/*
 * Records each chosen playback stream through its sink's monitor, mixes the recordings to mono and
 * passes the blocks to the sample handler. Audio goes from readFrom through the mixer's append and
 * take to deliver, which queues it for ioQueue_'s thread. start() captures the streams already
 * there, and server events then add, pause, move and drop them or remake all of them in a new
 * format. The captures, the mixer and the format are shared under the connection's lock, which
 * callbacks already hold and start() and stop() take.
 */
#include "SystemTap.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>

#include "PulseConnection.h"

namespace sonmark::audiotap {

namespace {

constexpr const char* tapName = "Relaywise call audio";
// How long one stream may hold the mix back for another that delivers nothing.
constexpr double maxLagSeconds = 0.1;
// How much audio the server gathers before handing a capture block over.
constexpr double blockSeconds = 0.01;

// In samples: 4800 at 48000 Hz.
std::size_t maxLagFor(double rate) { return static_cast<std::size_t>(rate * maxLagSeconds); }

}  // namespace

// The parameter is moved from first, so the description reads the member stage_, which must
// therefore be declared before description_.
SystemTapFailure::SystemTapFailure(std::string stage, std::int32_t status)
    : stage_(std::move(stage)),
      status_(status),
      description_(stage_ + " failed (OSStatus " + std::to_string(status) + ")") {}

bool isSupportedFormat(double sampleRate, std::uint32_t channels) {
  return sampleRate >= 8000 && sampleRate <= 384000 && channels >= 1 && channels <= 64;
}

// Averages the channels, so the result stays within their range: 0.5 and 1.0 give 0.75. An
// incomplete last frame is left out: 20 bytes of stereo hold 2 frames of 8 bytes.
std::vector<float> mixToMono(const float* samples, std::size_t byteSize, std::uint32_t channels) {
  if (samples == nullptr || channels == 0) return {};
  const std::size_t frames = byteSize / (channels * sizeof(float));
  std::vector<float> mono(frames);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = samples + i * channels;
    float sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c) sum += frame[c];
    mono[i] = sum / divisor;
  }
  return mono;
}

// MARK: - StreamMixer

void StreamMixer::addStream(std::uint32_t key) {
  // A key removed with samples still pending is revived and keeps them, as when a stream moves to
  // another sink and is captured again. Its old paused flag stays too, so ensureCapture sets it
  // right after.
  auto& stream = streams_[key];
  stream.removed = false;
}

// A stream with samples left is only marked; it no longer holds the mix back, and mix() erases it
// once they are used up.
void StreamMixer::removeStream(std::uint32_t key) {
  const auto found = streams_.find(key);
  if (found == streams_.end()) return;
  found->second.removed = true;
  if (found->second.size() == 0) streams_.erase(found);
}

void StreamMixer::setPaused(std::uint32_t key, bool paused) {
  if (const auto found = streams_.find(key); found != streams_.end()) found->second.paused = paused;
}

void StreamMixer::append(std::uint32_t key, const std::vector<float>& samples) {
  const auto found = streams_.find(key);
  if (found == streams_.end()) return;
  auto& pending = found->second.pending;
  pending.insert(pending.end(), samples.begin(), samples.end());
}

// Gives out only what every running stream has delivered: with 480, 480 and 200 samples pending,
// 200 are mixed and the rest wait. Paused and removed streams add what they have but do not limit
// the count.
std::vector<float> StreamMixer::take() {
  std::size_t count = std::numeric_limits<std::size_t>::max();
  std::size_t largest = 0;
  bool anyRunning = false;
  for (const auto& [key, stream] : streams_) {
    largest = std::max(largest, stream.size());
    if (!stream.paused && !stream.removed) {
      anyRunning = true;
      count = std::min(count, stream.size());
    }
  }
  // Once one stream has maxLag_ samples waiting, everything goes out and the late streams count as
  // silence. With no running stream, this also replaces the initial maximum, which would otherwise
  // be used as the block's size.
  if (!anyRunning || largest >= maxLag_) count = largest;
  return mix(count);
}

// Empties all streams without waiting for the slower ones, for when the capture ends or its format
// changes.
std::vector<float> StreamMixer::drain() {
  std::size_t largest = 0;
  for (const auto& [key, stream] : streams_) largest = std::max(largest, stream.size());
  return mix(largest);
}

// Adds up to count samples from each stream; a shorter one leaves the rest of the block as it is,
// which amounts to silence.
std::vector<float> StreamMixer::mix(std::size_t count) {
  if (count == 0) return {};
  std::vector<float> out(count, 0.0f);
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& stream = it->second;
    const std::size_t n = std::min(count, stream.size());
    const float* source = stream.pending.data() + stream.offset;
    for (std::size_t i = 0; i < n; ++i) out[i] += source[i];
    stream.offset += n;
    // Used samples are skipped by offset and erased only when they are more than half of the
    // buffer, which saves moving the remainder for every block. Of 1000 samples, 400 used stay in
    // place; at 600 used they are erased and 400 remain.
    if (stream.offset == stream.pending.size()) {
      stream.pending.clear();
      stream.offset = 0;
    } else if (stream.offset * 2 > stream.pending.size()) {
      stream.pending.erase(stream.pending.begin(), stream.pending.begin() + static_cast<std::ptrdiff_t>(stream.offset));
      stream.offset = 0;
    }
    if (stream.removed && stream.size() == 0) {
      // erase returns the next element; advancing the erased iterator would be invalid.
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// MARK: - SystemTap

struct SystemTap::Capture {
  // Lets the C callbacks, which receive only the Capture, reach the tap. Each Capture sits on the
  // heap, so its address holds while the map changes.
  SystemTap* tap = nullptr;
  std::uint32_t input = PA_INVALID_INDEX;
  // The sink at the time of capture; a different one in a later event means that the stream has
  // moved.
  std::uint32_t sink = PA_INVALID_INDEX;
  // Kept so that applyRate can remake the recording without asking the server again.
  std::uint32_t monitorSource = PA_INVALID_INDEX;
  bool paused = false;
  // A reference owned by the capture and released in dropCapture.
  pa_stream* stream = nullptr;
};

// A playback stream waiting for its sink's monitor to be looked up.
struct SystemTap::PendingCapture {
  SystemTap* tap;
  // A copy, because libpulse's structure is gone by the time the sink's answer arrives.
  AudioStream stream;
};

namespace {

AudioStream playbackStream(const pa_sink_input_info& info) {
  return {info.index, info.sink, info.corked != 0, StreamOwner::from(info.proplist, info.client)};
}

}  // namespace

SystemTap::SystemTap(std::vector<std::string> narrowToBundleIDs, RateHandler onRateChange,
                     SampleHandler onSamples)
    : onSamples_(std::move(onSamples)),
      onRateChange_(std::move(onRateChange)),
      narrowToBundleIDs_(std::move(narrowToBundleIDs)) {}

SystemTap::~SystemTap() { stop(); }

// With a list, only an exact match of the application id or the binary name counts, and the pids
// are not looked at. Without one, everything is captured except this process and its parent; a
// stream that states no pid is captured too.
bool SystemTap::shouldCapture(const StreamOwner& owner, const std::vector<std::string>& narrowToBundleIDs,
                              std::int32_t ownPid, std::int32_t parentPid) {
  if (!narrowToBundleIDs.empty()) {
    auto listed = [&](const std::optional<std::string>& id) {
      return id && std::find(narrowToBundleIDs.begin(), narrowToBundleIDs.end(), *id) != narrowToBundleIDs.end();
    };
    return listed(owner.applicationID) || listed(owner.binary);
  }
  return !(owner.pid && (*owner.pid == ownPid || *owner.pid == parentPid));
}

// Cleans up before throwing, so start() can be tried again. Callers work out the status
// beforehand, because stop() discards the connection that holds the error.
void SystemTap::fail(const char* stage, std::int32_t status) {
  stop();
  throw SystemTapFailure(stage, status);
}

// The stages keep the words of a process tap; on the sound server they are:
//   create_tap          connecting to the server
//   read_format         reading the default sink (the capture takes its rate and channels)
//   unsupported_format  a default sink outside 8000-384000 Hz or 1-64 channels
//   read_tap_uid        the default sink has no monitor to record from (status -1)
//   create_aggregate    subscribing to playback-stream, sink and server events
//   create_io_proc      listing the playback streams, or creating a recording for one
//   start_io            connecting a recording to its playback stream
// Statuses are PulseAudio error codes.
void SystemTap::start() {
  if (started_) return;
  narrowed_ = !narrowToBundleIDs_.empty();
  ownPid_ = static_cast<std::int32_t>(::getpid());
  parentPid_ = static_cast<std::int32_t>(::getppid());

  connection_ = std::make_unique<PulseConnection>();
  // Nothing after a fail() runs, since it always throws; the later steps rely on that when they
  // read the optionals.
  if (const int error = connection_->connect("audio-tap-helper")) fail("create_tap", error);
  // A server without a default sink answers without an error of its own.
  auto errorOr = [this](int fallback) {
    PulseConnection::Lock lock(*connection_);
    const int error = pa_context_errno(connection_->context());
    return error != PA_OK ? error : fallback;
  };

  const auto sinkName = AudioHAL::defaultSinkName(*connection_);
  if (!sinkName) fail("read_format", errorOr(PA_ERR_NOENTITY));
  const auto sink = AudioHAL::sink(*connection_, *sinkName);
  if (!sink) fail("read_format", errorOr(PA_ERR_NOENTITY));
  if (!isSupportedFormat(sink->sampleSpec.rate, sink->sampleSpec.channels)) {
    fail("unsupported_format", linearPCMFormatID);
  }
  format_ = {static_cast<double>(sink->sampleSpec.rate), sink->sampleSpec.channels, sink->channelMap};
  if (sink->monitorSource == PA_INVALID_INDEX || sink->monitorSourceName.empty()) fail("read_tap_uid", -1);

  // Seeded before events can change it.
  sampleRate_.set(format_.sampleRate);
  mixer_.setMaxLag(maxLagFor(format_.sampleRate));

  // Subscribing comes before listing, so a stream that starts in between is announced by an event.
  // One that shows up both ways is harmless: ensureCapture finds the existing capture and only
  // updates its pause state.
  bool subscribed = false;
  {
    PulseConnection::Lock lock(*connection_);
    pa_context_set_subscribe_callback(connection_->context(), &SystemTap::subscriptionEvent, this);
    struct Result {
      PulseConnection* connection;
      bool* success;
    } result{connection_.get(), &subscribed};
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    auto done = [](pa_context*, int success, void* userdata) {
      auto* result = static_cast<Result*>(userdata);
      *result->success = success != 0;
      result->connection->signal();
    };
    // The result sits on this stack frame, so the wait must finish before the block ends. If the
    // wait fails, subscribed simply stays false.
    connection_->await(pa_context_subscribe(connection_->context(), mask, done, &result));
  }
  if (!subscribed) fail("create_aggregate", errorOr(PA_ERR_UNKNOWN));

  const auto sinks = AudioHAL::sinks(*connection_);
  // Skipped when the sinks could not be read, so errorOr still finds that first error.
  const auto inputs = sinks ? AudioHAL::playbackStreams(*connection_) : std::nullopt;
  if (!sinks || !inputs) fail("create_io_proc", errorOr(PA_ERR_UNKNOWN));
  // Kept until the lock is released: fail() destroys the connection, and a Lock still in scope
  // would then unlock a freed main loop.
  std::pair<const char*, int> failure{nullptr, 0};
  {
    PulseConnection::Lock lock(*connection_);
    for (const auto& input : *inputs) {
      if (!shouldCapture(input.owner, narrowToBundleIDs_, ownPid_, parentPid_)) continue;
      const auto found = std::find_if(sinks->begin(), sinks->end(),
                                      [&](const SinkDescription& s) { return s.index == input.device; });
      // A stream on a sink newer than the list came after the subscription; its event handles it.
      if (found == sinks->end()) continue;
      if (const int error = ensureCapture(input, found->monitorSource)) {
        // The sign tells the stage: positive for creating the recording, negative for connecting
        // it.
        failure = {error > 0 ? "create_io_proc" : "start_io", std::abs(error)};
        break;
      }
    }
  }
  if (failure.first != nullptr) fail(failure.first, failure.second);
  started_ = true;
}

// Must not be called from the sample handler, which runs on the queue that sync() waits for, nor
// from the rate handler, which runs on the main loop's thread that the connection's destructor
// joins. Without a connection there is nothing to undo, so repeated calls do no harm.
void SystemTap::stop() {
  if (connection_) {
    {
      PulseConnection::Lock lock(*connection_);
      // Makes callbacks that still arrive return early, since the lock is given up before the
      // connection is gone.
      stopping_ = true;
      if (connection_->context() != nullptr) {
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
      }
      // The keys are copied because dropCapture erases from captures_.
      std::vector<std::uint32_t> inputs;
      for (const auto& [input, capture] : captures_) inputs.push_back(input);
      for (const auto input : inputs) dropCapture(input);
      deliver(mixer_.drain());
    }
    // A block already handed over is written before anything goes away.
    ioQueue_.sync();
    // Ends the main loop's thread first; until then a sink lookup may still use its entry in
    // pending_.
    connection_.reset();
    pending_.clear();
    stopping_ = false;
  }
  started_ = false;
}

// Brings the capture of one stream in line with its state; the lock must be held. Returns 0 when
// done or when there is nothing to do, a positive error code if the recording could not be
// created, and a negated one if it could not be connected.
int SystemTap::ensureCapture(const AudioStream& stream, std::uint32_t monitorSource) {
  if (stopping_) return 0;
  if (const auto found = captures_.find(stream.index); found != captures_.end()) {
    if (found->second->sink == stream.device) {
      found->second->paused = stream.corked;
      mixer_.setPaused(stream.index, stream.corked);
      return 0;
    }
    // Moved to another sink: the server ends recordings tied to the old one.
    dropCapture(stream.index);
  }
  // A sink without a monitor cannot be recorded; its stream is passed over without an error.
  if (monitorSource == PA_INVALID_INDEX) return 0;

  // Every recording uses the default sink's format, whichever sink its stream plays on; the server
  // converts, so the mixer can add sample by sample.
  pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sampleRate),
                      static_cast<std::uint8_t>(format_.channels)};
  pa_context* context = connection_->context();
  pa_stream* recording = pa_stream_new(context, tapName, &sampleSpec, &format_.channelMap);
  if (recording == nullptr) return pa_context_errno(context) != PA_OK ? pa_context_errno(context) : PA_ERR_UNKNOWN;

  auto capture = std::make_unique<Capture>();
  capture->tap = this;
  capture->input = stream.index;
  capture->sink = stream.device;
  capture->monitorSource = monitorSource;
  capture->paused = stream.corked;
  capture->stream = recording;

  // In bytes: at 48000 Hz stereo, 480 frames of 8 bytes make 3840.
  auto fragment = static_cast<std::uint32_t>(format_.sampleRate * blockSeconds) * static_cast<std::uint32_t>(
                      pa_frame_size(&sampleSpec));
  pa_buffer_attr attributes{};
  // The maximum value leaves the choice to the server; the three fields set last matter only for
  // playback.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = fragment;
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);

  pa_stream_set_read_callback(
      recording, [](pa_stream*, std::size_t, void* userdata) {
        auto* capture = static_cast<Capture*>(userdata);
        capture->tap->readFrom(*capture);
      },
      capture.get());
  pa_stream_set_state_callback(
      recording, [](pa_stream* s, void* userdata) {
        const auto state = pa_stream_get_state(s);
        // The playback stream ended or moved: its recording goes with it.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
          auto* capture = static_cast<Capture*>(userdata);
          // The capture is destroyed in this call, so it must not be touched afterwards.
          capture->tap->dropCapture(capture->input);
        }
      },
      capture.get());

  // The server accepts a source's index, written as a decimal number, in place of its name.
  const std::string device = std::to_string(monitorSource);
  // Narrows the recording from the whole sink to this one playback stream, and has to be set
  // before connecting.
  if (pa_stream_set_monitor_stream(recording, stream.index) < 0 ||
      pa_stream_connect_record(recording, device.c_str(), &attributes,
                               static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
    const int error = pa_context_errno(context) != PA_OK ? pa_context_errno(context) : PA_ERR_UNKNOWN;
    // The callbacks point at the capture, which is freed on return.
    pa_stream_set_read_callback(recording, nullptr, nullptr);
    pa_stream_set_state_callback(recording, nullptr, nullptr);
    pa_stream_unref(recording);
    return -error;
  }
  // The mixer and the map learn of the stream only after it has connected, so a failure leaves
  // nothing to undo.
  mixer_.addStream(stream.index);
  mixer_.setPaused(stream.index, stream.corked);
  captures_[stream.index] = std::move(capture);
  return 0;
}

// Unknown streams are ignored, since removal events also arrive for streams that were never
// captured. It changes captures_, so a caller must not be iterating over that map.
void SystemTap::dropCapture(std::uint32_t input) {
  const auto found = captures_.find(input);
  if (found == captures_.end()) return;
  pa_stream* recording = found->second->stream;
  // Cleared before disconnecting, so the state change does not lead back into this function.
  pa_stream_set_read_callback(recording, nullptr, nullptr);
  pa_stream_set_state_callback(recording, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(recording))) pa_stream_disconnect(recording);
  pa_stream_unref(recording);
  captures_.erase(found);
  mixer_.removeStream(input);
  // The dropped stream may have been the one holding the others back, so what is now complete goes
  // out.
  deliver(mixer_.take());
}

void SystemTap::readFrom(Capture& capture) {
  // Matches the recording's own layout because applyRate changes the format and remakes the
  // recordings while holding the lock.
  const std::uint32_t channels = format_.channels;
  const std::size_t frameBytes = channels * sizeof(float);
  while (pa_stream_readable_size(capture.stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes mean that the buffer is empty and there is nothing to drop. Null data with a size
    // is a gap, which still has to be dropped below.
    if (pa_stream_peek(capture.stream, &data, &bytes) < 0 || bytes == 0) break;
    if (data != nullptr) {
      mixer_.append(capture.input, mixToMono(static_cast<const float*>(data), bytes, channels));
    } else {
      // A gap in the recording: silence keeps the streams in step.
      mixer_.append(capture.input, std::vector<float>(bytes / frameBytes, 0.0f));
    }
    pa_stream_drop(capture.stream);
  }
  deliver(mixer_.take());
}

// The rate is fixed when the block is queued, so a change that comes before the handler runs does
// not relabel older samples.
void SystemTap::deliver(std::vector<float> mono) {
  if (mono.empty()) return;
  const double rate = sampleRate_.get();
  ioQueue_.async([this, mono = std::move(mono), rate]() mutable { onSamples_(std::move(mono), rate); });
}

// Runs on the main loop's thread, where waiting for an answer would block the thread that delivers
// it, so every query here continues in a callback.
void SystemTap::subscriptionEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                  void* userdata) {
  auto* tap = static_cast<SystemTap*>(userdata);
  if (tap->stopping_) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    // A removed stream can no longer be queried, but its index is enough to drop the capture.
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      tap->dropCapture(index);
      return;
    }
    auto changed = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
      if (eol == 0 && info != nullptr) static_cast<SystemTap*>(userdata)->playbackStreamChanged(*info);
    };
    // Releases only this reference; the request goes on and its callback still runs.
    if (auto* operation = pa_context_get_sink_input_info(context, index, changed, tap)) pa_operation_unref(operation);
    return;
  }
  // A server event can mean a new default sink, a sink event a new format on the current one.
  if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER) tap->checkRate();
}

void SystemTap::playbackStreamChanged(const pa_sink_input_info& info) {
  if (stopping_) return;
  const AudioStream stream = playbackStream(info);
  // Checked on each event, so a stream whose properties no longer qualify loses its capture.
  if (!shouldCapture(stream.owner, narrowToBundleIDs_, ownPid_, parentPid_)) {
    dropCapture(stream.index);
    return;
  }
  // On the same sink only the pause state can differ, so no lookup is needed.
  if (const auto found = captures_.find(stream.index); found != captures_.end() && found->second->sink == stream.device) {
    ensureCapture(stream, found->second->monitorSource);
    return;
  }
  // The entry's address travels through the request as userdata, so the entry has to stay in the
  // list until the closing call removes it.
  auto& pending = pending_.emplace_back(std::make_unique<PendingCapture>(PendingCapture{this, stream}));
  auto withSink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* request = static_cast<PendingCapture*>(userdata);
    SystemTap* tap = request->tap;
    if (eol == 0 && info != nullptr) {
      tap->ensureCapture(request->stream, info->monitor_source);
      return;
    }
    // Reached on the closing call, at the end of the list as well as on an error, so the entry is
    // released either way.
    tap->pending_.remove_if([&](const auto& item) { return item.get() == request; });
  };
  pa_operation* operation = pa_context_get_sink_info_by_index(connection_->context(), stream.device, withSink, pending.get());
  if (operation == nullptr) {
    // No callback will come for this request; the entry just added is still the last one.
    pending_.pop_back();
    return;
  }
  pa_operation_unref(operation);
}

// Asks for the default sink's name, then for that sink, each answer starting the next step; a
// missing name or a failed lookup leaves the format as it is.
void SystemTap::checkRate() {
  auto withServer = [](pa_context* context, const pa_server_info* info, void* userdata) {
    if (info == nullptr || info->default_sink_name == nullptr) return;
    auto withSink = [](pa_context*, const pa_sink_info* sink, int eol, void* userdata) {
      if (eol == 0 && sink != nullptr) static_cast<SystemTap*>(userdata)->applyRate(*sink);
    };
    if (auto* operation = pa_context_get_sink_info_by_name(context, info->default_sink_name, withSink, userdata)) {
      pa_operation_unref(operation);
    }
  };
  if (auto* operation = pa_context_get_server_info(connection_->context(), withServer, this)) {
    pa_operation_unref(operation);
  }
}

void SystemTap::applyRate(const pa_sink_info& sink) {
  if (stopping_) return;
  const auto rate = static_cast<double>(sink.sample_spec.rate);
  const std::uint32_t channels = sink.sample_spec.channels;
  if (rate == format_.sampleRate && channels == format_.channels) return;
  // An unsupported format is ignored, and the capture goes on in the old one.
  if (!isSupportedFormat(rate, channels)) return;
  // What was captured at the old rate leaves before the rate changes.
  deliver(mixer_.drain());
  format_ = {rate, channels, sink.channel_map};
  // A change of channels alone remakes the recordings but is not announced, because the mono
  // output keeps its rate.
  const bool rateChanged = rate != sampleRate_.get();
  sampleRate_.set(rate);
  mixer_.setMaxLag(maxLagFor(rate));
  // Called on the main loop's thread, possibly before the handler has received blocks queued at
  // the old rate; each block carries its own rate.
  if (rateChanged && onRateChange_) onRateChange_(rate);

  // Recordings carry their format from their start, so each is made again in the new one.
  std::vector<std::pair<AudioStream, std::uint32_t>> again;
  // Collected first, because the loop below changes captures_. The owner is left empty, as
  // ensureCapture does not read it.
  for (const auto& [input, capture] : captures_) {
    AudioStream stream;
    stream.index = input;
    stream.device = capture->sink;
    stream.corked = capture->paused;
    again.emplace_back(stream, capture->monitorSource);
  }
  for (const auto& [stream, monitor] : again) {
    dropCapture(stream.index);
    ensureCapture(stream, monitor);
  }
}

}  // namespace sonmark::audiotap
