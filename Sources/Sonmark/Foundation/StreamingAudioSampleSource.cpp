/*
 * Converts an audio file into mono Float32 samples in a temporary file and serves them at random
 * offsets, normally through a memory mapping. The factory runs strictly in order: create the file,
 * convert block by block, close, map, then hand the file over to the finished source. Until that
 * handover a guard object owns the file, so an exception at any step removes it; afterwards
 * removal is up to the source's cleanup(). Array and disk sources share one clamped copy routine.
 */
#include "Sonmark/Foundation/StreamingAudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "Sonmark/Platform/Audio/AudioFile.h"
#include "Sonmark/Platform/Audio/AudioFormat.h"
#include "Sonmark/Platform/Audio/AudioFormatConverter.h"
#include "Sonmark/Platform/Audio/AudioPCMBuffer.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/Json.h"
#include "Sonmark/Platform/Json.h"
#include "Sonmark/Platform/PlatformError.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {
namespace {

constexpr const char* kFileErrorDomain = "SonmarkStreamingFileErrorDomain";

[[noreturn]] void throwErrno(const std::string& what, int code) {
  throw PlatformException(
      PlatformError{kFileErrorDomain, code, what + ": " + std::strerror(code)});
}

// Copies only what exists and leaves the rest of the destination untouched, not zeroed: with n =
// 10, offset 8 and count 5, two samples are written. A negative offset reads from 0 with the count
// unchanged.
void copyRange(const float* source, int64_t n, float* destination, int64_t offset, int64_t count) {
  if (count <= 0 || n <= 0) return;
  offset = std::max<int64_t>(offset, 0);
  if (offset >= n) return;
  // Subtracting from n, which is greater than offset here, avoids the overflow that offset + count
  // could cause for a huge count.
  const int64_t copied = std::min(count, n - offset);
  std::memcpy(destination, source + offset, static_cast<std::size_t>(copied) * sizeof(float));
}

std::string formatDescription(const AudioFormat& format) {
  const char* encoding = "other";
  switch (format.commonFormat()) {
    case AudioCommonFormat::pcmFormatFloat32: encoding = "Float32"; break;
    case AudioCommonFormat::pcmFormatFloat64: encoding = "Float64"; break;
    case AudioCommonFormat::pcmFormatInt16: encoding = "Int16"; break;
    case AudioCommonFormat::pcmFormatInt32: encoding = "Int32"; break;
    case AudioCommonFormat::otherFormat: break;
  }
  return "<" + std::to_string(format.channelCount()) + " ch, " + json::decimalText(format.sampleRate()) +
         " Hz, " + encoding + (format.isInterleaved() ? ", interleaved>" : ", deinterleaved>");
}

std::string allocationMessage(const char* name, int64_t frames) {
  return std::string("Failed to allocate ") + name + " buffer (" + std::to_string(frames) + " frames)";
}

// Owns the temporary file until the source is handed out: any failure before that removes it.
class TemporaryFile {
 public:
  // Does not throw when creation fails: fd_ stays negative, and the caller has to ask created()
  // before writing.
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {
    // Exclusive creation: never write through a file or link someone placed there.
    do {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~TemporaryFile() {
    closeQuietly();
    // If the exclusive open failed, the path may name a file that belongs to someone else, so only
    // a file created here is unlinked.
    if (!kept_ && created()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // closed_ keeps this true once closeQuietly() has reset fd_; otherwise a failure after closing
  // would leave the file behind.
  bool created() const { return fd_ >= 0 || closed_; }
  const std::filesystem::path& path() const { return path_; }

  // write(2) may accept fewer bytes than asked or be interrupted by a signal, so the loop advances
  // by what was taken until nothing is left.
  void write(const float* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("Failed to write the temporary audio file", errno);
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  void closeQuietly() {
    if (fd_ >= 0) {
      ::close(fd_);
      // Forgetting the descriptor makes a second call, such as the destructor's, do nothing
      // instead of closing a number that may be in use again.
      fd_ = -1;
      closed_ = true;
    }
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool closed_ = false;
  bool kept_ = false;
};

// Works by pulling: each convert() call fetches input through inputBlock, and the loop below
// writes whatever came out. Returns the frames written, which equal the samples because only one
// channel is stored.
int64_t convertBlocks(AudioFile& input, AudioFormatConverter& converter, TemporaryFile& output) {
  constexpr std::uint32_t kInputFrames = 16384;
  const AudioFormat& inputFormat = input.processingFormat();
  const AudioFormat& outputFormat = converter.outputFormat();
  auto inputBuffer = AudioPCMBuffer::make(inputFormat, kInputFrames);
  if (!inputBuffer) throw StreamingAudioError::processingFailed(allocationMessage("input", kInputFrames));
  // Room for one full input block after resampling, rounded up: from 48000 to 16000 Hz, 16384
  // frames give 5461.33, so 5462. Small results are raised to 1024.
  const double outputFrames =
      std::ceil(outputFormat.sampleRate() * kInputFrames / inputFormat.sampleRate());
  const int64_t outputCapacity = std::max<int64_t>(1024, static_cast<int64_t>(outputFrames));
  std::shared_ptr<AudioPCMBuffer> outputBuffer;
  // Tested before the cast, which would otherwise wrap to a small capacity. Too large a value
  // leaves outputBuffer null and fails just below.
  if (outputCapacity <= static_cast<int64_t>(UINT32_MAX)) {
    outputBuffer = AudioPCMBuffer::make(outputFormat, static_cast<std::uint32_t>(outputCapacity));
  }
  if (!outputBuffer) {
    throw StreamingAudioError::processingFailed(allocationMessage("output", outputCapacity));
  }

  std::mutex finishedLock;
  bool inputFinished = false;
  std::mutex errorLock;
  // Carries a read failure out of the callback, which reports end of stream instead of throwing
  // through the converter; the loop rethrows it after convert() returns.
  std::optional<PlatformError> readError;

  const AudioFormatConverter::InputBlock inputBlock =
      [&](std::uint32_t, AudioConverterInputStatus& status) -> const AudioPCMBuffer* {
    {
      // Once the end has been reported, later calls repeat it without touching the file again.
      std::lock_guard lock(finishedLock);
      if (inputFinished) {
        status = AudioConverterInputStatus::endOfStream;
        return nullptr;
      }
    }
    // A length of 0 is the common signal for both the end of the file and a failed read; both fall
    // through to the end-of-stream path below.
    if (input.framePosition() >= input.length()) {
      inputBuffer->setFrameLength(0);
    } else {
      try {
        input.read(*inputBuffer);
      } catch (const PlatformException& error) {
        std::lock_guard lock(errorLock);
        readError = error.error();
        inputBuffer->setFrameLength(0);
      } catch (const std::exception& error) {
        std::lock_guard lock(errorLock);
        readError = PlatformError{kFileErrorDomain, 0, error.what()};
        inputBuffer->setFrameLength(0);
      }
    }
    if (inputBuffer->frameLength() > 0) {
      status = AudioConverterInputStatus::haveData;
      return inputBuffer.get();
    }
    std::lock_guard lock(finishedLock);
    inputFinished = true;
    status = AudioConverterInputStatus::endOfStream;
    return nullptr;
  };

  int64_t total = 0;
  for (;;) {
    outputBuffer->setFrameLength(0);
    std::optional<PlatformError> conversionError;
    const auto status = converter.convert(*outputBuffer, conversionError, inputBlock);
    if (conversionError || status == AudioConverterOutputStatus::error) {
      const std::string description =
          conversionError ? conversionError->localizedDescription : "unknown error";
      throw StreamingAudioError::processingFailed("Audio conversion failed: " + description);
    }
    {
      // To the converter a failed read looks like a normal end, so without this check a truncated
      // conversion would pass as complete.
      std::lock_guard lock(errorLock);
      if (readError) {
        throw StreamingAudioError::processingFailed("Failed while reading audio: " +
                                                    readError->localizedDescription);
      }
    }
    const std::uint32_t frames = outputBuffer->frameLength();
    // An empty round is not the end; only the status below ends the loop.
    if (frames > 0) {
      const auto channels = outputBuffer->floatChannelData();
      if (channels.empty() || !channels[0]) {
        throw StreamingAudioError::processingFailed("Missing channel data during conversion");
      }
      output.write(channels[0], frames);
      total += frames;
    }
    // Tested after the write, so frames delivered together with the end of the stream are kept.
    if (status == AudioConverterOutputStatus::endOfStream) return total;
  }
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
  copyRange(samples_.data(), sampleCount(), destination, offset, count);
}

std::shared_ptr<const MappedFileData> MappedFileData::map(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno("Failed to open " + path.string(), errno);
  // Owned from here on, so the throws below free the object, but the descriptor still has to be
  // closed by hand on each path.
  std::shared_ptr<MappedFileData> data(new MappedFileData());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    throwErrno("Failed to read the size of " + path.string(), code);
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of 0, so an empty file gets no mapping.
  if (size > 0) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (address != MAP_FAILED) {
      data->bytes_ = static_cast<const std::byte*>(address);
      data->size_ = size;
      data->mapped_ = true;
    } else {
      // Without a mapping the whole file is read into memory. bytes_ then points into fallback_,
      // which must not be resized afterwards.
      data->fallback_.resize(size);
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::pread(fd, data->fallback_.data() + done, size - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A return of 0 means the file ended before the size fstat gave; errno says nothing in
          // that case, so EIO is reported.
          const int code = n < 0 ? errno : EIO;
          ::close(fd);
          throwErrno("Failed to read " + path.string(), code);
        }
        done += static_cast<std::size_t>(n);
      }
      data->bytes_ = data->fallback_.data();
      data->size_ = size;
    }
  }
  ::close(fd);
  // A mapping stays valid after its descriptor is closed.
  return data;
}

MappedFileData::~MappedFileData() {
  // Only a real mapping is released here; the fallback bytes go with their vector.
  if (mapped_) ::munmap(const_cast<std::byte*>(bytes_), size_);
}

// A null mapping gives an empty source. Bytes short of a whole float are dropped: 4098 bytes count
// as 1024 samples. The count reads the member because the parameter has been moved from, so
// mappedData_ must be declared before sampleCount_.
DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    std::shared_ptr<const MappedFileData> mappedData, std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(mappedData_ ? static_cast<int64_t>(mappedData_->size() / 4) : 0) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset,
                                              int64_t count) const {
  if (!mappedData_ || sampleCount_ == 0) return;
  copyRange(reinterpret_cast<const float*>(mappedData_->bytes()), sampleCount_, destination,
            offset, count);
}

// Failure is ignored, so calling this twice or after the file is gone does no harm. On POSIX
// systems an existing mapping stays readable after its file is unlinked.
void DiskBackedAudioSampleSource::cleanup() const {
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

StreamingAudioSourceFactory::Result StreamingAudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& url, double targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    AudioFile input(url);
    const AudioFormat inputFormat = input.processingFormat();
    const auto outputFormat =
        AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, targetSampleRate, 1, false);

    const auto path =
        Folders::temporary() / ("sonmark-streaming-" + makeUUIDString() + ".raw");
    // Declared before the converter exists, so each later throw, including an unsupported format,
    // unwinds through it and deletes the file.
    TemporaryFile file(path);
    if (!file.created()) {
      throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " +
                                                  path.string());
    }
    std::unique_ptr<AudioFormatConverter> converter;
    // A missing output format leaves converter null and ends in the same error, so outputFormat
    // can be dereferenced after the check.
    if (outputFormat) converter = AudioFormatConverter::make(inputFormat, *outputFormat);
    if (!converter) {
      throw StreamingAudioError::processingFailed("Unsupported audio format " +
                                                  formatDescription(inputFormat) +
                                                  "; failed to create converter");
    }
    logger_.debug("Streaming conversion " + json::decimalText(inputFormat.sampleRate()) + "Hz×" +
                  std::to_string(inputFormat.channelCount()) + "ch → " +
                  json::decimalText(outputFormat->sampleRate()) + "Hz×" +
                  std::to_string(outputFormat->channelCount()) + "ch");

    int64_t written = 0;
    try {
      written = convertBlocks(input, *converter, file);
    } catch (const std::exception& error) {
      logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
      throw;
    }
    // Plain write(2) calls: the data is in the page cache and the map below sees it, so no
    // flush to the device is needed for a file that never outlives the process's use of it.
    file.closeQuietly();

    // The size is only logged, so a failure to get it does not stop the work.
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(path, sizeError);
    if (!sizeError) logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(written));

    auto source = std::make_shared<DiskBackedAudioSampleSource>(MappedFileData::map(path), path);
    // A mismatch is only logged; reads are bounded by the mapped count, not by the tracked one.
    if (source->sampleCount() != written) {
      logger_.warning("Mapped sample count mismatch (reported=" +
                      std::to_string(source->sampleCount()) + ", tracked=" +
                      std::to_string(written) + "); continuing");
    }
    // Comes after the mapping and the source exist; any earlier, a failed map would leave the file
    // with no owner.
    file.keep();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Result{std::move(source), elapsed};
  } catch (const StreamingAudioError&) {
    // Passed on unchanged, so a message that is already specific is not wrapped a second time by
    // the handler below.
    throw;
  } catch (const std::exception& error) {
    const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
    logger_.error(message);
    throw StreamingAudioError::processingFailed(message);
  }
}

}  // namespace sonmark
