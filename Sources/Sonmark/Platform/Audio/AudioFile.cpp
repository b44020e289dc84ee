/*
 * Opens a sound file through libsndfile and hands its frames out sequentially as planar 32-bit
 * floats. The constructor fixes the processing format and length from the file's header, and each
 * read then continues where the last one stopped. Decoding goes through an interleaved scratch
 * vector that is kept between reads and split into the caller's channels. Failures become
 * PlatformException with a code from the class's own error domain.
 */
#include "Sonmark/Platform/Audio/AudioFile.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& action,
                       AudioFile::ErrorCode code, std::string reason) {
  // The message adds its own full stop, so a reason ending in ". " or a newline is trimmed first.
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n')) {
    reason.pop_back();
  }
  throw PlatformException(PlatformError{AudioFile::errorDomain, code,
                                        "The audio file \"" + path.filename().string() +
                                            "\" couldn't be " + action + ": " + reason + "."});
}

// Sets handle and length only on success. When it throws, the AudioFile destructor will not run,
// so a file that was opened has to be closed here.
AudioFormat openFile(const std::filesystem::path& path, void*& handle, std::int64_t& length) {
  // Tell a file that cannot be opened at all from one that is not audio.
  if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    fail(path, "opened", AudioFile::cannotOpen, std::strerror(errno));
  }
  std::error_code ec;
  // On Linux, fopen can open a folder for reading, so the probe above does not catch one.
  if (std::filesystem::is_directory(path, ec)) {
    fail(path, "opened", AudioFile::cannotOpen, "It is a folder");
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    // With no handle, sf_error(nullptr) gives the reason the last open failed.
    const auto code = sf_error(nullptr) == SF_ERR_SYSTEM ? AudioFile::cannotOpen : AudioFile::notAudio;
    fail(path, "opened", code, sf_strerror(nullptr));
  }
  const auto format = AudioFormat::make(
      AudioCommonFormat::pcmFormatFloat32, static_cast<double>(info.samplerate),
      info.channels > 0 ? static_cast<std::uint32_t>(info.channels) : 0, false);
  if (!format || info.frames < 0) {
    sf_close(file);
    fail(path, "opened", AudioFile::notAudio, "It has no valid sample rate or channel count");
  }
  handle = file;
  length = info.frames;
  return *format;
}

}  // namespace

AudioFile::AudioFile(const std::filesystem::path& path)
    : path_(path), processingFormat_(openFile(path, file_, length_)) {}

AudioFile::~AudioFile() {
  if (file_) sf_close(static_cast<SNDFILE*>(file_));
}

void AudioFile::read(AudioPCMBuffer& buffer) {
  if (!(buffer.format() == processingFormat_)) {
    throw std::invalid_argument("AudioFile::read: the buffer is not in the processing format");
  }
  auto* file = static_cast<SNDFILE*>(file_);
  const std::uint32_t channels = processingFormat_.channelCount();
  const std::uint32_t capacity = buffer.frameCapacity();
  const auto channelData = buffer.floatChannelData();
  std::uint32_t total = 0;
  // Decoders may hand out fewer frames than asked for before the end; keep asking.
  constexpr std::uint32_t kChunk = 16384;
  while (total < capacity) {
    // A capacity of 40000 frames is requested as 16384, 16384 and 7232 when each request is met in
    // full.
    const std::uint32_t want = std::min(capacity - total, kChunk);
    interleaved_.resize(static_cast<std::size_t>(want) * channels);
    const sf_count_t got = sf_readf_float(file, interleaved_.data(), want);
    // Zero frames is both the normal end and a possible failure, so the error state tells them
    // apart.
    if (got < 0 || (got == 0 && sf_error(file) != SF_ERR_NO_ERROR)) {
      buffer.setFrameLength(0);
      fail(path_, "read", AudioFile::readFailed, sf_strerror(file));
    }
    if (got == 0) break;
    const auto frames = static_cast<std::uint32_t>(got);
    if (channels == 1) {
      std::copy_n(interleaved_.data(), frames, channelData[0] + total);
    } else {
      for (std::uint32_t c = 0; c < channels; ++c) {
        float* out = channelData[c] + total;
        const float* in = interleaved_.data() + c;
        // For stereo, channel 1 starts at in = data + 1 and takes samples 1, 3, 5 and so on.
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = in[static_cast<std::size_t>(i) * channels];
      }
    }
    total += frames;
    framePosition_ += frames;
  }
  buffer.setFrameLength(total);
}

}  // namespace sonmark
