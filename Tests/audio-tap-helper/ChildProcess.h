#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonmark::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A program running beside the test, with its standard streams read as they come. Killed and
// reaped when the object goes away.
class ChildProcess {
 public:
  enum class Output { captured, closed, discarded };

  ChildProcess(const std::vector<std::string>& arguments, const Environment& environment,
               Output standardOutput = Output::captured);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void closeStdin();
  void signal(int number);
  // The exit status (128 + signal for a signal), or nothing when it has not ended in time.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  std::string standardOutput();
  std::size_t standardOutputSize();
  std::string standardError();
  // Waits until the captured output satisfies the predicate; false on time-out.
  bool waitForStdout(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  bool waitForStderr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);

 private:
  void read(int fd, std::string& into);
  bool waitFor(const std::string& text, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  std::vector<std::thread> readers_;
};

// The complete lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace sonmark::testing
