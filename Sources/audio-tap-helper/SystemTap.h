#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "AudioHAL.h"
#include "SerialQueue.h"

namespace sonmark::audiotap {

// A tap that could not be started: the failing stage's word and its status. Where the stage
// is a sound-server call, the status is the PulseAudio error code (pa_context_errno).
class SystemTapFailure : public std::exception {
 public:
  SystemTapFailure(std::string stage, std::int32_t status);
  const std::string& stage() const { return stage_; }
  std::int32_t status() const { return status_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string stage_;
  std::int32_t status_;
  std::string description_;
};

class LockedDouble {
 public:
  explicit LockedDouble(double value) : value_(value) {}
  double get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(double value) {
    std::lock_guard guard(lock_);
    value_ = value;
  }

 private:
  mutable std::mutex lock_;
  double value_;
};

// The status of "unsupported_format": the linear-PCM format id, as a refused linear-PCM
// format reports it.
inline constexpr std::int32_t linearPCMFormatID = 1819304813;

// The capture format: 32-bit float, interleaved, at the default sink's rate and channel count.
struct TapFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  pa_channel_map channelMap{};
};

// True when a capture of this format is accepted: 8000 to 384000 Hz, 1 to 64 channels.
bool isSupportedFormat(double sampleRate, std::uint32_t channels);

// Averages the channels of interleaved 32-bit float frames, added in channel order. A trailing
// partial frame is ignored.
std::vector<float> mixToMono(const float* samples, std::size_t byteSize, std::uint32_t channels);

// Sums the mono streams of several applications into one. The sound server delivers each
// stream separately, so the mixer waits until every running stream has audio for a stretch;
// a stream that falls silent without being paused holds the others back by at most `maxLag`
// samples, after which it counts as silence.
class StreamMixer {
 public:
  explicit StreamMixer(std::size_t maxLag) : maxLag_(maxLag) {}

  void addStream(std::uint32_t key);
  // Its pending audio is still mixed; then it is forgotten.
  void removeStream(std::uint32_t key);
  // A paused stream delivers nothing and holds no one back.
  void setPaused(std::uint32_t key, bool paused);
  void append(std::uint32_t key, const std::vector<float>& samples);
  // The mix of the stretch that every running stream has delivered; empty when there is none.
  std::vector<float> take();
  // Everything still pending, mixed; the streams stay.
  std::vector<float> drain();
  void setMaxLag(std::size_t maxLag) { maxLag_ = maxLag; }
  bool contains(std::uint32_t key) const { return streams_.contains(key); }

 private:
  struct Stream {
    std::vector<float> pending;
    std::size_t offset = 0;
    bool paused = false;
    bool removed = false;
    std::size_t size() const { return pending.size() - offset; }
  };
  std::vector<float> mix(std::size_t count);

  std::map<std::uint32_t, Stream> streams_;
  std::size_t maxLag_;
};

// Captures what other applications play, without touching what the user hears: every
// playback stream of other processes is recorded through its own monitor stream, mixed to
// mono and handed on with the rate in force. Streams are followed as they come and go.
class SystemTap {
 public:
  using SampleHandler = std::function<void(std::vector<float>, double)>;
  using RateHandler = std::function<void(double)>;

  SystemTap(std::vector<std::string> narrowToBundleIDs, RateHandler onRateChange, SampleHandler onSamples);
  ~SystemTap();
  SystemTap(const SystemTap&) = delete;
  SystemTap& operator=(const SystemTap&) = delete;

  // Throws SystemTapFailure; everything created so far is released first.
  void start();
  // Safe to call more than once and before start(); never from the sample handler.
  void stop();
  double currentSampleRate() const { return sampleRate_.get(); }
  bool narrowed() const { return narrowed_; }

  // Whether a playback stream of this owner is captured: with a bundle list, streams whose
  // application id or binary is listed; otherwise all but this process's and its parent's.
  static bool shouldCapture(const StreamOwner& owner, const std::vector<std::string>& narrowToBundleIDs,
                            std::int32_t ownPid, std::int32_t parentPid);

 private:
  struct Capture;
  struct PendingCapture;

  void fail(const char* stage, std::int32_t status);
  // Main-loop thread from here on (or with the lock held).
  // Records a playback stream unless it already is. Returns 0, a PulseAudio error code when the
  // recording cannot be made, or its negative when it cannot be connected.
  int ensureCapture(const AudioStream& stream, std::uint32_t monitorSource);
  void dropCapture(std::uint32_t input);
  void deliver(std::vector<float> mono);
  void readFrom(Capture& capture);
  void playbackStreamChanged(const pa_sink_input_info& info);
  void checkRate();
  void applyRate(const pa_sink_info& sink);
  static void subscriptionEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                void* userdata);

  SerialQueue ioQueue_;
  SampleHandler onSamples_;
  RateHandler onRateChange_;
  std::vector<std::string> narrowToBundleIDs_;
  std::unique_ptr<PulseConnection> connection_;
  std::map<std::uint32_t, std::unique_ptr<Capture>> captures_;
  std::list<std::unique_ptr<PendingCapture>> pending_;
  bool stopping_ = false;
  StreamMixer mixer_{0};
  bool started_ = false;
  LockedDouble sampleRate_{0};
  TapFormat format_;
  bool narrowed_ = false;
  std::int32_t ownPid_ = 0;
  std::int32_t parentPid_ = 0;
};

}  // namespace sonmark::audiotap
