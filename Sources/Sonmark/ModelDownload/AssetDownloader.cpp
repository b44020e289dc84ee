#include "Sonmark/ModelDownload/AssetDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Sonmark/ModelDownload/DownloadInternals.h"
#include "Sonmark/Platform/UUID.h"

namespace sonmark::AssetDownloader {
namespace {

namespace fs = std::filesystem;

bool isSuccess(const URLResponse& response) {
  return response.isHTTP && response.statusCode >= 200 && response.statusCode <= 299;
}

int statusOf(const URLResponse& response) {
  return response.isHTTP ? static_cast<int>(response.statusCode) : -1;
}

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
  const fs::path staging = DownloadUtils::detail::stagingPath(destination);
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throwErrno("Could not create a file", staging);
  std::error_code ignored;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fs::remove(staging, ignored);
      errno = error;
      throwErrno("Could not write a file", staging);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    fs::remove(staging, ignored);
    errno = error;
    throwErrno("Could not write a file", staging);
  }
  std::error_code error;
  fs::rename(staging, destination, error);
  if (error) {
    fs::remove(staging, ignored);
    throw fs::filesystem_error("Could not replace a file", staging, destination, error);
  }
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
  // Not remove-then-move: a failed move would lose the earlier file.
  DownloadUtils::replaceItem(temporaryFile, destination);
}

fs::path ensure(const Descriptor& descriptor, const URLSession& session, const AppLogger& logger,
                std::stop_token token) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code error;
  if (descriptor.skipIfExists && fs::exists(destination, error)) return destination;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());

  logger.info("Downloading " + descriptor.description + "\u2026");
  URLRequest request(descriptor.remoteURL);
  if (const auto* writer = std::get_if<DataWriter>(&descriptor.transferMode.store)) {
    auto [bytes, response] = session.data(request, std::move(token));
    if (!isSuccess(response)) {
      throw Error::invalidResponse(descriptor.description, statusOf(response));
    }
    (*writer)(bytes, destination);
  } else {
    const auto& mover = std::get<FileMover>(descriptor.transferMode.store);
    auto [temporary, response] = session.download(request, {}, std::move(token));
    struct Cleanup {
      fs::path path;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    } cleanup{temporary};
    if (!isSuccess(response)) {
      throw Error::invalidResponse(descriptor.description, statusOf(response));
    }
    mover(temporary, destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string fetchData(const URL& url, std::string_view description, const URLSession& session,
                      const AppLogger& logger, std::stop_token token) {
  logger.debug("Fetching " + std::string(description) + " from " + url.absoluteString());
  auto [bytes, response] = session.data(URLRequest(url), std::move(token));
  if (!isSuccess(response)) throw Error::invalidResponse(std::string(description), statusOf(response));
  return std::move(bytes);
}

}  // namespace sonmark::AssetDownloader
