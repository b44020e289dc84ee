#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sonmark/Foundation/AppLogger.h"
#include "Sonmark/Platform/Error.h"

namespace sonmark {

// Random access to mono 32-bit float samples at one fixed rate.
class StreamingAudioSampleSource {
 public:
  virtual ~StreamingAudioSampleSource() = default;
  virtual int64_t sampleCount() const = 0;
  // Copies min(count, sampleCount - max(offset, 0)) samples from max(offset, 0) to the start of
  // `destination`; the rest of the destination is left as it was.
  virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

  const std::vector<float>& samples() const { return samples_; }
  int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override;

 private:
  std::vector<float> samples_;
};

// A read-only memory map of a whole file (or its bytes read into memory when mapping fails).
class MappedFileData {
 public:
  // Throws PlatformException when the file cannot be opened or read.
  static std::shared_ptr<const MappedFileData> map(const std::filesystem::path& path);
  ~MappedFileData();
  MappedFileData(const MappedFileData&) = delete;
  MappedFileData& operator=(const MappedFileData&) = delete;

  const std::byte* bytes() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  MappedFileData() = default;
  const std::byte* bytes_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::vector<std::byte> fallback_;
};

// Samples in a raw float file in the temporary folder, memory-mapped. The consumer removes the
// file with cleanup() when done.
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  DiskBackedAudioSampleSource(std::shared_ptr<const MappedFileData> mappedData,
                              std::filesystem::path fileURL);

  const std::shared_ptr<const MappedFileData>& mappedData() const { return mappedData_; }
  int floatStride() const { return floatStride_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }
  int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, int64_t offset, int64_t count) const override;

  // Removes the temporary file; a failed removal is ignored. The mapping stays readable until
  // the source goes away.
  void cleanup() const;

 private:
  std::shared_ptr<const MappedFileData> mappedData_;
  int floatStride_ = 4;
  std::filesystem::path fileURL_;
  int64_t sampleCount_ = 0;
};

class StreamingAudioError : public Error {
 public:
  enum class Case { processingFailed };

  static StreamingAudioError processingFailed(std::string message) {
    return StreamingAudioError(std::move(message));
  }

  Case errorCase() const { return Case::processingFailed; }
  const std::string& message() const { return message_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit StreamingAudioError(std::string message)
      : Error("Processing failed: " + message), message_(std::move(message)), description_(Error::what()) {}
  std::string message_;
  std::string description_;
};

// Converts audio files, block by block, into disk-backed sources.
class StreamingAudioSourceFactory {
 public:
  struct Result {
    std::shared_ptr<DiskBackedAudioSampleSource> source;
    double loadDuration = 0;  // seconds
  };

  StreamingAudioSourceFactory() = default;

  const AppLogger& logger() const { return logger_; }

  // Mono 32-bit float at `targetSampleRate` in a new file "sonmark-streaming-<UUID>.raw" of the
  // temporary folder, created exclusively with mode 0600. Throws StreamingAudioError; a failed
  // call leaves no file behind.
  Result makeDiskBackedSource(const std::filesystem::path& url, double targetSampleRate) const;

 private:
  AppLogger logger_{"StreamingAudioSourceFactory"};
};

}  // namespace sonmark
