#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Sonmark/Platform/Error.h"

namespace sonmark {

// A model-folder file that cannot be read: missing, not a regular file, unreadable, or larger
// than its bound. Loaders turn it into the same error they give a malformed file.
class ModelFileError : public Error {
 public:
  enum class Reason { missing, notRegularFile, unreadable, tooLarge };

  ModelFileError(Reason reason, std::filesystem::path file, std::string description)
      : Error(std::move(description)), reason_(reason), file_(std::move(file)) {}

  Reason reason() const { return reason_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  Reason reason_;
  std::filesystem::path file_;
};

// Default bound for the small text files of a model folder (vocabularies, descriptions,
// configuration, tokenizers): far above any real one, far below what a hostile file could feed.
inline constexpr std::size_t defaultModelFileLimit = std::size_t{256} << 20;

// Reads a whole model-folder file. Only regular files are opened (a FIFO, a device or a link to
// one is refused before any read can block), and at most maxBytes are read; past that the read
// fails. Links to regular files are followed, since model caches may hold them.
std::string readModelFile(const std::filesystem::path& file,
                          std::size_t maxBytes = defaultModelFileLimit);

// Opens a model-folder file to be read as a stream, under the rules of readModelFile but
// without a size bound, for readers that go through a large file once. The caller closes the
// stream. Throws ModelFileError.
std::FILE* openModelFileStream(const std::filesystem::path& file);

// A large model-folder file (a weight table) mapped read-only for the object's lifetime, under
// the same rules as readModelFile but without a size bound. The pages are read on first touch.
class MappedModelFile {
 public:
  // Throws ModelFileError when the file is missing, not regular, or cannot be opened or mapped.
  explicit MappedModelFile(const std::filesystem::path& file);
  ~MappedModelFile();
  MappedModelFile(const MappedModelFile&) = delete;
  MappedModelFile& operator=(const MappedModelFile&) = delete;

  // Null for an empty file.
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace sonmark
