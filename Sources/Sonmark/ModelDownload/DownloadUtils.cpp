/*
 * Sends the authenticated hub requests, retries them when asked, and moves finished files into
 * place. The one-shot and the retrying fetch build their request in hubRequest, which adds the
 * token and the timeout, and every transfer here runs on the one shared session. A download to
 * disk hands its temporary file to the caller, who can let a TemporaryDownload own it until
 * replaceItem has put it at its destination. Failures surface as HuggingFaceDownloadError, as
 * file-system errors or as whatever the session throws, and cancellation is passed on and not
 * retried. Paths taken from a listing can be tested with escapesFolder before they are joined to a
 * folder.
 */
#include "Sonmark/ModelDownload/DownloadUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>

#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/ModelDownload/ModelRegistry.h"
#include "Sonmark/Platform/Concurrency.h"

namespace sonmark::DownloadUtils {

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode,
                                                               std::string message) {
  HuggingFaceDownloadError error(Case::rateLimited,
                                 "Hugging Face rate limit encountered: " + message);
  error.statusCode_ = statusCode;
  error.message_ = std::move(message);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(std::string path,
                                                                  PlatformError underlying) {
  // The message is built from path and underlying here, so both may be moved into the error only
  // afterwards.
  HuggingFaceDownloadError error(
      Case::downloadFailed, "Failed to download " + path + ": " + underlying.localizedDescription);
  error.path_ = std::move(path);
  error.underlying_ = std::move(underlying);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(std::string path) {
  HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + path);
  error.path_ = std::move(path);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(std::string path,
                                                                     std::string snippet) {
  HuggingFaceDownloadError error(Case::htmlErrorResponse,
                                 "HuggingFace returned HTML instead of JSON for " + path +
                                     " (rate limit or server issue): " + snippet);
  error.path_ = std::move(path);
  error.snippet_ = std::move(snippet);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  return HuggingFaceDownloadError(Case::invalidResponse,
                                  "Received an invalid response from Hugging Face.");
}

PlatformError httpStatusError(long statusCode) {
  return PlatformError{"HTTP", statusCode,
                       "The operation couldn\u2019t be completed. (HTTP error " +
                           std::to_string(statusCode) + ".)"};
}

// The first call builds the session, so the proxy settings are read once and later changes to them
// have no effect.
URLSession& sharedSession() {
  // Never destroyed: transfers may still run on other threads while the process exits.
  static URLSession* session =
      new URLSession(URLSession::Configuration{ModelRegistry::configureProxySettings()});
  return *session;
}

// The first variable that is set wins, in the order listed. The environment is read again on each
// call, so a new token applies from the next request built.
std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (const char* value = std::getenv(name)) return std::string(value);
  }
  return std::nullopt;
}

URLRequest hubRequest(const URL& url) {
  URLRequest request(url);
  request.timeoutInterval = DownloadConfig::defaultConfig().timeout;
  if (auto token = huggingFaceToken()) request.setValue("Bearer " + *token, "Authorization");
  return request;
}

// One attempt with no look at the status: an answer such as 404 comes back as a normal result for
// the caller to judge.
std::pair<std::string, URLResponse> fetchWithAuth(const URL& url, std::stop_token token) {
  return sharedSession().data(hubRequest(url), std::move(token));
}

namespace {

// Waits, ending early with CancellationError when a stop is requested.
void sleepCancellable(std::chrono::nanoseconds delay, const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any condition;
  std::unique_lock lock(mutex);
  // Nothing ever notifies this condition and its predicate stays false, so only the elapsed delay
  // or a stop request ends the wait.
  condition.wait_for(lock, token, delay, [] { return false; });
  // The wait returns normally on a stop request too; this check turns that into the exception.
  checkCancellation(token);
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

std::string fetchHuggingFaceFile(const URL& url, std::string_view description, int maxAttempts,
                                 double minBackoff, std::stop_token token) {
  // Built once, so all attempts carry the same token and timeout.
  const URLRequest request = hubRequest(url);
  // Zero or a negative count still makes one attempt.
  const int attempts = std::max(1, maxAttempts);
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr error;
    try {
      auto [body, response] = sharedSession().data(request, token);
      if (response.isHTTP && (response.statusCode == 429 || response.statusCode == 503)) {
        const int status = static_cast<int>(response.statusCode);
        error = std::make_exception_ptr(
            HuggingFaceDownloadError::rateLimited(status, "HTTP " + std::to_string(status)));
      } else if (response.isHTTP && response.statusCode >= 200 && response.statusCode <= 299) {
        // body is a structured binding, which a plain return would copy; the move avoids
        // duplicating the whole download.
        return std::move(body);
      } else {
        error = std::make_exception_ptr(HuggingFaceDownloadError::invalidResponse());
      }
    } catch (const CancellationError&) {
      // Must come before the catch-all below, which would otherwise record the cancellation as a
      // failed attempt and retry it.
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    // Tested before the wait, so the last failure is thrown at once and callers see that attempt's
    // error, not the first one's.
    if (attempt >= attempts) std::rethrow_exception(error);

    // Doubles with each failure: with minBackoff 1.5 and four attempts the waits are 1.5, 3 and 6
    // seconds.
    const double delay = std::max(0.0, minBackoff) * std::ldexp(1.0, attempt - 1);
    char delayText[64];
    std::snprintf(delayText, sizeof delayText, "%.1f", delay);
    logger().warning("Download attempt " + std::to_string(attempt) + " for " +
                             std::string(description) + " failed: " + describe(error) +
                             ". Retrying in " + delayText + "s.");
    // An absurdly long back-off is held at a century rather than overflowing the clock.
    constexpr double longestWait = 100.0 * 365 * 24 * 3600 * 1e9;
    // The cap is applied while the value is still a double, because converting one beyond the
    // 64-bit range is undefined. The cap is about 3.15e18 ns, below the limit of about 9.22e18.
    const auto wait =
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(delay * 1e9, longestWait)));
    sleepCancellable(wait, token);
  }
}

const AppLogger& logger() {
  static const AppLogger log("DownloadUtils");
  return log;
}

namespace detail {

// For a folder this describes the folder entry alone: adding or removing a direct child changes
// its time, rewriting a file deeper inside does not.
std::optional<ItemStamp> stampOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return ItemStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
    // was passed: the maximum plus 1 stays the maximum.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace detail

std::pair<std::filesystem::path, URLResponse> downloadWithProgress(
    const URLRequest& request,
    const std::function<void(std::int64_t, std::int64_t)>& onProgress, std::stop_token token) {
  auto [file, response] = sharedSession().download(request, onProgress, std::move(token));
  // The caller gets no path when this throws, so the file has to be removed here. An HTTP error
  // status does not throw: its body is returned as the file, and the caller must check the status.
  if (!response.isHTTP) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    throw HuggingFaceDownloadError::invalidResponse();
  }
  return {std::move(file), std::move(response)};
}

void replaceItem(const std::filesystem::path& source, const std::filesystem::path& destination) {
  namespace fs = std::filesystem;
  std::error_code error;
  // rename(2) swaps a file in atomically. A folder in the way stays: replacing one file must
  // never take a folder's contents with it.
  if (fs::is_directory(fs::symlink_status(destination, error))) {
    throw fs::filesystem_error("A folder is in the way of the downloaded file", source, destination,
                               std::make_error_code(std::errc::is_a_directory));
  }
  fs::rename(source, destination, error);
  if (!error) return;
  if (error != std::errc::cross_device_link) {
    throw fs::filesystem_error("Could not move the downloaded file into place", source,
                               destination, error);
  }
  // Another file system: copy beside the destination first, then rename within it.
  const fs::path staging = detail::stagingPath(destination);
  try {
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing);
    fs::rename(staging, destination);
  } catch (...) {
    // The error-code overload cannot throw, so the copy or rename failure is the one rethrown.
    fs::remove(staging, error);
    throw;
  }
  // The new file is already in place, so a source that cannot be deleted does not fail the call.
  fs::remove(source, error);
}

TemporaryDownload::~TemporaryDownload() {
  std::error_code ignored;
  if (!file_.empty()) std::filesystem::remove(file_, ignored);
}

void TemporaryDownload::moveTo(const std::filesystem::path& destination) {
  replaceItem(file_, destination);
  // Reached only when the move succeeded. If replaceItem throws, file_ keeps its path and the
  // destructor deletes the temporary file.
  file_.clear();
}

// True for any path that is not plain names joined by single slashes: "a/b.bin" passes, while
// "../b", "a//b" and "a/" are refused. Purely textual, so links on disk are not considered.
bool escapesFolder(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole components are compared, so a name that merely contains dots, such as "..a", is
    // accepted.
    if (component.empty() || component == "." || component == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace sonmark::DownloadUtils
