/*
 * Gives tests a controlled process: scoped objects change the environment, the log sink, the
 * file-size limit or a standard stream in their constructor and put it back in their destructor.
 * These settings belong to the whole process, so other threads see them too while a scope is open.
 * Free functions beside them run a child program with its streams captured, set file times, list
 * folders and find the build folder.
 */
#include "Support/TestEnvironment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sonmark::testing {
namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string, so that restoring
// through setEnv can unset it again.
std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sonmark-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable string
  // and is the real path only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload reports a failed removal instead of throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

ScopedTestEnvironment::ScopedTestEnvironment() {
  // The folder member is built before this body runs, so it lies under the TMPDIR that was in
  // force before the scope began.
  const auto root = dir_.path();
  const std::vector<std::pair<std::string, std::filesystem::path>> folders = {
      {"HOME", root / "home"},
      {"XDG_DATA_HOME", root / "home/.local/share"},
      {"XDG_CACHE_HOME", root / "home/.cache"},
      {"TMPDIR", root / "tmp"},
  };
  for (const auto& [name, path] : folders) {
    std::filesystem::create_directories(path);
    // The old value has to be read before setEnv on the next line overwrites it.
    saved_.emplace_back(name, getEnv(name));
    setEnv(name, path.string());
  }
}

ScopedTestEnvironment::~ScopedTestEnvironment() {
  // This body runs before the members are destroyed, so the variables point elsewhere again by the
  // time the folder is removed.
  for (const auto& [name, value] : saved_) setEnv(name, value);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(getEnv(name_)) {
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, previous_); }

void CapturingLogSink::write(const std::string& subsystem, const std::string& category, Type type,
                             const std::string& message) {
  std::lock_guard lock(mutex_);
  entries_.push_back({subsystem, category, type, message});
}

std::vector<CapturingLogSink::Entry> CapturingLogSink::entries() const {
  std::lock_guard lock(mutex_);
  // Hands out a copy made under the lock, so a caller can walk it while other threads go on
  // logging.
  return entries_;
}

std::vector<std::string> CapturingLogSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (const auto& entry : entries_) result.push_back(entry.message);
  return result;
}

bool CapturingLogSink::contains(const std::string& fragment) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()) {
  AppLogger::setSink(sink_);
}

ScopedLogCapture::~ScopedLogCapture() { AppLogger::setSink(nullptr); }

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The default action of SIGXFSZ ends the process, so it is ignored before the lower limit takes
  // effect.
  if (::sigaction(SIGXFSZ, &ignore, &savedAction_) != 0) throw std::runtime_error("cannot ignore SIGXFSZ");
  if (::getrlimit(RLIMIT_FSIZE, &savedLimit_) != 0) throw std::runtime_error("cannot read RLIMIT_FSIZE");
  // Starts from the saved pair and lowers the soft limit only; a lowered hard limit could not be
  // raised again without privileges.
  rlimit limit = savedLimit_;
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot set RLIMIT_FSIZE");
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  // The soft limit may go back up to the hard one without privileges.
  ::setrlimit(RLIMIT_FSIZE, &savedLimit_);
  ::sigaction(SIGXFSZ, &savedAction_, nullptr);
}

StreamCapture::StreamCapture(std::FILE* stream) : stream_(stream) {
  // Text buffered before the capture began goes to the original destination, not into the captured
  // text.
  std::fflush(stream_);
  file_ = std::tmpfile();
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  savedFd_ = ::dup(::fileno(stream_));
  ::dup2(::fileno(file_), ::fileno(stream_));
}

StreamCapture::~StreamCapture() { finish(); }

std::string StreamCapture::finish() {
  // The destructor calls this as well, so a second call must not touch the descriptors again.
  if (finished_) return text_;
  finished_ = true;
  // What is still buffered belongs to the capture and must reach the temporary file before the
  // descriptor is switched back.
  std::fflush(stream_);
  ::dup2(savedFd_, ::fileno(stream_));
  ::close(savedFd_);
  // The redirected descriptor shared its file offset with this file, so the offset stands after
  // the last byte written.
  std::rewind(file_);
  char buffer[4096];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, count);
  std::fclose(file_);
  return text_;
}

ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& extraEnv) {
  int in[2], out[2], err[2];
  // Close-on-exec drops the original pipe ends in the started program, while the copies dup2 makes
  // stay open. Otherwise the child would hold the write end of its own stdin and never see its
  // end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is built before fork: with server threads running, the child
  // may only make async-signal-safe calls (an allocation could wait on a lock held forever).
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    // An inherited entry is left out when extraEnv names it, so the child gets one value for that
    // name and not two.
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                      [&](const auto& pair) { return pair.first == name; });
    if (!replaced) environment.push_back(text);
  }
  for (const auto& [name, value] : extraEnv) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into the strings of `environment`, which must not change from here until
  // the exec.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // execve does no PATH search, so the first argument must be a path. If the exec fails, the child
  // leaves with 127 through _exit, which runs no exit handlers and flushes no copied stdio
  // buffers.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);

  ProcessResult result;
  std::size_t written = 0;
  bool inputOpen = true;
  if (input.empty()) {
    ::close(in[1]);
    inputOpen = false;
  }
  bool outOpen = true, errOpen = true;
  // Runs until both outputs have reached their end. Each pass polls only the descriptors still
  // open, and an interrupted poll is simply repeated.
  while (outOpen || errOpen) {
    std::vector<pollfd> fds;
    if (outOpen) fds.push_back({out[0], POLLIN, 0});
    if (errOpen) fds.push_back({err[0], POLLIN, 0});
    if (inputOpen) fds.push_back({in[1], POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (const auto& fd : fds) {
      if (fd.revents == 0) continue;
      if (fd.fd == in[1]) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // With SIGPIPE ignored, writing to a child that no longer reads fails with an error; the
        // rest of the input is then dropped and the output still collected.
        if (n < 0 || written == input.size()) {
          ::close(in[1]);
          inputOpen = false;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd.fd);
        (fd.fd == out[0] ? outOpen : errOpen) = false;
      } else {
        (fd.fd == out[0] ? result.standardOutput : result.standardError).append(buffer, n);
      }
    }
  }
  // The child may close both outputs before it has taken all its input.
  if (inputOpen) ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void setModificationTime(const std::filesystem::path& item, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, item.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the times of " + item.string());
  }
}

std::vector<std::string> sortedEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  // A folder that cannot be opened yields an end iterator, hence an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::filesystem::path binaryDir() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("SONMARK_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  // Run by hand, a test executable sits in the build folder beside the programs it starts.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace sonmark::testing
