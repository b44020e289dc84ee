#pragma once

// What the helper keeps of its hosting windows on a system without a window system: the
// preparation that answers a one-shot request and ends the process, and one serial job
// executor per language pair in serve mode.

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TranslationHelper/TranslationHelper.h"

namespace sonmark::translation {

// Carries out a one-shot "prepare" or "translate" with the pair's session and ends the process
// with the reply. `visible` tells a preparation the user asked for from a background
// translation; with no window system both run the same way.
[[noreturn]] void openPreparationWindow(const Request& request, bool visible);

struct ServeJob {
  std::string text;
  std::promise<std::string> done;
  // Instead of translating, end the pair's pipeline (the session starts it again when next used).
  bool closesPipeline = false;
};

// An unbounded stream of jobs: the server keeps the sending end, the pair's view reads it.
class JobStream {
 public:
  void send(ServeJob job);
  // The next job in sending order; nothing once the stream is finished and drained.
  std::optional<ServeJob> next();
  void finish();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServeJob> jobs_;
  bool finished_ = false;
};

// One pair's translation view: it translates the jobs of its stream one at a time with the
// same session, handing each result or error back through the job.
class ServeView {
 public:
  ServeView(std::string source, std::string target, std::shared_ptr<JobStream> jobs);
  ~ServeView();
  ServeView(const ServeView&) = delete;
  ServeView& operator=(const ServeView&) = delete;

 private:
  void run();

  std::string source_;
  std::string target_;
  std::shared_ptr<JobStream> jobs_;
  std::thread worker_;
};

}  // namespace sonmark::translation
