#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sonmark::testing {

// A plain-HTTP forward proxy on 127.0.0.1 (free port): it takes absolute-form GET requests
// ("GET http://host:port/path"), fetches them itself and logs every request target.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonmark::testing
