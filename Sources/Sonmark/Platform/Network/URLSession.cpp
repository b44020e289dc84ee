/*
 * Runs blocking GET transfers through libcurl, into a string or into a newly created file. Both
 * paths borrow an easy handle from the session's pool, fill a TransferState and pass it to
 * perform(), which sets the options, runs the transfer and turns libcurl's result into a response
 * or an exception. Meanwhile libcurl calls back into writeBody and transferInfo, which stop it
 * through their return values. A handle returns to the pool only after success; an exception
 * destroys it.
 */
#include "Sonmark/Platform/Network/URLSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Sonmark/Platform/Concurrency.h"
#include "Sonmark/Platform/Folders.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark {

URLResponseTooLargeError::URLResponseTooLargeError(std::size_t maximumBytes)
    : URLError(CURLE_FILESIZE_EXCEEDED, "The response is larger than " + std::to_string(maximumBytes) + " bytes") {}

// Names match without regard to case, so setting "accept" after "Accept" replaces the value and
// keeps the first spelling. Only the first match is changed.
void URLRequest::setValue(std::string value, const std::string& field) {
  auto same = [&](const std::string& name) { return strcasecmp(name.c_str(), field.c_str()) == 0; };
  for (auto& header : headers) {
    if (same(header.first)) {
      header.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(field, std::move(value));
}

// A header set to an empty value comes back as an empty string, which differs from nothing.
std::optional<std::string> URLRequest::value(const std::string& field) const {
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), field.c_str()) == 0) return header.second;
  }
  return std::nullopt;
}

namespace {

// Global set-up must happen once, before any other libcurl call, even when several threads create
// sessions together.
void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Shared between perform() and the callbacks for one transfer. Either body or fd is set, and
// writeBody falls back to fd when body is null. received never exceeds maximumBytes.
struct TransferState {
  std::string* body = nullptr;  // in-memory mode
  std::size_t maximumBytes = SIZE_MAX;
  std::size_t received = 0;
  bool tooLarge = false;
  int fd = -1;                  // file mode
  int writeErrno = 0;
  const URLSession::ByteProgress* onProgress = nullptr;
  std::stop_token token;
  curl_off_t lastReported = -1;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const size_t length = size * count;
  // Subtracting cannot wrap because received stays within the bound, whereas adding length to
  // received could overflow. With a bound of 10 and 8 received, a chunk of 3 is refused whole,
  // since 3 > 2.
  if (length > state->maximumBytes - state->received) {
    state->tooLarge = true;
    return 0;  // makes libcurl fail the transfer with a write error
  }
  state->received += length;
  if (state->body != nullptr) {
    state->body->append(data, length);
    return length;
  }
  size_t done = 0;
  // write() may take only part of the chunk or be interrupted by a signal, so it repeats until all
  // is written.
  while (done < length) {
    const ssize_t n = ::write(state->fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      state->writeErrno = errno;
      return 0;  // makes libcurl fail the transfer with a write error
    }
    done += static_cast<size_t>(n);
  }
  return length;
}

// Besides reporting progress, this is where a stop request takes effect: a non-zero return makes
// libcurl abort. Calls that bring no new bytes are not reported, nor is a count of zero, so an
// empty body gives no report.
int transferInfo(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t,
                 curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  if (state->token.stop_requested()) return 1;
  if (state->onProgress != nullptr && *state->onProgress && downloadNow > state->lastReported &&
      downloadNow > 0) {
    state->lastReported = downloadNow;
    (*state->onProgress)(static_cast<std::int64_t>(downloadNow),
                         downloadTotal > 0 ? static_cast<std::int64_t>(downloadTotal) : -1);
  }
  return 0;
}

std::string proxyAddress(const ProxySettings::Endpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos && endpoint.host.front() != '[';
  return "http://" + (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
         std::to_string(endpoint.port);
}

}  // namespace

struct URLSession::Impl {
  // DNS answers and TLS sessions are shared by every transfer of the session.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so that a DNS lookup does not wait for TLS session access.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Idle handles keep their connections open for the next transfer.
  std::mutex poolMutex;
  std::vector<EasyHandle> idle;

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    // The pooled handles are still attached to the share, and libcurl refuses to clean up a share
    // in use, so they go first.
    idle.clear();
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  EasyHandle take() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        EasyHandle handle = std::move(idle.back());
        idle.pop_back();
        // Clears the options of the previous transfer, including pointers to its finished state,
        // but keeps the live connections.
        curl_easy_reset(handle.get());
        return handle;
      }
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) throw URLError(CURLE_OUT_OF_MEMORY, "Could not create a network transfer");
    return handle;
  }

  void giveBack(EasyHandle handle) {
    std::lock_guard guard(poolMutex);
    // At most eight handles stay idle; a further one is destroyed with the parameter.
    if (idle.size() < 8) idle.push_back(std::move(handle));
  }
};

URLSession::URLSession(Configuration configuration)
    : configuration_(std::move(configuration)) {
  // Must precede Impl, whose constructor already calls libcurl.
  ensureCurlInitialised();
  impl_ = std::make_unique<Impl>();
}

// Defined here because destroying impl_ needs the complete Impl.
URLSession::~URLSession() = default;

namespace {

URLResponse perform(CURL* curl, CURLSH* share, const URLSession::Configuration& configuration,
                    const URLRequest& request, TransferState& state) {
  checkCancellation(state.token);
  const URL& url = request.url;
  curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_URL, url.absoluteString().c_str());
  // Keeps libcurl from using signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A file URL may be requested directly, but a server cannot redirect to one.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
  // The default, spelled out: a custom Authorization header never follows a redirect to a
  // different host, port or scheme.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);

  // Proxies come from the session only. An empty proxy and an empty no-proxy list stop
  // libcurl from reading http_proxy, no_proxy and friends from the environment itself.
  std::string proxy;
  // The request's own scheme picks the proxy; a file URL matches neither and gets none.
  if (const auto& proxies = configuration.connectionProxyDictionary) {
    if (url.scheme() == "https" && proxies->https) proxy = proxyAddress(*proxies->https);
    if (url.scheme() == "http" && proxies->http) proxy = proxyAddress(*proxies->http);
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");

  // The time-out is an idle time-out: a long file may take hours as long as bytes keep coming.
  // libcurl averages the speed over its last few seconds, so silence after data is noticed
  // that much later.
  const double timeout = request.timeoutInterval > 0 ? request.timeoutInterval : 60.0;
  // libcurl takes whole seconds here, and 0 would not mean an immediate time-out, so fractions
  // round up: 0.2 becomes 1 and 2.3 becomes 3.
  const long idleSeconds = static_cast<long>(std::max(1.0, std::ceil(timeout)));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header whose value is empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) throw URLError(CURLE_OUT_OF_MEMORY, "Out of memory");
    // Appending usually returns the same head, so the old pointer is released first; a plain reset
    // would free the list it then keeps.
    headers.release();
    headers.reset(appended);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &transferInfo);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  // SIZE_MAX means no bound. A length may also be undeclared, so writeBody counts the bytes as
  // well.
  if (state.maximumBytes != SIZE_MAX) {
    // A declared length beyond the bound is refused before the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(state.maximumBytes));
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

  const CURLcode code = curl_easy_perform(curl);
  // The buffer and the header list die with this call while the handle may live on in the pool, so
  // both pointers are cleared before any exit below.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (code == CURLE_ABORTED_BY_CALLBACK && state.token.stop_requested()) {
    throw CancellationError();
  }
  // A bound broken in writeBody arrives as a plain write error, so the flag is tested before the
  // general failure. Both routes give the same exception.
  if (state.tooLarge || code == CURLE_FILESIZE_EXCEEDED) throw URLResponseTooLargeError(state.maximumBytes);
  if (code != CURLE_OK) {
    std::string description = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    if (code == CURLE_WRITE_ERROR && state.writeErrno != 0) {
      description += std::string(": ") + std::strerror(state.writeErrno);
    }
    // An HTTP status such as 404 does not come here; it is returned in the response for the caller
    // to judge.
    throw URLError(code, description);
  }

  URLResponse response;
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.url = effective;
  }
  char* scheme = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr) {
    // Comparing four letters covers both http and https, in either case.
    response.isHTTP = strncasecmp(scheme, "http", 4) == 0;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = status;
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    response.expectedContentLength = length >= 0 ? static_cast<std::int64_t>(length) : -1;
  }
  return response;
}

}  // namespace

std::pair<std::string, URLResponse> URLSession::data(const URLRequest& request, std::stop_token token,
                                                     std::size_t maximumBytes) const {
  EasyHandle handle = impl_->take();
  std::string body;
  TransferState state;
  state.body = &body;
  state.maximumBytes = maximumBytes;
  state.token = std::move(token);
  URLResponse response = perform(handle.get(), impl_->share, configuration_, request, state);
  impl_->giveBack(std::move(handle));
  return {std::move(body), std::move(response)};
}

std::pair<std::filesystem::path, URLResponse> URLSession::download(const URLRequest& request,
                                                                   const ByteProgress& onProgress,
                                                                   std::stop_token token,
                                                                   const URLDownloadOptions& options) const {
  // Checked before the file is created, so an already cancelled call touches nothing on disk.
  checkCancellation(token);
  std::error_code ignored;
  std::filesystem::path file = options.file;
  if (file.empty()) {
    const std::filesystem::path folder = Folders::temporary();
    std::filesystem::create_directories(folder, ignored);
    file = folder / ("SonmarkDownload-" + makeUUIDString());
  }
  // A file of the caller's becomes a file in place, readable like any other; a temporary one
  // stays private.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.file.empty() ? 0600 : 0644);
  // O_EXCL makes an existing file an error. This throws outside the try block below, so the
  // caller's existing file is not removed. It also reports a temporary folder that could not be
  // created.
  if (fd < 0) {
    const int error = errno;
    throw std::filesystem::filesystem_error("Could not create a download file", file,
                                            std::error_code(error, std::generic_category()));
  }
  TransferState state;
  state.fd = fd;
  state.maximumBytes = options.maximumBytes;
  state.onProgress = &onProgress;
  state.token = std::move(token);
  bool closed = false;
  try {
    EasyHandle handle = impl_->take();
    URLResponse response = perform(handle.get(), impl_->share, configuration_, request, state);
    impl_->giveBack(std::move(handle));
    // Set before close() is tried, because a failed close must not be repeated: the descriptor
    // number may by then belong to another thread's file.
    closed = true;
    // Some file systems report a failed write only on closing, so success is not announced before
    // this.
    if (::close(fd) != 0) {
      const int error = errno;
      throw URLError(CURLE_WRITE_ERROR, std::string("Could not write the download: ") +
                                            std::strerror(error));
    }
    return {file, std::move(response)};
  } catch (...) {
    if (!closed) ::close(fd);
    // A failed removal is ignored so that the caller gets the original exception.
    std::filesystem::remove(file, ignored);
    throw;
  }
}

}  // namespace sonmark
