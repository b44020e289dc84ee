#pragma once

#include <functional>
#include <string>

#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"

namespace sonmark {

// A live recogniser that takes audio buffer by buffer and produces text chunk by chunk. Each
// implementation runs one operation at a time: a load, reset or chunk holds its operation lock
// throughout (every chunk needs the caches the last one left), while queuing audio and reading
// the partial transcript only take a short state lock and never wait for a chunk.
class StreamingAsrEngine {
 public:
  using TranscriptCallback = std::function<void(const std::string&)>;

  virtual ~StreamingAsrEngine() = default;

  // A human-readable name, for logs and user interfaces.
  virtual std::string displayName() const = 0;
  // Loads the models from the library's model cache, downloading them first when missing.
  virtual void loadModels() = 0;
  // Converts the buffer to 16 kHz mono float and queues it; recognises nothing. A conversion
  // failure is thrown and nothing is queued.
  virtual void appendAudio(const AudioPCMBuffer& buffer) = 0;
  // Recognises the queued audio in whole chunks; a shorter remainder stays queued.
  virtual void processBufferedAudio() = 0;
  // Recognises what is still queued and returns the final transcript.
  virtual std::string finish() = 0;
  // Drops queued audio, tokens and model state: the next audio starts a new transcript.
  virtual void reset() = 0;
  // Replaces the callback that receives the partial transcript; it may run on any thread.
  virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
  // The transcript of everything recognised since the last reset.
  virtual std::string getPartialTranscript() const = 0;
};

}  // namespace sonmark
