/*
 * Carries out translations for both modes of the helper. A one-shot request uses a session
 * directly and ends the process with its outcome. In serve mode jobs pass through a locked queue
 * to the single worker thread of a view, which owns the session and answers through each job's
 * promise.
 */
#include "TranslationHelper/TranslationHosting.h"

#include "TranslationHelper/TranslationService.h"

namespace sonmark::translation {

void openPreparationWindow(const Request& request, [[maybe_unused]] bool visible) {
  TranslationSession session(request.source, request.target);
  Reply outcome;
  try {
    if (request.action == "prepare") {
      session.prepareTranslation();
      outcome = {{"ok", true}, {"status", std::string("installed")}};
    } else {
      outcome = {{"ok", true}, {"text", session.translate(request.text.value_or(""))}};
    }
  } catch (const PreparationCancelled&) {
    outcome = failure(messages::preparationCancelled);
  } catch (const std::exception&) {
    outcome = failure(messages::preparationFailed);
  }
  // finish() does not return, so the session's destructor would not run; the pipeline is ended
  // here first.
  session.close();
  finish(outcome);
}

void JobStream::send(ServeJob job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
}

std::optional<ServeJob> JobStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_ || !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  ServeJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

ServeView::ServeView(std::string source, std::string target, std::shared_ptr<JobStream> jobs)
    : source_(std::move(source)), target_(std::move(target)), jobs_(std::move(jobs)) {
  worker_ = std::thread([this] { run(); });
}

// Jobs already queued are still carried out before the join returns.
ServeView::~ServeView() {
  jobs_->finish();
  if (worker_.joinable()) worker_.join();
}

void ServeView::run() {
  TranslationSession session(source_, target_);
  while (auto job = jobs_->next()) {
    try {
      if (job->closesPipeline) {
        // Closed before the promise is set, so a waiting sender knows the pipeline has ended.
        session.close();
        job->done.set_value({});
        continue;
      }
      job->done.set_value(session.translate(job->text));
    } catch (...) {
      // An exception leaving the thread would end the process, so it goes to whoever holds the
      // future.
      job->done.set_exception(std::current_exception());
    }
  }
}

}  // namespace sonmark::translation
