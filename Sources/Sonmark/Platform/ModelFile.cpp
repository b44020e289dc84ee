#include "Sonmark/Platform/ModelFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sonmark {

namespace {

struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int release() { return std::exchange(fd, -1); }
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(ModelFileError::Reason reason, const std::filesystem::path& file,
                       const std::string& what) {
  throw ModelFileError(reason, file, what + ": " + file.string());
}

// Opens a regular file and returns it with its size. A device is refused before it is opened
// at all: opening one can block or act (a tape rewinds, a terminal hangs up).
FileDescriptor openRegularFile(const std::filesystem::path& file, std::size_t& size) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) fail(ModelFileError::Reason::missing, file, "File not found");
    fail(ModelFileError::Reason::unreadable, file, std::string("Cannot open file (") + std::strerror(error) + ")");
  }
  if (!S_ISREG(info.st_mode)) fail(ModelFileError::Reason::notRegularFile, file, "Not a regular file");
  // The path may change between the look and the open, so what is opened is checked again.
  // O_NONBLOCK keeps open(2) from waiting for a writer should it have become a FIFO.
  FileDescriptor handle{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (handle.fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) fail(ModelFileError::Reason::missing, file, "File not found");
    fail(ModelFileError::Reason::unreadable, file, std::string("Cannot open file (") + std::strerror(error) + ")");
  }
  if (::fstat(handle.fd, &info) != 0) {
    fail(ModelFileError::Reason::unreadable, file, "Cannot inspect file");
  }
  if (!S_ISREG(info.st_mode)) fail(ModelFileError::Reason::notRegularFile, file, "Not a regular file");
  size = static_cast<std::size_t>(info.st_size);
  return handle;
}

}  // namespace

std::string readModelFile(const std::filesystem::path& file, std::size_t maxBytes) {
  std::size_t size = 0;
  FileDescriptor handle = openRegularFile(file, size);
  if (size > maxBytes) {
    fail(ModelFileError::Reason::tooLarge, file, "File larger than " + std::to_string(maxBytes) + " bytes");
  }
  // Regular files never block, so the non-blocking flag can stay.
  std::string contents;
  contents.reserve(size);
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(handle.fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail(ModelFileError::Reason::unreadable, file, "Cannot read file");
    }
    if (count == 0) break;
    // The size can grow after fstat; the bound holds for what is actually read.
    if (contents.size() + static_cast<std::size_t>(count) > maxBytes) {
      fail(ModelFileError::Reason::tooLarge, file, "File larger than " + std::to_string(maxBytes) + " bytes");
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

std::FILE* openModelFileStream(const std::filesystem::path& file) {
  std::size_t size = 0;
  FileDescriptor handle = openRegularFile(file, size);
  std::FILE* stream = ::fdopen(handle.fd, "rb");
  if (stream == nullptr) fail(ModelFileError::Reason::unreadable, file, "Cannot open file");
  handle.release();  // the stream owns it now
  return stream;
}

MappedModelFile::MappedModelFile(const std::filesystem::path& file) {
  FileDescriptor handle = openRegularFile(file, size_);
  if (size_ == 0) return;
  void* address = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, handle.fd, 0);
  if (address == MAP_FAILED) {
    const int error = errno;
    fail(ModelFileError::Reason::unreadable, file, std::string("Cannot map file (") + std::strerror(error) + ")");
  }
  data_ = static_cast<const unsigned char*>(address);
}

MappedModelFile::~MappedModelFile() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace sonmark
