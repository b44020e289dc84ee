/*
 * Builds the new contents in a uniquely named sibling file and then renames that over the target,
 * so an error before the rename leaves the target untouched. The staging guard owns both the
 * descriptor and the name on disk until the rename succeeds, which lets each failing step simply
 * throw.
 */
#include "Sonmark/Platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Sonmark/Platform/UUID.h"

namespace sonmark {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The staging file while it is written: closed and removed when it goes, unless it was moved
// into place.
struct StagingFile {
  fs::path path;
  int fd = -1;
  bool placed = false;

  explicit StagingFile(fs::path name) : path(std::move(name)) {
    // O_EXCL refuses a name that already exists, so another file is never overwritten here. If
    // this throws, the destructor does not run, and there is nothing to clean up.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) fail("Could not create a file", path, errno);
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    if (!placed) fs::remove(path, ignored);
  }
};

}  // namespace

fs::path stagingPath(const fs::path& file) {
  std::string name(".");
  name += file.filename().string();
  name += '.';
  name += makeUUIDString();
  return file.parent_path() / name;
}

void writeFileAtomically(const fs::path& file, std::string_view bytes) {
  StagingFile staging(stagingPath(file));
  // A file that is replaced keeps its permissions: a private one stays private.
  struct stat earlier {};
  if (::stat(file.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
    // Unlike the mode given to open, fchmod is not narrowed by the umask. The mask drops
    // set-user-ID, set-group-ID and sticky bits.
    if (::fchmod(staging.fd, earlier.st_mode & 0777) != 0) fail("Could not write a file", staging.path, errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(staging.fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("Could not write a file", staging.path, errno);
    done += static_cast<std::size_t>(count);
  }
  const int closed = ::close(staging.fd);
  // Cleared before the result is checked, so the destructor cannot close a descriptor number that
  // may have been reused.
  staging.fd = -1;
  if (closed != 0) fail("Could not write a file", staging.path, errno);
  std::error_code error;
  fs::rename(staging.path, file, error);
  if (error) throw fs::filesystem_error("Could not replace a file", staging.path, file, error);
  staging.placed = true;
}

}  // namespace sonmark
