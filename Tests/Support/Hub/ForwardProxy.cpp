/*
 * Answers each GET on its own server by fetching the absolute URL in the request target and
 * returning the upstream status, body and content type. The constructor binds the port before it
 * starts the listening thread, so port() and url() hold their final values once construction ends.
 * Request handlers and the test share the target log, which a mutex guards; the destructor stops
 * the server before joining its thread.
 */
#include "Support/Hub/ForwardProxy.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace sonmark::testing {

struct ForwardProxy::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<std::string> targets;

  void forward(const httplib::Request& request, httplib::Response& response) {
    {
      // The target is logged before it is parsed, so one answered with 400 appears in targets()
      // too. The lock ends before the fetch, so a slow upstream does not block targets().
      std::lock_guard lock(mutex);
      targets.push_back(request.target);
    }
    static const std::regex absolute(R"(http://([^/:]+):(\d+)(/.*)?)");
    std::smatch match;
    if (!std::regex_match(request.target, match, absolute)) {
      response.status = 400;
      return;
    }
    httplib::Client client(match[1].str(), std::stoi(match[2].str()));
    httplib::Headers headers;
    if (request.has_header("Authorization")) {
      headers.emplace("Authorization", request.get_header_value("Authorization"));
    }
    auto result = client.Get(match[3].matched ? match[3].str() : "/", headers);
    // 502 means that no response arrived; an upstream error status is passed on unchanged.
    if (!result) {
      response.status = 502;
      return;
    }
    response.status = result->status;
    response.set_content(result->body, result->get_header_value("Content-Type").c_str());
  }
};

ForwardProxy::ForwardProxy() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.Get(".*", [impl](const auto& request, auto& response) {
    impl->forward(request, response);
  });
  impl->server.set_keep_alive_max_count(1);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("ForwardProxy could not bind a port");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick test could otherwise hang.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ForwardProxy::~ForwardProxy() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ForwardProxy::port() const { return impl_->port; }
std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ForwardProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace sonmark::testing
