#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Sonmark/Platform/Network/URL.h"
#include "Sonmark/Platform/PlatformError.h"

namespace sonmark {

// Proxies of a session, one per traffic kind; each is an HTTP proxy at host:port.
struct ProxySettings {
  struct Endpoint {
    std::string host;
    int port = 0;
    bool operator==(const Endpoint&) const = default;
  };
  std::optional<Endpoint> https;
  std::optional<Endpoint> http;

  bool empty() const { return !https && !http; }
  bool operator==(const ProxySettings&) const = default;
};

struct URLRequest {
  explicit URLRequest(URL url) : url(std::move(url)) {}

  URL url;
  // Seconds without any received byte before the transfer fails; also bounds connecting.
  double timeoutInterval = 60.0;
  std::vector<std::pair<std::string, std::string>> headers;

  void setValue(std::string value, const std::string& field);
  std::optional<std::string> value(const std::string& field) const;
};

struct URLResponse {
  std::string url;  // after redirects
  bool isHTTP = false;
  long statusCode = 0;  // meaningful only for HTTP responses
  std::int64_t expectedContentLength = -1;
};

// A transfer that failed below HTTP (connection, time-out, file system); code is libcurl's.
class URLError : public PlatformException {
 public:
  URLError(long code, std::string description)
      : PlatformException(PlatformError{"URLError", code, std::move(description)}) {}
};

// A body beyond the bound its caller set; the rest of it was never read.
class URLResponseTooLargeError : public URLError {
 public:
  explicit URLResponseTooLargeError(std::size_t maximumBytes);
};

// Where a download's body goes and how much of it may come.
struct URLDownloadOptions {
  // The new file that receives the body (it must not exist yet); empty: a new
  // "SonmarkDownload-<UUID>" in the temporary folder.
  std::filesystem::path file;
  // A body beyond this ends the transfer with URLResponseTooLargeError, as for data().
  std::size_t maximumBytes = SIZE_MAX;
};

// A network session: proxies fixed at creation, redirects followed, connections reused.
// Custom "Authorization" headers go to the request's own host only, never to a redirect target.
// Transfers block the caller; a stop request ends them with CancellationError.
class URLSession {
 public:
  struct Configuration {
    std::optional<ProxySettings> connectionProxyDictionary;
  };

  // Bytes received so far for this transfer and the expected total (-1 when unknown).
  using ByteProgress = std::function<void(std::int64_t written, std::int64_t expected)>;

  explicit URLSession(Configuration configuration = {});
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  const Configuration& configuration() const { return configuration_; }

  // The whole body in memory. A body beyond `maximumBytes` ends the transfer with
  // URLResponseTooLargeError as soon as it is known, without reading the rest.
  std::pair<std::string, URLResponse> data(const URLRequest& request, std::stop_token token = {},
                                           std::size_t maximumBytes = SIZE_MAX) const;

  // Receives the body into the file of `options`, which then belongs to the caller. No file is
  // left behind when the transfer fails.
  std::pair<std::filesystem::path, URLResponse> download(const URLRequest& request,
                                                         const ByteProgress& onProgress = {},
                                                         std::stop_token token = {},
                                                         const URLDownloadOptions& options = {}) const;

 private:
  struct Impl;
  Configuration configuration_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonmark
