#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Sonmark/Diarizer/DiarizerSpeaker.h"
#include "Sonmark/Diarizer/DiarizerTimeline.h"
#include "Sonmark/Diarizer/DiarizerTimelineTypes.h"

namespace sonmark {

// A streaming diarizer whose model emits per-frame speaker probabilities: it runs the model on
// chunks of audio and feeds each chunk into the DiarizerTimeline it owns, from which callers
// read speakers and segments. Implementations are shared objects (held by std::shared_ptr) that
// serialise their operations with their own lock, held while they feed the timeline, so any
// thread may call any member; readers of the timeline do not take that lock.
//
// Samples are mono 32-bit floats; a source rate that differs from targetSampleRate() is converted
// first. Operations that throw leave the timeline as it was before the failing chunk and pass
// the timeline's DiarizerTimelineError through.
class Diarizer {
 public:
  // Samples processed so far (never above the total), total samples, chunks processed so far.
  using ProgressCallback = std::function<void(int64_t processed, int64_t total, int64_t chunks)>;

  virtual ~Diarizer() = default;

  // True once the models are loaded; false before and after cleanup().
  virtual bool isAvailable() const = 0;
  // Finalized frames added to the timeline in this stream; 0 after construction, reset(),
  // cleanup() and enrolment.
  virtual int64_t numFramesProcessed() const = 0;
  // The model's sample rate, output frames per second and speaker slots; absent while the
  // models are not loaded.
  virtual std::optional<int64_t> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<int64_t> numSpeakers() const = 0;
  // The same object for the diarizer's whole life; resets clear it, never replace it.
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // Appends (converted) samples to the pending audio; adds nothing to the timeline.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
  // Runs the model on pending audio and adds the result to the timeline; absent, changing
  // nothing, while too little audio is pending. A family runs one chunk per call (repeat until
  // absent to drain) or every ready chunk at once, as its own header says.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  // addAudio then process, as one step under the diarizer's lock.
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) = 0;
  // A whole recording from frame 0, after clearing pending audio and counters. Keeping enrolled
  // speakers keeps their names and the model state enrolment left; absent means keep when
  // nothing was streamed since the last reset or enrolment. With finalizeOnCompletion no
  // tentative data remains. Returns timeline().
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            ProgressCallback progressCallback) = 0;
  // The same for a whole audio file, read and converted to targetSampleRate().
  virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            ProgressCallback progressCallback) = 0;
  // Clears pending audio, the model's streaming state, the counters and the timeline, speakers
  // included; models stay loaded. Never throws.
  virtual void reset() = 0;
  // reset() and releases the models. Never throws.
  virtual void cleanup() = 0;
  // Names the slot the diarizer finds speaking in the audio (the one with the most speech
  // frames), so later streams attribute that voice to it. Null, with a warning in the log, for
  // empty or too-short audio, no speech, or a slot already named when overwriting is not
  // allowed. Afterwards the timeline holds no segments, keeps its earlier speakers plus the
  // named one, and the model keeps the state the enrolment audio produced.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> name,
                                                         bool overwritingAssignedSpeakerName) = 0;
};

}  // namespace sonmark
