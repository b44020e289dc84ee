#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Sonmark/Platform/Audio/AudioFormat.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"

namespace sonmark {

// Reads an audio file (WAV, AIFF, FLAC, OGG, MP3 … whatever libsndfile reads) as 32-bit float,
// non-interleaved, at the file's own rate and channel count.
class AudioFile {
 public:
  static constexpr const char* errorDomain = "SonmarkAudioFileErrorDomain";
  // Codes of the PlatformError this reader throws.
  enum ErrorCode : long { cannotOpen = 1, notAudio = 2, readFailed = 3 };

  // Throws PlatformException: cannotOpen when the file cannot be opened at all, notAudio when
  // it is not in a format the reader understands.
  explicit AudioFile(const std::filesystem::path& path);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const AudioFormat& processingFormat() const { return processingFormat_; }
  std::int64_t length() const { return length_; }
  std::int64_t framePosition() const { return framePosition_; }

  // Reads up to the buffer's capacity; the buffer's frame length tells how many frames came,
  // 0 at the end. The buffer must be in the processing format. Throws PlatformException.
  void read(AudioPCMBuffer& buffer);

 private:
  std::filesystem::path path_;
  // Both are filled in while processingFormat_ is initialised, so they come first.
  void* file_ = nullptr;  // SNDFILE*
  std::int64_t length_ = 0;
  AudioFormat processingFormat_;
  std::int64_t framePosition_ = 0;
  std::vector<float> interleaved_;
};

}  // namespace sonmark
