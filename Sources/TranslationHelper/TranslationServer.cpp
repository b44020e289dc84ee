/*
 * Answers request lines from standard input in serve mode. A reader thread queues lines while the
 * calling thread takes them in order and writes one reply before handling the next. A translation
 * runs in a session on the calling thread or, below system version 26, as a job sent to the pair's
 * view and waited for. Sessions, streams and the usage list share the key "source>target", and
 * that list decides whose pipeline ends when a new pair needs room.
 */
#include "TranslationHelper/TranslationServer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "HelperProtocol/LineReader.h"
#include "TranslationHelper/TranslationHosting.h"
#include "TranslationHelper/TranslationService.h"

namespace sonmark::translation {

namespace {

// Lines read ahead of the request loop, without limit.
class LineStream {
 public:
  void append(helper::RequestLine line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_one();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_one();
  }
  std::optional<helper::RequestLine> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || !lines_.empty(); });
    // Waking to an empty queue means the stream is finished; lines queued before the end are
    // handed out first.
    if (lines_.empty()) return std::nullopt;
    helper::RequestLine line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<helper::RequestLine> lines_;
  bool finished_ = false;
};

}  // namespace

// Defined here because destroying windows_ needs the complete ServeView, which the header only
// declares.
TranslationServer::TranslationServer() = default;

TranslationServer::~TranslationServer() {
  // Views first: each ends its pair's pipeline before the streams go.
  windows_.clear();
}

void TranslationServer::run() {
  LineStream lines;
  std::thread reader([&lines] {
    while (auto line = helper::readRequestLine(std::cin)) lines.append(std::move(*line));
    lines.finish();
  });
  while (auto line = lines.next()) {
    const auto request = line->malformed ? std::nullopt : Request::decode(line->text);
    if (!request) {
      // Nothing was decoded, so this reply cannot carry an id.
      reply(failure(messages::invalidRequest));
      continue;
    }
    Reply answer = handle(*request);
    if (request->id) answer["id"] = *request->id;
    reply(answer);
  }
  // The reader uses `lines`, a local of this function, so it must have ended before the function
  // returns.
  reader.join();
}

Reply TranslationServer::handle(const Request& request) {
  if (request.action != "translate") return failure(messages::serveOnlyTranslates);
  const std::string key = request.source + ">" + request.target;
  // Only installed pairs are remembered. A pair installed after a refusal is found by its next
  // request, while a remembered one is not looked up again.
  if (!installed_.contains(key)) {
    switch (LanguageAvailability().status(request.source, request.target)) {
      case LanguageStatus::unsupported:
        return failure(messages::unsupportedPair);
      case LanguageStatus::installed:
        installed_.insert(key);
        break;
      default:
        return failure(messages::notInstalled);
    }
  }
  const std::string text = request.text.value_or("");
  useLivePipeline(key);
  try {
    std::string result;
    if (SystemVersion::current().isAtLeast(26)) {
      auto& session = sessions_[key];
      if (!session) session = std::make_shared<TranslationSession>(request.source, request.target);
      result = session->translate(text);
    } else {
      std::promise<std::string> done;
      auto future = done.get_future();
      pipe(key, request.source, request.target)->send(ServeJob{text, std::move(done)});
      // Rethrows what the worker stored in the promise, so both branches fail into the same
      // handler.
      result = future.get();
    }
    return {{"ok", true}, {"text", std::move(result)}};
  } catch (const std::exception&) {
    // The next request for the pair then builds a new session.
    sessions_.erase(key);
    return failure(messages::sessionFailed);
  }
}

void TranslationServer::useLivePipeline(const std::string& key) {
  if (const auto found = std::find(livePipelines_.begin(), livePipelines_.end(), key); found != livePipelines_.end()) {
    livePipelines_.splice(livePipelines_.begin(), livePipelines_, found);
    return;
  }
  // With 8 pairs listed, a ninth ends the one at the back, while a listed pair only moves to the
  // front and ends nothing.
  if (livePipelines_.size() >= kMaximumLivePipelines) {
    const std::string oldest = std::move(livePipelines_.back());
    livePipelines_.pop_back();
    // The session is closed but stays in the map, so the pair can start its pipeline again later.
    if (const auto session = sessions_.find(oldest); session != sessions_.end()) session->second->close();
    if (const auto jobs = pipes_.find(oldest); jobs != pipes_.end()) {
      // Waited for, so the bound holds before the next pipeline starts.
      std::promise<std::string> done;
      auto closed = done.get_future();
      jobs->second->send(ServeJob{{}, std::move(done), true});
      closed.wait();
    }
  }
  livePipelines_.push_front(key);
}

// A key that is already known gets its existing stream, and source and target are then not used.
std::shared_ptr<JobStream> TranslationServer::pipe(const std::string& key, const std::string& source,
                                                   const std::string& target) {
  if (const auto found = pipes_.find(key); found != pipes_.end()) return found->second;
  auto jobs = std::make_shared<JobStream>();
  windows_.push_back(std::make_unique<ServeView>(source, target, jobs));
  pipes_[key] = jobs;
  return jobs;
}

}  // namespace sonmark::translation
